// The run modes of kelvund as a whole: the starter and its background copy,
// the shutdown request, the service under a service manager's notify socket
// and the system log of fatal reports, each with the real kelvund and the
// stand-in programs.
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>

#include "tests/platform/datagrams.h"
#include "tests/server/main/daemon_fixture.h"
#include "tests/support/scratch.h"

namespace kelvund {
namespace {

namespace fs = std::filesystem;
using daemontest::countOf;
using daemontest::Daemon;
using daemontest::readFile;
using testsupport::Datagrams;

// The environment of a running process as "name=value" entries.
std::vector<std::string> environmentOf(pid_t pid) {
    // The kernel ends each entry with a zero byte, the last one included, so the loop loses
    // nothing: "A=1\0B=2\0" gives "A=1" and "B=2". Callers check that the result is not empty,
    // since an unread environment would seem to lack every variable.
    std::string all = readFile("/proc/" + std::to_string(pid) + "/environ");
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = all.find('\0', start)) != std::string::npos; start = end + 1)
        out.push_back(all.substr(start, end - start));
    return out;
}

// Comparing with the equals sign included keeps a longer name that merely begins with this one
// from matching.
bool hasVariable(const std::vector<std::string>& env, const std::string& name) {
    for (const std::string& e : env)
        if (e.rfind(name + "=", 0) == 0) return true;
    return false;
}

// Whichever the daemon saw first of a killed dbms: its end or its channel's.
bool killedProgramNoticed(const Daemon& d) {
    // 137 is 128 + 9, the usual form for a process ended by SIGKILL. The process end and the
    // channel end reach the daemon separately, so either line may be the one it logs.
    return d.logHas("Process [dbms] terminated unexpectedly with exit code 137. Will shut down.") ||
           d.logHas("Fatal error: Process [dbms] shut down.");
}

// The number of dots is left open, as it depends on how long the server takes to stop.
const std::regex kShutdownSucceeded("Waiting\\.* succeeded\n");

TEST(Starter, ReturnsOnceTheServerIsUpAndAShutdownRequestStopsIt) {
    Daemon d(Daemon::allPrograms());
    const std::string pidFile = d.dir() + "/kelvun.pid";
    // A pid file without -v selects the starter. What waitExit() then waits for is the starter,
    // not the server, and since the starter returns only when the server is up, the log is checked
    // without waiting.
    d.start({"-p", pidFile});
    ASSERT_EQ(d.waitExit(), 0) << d.errors() << d.log();
    EXPECT_TRUE(d.logHas("All children up and running")) << d.log();
    // Only the event's name, no line end.
    EXPECT_EQ(readFile(pidFile), "Kelvun.sht.0");
    EXPECT_TRUE(fs::is_fifo(d.eventDir() + "/Kelvun.sht.0"));
    // The copy's programs do not take themselves for background copies.
    pid_t dbms = d.spawnedPid("kelvun-dbms");
    ASSERT_GT(dbms, 0) << d.log();
    std::vector<std::string> env = environmentOf(dbms);
    ASSERT_FALSE(env.empty());
    EXPECT_FALSE(hasVariable(env, "KV_RUN_IN_BACKGROUND"));

    // A second start with the same pid file stops at the pid file.
    Daemon::Run second = d.run({"-p", pidFile, "-f", d.configFile()});
    EXPECT_EQ(second.code, 1);
    EXPECT_EQ(second.err, "Could not create pid file '" + pidFile + "': File exists\n");
    // One "Log initialized" line shows that the second start gave up before it opened the log of
    // the running server.
    EXPECT_EQ(countOf(d.log(), "Log initialized"), 1);
    EXPECT_EQ(readFile(pidFile), "Kelvun.sht.0");

    // The request finds the server through the event name in the pid file and returns only after
    // the server has stopped, so the log is complete when it is read below.
    Daemon::Run stop = d.run({"-w:shutdown", "-p", pidFile});
    EXPECT_EQ(stop.code, 0) << stop.out << stop.err;
    EXPECT_TRUE(std::regex_match(stop.out, kShutdownSucceeded)) << stop.out;
    EXPECT_EQ(stop.err, "");
    auto lines = d.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_GE(d.lineOf("Server shut down by administrator"), 0);
    EXPECT_EQ(lines[lines.size() - 2], "Kelvun shutdown complete");
    EXPECT_EQ(lines.back(), "Closing log.");
    // The server is gone with its event and its pid file, which would name
    // an event that the next server may take.
    EXPECT_FALSE(fs::exists(d.eventDir() + "/Kelvun.sht.0"));
    EXPECT_FALSE(fs::exists(pidFile));
}

