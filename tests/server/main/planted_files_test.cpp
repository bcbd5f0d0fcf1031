// The real kelvund where files were planted before it runs: a pid file that
// is no regular file, a symbolic link at the registry's lock, at the run
// directory, another user's lock of the shared event directory, another
// user's event directory, and the scheduler's event that another user's
// server made there.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/server/main/daemon_fixture.h"
#include "tests/support/scratch.h"

namespace kelvund {
namespace {

using daemontest::Daemon;
using daemontest::ownerText;
namespace fs = std::filesystem;

// A shutdown request never blocks on what it finds at the pid file's path,
// and follows a link only where no one but root and its user can write.
TEST(DaemonPlantedFiles, APidFileThatIsNoFileOfOursIsRefusedAtOnce) {
    Daemon d({});
    const std::string fifo = d.dir() + "/fifo.pid";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string shared = d.dir() + "/shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    std::ofstream(d.dir() + "/kelvun.pid") << "Kelvun.sht.0";
    const std::string link = shared + "/kelvun.pid";
    ASSERT_EQ(::symlink((d.dir() + "/kelvun.pid").c_str(), link.c_str()), 0);
    const struct {
        std::string path, why;
    } cases[] = {
        {fifo, "not a regular file"},
        {shared, "not a regular file"},
        {link, "a symbolic link in a directory others can write"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Daemon::Run r = d.run({"-w:shutdown", "-p", c.path});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "Could not open pid file '" + c.path + "': " + c.why + "\n");
        EXPECT_EQ(r.out, "");
    }
}

// The current user's registry key refuses the last write of the variables
// (a link planted at its lock): the log names the refusal and its file
// before the fall-back to the local machine's key, which has no file here
// either; that failure is logged too, and the server still ends as an
// orderly stop does, the link not followed.
TEST(DaemonPlantedFiles, ARefusedRegistryLockIsLoggedBeforeTheFallBack) {
    Daemon d(Daemon::allPrograms());
    d.addSetting("passive = true");
    const std::string lock = d.dir() + "/registry/user/KVServer.ini.lock";
    ASSERT_EQ(::symlink((d.dir() + "/elsewhere").c_str(), lock.c_str()), 0);
    d.start();
    ASSERT_TRUE(d.waitLog("All children up and running")) << d.log() << d.errors();
    d.signal(SIGINT);
    EXPECT_EQ(d.waitExit(), 0) << d.log();
    int refusal = -1, fallBack = -1;
    const std::vector<std::string> lines = d.lines();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("Cannot store the server variables in the current user's key, "
                           "storing them in the local machine's: ",
                           0) == 0 &&
            lines[i].find(lock + ": ") != std::string::npos)
            refusal = int(i);
        if (lines[i].rfind("Cannot store the server variables in the local machine's key "
                           "either: ",
                           0) == 0)
            fallBack = int(i);
    }
    EXPECT_GE(refusal, 0) << d.log();
    EXPECT_GT(fallBack, refusal) << d.log();
    EXPECT_TRUE(d.logHas("Kelvun shutdown complete")) << d.log();
    EXPECT_FALSE(fs::exists(d.dir() + "/elsewhere"));
}

// A link at the run directory's path is neither followed nor made private
// through: the start fails by name.
TEST(DaemonPlantedFiles, ALinkAtTheRunDirectoryFailsTheStart) {
    Daemon d(Daemon::allPrograms());
    d.addSetting("passive = true");
    const std::string target = d.dir() + "/elsewhere";
    fs::create_directory(target);
    fs::permissions(target, fs::perms(0755));
    fs::create_directory_symlink(target, d.dir() + "/run");
    d.start();
    EXPECT_EQ(d.waitExit(), 1) << d.log();
    EXPECT_TRUE(d.logHas("Fatal: Run directory " + d.dir() + "/run is a symbolic link")) << d.log();
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_TRUE(fs::is_empty(target));
}

