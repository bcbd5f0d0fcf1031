// The whole server as make run starts it, logged in to at an address of its
// own host that is not the loopback's, and from hosts of their own (network
// namespaces joined to the server's by veth pairs): another local user's
// guesses at the host's address leave root's kelvun-tool run at that
// address its login, and a remote user who mistypes beside ten remote
// guessers filling the places of waiting logins has the mistype checked and
// the next, right login served. Needs root and the ip tool; skipped without
// them.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/messages_login.h"
#include "tests/cgi/program_run.h"
#include "tests/server/main/daemon_fixture.h"
#include "tests/support/loopback_port.h"
#include "tests/support/named_netns.h"
#include "tests/support/processes.h"
#include "tests/system/created_database.h"
#include "tests/system/host_address.h"
#include "tests/system/login_clients.h"
#include "tests/system/web_front.h"

namespace {

using kelvund::daemontest::Daemon;
using kelvund::daemontest::waitFor;
using systemtest::AsNobody;
using systemtest::hasLine;
using systemtest::HostAddress;
using systemtest::RawClient;

// The web server's places (max_connections as the suite's server keeps it).
constexpr std::size_t kWebPlaces = 32;

const char* const kPassword = "hostaddr-admin-pw";
const std::string kBin = KELVUN_BIN_DIR;

// The server's host, the guessers' host and the user's host, each a
// network namespace named after the test process, so that parallel runs
// never meet; the clients' hosts are joined to the server's by a veth pair
// each. The guessers' host has ten addresses, the user's one. All of it
// goes with the object; what a killed run left is removed by the next.
class RemoteHosts {
  public:
    static constexpr int kGuessers = 10;

    bool build() {
        std::vector<std::string> guessers;
        for (int g = 0; g < kGuessers; ++g) guessers.push_back(guesserAddress(g));
        return hosts_.add("s") && hosts_.add("g") && hosts_.add("u") &&
               hosts_.join("s", kGuessersNet + "1", "g", guessers) &&
               hosts_.join("s", kUserNet + "1", "u", {userAddress()});
    }

    std::string serverNs() const { return hosts_.name("s"); }
    std::string guessersNs() const { return hosts_.name("g"); }
    // The server's address on the guessers' link.
    static std::string serverForGuessers() { return kGuessersNet + "1"; }
    static std::string guesserAddress(int g) { return kGuessersNet + std::to_string(11 + g); }
    static std::string userAddress() { return kUserNet + "2"; }

    // A client on the guesser's or the user's host, connected to the
    // server's address on that host's link.
    std::unique_ptr<RawClient> guesser(int g, uint16_t port) const {
        return clientOn(hosts_.name("g"), port, guesserAddress(g), kGuessersNet + "1");
    }
    std::unique_ptr<RawClient> user(uint16_t port) const {
        return clientOn(hosts_.name("u"), port, userAddress(), kUserNet + "1");
    }

  private:
    static inline const std::string kGuessersNet = "10.77.1.";
    static inline const std::string kUserNet = "10.77.2.";

    static std::unique_ptr<RawClient> clientOn(const std::string& ns, uint16_t port,
                                               const std::string& source,
                                               const std::string& server) {
        const testsupport::InNamespace host(ns);
        if (!host.entered()) return nullptr;
        return std::make_unique<RawClient>(port, source, server);
    }

    testsupport::NamedHosts hosts_{"khadr"};
};

// Browsers on the guessers' host that each post a wrong login through the
// web server's login form, from the host's addresses in turn, read the
// answer and post the next at once, until the object goes.
class RemoteWebGuessers {
  public:
    RemoteWebGuessers(const RemoteHosts& hosts, uint16_t port, int count) {
        const std::string form = "kvtoken=&USERNAME=admin&PASSWD=wrong&TLD=";
        const std::string request =
            "POST /index.cgi?path=1 HTTP/1.1\r\nHost: " + RemoteHosts::serverForGuessers() +
            "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(form.size()) + "\r\nConnection: close\r\n\r\n" + form;
        const std::string ns = hosts.guessersNs();
        for (int t = 0; t < count; ++t)
            threads_.emplace_back([this, ns, port, t, request] {
                char buffer[4096];
                for (int round = 0; !stop_; ++round) {
                    int fd;
                    {
                        const testsupport::InNamespace host(ns);
                        if (!host.entered()) return;
                        fd = systemtest::connectFrom(
                            RemoteHosts::guesserAddress((t + round) % RemoteHosts::kGuessers), port,
                            RemoteHosts::serverForGuessers());
                    }
                    if (fd < 0) continue;
                    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
                        while (!stop_) {
                            pollfd p{fd, POLLIN, 0};
                            const int ready = ::poll(&p, 1, 200);
                            if (ready < 0 && errno != EINTR) break;
                            if (ready > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
                        }
                    }
                    ::close(fd);
                }
            });
    }
    ~RemoteWebGuessers() {
        stop_ = true;
        for (std::thread& t : threads_) t.join();
    }
    RemoteWebGuessers(const RemoteWebGuessers&) = delete;
    RemoteWebGuessers& operator=(const RemoteWebGuessers&) = delete;