TEST(Starter, TheBackgroundCopyStopsInOrderOnSigterm) {
    Daemon d(Daemon::allPrograms());
    const std::string pidFile = d.dir() + "/kelvun.pid";
    d.start({"-p", pidFile});
    ASSERT_EQ(d.waitExit(), 0) << d.errors();
    // The copy's server directory carries its pid.
    pid_t copy = -1;
    // The fixture knows only the pid of the starter, which has ended, so the copy's pid is taken
    // from its directory name: "server." has 7 characters, and "server.4321" gives 4321.
    for (const auto& entry : fs::directory_iterator(d.dir() + "/run")) {
        const std::string name = entry.path().filename();
        if (name.rfind("server.", 0) == 0) copy = std::stoi(name.substr(7));
    }
    ASSERT_GT(copy, 0);
    // The copy leads a session of its own, so it is detached from the terminal session of its
    // starter.
    EXPECT_EQ(::getsid(copy), copy);
    ASSERT_EQ(::kill(copy, SIGTERM), 0);
    // The copy is no child of this test and cannot be waited for, so its end is read from the log.
    ASSERT_TRUE(daemontest::waitFor([&] { return d.lineOf("Closing log.") >= 0; })) << d.log();
    EXPECT_GE(d.lineOf("Server shut down by administrator"), 0);
    EXPECT_GE(d.lineOf("Kelvun shutdown complete"), 0);
    // The event may go a moment after the last log line, hence the wait. The pid file is checked
    // without one, so it has to be gone no later than the event.
    EXPECT_TRUE(daemontest::waitFor([&] { return !fs::exists(d.eventDir() + "/Kelvun.sht.0"); }));
    EXPECT_FALSE(fs::exists(pidFile));
}

// An emergency stop after the start ends the background copy with 1. The
// copy outlives its starter; this process takes it over as its reaper to
// learn its status.
TEST(Starter, AnEmergencyStopEndsTheBackgroundCopyWithOne) {
    // As subreaper this process becomes the parent of orphaned descendants, and only a parent can
    // collect the exit status with waitpid.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // Resets the attribute on every way out, including a failed ASSERT, so later tests do not
    // inherit orphans. Declared before the daemon, it is destroyed after it.
    struct Reaper {
        ~Reaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    } reaper;
    Daemon d(Daemon::allPrograms());
    d.addSetting("passive = true");
    const std::string pidFile = d.dir() + "/kelvun.pid";
    d.start({"-p", pidFile});
    ASSERT_EQ(d.waitExit(), 0) << d.errors() << d.log();
    pid_t copy = -1;
    for (const auto& entry : fs::directory_iterator(d.dir() + "/run")) {
        const std::string name = entry.path().filename();
        if (name.rfind("server.", 0) == 0) copy = std::stoi(name.substr(7));
    }
    ASSERT_GT(copy, 0);
    pid_t dbms = d.spawnedPid("kelvun-dbms");
    ASSERT_GT(dbms, 0) << d.log();
    ASSERT_EQ(::kill(dbms, SIGKILL), 0);
    int status = 0;
    // With WNOHANG waitpid returns 0 while the copy still runs, and its pid once, when it has
    // ended. The wait stops at that call, so status is filled and not asked for twice.
    ASSERT_TRUE(daemontest::waitFor([&] { return ::waitpid(copy, &status, WNOHANG) == copy; }))
        << d.log();
    // The copy has to end by its own exit; a copy killed by a signal has no exit code to compare.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1) << d.log();
    EXPECT_TRUE(killedProgramNoticed(d)) << d.log();
    EXPECT_FALSE(d.logHas("Kelvun shutdown complete"));
    // Only an orderly stop takes its pid file away.
    EXPECT_EQ(readFile(pidFile), "Kelvun.sht.0");
}

