#include "platform/completions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <vector>

#include "platform/process_init.h"
#include "platform/transfer_io.h"

namespace {

// Reads what is there, like a stream's completion routine.
struct Reader : platform::Transfer {
    int fd = -1;
    int performed = 0;
    platform::IoResult last;
    bool perform() override {
        ++performed;
        char buf[64];
        last = platform::readSome(fd, buf, sizeof buf);
        return last.error != EAGAIN;
    }
};

struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        r = fds[0];
        w = fds[1];
    }
    ~Pipe() {
        ::close(r);
        ::close(w);
    }
};

TEST(Completions, ArmedReadCompletesWhenDataArrives) {
    auto& c = platform::Completions::current();
    Pipe p;
    Reader rd;
    rd.fd = p.r;
    ASSERT_EQ(c.arm(p.r, platform::Direction::In, &rd), 0);
    EXPECT_EQ(c.drain(), 0);
    EXPECT_EQ(rd.performed, 0);
    ASSERT_EQ(::write(p.w, "abc", 3), 3);
    EXPECT_EQ(c.drain(), 1);
    EXPECT_EQ(rd.last.count, 3u);
    EXPECT_FALSE(c.armed(p.r, platform::Direction::In));
    // Data arriving with nothing armed drops the registration left behind.
    ASSERT_EQ(::write(p.w, "d", 1), 1);
    EXPECT_EQ(c.drain(), 0);
    EXPECT_EQ(c.size(), 0u);
    EXPECT_EQ(rd.performed, 1);
}

// Writes one byte, like a stream's completion routine.
struct Writer : platform::Transfer {
    int fd = -1;
    int performed = 0;
    bool perform() override {
        ++performed;
        return platform::writeSome(fd, "w", 1).error != EAGAIN;
    }
};

// Reads or writes whatever the descriptor takes until it would block.
void exhaust(int fd, bool write) {
    char buf[4096] = {};
    while (
        (write ? platform::writeSome(fd, buf, sizeof buf) : platform::readSome(fd, buf, sizeof buf))
            .error != EAGAIN) {
    }
}

// A write to a descriptor with room runs before the next wait, without a
// registration: the wait does not block, and nothing is left behind.
TEST(Completions, AWriteWithRoomRunsBeforeTheNextWait) {
    auto& c = platform::Completions::current();
    Pipe p;
    Writer wr;
    wr.fd = p.w;
    ASSERT_EQ(c.arm(p.w, platform::Direction::Out, &wr), 0);
    EXPECT_TRUE(c.hasImmediate());
    std::vector<platform::Handle> signalled;
    int err = 0;
    platform::WaitSet ws;
    EXPECT_EQ(ws.wait(-1, signalled, err), platform::WaitSet::Outcome::Completion);
    EXPECT_EQ(wr.performed, 1);
    EXPECT_FALSE(c.hasImmediate());
    EXPECT_EQ(c.size(), 0u);
}

// A socket with no room: the write meets EAGAIN, waits for room and then
// completes. Once the write side reports room with nothing armed it goes;
// the idle read side stays registered, and the next read, armed without a
// new registration, still completes when data arrives.
TEST(Completions, AReportedIdleDirectionGoesTheOtherStays) {
    auto& c = platform::Completions::current();
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    exhaust(sv[0], true);
    ASSERT_EQ(::write(sv[1], "a", 1), 1);
    Reader rd;
    Writer wr;
    rd.fd = wr.fd = sv[0];
    ASSERT_EQ(c.arm(sv[0], platform::Direction::In, &rd), 0);
    ASSERT_EQ(c.arm(sv[0], platform::Direction::Out, &wr), 0);
    EXPECT_EQ(c.drain(), 1);  // the read; the write met EAGAIN
    EXPECT_TRUE(c.armed(sv[0], platform::Direction::Out));
    EXPECT_FALSE(c.hasImmediate());
    exhaust(sv[1], false);
    EXPECT_EQ(c.drain(), 1);
    EXPECT_EQ(wr.performed, 2);
    // Only the write side reports now; the entry stays for the read side.
    EXPECT_EQ(c.drain(), 0);
    EXPECT_EQ(c.size(), 1u);
    ASSERT_EQ(c.arm(sv[0], platform::Direction::In, &rd), 0);
    EXPECT_EQ(c.drain(), 0);
    ASSERT_EQ(::write(sv[1], "b", 1), 1);
    EXPECT_EQ(c.drain(), 1);
    EXPECT_EQ(rd.performed, 2);
    c.disarm(sv[0], platform::Direction::In);
    EXPECT_EQ(c.size(), 0u);
    ::close(sv[0]);
    ::close(sv[1]);
}

TEST(Completions, WouldBlockStaysArmed) {
    struct Refuser : platform::Transfer {
        int performed = 0;
        bool perform() override { return ++performed > 1; }
    } t;
    auto& c = platform::Completions::current();
    Pipe p;
    ASSERT_EQ(::write(p.w, "x", 1), 1);
    ASSERT_EQ(c.arm(p.r, platform::Direction::In, &t), 0);
    EXPECT_EQ(c.drain(), 0);
    EXPECT_TRUE(c.armed(p.r, platform::Direction::In));
    EXPECT_EQ(c.drain(), 1);
    EXPECT_EQ(t.performed, 2);
}

