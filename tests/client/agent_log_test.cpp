/*
 * Runs the agent's log functions on a real file in the fixture's directory and judges them by what
 * the file, standard error and a local datagram socket hold afterwards. The fixture opens the log
 * at level -1 before a test starts, and logged() reads it back with the stamps stripped. Age and
 * rotation are tested without waiting: a test reads the file's creation time and passes
 * log_check_age that time plus an age as the present. The open stream and the threshold are state
 * of the whole process, so tests may leave them changed and rely on the fixture's TearDown to put
 * them back.
 */
#include "client/agent_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/agent_conf.h"
#include "client/wait_sets.h"
#include "common/banner.h"
#include "platform/log_files.h"
#include "tests/client/agent_fixture.h"
#include "tests/platform/datagrams.h"

namespace {

using agenttest::AgentFixture;
namespace fs = std::filesystem;

constexpr int64_t kDay = 86400;

class AgentLog : public AgentFixture {
  protected:
    // Generation 1 is the newest: a rotation moves agent.log to agent.log.1.txt and the older ones
    // one number up.
    std::string generation(int g) const { return log_.string() + "." + std::to_string(g) + ".txt"; }
    // Runs the step and expects the one line of a log that could not be
    // opened, on standard error and in the system log.
    void expectNoLogReported(const std::function<void()>& step, const std::string& path,
                             const std::string& reason) {
        const std::string socket = (dir_ / "syslog").string();
        // Bound before the step runs, because a datagram sent to a path where no socket listens
        // yet would not be there to read.
        testsupport::Datagrams syslog(socket);
        ASSERT_TRUE(syslog.bound());
        ::setenv("KELVUN_SYSLOG_SOCKET", socket.c_str(), 1);
        ::testing::internal::CaptureStderr();
        step();
        const std::string err = ::testing::internal::GetCapturedStderr();
        ::unsetenv("KELVUN_SYSLOG_SOCKET");
        // The same text is expected twice: behind a time stamp on standard error and behind the
        // priority in the system log, where 27 is 3 * 8 + 3, the daemon facility with severity
        // error.
        const std::string text = "Unable to open the agent's log file \"" + path + "\": " + reason +
                                 "; running without a log";
        // Searched for and not compared whole, since the stamp in front of it changes with the
        // clock.
        EXPECT_NE(err.find(": " + text + "\n"), std::string::npos) << err;
        EXPECT_EQ(syslog.next(), "<27>Kelvun: " + text);
    }
    // The line a reopened log begins with; in a rotation it is the first line of the new file.
    const std::string reopened = logBanner() + " Agent reopened logfile...";
};

TEST_F(AgentLog, LevelsBelowTheThresholdAreDropped) {
    agent::log_set_level(1);
    // The threshold itself is kept: with 1 set, -1 and 0 are dropped and 1, 2 and 3 are written.
    for (int level = -1; level <= 3; ++level) agent::log(level, "level %d", level);
    EXPECT_EQ(logged(), (std::vector<std::string>{"level 1", "level 2", "level 3"}));
}

TEST_F(AgentLog, ALineIsAStampTheMessageAndALineFeed) {
    agent::log(1, "%s %d", "text", 42);
    // Read raw, because logTexts splits with getline, which would also accept a last line that
    // lacks its line feed. The match covers the whole file, so one extra byte fails it.
    const std::string raw = agenttest::readFile(log_);
    EXPECT_TRUE(std::regex_match(
        raw,
        std::regex(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] \d\d:\d\d:\d\d \d{4}: text 42\n)")))
        << raw;
}

// A text from the server cannot end a line and forge the next.
TEST_F(AgentLog, ControlBytesAreEscaped) {
    // The line feed must come out as a backslash and an "n". Written as it is, it would give two
    // entries in logged(), the second with a stamp that looks genuine.
    agent::log(1, "Server said: \"%s\"", "ok\nMon Jan  1 00:00:00 2024: Fatal error: forged");
    EXPECT_EQ(logged(),
              (std::vector<std::string>{
                  "Server said: \"ok\\nMon Jan  1 00:00:00 2024: Fatal error: forged\""}));
}

TEST_F(AgentLog, LongMessagesAreWrittenWhole) {
    // Long enough to show a formatting buffer of a fixed, smaller size, which would cut the text
    // or split it over lines.
    const std::string text(5000, 'x');
    agent::log(1, "%s", text.c_str());
    EXPECT_EQ(logged(), std::vector<std::string>{text});
}

TEST_F(AgentLog, ClosingLeavesNoStream) {
    // log_close writes its own last line before the stream goes. What is logged later is dropped
    // and not diverted to standard error, hence the check that the log is no console.
    agent::log_close();
    agent::log(3, "lost");
    EXPECT_EQ(logged(), std::vector<std::string>{"Closing logfile"});
    EXPECT_FALSE(agent::log_is_console());
}

TEST_F(AgentLog, AFileThatCannotBeOpenedLeavesNoStream) {
    const std::string missing = (dir_ / "missing" / "agent.log").string();
    // The failed open also gives up the file that was open before: "lost" does not reach
    // agent.log, and no closing line is written there. A later open with a good path brings the
    // log back.
    expectNoLogReported([&] { agent::log_open(missing); }, missing, "No such file or directory");
    agent::log(3, "lost");
    EXPECT_FALSE(agent::log_is_console());
    agent::log_open(log_.string());
    agent::log(3, "kept");
    EXPECT_EQ(logged(), std::vector<std::string>{"kept"});
}

TEST_F(AgentLog, ANewFileIsPrivateToItsGroup) {
    struct stat st;
    ASSERT_EQ(::stat(log_.c_str(), &st), 0);
    // Looks at the permissions of others alone; those of the owner and the group are left open
    // here.
    EXPECT_EQ(st.st_mode & 0007, 0u);
}

// A log that other accounts may write is kept as found, with one line at
// the open that names it and its mode: any line in it may be forged. One of
// the agent's own mode says nothing.
TEST_F(AgentLog, ALogOthersMayWriteIsNamedWithItsModeAtTheOpen) {
    for (const mode_t mode : {mode_t(0666), mode_t(0620), mode_t(0640)}) {
        SCOPED_TRACE(mode);
        agent::log_close();
        // The file is made anew for each mode so that log_open finds an existing file and has no
        // part in creating it.
        fs::remove(log_);
        agenttest::writeFile(log_, "");
        // Set by chmod, since the umask would take bits away from a mode given at creation.
        ASSERT_EQ(::chmod(log_.c_str(), mode), 0);
        agent::log_open(log_.string());
        struct stat st {};
        ASSERT_EQ(::stat(log_.c_str(), &st), 0);
        // Root's file is not narrowed; another user's own one open to all is.
        const mode_t kept = ::geteuid() == 0 || (mode & 0007) == 0 ? mode : mode_t(0640);
        EXPECT_EQ(st.st_mode & 07777, kept);
        char text[16];
        // Four octal digits with a leading zero, so 0620 is expected in the message as "0620".
        std::snprintf(text, sizeof text, "%04o", unsigned(kept));
        // The message depends on the mode after the open. For a user other than root, 0666 has
        // become 0640, which gives group and others no write bit, so nothing is said; 0620 stays
        // and is named.
        const std::vector<std::string> said =
            (kept & 0022) != 0
                ? std::vector<std::string>{"The log file " + log_.string() +
                                           " may be written by other accounts (mode " + text +
                                           "): its lines are not all the agent's own"}
                : std::vector<std::string>{};
        EXPECT_EQ(logged(), said);
    }
}

// Root's log directory is made when missing, and used only while no one but
// root may change its names: whatever else stands there is refused by name,
// left as it is, and nothing is followed or made through it.
TEST_F(AgentLog, RootsLogDirectoryIsMadeOrRefusedByName) {
    // The cases call chown with uid 65534, which an ordinary user may not do.
    if (::geteuid() != 0) GTEST_SKIP() << "directories of root's and another user's need root";
    const fs::path own = dir_ / "kelvun-agent";
    const fs::path target = dir_ / "target";
    struct Case {
        const char* label;
        std::function<void()> plant;
        std::string refusal;  // after the directory's name; "" when it is used
        mode_t mode;          // of the directory afterwards (0: not a directory)
    };
    // Returns a step to run later: mode and owner are captured by value because they are gone when
    // the step runs, while own outlives the table and can be held by reference.
    const auto directory = [&](mode_t mode, uid_t owner) {
        return [&own, mode, owner] {
            ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
            // mkdir's mode passes through the umask and chmod's does not, so this gives the exact
            // bits, the sticky one included.
            ASSERT_EQ(::chmod(own.c_str(), mode), 0);
            ASSERT_EQ(::chown(own.c_str(), owner, 0), 0);
        };
    };
    const std::vector<Case> cases = {
        {"missing", [] {}, "", 0755},
        {"root's", directory(0755, 0), "", 0755},
        {"root's, private", directory(0700, 0), "", 0700},
        {"a link to a directory of root's",
         [&] {
             fs::create_directory(target);
             fs::permissions(target, fs::perms(0755));
             fs::create_directory_symlink(target, own);
         },
         " is a symbolic link", 0},
        {"a dangling link", [&] { fs::create_directory_symlink(target, own); },
         " is a symbolic link", 0},
        {"a file", [&] { agenttest::writeFile(own, "x"); }, " is not a directory", 0},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(own.c_str(), 0600), 0); }, " is not a directory", 0},
        {"another user's", directory(0755, 65534), " is owned by uid 65534, not by root", 0755},
        {"writable by its group", directory(0775, 0), " may be written by its group or by others",
         0775},
        {"writable by all, sticky", directory(01777, 0),
         " may be written by its group or by others", 01777},
    };
    // Fixed so that the directory made in the "missing" case comes out as 0755 whatever umask the
    // tests were started with; it is put back after the loop.
    const mode_t umask = ::umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // remove_all takes away a link itself and not what it points to, so the target needs its
        // own removal before the next case.
        fs::remove_all(own);
        fs::remove_all(target);
        c.plant();
        // Taken after planting: with the dangling link the target does not exist, and it must
        // still not exist after the call.
        const bool hadTarget = fs::exists(target);
        const std::optional<std::string> refused = agent::make_root_log_directory(own.string());
        EXPECT_EQ(refused.value_or(""), c.refusal.empty() ? "" : own.string() + c.refusal);
        struct stat st {};
        // lstat, so that a link is judged as a link and not as the directory behind it.
        ASSERT_EQ(::lstat(own.c_str(), &st), 0);
        if (c.mode != 0) {
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << (st.st_mode & 07777);
        } else {
            EXPECT_FALSE(S_ISDIR(st.st_mode));
        }
        EXPECT_EQ(fs::exists(target), hadTarget);
        if (hadTarget) {
            EXPECT_TRUE(fs::is_empty(target));
        }
    }
    ::umask(umask);
    // A directory that cannot be made names itself with the system's text.
    const std::string deeper = (dir_ / "missing" / "kelvun-agent").string();
    // Just the last part of the path is made; a missing parent is an error and is not created on
    // the way.
    EXPECT_EQ(agent::make_root_log_directory(deeper).value_or(""),
              deeper + ": No such file or directory");
}

