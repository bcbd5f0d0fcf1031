#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "io/listen_socket.h"
#include "tests/support/loopback_port.h"
#include "tests/support/processes.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

int connectTo(uint16_t port, const char* address = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    addr.sin_port = htons(port);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
    return rc;
}

TEST(LoopbackPort, RefusesConnectionsYetLetsAListenerOfTheSuiteTakeIt) {
    testsupport::LoopbackPort held;
    ASSERT_NE(held.port(), 0);
    EXPECT_NE(connectTo(held.port()), 0);
    // A second hold never gets the same port.
    testsupport::LoopbackPort other;
    EXPECT_NE(other.port(), held.port());
    io::ListenSocket listener(held.port(), htonl(INADDR_ANY), 1);
    EXPECT_EQ(connectTo(held.port()), 0);
}

// A client that binds another loopback address before it connects can never
// be given a held port, which would keep a server listening on every address
// from it; a listener on one address still takes it.
TEST(LoopbackPort, HoldsThePortOnEveryAddress) {
    testsupport::LoopbackPort held;
    ASSERT_NE(held.port(), 0);
    EXPECT_NE(connectTo(held.port(), "127.0.0.2"), 0);
    for (const char* address : {"127.0.0.1", "127.0.0.7", "0.0.0.0"}) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &addr.sin_addr);
        addr.sin_port = htons(held.port());
        EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << address;
        EXPECT_EQ(errno, EADDRINUSE) << address;
        ::close(fd);
    }
    io::ListenSocket listener(held.port(), htonl(INADDR_LOOPBACK), 1);
    EXPECT_EQ(connectTo(held.port()), 0);
}

// A run directory left by a process that has ended goes with the next
// process's first scratch directory; one whose process still runs stays,
// and so does anything else with a similar name.
TEST(ScratchDirectory, LiesInTheRunDirectoryAndSweepsThoseOfEndedProcesses) {
    const fs::path base = fs::path(testsupport::runDirectory()).parent_path();
    ASSERT_FALSE(base.empty());
    // A pid that has surely ended: a child of ours, reaped.
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    ::waitpid(dead, nullptr, 0);
    const fs::path stale = base / ("kelvun-test-run." + std::to_string(dead));
    const fs::path live = base / ("kelvun-test-run." + std::to_string(::getppid()));
    const fs::path foreign = base / ("kelvun-test-run." + std::to_string(dead) + "x");
    const bool liveExisted = fs::exists(live);
    for (const fs::path& p : {stale, live, foreign}) fs::create_directories(p / "inner");

    // A forked child is a process of its own: its first scratch directory
    // makes its own run directory and sweeps.
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string dir = testsupport::scratchDirectory("sweep");
        const std::string own = base / ("kelvun-test-run." + std::to_string(::getpid()));
        ::_exit(dir.rfind(own + "/sweep-", 0) == 0 && fs::is_directory(dir) ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);

    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(live / "inner"));
    EXPECT_TRUE(fs::exists(foreign / "inner"));
    std::error_code ec;
    fs::remove_all(foreign, ec);
    if (!liveExisted) fs::remove_all(live, ec);
    // The child's run directory stays behind: it ended through _exit.
    fs::remove_all(base / ("kelvun-test-run." + std::to_string(child)), ec);

    const std::string mine = testsupport::scratchDirectory("mine");
    EXPECT_EQ(fs::path(mine).parent_path(), fs::path(testsupport::runDirectory()));
    EXPECT_TRUE(fs::is_directory(mine));
}

// A UDP socket of this process bound to the address (host order), and the
// port it was given.
std::pair<int, uint16_t> udpBound(uint32_t address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    socklen_t size = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0)
        return {fd, 0};
    return {fd, ntohs(a.sin_port)};
}

std::optional<testsupport::UdpSocket> udpSocketAt(uint16_t port) {
    for (const testsupport::UdpSocket& s : testsupport::udpSocketsOf(::getpid()))
        if (s.port == port) return s;
    return std::nullopt;
}

// Each socket by its address (every address, or the loopback's: the table's
// bytes turned to this host's order) and its port; what waits in one until
// it is read.
TEST(ProcessTables, TellAProcesssUdpSocketsAndWhatWaitsInThem) {
    const auto [every, everyPort] = udpBound(INADDR_ANY);
    const auto [loopback, loopbackPort] = udpBound(INADDR_LOOPBACK);
    ASSERT_NE(everyPort, 0);
    ASSERT_NE(loopbackPort, 0);
    const std::optional<testsupport::UdpSocket> a = udpSocketAt(everyPort);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->address, uint32_t{INADDR_ANY});
    EXPECT_EQ(a->queued, 0);
    const std::optional<testsupport::UdpSocket> b = udpSocketAt(loopbackPort);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->address, uint32_t{INADDR_LOOPBACK});

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(loopbackPort);
    ASSERT_EQ(::sendto(every, "datagram", 8, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 8);
    pollfd p{loopback, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    EXPECT_GT(udpSocketAt(loopbackPort)->queued, 0);
    char buffer[16];
    ASSERT_EQ(::recv(loopback, buffer, sizeof buffer, 0), 8);
    EXPECT_EQ(udpSocketAt(loopbackPort)->queued, 0);
    ::close(every);
    ::close(loopback);
    EXPECT_FALSE(udpSocketAt(loopbackPort).has_value());
}

// A child that runs is found by its program; once it ended it is a zombie
// until it is reaped, and then no child at all.
TEST(ProcessTables, TellAProcesssChildrenThatRunAndThoseEndedUnreaped) {
    std::string program;
    std::getline(std::ifstream("/proc/self/comm"), program);
    ASSERT_FALSE(program.empty());
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    EXPECT_EQ(testsupport::runningChildren(::getpid(), program), std::vector<pid_t>{child});
    EXPECT_TRUE(testsupport::runningChildren(::getpid(), program + "x").empty());
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    // Waits for its end, leaving it unreaped.
    siginfo_t ended{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT), 0);
    auto stateOf = [&]() -> char {
        for (const testsupport::ChildProcess& c : testsupport::childrenOf(::getpid()))
            if (c.pid == child) return c.state;
        return 0;
    };
    EXPECT_EQ(stateOf(), 'Z');
    EXPECT_TRUE(testsupport::runningChildren(::getpid(), program).empty());
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_EQ(stateOf(), 0);
}

}  // namespace
