// The whole server as make run starts it, every real program on a created
// database, the suite's web server with index.cgi in front: another local
// account's crowd of clients from loopback addresses it keeps changing
// fills the web server's places with requests begun, and root's browser still
// logs in through the login form and gets its session's page, since the
// web server counts a local client's places as its account's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/main/daemon_fixture.h"
#include "tests/support/loopback_port.h"
#include "tests/support/scratch.h"
#include "tests/system/created_database.h"
#include "tests/system/login_clients.h"
#include "tests/system/web_front.h"

namespace {

using Clock = std::chrono::steady_clock;
using kelvund::daemontest::Daemon;
using kelvund::daemontest::waitFor;
using systemtest::AsNobody;
using systemtest::connectFrom;
using systemtest::WebFront;

const char* const kPassword = "owners-admin-pw";

// Clients that each send what and read to the close, then do it again at
// once from the next of the thread's own loopback addresses (127.<block +
// thread / 50>.*.*); for two minutes at most.
void sendFromChangingAddresses(uint16_t port, int threads, int block, const std::string& what) {
    for (int t = 0; t < threads; ++t) {
        std::thread([port, t, block, what] {
            const auto end = Clock::now() + std::chrono::minutes(2);
            char buffer[4096];
            for (int round = 0; Clock::now() < end; ++round) {
                const std::string from = "127." + std::to_string(block + t / 50) + "." +
                                         std::to_string(t % 50 + 1) + "." +
                                         std::to_string(round % 250 + 1);
                const int fd = connectFrom(from, port);
                if (fd < 0) continue;
                if (::send(fd, what.data(), what.size(), MSG_NOSIGNAL) > 0) {
                    for (;;) {
                        pollfd p{fd, POLLIN, 0};
                        const int ready = ::poll(&p, 1, 1000);
                        if (ready < 0 && errno != EINTR) break;
                        if (ready <= 0) {
                            if (Clock::now() >= end) break;
                            continue;
                        }
                        if (::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
                    }
                }
                ::close(fd);
            }
        }).detach();
    }
}

// Clients that each hold a connection with the start of a request head,
// opening the next from another address once the server closes it.
void holdFromChangingAddresses(uint16_t port, int threads) {
    sendFromChangingAddresses(port, threads, 10, "GET /index.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n");
}

// Clients that each post a wrong login through the login form and read
// its answer, then post the next from another address: each address is an
// origin of its own to the front end, which holds each origin's logins on
// their wait, so that the web server's places fill with login programs at
// work.
void guessFromChangingAddresses(uint16_t port, int threads) {
    const std::string form = "kvtoken=&USERNAME=admin&PASSWD=wrong&TLD=";
    sendFromChangingAddresses(
        port, threads, 30,
        "POST /index.cgi?path=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(form.size()) + "\r\nConnection: close\r\n\r\n" + form);
}

class PlaceOwnersInServer : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(systemtest::setUpOnCreatedDatabase(d, kPassword, front.port()));
        d.setSetting("layout_conf",
                     "\"" + std::string(KELVUN_SOURCE_DIR) + "/scripts/layout.conf\"");
        d.start();
        ASSERT_TRUE(d.waitLog("All children up and running")) << d.log() << d.errors();
    }

    Daemon d{Daemon::allPrograms()};
    testsupport::LoopbackPort front;

    // Root's browser on 127.0.0.1 gets the login page, logs in through its
    // form and gets its session's overview, each at its first try.
    static void rootsBrowserGetsIn(WebFront& web) {
        EXPECT_EQ(web.browserGetsIn("127.0.0.1", kPassword, 60), "") << web.log();
    }
};

// 150 clients of another local account, each from loopback addresses it
// keeps changing, hold connections with requests begun and fill every
// place of the web server, opening the next at once; root's browser meanwhile gets the login
// page, logs in through its form and gets its session's overview, each at
// its first try.
TEST_F(PlaceOwnersInServer, AnotherAccountsCrowdFromChangingAddressesLeavesRootsBrowserIn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the crowd as another user";
    WebFront web(front.port());
    const uint16_t port = web.port();
    AsNobody crowd([port] { holdFromChangingAddresses(port, 150); });
    ASSERT_TRUE(crowd.started());
    ASSERT_TRUE(waitFor(
        [&] {
            // Every place is taken: clients give way to newcomers, or
            // newcomers are refused.
            static const std::regex full(
                "Closed the connection from 127\\.|Cannot accept new connection from: 127\\.|"
                "[1-9][0-9]* (refused at the maximum|closed that waited longest)");
            return std::regex_search(web.log(), full);
        },
        60))
        << web.log();

    rootsBrowserGetsIn(web);
}

// 64 clients of another local account post wrong logins through the login
// form, each from loopback addresses it keeps changing: the front end holds
// their logins, so the login programs at work fill every place of the web
// server. Root's browser still gets the login page, logs in and gets its
// session's overview: the other account holds only its share of the places.
TEST_F(PlaceOwnersInServer, AnotherAccountsWrongLoginsFromChangingAddressesLeaveRootsBrowserIn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the crowd as another user";
    WebFront web(front.port());
    const uint16_t port = web.port();
    AsNobody crowd([port] { guessFromChangingAddresses(port, 64); });
    ASSERT_TRUE(crowd.started());
    ASSERT_TRUE(waitFor(
        [&] {
            static const std::regex full(
                "Cannot accept new connection from: 127\\.|[1-9][0-9]* refused at the maximum");
            return std::regex_search(web.log(), full);
        },
        60))
        << web.log();

    rootsBrowserGetsIn(web);
}

}  // namespace