  private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

class HostAddressLogins : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root, for interfaces, namespaces and another user";
        ASSERT_NO_FATAL_FAILURE(systemtest::setUpOnCreatedDatabase(d, kPassword, front.port()));
        d.setSetting("layout_conf",
                     "\"" + std::string(KELVUN_SOURCE_DIR) + "/scripts/layout.conf\"");
    }

    // Declared first: the server ends before its addresses and hosts go.
    std::unique_ptr<HostAddress> address;
    std::unique_ptr<RemoteHosts> hosts;
    Daemon d{Daemon::allPrograms()};
    testsupport::LoopbackPort front;
};

// Another local user (nobody) guesses at the host's address with the
// tools' origin text: a failure, then eleven at once, ten of them held on
// its key's wait and the eleventh refused. Its socket is found on this
// host, so the guesses are keyed by that user, not by the address: root's
// run of kelvun-tool at that address, with the same origin text, logs in
// and exits 0.
TEST_F(HostAddressLogins, AnotherLocalUsersGuessesAtAHostAddressLeaveRootsToolRunThere) {
    address = std::make_unique<HostAddress>();
    if (!address->make()) GTEST_SKIP() << "no interface for an address of this host can be made";
    ASSERT_NO_FATAL_FAILURE(systemtest::startServer(d));
    const std::string at = address->address();
    const uint16_t port = front.port();
    AsNobody nobody([port, at] {
        {
            RawClient first(port, at, at);
            if (!first.login("Kelvun Tool", "guess")) ::_exit(3);
            while (first.next(1) == nullptr && !first.closed()) {
            }
        }
        static std::vector<std::unique_ptr<RawClient>> held;
        for (int i = 0; i < 11; ++i) {
            held.push_back(std::make_unique<RawClient>(port, at, at));
            (void)held.back()->login("Kelvun Tool", "guess");
        }
    });
    ASSERT_TRUE(nobody.started());
    const std::string head = "Failed login attempt from Kelvun Tool (peer " + at;
    ASSERT_TRUE(waitFor([&] { return hasLine(d.log(), head, ": Wrong username/password"); }, 30))
        << d.log();
    ASSERT_TRUE(waitFor(
        [&] { return hasLine(d.log(), head, ": Too many logins wait for their check"); }, 30))
        << d.log();
    const auto r = cgitest::runProgram({kBin + "/kelvun-tool", "-s", at, "-p", std::to_string(port),
                                        "-l", "admin", "-P", kPassword, "listdomains", "."},
                                       {"PATH=/usr/bin:/bin"}, "", 60);
    EXPECT_EQ(r.status, 0) << r.out << r.err << d.log();
    EXPECT_TRUE(d.logHas("Failed login attempt from Kelvun Tool (peer " + at +
                         ", uid 65534) to domain  as admin: Wrong username/password"))
        << d.log();
    // The front end's lines reach the log through the daemon, which may
    // write them after the run has ended.
    EXPECT_TRUE(d.waitLog("Successful login from Kelvun Tool (peer " + at + ", uid " +
                          std::to_string(::geteuid()) + ") to domain . as admin"))
        << d.log();
    // The tool names the root domain ".", the guesses "": none of the run's
    // logins failed, nor was refused.
    EXPECT_FALSE(hasLine(d.log(), head, ") to domain . as admin: ")) << d.log();
}

