#include "platform/log_files.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/as_user.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

class LogFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = testsupport::temporaryDirectory() + "/kelvun-logfiles-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        log_ = dir_ / "agent.log";
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void write(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string generation(int g) const { return log_.string() + "." + std::to_string(g) + ".txt"; }

    fs::path dir_;
    fs::path log_;
};

TEST_F(LogFiles, MissingGenerationLeavesAGapThatMovesUp) {
    write(log_, "");
    for (int g : {1, 2, 4}) write(generation(g), "generation " + std::to_string(g));
    EXPECT_EQ(platform::rotate_logs(log_.string(), 5), std::nullopt);
    EXPECT_EQ(read(generation(2)), "generation 1");
    EXPECT_EQ(read(generation(3)), "generation 2");
    EXPECT_FALSE(fs::exists(generation(4)));
    EXPECT_EQ(read(generation(5)), "generation 4");
    EXPECT_TRUE(fs::exists(generation(1)));
    EXPECT_FALSE(fs::exists(log_));
    // One generation or none: nothing moves.
    write(log_, "stay");
    for (int count : {1, 0, -3}) {
        EXPECT_EQ(platform::rotate_logs(log_.string(), count), std::nullopt);
        EXPECT_EQ(read(log_), "stay");
    }
}

// A count as large as a setting can hold moves the generations there are:
// the directory is looked at once, and only its files are renamed (a rename
// for every number up to the count would take hours). Names that only look
// like a generation are left as they are.
TEST_F(LogFiles, ACountOfAnySizeMovesOnlyTheGenerationsPresent) {
    write(log_, "current");
    for (int g : {1, 2, 7}) write(generation(g), "generation " + std::to_string(g));
    const std::vector<std::string> others = {log_.string() + ".03.txt", log_.string() + ".x.txt",
                                             log_.string() + ".5.log", dir_ / "other.log.1.txt"};
    for (const std::string& other : others) write(other, "other");
    EXPECT_EQ(platform::rotate_logs(log_.string(), 0x7fffffff), std::nullopt);
    EXPECT_EQ(read(generation(1)), "current");
    EXPECT_EQ(read(generation(2)), "generation 1");
    EXPECT_EQ(read(generation(3)), "generation 2");
    EXPECT_FALSE(fs::exists(generation(7)));
    EXPECT_EQ(read(generation(8)), "generation 7");
    for (const std::string& other : others) EXPECT_EQ(read(other), "other") << other;
    // The highest generation below the count goes over the dropped one.
    write(log_, "newest");
    EXPECT_EQ(platform::rotate_logs(log_.string(), 3), std::nullopt);
    EXPECT_EQ(read(generation(3)), "generation 1");
    EXPECT_EQ(read(generation(2)), "current");
    EXPECT_EQ(read(generation(1)), "newest");
    EXPECT_EQ(read(generation(8)), "generation 7");
}

TEST_F(LogFiles, TheOldestGenerationIsDropped) {
    write(log_, "current");
    write(generation(1), "one");
    write(generation(2), "two");
    EXPECT_EQ(platform::rotate_logs(log_.string(), 2), std::nullopt);
    EXPECT_EQ(read(generation(1)), "current");
    EXPECT_EQ(read(generation(2)), "one");
    EXPECT_FALSE(fs::exists(generation(3)));
}

TEST_F(LogFiles, AFailedLastRenameIsTheResult) {
    EXPECT_EQ(platform::rotate_logs(log_.string(), 3),
              "Rename failed with error: No such file or directory");
}

TEST_F(LogFiles, CreationTimeOfAMissingFileIsZero) {
    EXPECT_EQ(platform::file_creation_time(log_.string()), 0);
}

TEST_F(LogFiles, RecordedCreationTimeIsRead) {
    write(log_, "");
    const std::string stored = "1700000000";
    if (::setxattr(log_.c_str(), "user.kelvun.created", stored.data(), stored.size(), 0) != 0)
        GTEST_SKIP() << "no user attributes on this file system";
    EXPECT_EQ(platform::file_creation_time(log_.string()), 1700000000);
}

// A file that records no usable time is taken as begun now, and that time is
// kept for the next question.
TEST_F(LogFiles, WithoutARecordedTimeTheFileCountsAsBegunNow) {
    write(log_, "");
    const int64_t before = ::time(nullptr);
    const int64_t first = platform::file_creation_time(log_.string());
    EXPECT_GE(first, before - 5);
    EXPECT_LE(first, static_cast<int64_t>(::time(nullptr)));
    EXPECT_EQ(platform::file_creation_time(log_.string()), first);
}

TEST_F(LogFiles, ImplausibleRecordedTimesCountAsNow) {
    write(log_, "");
    for (const char* stored : {"5000000000", "-5", "soon", "0"}) {
        SCOPED_TRACE(stored);
        if (::setxattr(log_.c_str(), "user.kelvun.created", stored, std::strlen(stored), 0) != 0)
            GTEST_SKIP() << "no user attributes on this file system";
        const int64_t before = ::time(nullptr);
        EXPECT_GE(platform::file_creation_time(log_.string()), before);
    }
}