TEST(Starter, TwoServersTakeTheSmallestFreeEventNumbers) {
    Daemon first(Daemon::allPrograms());
    Daemon second(Daemon::allPrograms());
    // Both servers have to use one event directory, or they would never compete for the number 0.
    second.setEnv("KELVUN_EVENT_DIR", first.eventDir());
    const std::string firstPid = first.dir() + "/kelvun.pid";
    const std::string secondPid = second.dir() + "/kelvun.pid";
    first.start({"-p", firstPid});
    ASSERT_EQ(first.waitExit(), 0) << first.errors();
    second.start({"-p", secondPid});
    ASSERT_EQ(second.waitExit(), 0) << second.errors();
    EXPECT_EQ(readFile(firstPid), "Kelvun.sht.0");
    EXPECT_EQ(readFile(secondPid), "Kelvun.sht.1");

    // The first number is free again once its server has gone.
    Daemon::Run stop = first.run({"-w:shutdown", "-p", firstPid});
    EXPECT_EQ(stop.code, 0) << stop.out << stop.err;
    // Stopping the first server must leave the second alone: the request reaches only the event
    // named in the given pid file.
    EXPECT_TRUE(second.logHas("All children up and running"));
    EXPECT_FALSE(second.logHas("Server shut down by administrator"));
    EXPECT_FALSE(fs::exists(firstPid));
    // Kelvun.sht.1 is still taken here, so getting 0 again shows that the smallest free number is
    // chosen and not the one after the highest.
    first.restart({"-p", firstPid});
    ASSERT_EQ(first.waitExit(), 0) << first.errors();
    EXPECT_EQ(readFile(firstPid), "Kelvun.sht.0");

    for (Daemon* d : {&first, &second}) {
        Daemon::Run r = d->run({"-w:shutdown", "-p", d->dir() + "/kelvun.pid"});
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_TRUE(d->logHas("Kelvun shutdown complete")) << d->log();
    }
}

// Servers of two users start and stop one after the other through one
// event directory, each under a lock of its own there. Only the start as
// root warns of it.
TEST(Starter, TwoUsersShareTheEventDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "a second user needs root";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    // mkdtemp replaces the six X in place, which is why it is given the string's own buffer and
    // the name is copied only afterwards.
    std::string pattern = testsupport::temporaryDirectory() + "/kelvun-shared-events-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string shared = pattern;
    // mkdtemp creates the directory for its owner alone. Mode 01777 lets every user create
    // entries, while the sticky bit lets users remove only their own, so what one user leaves
    // behind cannot be cleared away by the next.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    // Root goes first, so the unprivileged user meets a directory that root's server has already
    // used.
    for (uid_t uid : {0u, 65534u}) {
        SCOPED_TRACE("uid " + std::to_string(uid));
        Daemon d(Daemon::allPrograms());
        const std::string closed = testsupport::closedAncestor(d.dir());
        if (!closed.empty())
            GTEST_SKIP() << "another user cannot enter " << closed << ", which holds the test's "
                         << "directory (set TMPDIR to a directory everyone may enter)";
        d.addSetting("passive = true");
        d.setEnv("KELVUN_EVENT_DIR", shared);
        if (uid != 0) d.runAs(uid);
        const std::string pidFile = d.dir() + "/kelvun.pid";
        d.start({"-p", pidFile});
        ASSERT_EQ(d.waitExit(), 0) << d.errors() << d.log();
        EXPECT_EQ(readFile(pidFile), "Kelvun.sht.0");
        struct stat st;
        ASSERT_EQ(::stat((shared + "/Kelvun.sht.0").c_str(), &st), 0);
        // The event belongs to the user the server ran as, which also shows that runAs took
        // effect.
        EXPECT_EQ(st.st_uid, uid);
        Daemon::Run stop = d.run({"-w:shutdown", "-p", pidFile});
        EXPECT_EQ(stop.code, 0) << stop.out << stop.err;
        EXPECT_TRUE(d.logHas("Kelvun shutdown complete")) << d.log();
        // Compares two truth values: the warning must be there for uid 0 and must be absent for
        // the other user.
        EXPECT_EQ(d.logHas("kelvund runs as root: "), uid == 0) << d.log();
    }
    fs::remove_all(shared);
}