TEST_F(AgentLog, LinesOfTwoThreadsNeverInterleave) {
    auto writer = [](char c) {
        const std::string text(300, c);
        // Each line is one letter 300 times, so a line torn by the other thread would show both
        // letters, a wrong length or no stamp.
        for (int i = 0; i < 500; ++i) agent::log(1, "%s", text.c_str());
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    const auto lines = logged();
    ASSERT_EQ(lines.size(), 1000u);
    for (const std::string& line : lines)
        EXPECT_TRUE(line == std::string(300, 'a') || line == std::string(300, 'b')) << line;
}

// The age check on a file begun at a known time, asked `age` days later.
struct AgeCase {
    const char* label;
    int32_t logDays;
    int32_t maxLogFiles;
    int64_t age;  // seconds
    // Whether the log writes to standard error while its age is checked.
    bool console;
    bool reopens;
    int generations;  // of the old text after the check
};

// GoogleTest finds this by argument-dependent lookup and prints the label in place of the struct's
// bytes.
void PrintTo(const AgeCase& c, std::ostream* os) { *os << c.label; }

class LogAge : public AgentLog, public ::testing::WithParamInterface<AgeCase> {};

TEST_P(LogAge, RotatesWhenTheFileIsTooOld) {
    const AgeCase& c = GetParam();
    // Each older generation gets its own text, so that after the check it can be told which file
    // moved where.
    for (int g = 1; g <= 3; ++g)
        agenttest::writeFile(generation(g), "generation " + std::to_string(g));
    agent::log(1, "old");
    // The age is counted from the time the file really has, which lets a case sit exactly on the
    // limit or one second past it.
    const int64_t created = platform::file_creation_time(log_.string());
    ASSERT_GT(created, 0);
    if (c.console) agent::log_use_stderr();
    agent::agent_conf conf;
    conf.log_file = log_.string();
    conf.log_days = c.logDays;
    conf.max_log_files = c.maxLogFiles;
    const int64_t now = created + c.age;
    agent::log_check_age(conf, now);
    // Back to the file, so that "new" lands where logged() looks. The changes to standard error
    // and back write no lines of their own.
    if (c.console) agent::log_open(log_.string());
    agent::log(1, "new");

    // The check writes the last two lines before it moves the file, so they belong to the old
    // text.
    const std::vector<std::string> before = {"old", "Re-opening log...", "Closing logfile"};
    if (!c.reopens) {
        EXPECT_EQ(logged(), (std::vector<std::string>{"old", "new"}));
        for (int g = 1; g <= 3; ++g)
            EXPECT_EQ(agenttest::readFile(generation(g)), "generation " + std::to_string(g));
        return;
    }
    // With one file allowed the log is closed and opened again in place: old and new lines stay
    // together, and a generation 1 from before is not touched.
    if (c.generations == 0) {
        std::vector<std::string> all = before;
        all.push_back(reopened);
        all.push_back("new");
        EXPECT_EQ(logged(), all);
        EXPECT_EQ(agenttest::readFile(generation(1)), "generation 1");
        return;
    }
    EXPECT_EQ(agenttest::logTexts(generation(1)), before);
    // With three generations the old log is now 1, the former 1 is 2, the former 2 is 3, and the
    // former 3 is gone.
    for (int g = 2; g <= c.generations; ++g)
        EXPECT_EQ(agenttest::readFile(generation(g)), "generation " + std::to_string(g - 1));
    EXPECT_EQ(logged(), (std::vector<std::string>{reopened, "new"}));
    // The new file is begun now, so the next check keeps it.
    EXPECT_EQ(platform::file_creation_time(log_.string()), now);
    // For the case with log_days 1 this is exactly the limit, which still counts as young enough.
    agent::log_check_age(conf, now + kDay);
    EXPECT_EQ(logged(), (std::vector<std::string>{reopened, "new"}));
}

// The limit is strict: 7 days at log_days 7 stays, while one second past a day at log_days 1
// rotates. A zero in either setting turns rotation off.
const AgeCase kAgeCases[] = {
    {"OldFileRotatesIntoThreeGenerations", 7, 3, 8 * kDay, false, true, 3},
    {"ASecondPastLogDaysRotates", 1, 2, kDay + 1, false, true, 2},
    {"ExactlyLogDaysOldStays", 7, 3, 7 * kDay, false, false, 0},
    {"YoungFileStays", 7, 3, 6 * kDay, false, false, 0},
    {"OneFileIsReopenedWithoutGenerations", 7, 1, 8 * kDay, false, true, 0},
    {"LogDaysZeroNeverRotates", 0, 3, 800 * kDay, false, false, 0},
    {"MaxLogFilesZeroNeverRotates", 7, 0, 800 * kDay, false, false, 0},
    {"ConsoleNeverRotates", 7, 3, 8 * kDay, true, false, 0},
};

INSTANTIATE_TEST_SUITE_P(Agent, LogAge, ::testing::ValuesIn(kAgeCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(AgentLog, AFailedRotationIsReportedInTheNewFile) {
    // Every generation is a directory that holds something: nothing moves.
    for (int g = 1; g <= 3; ++g) {
        // A file cannot be renamed onto a directory, which gives the error text expected below.
        fs::create_directories(generation(g));
        agenttest::writeFile(fs::path(generation(g)) / "inside", "");
    }
    agent::agent_conf conf;
    conf.log_days = 1;
    conf.max_log_files = 3;
    const int64_t created = platform::file_creation_time(log_.string());
    agent::log_check_age(conf, created + 2 * kDay);
    // As nothing moved, the log reopens on the same file, and all four lines stand in it; the
    // error follows the reopening line because it needs the new stream.
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            "Re-opening log...", "Closing logfile", reopened,
                            "Error rotating logfiles: Rename failed with error: Is a directory"}));
}