// Root asks a file with a second name for no time, so that it records none
// on a file of root's that another name was given at a log's path.
TEST_F(LogFiles, RootRecordsNoCreationTimeThroughASecondName) {
    if (::geteuid() != 0) GTEST_SKIP() << "root's recording needs root";
    const fs::path other = dir_ / "root's file";
    write(other, "");
    ASSERT_EQ(::link(other.c_str(), log_.c_str()), 0);
    EXPECT_EQ(platform::file_creation_time(log_.string()), 0);
    char value[32];
    EXPECT_LT(::getxattr(other.c_str(), "user.kelvun.created", value, sizeof value), 0);
    // With its one name again, it is a log whose time is recorded.
    fs::remove(other);
    EXPECT_GT(platform::file_creation_time(log_.string()), 0);
}

// What one openLogFile of name, in the directory dir, gave a process of the
// user uid (a child that entered dir before it became that user, so that no
// directory above need be open to it): whether it opened the file, which it
// then appended "appended\n" to, the errno and the text.
struct Opened {
    bool opened = false;
    int error = -1;
    std::string why;
};

Opened openLogAs(uid_t uid, const fs::path& dir, const std::string& name) {
    const std::string answer = testsupport::answerAs(
        uid,
        [&] {
            int error = 0;
            std::string why;
            const int fd = platform::openLogFile(name, error, why);
            if (fd >= 0) {
                (void)!::write(fd, "appended\n", 9);
                ::close(fd);
            }
            return std::string(fd >= 0 ? "1 " : "0 ") + std::to_string(error) + " " + why;
        },
        dir.string(), "0 1 cannot become the user");
    Opened result;
    const size_t first = answer.find(' ');
    const size_t second = answer.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) return {false, -1, answer};
    result.opened = answer[0] == '1';
    result.error = std::stoi(answer.substr(first + 1, second - first - 1));
    result.why = answer.substr(second + 1);
    return result;
}

