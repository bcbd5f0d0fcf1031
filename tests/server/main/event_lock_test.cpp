// The real kelvund beside another account that holds the shared event
// directory's old lock, and the lock of root's that it made first, for the
// whole test: root's servers start as make run starts them and as the
// starter does, and the other account's server starts and stops on request
// beside them.
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/server/main/daemon_fixture.h"
#include "tests/support/scratch.h"

namespace kelvund {
namespace {

using daemontest::countOf;
using daemontest::Daemon;
using daemontest::ownerText;
using daemontest::readFile;
namespace fs = std::filesystem;

// Starts a passive server of the user's in the background, its events in
// the directory and its pid file in its own: the pid file's path.
void startPassiveAs(Daemon& d, uid_t user, const std::string& events, std::string& pidFile) {
    d.addSetting("passive = true");
    d.setEnv("KELVUN_EVENT_DIR", events);
    d.runAs(user);
    pidFile = d.dir() + "/kelvun.pid";
    d.start({"-p", pidFile});
    ASSERT_EQ(d.waitExit(), 0) << d.errors() << d.log();
}

// Why another user cannot enter the directory that holds the daemon's, with
// the way to let it; empty when it can. The shared directory goes with the
// skip.
std::string unreachableByOthers(Daemon& d, const std::string& shared) {
    const std::string closed = testsupport::closedAncestor(d.dir());
    if (closed.empty()) return {};
    fs::remove_all(shared);
    return "another user cannot enter " + closed +
           ", which holds the test's directory (set TMPDIR to a directory everyone may enter)";
}

// A process of the user uid that opens and locks files until the object
// goes; failure() says what it could not open or lock.
class LockHolder {
  public:
    struct File {
        std::string path;
        int flags;
        mode_t mode;
    };
    LockHolder(uid_t uid, const std::vector<File>& files) {
        int report[2];
        if (::pipe(report) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report[0]);
            std::string failure;
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
                failure = "setuid failed";
            for (const File& f : files) {
                if (!failure.empty()) break;
                // The descriptors stay open while the process lives.
                const int fd = ::open(f.path.c_str(), f.flags | O_CLOEXEC, f.mode);
                if (fd < 0 || ((f.flags & O_CREAT) != 0 && ::fchmod(fd, f.mode) != 0) ||
                    ::flock(fd, LOCK_EX | LOCK_NB) != 0)
                    failure = f.path + ": " + std::strerror(errno);
            }
            (void)!::write(report[1], failure.data(), failure.size());
            ::close(report[1]);
            for (;;) ::pause();
        }
        ::close(report[1]);
        char buffer[512];
        for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
            failure_.append(buffer, size_t(n));
        ::close(report[0]);
    }
    ~LockHolder() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    const std::string& failure() const { return failure_; }