// Ten guessers on a remote host, each at an address of its own, fail four
// times one after another, and then send ten wrong logins each, which their
// keys' waits (8 s now) hold: a hundred, every place of the held logins'
// share (a third of the 300 connections). Then a user on another remote
// host mistypes once and logs in right: the mistype is checked as a wrong
// password, and the right login, which its key's wait holds, takes a
// guesser's place and gets a session, its address holding none of the
// others' places.
TEST_F(HostAddressLogins, ARemoteUsersMistypeBesideTenRemoteGuessersIsCheckedAndItsLoginServed) {
    hosts = std::make_unique<RemoteHosts>();
    if (!hosts->build()) GTEST_SKIP() << "network namespaces cannot be made here";
    // Set, so that the guessers' hundred fill the share whatever the
    // default becomes.
    d.addSetting("socketio_max_connections = 300");
    ASSERT_NO_FATAL_FAILURE(systemtest::startServer(d, hosts->serverNs()));
    const uint16_t port = front.port();
    const int guessers = RemoteHosts::kGuessers;
    auto origin = [](int g) { return "guesser-" + std::to_string(g); };
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::unique_ptr<RawClient>> guesses;
        for (int g = 0; g < guessers; ++g) {
            guesses.push_back(hosts->guesser(g, port));
            ASSERT_NE(guesses.back(), nullptr);
            ASSERT_TRUE(guesses.back()->login(origin(g), "wrong-" + std::to_string(round)))
                << d.log();
        }
        for (const auto& guess : guesses) {
            EXPECT_EQ(guess->next(30), nullptr);
            ASSERT_TRUE(guess->closed()) << d.log();
        }
    }
    const std::time_t lastFailure = std::time(nullptr);
    std::vector<std::unique_ptr<RawClient>> held;
    for (int g = 0; g < guessers; ++g)
        for (int i = 0; i < 10; ++i) {
            held.push_back(hosts->guesser(g, port));
            ASSERT_NE(held.back(), nullptr);
            ASSERT_TRUE(held.back()->login(origin(g), "wrong")) << d.log();
        }
    // Only the first few failed checks of a second are written one by one:
    // the mistype comes in a later second than the guessers' last, so that
    // its line is written, and before their next, seconds away.
    ASSERT_TRUE(waitFor([&] { return std::time(nullptr) > lastFailure; }, 5));

    const std::string user = RemoteHosts::userAddress();
    {
        const std::unique_ptr<RawClient> mistype = hosts->user(port);
        ASSERT_NE(mistype, nullptr);
        ASSERT_TRUE(mistype->login("user-desk", "mistyped")) << d.log();
        EXPECT_EQ(mistype->next(30), nullptr);
        EXPECT_TRUE(mistype->closed()) << d.log();
    }
    const std::unique_ptr<RawClient> right = hosts->user(port);
    ASSERT_NE(right, nullptr);
    ASSERT_TRUE(right->login("user-desk", kPassword)) << d.log();
    EXPECT_NE(dynamic_cast<protocol::NewSessionResp*>(right->next(30).get()), nullptr) << d.log();

    // The front end's lines reach the log through the daemon, which may
    // write them after the client has its answer.
    const std::string head = "Failed login attempt from user-desk (peer " + user + ")";
    auto logged = [&](const std::string& from, const std::string& tail) {
        return waitFor([&] { return hasLine(d.log(), from, tail); }, 30);
    };
    EXPECT_TRUE(logged(head, " as admin: Wrong username/password")) << d.log();
    EXPECT_TRUE(logged("Successful login from user-desk (peer " + user + ")", " as admin"))
        << d.log();
    // The share was full: the right login took the latest place of a
    // guesser's address.
    EXPECT_TRUE(
        logged("Failed login attempt from guesser-", ": Too many logins wait for their check"))
        << d.log();
    // Whatever the front end logged before the success is in the log now.
    EXPECT_FALSE(hasLine(d.log(), head, ": Too many logins wait")) << d.log();
}

// 64 browsers on a remote host post wrong logins through the web server's
// login form from its ten addresses, each posting the next as soon as it
// has its answer: the front end holds their logins on their addresses'
// waits, so the login programs at work fill every place of the web server
// (the rest of the crowd waits beyond them, or is refused).
// Root's browser on the server's own host still gets the login page, logs
// in and gets its session's overview: a remote address holds only its
// share of the places, and a local user its own.
TEST_F(HostAddressLogins, RemoteWrongLoginsThroughTheWebLeaveRootsBrowserOnTheHostIn) {
    hosts = std::make_unique<RemoteHosts>();
    if (!hosts->build()) GTEST_SKIP() << "network namespaces cannot be made here";
    ASSERT_NO_FATAL_FAILURE(systemtest::startServer(d, hosts->serverNs()));
    std::unique_ptr<systemtest::WebFront> web;
    {
        const testsupport::InNamespace host(hosts->serverNs());
        ASSERT_TRUE(host.entered());
        web = std::make_unique<systemtest::WebFront>(front.port());
    }
    const uint16_t port = web->port();
    RemoteWebGuessers crowd(*hosts, port, 64);
    ASSERT_TRUE(waitFor(
        [&] {
            static const std::regex full(
                "Cannot accept new connection from: 10\\.|[1-9][0-9]* refused at the maximum");
            return testsupport::runningChildren(web->pid(), "index.cgi").size() >= kWebPlaces ||
                   std::regex_search(web->log(), full);
        },
        60))
        << web->log();

    const testsupport::InNamespace host(hosts->serverNs());
    ASSERT_TRUE(host.entered());
    const systemtest::Page form = systemtest::fetch(port, "127.0.0.1", "/index.cgi", "", 60);
    ASSERT_TRUE(form.whole && form.status() == "HTTP/1.1 200 OK" &&
                form.raw.find("PASSWD") != std::string::npos)
        << form.raw << web->log();
    const std::string session = web->login("127.0.0.1", kPassword, 60);
    ASSERT_FALSE(session.empty()) << web->log();
    const systemtest::Page overview = web->overview("127.0.0.1", session, 60);
    EXPECT_TRUE(systemtest::WebFront::served(overview)) << overview.raw << web->log();
}

}  // namespace