// What stands at a log's path, for root and for another user: root writes
// no second name of a file (a hard link that whoever writes the directory
// made to a file of root's) and changes the mode of no file it did not make;
// another user narrows its own file that others may use, and no one else's.
// Nothing is followed, and a FIFO never holds the opener up.
TEST_F(LogFiles, ALogOpensOnlyWhatItMayWriteAndNarrowsOnlyItsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "root's opening and another user's need root";
    constexpr uid_t kNobody = 65534;
    const fs::path victim = dir_ / "victim";
    struct Case {
        const char* label;
        uid_t opener;
        // Plants at the log's path; a descriptor to close afterwards, or -1.
        std::function<int()> plant;
        bool opens;
        int error;
        std::string why;
        // The file whose content and mode are looked at afterwards.
        fs::path watched;
        std::string content;  // "" when none may be there
        mode_t mode;
    };
    const auto rootFile = [&](const fs::path& at, mode_t mode) {
        write(at, "root's\n");
        return ::chmod(at.c_str(), mode) == 0 ? -1 : -2;
    };
    const std::vector<Case> cases = {
        {"root, a hard link to a file of root's", 0,
         [&] {
             if (rootFile(victim, 0644) != -1) return -2;
             return ::link(victim.c_str(), log_.c_str()) == 0 ? -1 : -2;
         },
         false, EPERM, "has more than one link", victim, "root's\n", 0644},
        {"root, a hard link to a file of root's that others may not read", 0,
         [&] {
             if (rootFile(victim, 0600) != -1) return -2;
             return ::link(victim.c_str(), log_.c_str()) == 0 ? -1 : -2;
         },
         false, EPERM, "has more than one link", victim, "root's\n", 0600},
        {"root, a file of root's, 0644", 0, [&] { return rootFile(log_, 0644); }, true, 0, "", log_,
         "root's\nappended\n", 0644},
        {"root, a file of root's open to all", 0, [&] { return rootFile(log_, 0666); }, true, 0, "",
         log_, "root's\nappended\n", 0666},
        {"root, no file", 0, [] { return -1; }, true, 0, "", log_, "appended\n", 0640},
        {"root, a link to a file of root's", 0,
         [&] {
             if (rootFile(victim, 0644) != -1) return -2;
             fs::create_symlink(victim, log_);
             return -1;
         },
         false, ELOOP, "", victim, "root's\n", 0644},
        {"root, a dangling link", 0,
         [&] {
             fs::create_symlink(victim, log_);
             return -1;
         },
         false, ELOOP, "", victim, "", 0},
        {"root, a FIFO", 0, [&] { return ::mkfifo(log_.c_str(), 0600) == 0 ? -1 : -2; }, false,
         ENXIO, "", log_, "", 0},
        {"root, a FIFO with a reader", 0,
         [&] {
             if (::mkfifo(log_.c_str(), 0600) != 0) return -2;
             return ::open(log_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         },
         false, EINVAL, "not a regular file", log_, "", 0},
        {"root, another user's file", 0,
         [&] {
             if (rootFile(log_, 0666) != -1) return -2;
             return ::chown(log_.c_str(), kNobody, kNobody) == 0 ? -1 : -2;
         },
         false, EPERM, "owned by another user", log_, "root's\n", 0666},
        {"another user, its own file open to others", kNobody,
         [&] {
             if (rootFile(log_, 0666) != -1) return -2;
             return ::chown(log_.c_str(), kNobody, kNobody) == 0 ? -1 : -2;
         },
         true, 0, "", log_, "root's\nappended\n", 0640},
        {"another user, a file of root's open to all", kNobody,
         [&] { return rootFile(log_, 0666); }, false, EPERM, "", log_, "root's\n", 0666},
    };
    const mode_t umask = ::umask(022);
    // Entered by the other user's child.
    ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(log_);
        fs::remove(victim);
        const int held = c.plant();
        ASSERT_NE(held, -2) << std::strerror(errno);
        const Opened got = openLogAs(c.opener, dir_, log_.filename().string());
        if (held >= 0) ::close(held);
        EXPECT_EQ(got.opened, c.opens);
        EXPECT_EQ(got.error, c.error) << std::strerror(got.error);
        EXPECT_EQ(got.why, c.why);
        struct stat st {};
        if (c.content.empty()) {
            EXPECT_FALSE(::lstat(c.watched.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                << c.watched << " was made";
            continue;
        }
        EXPECT_EQ(read(c.watched), c.content);
        ASSERT_EQ(::lstat(c.watched.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << (st.st_mode & 07777);
    }
    ::umask(umask);
}

// A trace file may be named in a directory others can write. Whatever is
// planted at its path is refused without being truncated or followed, and
// a FIFO never holds the program up.
TEST_F(LogFiles, ATraceFileRefusesWhatIsPlantedAtItsPath) {
    const fs::path victim = dir_ / "victim";
    write(victim, "keep");
    struct Case {
        const char* name;
        // Plants at the path; a descriptor to close afterwards, or -1.
        std::function<int(const fs::path&)> plant;
        const char* why;
        bool needsRoot;
    };
    const Case cases[] = {
        {"link to a file",
         [&](const fs::path& at) {
             fs::create_symlink(victim, at);
             return -1;
         },
         "a symbolic link", false},
        {"dangling link",
         [&](const fs::path& at) {
             fs::create_symlink(dir_ / "made", at);
             return -1;
         },
         "a symbolic link", false},
        {"fifo", [](const fs::path& at) { return ::mkfifo(at.c_str(), 0600) == 0 ? -1 : -2; },
         "not a regular file", false},
        {"fifo with a reader",
         [](const fs::path& at) {
             if (::mkfifo(at.c_str(), 0600) != 0) return -2;
             return ::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         },
         "not a regular file", false},
        {"directory",
         [](const fs::path& at) {
             fs::create_directory(at);
             return -1;
         },
         "not a regular file", false},
        {"another user's file",
         [&](const fs::path& at) {
             write(at, "theirs");
             return ::chown(at.c_str(), 65534, 65534) == 0 ? -1 : -2;
         },
         "owned by another user", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;
        const fs::path at = dir_ / "trace";
        const int held = c.plant(at);
        ASSERT_NE(held, -2) << std::strerror(errno);
        std::string why;
        EXPECT_EQ(platform::openTraceFile(at.string(), why), -1);
        EXPECT_EQ(why, c.why);
        if (held >= 0) ::close(held);
        EXPECT_EQ(read(victim), "keep");
        EXPECT_FALSE(fs::exists(dir_ / "made"));
        if (fs::is_regular_file(fs::symlink_status(at))) {
            EXPECT_EQ(read(at), "theirs");
        }
        fs::remove_all(at);
    }
}

TEST_F(LogFiles, ATraceFileOfOursIsTruncatedAndLosesWiderPermissions) {
    const fs::path trace = dir_ / "trace";
    write(trace, "the last run's lines");
    ASSERT_EQ(::chmod(trace.c_str(), 0666), 0);
    std::string why;
    const int fd = platform::openTraceFile(trace.string(), why);
    ASSERT_GE(fd, 0) << why;
    EXPECT_EQ(::write(fd, "N:\n", 3), 3);
    // Blocking and close-on-exec.
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);
    EXPECT_EQ(read(trace), "N:\n");
    struct stat st;
    ASSERT_EQ(::stat(trace.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // A missing one is made, and a file we keep narrower stays so.
    ASSERT_EQ(::chmod(trace.c_str(), 0600), 0);
    const int again = platform::openTraceFile(trace.string(), why);
    ASSERT_GE(again, 0) << why;
    ::close(again);
    ASSERT_EQ(::stat(trace.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const int made = platform::openTraceFile((dir_ / "new").string(), why);
    ASSERT_GE(made, 0) << why;
    ::close(made);
    EXPECT_TRUE(fs::is_regular_file(dir_ / "new"));
}

}  // namespace
