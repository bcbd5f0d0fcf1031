// The file of held locks: what the lock operations write and drop, what a
// new run reads back, and what it does with a file that another program
// damaged or replaced.
#include "server/alert/lock_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "server/alert/object_locks.h"
#include "tests/server/alert/store_fixtures.h"
#include "tests/support/scratch.h"

namespace {

using namespace alerttest;

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class LockFile : public ::testing::Test {
  protected:
    LockFile() : dir(testsupport::scratchDirectory("lockfile")), path(dir + "/kelvun-alert.locks") {
        alert::setLockFile(path);
    }
    ~LockFile() override {
        alert::takeLeftLocks();
        alert::setLockFile("");
    }
    LogCapture log;
    std::string dir;
    std::string path;
};

TEST_F(LockFile, HoldsTheLocksBetweenTheUpdateAndTheRelease) {
    MemoryDatabase db;
    tqlutil::dbms_link link = db.link();
    tql::select_result_t& j = db.put(job(1, 0, 100));
    tql::select_result_t copy = j;
    alert::Lock lock(alert::prop::workerNode, link);
    ASSERT_TRUE(lock.lock(copy));
    EXPECT_EQ(slurp(path), "1.1 76 3309\n");
    lock.unlock();
    EXPECT_EQ(slurp(path), "");

    // A lost race leaves no entry.
    tql::select_result_t stale = db.objects.at({1, 1});
    stale.version.first -= 1;
    EXPECT_FALSE(alert::tryLock(stale, alert::prop::workerNode, link));
    EXPECT_EQ(slurp(path), "");
}

TEST_F(LockFile, ANewRunTakesWhatTheEndedRunLeftAndEmptiesTheFile) {
    alert::recordLock({1, 5}, 76, 3309);
    alert::recordLock({7, 2}, 58, 3309);
    const std::vector<alert::LockEntry> left = alert::takeLeftLocks();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].id, (tql::id_t{1, 5}));
    EXPECT_EQ(left[0].class_id, 76u);
    EXPECT_EQ(left[1].id, (tql::id_t{7, 2}));
    EXPECT_EQ(left[1].property, 3309u);
    EXPECT_EQ(slurp(path), "");
    EXPECT_TRUE(alert::takeLeftLocks().empty());
}

// Each rewrite is a new file that takes the name: whoever holds the old
// one (a reader part-way, a hard link) keeps the old text whole, and no
// moment exists at which the name holds an emptied or half-written file.
TEST_F(LockFile, ARewriteReplacesTheFileInsteadOfWritingIntoIt) {
    alert::recordLock({1, 1}, 76, 3309);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const std::string held = dir + "/held";
    ASSERT_EQ(::link(path.c_str(), held.c_str()), 0);
    alert::recordLock({1, 2}, 76, 3309);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(slurp(held), "1.1 76 3309\n");
    EXPECT_EQ(slurp(path), "1.1 76 3309\n1.2 76 3309\n");
    EXPECT_EQ((after.st_mode & 0777), 0600u);
    EXPECT_NE(::access(alert::temporaryLockFile(path).c_str(), F_OK), 0);
    EXPECT_TRUE(log.lines.empty());
}