TEST(Starter, AStartThatFailsEndsTheStarterWithOne) {
    struct Case {
        std::string name;
        bool dropScheduler;
        bool dropLogDirectory;
        std::string logLine;    // expected in the server log, when it opens
        std::string fatalText;  // expected on standard error and in the system log
    };
    // One start fails after the log has opened, the other because the log cannot open. In the
    // second case no log line can be expected, so logLine is empty and that check is skipped.
    for (const Case& c :
         {Case{"program missing", true, false, "Fatal: File not found: kelvun-scheduler",
               "File not found: kelvun-scheduler"},
          Case{"log not openable", false, true, "",
               "Cannot open log-file `%/log/server.log': No such file or directory"}}) {
        SCOPED_TRACE(c.name);
        auto programs = Daemon::allPrograms();
        if (c.dropScheduler) programs.erase("kelvun-scheduler");
        Daemon d(programs);
        if (c.dropLogDirectory) fs::remove_all(d.dir() + "/log");
        // The socket has to be bound before the start, or the report would have no receiver.
        Datagrams syslog(d.dir() + "/syslog");
        ASSERT_TRUE(syslog.bound());
        d.setEnv("KELVUN_SYSLOG_SOCKET", syslog.address());
        const std::string pidFile = d.dir() + "/kelvun.pid";
        d.start({"-p", pidFile});
        EXPECT_EQ(d.waitExit(), 1) << d.errors() << d.log();
        if (!c.logLine.empty()) {
            EXPECT_TRUE(d.logHas(c.logLine)) << d.log();
            EXPECT_FALSE(d.logHas("All children up and running"));
        }
        if (!c.fatalText.empty()) {
            std::string text = c.fatalText;
            // The scratch directory is known only at run time, so "%" stands for it in the table.
            // The case without the sign is left as it is.
            if (auto at = text.find('%'); at != std::string::npos) text.replace(at, 1, d.dir());
            EXPECT_NE(d.errors().find("Kelvun fatal error: " + text + "\n"), std::string::npos)
                << d.errors();
            std::optional<std::string> entry = syslog.next();
            ASSERT_TRUE(entry.has_value());
            // The number in brackets is the syslog priority, facility times 8 plus severity: 3 * 8
            // + 3 = 27, an error of a daemon.
            EXPECT_EQ(*entry, "<27>Kelvun: " + text);
        }
        // The failed start leaves no event behind; the pid file stays.
        EXPECT_FALSE(fs::exists(d.eventDir() + "/Kelvun.sht.0"));
        // The pid file still names the event although the event is gone; it is removed only at an
        // orderly stop.
        EXPECT_EQ(readFile(pidFile), "Kelvun.sht.0");
    }
}

TEST(Foreground, FatalReportsStayOutOfTheSystemLog) {
    // The same failure as in the log case above, but under -v: the text goes to standard error
    // alone.
    Daemon d(Daemon::allPrograms());
    fs::remove_all(d.dir() + "/log");
    Datagrams syslog(d.dir() + "/syslog");
    ASSERT_TRUE(syslog.bound());
    d.setEnv("KELVUN_SYSLOG_SOCKET", syslog.address());
    d.start({"-v"});
    EXPECT_NE(d.waitExit(), 0);
    EXPECT_NE(d.errors().find("Kelvun fatal error: Cannot open log-file `" + d.dir() +
                              "/log/server.log': No such file or directory\n"),
              std::string::npos)
        << d.errors();
    // The program has ended: whatever it sent is there already.
    EXPECT_FALSE(syslog.next(0).has_value());
}