// A log that cannot be opened again is tried five more times, each after a
// wait that a signalled wake-up member ends at once; the agent then runs
// without a log.
TEST_F(AgentLog, AFailedReopenLeavesNoStream) {
    const fs::path moved = dir_ / "moved.log";
    // The open stream follows the renamed file, so the two closing lines end up in moved.log,
    // while the directory put in its place makes each new open fail.
    fs::rename(log_, moved);
    fs::create_directory(log_);
    agent::wait_handle wake = agent::create_event(true, true);
    // Without this member in the wake-up set the test would sit out the waits between the
    // attempts.
    ASSERT_TRUE(agent::add_wakeup_handle(wake));
    agent::agent_conf conf;
    // log_days keeps its default, which the 8 days passed below must exceed for the log to be
    // reopened.
    conf.max_log_files = 1;
    expectNoLogReported(
        [&] { agent::log_check_age(conf, platform::file_creation_time(log_.string()) + 8 * kDay); },
        log_.string(), "Is a directory");
    agent::log(3, "lost");
    // Taken out of the set before it is closed, so that no later wait meets a closed handle.
    EXPECT_TRUE(agent::del_wakeup_event(wake));
    agent::close_event(wake);
    EXPECT_EQ(agenttest::logTexts(moved),
              (std::vector<std::string>{"Re-opening log...", "Closing logfile"}));
    EXPECT_FALSE(agent::log_is_console());
}

TEST_F(AgentLog, AnUnreadableCreationTimeCountsAsNow) {
    // The failed open reports on standard error too, so the capture begins after it.
    agent::log_open((dir_ / "missing" / "agent.log").string());
    agent::log_use_stderr();
    agent::agent_conf conf;
    ::testing::internal::CaptureStderr();
    agent::log_check_age(conf, 1000000);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(": Could not get log creation time, defaulting to now\n"), std::string::npos)
        << err;
}

TEST_F(AgentLog, ACrashReportWaitsForNoLock) {
    agent::log_from_crash(0, "report");
    // The crash path obeys the same threshold as log: level 0 passes while it is -1 and is dropped
    // once it is 1.
    agent::log_set_level(1);
    agent::log_from_crash(0, "dropped");
    EXPECT_EQ(logged(), std::vector<std::string>{"report"});
}

}  // namespace
