#include "platform/named_event.h"

#include <fcntl.h>
#include <grp.h>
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
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/logging.h"
#include "platform/spawn.h"
#include "tests/support/scratch.h"

namespace {

using platform::NamedEvent;

bool readable(int fd, int timeoutMs = 0) {
    struct pollfd p = {fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN) != 0;
}

// Every test gets an event directory of its own.
class NamedEventTest : public testing::Test {
  protected:
    // The directory itself is made by the first event; its parent is one
    // that the other account of a test may enter.
    void SetUp() override {
        parent_ = testsupport::temporaryDirectory() + "/events-XXXXXX";
        ASSERT_NE(::mkdtemp(parent_.data()), nullptr);
        ASSERT_EQ(::chmod(parent_.c_str(), 0755), 0);
        dir_ = parent_ + "/events";
        ::setenv("KELVUN_EVENT_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("KELVUN_EVENT_DIR");
        std::filesystem::remove_all(parent_);
    }
    std::string parent_;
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

// The lines the code under test logs, while the object lives.
class LoggedLines : public logging::ParentLog {
  public:
    LoggedLines() { logging::setParentLog(this); }
    ~LoggedLines() override { logging::setParentLog(nullptr); }
    LoggedLines(const LoggedLines&) = delete;
    LoggedLines& operator=(const LoggedLines&) = delete;
    void logToParent(const std::string& text, int32_t) override { lines.push_back(text); }
    // The lines, one after another, each after a line end.
    std::string text() const {
        std::string all;
        for (const std::string& line : lines) all += "\n" + line;
        return all;
    }
    std::vector<std::string> lines;
};

// The owner as the refusals name it.
std::string ownerText(uid_t uid) {
    const struct passwd* entry = ::getpwuid(uid);
    const std::string number = "uid " + std::to_string(uid);
    return entry != nullptr ? "user " + std::string(entry->pw_name) + " (" + number + ")" : number;
}

// Root may open any FIFO: a setter takes only an event of this user's, or,
// for root, of the user whose server it names, so that a name another
// user's server took since is never set in its stead.
TEST_F(NamedEventTest, SetterRefusesAnotherUsersEvent) {
    if (::geteuid() != 0) GTEST_SKIP() << "making files of other users needs root";
    NamedEvent event;
    ASSERT_EQ(event.open("Kelvun.sht.0", NamedEvent::Mode::CreateNew), 0);
    const std::string node = dir_ + "/Kelvun.sht.0";
    ASSERT_EQ(::chown(node.c_str(), 12345, 12345), 0);
    platform::NamedEventSetter setter;
    EXPECT_EQ(setter.open("Kelvun.sht.0"), EPERM);
    EXPECT_EQ(setter.refusal(), node + " is owned by " + ownerText(12345) + ", not by this user");
    EXPECT_EQ(setter.open("Kelvun.sht.0", 54321), EPERM);
    EXPECT_EQ(setter.refusal(), node + " is owned by " + ownerText(12345) +
                                    ", not by this user or " + ownerText(54321));
    EXPECT_EQ(setter.set(), EBADF);
    EXPECT_EQ(NamedEvent::setByName("Kelvun.sht.0"), EPERM);
    EXPECT_FALSE(event.take());
    ASSERT_EQ(setter.open("Kelvun.sht.0", 12345), 0);
    EXPECT_EQ(setter.refusal(), "");
    EXPECT_EQ(setter.set(), 0);
    EXPECT_TRUE(event.take());
}

// What the line of a lock that cannot be had says after the file and why.
const std::string kWithoutLock =
    ": events are made without it, and stale ones are left in place until ";

// The next free shutdown event, as the starter takes it: the first name
// from "Kelvun.sht.0" up that is not taken; 0 or the errno.
int createNumbered(NamedEvent& event) {
    for (int n = 0; n < 1000; ++n) {
        const int e = event.open("Kelvun.sht." + std::to_string(n), NamedEvent::Mode::CreateNew);
        if (e != EEXIST) return e;
    }
    return EEXIST;
}

// A child process of the user uid (and the group of that number, with no
// others) that runs body, tells what body gave and stays until the object
// goes: the events body keeps in kept, and the files it opens, stay held
// as long.
class AsUser {
  public:
    using Body = std::function<std::string(std::deque<NamedEvent>& kept)>;
    AsUser(uid_t uid, const Body& body) {
        int report[2];
        if (::pipe(report) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report[0]);
            std::deque<NamedEvent> kept;
            std::string text = "setuid failed";
            if (::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0)
                text = body(kept);
            (void)!::write(report[1], text.data(), text.size());
            ::close(report[1]);
            for (;;) ::pause();
        }
        ::close(report[1]);
        report_ = report[0];
    }
    ~AsUser() {
        if (report_ >= 0) ::close(report_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    AsUser(const AsUser&) = delete;
    AsUser& operator=(const AsUser&) = delete;

    // What body gave, once it has returned.
    const std::string& report() {
        if (report_ >= 0) {
            char buffer[512];
            for (ssize_t n; (n = ::read(report_, buffer, sizeof buffer)) > 0;)
                text_.append(buffer, size_t(n));
            ::close(report_);
            report_ = -1;
        }
        return text_;
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int report_ = -1;
    std::string text_;
};

// Opens path (creating it with mode, whatever the mask) and locks it; "" or
// what failed. The descriptor stays open for the life of the process.
std::string holdLock(const std::string& path, int flags, mode_t mode = 0600) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return path + ": " + std::strerror(errno);
    if ((flags & O_CREAT) != 0 && ::fchmod(fd, mode) != 0) return path + ": no chmod";
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return path + ": " + std::strerror(errno);
    return "";
}

// What one event open gives the user uid (a child process of that user):
// the errno and the refusal; a refusal of a FIFO that the open took for
// another user's starts with "others: ". lines, when given, gets the lines
// the open logged.
std::pair<int, std::string> openAs(uid_t uid, const std::string& name,
                                   NamedEvent::Mode mode = NamedEvent::Mode::CreateNew,
                                   std::string* lines = nullptr) {
    AsUser child(uid, [&](std::deque<NamedEvent>&) {
        LoggedLines logged;
        NamedEvent event;
        const int e = event.open(name, mode);
        return std::to_string(e) + " " + (event.ownedByAnother() ? "others: " : "") +
               event.refusal() + logged.text();
    });
    std::string answer = child.report();
    const size_t end = answer.find('\n');
    if (lines != nullptr) *lines = end == std::string::npos ? "" : answer.substr(end);
    answer = answer.substr(0, end);
    const size_t blank = answer.find(' ');
    if (blank == std::string::npos) return {-1, answer};
    return {std::stoi(answer.substr(0, blank)), answer.substr(blank + 1)};
}

// Skips a test whose other users cannot reach the event directory.
#define SKIP_UNLESS_OTHER_USERS_REACH(directory)                                  \
    do {                                                                          \
        if (::geteuid() != 0) GTEST_SKIP() << "other users' processes need root"; \
        const std::string closed = testsupport::closedAncestor(directory);        \
        if (!closed.empty())                                                      \
            GTEST_SKIP() << "another user cannot enter " << closed                \
                         << " (set TMPDIR to a directory everyone may enter)";    \
    } while (false)

// The lock of our own creations is a file of ours alone, whatever the mask
// of the process that made it, and no lock is made for the other users.
TEST_F(NamedEventTest, TheLockIsAFileOfOurUserAlone) {
    const mode_t old = ::umask(0);
    NamedEvent event;
    const int e = event.open("Kelvun.sht.0", NamedEvent::Mode::CreateNew);
    ::umask(old);
    ASSERT_EQ(e, 0);
    struct stat st;
    ASSERT_EQ(::lstat((dir_ + "/.lock-" + std::to_string(::geteuid())).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/.lock"));
    // A fixed name needs no lock: the lock is made by new events only.
    std::filesystem::remove(dir_ + "/.lock-" + std::to_string(::geteuid()));
    NamedEvent queue;
    ASSERT_EQ(queue.open("SchedulerQueue", NamedEvent::Mode::CreateOrOpen), 0);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/.lock-" + std::to_string(::geteuid())));
}

// Our lock held past the wait by another process, or a file of ours at its
// name that is no lock we can trust (a FIFO, a link, a file with another
// name too, a file others may open): new events are made all the same, a
// stale node is left in place and its name passed over, fixed names are
// joined, sets wake, and one line names the file, its owner and the way
// out. Once the lock is ours again, the stale name is taken back.
TEST_F(NamedEventTest, AnUnusableLockCostsOnlyTheStaleNames) {
    std::filesystem::create_directories(dir_);
    const std::string lock = dir_ + "/.lock-" + std::to_string(::geteuid());
    const std::string mine = ", a file of " + ownerText(::geteuid()) + ", ";
    const std::string pid = std::to_string(::getpid());
    struct Case {
        std::string label;
        std::function<int()> plant;  // a descriptor to close afterwards, or -1
        std::string line;
    };
    const Case cases[] = {
        {"held by another process",
         [&] {
             const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
             EXPECT_EQ(::flock(fd, LOCK_EX), 0);
             return fd;
         },
         lock + mine + "is held by process " + pid + kWithoutLock + "that process lets it go"},
        {"a FIFO",
         [&] {
             EXPECT_EQ(::mkfifo(lock.c_str(), 0600), 0);
             return -1;
         },
         lock + mine + "is not a regular file" + kWithoutLock + "its owner or root removes it"},
        {"a link",
         [&] {
             EXPECT_EQ(::symlink((dir_ + "-elsewhere").c_str(), lock.c_str()), 0);
             return -1;
         },
         lock + mine + "cannot be used: Too many levels of symbolic links" + kWithoutLock +
             "its owner or root removes it"},
        {"a file with another name",
         [&] {
             const std::string other = dir_ + "/other-name";
             const int fd = ::open(other.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
             ::close(fd);
             EXPECT_EQ(::link(other.c_str(), lock.c_str()), 0);
             return -1;
         },
         lock + mine + "is linked under another name too" + kWithoutLock +
             "its owner or root removes it"},
        {"a file others may open",
         [&] {
             const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
             ::fchmod(fd, 0644);
             ::close(fd);
             return -1;
         },
         lock + mine + "is open to other users" + kWithoutLock + "its owner or root removes it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        // A stale node of ours: its server has gone.
        {
            NamedEvent gone;
            ASSERT_EQ(gone.open("Kelvun.sht.0", NamedEvent::Mode::CreateNew), 0);
        }
        std::filesystem::remove(lock);
        const int held = c.plant();
        LoggedLines logged;
        NamedEvent event;
        EXPECT_EQ(createNumbered(event), 0) << event.refusal();
        EXPECT_EQ(event.name(), "Kelvun.sht.1");
        EXPECT_TRUE(std::filesystem::is_fifo(dir_ + "/Kelvun.sht.0"));
        NamedEvent second;
        EXPECT_EQ(createNumbered(second), 0) << second.refusal();
        EXPECT_EQ(second.name(), "Kelvun.sht.2");
        NamedEvent queue;
        EXPECT_EQ(queue.open("SchedulerQueue", NamedEvent::Mode::CreateOrOpen), 0);
        ASSERT_EQ(NamedEvent::setByName("Kelvun.sht.1"), 0);
        ASSERT_EQ(NamedEvent::setByName("SchedulerQueue"), 0);
        EXPECT_TRUE(event.take());
        EXPECT_TRUE(queue.take());
        EXPECT_EQ(event.removeNode(), 0);
        // One line for each event object that met it (the starter makes one);
        // its next names said nothing again.
        EXPECT_EQ(logged.text(), "\n" + c.line + "\n" + c.line);
        EXPECT_FALSE(std::filesystem::exists(dir_ + "-elsewhere"));

        if (held >= 0) ::close(held);
        std::filesystem::remove(lock);
        NamedEvent again;
        EXPECT_EQ(again.open("Kelvun.sht.0", NamedEvent::Mode::CreateNew), 0);
        EXPECT_EQ(logged.lines.size(), 2u);
    }
}

// Another user made our lock's name first in the sticky shared directory
// (whether we may open it or not, or as a link or a directory), or root
// did: we cannot replace it, and it is no lock of ours alone. The event is
// made all the same, with one line that names the file, its owner and the
// way out; the file stays as it is.
TEST_F(NamedEventTest, AnotherUsersFileAtOurLockIsNamedWithItsOwner) {
    SKIP_UNLESS_OTHER_USERS_REACH(dir_);
    enum class Kind { file, link, directory };
    struct Case {
        std::string label;
        uid_t owner;
        Kind kind;
        mode_t mode;
        uid_t opener;
    };
    const uid_t nobody = 65534;
    const Case cases[] = {
        {"another user's, open to all", nobody, Kind::file, 0666, 0},
        {"another user's, readable", 12345, Kind::file, 0644, nobody},
        {"another user's, closed", 12345, Kind::file, 0600, nobody},
        {"root's, for another user", 0, Kind::file, 0644, nobody},
        {"another user's link", 12345, Kind::link, 0777, nobody},
        {"another user's directory", nobody, Kind::directory, 0777, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
        const std::string lock = dir_ + "/.lock-" + std::to_string(c.opener);
        switch (c.kind) {
            case Kind::file: {
                const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, c.mode);
                ASSERT_GE(fd, 0);
                ::close(fd);
                ASSERT_EQ(::chmod(lock.c_str(), c.mode), 0);
                break;
            }
            case Kind::link:
                ASSERT_EQ(::symlink((dir_ + "/elsewhere").c_str(), lock.c_str()), 0);
                break;
            case Kind::directory:
                ASSERT_EQ(::mkdir(lock.c_str(), c.mode), 0);
                break;
        }
        ASSERT_EQ(::lchown(lock.c_str(), c.owner, c.owner), 0);
        std::string lines;
        const auto [error, refusal] =
            openAs(c.opener, "Kelvun.sht.0", NamedEvent::Mode::CreateNew, &lines);
        EXPECT_EQ(error, 0) << refusal;
        EXPECT_EQ(lines, "\n" + lock + " is owned by " + ownerText(c.owner) + ", not by this user" +
                             kWithoutLock + "its owner or root removes it");
        struct stat st;
        ASSERT_EQ(::lstat((dir_ + "/Kelvun.sht.0").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.opener);
        ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.owner);
        EXPECT_FALSE(std::filesystem::exists(dir_ + "/elsewhere"));
    }
    // A lock of the opener's own serves it, and says nothing.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
    std::string lines;
    for (const char* name : {"Kelvun.sht.0", "Kelvun.sht.1"}) {
        const auto [error, refusal] = openAs(nobody, name, NamedEvent::Mode::CreateNew, &lines);
        EXPECT_EQ(error, 0) << refusal;
        EXPECT_EQ(lines, "");
    }
}

// Another account holds the old lock that every user's server shared, its
// own lock, and the lock of ours that it made first (open to all, so that
// we could lock it too), for the whole test. Our new event, a fixed name we
// create and join, their sets and waits all work, with the one line naming
// the planted lock; that account's own events work beside ours, with one
// line naming its own lock, which its other process holds.
TEST_F(NamedEventTest, AnotherAccountsLocksNeverStopOurEvents) {
    SKIP_UNLESS_OTHER_USERS_REACH(dir_);
    struct Case {
        uid_t us;
        uid_t other;
    };
    for (const Case& c : {Case{0, 65534}, Case{65534, 12345}}) {
        SCOPED_TRACE("uid " + std::to_string(c.us) + " beside uid " + std::to_string(c.other));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
        // The old lock as the earlier tmpfiles entry made it, for root.
        const std::string shared = dir_ + "/.lock";
        const int made = ::open(shared.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(made, 0);
        ::close(made);
        ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
        const std::string ours = dir_ + "/.lock-" + std::to_string(c.us);
        const std::string theirs = dir_ + "/.lock-" + std::to_string(c.other);

        AsUser holder(c.other, [&](std::deque<NamedEvent>&) {
            return holdLock(shared, O_RDONLY) + holdLock(theirs, O_RDWR | O_CREAT) +
                   holdLock(ours, O_RDWR | O_CREAT, 0666);
        });
        ASSERT_EQ(holder.report(), "");

        AsUser us(c.us, [&](std::deque<NamedEvent>& kept) {
            LoggedLines logged;
            NamedEvent& shutdown = kept.emplace_back();
            NamedEvent& queue = kept.emplace_back();
            NamedEvent& joined = kept.emplace_back();
            const int made = createNumbered(shutdown);
            const int created = queue.open("SchedulerQueue", NamedEvent::Mode::CreateOrOpen);
            const int join = joined.open("SchedulerQueue", NamedEvent::Mode::CreateOrOpen);
            const int set = NamedEvent::setByName(shutdown.name());
            const int setQueue = NamedEvent::setByName("SchedulerQueue");
            const bool woken = readable(shutdown.fd(), 20000) && shutdown.take();
            const bool queueWoken = queue.take() || joined.take();
            return std::to_string(made) + " " + shutdown.name() + " " + std::to_string(created) +
                   " " + std::to_string(join) + " " + std::to_string(set) + " " +
                   std::to_string(setQueue) + " " + (woken ? "woken" : "not woken") + " " +
                   (queueWoken ? "woken" : "not woken") + logged.text();
        });
        EXPECT_EQ(us.report(), "0 Kelvun.sht.0 0 0 0 0 woken woken\n" + ours + " is owned by " +
                                   ownerText(c.other) + ", not by this user" + kWithoutLock +
                                   "its owner or root removes it");

        // Our events are still there: the other account's server takes the
        // next name, and finds our scheduler's event ours.
        AsUser other(c.other, [&](std::deque<NamedEvent>& kept) {
            LoggedLines logged;
            NamedEvent& shutdown = kept.emplace_back();
            const int made = createNumbered(shutdown);
            const int set = NamedEvent::setByName(shutdown.name());
            const bool woken = readable(shutdown.fd(), 20000) && shutdown.take();
            NamedEvent queue;
            const int joined = queue.open("SchedulerQueue", NamedEvent::Mode::CreateOrOpen);
            return std::to_string(made) + " " + shutdown.name() + " " + std::to_string(set) + " " +
                   (woken ? "woken" : "not woken") + " " + std::to_string(joined) +
                   (queue.ownedByAnother() ? " others'" : "") + logged.text();
        });
        EXPECT_EQ(other.report(), "0 Kelvun.sht.1 0 woken " + std::to_string(EPERM) + " others'\n" +
                                      theirs + ", a file of " + ownerText(c.other) +
                                      ", is held by process " + std::to_string(holder.pid()) +
                                      kWithoutLock + "that process lets it go");
        for (const auto& [name, owner] : {std::pair<std::string, uid_t>{"Kelvun.sht.0", c.us},
                                          {"Kelvun.sht.1", c.other},
                                          {"SchedulerQueue", c.us}}) {
            struct stat st;
            ASSERT_EQ(::lstat((dir_ + "/" + name).c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_uid, owner) << name;
        }
    }
}

// Processes of two users, two of each, make new events at once from the
// same first name up, beside stale nodes of theirs and of a third user, and
// join the same fixed name: every name is one process's, in a FIFO of its
// user; the stale nodes of the two users are taken back, the third user's
// is left alone (its owner alone may take it back); the fixed name is one
// user's, joined by that user's processes and refused to the other's as that
// user's (never as a failure that would end the program); no line is logged.
TEST_F(NamedEventTest, UsersMakingTheSameNamesAtOnceGetDistinctOnes) {
    SKIP_UNLESS_OTHER_USERS_REACH(dir_);
    std::filesystem::create_directories(dir_);
    ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
    const uid_t users[] = {0, 65534};
    // Stale nodes: their servers have gone.
    const uid_t third = 12345;
    const std::map<std::string, uid_t> stale = {
        {"Kelvun.sht.1", 0}, {"Kelvun.sht.2", third}, {"Kelvun.sht.3", 65534}};
    for (const auto& [name, owner] : stale) {
        ASSERT_EQ(::mkfifo((dir_ + "/" + name).c_str(), 0600), 0);
        ASSERT_EQ(::chown((dir_ + "/" + name).c_str(), owner, owner), 0);
    }
    constexpr int kEach = 10;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<std::unique_ptr<AsUser>> makers;
    for (int i = 0; i < 4; ++i) {
        makers.push_back(std::make_unique<AsUser>(users[i % 2], [&](std::deque<NamedEvent>& kept) {
            // All start when the test closes its end.
            ::close(go[1]);
            char byte;
            while (::read(go[0], &byte, 1) > 0) {
            }
            LoggedLines logged;
            NamedEvent& queue = kept.emplace_back();
            const int e = queue.open("SchedulerQueue", NamedEvent::Mode::CreateOrOpen);
            std::string names;
            for (int n = 0; n < kEach; ++n) {
                NamedEvent& event = kept.emplace_back();
                const int made = createNumbered(event);
                names += (made == 0 ? event.name() : "error-" + std::to_string(made)) + " ";
            }
            return names + "| " + std::to_string(e) + (queue.ownedByAnother() ? " others'" : "") +
                   logged.text();
        }));
    }
    ::close(go[0]);
    ::close(go[1]);

    for (const auto& maker : makers) maker->report();
    struct stat st;
    ASSERT_EQ(::lstat((dir_ + "/SchedulerQueue").c_str(), &st), 0);
    const uid_t queueOwner = st.st_uid;
    std::map<std::string, uid_t> claimed;
    for (int i = 0; i < 4; ++i) {
        const uid_t uid = users[i % 2];
        SCOPED_TRACE("maker " + std::to_string(i) + ", uid " + std::to_string(uid));
        const std::string report = makers[size_t(i)]->report();
        const size_t bar = report.find("| ");
        ASSERT_NE(bar, std::string::npos) << report;
        EXPECT_EQ(report.substr(bar + 2),
                  uid == queueOwner ? "0" : std::to_string(EPERM) + " others'");
        std::istringstream names(report.substr(0, bar));
        int count = 0;
        for (std::string name; names >> name; ++count) {
            EXPECT_TRUE(claimed.emplace(name, uid).second) << name << " twice";
            ASSERT_EQ(::lstat((dir_ + "/" + name).c_str(), &st), 0) << name;
            EXPECT_TRUE(S_ISFIFO(st.st_mode)) << name;
            EXPECT_EQ(st.st_uid, uid) << name;
        }
        EXPECT_EQ(count, kEach);
    }
    // A name claimed was taken back: CreateNew never joins a node.
    for (const auto& [name, owner] : stale)
        EXPECT_EQ(claimed.count(name), owner == third ? 0u : 1u) << name;
    const std::string left = dir_ + "/Kelvun.sht.2";
    ASSERT_EQ(::lstat(left.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, third);
    EXPECT_EQ(::open(left.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC), -1);
    EXPECT_EQ(errno, ENXIO);
}

// The tmpfiles.d entry of the service makes the directory for root, sticky
// and writable by all, and no lock that one user could hold against the
// others: each user's servers make their own.
TEST_F(NamedEventTest, TheTmpfilesEntryMakesTheDirectoryAndNoSharedLock) {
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
    ASSERT_EQ(::lstat(directory.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    EXPECT_TRUE(std::filesystem::is_empty(directory));
    ::setenv("KELVUN_EVENT_DIR", directory.c_str(), 1);
    for (const uid_t uid : {65534u, 12345u}) {
        std::string lines;
        const auto [error, refusal] =
            openAs(uid, "Kelvun.sht." + std::to_string(uid), NamedEvent::Mode::CreateNew, &lines);
        EXPECT_EQ(error, 0) << refusal;
        EXPECT_EQ(lines, "");
        ASSERT_EQ(::lstat((directory + "/.lock-" + std::to_string(uid)).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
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
    for (const NamedEvent::Mode mode :
         {NamedEvent::Mode::CreateNew, NamedEvent::Mode::CreateOrOpen}) {
        NamedEvent event;
        EXPECT_EQ(event.open("Kelvun.sht.0", mode), EPERM);
        EXPECT_EQ(event.refusal(), refusal);
        EXPECT_FALSE(event.ownedByAnother());
        EXPECT_TRUE(event.directoryOfAnother());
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
