#include "platform/named_event.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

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

// What one event open gives the user uid (a child process of that user):
// the errno and the refusal; a refusal of a FIFO that the open took for
// another user's starts with "others: ".
std::pair<int, std::string> openAs(uid_t uid, const std::string& name,
                                   NamedEvent::Mode mode = NamedEvent::Mode::CreateNew) {
    int ends[2];
    if (::pipe(ends) != 0) return {errno, "no pipe"};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        int e = EPERM;
        std::string refusal = "setuid failed";
        if (::setgid(uid) == 0 && ::setuid(uid) == 0) {
            NamedEvent event;
            e = event.open(name, mode);
            refusal = (event.ownedByAnother() ? "others: " : "") + event.refusal();
        }
        const std::string answer = std::to_string(e) + " " + refusal;
        (void)!::write(ends[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string answer;
    char buffer[512];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;)
        answer.append(buffer, size_t(n));
    ::close(ends[0]);
    ::waitpid(child, nullptr, 0);
    const size_t blank = answer.find(' ');
    if (blank == std::string::npos) return {-1, answer};
    return {std::stoi(answer.substr(0, blank)), answer.substr(blank + 1)};
}

std::string userName(uid_t uid) {
    const struct passwd* entry = ::getpwuid(uid);
    return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

// The owner as the refusals name it.
std::string ownerText(uid_t uid) {
    const struct passwd* entry = ::getpwuid(uid);
    const std::string number = "uid " + std::to_string(uid);
    return entry != nullptr ? "user " + std::string(entry->pw_name) + " (" + number + ")" : number;
}

// In the sticky shared directory the first user to make the lock would own
// it: a lock of another user than root or the opener's own is refused,
// whether the opener may read it or not, with a text that names its owner
// and says to remove it; one of root's serves everybody.
TEST_F(NamedEventTest, ASharedLockOfAnotherUserIsRefusedByItsOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "making files of other users needs root";
    struct Case {
        std::string label;
        uid_t owner;
        mode_t mode;
        uid_t opener;
        int error;
    };
    const uid_t nobody = 65534;
    const Case cases[] = {
        {"another user's, readable", nobody, 0644, 0, EPERM},
        {"another user's, unreadable", 12345, 0600, nobody, EPERM},
        {"root's", 0, 0644, nobody, 0},
        {"the opener's own", nobody, 0600, nobody, 0},
    };
    const std::string lock = dir_ + "/.lock";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
        const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, c.mode);
        ASSERT_GE(fd, 0);
        ::close(fd);
        ASSERT_EQ(::chmod(lock.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(lock.c_str(), c.owner, c.owner), 0);
        const auto [error, refusal] = openAs(c.opener, "Kelvun.sht.0");
        EXPECT_EQ(error, c.error) << refusal;
        if (c.error == 0) continue;
        EXPECT_EQ(refusal, lock + " is owned by user " + userName(c.owner) + " (uid " +
                               std::to_string(c.owner) +
                               "), not by root or by this user: remove it");
        EXPECT_FALSE(std::filesystem::exists(dir_ + "/Kelvun.sht.0"));
    }
}

// The tmpfiles.d entry of the service makes the directory and its lock for
// root, so that every user's servers share them.
TEST_F(NamedEventTest, TheTmpfilesEntryMakesALockForEveryUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "systemd-tmpfiles makes root's files as root only";
    const std::string root = dir_ + "-root";
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    const std::string command = "systemd-tmpfiles --create --root='" + root + "' '" +
                                KELVUN_SOURCE_DIR "/scripts/systemd/kelvun-tmpfiles.conf'";
    if (std::system("command -v systemd-tmpfiles >/dev/null") != 0)
        GTEST_SKIP() << "no systemd-tmpfiles";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string directory = root + "/run/kelvun-events";
    struct stat st;
    ASSERT_EQ(::lstat((directory + "/.lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ::setenv("KELVUN_EVENT_DIR", directory.c_str(), 1);
    const auto [error, refusal] = openAs(65534, "Kelvun.sht.0");
    EXPECT_EQ(error, 0) << refusal;
    const auto [again, second] = openAs(12345, "Kelvun.sht.1");
    EXPECT_EQ(again, 0) << second;
    std::filesystem::remove_all(root);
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
          Case{"another user's", 0600, 12345, " is owned by " + ownerText(12345)},
          Case{"another user's, open to all", 0666, 12345, " is owned by " + ownerText(12345)}}) {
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
        EXPECT_EQ(event.ownedByAnother(), c.owner != ours);
        EXPECT_FALSE(event.isOpen());
    }
}

// A fixed name whose FIFO another user's server made (mode 0600, so this
// user cannot even open it; root's too) is refused by name and owner, and
// marked as another user's, so that a program that can do without the event
// runs on. The shutdown events' numbered names pass over such a node.
TEST_F(NamedEventTest, AnotherUsersFixedNameFifoIsNamedWithItsOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "making files of other users needs root";
    const uid_t nobody = 65534;
    for (const uid_t owner : {0u, 12345u}) {
        SCOPED_TRACE("owner " + std::to_string(owner));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
        const int lock = ::open((dir_ + "/.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(lock, 0);
        ::close(lock);
        for (const char* name : {"SchedulerQueue", "Kelvun.sht.0"}) {
            const std::string node = dir_ + "/" + name;
            ASSERT_EQ(::mkfifo(node.c_str(), 0600), 0);
            ASSERT_EQ(::chown(node.c_str(), owner, owner), 0);
        }
        const auto [error, refusal] =
            openAs(nobody, "SchedulerQueue", NamedEvent::Mode::CreateOrOpen);
        EXPECT_EQ(error, EPERM);
        EXPECT_EQ(refusal, "others: " + dir_ + "/SchedulerQueue is owned by " + ownerText(owner));
        const auto [created, why] = openAs(nobody, "Kelvun.sht.0");
        EXPECT_EQ(created, EEXIST) << why;
        struct stat st;
        ASSERT_EQ(::stat((dir_ + "/SchedulerQueue").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, owner);
    }
}

// What another user leaves under a fixed name in the shared directory that
// is no FIFO (a link, a file, a directory) is that user's too: refused by name
// and owner and marked as another user's, whether the opener may open it or
// not, so that no local account can end another's server by planting a
// node. The node stays where it is.
TEST_F(NamedEventTest, AnotherUsersNodeOfAnotherKindIsNamedWithItsOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "making files of other users needs root";
    enum class Kind { link, dangling, file, open_file, directory };
    struct Case {
        std::string label;
        Kind kind;
    };
    const uid_t nobody = 65534;
    for (const uid_t owner : {0u, 12345u}) {
        for (const Case& c :
             {Case{"a link to a file", Kind::link}, Case{"a link to nowhere", Kind::dangling},
              Case{"a file of its owner's alone", Kind::file},
              Case{"a file open to all", Kind::open_file}, Case{"a directory", Kind::directory}}) {
            SCOPED_TRACE(c.label + ", owner " + std::to_string(owner));
            std::filesystem::remove_all(dir_);
            std::filesystem::create_directories(dir_);
            ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
            const int lock =
                ::open((dir_ + "/.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(lock, 0);
            ::close(lock);
            const std::string node = dir_ + "/SchedulerQueue";
            const std::string target = dir_ + "-target";
            switch (c.kind) {
                case Kind::link:
                case Kind::dangling: {
                    if (c.kind == Kind::link) {
                        const int t = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
                        ASSERT_GE(t, 0);
                        ::close(t);
                    }
                    ASSERT_EQ(::symlink(target.c_str(), node.c_str()), 0);
                    break;
                }
                case Kind::file:
                case Kind::open_file: {
                    const int f = ::open(node.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                    ASSERT_GE(f, 0);
                    ::close(f);
                    ASSERT_EQ(::chmod(node.c_str(), c.kind == Kind::file ? 0600 : 0666), 0);
                    break;
                }
                case Kind::directory:
                    ASSERT_EQ(::mkdir(node.c_str(), 0777), 0);
                    ASSERT_EQ(::chmod(node.c_str(), 0777), 0);
                    break;
            }
            ASSERT_EQ(::lchown(node.c_str(), owner, owner), 0);
            const std::string refusal =
                "others: " + node + " is owned by " + ownerText(owner) + ", and is no event";
            const auto [error, text] =
                openAs(nobody, "SchedulerQueue", NamedEvent::Mode::CreateOrOpen);
            EXPECT_EQ(error, EPERM);
            EXPECT_EQ(text, refusal);
            if (owner != 0) {
                // Root's own server is not stopped by it either.
                NamedEvent event;
                EXPECT_EQ(event.open("SchedulerQueue", NamedEvent::Mode::CreateOrOpen), EPERM);
                EXPECT_TRUE(event.ownedByAnother());
                EXPECT_EQ("others: " + event.refusal(), refusal);
                EXPECT_FALSE(event.isOpen());
            }
            struct stat st;
            ASSERT_EQ(::lstat(node.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, owner);
            EXPECT_FALSE(S_ISFIFO(st.st_mode));
            std::filesystem::remove(target);
        }
    }
}

// An event directory of another user than root or this one is refused with
// its path, its owner and the way out.
TEST_F(NamedEventTest, ADirectoryOfAnotherUserIsRefusedWithTheWayOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "making files of other users needs root";
    std::filesystem::create_directories(dir_);
    ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
    ASSERT_EQ(::chown(dir_.c_str(), 12345, 12345), 0);
    const std::string refusal =
        dir_ + " is owned by " + ownerText(12345) +
        ", not by root or by this user: its owner or root may remove it, or KELVUN_EVENT_DIR may "
        "name a directory of this user's own";
    for (const NamedEvent::Mode mode : {NamedEvent::Mode::CreateNew, NamedEvent::Mode::CreateOrOpen}) {
        NamedEvent event;
        EXPECT_EQ(event.open("Kelvun.sht.0", mode), EPERM);
        EXPECT_EQ(event.refusal(), refusal);
        EXPECT_FALSE(event.ownedByAnother());
    }
    const auto [error, text] = openAs(65534, "Kelvun.sht.0");
    EXPECT_EQ(error, EPERM);
    EXPECT_EQ(text, refusal);
    std::string path;
    std::string why;
    EXPECT_EQ(platform::eventDirectory(path, why), EPERM);
    EXPECT_EQ(why, refusal);
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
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
