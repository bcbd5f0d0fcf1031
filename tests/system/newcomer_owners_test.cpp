// The whole server as make run starts it, every real program on a created
// database: twenty other local accounts each hold thirty silent connections
// to the front end, from the loopback or from an address of this host that
// is not the loopback's, and open the next at once when one is closed, so
// that the places of the connections still negotiating are all held and
// newcomers take one another's. Root's kelvun-tool, its every write held
// back as a busy machine's client's are, still logs in at each run: the
// front end shares those places by a local peer's account, not by the
// address all the accounts connect from. Needs root; skipped without it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/cgi/program_run.h"
#include "tests/server/main/daemon_fixture.h"
#include "tests/support/loopback_port.h"
#include "tests/system/created_database.h"
#include "tests/system/host_address.h"
#include "tests/system/web_front.h"

namespace {

using kelvund::daemontest::Daemon;
using kelvund::daemontest::waitFor;

const char* const kPassword = "newcomer-owners-pw";
const std::string kBin = KELVUN_BIN_DIR;

// Accounts of their own (no passwd entry is needed), one child process
// each, every one holding its silent connections to the port at the
// address from that address; a connection the front end closes, or whose
// connect fails, is begun again at once. Until the object goes.
class SilentAccounts {
  public:
    static constexpr int kAccounts = 20;
    static constexpr int kConnections = 30;
    static constexpr uid_t kFirstUid = 61000;

    SilentAccounts(uint16_t port, const std::string& address) {
        for (int a = 0; a < kAccounts; ++a) {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) return;
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(fds[1]);
                const uid_t id = kFirstUid + static_cast<uid_t>(a);
                if (::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0) ::_exit(2);
                hold(port, address, fds[0]);
            }
            ::close(fds[0]);
            if (pid < 0) {
                ::close(fds[1]);
                return;
            }
            children_.push_back({pid, fds[1]});
        }
    }
    ~SilentAccounts() {
        for (const Child& c : children_) ::close(c.end);
        for (const Child& c : children_) ::waitpid(c.pid, nullptr, 0);
    }
    SilentAccounts(const SilentAccounts&) = delete;
    SilentAccounts& operator=(const SilentAccounts&) = delete;
    bool started() const { return children_.size() == kAccounts; }

  private:
    struct Child {
        pid_t pid;
        int end;
    };

    // A connection to the port at the address from the address, begun
    // without waiting for it: one the front end's full backlog holds back
    // keeps no other from being opened again meanwhile. -1 when it cannot
    // be begun.
    static int begin(uint16_t port, const std::string& address) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        if (::inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1) {
            ::close(fd);
            return -1;
        }
        sockaddr_in from = at;
        from.sin_port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 &&
             errno != EINPROGRESS)) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // The child's loop: its connections, each watched for its connect's
    // end and then for its close, and the end of the test's pipe, whose
    // close ends it.
    [[noreturn]] static void hold(uint16_t port, const std::string& address, int stop) {
        std::vector<pollfd> watched(kConnections + 1, pollfd{-1, 0, 0});
        watched[0] = {stop, POLLIN, 0};
        char buffer[4096];
        for (;;) {
            for (pollfd& p : watched)
                if (p.fd < 0) p = {begin(port, address), POLLOUT, 0};
            if (::poll(watched.data(), watched.size(), 200) < 0 && errno != EINTR) ::_exit(3);
            if (watched[0].revents != 0) ::_exit(0);
            for (int c = 1; c <= kConnections; ++c) {
                pollfd& p = watched[c];
                if (p.fd < 0 || p.revents == 0) continue;
                bool gone = false;
                if (p.events == POLLOUT) {
                    int error = 0;
                    socklen_t size = sizeof error;
                    gone =
                        ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0;
                    p.events = POLLIN;
                } else {
                    gone = ::recv(p.fd, buffer, sizeof buffer, 0) <= 0 && errno != EAGAIN;
                }
                if (gone) {
                    ::close(p.fd);
                    p.fd = -1;
                }
            }
        }
    }

    std::vector<Child> children_;
};

