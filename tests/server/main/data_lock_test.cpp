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

#include "common/errors.h"

namespace kelvund {
namespace {

namespace fs = std::filesystem;

class DataLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kelvun-datalock-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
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

}  // namespace
}  // namespace kelvund