// In the sticky shared event directory another user made the lock of our
// user first, unreadable to us: the start goes on without it, says in one
// line whose it is, and the server stops on request.
TEST(DaemonPlantedFiles, AnotherUsersEventLockCostsTheStartNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "a second user needs root";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    std::string pattern = testsupport::temporaryDirectory() + "/kelvun-planted-events-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string shared = pattern;
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const uid_t user = 65534;
    const std::string lock = shared + "/.lock-" + std::to_string(user);
    std::ofstream(lock).close();
    ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
    const uid_t owner = 12345;
    ASSERT_EQ(::chown(lock.c_str(), owner, owner), 0);

    Daemon d(Daemon::allPrograms());
    const std::string closed = testsupport::closedAncestor(d.dir());
    if (!closed.empty()) GTEST_SKIP() << "another user cannot enter " << closed;
    d.addSetting("passive = true");
    d.setEnv("KELVUN_EVENT_DIR", shared);
    d.runAs(user);
    const std::string pidFile = d.dir() + "/kelvun.pid";
    d.start({"-p", pidFile});
    ASSERT_EQ(d.waitExit(), 0) << d.errors() << d.log();
    const std::string said = d.errors() + d.log();
    const std::string line = lock + " is owned by " + ownerText(owner) + ", not by this user";
    EXPECT_NE(said.find(line), std::string::npos) << said;
    EXPECT_EQ(said.find(line), said.rfind(line)) << "said more than once: " << said;
    Daemon::Run stop = d.run({"-w:shutdown", "-p", pidFile});
    EXPECT_EQ(stop.code, 0) << stop.out << stop.err;
    EXPECT_TRUE(d.logHas("Kelvun shutdown complete")) << d.log();
    struct stat st;
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner);
    fs::remove_all(shared);
}

// An event directory that another user (not root) made is refused with its
// path, its owner and the way out.
TEST(DaemonPlantedFiles, AnotherUsersEventDirectoryIsRefusedWithTheWayOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "a second user needs root";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    std::string pattern = testsupport::temporaryDirectory() + "/kelvun-planted-events-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string shared = pattern;
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(::chown(shared.c_str(), 12345, 12345), 0);

    Daemon d(Daemon::allPrograms());
    d.addSetting("passive = true");
    d.setEnv("KELVUN_EVENT_DIR", shared);
    d.runAs(65534);
    d.start({"-p", d.dir() + "/kelvun.pid"});
    EXPECT_EQ(d.waitExit(), 1);
    EXPECT_EQ(d.errors(), "Error starting Kelvun: Unable to create event 'Kelvun.sht.0': " +
                              shared + " is owned by " + ownerText(12345) +
                              ", not by root or by this user: its owner or root may remove it, or "
                              "KELVUN_EVENT_DIR may name a directory of this user's own\n");
    EXPECT_TRUE(fs::is_empty(shared));
    fs::remove_all(shared);
}