// A run that died while writing leaves its temporary file: the next run
// reads only the lock file, and its first rewrite replaces whatever lies
// at the temporary name without writing through it. A directory there is
// removed when empty; one that holds something is left as it is, and the
// rewrites go on through another name beside it, which none of them
// leaves behind.
TEST_F(LockFile, ALeftoverTemporaryFileIsIgnoredAtStart) {
    const std::string temporary = alert::temporaryLockFile(path);
    const std::string target = dir + "/elsewhere";
    const auto others = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            const std::string name = entry.path().string();
            if (name != path && name != temporary && name != target) names.push_back(name);
        }
        return names;
    };
    struct Case {
        const char* label;
        std::function<int()> plant;
        bool stays;  // whether what was planted is still there after
    };
    for (const Case& c : std::vector<Case>{
             {"half-written file",
              [&] {
                  std::ofstream(temporary) << "1.7 76 3309\n1.8 7";
                  return 0;
              },
              false},
             {"link to another file", [&] { return ::symlink(target.c_str(), temporary.c_str()); },
              false},
             {"FIFO", [&] { return ::mkfifo(temporary.c_str(), 0600); }, false},
             {"empty directory", [&] { return ::mkdir(temporary.c_str(), 0700); }, false},
             {"directory with a file in it",
              [&] {
                  if (::mkdir(temporary.c_str(), 0700) != 0) return -1;
                  std::ofstream(temporary + "/kept") << "kept\n";
                  return 0;
              },
              true},
         }) {
        std::ofstream(target) << "1.9 76 3309\n";
        std::ofstream(path) << "1.6 76 3309\n";
        ASSERT_EQ(c.plant(), 0) << c.label;
        const std::vector<alert::LockEntry> left = alert::takeLeftLocks();
        ASSERT_EQ(left.size(), 1u) << c.label;
        EXPECT_EQ(left[0].id, (tql::id_t{1, 6})) << c.label;
        EXPECT_EQ(slurp(path), "") << c.label;
        EXPECT_EQ(::access(temporary.c_str(), F_OK) == 0, c.stays) << c.label;
        EXPECT_EQ(slurp(target), "1.9 76 3309\n") << c.label;
        alert::recordLock({1, 3}, 76, 3309);
        EXPECT_EQ(slurp(path), "1.3 76 3309\n") << c.label;
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << c.label;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.label;
        EXPECT_EQ((st.st_mode & 0777), 0600u) << c.label;
        alert::recordLock({1, 4}, 76, 3309);
        EXPECT_EQ(slurp(path), "1.3 76 3309\n1.4 76 3309\n") << c.label;
        alert::dropLock({1, 3}, 3309);
        alert::dropLock({1, 4}, 3309);
        EXPECT_EQ(slurp(path), "") << c.label;
        EXPECT_EQ(others(), std::vector<std::string>{}) << c.label;
        if (c.stays) {
            EXPECT_EQ(slurp(temporary + "/kept"), "kept\n") << c.label;
        }
        std::filesystem::remove_all(temporary);
    }
    EXPECT_TRUE(log.lines.empty()) << ::testing::PrintToString(log.lines);
}

TEST_F(LockFile, BadLinesAreLeftOutAndTheReadIsBounded) {
    {
        std::ofstream out(path);
        out << "1.5 76 3309\n"
            << "garbage\n"
            << "1.6 76\n"
            << "1.7 76 3309 extra\n"
            << "x.y 76 3309\n"
            << "1.8 -1 3309\n"
            << "1.9 76 99999999999\n"
            // Id parts beyond 32 bits, signed, empty or too many.
            << "-1.2 76 3309\n"
            << "1.-2 76 3309\n"
            << "4294967296.2 76 3309\n"
            << "1.99999999999 76 3309\n"
            << "+1.2 76 3309\n"
            << "1..2 76 3309\n"
            << "1.2. 76 3309\n"
            << "1.2.3.4 76 3309\n"
            << "4294967295.4 76 3309\n"
            << "2.3 58 3309";  // no line end: still whole
    }
    std::vector<alert::LockEntry> left = alert::readLockFile(path);
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].id, (tql::id_t{1, 5}));
    EXPECT_EQ(left[1].id, (tql::id_t{4294967295u, 4}));
    EXPECT_EQ(left[2].id, (tql::id_t{2, 3}));

    // Beyond 64 KiB nothing more is read, and the line cut there is lost.
    {
        std::ofstream out(path);
        const std::string line = "1.1 76 3309\n";
        for (std::size_t n = 0; n < 100000 / line.size(); ++n) out << line;
    }
    left = alert::readLockFile(path);
    EXPECT_LT(left.size(), 64u * 1024 / 12 + 1);
    EXPECT_GT(left.size(), 5000u);
}

TEST_F(LockFile, ALinkOrFifoPlantedThereIsNeitherReadNorWritten) {
    const std::string target = dir + "/elsewhere";
    {
        std::ofstream out(target);
        out << "1.5 76 3309\n";
    }
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    EXPECT_TRUE(alert::readLockFile(path).empty());
    alert::recordLock({1, 9}, 76, 3309);
    EXPECT_EQ(slurp(target), "1.5 76 3309\n") << "written through the link";
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].rfind("Cannot write the lock file " + path + ": ", 0), 0u)
        << log.lines[0];
    alert::dropLock({1, 9}, 3309);
    ::unlink(path.c_str());

    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Neither call may wait for a writer or reader on the FIFO.
    EXPECT_TRUE(alert::readLockFile(path).empty());
    alert::recordLock({1, 9}, 76, 3309);
    alert::dropLock({1, 9}, 3309);
    ::unlink(path.c_str());
}

}  // namespace