class NewcomerOwners : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the crowd as other accounts";
        ASSERT_NO_FATAL_FAILURE(systemtest::setUpOnCreatedDatabase(d, kPassword, front.port()));
        d.setSetting("layout_conf",
                     "\"" + std::string(KELVUN_SOURCE_DIR) + "/scripts/layout.conf\"");
    }

    // Starts the crowd at the address and waits until the front end has
    // closed negotiating connections for newcomers: every place of theirs
    // is held.
    void crowdAt(const std::string& address) {
        crowd = std::make_unique<SilentAccounts>(front.port(), address);
        ASSERT_TRUE(crowd->started());
        ASSERT_TRUE(waitFor(
            [&] {
                static const std::regex displaced(
                    "newcomers refused, [1-9][0-9]* negotiating connections closed for newcomers");
                return std::regex_search(d.log(), displaced);
            },
            60))
            << d.log();
    }

    // A connect of root's that finds the front end's listen queue full (the
    // crowd refills it whenever the front end's thread falls behind) waits
    // on the kernel's SYN retries, 1, 3, 7, 15 and 31 s on: each try is given
    // past the fifth of them.
    static constexpr int kTrySeconds = 75;

    // Root's kelvun-tool at the address, every write to its connection held
    // back 30 ms: it logs in and lists the domains at each of 20 runs.
    void rootsSlowToolLogsInAt(const std::string& address) {
        for (int run = 0; run < 20; ++run) {
            const auto r = cgitest::runProgram(
                {kBin + "/kelvun-tool", "-s", address, "-p", std::to_string(front.port()), "-l",
                 "admin", "-P", kPassword, "listdomains", "."},
                {"PATH=/usr/bin:/bin", "LD_PRELOAD=" + kBin + "/libkelvun-slow-writes.so",
                 "KELVUN_SLOW_WRITES_MS=30", "ASAN_OPTIONS=verify_asan_link_order=0"},
                "", kTrySeconds);
            EXPECT_EQ(r.status, 0) << "run " << run << ": " << r.out << r.err;
        }
    }

    // Root's browser logs in through the suite's web server, whose
    // program's own connection to the front end negotiates beside the
    // crowd's, at each of ten tries.
    void rootsBrowserLogsIn() {
        systemtest::WebFront web(front.port());
        for (int run = 0; run < 10; ++run)
            EXPECT_EQ(web.browserGetsIn("127.0.0.1", kPassword, kTrySeconds), "")
                << "run " << run;
    }

    // Declared first: the server ends before its address goes.
    std::unique_ptr<systemtest::HostAddress> hostAddress;
    Daemon d{Daemon::allPrograms()};
    testsupport::LoopbackPort front;
    // Declared last: the crowd goes before the server.
    std::unique_ptr<SilentAccounts> crowd;
};

TEST_F(NewcomerOwners, AccountsCrowdingTheLoopbackLeaveRootsSlowToolIn) {
    ASSERT_NO_FATAL_FAILURE(systemtest::startServer(d));
    ASSERT_NO_FATAL_FAILURE(crowdAt("127.0.0.1"));
    rootsSlowToolLogsInAt("127.0.0.1");
}

// Beside the same crowds root's browser logs in.
TEST_F(NewcomerOwners, AccountsCrowdingTheLoopbackLeaveRootsBrowserLoginIn) {
    ASSERT_NO_FATAL_FAILURE(systemtest::startServer(d));
    ASSERT_NO_FATAL_FAILURE(crowdAt("127.0.0.1"));
    rootsBrowserLogsIn();
}

TEST_F(NewcomerOwners, AccountsCrowdingAHostAddressLeaveRootsBrowserLoginIn) {
    hostAddress = std::make_unique<systemtest::HostAddress>();
    if (!hostAddress->make())
        GTEST_SKIP() << "no interface for an address of this host can be made";
    ASSERT_NO_FATAL_FAILURE(systemtest::startServer(d));
    ASSERT_NO_FATAL_FAILURE(crowdAt(hostAddress->address()));
    rootsBrowserLogsIn();
}

TEST_F(NewcomerOwners, AccountsCrowdingAHostAddressLeaveRootsSlowToolThereIn) {
    hostAddress = std::make_unique<systemtest::HostAddress>();
    if (!hostAddress->make())
        GTEST_SKIP() << "no interface for an address of this host can be made";
    ASSERT_NO_FATAL_FAILURE(systemtest::startServer(d));
    ASSERT_NO_FATAL_FAILURE(crowdAt(hostAddress->address()));
    rootsSlowToolLogsInAt(hostAddress->address());
}

}  // namespace
