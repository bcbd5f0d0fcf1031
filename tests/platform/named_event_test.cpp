#include "platform/named_event.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/spawn.h"

namespace {

using platform::NamedEvent;

bool readable(int fd, int timeoutMs = 0) {
    struct pollfd p = {fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN) != 0;
}

// Every test gets an event directory of its own.
class NamedEventTest : public testing::Test {
  protected:
    void SetUp() override {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        dir_ = testing::TempDir() + "events-" + std::to_string(::getpid()) + "-" + info->name();
        std::filesystem::remove_all(dir_);
        ::setenv("KELVUN_EVENT_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("KELVUN_EVENT_DIR");
        std::filesystem::remove_all(dir_);
    }
    std::string dir_;
};

TEST_F(NamedEventTest, SetWakesTheHolderOnceAutoReset) {
    NamedEvent event;
    ASSERT_EQ(event.open("Kelvun.sht.0", NamedEvent::Mode::CreateNew), 0);
    EXPECT_TRUE(std::filesystem::is_fifo(dir_ + "/Kelvun.sht.0"));
    EXPECT_FALSE(readable(event.fd()));
    EXPECT_FALSE(event.take());

    ASSERT_EQ(NamedEvent::setByName("Kelvun.sht.0"), 0);
    ASSERT_EQ(NamedEvent::setByName("Kelvun.sht.0"), 0);
    EXPECT_TRUE(readable(event.fd()));
    EXPECT_TRUE(event.take());
    EXPECT_FALSE(readable(event.fd()));
    EXPECT_FALSE(event.take());

    ASSERT_EQ(event.set(), 0);
    EXPECT_TRUE(event.take());
}

TEST_F(NamedEventTest, CreateNewRefusesALiveNameAndReusesAStaleOne) {
    NamedEvent first;
    ASSERT_EQ(first.open("Kelvun.sht.0", NamedEvent::Mode::CreateNew), 0);
    NamedEvent second;
    EXPECT_EQ(second.open("Kelvun.sht.0", NamedEvent::Mode::CreateNew), EEXIST);
    EXPECT_EQ(second.open("Kelvun.sht.1", NamedEvent::Mode::CreateNew), 0);

    // Once no process holds it, the name is free again and a set finds no
    // event.
    first.close();
    EXPECT_EQ(NamedEvent::setByName("Kelvun.sht.0"), ENXIO);
    EXPECT_EQ(first.open("Kelvun.sht.0", NamedEvent::Mode::CreateNew), 0);
    EXPECT_EQ(NamedEvent::setByName("Kelvun.sht.0"), 0);
    EXPECT_TRUE(first.take());
}

TEST_F(NamedEventTest, RemovedNodeMeansNoEvent) {
    NamedEvent event;
    ASSERT_EQ(event.open("Kelvun.sht.0", NamedEvent::Mode::CreateNew), 0);
    EXPECT_EQ(event.removeNode(), 0);
    EXPECT_EQ(NamedEvent::setByName("Kelvun.sht.0"), ENOENT);
}

TEST_F(NamedEventTest, CreateOrOpenJoinsAndOneSetWakesOneHolder) {
    NamedEvent a;
    NamedEvent b;
    ASSERT_EQ(a.open("SchedulerQueue", NamedEvent::Mode::CreateOrOpen), 0);
    ASSERT_EQ(b.open("SchedulerQueue", NamedEvent::Mode::CreateOrOpen), 0);
    ASSERT_EQ(NamedEvent::setByName("SchedulerQueue"), 0);
    EXPECT_TRUE(readable(a.fd()));
    EXPECT_TRUE(readable(b.fd()));
    int woken = (a.take() ? 1 : 0) + (b.take() ? 1 : 0);
    EXPECT_EQ(woken, 1);
    // A fixed name stays: it is never unlinked by closing.
    a.close();
    b.close();
    EXPECT_TRUE(std::filesystem::is_fifo(dir_ + "/SchedulerQueue"));
    ASSERT_EQ(a.open("SchedulerQueue", NamedEvent::Mode::CreateOrOpen), 0);
    EXPECT_FALSE(a.take());
}

TEST_F(NamedEventTest, OneEventAcrossProcesses) {
    NamedEvent mine;
    ASSERT_EQ(mine.open("SchedulerQueue", NamedEvent::Mode::CreateOrOpen), 0);

    // Another process sets it by name.
    platform::SpawnRequest setter;
    setter.file = KELVUN_TEST_CHILD;
    setter.argv = {"kelvun-test-child", "setevent", "SchedulerQueue"};
    setter.environment = {"KELVUN_EVENT_DIR=" + dir_};
    platform::ChildProcess child;
    ASSERT_EQ(platform::spawn(setter, child), 0);
    EXPECT_TRUE(readable(child.pidfd(), 20000));
    int code = -1;
    ASSERT_EQ(child.exitCode(code), 0);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(readable(mine.fd(), 20000));
    EXPECT_TRUE(mine.take());
}

TEST_F(NamedEventTest, RefusesNamesThatLeaveTheDirectoryOrAreNotEvents) {
    NamedEvent event;
    for (const char* bad : {"", ".lock", "..", "../x", "a/b"}) {
        EXPECT_FALSE(platform::validEventName(bad)) << bad;
        EXPECT_EQ(event.open(bad, NamedEvent::Mode::CreateOrOpen), EINVAL) << bad;
        EXPECT_EQ(NamedEvent::setByName(bad), ENOENT) << bad;
    }
    EXPECT_TRUE(platform::validEventName("Kelvun.sht.3"));

    // A plain file or a symbolic link in the directory is no event.
    ASSERT_EQ(event.open("real", NamedEvent::Mode::CreateNew), 0);
    int fd = ::open((dir_ + "/plain").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(NamedEvent::setByName("plain"), ENOENT);
    ASSERT_EQ(::symlink((dir_ + "/real").c_str(), (dir_ + "/link").c_str()), 0);
    EXPECT_EQ(NamedEvent::setByName("link"), ENOENT);
    EXPECT_FALSE(event.take());
    NamedEvent other;
    EXPECT_EQ(other.open("plain", NamedEvent::Mode::CreateOrOpen), EEXIST);
}

TEST_F(NamedEventTest, DirectoryMustBeARealDirectory) {
    std::string target = dir_ + "-target";
    std::filesystem::create_directories(target);
    ASSERT_EQ(::symlink(target.c_str(), dir_.c_str()), 0);
    std::string path;
    EXPECT_EQ(platform::eventDirectory(path), ENOTDIR);
    ::unlink(dir_.c_str());
    std::filesystem::remove_all(target);
    EXPECT_EQ(platform::eventDirectory(path), 0);
    EXPECT_EQ(path, dir_);
}

TEST_F(NamedEventTest, RemovingANodeSparesAnotherEventOfTheSameName) {
    NamedEvent old;
    ASSERT_EQ(old.open("Kelvun.sht.0", NamedEvent::Mode::CreateNew), 0);
    // The name was freed and taken again by someone else meanwhile.
    ASSERT_EQ(::unlink((dir_ + "/Kelvun.sht.0").c_str()), 0);
    NamedEvent current;
    ASSERT_EQ(current.open("Kelvun.sht.0", NamedEvent::Mode::CreateNew), 0);
    EXPECT_EQ(old.removeNode(), ENOENT);
    EXPECT_TRUE(std::filesystem::is_fifo(dir_ + "/Kelvun.sht.0"));
    EXPECT_EQ(current.removeNode(), 0);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/Kelvun.sht.0"));
}

TEST_F(NamedEventTest, NameOfADescriptor) {
    NamedEvent event;
    ASSERT_EQ(event.open("Kelvun.sht.4", NamedEvent::Mode::CreateNew), 0);
    EXPECT_EQ(NamedEvent::nameOf(event.fd()), "Kelvun.sht.4");
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    EXPECT_EQ(NamedEvent::nameOf(pipeEnds[0]), "");
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    EXPECT_EQ(NamedEvent::nameOf(-1), "");
    ASSERT_EQ(event.removeNode(), 0);
    EXPECT_EQ(NamedEvent::nameOf(event.fd()), "");
}

TEST_F(NamedEventTest, SetterSetsOnlyWhileAHolderIsThere) {
    platform::NamedEventSetter setter;
    EXPECT_EQ(setter.open("Kelvun.sht.0"), ENOENT);
    NamedEvent event;
    ASSERT_EQ(event.open("Kelvun.sht.0", NamedEvent::Mode::CreateNew), 0);
    ASSERT_EQ(setter.open("Kelvun.sht.0"), 0);
    EXPECT_EQ(setter.set(), 0);
    EXPECT_TRUE(event.take());
    // The holder goes while the setter still has its handle. (Every program
    // of the suite ignores SIGPIPE; so does this test here.)
    event.close();
    auto previous = ::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(setter.set(), EPIPE);
    ::signal(SIGPIPE, previous);
    setter.close();
    EXPECT_EQ(setter.open("Kelvun.sht.0"), ENXIO);
    EXPECT_EQ(setter.set(), EBADF);
}

// The directory's lock is every user's: readable by all whatever the mask
// of the process that made it.
TEST_F(NamedEventTest, TheLockFileIsReadableByEveryUser) {
    const mode_t old = ::umask(077);
    NamedEvent event;
    const int e = event.open("Kelvun.sht.0", NamedEvent::Mode::CreateNew);
    ::umask(old);
    ASSERT_EQ(e, 0);
    struct stat st;
    ASSERT_EQ(::lstat((dir_ + "/.lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A lock that another process holds fails the open after the bounded wait,
// naming the lock file; so does a lock file that is no regular file.
TEST_F(NamedEventTest, AHeldOrPlantedLockFailsTheOpen) {
    std::filesystem::create_directories(dir_);
    const std::string lock = dir_ + "/.lock";
    {
        int held = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        NamedEvent event;
        EXPECT_EQ(event.open("Kelvun.sht.0", NamedEvent::Mode::CreateNew), EWOULDBLOCK);
        EXPECT_EQ(event.refusal(), lock + " is held by another process");
        EXPECT_FALSE(std::filesystem::exists(dir_ + "/Kelvun.sht.0"));
        ::close(held);
        EXPECT_EQ(event.open("Kelvun.sht.0", NamedEvent::Mode::CreateNew), 0);
        EXPECT_EQ(event.refusal(), "");
    }
    ASSERT_EQ(::unlink(lock.c_str()), 0);
    ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0);
    NamedEvent event;
    EXPECT_EQ(event.open("SchedulerQueue", NamedEvent::Mode::CreateOrOpen), EINVAL);
    EXPECT_EQ(event.refusal(), lock + " is not a regular file");
    ASSERT_EQ(::unlink(lock.c_str()), 0);
    ASSERT_EQ(::symlink((dir_ + "/elsewhere").c_str(), lock.c_str()), 0);
    EXPECT_EQ(event.open("SchedulerQueue", NamedEvent::Mode::CreateOrOpen), ELOOP);
    EXPECT_EQ(event.refusal(), lock + ": Too many levels of symbolic links");
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/elsewhere"));
}

// A fixed name is joined only when its FIFO is of our user or root and
// others cannot write it.
TEST_F(NamedEventTest, APlantedFixedNameFifoIsRefused) {
    struct Case {
        std::string label;
        mode_t mode;
        uid_t owner;  // -1: ours
        std::string reason;
    };
    const uid_t ours = static_cast<uid_t>(-1);
    for (const Case& c :
         {Case{"writable by others", 0666, ours, " is writable by others"},
          Case{"another user's", 0600, 12345, " is owned by another user"},
          Case{"another user's, open to all", 0666, 12345, " is owned by another user"}}) {
        SCOPED_TRACE(c.label);
        if (c.owner != ours && ::geteuid() != 0) continue;
        std::filesystem::create_directories(dir_);
        const std::string node = dir_ + "/SchedulerQueue";
        std::filesystem::remove(node);
        ASSERT_EQ(::mkfifo(node.c_str(), 0600), 0);
        ASSERT_EQ(::chmod(node.c_str(), c.mode), 0);
        if (c.owner != ours) {
            ASSERT_EQ(::chown(node.c_str(), c.owner, c.owner), 0);
        }
        NamedEvent event;
        EXPECT_EQ(event.open("SchedulerQueue", NamedEvent::Mode::CreateOrOpen), EPERM);
        EXPECT_EQ(event.refusal(), node + c.reason);
        EXPECT_FALSE(event.isOpen());
    }
}

TEST(UnnamedEvent, StaysSetUntilReset) {
    platform::UnnamedEvent event;
    ASSERT_EQ(event.create(), 0);
    EXPECT_FALSE(event.isSet());
    event.set();
    event.set();
    EXPECT_TRUE(event.isSet());
    EXPECT_TRUE(readable(event.fd()));
    EXPECT_TRUE(event.isSet());
    event.reset();
    EXPECT_FALSE(event.isSet());
    event.reset();
    EXPECT_FALSE(event.isSet());
}

}  // namespace
