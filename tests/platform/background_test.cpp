// The pid file, the hand-over value and the notify sender of the service.
#include "platform/background.h"
#include "tests/support/scratch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/service.h"
#include "tests/platform/datagrams.h"

namespace {

// Each test works in a scratch directory of its own, so paths built from dir_ never meet those of
// another test.
class BackgroundTest : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = testsupport::scratchDirectory("background");
        // A fatal failure here skips the test body, so no path is ever built on an empty dir_.
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

// The create and the opens happen in one process, so the lock has to belong to the open
// descriptor; a per-process fcntl lock would not conflict with itself.
TEST_F(BackgroundTest, PidFileIsCreatedOnceAndLockedWhileItsStarterRuns) {
    const std::string path = dir_ + "/kelvun.pid";
    int starter = platform::createPidFile(path);
    ASSERT_GE(starter, 0);
    // Creation fails because the file exists, whether or not its lock is held.
    EXPECT_EQ(platform::createPidFile(path), -1);
    EXPECT_EQ(errno, EEXIST);
    ASSERT_EQ(platform::writeAll(starter, "Kelvun.sht.0"), 0);
    std::string why;
    // The name is already written, but the reader is turned away until the starter closes its
    // descriptor.
    EXPECT_EQ(platform::openPidFile(path, why), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    ::close(starter);

    int reader = platform::openPidFile(path, why);
    ASSERT_GE(reader, 0);
    char buffer[64] = {};
    // The name is 12 bytes long; the zeroed buffer ends the string for the comparison below.
    EXPECT_EQ(platform::readUpTo(reader, buffer, sizeof buffer), 12);
    EXPECT_STREQ(buffer, "Kelvun.sht.0");
    // Two readers at once are fine.
    int second = platform::openPidFile(path, why);
    EXPECT_GE(second, 0);
    ::close(second);
    ::close(reader);
    EXPECT_EQ(platform::openPidFile(dir_ + "/missing", why), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(why, "No such file or directory");
}

// The pid file named on the command line may lie in a shared directory:
// what is planted there never blocks the reader, and a link is followed only
// where no one but root and our user could have made it.
TEST_F(BackgroundTest, APlantedPidFileIsRefusedWithoutBlocking) {
    const std::string plain = dir_ + "/plain.pid";
    // The temporary stream is flushed and closed at the end of the statement, so the name is on
    // disk before the cases read it.
    std::ofstream(plain) << "Kelvun.sht.0";
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string shared = dir_ + "/shared";
    std::filesystem::create_directory(shared);
    // The mode is set by chmod because the umask would cut the write bits from a mode given at
    // creation.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string foreign = dir_ + "/foreign";
    std::filesystem::create_directory(foreign);
    // Only root can give a directory away, so the case of a directory owned by another user runs
    // only as root.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    }
    struct Case {
        std::string path;
        std::string why;  // empty: opens and reads the name
    };
    // Returns the path of the new link, so a case can create its link in place. ASSERT_EQ cannot
    // be used in a lambda that returns a value.
    auto link = [](const std::string& target, const std::string& at) {
        EXPECT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
        return at;
    };
    // The link to the FIFO lies in our own directory, so it is followed and its target refused.
    // The dangling link gets the reason about links, not "No such file or directory": the link is
    // judged before its target matters.
    std::vector<Case> cases = {
        {fifo, "not a regular file"},
        {dir_, "not a regular file"},
        {link(plain, dir_ + "/link.pid"), ""},
        {link(fifo, dir_ + "/fifo-link.pid"), "not a regular file"},
        {link(plain, shared + "/link.pid"), "a symbolic link in a directory others can write"},
        {link(dir_ + "/absent", shared + "/dangling.pid"),
         "a symbolic link in a directory others can write"},
    };
    if (root)
        cases.push_back({link(plain, foreign + "/link.pid"),
                         "a symbolic link in a directory others can write"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string why;
        const int fd = platform::openPidFile(c.path, why);
        if (c.why.empty()) {
            ASSERT_GE(fd, 0) << why;
            char buffer[64] = {};
            EXPECT_EQ(platform::readUpTo(fd, buffer, sizeof buffer), 12);
            ::close(fd);
            continue;
        }
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(why, c.why);
    }
}

TEST(HandOver, NamesTwoDistinctFifos) {
    int a[2];
    int b[2];
    ASSERT_EQ(::pipe(a), 0);
    ASSERT_EQ(::pipe(b), 0);
    int file = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(file, 0);
    // Writes the pair as the hand-over does: with glibc, descriptors 4 and 5 give "0x4:0x5".
    auto value = [](int x, int y) {
        char text[64];
        std::snprintf(text, sizeof text, "%p:%p", reinterpret_cast<void*>(std::uintptr_t(x)),
                      reinterpret_cast<void*>(std::uintptr_t(y)));
        return std::string(text);
    };
    struct Case {
        std::string value;
        bool taken;
    };
    const Case cases[] = {
        {value(a[1], b[0]), true},
        {value(a[1], a[1]), false},        // one descriptor twice
        {value(a[1], file), false},        // not a FIFO
        {value(a[1], 999), false},         // not open
        {value(a[1], b[0]) + "x", false},  // trailing text
        {"", false},
        {"0x3", false},
        {"garbage", false},
    };
    for (const Case& c : cases) {
        int started = -1;
        int shutdown = -1;
        // The same descriptors serve all cases, so a refused value must leave them open for the
        // code below.
        EXPECT_EQ(platform::takeHandOver(c.value.c_str(), started, shutdown), c.taken) << c.value;
        if (c.taken) {
            EXPECT_EQ(started, a[1]);
            EXPECT_EQ(shutdown, b[0]);
            // pipe() sets no flags, so close-on-exec here comes from takeHandOver() itself.
            EXPECT_EQ(::fcntl(started, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            EXPECT_EQ(::fcntl(shutdown, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        }
    }
    // The expected text is fixed and does not depend on the numbers the pipes above received.
    EXPECT_EQ(platform::handOverValue(), "0x3:0x4");

    // The report is one byte, and the descriptor is closed after it.
    int started = a[1];
    platform::reportStarted(started);
    EXPECT_EQ(started, -1);
    char byte = 0;
    EXPECT_EQ(::read(a[0], &byte, 1), 1);
    // End of file comes only when no write end is left open; a descriptor still open would make
    // this read block.
    EXPECT_EQ(::read(a[0], &byte, 1), 0);
    // a[1] is left out because reportStarted() has closed it; a second close could hit a reused
    // number.
    for (int fd : {a[0], b[0], b[1], file}) ::close(fd);
}

// NOTIFY_SOCKET belongs to the whole process, so it is cleared after each test and cannot reach
// the next one.
class ServiceTest : public BackgroundTest {
  protected:
    void TearDown() override {
        ::unsetenv("NOTIFY_SOCKET");
        BackgroundTest::TearDown();
    }
};

TEST_F(ServiceTest, WithoutAManagerThereIsNoService) {
    ::unsetenv("NOTIFY_SOCKET");
    platform::Service service;
    EXPECT_EQ(service.open(), ENOTCONN);
    EXPECT_FALSE(service.isOpen());
    // Sending without an open socket must be harmless, as callers get no result to check.
    service.notify("READY=1");
    ::setenv("NOTIFY_SOCKET", std::string(200, 'x').c_str(), 1);
    // 200 characters do not fit the path field of a Unix socket address, which holds 108 bytes on
    // Linux.
    EXPECT_EQ(service.open(), ENAMETOOLONG);
}

TEST_F(ServiceTest, SendsStatesToAPathOrAnAbstractAddress) {
    // A leading '@' marks an abstract address, which has no file in dir_ to keep it apart from
    // others; the process id does that instead.
    for (const std::string& address :
         {dir_ + "/notify", "@kelvun-notify-test-" + std::to_string(::getpid())}) {
        SCOPED_TRACE(address);
        // The receiver is bound before the service opens, so the first state already has somewhere
        // to go.
        testsupport::Datagrams manager(address);
        ASSERT_TRUE(manager.bound());

        ::setenv("NOTIFY_SOCKET", address.c_str(), 1);
        platform::Service service;
        ASSERT_EQ(service.open(), 0);
        // Taken once: programs started later do not see it.
        EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
        service.notify("READY=1");
        service.notify("STOPPING=1");
        // The states must arrive as separate datagrams and in the order they were sent.
        for (const char* expected : {"READY=1", "STOPPING=1"}) {
            std::optional<std::string> d = manager.next(20000);
            ASSERT_TRUE(d);
            EXPECT_EQ(*d, expected);
        }
    }
    // A manager that went away changes nothing.
    ::setenv("NOTIFY_SOCKET", (dir_ + "/gone").c_str(), 1);
    platform::Service service;
    // Nothing is bound at this path, yet open() succeeds: its result does not tell whether a
    // manager listens.
    ASSERT_EQ(service.open(), 0);
    service.notify("READY=1");
}

}  // namespace