// Another account made the event directory first (one mkdir in /tmp), or
// left a link to a directory there: a foreground run of root's (make run's
// start) uses neither, and comes up all the same; the scheduler, whose event
// is the one event a foreground run makes, says in one line that it runs
// without it, naming the directory, its owner and the way out. Root's
// starter, which needs its shutdown event there, is still refused.
TEST(DaemonPlantedFiles, AnotherUsersEventDirectoryCostsAForegroundRunOneLine) {
    if (::geteuid() != 0) GTEST_SKIP() << "making files of other users needs root";
    const uid_t other = 65534;
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "another user's link to a directory" : "another user's directory");
        std::string pattern = testsupport::temporaryDirectory() + "/kelvun-planted-events-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        const std::string made = pattern;
        std::string shared = made;
        if (link) {
            shared = made + "-link";
            ASSERT_EQ(::symlink(made.c_str(), shared.c_str()), 0);
            ASSERT_EQ(::lchown(shared.c_str(), other, other), 0);
        } else {
            ASSERT_EQ(::chmod(made.c_str(), 01777), 0);
            ASSERT_EQ(::chown(made.c_str(), other, other), 0);
        }
        const std::string refusal =
            shared + " is owned by " + ownerText(other) + (link ? ", and is no directory" : "") +
            ", not by root or by this user: its owner or root may remove it, or KELVUN_EVENT_DIR "
            "may name a directory of this user's own";

        Daemon d(Daemon::allPrograms());
        d.addSetting("passive = true");
        d.linkReal("kelvun-scheduler");
        d.setEnv("KELVUN_EVENT_DIR", shared);
        d.start();
        ASSERT_TRUE(d.waitLog("All children up and running")) << d.log() << d.errors();
        EXPECT_GE(d.lineOf("[schd]: Running without the event SchedulerQueue, so no schedule dump "
                           "on request: " +
                           refusal),
                  0)
            << d.log();
        EXPECT_GE(d.lineOf("[schd]: Scheduler running"), 0) << d.log();
        d.signal(SIGINT);
        EXPECT_EQ(d.waitExit(), 0) << d.log() << d.errors();
        EXPECT_TRUE(d.logHas("Kelvun shutdown complete")) << d.log();
        EXPECT_EQ(daemontest::countOf(d.log() + d.errors(), shared), 1) << d.log() << d.errors();
        EXPECT_TRUE(fs::is_empty(made));

        Daemon starter(Daemon::allPrograms());
        starter.addSetting("passive = true");
        starter.setEnv("KELVUN_EVENT_DIR", shared);
        starter.start({"-p", starter.dir() + "/kelvun.pid"});
        EXPECT_EQ(starter.waitExit(), 1);
        EXPECT_EQ(
            starter.errors(),
            "Error starting Kelvun: Unable to create event 'Kelvun.sht.0': " + refusal + "\n");
        EXPECT_TRUE(fs::is_empty(made));
        if (link) ::unlink(shared.c_str());
        fs::remove_all(made);
    }
}

// Another user's server ran on this machine before (root's, say): its
// "SchedulerQueue" FIFO, 0600, stays in the shared event directory, where
// this user can neither open nor remove it. This user's server starts and
// stops in order all the same; the scheduler runs without the event and
// says so, naming the FIFO, its owner and what to do.
TEST(DaemonPlantedFiles, AnotherUsersSchedulerEventIsDoneWithout) {
    if (::geteuid() != 0) GTEST_SKIP() << "a second user needs root";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    for (const uid_t owner : {0u, 12345u}) {
        SCOPED_TRACE("the FIFO of uid " + std::to_string(owner));
        std::string pattern = testsupport::temporaryDirectory() + "/kelvun-planted-events-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        const std::string shared = pattern;
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        // The lock as the service's tmpfiles entry makes it, for every user.
        std::ofstream(shared + "/.lock").close();
        ASSERT_EQ(::chmod((shared + "/.lock").c_str(), 0644), 0);
        const std::string fifo = shared + "/SchedulerQueue";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        ASSERT_EQ(::chown(fifo.c_str(), owner, owner), 0);

        Daemon d(Daemon::allPrograms());
        const std::string closed = testsupport::closedAncestor(d.dir());
        if (!closed.empty()) {
            fs::remove_all(shared);
            GTEST_SKIP() << "another user cannot enter " << closed << ", which holds the test's "
                         << "directory (set TMPDIR to a directory everyone may enter)";
        }
        d.addSetting("passive = true");
        d.linkReal("kelvun-scheduler");
        d.setEnv("KELVUN_EVENT_DIR", shared);
        d.runAs(65534);
        d.start();
        ASSERT_TRUE(d.waitLog("All children up and running")) << d.log() << d.errors();
        EXPECT_GE(d.lineOf("[schd]: Running without the event SchedulerQueue, so no schedule dump "
                           "on request: " +
                           fifo + " is owned by " + ownerText(owner) +
                           "; its owner or root may remove it, or KELVUN_EVENT_DIR may name a "
                           "directory of this user's own"),
                  0)
            << d.log();
        EXPECT_GE(d.lineOf("[schd]: Scheduler running"), 0) << d.log();
        d.signal(SIGINT);
        EXPECT_EQ(d.waitExit(), 0) << d.log() << d.errors();
        EXPECT_TRUE(d.logHas("Kelvun shutdown complete")) << d.log();
        struct stat st {};
        ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, owner);
        fs::remove_all(shared);
    }
}

}  // namespace
}  // namespace kelvund
