#include "io/listen_socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "io/exceptions.h"
#include "io/selector.h"
#include "io/socket.h"
#include "platform/process_init.h"
#include "tests/support/loopback_port.h"

namespace {

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
const uint32_t kAny = htonl(INADDR_ANY);

// A blocking client connection to the loopback port; returns the
// descriptor, or -1 with errno set.
int connectTo(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = kLoopback;
    sa.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

uint16_t localPort(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

std::vector<int> openDescriptors() {
    std::vector<int> fds;
    DIR* d = ::opendir("/proc/self/fd");
    int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        if (fd != own) fds.push_back(fd);
    }
    ::closedir(d);
    return fds;
}

// The descriptor of the socket that listens on port.
int listeningDescriptor(uint16_t port) {
    for (int fd : openDescriptors()) {
        int listening = 0;
        socklen_t len = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening &&
            localPort(fd) == port)
            return fd;
    }
    return -1;
}

bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const error::Exception& e) {
        return e.toString();
    }
    return "(no exception)";
}

class ListenSockets : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { platform::initProcess(); }
};

// A listener whose port the test must know binds a held port (which the
// listener's address reuse lets it take); the others bind port 0.
TEST_F(ListenSockets, AcceptsLoopbackConnectionsThroughTheLoop) {
    const testsupport::LoopbackPort held;
    const uint16_t port = held.port();
    ASSERT_NE(port, 0);
    io::ListenSocket listener(port, kAny, 100);
    EXPECT_EQ(listener.name(), "ListenSocket");
    EXPECT_EQ(listener.port(), port);

    io::Selector<int> selector;
    selector.add(&listener, 0);
    // Nothing waits yet: the listener is not reported.
    EXPECT_THROW(selector.poll(), io::ENotReady);

    std::vector<int> clients;
    std::vector<std::unique_ptr<io::Socket>> accepted;
    for (int i = 0; i < 2; ++i) {
        int client = connectTo(port);
        ASSERT_GE(client, 0);
        clients.push_back(client);
        auto [ready, key] = selector.wait();
        ASSERT_EQ(ready, &listener);
        EXPECT_EQ(key, 0);
        accepted.push_back(std::make_unique<io::Socket>(listener));
        const io::Socket& s = *accepted.back();
        // Named by the peer's address alone; the port in host order.
        EXPECT_EQ(s.name, "127.0.0.1");
        EXPECT_EQ(s.address, kLoopback);
        EXPECT_EQ(s.port, localPort(client));
        EXPECT_TRUE(closeOnExec(s.socket));
        EXPECT_NE(::fcntl(s.socket, F_GETFL) & O_NONBLOCK, 0);
    }
    // Every waiting connection was taken.
    EXPECT_THROW(selector.poll(), io::ENotReady);

    // The accepted sockets carry data through the same loop.
    ASSERT_EQ(::write(clients[1], "hello", 5), 5);
    io::Socket_IStream& in = accepted[1]->input();
    selector.add(&in, 1);
    std::string got;
    while (got.size() < 5) {
        auto [ready, key] = selector.wait();
        ASSERT_EQ(key, 1);
        const char* data = nullptr;
        std::size_t n = in.readBegin(data);
        got.append(data, n);
        in.readCommit(n);
    }
    EXPECT_EQ(got, "hello");
    selector.remove(&in);
    selector.remove(&listener);
    for (int c : clients) ::close(c);
}

TEST_F(ListenSockets, AcceptingWithoutAWaitingConnectionFailsAtOnce) {
    io::ListenSocket listener(0, kLoopback, 5);
    std::unique_ptr<io::Socket> s;
    EXPECT_EQ(messageOf([&] { s = std::make_unique<io::Socket>(listener); }),
              "Unable to accept: " + error::systemErrorText(EAGAIN));
    EXPECT_EQ(s, nullptr);
    EXPECT_FALSE(listener.paused());
}

TEST_F(ListenSockets, TakenPortFailsToBindAndLeavesNothingOpen) {
    // Another listener without address reuse.
    int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = kAny;
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(other, 1), 0);
    uint16_t port = localPort(other);

    std::size_t before = openDescriptors().size();
    try {
        io::ListenSocket listener(port, kAny, 100);
        ADD_FAILURE() << "bound a taken port";
    } catch (const error::ESystemError& e) {
        EXPECT_EQ(e.toString(), "Failed to bind to socket: " + error::systemErrorText(EADDRINUSE));
    }
    EXPECT_EQ(openDescriptors().size(), before);
    ::close(other);
}