// A file system of the test's own at dir, in a mount namespace of the test
// process (the daemon it starts shares it), with room for no file or
// directory but its root. Needs the right to make one (root); mounted()
// tells.
class FullFileSystem {
  public:
    explicit FullFileSystem(const std::string& dir) : dir_(dir) {
        fs::create_directories(dir);
        // Each step needs the one before it. On a refusal mounted_ stays false, and the caller
        // leaves its case out instead of failing.
        if (::unshare(CLONE_NEWNS) != 0) return;
        // Mounts may be shared with the namespace this one was copied from. Making the whole tree
        // private first keeps the new mount from spreading to the rest of the system.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
        // The root directory uses up the single inode, so creating anything below it fails with
        // "No space left on device", even for root.
        mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,nr_inodes=1") == 0;
    }
    ~FullFileSystem() {
        // The lazy form detaches the mount at once even if something still has a file open in it.
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    // A copy would unmount the same directory a second time.
    FullFileSystem(const FullFileSystem&) = delete;
    FullFileSystem& operator=(const FullFileSystem&) = delete;
    bool mounted() const { return mounted_; }

  private:
    std::string dir_;
    bool mounted_ = false;
};

// A start that fails after the log has opened says why on the terminal as
// well as in the log: on a full disk the log may take no line at all.
TEST(Foreground, AFailedStartSaysWhyOnStandardError) {
    struct Case {
        std::string name;
        // Makes the run directory unusable; false when it cannot here.
        std::function<bool(const std::string& run)> spoil;
        // The fatal report's text: what it begins with before and after the
        // run directory, and what it ends with.
        std::string before;
        std::string after;
        std::string tail;
    };
    // Held outside the cases because the spoiling function returns before the daemon starts, while
    // the mount has to last until the daemon has ended.
    std::unique_ptr<FullFileSystem> full;
    const Case cases[] = {
        {"full disk",
         [&](const std::string& run) {
             full = std::make_unique<FullFileSystem>(run);
             return full->mounted();
         },
         "Cannot create server directory ", "/server.", ": No space left on device"},
        {"no directory",
         [](const std::string& run) {
             std::ofstream(run) << "x";
             return true;
         },
         "Run directory ", " is not a directory", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Daemon d(Daemon::allPrograms());
        const std::string run = d.dir() + "/run";
        // Runs after the fixture has made its directory and before the daemon starts, as the
        // daemon has to meet the spoiled run directory at its first use.
        if (!c.spoil(run)) {
            std::cout << "No file system of the test's own: case " << c.name << " not run\n";
            continue;
        }
        d.start({"-v"});
        EXPECT_EQ(d.waitExit(), 1) << d.errors() << d.log();
        // Unmounts before the daemon object goes out of scope, since a directory cannot be removed
        // while something is mounted on it. In the other case the pointer is empty and this does
        // nothing.
        full.reset();
        const std::string errors = d.errors();
        const std::size_t at = errors.find("Kelvun fatal error: " + c.before + run + c.after);
        // Without this check, substr below would be called with npos and throw. Continuing instead
        // of asserting lets the remaining case run.
        if (at == std::string::npos) {
            ADD_FAILURE() << errors;
            continue;
        }
        // The part between "/server." and the tail varies from run to run, so the beginning and
        // the end of the line are compared separately.
        const std::string line = errors.substr(at, errors.find('\n', at) - at);
        EXPECT_TRUE(line.ends_with(c.tail)) << line;
        // Without its prefix the text must appear word for word in the log, so both places give
        // the same reason.
        const std::string text = line.substr(std::strlen("Kelvun fatal error: "));
        EXPECT_TRUE(d.logHas("Fatal: " + text)) << d.log();
        EXPECT_FALSE(d.logHas("All children up and running"));
    }
}

TEST(ShutdownRequest, FailuresPrintTheirTextAndEndWithOne) {
    // An unusable name and an event that does not exist or does not answer give the same text;
    // kNoName is for a file from which no name can be taken at all.
    constexpr const char* kNoEvent = "Cannot open shutdown event designated in .pid file\n";
    constexpr const char* kNoName = "Cannot read an event name from the pid file\n";
    struct Case {
        std::string name;
        // An empty optional and an empty string differ: the first creates no file, the second a
        // file of no bytes.
        std::optional<std::string> content;  // none: no pid file
        std::string expected;                // "%" stands for the pid file's path
        std::function<void(const std::string& eventDir)> prepare;
    };
    auto nothing = [](const std::string&) {};
    // A name of 64 bytes is already too long to be read as one. Names with a slash or a leading
    // dot are refused like unknown ones, so a pid file cannot point outside the event directory.
    // The last case passes its length, 1 + 12 = 13, because a string made from the bare literal
    // would end at the zero byte.
    const std::vector<Case> cases = {
        {"missing pid file", std::nullopt,
         "Could not open pid file '%': No such file or directory\n", nothing},
        {"empty pid file", "", kNoName, nothing},
        {"64 bytes", std::string(64, 'a'), kNoName, nothing},
        {"no such event", "Kelvun.sht.7", kNoEvent, nothing},
        {"stale event", "Kelvun.sht.3", kNoEvent,
         [](const std::string& dir) {
             // The FIFO exists but no server has it open, as after a server that died without
             // removing its event.
             ASSERT_EQ(::mkfifo((dir + "/Kelvun.sht.3").c_str(), 0600), 0);
         }},
        {"not a FIFO", "plain", kNoEvent,
         [](const std::string& dir) { std::ofstream(dir + "/plain") << "x"; }},
        {"path outside the event directory", "../kelvun.pid", kNoEvent, nothing},
        {"absolute path", "/etc/passwd", kNoEvent, nothing},
        {"hidden name", ".lock", kNoEvent, nothing},
        {"zero byte first", std::string("\0Kelvun.sht.0", 13), kNoEvent, nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Needs no programs, as no server starts here: only the request itself runs.
        Daemon d({});
        fs::create_directories(d.eventDir());
        c.prepare(d.eventDir());
        const std::string pidFile = d.dir() + "/kelvun.pid";
        // Writes the bytes as they are, the zero byte included, and adds no line end.
        if (c.content) std::ofstream(pidFile, std::ios::binary) << *c.content;
        Daemon::Run r = d.run({"-w:shutdown", "-p", pidFile});
        std::string expected = c.expected;
        if (std::size_t at = expected.find('%'); at != std::string::npos)
            expected.replace(at, 1, pidFile);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, expected);
        EXPECT_EQ(r.out, "");
    }
}

TEST(ShutdownRequest, APidFileHeldByItsStarterCannotBeOpened) {
    Daemon d({});
    const std::string pidFile = d.dir() + "/kelvun.pid";
    std::ofstream(pidFile) << "Kelvun.sht.0";
    // The close-on-exec flag keeps the descriptor out of the program started below. A flock lock
    // belongs to the open file, so an inherited descriptor would share it.
    int held = ::open(pidFile.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    Daemon::Run r = d.run({"-w:shutdown", "-p", pidFile});
    ::close(held);
    EXPECT_EQ(r.code, 1);
    // The text is that of EWOULDBLOCK: the request tries the lock once and reports the failure
    // instead of waiting for the holder.
    EXPECT_EQ(r.err,
              "Could not open pid file '" + pidFile + "': Resource temporarily unavailable\n");
}

TEST(RunModes, TheHandOverVariableComesBeforeEveryOption) {
    // What a starter hands over is checked before any option is looked at:
    // neither the foreground run nor a starter begins.
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{"-v"}, std::vector<std::string>{"-p", "kelvun.pid"},
          std::vector<std::string>{}}) {
        Daemon d(Daemon::allPrograms());
        // The value has the form of two handles but names no report and event that a starter made,
        // so the run has to be refused.
        d.setEnv("KV_RUN_IN_BACKGROUND", "0x0:0x1");
        std::vector<std::string> args = mode;
        args.push_back("-f");
        args.push_back(d.configFile());
        Daemon::Run r = d.run(args);
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find("Error starting Kelvun: No started report and shutdown event in "
                             "KV_RUN_IN_BACKGROUND: 0x0:0x1\n"),
                  std::string::npos)
            << r.err;
        // Neither file exists: the run ended before a starter wrote its pid file and before the
        // log opened.
        EXPECT_FALSE(fs::exists(d.dir() + "/kelvun.pid"));
        EXPECT_FALSE(fs::exists(d.dir() + "/log/server.log"));
    }
}

