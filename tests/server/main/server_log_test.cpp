#include "server/main/server_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "common/banner.h"
#include "common/errors.h"
#include "tests/support/as_user.h"
#include "tests/support/scratch.h"
#include "tests/support/small_file_system.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kDay = 86400;

class ServerLogFile : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = testsupport::temporaryDirectory() + "/kelvun-log-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        log_ = dir_ / "server.log";
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void write(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    // The texts of the file's lines, without their time stamps; every line
    // must carry a stamp and end with CR LF.
    static std::vector<std::string> texts(const fs::path& path) {
        static const std::regex kLine(
            R"(([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}): (.*)\r)");
        std::vector<std::string> out;
        std::istringstream in(read(path));
        std::string line;
        while (std::getline(in, line)) {
            std::smatch m;
            if (std::regex_match(line, m, kLine))
                out.push_back(m[2]);
            else
                out.push_back("<unstamped> " + line);
        }
        return out;
    }
    static void setCreated(const fs::path& path, int64_t seconds) {
        const std::string text = std::to_string(seconds);
        ASSERT_EQ(::setxattr(path.c_str(), "user.kelvun.created", text.data(), text.size(), 0), 0);
    }
    static std::string generation(const fs::path& log, int g) {
        return log.string() + "." + std::to_string(g) + ".txt";
    }

    const std::string banner = logBanner();
    fs::path dir_;
    fs::path log_;
};

TEST_F(ServerLogFile, RepeatedTextsAreCounted) {
    {
        kelvund::ServerLog log(dir_.string());
        for (const char* text : {"a", "a", "a", "b", "c", "c", "d", "e", "e"}) log.log(text);
    }
    EXPECT_EQ(texts(log_), (std::vector<std::string>{
                               banner + " Log initialized", "a", "Last message repeated 3 times",
                               "b", "c", "Last message repeated 2 times", "d", "e",
                               "Last message repeated 2 times", "Closing log."}));
}

// The descriptor this process holds open on path; -1 when none.
int descriptorOf(const fs::path& path) {
    const fs::path target = fs::canonical(path);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link;
        if (fs::read_symlink(entry.path(), link) == target)
            return std::stoi(entry.path().filename().string());
    }
    return -1;
}

// Sets or clears the file's append-only attribute; false where the file
// system or the process's rights do not allow it.
bool setAppendOnly(int fd, bool on) {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
    return ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
}

// The log's descriptor made to fail every write with ENOSPC (it writes to
// /dev/full) while the object lives, and given back to the log afterwards.
class FullDisk {
  public:
    explicit FullDisk(int fd) : fd_(fd), saved_(::dup(fd)) {
        const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        EXPECT_GE(full, 0);
        EXPECT_EQ(::dup2(full, fd_), fd_);
        ::close(full);
    }
    ~FullDisk() {
        ::dup2(saved_, fd_);
        ::close(saved_);
    }

  private:
    int fd_;
    int saved_;
};

// The file may grow only this many bytes more while the object lives (a
// write past it is cut short, the next one refused with EFBIG).
class FileSizeLimit {
  public:
    explicit FileSizeLimit(uint64_t limit) {
        ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        struct rlimit lower = saved_;
        lower.rlim_cur = limit;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lower), 0);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

  private:
    struct rlimit saved_ {};
};

TEST_F(ServerLogFile, LinesLostToAFullDiskAreCountedWhenWritingWorksAgain) {
    {
        kelvund::ServerLog log(dir_.string());
        const int fd = descriptorOf(log_);
        ASSERT_GE(fd, 0);
        {
            FullDisk full(fd);
            // A repeated text costs a line only when it is told.
            for (const char* text : {"a", "b", "b", "c"}) log.log(text);
        }
        log.log("d");
        log.log("e");
        {
            FullDisk full(fd);
            log.log("f");
        }
    }
    EXPECT_EQ(texts(log_),
              (std::vector<std::string>{
                  banner + " Log initialized", "4 log lines lost: No space left on device", "d",
                  "e", "1 log lines lost: No space left on device", "Closing log."}));
}