TEST(Completions, DisarmedTransferNeverRuns) {
    auto& c = platform::Completions::current();
    Pipe p;
    Reader rd;
    rd.fd = p.r;
    ASSERT_EQ(c.arm(p.r, platform::Direction::In, &rd), 0);
    c.disarm(p.r, platform::Direction::In);
    ASSERT_EQ(::write(p.w, "x", 1), 1);
    EXPECT_EQ(c.drain(), 0);
    EXPECT_EQ(rd.performed, 0);
    EXPECT_EQ(c.size(), 0u);
}

// A descriptor forgotten as it is closed leaves nothing behind: no entry,
// no transfer that runs later (a read in flight, a write not tried yet, a
// read side still registered from a finished transfer), and the number,
// taken again by the next descriptor, carries the new transfers alone.
TEST(Completions, ForgottenClosingDescriptorLeavesNothingBehind) {
    enum class Left { readInFlight, writeNotTried, finishedRead };
    struct Case {
        const char* label;
        Left left;
    };
    for (const Case& k : {Case{"a read in flight", Left::readInFlight},
                          Case{"a write not tried yet", Left::writeNotTried},
                          Case{"the registration of a finished read", Left::finishedRead}}) {
        SCOPED_TRACE(k.label);
        auto& c = platform::Completions::current();
        const std::size_t before = c.size();
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
        Reader oldReader;
        oldReader.fd = sv[0];
        Writer oldWriter;
        oldWriter.fd = sv[0];
        if (k.left == Left::writeNotTried) {
            ASSERT_EQ(c.arm(sv[0], platform::Direction::Out, &oldWriter), 0);
            EXPECT_TRUE(c.hasImmediate());
        } else {
            ASSERT_EQ(c.arm(sv[0], platform::Direction::In, &oldReader), 0);
        }
        if (k.left == Left::finishedRead) {
            ASSERT_EQ(::write(sv[1], "a", 1), 1);
            EXPECT_EQ(c.drain(), 1);
            EXPECT_FALSE(c.armed(sv[0], platform::Direction::In));
        }
        const int number = sv[0];
        c.forgetClosing(sv[0]);
        EXPECT_FALSE(c.armed(number, platform::Direction::In));
        EXPECT_FALSE(c.armed(number, platform::Direction::Out));
        EXPECT_EQ(c.size(), before);
        ::close(sv[0]);
        ::close(sv[1]);

        // The lowest free number is the one just closed.
        int next[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, next), 0);
        ASSERT_EQ(next[0], number);
        Reader newReader;
        newReader.fd = next[0];
        ASSERT_EQ(c.arm(next[0], platform::Direction::In, &newReader), 0);
        EXPECT_EQ(c.drain(), 0);
        ASSERT_EQ(::write(next[1], "bc", 2), 2);
        EXPECT_EQ(c.drain(), 1);
        EXPECT_EQ(newReader.performed, 1);
        EXPECT_EQ(newReader.last.count, 2u);
        const int oldPerformed = k.left == Left::finishedRead ? 1 : 0;
        EXPECT_EQ(oldReader.performed, oldPerformed);
        EXPECT_EQ(oldWriter.performed, 0);
        EXPECT_FALSE(c.hasImmediate());
        c.disarm(next[0], platform::Direction::In);
        EXPECT_EQ(c.size(), before);
        ::close(next[0]);
        ::close(next[1]);
    }
}

TEST(Completions, RegularFileIsAlwaysReady) {
    auto& c = platform::Completions::current();
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Reader rd;
    rd.fd = fd;
    ASSERT_EQ(c.arm(fd, platform::Direction::In, &rd), 0);
    EXPECT_TRUE(c.hasImmediate());
    std::vector<platform::Handle> signalled;
    int err = 0;
    platform::WaitSet ws;
    EXPECT_EQ(ws.wait(-1, signalled, err), platform::WaitSet::Outcome::Completion);
    EXPECT_EQ(rd.performed, 1);
    EXPECT_EQ(rd.last.count, 0u);
    EXPECT_FALSE(c.hasImmediate());
    ::close(fd);
}

TEST(Completions, ClosedDescriptorIsRefused) {
    Reader rd;
    EXPECT_EQ(platform::Completions::current().arm(-1, platform::Direction::In, &rd), EBADF);
}