TEST(RunModes, SigUsr1OptionChangesNothing) {
    Daemon d(Daemon::allPrograms());
    d.start({"-v", "-w:sigusr1"});
    ASSERT_TRUE(d.waitLog("All children up and running")) << d.errors();
    d.signal(SIGINT);
    // The option is accepted next to -v and the run stays an ordinary foreground run, which SIGINT
    // ends with 0.
    EXPECT_EQ(d.waitExit(), 0) << d.errors();
    EXPECT_NE(d.errors().find("Kelvun: Spawned OK."), std::string::npos);
    EXPECT_TRUE(d.logHas("Kelvun shutdown complete"));
    EXPECT_FALSE(d.logHas("Flushing log..."));
}

TEST(Service, WithoutAServiceManagerTheStartFails) {
    // A lone "-p" is no pid file: the run is the service's.
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"-p"}}) {
        Daemon d(Daemon::allPrograms());
        std::vector<std::string> args{"-f", d.configFile()};
        args.insert(args.end(), extra.begin(), extra.end());
        Daemon::Run r = d.run(args);
        EXPECT_EQ(r.code, 1);
        // With neither -v nor a pid file the run is a service, and with no notify socket to reach
        // it fails with the text of ENOTCONN. The whole of standard error is compared, so nothing
        // else may be printed.
        EXPECT_EQ(r.err,
                  "Error starting Kelvun: Unable to start service: Transport endpoint is not "
                  "connected. Service mode runs under the service manager (systemctl start "
                  "kelvun); -v runs the server in the foreground\n");
        EXPECT_FALSE(fs::exists(d.dir() + "/log/server.log"));
    }
}