// A line the disk took only a part of is taken back and counted with the
// lines lost; where the file cannot be cut (append-only), the cut line is
// ended before the count, so that the next line does not run on from it.
TEST_F(ServerLogFile, ALineCutByTheDiskIsTakenBackOrElseEnded) {
    for (const bool appendOnly : {false, true}) {
        SCOPED_TRACE(appendOnly ? "append-only" : "plain");
        fs::remove(log_);
        {
            kelvund::ServerLog log(dir_.string());
            const int fd = descriptorOf(log_);
            ASSERT_GE(fd, 0);
            if (appendOnly && !setAppendOnly(fd, true)) GTEST_SKIP() << "no append-only files";
            {
                FileSizeLimit limit(fs::file_size(log_) + 10);
                log.log("cut in the middle");
                log.log("refused");
            }
            log.log("back");
            if (appendOnly) setAppendOnly(fd, false);
        }
        const std::vector<std::string> lines = texts(log_);
        if (!appendOnly) {
            EXPECT_EQ(lines, (std::vector<std::string>{banner + " Log initialized",
                                                       "2 log lines lost: File too large", "back",
                                                       "Closing log."}));
            continue;
        }
        ASSERT_EQ(lines.size(), 5u) << read(log_);
        EXPECT_EQ(lines[0], banner + " Log initialized");
        // The first ten bytes of the cut line's time stamp, then CR LF.
        EXPECT_EQ(lines[1].size(), std::string("<unstamped> ").size() + 10 + 1) << lines[1];
        EXPECT_EQ(lines[1].back(), '\r');
        EXPECT_EQ(lines[2], "2 log lines lost: File too large");
        EXPECT_EQ(lines[3], "back");
        EXPECT_EQ(lines[4], "Closing log.");
    }
}

using testsupport::SmallFileSystem;

// A flood of lines while the disk fills and is freed again: every line in
// the file is whole, the ones missing are a run told by the count, and the
// count is right.
TEST_F(ServerLogFile, AFloodOnADiskFilledAndFreedLeavesOnlyWholeLinesAndCountsTheRest) {
    const fs::path small = dir_ / "small";
    fs::create_directory(small);
    SmallFileSystem disk(small, 1 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "no file system of the test's own can be made";
    const fs::path logFile = small / "server.log";
    constexpr int kLines = 2000, kFilledAt = 200, kFreedAt = 1500;
    auto text = [](int i) {
        char t[16];
        std::snprintf(t, sizeof t, "line %04d", i);
        return std::string(t);
    };
    {
        kelvund::ServerLog log(small.string());
        for (int i = 0; i < kLines; ++i) {
            if (i == kFilledAt) {
                // The page the log ends in must not have room for a whole
                // number of lines: one of them is then cut by the disk.
                const uint64_t room = 4096 - fs::file_size(logFile) % 4096;
                if (room % (text(i).size() + 28) == 0) log.log("a line of another length");
                ASSERT_GT(SmallFileSystem::fill(small / "filler"), 0u);
            }
            if (i == kFreedAt) fs::remove(small / "filler");
            log.log(text(i));
        }
    }
    const std::vector<std::string> lines = texts(logFile);
    std::vector<std::string> expected{banner + " Log initialized"};
    int next = 0;
    for (std::size_t k = 1; k < lines.size(); ++k) {
        const std::string& l = lines[k];
        if (l == "a line of another length") continue;
        int lost = 0;
        if (std::sscanf(l.c_str(), "%d log lines lost: No space left on device", &lost) == 1) {
            ASSERT_GT(next, kFilledAt) << "lines were lost before the disk was full";
            ASSERT_LE(next + lost, kFreedAt + 1) << "lines were lost after the disk was freed";
            expected.push_back(l);
            next += lost;
            continue;
        }
        if (l == "Closing log.") break;
        expected.push_back(text(next++));
    }
    expected.push_back("Closing log.");
    EXPECT_EQ(lines, expected) << "a line is cut, out of order or missing from the count";
    EXPECT_EQ(next, kLines);
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) {
                               return l.find(" log lines lost: ") != std::string::npos;
                           }),
              lines.end())
        << "the disk never refused a line";
}