TEST_F(ListenSockets, ListenerIsNotInheritedAndStopsWhenDestroyed) {
    // Held, the port stays closed once the listener is gone.
    const testsupport::LoopbackPort held;
    const uint16_t port = held.port();
    ASSERT_NE(port, 0);
    {
        io::ListenSocket listener(port, kLoopback, 5);
        int fd = listeningDescriptor(port);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(closeOnExec(fd));
        EXPECT_EQ(listener.fd(), fd);
        // Reuse of the address lets a second listener start while an old
        // connection of the port lingers.
        int reuse = 0;
        socklen_t len = sizeof reuse;
        ::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
        EXPECT_NE(reuse, 0);
    }
    EXPECT_EQ(listeningDescriptor(port), -1);
    EXPECT_EQ(connectTo(port), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST_F(ListenSockets, DestroyedListenerLeavesItsSelectors) {
    io::Selector<int> selector;
    {
        io::ListenSocket listener(0, kLoopback, 5);
        selector.add(&listener, 7);
        EXPECT_EQ(*selector.keyOf(&listener), 7);
    }
    EXPECT_EQ(selector.size(), 0u);
}

TEST_F(ListenSockets, RemovingTwiceFromAKeyedSelectorAborts) {
    EXPECT_DEATH(
        {
            io::Selector<int> selector;
            io::ListenSocket listener(0, kLoopback, 5);
            selector.add(&listener, 1);
            selector.remove(&listener);
            selector.remove(&listener);
        },
        "Assertion failed: The Selectable to remove: ListenSocket was not found in internal list");
}

// The undefined-behaviour checker probes memory through a pipe of its own
// when it checks a dynamic type, so it reports false faults once the process
// has no descriptor left: the cases that run out of descriptors cannot run
// under it.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_WITHOUT_FREE_DESCRIPTORS() \
    GTEST_SKIP() << "the sanitizer runtime needs free descriptors of its own"
#else
#define SKIP_WITHOUT_FREE_DESCRIPTORS() (void)0
#endif

// Uses up every free descriptor below a lowered limit but the given number;
// returns the descriptors it holds.
std::vector<int> exhaustDescriptors(int leaveFree) {
    std::vector<int> open = openDescriptors();
    int highest = 0;
    for (int fd : open) highest = std::max(highest, fd);
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = static_cast<rlim_t>(highest + 16);
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) std::_Exit(10);
    std::vector<int> filler;
    for (;;) {
        int fd = ::dup(0);
        if (fd < 0) break;
        filler.push_back(fd);
    }
    if (errno != EMFILE) std::_Exit(11);
    for (int i = 0; i < leaveFree; ++i) {
        if (filler.empty()) std::_Exit(12);
        ::close(filler.back());
        filler.pop_back();
    }
    return filler;
}

// The selector's own descriptors exist before the descriptors run out.
void primeSelector(io::Selector<int>& selector) {
    try {
        selector.poll();
    } catch (const io::ENotReady&) {
    }
}

TEST_F(ListenSockets, OutOfDescriptorsTheWaitingConnectionIsClosed) {
    SKIP_WITHOUT_FREE_DESCRIPTORS();
    EXPECT_EXIT(
        {
            const testsupport::LoopbackPort held;
            const uint16_t port = held.port();
            if (port == 0) std::_Exit(1);
            io::ListenSocket listener(port, kLoopback, 5);
            io::Selector<int> selector;
            selector.add(&listener, 0);
            primeSelector(selector);
            int client = connectTo(port);
            if (client < 0) std::_Exit(2);
            exhaustDescriptors(0);
            if (selector.wait().first != &listener) std::_Exit(3);
            try {
                io::Socket s(listener);
                std::_Exit(4);
            } catch (const error::ESystemError& e) {
                if (e.toString() != "Unable to accept: Too many open files") std::_Exit(5);
            }
            // The connection was taken and closed: the peer sees its end,
            // and the loop is not woken for it again.
            char c;
            if (::read(client, &c, 1) != 0) std::_Exit(6);
            try {
                selector.poll();
                std::_Exit(7);
            } catch (const io::ENotReady&) {
            }
            if (listener.paused()) std::_Exit(8);
            selector.remove(&listener);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ListenSockets, WithoutAReserveTheListenerPausesBriefly) {
    SKIP_WITHOUT_FREE_DESCRIPTORS();
    EXPECT_EXIT(
        {
            const testsupport::LoopbackPort held;
            const uint16_t port = held.port();
            if (port == 0) std::_Exit(1);
            io::Selector<int> selector;
            primeSelector(selector);
            // Room for the socket, none for the reserve.
            std::vector<int> filler = exhaustDescriptors(1);
            io::ListenSocket listener(port, kLoopback, 5);
            selector.add(&listener, 0);
            ::close(filler.back());
            filler.pop_back();
            int client = connectTo(port);
            if (client < 0) std::_Exit(2);
            if (selector.wait().first != &listener) std::_Exit(3);
            try {
                io::Socket s(listener);
                std::_Exit(4);
            } catch (const error::ESystemError& e) {
                if (e.toString() != "Unable to accept: Too many open files") std::_Exit(5);
            }
            if (!listener.paused()) std::_Exit(6);
            utime resumeAt;
            if (!listener.getDeadline(resumeAt)) std::_Exit(7);
            // Paused, the waiting connection does not wake the loop.
            try {
                selector.poll();
                std::_Exit(8);
            } catch (const io::ENotReady&) {
            }
            // With a descriptor free again, the connection is reported once
            // the pause is over, and accepted.
            ::close(filler.back());
            filler.pop_back();
            if (selector.wait().first != &listener) std::_Exit(9);
            if (listener.paused()) std::_Exit(10);
            if (io::utimeBefore(utime_now(), resumeAt)) std::_Exit(11);
            io::Socket s(listener);
            if (s.name != "127.0.0.1") std::_Exit(12);
            selector.remove(&listener);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