  private:
    pid_t pid_ = -1;
    std::string failure_;
};

// Another account (nobody) holds the lock that every user's servers used to
// share, as the earlier tmpfiles entry made it; then also root's own lock,
// which it made first, open to all; then root's lock is root's but one of
// root's processes holds it past the wait. Root's server in the foreground
// (make run's start) and root's starter both start, and only the starter,
// which makes a new event, says in one line that the lock is not used, with
// its file, owner and way out; the scheduler's event is made. Nobody's
// server starts and stops on request beside them, its shutdown event its
// own.
TEST(EventDirectoryLock, AnotherAccountsLocksNeverStopAStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "a second user needs root";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    const uid_t nobody = 65534;
    const std::string without =
        ": events are made without it, and stale ones are left in place until ";
    enum class Root { free, planted, held };
    for (const Root root : {Root::free, Root::planted, Root::held}) {
        SCOPED_TRACE(root == Root::free      ? "the shared lock held"
                     : root == Root::planted ? "root's lock planted too"
                                             : "root's lock held by root");
        std::string pattern = testsupport::temporaryDirectory() + "/kelvun-event-lock-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        const std::string shared = pattern;
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        const std::string oldLock = shared + "/.lock";
        const int made = ::open(oldLock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(made, 0);
        ::close(made);
        ASSERT_EQ(::chmod(oldLock.c_str(), 0644), 0);
        const std::string rootLock = shared + "/.lock-0";
        std::vector<LockHolder::File> held = {{oldLock, O_RDONLY, 0}};
        if (root == Root::planted) held.push_back({rootLock, O_RDWR | O_CREAT, 0666});
        LockHolder holder(nobody, held);
        ASSERT_EQ(holder.failure(), "");
        std::string line;
        int ours = -1;
        if (root == Root::planted)
            line = rootLock + " is owned by " + ownerText(nobody) + ", not by this user" + without +
                   "its owner or root removes it";
        if (root == Root::held) {
            ours = ::open(rootLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(ours, 0);
            ASSERT_EQ(::flock(ours, LOCK_EX), 0);
            line = rootLock + ", a file of " + ownerText(0) + ", is held by process " +
                   std::to_string(::getpid()) + without + "that process lets it go";
        }

        Daemon foreground(Daemon::allPrograms());
        if (const std::string why = unreachableByOthers(foreground, shared); !why.empty())
            GTEST_SKIP() << why;
        foreground.addSetting("passive = true");
        foreground.linkReal("kelvun-scheduler");
        foreground.setEnv("KELVUN_EVENT_DIR", shared);
        foreground.start();
        ASSERT_TRUE(foreground.waitLog("All children up and running"))
            << foreground.log() << foreground.errors();
        EXPECT_GE(foreground.lineOf("[schd]: Scheduler running"), 0) << foreground.log();
        EXPECT_FALSE(foreground.logHas("Running without the event")) << foreground.log();
        struct stat st;
        ASSERT_EQ(::lstat((shared + "/SchedulerQueue").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);

        Daemon starter(Daemon::allPrograms());
        starter.addSetting("passive = true");
        starter.setEnv("KELVUN_EVENT_DIR", shared);
        const std::string starterPid = starter.dir() + "/kelvun.pid";
        starter.start({"-p", starterPid});
        ASSERT_EQ(starter.waitExit(), 0) << starter.errors() << starter.log();
        EXPECT_EQ(readFile(starterPid), "Kelvun.sht.0");
        EXPECT_EQ(countOf(starter.errors(), ".lock"), line.empty() ? 0 : 1) << starter.errors();
        if (!line.empty()) {
            EXPECT_EQ(countOf(starter.errors(), "Log: " + line + "\n"), 1) << starter.errors();
        }

        Daemon other(Daemon::allPrograms());
        std::string otherPid;
        ASSERT_NO_FATAL_FAILURE(startPassiveAs(other, nobody, shared, otherPid));
        EXPECT_EQ(readFile(otherPid), "Kelvun.sht.1");
        ASSERT_EQ(::lstat((shared + "/Kelvun.sht.1").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, nobody);
        EXPECT_EQ(countOf(other.errors(), ".lock"), 0) << other.errors();
        Daemon::Run stop = other.run({"-w:shutdown", "-p", otherPid});
        EXPECT_EQ(stop.code, 0) << stop.out << stop.err;
        EXPECT_TRUE(other.logHas("Kelvun shutdown complete")) << other.log();
        EXPECT_FALSE(fs::exists(shared + "/Kelvun.sht.1"));

        stop = starter.run({"-w:shutdown", "-p", starterPid});
        EXPECT_EQ(stop.code, 0) << stop.out << stop.err;
        EXPECT_TRUE(starter.logHas("Kelvun shutdown complete")) << starter.log();
        // Its end removed its node, with no lock to wait for.
        EXPECT_FALSE(fs::exists(shared + "/Kelvun.sht.0"));
        foreground.signal(SIGINT);
        EXPECT_EQ(foreground.waitExit(), 0) << foreground.log();
        EXPECT_TRUE(foreground.logHas("Kelvun shutdown complete")) << foreground.log();
        for (Daemon* d : {&foreground, &starter, &other})
            EXPECT_EQ(countOf(d->log(), ".lock"), 0) << d->log();
        if (ours >= 0) ::close(ours);
        fs::remove_all(shared);
    }
}

// Root's server stops in order, and its pid file goes with it; another
// account's server then takes the first event name. Root's stop through the
// same path finds no pid file, and through a stale one (as a killed server
// leaves it) is refused, naming the other account's event: that server runs
// on. Through the other account's own pid file root stops it.
TEST(EventDirectoryLock, AStaleStopLeavesAnotherAccountsServerRunning) {
    if (::geteuid() != 0) GTEST_SKIP() << "a second user needs root";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    const uid_t nobody = 65534;
    std::string pattern = testsupport::temporaryDirectory() + "/kelvun-event-stop-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string shared = pattern;
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);

    Daemon root(Daemon::allPrograms());
    if (const std::string why = unreachableByOthers(root, shared); !why.empty())
        GTEST_SKIP() << why;
    root.addSetting("passive = true");
    root.setEnv("KELVUN_EVENT_DIR", shared);
    const std::string rootPid = root.dir() + "/kelvun.pid";
    root.start({"-p", rootPid});
    ASSERT_EQ(root.waitExit(), 0) << root.errors() << root.log();
    EXPECT_EQ(readFile(rootPid), "Kelvun.sht.0");
    Daemon::Run stop = root.run({"-w:shutdown", "-p", rootPid});
    EXPECT_EQ(stop.code, 0) << stop.out << stop.err;
    EXPECT_TRUE(root.logHas("Kelvun shutdown complete")) << root.log();
    EXPECT_FALSE(fs::exists(rootPid));

    Daemon other(Daemon::allPrograms());
    std::string otherPid;
    ASSERT_NO_FATAL_FAILURE(startPassiveAs(other, nobody, shared, otherPid));
    EXPECT_EQ(readFile(otherPid), "Kelvun.sht.0");
    const std::string node = shared + "/Kelvun.sht.0";
    struct stat st;
    ASSERT_EQ(::lstat(node.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody);

    stop = root.run({"-w:shutdown", "-p", rootPid});
    EXPECT_EQ(stop.code, 1);
    EXPECT_EQ(stop.err, "Could not open pid file '" + rootPid + "': No such file or directory\n");
    std::ofstream(rootPid) << "Kelvun.sht.0";
    ASSERT_EQ(readFile(rootPid), "Kelvun.sht.0");
    stop = root.run({"-w:shutdown", "-p", rootPid});
    EXPECT_EQ(stop.code, 1);
    EXPECT_EQ(stop.out, "");
    EXPECT_EQ(stop.err, "Cannot open shutdown event designated in .pid file\n" + node +
                            " is owned by " + ownerText(nobody) +
                            ", not by this user: the pid file '" + rootPid +
                            "' names a server that has gone\n");
    EXPECT_FALSE(other.logHas("Server shut down by administrator")) << other.log();
    ASSERT_EQ(::lstat(node.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody);

    stop = root.run({"-w:shutdown", "-p", otherPid});
    EXPECT_EQ(stop.code, 0) << stop.out << stop.err;
    EXPECT_TRUE(other.logHas("Kelvun shutdown complete")) << other.log();
    EXPECT_FALSE(fs::exists(node));
    EXPECT_FALSE(fs::exists(otherPid));
    fs::remove_all(shared);
}

}  // namespace
}  // namespace kelvund