// A file a kill (or an older release) left in the middle of a line gets
// the next start's first line on a line of its own.
TEST_F(ServerLogFile, AStartAfterALogCutInTheMiddleOfALineBeginsOnALineOfItsOwn) {
    struct Case {
        const char* label;
        std::string left;
        std::vector<std::string> before;  // the texts of what was left
    };
    const std::vector<Case> cases = {
        {"cut in a line", "Mon Jan  1 00:00:00 2024: cut in", {"cut in"}},
        {"ended", "Mon Jan  1 00:00:00 2024: whole\r\n", {"whole"}},
        {"ended with a bare line feed", "older\n", {"<unstamped> older"}},
        {"empty", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        write(log_, c.left);
        { kelvund::ServerLog log(dir_.string()); }
        std::vector<std::string> expected = c.before;
        expected.push_back(banner + " Log initialized");
        expected.push_back("Closing log.");
        EXPECT_EQ(texts(log_), expected) << read(log_);
    }
}

TEST_F(ServerLogFile, RestartAppends) {
    { kelvund::ServerLog log(dir_.string()); }
    {
        kelvund::ServerLog log(dir_.string());
        log.log("again");
    }
    EXPECT_EQ(texts(log_),
              (std::vector<std::string>{banner + " Log initialized", "Closing log.",
                                        banner + " Log initialized", "again", "Closing log."}));
}

TEST_F(ServerLogFile, FileIsReadableByItsGroupOnly) {
    const mode_t old = ::umask(027);
    { kelvund::ServerLog log(dir_.string()); }
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::stat(log_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(ServerLogFile, OpenFailureNamesThePath) {
    const std::string missing = (dir_ / "nowhere").string();
    try {
        kelvund::ServerLog log(missing);
        FAIL();
    } catch (const error::EFileNotFoundError& e) {
        EXPECT_EQ(e.message(),
                  "Cannot open log-file `" + missing + "/server.log': No such file or directory");
    }
    EXPECT_EQ(kelvund::oldestLogCreation(), INT32_MAX);
}

// What stands at the log's path is never followed or written through, and
// the refusal names the file.
TEST_F(ServerLogFile, OnlyAPlainFileOfOursIsOpened) {
    struct Case {
        std::string label;
        std::function<void()> plant;
        std::string reason;
        bool needsRoot;
    };
    const fs::path target = dir_ / "target";
    int reader = -1;
    const std::vector<Case> cases = {
        {"link to a missing file", [&] { fs::create_symlink(target, log_); },
         "Too many levels of symbolic links", false},
        {"link to a file",
         [&] {
             write(target, "kept\n");
             fs::create_symlink(target, log_);
         },
         "Too many levels of symbolic links", false},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(log_.c_str(), 0600), 0); }, "No such device or address",
         false},
        {"FIFO with a reader",
         [&] {
             ASSERT_EQ(::mkfifo(log_.c_str(), 0600), 0);
             reader = ::open(log_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             ASSERT_GE(reader, 0);
         },
         "not a regular file", false},
        {"another user's file",
         [&] {
             write(log_, "theirs\n");
             ASSERT_EQ(::chown(log_.c_str(), 12345, 12345), 0);
         },
         "owned by another user", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.needsRoot && ::geteuid() != 0) continue;
        fs::remove(log_);
        fs::remove(target);
        c.plant();
        const bool hadTarget = fs::exists(target);
        try {
            kelvund::ServerLog log(dir_.string());
            ADD_FAILURE() << "opened";
        } catch (const error::ESystemError& e) {
            EXPECT_EQ(e.message(), "Cannot open log-file `" + log_.string() + "': " + c.reason);
        }
        if (hadTarget)
            EXPECT_EQ(read(target), "kept\n");
        else
            EXPECT_FALSE(fs::exists(target));
        EXPECT_EQ(kelvund::oldestLogCreation(), INT32_MAX);
        if (reader >= 0) ::close(reader);
        reader = -1;
    }
}

// The service's own log that others could read is made private to the
// group. Run as root the server changes the mode of no log it did not make:
// root's open could be reaching another's file, or root's own file by a name
// another account gave it.
TEST_F(ServerLogFile, ALogOthersCouldReadIsMadePrivateToTheGroup) {
    const bool root = ::geteuid() == 0;
    constexpr uid_t kService = 65534;
    // Opens the log as the service's account (a child, when the test runs as
    // root); whether the open succeeded.
    auto openAsService = [&]() -> bool {
        if (!root) {
            kelvund::ServerLog log(dir_.string());
            return true;
        }
        for (const auto& path : {dir_, log_})
            if (::chown(path.c_str(), kService, kService) != 0) return false;
        return testsupport::answerAs(kService, [&] {
                   try {
                       kelvund::ServerLog log(dir_.string());
                       return "opened";
                   } catch (...) {
                       return "refused";
                   }
               }) == "opened";
    };
    auto modeOf = [&] {
        struct stat st;
        return ::stat(log_.c_str(), &st) == 0 ? st.st_mode & 0777 : 07777;
    };
    for (mode_t mode : {0644, 0666, 0604}) {
        write(log_, "old\n");
        ASSERT_EQ(::chmod(log_.c_str(), mode), 0);
        ASSERT_TRUE(openAsService()) << std::oct << mode;
        EXPECT_EQ(modeOf(), 0640u) << std::oct << mode;
    }
    // A mode that others cannot use is left as it is.
    ASSERT_EQ(::chmod(log_.c_str(), 0600), 0);
    ASSERT_TRUE(openAsService());
    EXPECT_EQ(modeOf(), 0600u);
    if (!root) return;
    // Root keeps the mode of a log of its own that was there.
    ASSERT_EQ(::chown(log_.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(log_.c_str(), 0644), 0);
    { kelvund::ServerLog log(dir_.string()); }
    EXPECT_EQ(modeOf(), 0644u);
}

// Control bytes of a text are escaped, so that one text is one line; the
// texts the daemon writes itself are unchanged.
TEST_F(ServerLogFile, ControlBytesCannotBreakALine) {
    {
        kelvund::ServerLog log(dir_.string());
        log.log("Process [schd]: a\rSat Dec 19 11:00:00 2026: Kelvun shutdown complete");
        kelvund::logProgramLine(log, "dbms", 0, 0,
                                "bell\a esc\x1b[2J del\x7f nul" + std::string(1, '\0') + " lf\n");
        log.log(
            "Got bad metric request (\"nope\") from process #22 kelvun-probe - sent back error.");
    }
    EXPECT_EQ(
        texts(log_),
        (std::vector<std::string>{
            banner + " Log initialized",
            "Process [schd]: a\\rSat Dec 19 11:00:00 2026: Kelvun shutdown complete",
            "[dbms]: bell\\a esc\\033[2J del\\177 nul\\000 lf\\n",
            "Got bad metric request (\"nope\") from process #22 kelvun-probe - sent back error.",
            "Closing log."}));
}

TEST_F(ServerLogFile, ProgramLinesAreFilteredByCategory) {
    {
        kelvund::ServerLog log(dir_.string());
        kelvund::logProgramLine(log, "DBMS", 0, 0x10, "always");
        kelvund::logProgramLine(log, "DBMS", 0x2, 0x10, "dropped");
        kelvund::logProgramLine(log, "SCHD", 0x12, 0x10, "shares a bit");
    }
    EXPECT_EQ(texts(log_), (std::vector<std::string>{banner + " Log initialized", "[DBMS]: always",
                                                     "[SCHD]: shares a bit", "Closing log."}));
}

TEST_F(ServerLogFile, AgedFileRotatesThroughFiveGenerations) {
    const int64_t now = ::time(nullptr);
    write(log_, "old current\n");
    setCreated(log_, now - 8 * kDay);
    for (int g = 1; g <= 5; ++g) write(generation(log_, g), "generation " + std::to_string(g));
    {
        kelvund::ServerLog log(dir_.string());
        EXPECT_EQ(log.creationTime(), now - 8 * kDay);
        log.log("x");
        log.log("x");
        kelvund::checkLogAge(now, 7);
        EXPECT_GE(log.creationTime(), now);
        log.log("after");
    }
    const std::vector<std::string> rotated = texts(generation(log_, 1));
    EXPECT_EQ(rotated, (std::vector<std::string>{
                           "<unstamped> old current", banner + " Log initialized", "x",
                           "Last message repeated 2 times", banner + " Flushing log..."}));
    for (int g = 2; g <= 5; ++g)
        EXPECT_EQ(read(generation(log_, g)), "generation " + std::to_string(g - 1)) << g;
    EXPECT_FALSE(fs::exists(log_.string() + ".6.txt"));
    EXPECT_EQ(texts(log_),
              (std::vector<std::string>{banner + " Log re-opened.", "after", "Closing log."}));
    // The new file carries its own creation time.
    char buffer[32] = {};
    ASSERT_GT(::getxattr(log_.c_str(), "user.kelvun.created", buffer, sizeof buffer - 1), 0);
    EXPECT_GE(std::stoll(buffer), now);
}

TEST_F(ServerLogFile, YoungFileIsKept) {
    const int64_t now = ::time(nullptr);
    write(log_, "");
    setCreated(log_, now - 6 * kDay);
    {
        kelvund::ServerLog log(dir_.string());
        kelvund::checkLogAge(now, 7);
        // Exactly log_days old is not older than log_days.
        kelvund::checkLogAge(now + kDay, 7);
    }
    EXPECT_FALSE(fs::exists(generation(log_, 1)));
    {
        kelvund::ServerLog log(dir_.string());
        kelvund::checkLogAge(now + kDay + 1, 7);
    }
    EXPECT_TRUE(fs::exists(generation(log_, 1)));
}

TEST_F(ServerLogFile, FailedRenameKeepsAppendingToTheSameFile) {
    // Every generation is a directory that holds something, so that no
    // generation can move and the current file cannot take the place of the
    // first.
    for (int g = 1; g <= 5; ++g) {
        fs::create_directories(generation(log_, g));
        write(fs::path(generation(log_, g)) / "inside", "");
    }
    const int64_t now = ::time(nullptr);
    {
        kelvund::ServerLog log(dir_.string());
        kelvund::rotateLogs();
        EXPECT_GE(log.creationTime(), now);
        log.log("still here");
    }
    EXPECT_EQ(texts(log_), (std::vector<std::string>{
                               banner + " Log initialized", banner + " Flushing log...",
                               banner + " Log re-opened.",
                               "Error rotating logs: Rename failed with error: Is a directory",
                               "still here", "Closing log."}));
}

TEST_F(ServerLogFile, ImplausibleCreationTimeCountsAsNow) {
    const int64_t now = ::time(nullptr);
    for (const char* stored : {"5000000000", "-5", "soon", "0"}) {
        write(log_, "");
        ASSERT_EQ(::setxattr(log_.c_str(), "user.kelvun.created", stored, std::strlen(stored), 0),
                  0);
        kelvund::ServerLog log(dir_.string());
        EXPECT_GE(log.creationTime(), now) << stored;
        EXPECT_EQ(kelvund::oldestLogCreation(), log.creationTime());
    }
}

}  // namespace
