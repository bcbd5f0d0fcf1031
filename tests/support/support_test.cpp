#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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

// Runs body in a child inside a network of its own (and, for another account
// than root, a user namespace of its own that maps only that account), with
// its loopback up; the child's exit code, or 77 when no such network can be
// made here.
template <typename Body>
int inNetworkOfItsOwn(Body body) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    const pid_t child = ::fork();
    if (child == 0) {
        auto write = [](const char* path, const std::string& text) {
            std::ofstream out(path);
            out << text;
            out.close();
            return !out.fail();
        };
        if (uid == 0) {
            if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
        } else if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0 ||
                   !write("/proc/self/setgroups", "deny") ||
                   !write("/proc/self/uid_map",
                          std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
                   !write("/proc/self/gid_map",
                          std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
            ::_exit(77);
        }
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq lo{};
        std::snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
        lo.ifr_flags = IFF_UP;
        if (fd < 0 || ::ioctl(fd, SIOCSIFFLAGS, &lo) != 0) ::_exit(77);
        ::close(fd);
        ::_exit(body());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Where every port that the kernel gives to a bind to port 0 is taken (a
// crowd's closed connections wait on them), a hold still gets a port of its
// own below that range, which no other hold or plain bind gets and a
// listener of the suite takes.
TEST(LoopbackPort, HoldsAPortWhenTheKernelHasNoneLeftToGive) {
    const int code = inNetworkOfItsOwn([] {
        std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "61000 61001";
        std::vector<int> taking;
        for (int i = 0; i < 3; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(fd);
                break;
            }
            taking.push_back(fd);
        }
        // The range is used up: a third bind to port 0 fails.
        if (taking.size() != 2) return 2;
        testsupport::LoopbackPort held;
        if (held.port() == 0) return 3;
        if (held.port() >= 61000) return 4;
        testsupport::LoopbackPort other;
        if (other.port() == 0 || other.port() == held.port()) return 5;
        const int plain = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(held.port());
        ::inet_pton(AF_INET, "127.0.0.7", &addr.sin_addr);
        if (::bind(plain, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return 6;
        ::close(plain);
        // The clients below need ports of the range.
        for (const int fd : taking) ::close(fd);
        if (connectTo(held.port()) == 0) return 7;
        io::ListenSocket listener(held.port(), htonl(INADDR_ANY), 1);
        if (connectTo(held.port()) != 0) return 8;
        return 0;
    });
    if (code == 77) GTEST_SKIP() << "no network of the test's own can be made here";
    EXPECT_EQ(code, 0) << "2: the range was not used up; 3: no port held; 4: the port held lies in "
                          "the used-up range; 5: a second hold failed or got the same port; 6: a "
                          "plain bind got the held port; 7: the held port took a connection; 8: "
                          "the suite's listener could not take it";
}

// A run directory left by a process that has ended goes with the next
// process's first scratch directory, by the name mkdtemp gives and by the
// name of earlier checkouts; one whose process still runs stays, and so does
// anything else with a similar name.
TEST(ScratchDirectory, LiesInTheRunDirectoryAndSweepsThoseOfEndedProcesses) {
    const fs::path base = fs::path(testsupport::runDirectory()).parent_path();
    ASSERT_FALSE(base.empty());
    // A pid that has surely ended: a child of ours, reaped.
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    ::waitpid(dead, nullptr, 0);
    const fs::path stale = base / ("kelvun-test-run." + std::to_string(dead));
    const fs::path staleSuffixed = base / ("kvtest." + std::to_string(dead) + ".aB3dE6");
    const fs::path live = base / ("kvtest." + std::to_string(::getppid()) + ".aB3dE6");
    const fs::path foreign = base / ("kvtest." + std::to_string(dead));
    const fs::path foreignSuffixed = base / ("kvtest." + std::to_string(dead) + ".aB3dE6x");
    for (const fs::path& p : {stale, staleSuffixed, live, foreign, foreignSuffixed})
        fs::create_directories(p / "inner");

    // A forked child is a process of its own: its first scratch directory
    // makes its own run directory and sweeps.
    const pid_t child = ::fork();
    if (child == 0) {
        const fs::path dir = testsupport::scratchDirectory("sweep");
        const std::string own = "kvtest." + std::to_string(::getpid()) + ".";
        const bool made = dir.parent_path().parent_path() == base &&
                          dir.parent_path().filename().string().rfind(own, 0) == 0 &&
                          dir.filename().string().rfind("sweep-", 0) == 0 && fs::is_directory(dir);
        // The run directory stays behind otherwise: the child ends through
        // _exit.
        std::error_code ec;
        fs::remove_all(dir.parent_path(), ec);
        ::_exit(made ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);

    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(staleSuffixed));
    EXPECT_TRUE(fs::exists(live / "inner"));
    EXPECT_TRUE(fs::exists(foreign / "inner"));
    EXPECT_TRUE(fs::exists(foreignSuffixed / "inner"));
    std::error_code ec;
    for (const fs::path& p : {live, foreign, foreignSuffixed}) fs::remove_all(p, ec);

    const std::string mine = testsupport::scratchDirectory("mine");
    EXPECT_EQ(fs::path(mine).parent_path(), fs::path(testsupport::runDirectory()));
    EXPECT_TRUE(fs::is_directory(mine));
}

// The entries of dir, sorted, one line each: the name, the owner and what it
// is (a link's target, a directory's entries).
std::vector<std::string> entriesOf(const fs::path& dir) {
    std::vector<std::string> lines;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
        struct stat st;
        if (::lstat(e.path().c_str(), &st) != 0) continue;
        std::string line = e.path().filename().string() + " " + std::to_string(st.st_uid);
        if (S_ISLNK(st.st_mode)) {
            line += " -> " + fs::read_symlink(e.path(), ec).string();
        } else if (S_ISDIR(st.st_mode)) {
            std::vector<std::string> inside;
            for (const fs::directory_entry& i : fs::directory_iterator(e.path(), ec))
                inside.push_back(i.path().filename().string());
            std::sort(inside.begin(), inside.end());
            line += " {";
            for (const std::string& i : inside) line += " " + i;
            line += " }";
        } else {
            line += " file";
        }
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A test program run by itself, with TMPDIR naming a shared directory
// (sticky and open to all, as /tmp is), beside what another account
// (nobody) made there at that program's pid before it started: the run
// directory's name as a directory of its own or as a link to a directory of
// root's, and names beside it of both kinds; and the run directories of an
// ended process. The program's scratch directory lies in a run directory it
// made, root's and private, and each planted name is left as it was.
TEST(ScratchDirectory, TakesAndSweepsNothingAnotherAccountPlanted) {
    if (::geteuid() != 0) GTEST_SKIP() << "a second user needs root";
    const uid_t nobody = 65534;
    const std::string probe = std::string(KELVUN_BIN_DIR) + "/kelvun-scratch-probe";
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    ::waitpid(dead, nullptr, 0);
    const std::string stale = "kvtest." + std::to_string(dead);
    const std::string earlierStale = "kelvun-test-run." + std::to_string(dead);
    const std::string nobodys = " " + std::to_string(nobody);
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "the name a link to root's directory"
                            : "the name nobody's directory");
        const std::string here = testsupport::scratchDirectory("planted");
        ASSERT_FALSE(here.empty());
        const std::string shared = here + "/tmp";
        const std::string roots = here + "/roots";
        ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        ASSERT_EQ(::mkdir(roots.c_str(), 0700), 0);
        std::ofstream(roots + "/kept") << "root's\n";

        // All that the child does between its fork and its exec is ready
        // before the fork.
        const std::string environment = "TMPDIR=" + shared;
        char* const argv[] = {const_cast<char*>(probe.c_str()), nullptr};
        char* const envp[] = {const_cast<char*>(environment.c_str()), nullptr};
        // Nobody plants by names relative to the shared directory, entered as
        // root: the directories above it are root's alone.
        const std::string staleSuffixed = stale + ".abcdef", staleLinked = stale + ".linked";
        int toProbe[2], fromProbe[2];
        ASSERT_EQ(::pipe2(toProbe, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(fromProbe, O_CLOEXEC), 0);
        const pid_t program = ::fork();
        if (program == 0) {
            char own[PATH_MAX], ownSuffixed[PATH_MAX + 8], ownLinked[PATH_MAX + 8];
            std::snprintf(own, sizeof own, "kvtest.%d", ::getpid());
            std::snprintf(ownSuffixed, sizeof ownSuffixed, "%s.abcdef", own);
            std::snprintf(ownLinked, sizeof ownLinked, "%s.linked", own);
            const pid_t planter = ::fork();
            if (planter == 0) {
                const auto directory = [](const char* path) {
                    if (::mkdir(path, 0755) != 0) return false;
                    const std::string inner = std::string(path) + "/inner";
                    const int fd = ::open(inner.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                    return fd >= 0 && ::close(fd) == 0;
                };
                const bool planted =
                    ::chdir(shared.c_str()) == 0 && ::setgroups(0, nullptr) == 0 &&
                    ::setgid(nobody) == 0 && ::setuid(nobody) == 0 &&
                    (linked ? ::symlink(roots.c_str(), own) == 0 : directory(own)) &&
                    directory(ownSuffixed) && ::symlink(roots.c_str(), ownLinked) == 0 &&
                    directory(stale.c_str()) && directory(staleSuffixed.c_str()) &&
                    directory(earlierStale.c_str()) &&
                    ::symlink(roots.c_str(), staleLinked.c_str()) == 0;
                ::_exit(planted ? 0 : 1);
            }
            int status = -1;
            if (planter < 0 || ::waitpid(planter, &status, 0) != planter || status != 0)
                ::_exit(126);
            if (::dup2(toProbe[0], 0) < 0 || ::dup2(fromProbe[1], 1) < 0) ::_exit(126);
            ::execve(probe.c_str(), argv, envp);
            ::_exit(127);
        }
        ASSERT_GT(program, 0);
        ::close(toProbe[0]);
        ::close(fromProbe[1]);
        std::string said;
        char c;
        while (::read(fromProbe[0], &c, 1) == 1 && c != '\n') said += c;
        ::close(fromProbe[0]);
        int status = -1;
        if (said.empty()) {
            ::waitpid(program, &status, 0);
            FAIL() << "the program said nothing and ended with status " << status;
        }

        // While the program lives.
        const std::string own = "kvtest." + std::to_string(program);
        const fs::path scratch(said), ownRun = scratch.parent_path();
        EXPECT_TRUE(fs::is_directory(scratch)) << said;
        EXPECT_EQ(ownRun.parent_path(), fs::path(shared)) << said;
        EXPECT_EQ(ownRun.filename().string().rfind(own + ".", 0), 0u) << said;
        struct stat st;
        ASSERT_EQ(::lstat(ownRun.c_str(), &st), 0) << said;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0700u);

        ::close(toProbe[1]);
        ASSERT_EQ(::waitpid(program, &status, 0), program);
        EXPECT_EQ(status, 0);
        EXPECT_FALSE(fs::exists(fs::symlink_status(ownRun))) << said;
        std::vector<std::string> left = {
            own + nobodys + (linked ? " -> " + roots : " { inner }"),
            own + ".abcdef" + nobodys + " { inner }",
            own + ".linked" + nobodys + " -> " + roots,
            stale + nobodys + " { inner }",
            stale + ".abcdef" + nobodys + " { inner }",
            stale + ".linked" + nobodys + " -> " + roots,
            earlierStale + nobodys + " { inner }",
        };
        std::sort(left.begin(), left.end());
        EXPECT_EQ(entriesOf(shared), left);
        EXPECT_EQ(entriesOf(roots), std::vector<std::string>{"kept 0 file"});
    }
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
