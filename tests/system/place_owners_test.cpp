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
#include "tests/websrv/webserver_harness.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kelvund::daemontest::Daemon;
using kelvund::daemontest::waitFor;

const char* const kPassword = "owners-admin-pw";
const std::string kBin = KELVUN_BIN_DIR;

// A connection to the loopback port from the loopback source address;
// -1 when it cannot be made.
int connectFrom(const std::string& source, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request on a connection of its own from the source address: what
// came back before the server closed, or before the deadline.
struct Page {
    std::string raw;
    bool whole = false;  // the server closed within the deadline
    std::string status() const { return raw.substr(0, raw.find("\r\n")); }
};
Page fetch(uint16_t port, const std::string& source, const std::string& target,
           const std::string& form, int seconds) {
    Page page;
    const int fd = connectFrom(source, port);
    if (fd < 0) return page;
    const std::string request =
        (form.empty() ? "GET " : "POST ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
        (form.empty() ? std::string()
                      : "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                            std::to_string(form.size()) + "\r\n") +
        "Connection: close\r\n\r\n" + form;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        char buffer[16384];
        while (Clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                page.whole = n == 0;
                break;
            }
            page.raw.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return page;
}

// The suite's web server with the build's index.cgi and web files in front
// of the front end on the port, at its default 32 places.
class WebFront {
  public:
    explicit WebFront(uint16_t server) : server_(server) {
        for (const auto& entry : fs::directory_iterator(kBin + "/../web"))
            if (entry.is_regular_file())
                fs::copy_file(entry.path(), site_.html + entry.path().filename().string());
        fs::copy_file(kBin + "/index.cgi", site_.cgi + "index.cgi");
        const std::string registry = testsupport::scratchDirectory("owners-web");
        fs::create_directories(registry + "/user");
        std::ofstream(registry + "/user/KVWeb.ini")
            << "[SOFTWARE\\Kelvun\\KVWeb]\nserver_list = sz:127.0.0.1:" << server << "\n";
        web_ = std::make_unique<webtest::Server>(
            site_, std::vector<std::string>{"time_out = 120"},
            std::vector<std::string>{"KELVUN_REGISTRY_DIR=" + registry});
    }
    uint16_t port() const { return web_->port(); }
    std::string log() const { return web_->log(); }
    uint16_t server() const { return server_; }

  private:
    uint16_t server_;
    webtest::Site site_;
    std::unique_ptr<webtest::Server> web_;
};

// Runs the job as another local user (nobody, 65534) in a child process,
// which keeps what it started until this goes (or the test's process ends).
class AsNobody {
  public:
    explicit AsNobody(const std::function<void()>& job) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[1]);
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(2);
            job();
            char byte;
            while (::read(fds[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(fds[0]);
        end_ = fds[1];
    }
    ~AsNobody() {
        if (end_ >= 0) ::close(end_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    bool started() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
    int end_ = -1;
};

// Clients that each hold a connection with the start of a request head,
// and when the server closes it open the next from the next of the
// thread's own loopback addresses at once; for two minutes at most.
void holdFromChangingAddresses(uint16_t port, int threads) {
    const std::string start = "GET /index.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int t = 0; t < threads; ++t) {
        std::thread([port, t, start] {
            const auto end = Clock::now() + std::chrono::minutes(2);
            char buffer[4096];
            for (int round = 0; Clock::now() < end; ++round) {
                const std::string from = "127." + std::to_string(10 + t / 50) + "." +
                                         std::to_string(t % 50 + 1) + "." +
                                         std::to_string(round % 250 + 1);
                const int fd = connectFrom(from, port);
                if (fd < 0) continue;
                if (::send(fd, start.data(), start.size(), MSG_NOSIGNAL) > 0) {
                    // Held to the close.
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

    const Page form = fetch(port, "127.0.0.1", "/index.cgi", "", 60);
    ASSERT_TRUE(form.whole && form.status() == "HTTP/1.1 200 OK" &&
                form.raw.find("PASSWD") != std::string::npos)
        << form.raw << web.log();
    const Page login =
        fetch(port, "127.0.0.1", "/index.cgi?path=1",
              std::string("kvtoken=&USERNAME=admin&PASSWD=") + kPassword + "&TLD=", 60);
    std::smatch m;
    const std::regex cookie("Set-Cookie: KelvunSession127\\.0\\.0\\.1:" +
                            std::to_string(front.port()) + "=([0-9a-fA-F]+)");
    ASSERT_TRUE(std::regex_search(login.raw, m, cookie)) << login.raw << web.log();
    const Page overview =
        fetch(port, "127.0.0.1",
              "/index.cgi?path=1.1&server=127.0.0.1:" + std::to_string(front.port()) +
                  "&session_id=" + m[1].str(),
              "", 60);
    EXPECT_TRUE(overview.whole && overview.status() == "HTTP/1.1 200 OK" &&
                overview.raw.find("Root domain") != std::string::npos)
        << overview.raw << web.log();
}

}  // namespace