TEST(Service, TellsTheManagerWhenItIsUpAndWhenItStops) {
    for (bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract address" : "path");
        Daemon d(Daemon::allPrograms());
        // A leading "@" marks a Linux abstract socket address, which has no file and is not
        // confined to a directory. The scratch directory's last component keeps the name apart
        // from those of other tests running at the same time.
        const std::string address = abstract
                                        ? "@kelvun-notify-" + fs::path(d.dir()).filename().string()
                                        : d.dir() + "/notify";
        // The manager's socket must exist before the daemon starts, because the first message is
        // sent early in the start.
        Datagrams manager(address);
        ASSERT_TRUE(manager.bound());
        d.setEnv("NOTIFY_SOCKET", address);
        d.start({});
        std::vector<std::string> starting = manager.until("READY=1");
        ASSERT_FALSE(starting.empty()) << d.errors() << d.log();
        // The time is in microseconds, so each message asks for 10 s more. It has to come before
        // READY=1, while the manager's start limit is running.
        EXPECT_EQ(starting.front(), "EXTEND_TIMEOUT_USEC=10000000");
        EXPECT_TRUE(d.logHas("All children up and running"));
        // The programs of the service do not speak for it.
        pid_t dbms = d.spawnedPid("kelvun-dbms");
        ASSERT_GT(dbms, 0);
        std::vector<std::string> env = environmentOf(dbms);
        ASSERT_FALSE(env.empty());
        EXPECT_FALSE(hasVariable(env, "NOTIFY_SOCKET"));

        d.signal(SIGTERM);
        // STOPPING=1 is awaited before the exit, so the manager hears of the stop from the server
        // itself.
        EXPECT_FALSE(manager.until("STOPPING=1").empty());
        EXPECT_EQ(d.waitExit(), 0) << d.errors();
        EXPECT_TRUE(d.logHas("Server shut down by administrator"));
        EXPECT_TRUE(d.logHas("Kelvun shutdown complete"));
    }
}

TEST(Service, AFailedStartSaysStoppingAndEndsWithOne) {
    auto programs = Daemon::allPrograms();
    programs.erase("kelvun-scheduler");
    Daemon d(programs);
    Datagrams manager(d.dir() + "/notify");
    ASSERT_TRUE(manager.bound());
    d.setEnv("NOTIFY_SOCKET", manager.address());
    d.start({});
    std::vector<std::string> seen = manager.until("STOPPING=1");
    ASSERT_FALSE(seen.empty()) << d.errors();
    // A manager told READY=1 would take the failed start for a running service.
    for (const std::string& s : seen) EXPECT_NE(s, "READY=1");
    EXPECT_EQ(d.waitExit(), 1);
    EXPECT_TRUE(d.logHas("Fatal: File not found: kelvun-scheduler"));
}

TEST(Service, AnEmergencyStopSaysStoppingAndEndsWithOne) {
    Daemon d(Daemon::allPrograms());
    d.addSetting("passive = true");
    Datagrams manager(d.dir() + "/notify");
    ASSERT_TRUE(manager.bound());
    d.setEnv("NOTIFY_SOCKET", manager.address());
    d.start({});
    // Waiting for READY=1 puts the kill after the start, so this is an emergency stop and not a
    // failed start.
    ASSERT_FALSE(manager.until("READY=1").empty()) << d.errors() << d.log();
    pid_t dbms = d.spawnedPid("kelvun-dbms");
    ASSERT_GT(dbms, 0) << d.log();
    ASSERT_EQ(::kill(dbms, SIGKILL), 0);
    EXPECT_FALSE(manager.until("STOPPING=1").empty()) << d.log();
    EXPECT_EQ(d.waitExit(), 1) << d.log();
    EXPECT_TRUE(killedProgramNoticed(d)) << d.log();
    EXPECT_FALSE(d.logHas("Kelvun shutdown complete"));
}

