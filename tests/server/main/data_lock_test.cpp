#include "server/main/data_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "tests/support/scratch.h"

namespace kelvund {
namespace {

namespace fs = std::filesystem;

class DataLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = testsupport::temporaryDirectory() + "/kelvun-datalock-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string lockPath() const { return dir_ + "/kelvund.lock"; }
    static std::string readFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The refusal of a lock on the directory; empty when it was taken.
    std::string refusal() {
        try {
            DataLock lock(dir_);
        } catch (const error::ESystemError& e) {
            return e.message();
        }
        return "";
    }
    std::string dir_;
};

TEST_F(DataLockTest, ASecondLockOnTheSameDataNamesTheHoldersPid) {
    {
        DataLock first(dir_);
        EXPECT_EQ(readFile(lockPath()), std::to_string(::getpid()) + "\n");
        EXPECT_EQ(refusal(), "Kelvun is already running on the data in " + dir_ + " (pid " +
                                 std::to_string(::getpid()) + ")");
        // The holder's pid is left as it was.
        EXPECT_EQ(readFile(lockPath()), std::to_string(::getpid()) + "\n");
    }
    // Once the holder has gone, the next one takes it.
    EXPECT_EQ(refusal(), "");
}

TEST_F(DataLockTest, TheDirectoryIsThatOfTheObjectDatabase) {
    EXPECT_EQ(dataDirectory("/srv/kelvun/data/main.odb"), "/srv/kelvun/data");
    EXPECT_EQ(dataDirectory("main.odb"), fs::current_path().string());
    EXPECT_EQ(dataDirectory("var/lib/main.odb"), (fs::current_path() / "var/lib").string());
}

// What is found at the lock's path may have been put there by someone else:
// it is refused, neither followed nor waited on, and left as it was.
TEST_F(DataLockTest, WhatIsPlantedAtTheLocksPathIsRefused) {
    const std::string target = dir_ + "/target";
    std::ofstream(target) << "keep";
    fs::create_symlink(target, lockPath());
    EXPECT_EQ(refusal().rfind("Cannot open the data lock " + lockPath() + ": ", 0), 0u)
        << refusal();
    EXPECT_EQ(readFile(target), "keep");
    fs::remove(lockPath());

    // A link to nowhere makes no file either.
    fs::create_symlink(dir_ + "/nowhere", lockPath());
    EXPECT_NE(refusal(), "");
    EXPECT_FALSE(fs::exists(dir_ + "/nowhere"));
    fs::remove(lockPath());

    ASSERT_EQ(::mkfifo(lockPath().c_str(), 0600), 0);
    EXPECT_EQ(refusal(), "Data lock " + lockPath() + " is not a regular file");
    fs::remove(lockPath());

    fs::create_directory(lockPath());
    EXPECT_NE(refusal(), "");
}

TEST_F(DataLockTest, AnotherUsersLockFileIsRefusedByItsOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root";
    std::ofstream(lockPath()) << "1\n";
    ASSERT_EQ(::chown(lockPath().c_str(), 65534, 65534), 0);
    EXPECT_EQ(refusal(), "Data lock " + lockPath() + " is owned by another user (uid 65534)");
}

// The server's directories: each one locked, so that another server
// sharing any one of them is refused and told which; the same directory by
// another path (a link) is locked once, not refused by the holder itself;
// one that does not exist yet is passed over.
TEST_F(DataLockTest, EveryDirectoryOfTheServerIsLockedOnce) {
    const std::string log = dir_ + "/log";
    const std::string series = dir_ + "/series";
    fs::create_directories(log);
    fs::create_directories(series);
    fs::create_directory_symlink(series, dir_ + "/series-link");
    const std::string other = dir_ + "/other";
    fs::create_directories(other);
    const auto refusalOf = [](const std::string& first, const std::vector<std::string>& others) {
        try {
            DataLocks locks(first, others);
        } catch (const error::ESystemError& e) {
            return e.message();
        }
        return std::string();
    };
    {
        DataLocks held(dir_, {log, series, dir_ + "/series-link", "", dir_ + "/missing", dir_});
        EXPECT_EQ(held.locks().size(), 3u);
        EXPECT_FALSE(fs::exists(dir_ + "/missing"));
        const std::string running = " (pid " + std::to_string(::getpid()) + ")";
        struct Case {
            std::vector<std::string> others;
            std::string refusal;
        };
        for (const Case& c :
             {Case{{log}, "Kelvun is already running on the data in " + log + running},
              Case{{other, dir_ + "/series-link"},
                   "Kelvun is already running on the data in " + dir_ + "/series-link" + running},
              Case{{other}, ""}}) {
            SCOPED_TRACE(c.refusal);
            EXPECT_EQ(refusalOf(other, c.others), c.refusal);
        }
        // A refusal leaves no lock of its own behind: the free one is free.
        EXPECT_EQ(refusalOf(other, {}), "");
    }
    EXPECT_EQ(refusalOf(other, {log, series}), "");
}

}  // namespace
}  // namespace kelvund