TEST(WaitSet, ReportsHandlesCompletionsAndTimeouts) {
    platform::WaitSet ws;
    Pipe p;
    std::vector<platform::Handle> signalled;
    int err = 0;
    ws.add(p.r);
    ws.add(p.r);  // counted
    EXPECT_EQ(ws.wait(0, signalled, err), platform::WaitSet::Outcome::Timeout);
    ASSERT_EQ(::write(p.w, "x", 1), 1);
    EXPECT_EQ(ws.wait(0, signalled, err), platform::WaitSet::Outcome::Signalled);
    ASSERT_EQ(signalled.size(), 1u);
    EXPECT_EQ(signalled[0], p.r);
    ws.remove(p.r);
    EXPECT_EQ(ws.wait(0, signalled, err), platform::WaitSet::Outcome::Signalled);
    ws.remove(p.r);
    EXPECT_EQ(ws.wait(0, signalled, err), platform::WaitSet::Outcome::Timeout);
}

// A reply's first attempt that went out is a completion by itself: the look
// returns it without asking the system, so a handle that is readable all
// along shows at the next look. Never twice in a row, never while a
// descriptor that epoll refuses is armed (it would keep the system from
// being asked at all), and never for a look without a time-out, whose
// caller asks what is ready now.
TEST(WaitSet, FinishedFirstAttemptsAtOutputReturnWithoutALook) {
    struct Case {
        const char* label;
        bool alwaysReadyArmed;
        int timeoutMs;
        std::vector<bool> handleSeen;  // per look, each after one reply
    };
    for (const Case& k : {Case{"replies alone", false, -1, {false, true, false, true}},
                          Case{"beside a regular file", true, -1, {true, true}},
                          Case{"looks that only look", false, 0, {true, true}}}) {
        SCOPED_TRACE(k.label);
        auto& c = platform::Completions::current();
        Pipe signal;
        ASSERT_EQ(::write(signal.w, "s", 1), 1);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
        int file = -1;
        Reader fileReader;
        if (k.alwaysReadyArmed) {
            file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(file, 0);
            fileReader.fd = file;
        }
        platform::WaitSet ws;
        ws.add(signal.r);
        Writer w;
        w.fd = sv[0];
        for (std::size_t i = 0; i < k.handleSeen.size(); ++i) {
            SCOPED_TRACE(i);
            if (file >= 0) {
                ASSERT_EQ(c.arm(file, platform::Direction::In, &fileReader), 0);
            }
            ASSERT_EQ(c.arm(sv[0], platform::Direction::Out, &w), 0);
            std::vector<platform::Handle> signalled;
            bool completion = false;
            int err = 0;
            EXPECT_EQ(ws.look(k.timeoutMs, signalled, completion, err),
                      platform::WaitSet::Outcome::Completion);
            EXPECT_TRUE(completion);
            EXPECT_EQ(w.performed, static_cast<int>(i + 1));
            EXPECT_EQ(!signalled.empty(), k.handleSeen[i]);
        }
        // Nothing waits to be tried: the look asks the system at once.
        std::vector<platform::Handle> signalled;
        bool completion = false;
        int err = 0;
        EXPECT_EQ(ws.look(-1, signalled, completion, err), platform::WaitSet::Outcome::Signalled);
        EXPECT_FALSE(completion);
        ASSERT_EQ(signalled.size(), 1u);
        EXPECT_EQ(signalled[0], signal.r);
        ws.remove(signal.r);
        c.disarm(sv[0], platform::Direction::Out);
        if (file >= 0) {
            c.disarm(file, platform::Direction::In);
            ::close(file);
        }
        ::close(sv[0]);
        ::close(sv[1]);
    }
}

TEST(WaitSet, TransfersOfAnyStreamOfTheThreadCompleteInAnyWait) {
    auto& c = platform::Completions::current();
    Pipe p;
    Reader rd;
    rd.fd = p.r;
    ASSERT_EQ(c.arm(p.r, platform::Direction::In, &rd), 0);
    ASSERT_EQ(::write(p.w, "x", 1), 1);
    platform::WaitSet ws;
    Pipe other;
    ws.add(other.r);
    std::vector<platform::Handle> signalled;
    int err = 0;
    EXPECT_EQ(ws.wait(1000, signalled, err), platform::WaitSet::Outcome::Completion);
    EXPECT_EQ(rd.performed, 1);
    ws.remove(other.r);
}

TEST(ProcessInit, StandardDescriptorsInheritedDescriptorsSigpipeAndMask) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int inherited = ::open("/dev/null", O_RDONLY);
        if (inherited < 3) _exit(6);
        ::close(0);
        ::close(2);
        platform::initProcess();
        if ((::fcntl(inherited, F_GETFD) & FD_CLOEXEC) == 0) _exit(7);
        struct stat a, b;
        if (::fstat(0, &a) != 0 || ::fstat(2, &b) != 0 || ::stat("/dev/null", &b) != 0) _exit(1);
        if (a.st_rdev != b.st_rdev) _exit(2);
        struct sigaction sa;
        ::sigaction(SIGPIPE, nullptr, &sa);
        if (sa.sa_handler != SIG_IGN) _exit(3);
        int fds[2];
        if (::pipe(fds) != 0) _exit(4);
        ::close(fds[0]);
        if (::write(fds[1], "x", 1) != -1 || errno != EPIPE) _exit(5);
        if (::umask(0) != 027) _exit(8);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