TEST(Service, AFailedInitialisationReachesTheSystemLogAndEndsNonZero) {
    Daemon d(Daemon::allPrograms());
    // Without its directory the log cannot open, so the system log and standard error are the only
    // places left for the report.
    fs::remove_all(d.dir() + "/log");
    Datagrams manager(d.dir() + "/notify");
    Datagrams syslog(d.dir() + "/syslog");
    ASSERT_TRUE(manager.bound() && syslog.bound());
    d.setEnv("NOTIFY_SOCKET", manager.address());
    d.setEnv("KELVUN_SYSLOG_SOCKET", syslog.address());
    d.start({});
    const std::string text =
        "Cannot open log-file `" + d.dir() + "/log/server.log': No such file or directory";
    std::optional<std::string> entry = syslog.next();
    ASSERT_TRUE(entry.has_value()) << d.errors();
    EXPECT_EQ(*entry, "<27>Kelvun: " + text);
    EXPECT_NE(d.waitExit(), 0);
    EXPECT_EQ(d.errors(), "Kelvun fatal error: " + text + "\n");
    // Nothing but the first request for time: no start, no stop.
    EXPECT_EQ(manager.next(0), std::optional<std::string>("EXTEND_TIMEOUT_USEC=10000000"));
    EXPECT_FALSE(manager.next(0).has_value());
}

TEST(Service, KeepsAskingForTimeWhileTheStartAndTheStopGoOn) {
    // The broadcaster never reports its start and never ends.
    Daemon d(Daemon::allPrograms());
    d.addSetting("passive = true");
    // Without the broadcaster's report the start never completes, which leaves time to watch the
    // repeated requests.
    d.setEnv("KV_TEST_NOINIT_brdc", "1");
    d.setEnv("KV_TEST_LOG_brdc", "0:connected");
    Datagrams manager(d.dir() + "/notify");
    ASSERT_TRUE(manager.bound());
    d.setEnv("NOTIFY_SOCKET", manager.address());
    d.start({});
    // The first request comes at once, the next from the timer.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(manager.next(), std::optional<std::string>("EXTEND_TIMEOUT_USEC=10000000"));
    // The signal waits until the broadcaster is connected, so the stop has a running program to
    // wait for.
    ASSERT_TRUE(d.waitLog("[brdc]: connected")) << d.log();
    d.signal(SIGTERM);
    std::vector<std::string> stopping = manager.until("STOPPING=1");
    ASSERT_FALSE(stopping.empty());
    for (const std::string& s : stopping) EXPECT_NE(s, "READY=1");
    // The stop asks for its own time (and the timer goes on asking, as above).
    EXPECT_EQ(manager.next(), std::optional<std::string>("EXTEND_TIMEOUT_USEC=10000000"));
    // The daemon is still waiting for the broadcaster, so the messages seen above came from a stop
    // in progress.
    EXPECT_FALSE(d.checkExit());
}

TEST(SystemdUnit, VerifiesWhereSystemdIsPresent) {
    const std::string unit =
        readFile(std::string(KELVUN_SOURCE_DIR) + "/scripts/systemd/kelvun.service");
    // An empty text would mean that the unit was not read, and the checks below would then fail
    // for a misleading reason.
    ASSERT_FALSE(unit.empty());
    // The line ends on both sides make each a whole line, so a commented-out setting or a longer
    // value does not match.
    for (const char* line : {"\nType=notify\n", "\nKillMode=mixed\n", "\nUser=kelvun\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    std::string tool;
    for (const char* candidate : {"/usr/bin/systemd-analyze", "/bin/systemd-analyze"})
        if (::access(candidate, X_OK) == 0) tool = candidate;
    if (tool.empty()) GTEST_SKIP() << "systemd-analyze is not installed";

    // The unit as installed, with the program of this build in its place.
    Daemon d({});
    std::string copy = unit;
    const std::string installed = "/usr/lib/kelvun/bin/kelvund";
    ASSERT_NE(copy.find(installed), std::string::npos);
    // The verification also checks that the program named in the unit can be executed, and the
    // installed path need not exist on the machine that runs the tests.
    copy.replace(copy.find(installed), installed.size(), std::string(KELVUN_BIN_DIR) + "/kelvund");
    // The suffix matters: systemd tells the type of a unit by the ending of its file name.
    const std::string path = d.dir() + "/kelvun.service";
    std::ofstream(path) << copy;
    const std::string out = d.dir() + "/verify.out";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // After fork the child only makes system calls until it becomes the tool. Both output
        // streams go to the file, which is printed if the verification fails. When exec fails,
        // _exit ends the child with 121 without running the exit handlers or flushing the buffers
        // copied from the parent.
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execl(tool.c_str(), tool.c_str(), "verify", path.c_str(), static_cast<char*>(nullptr));
        ::_exit(121);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(out);
}

}  // namespace
}  // namespace kelvund
