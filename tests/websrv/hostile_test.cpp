// The web server as `make run` starts it (its own port, the default limits,
// the build's client files and CGI programs, a live daemon behind them)
// under clients that mean harm: a crowd trickling request heads, a flood of
// chunked bodies, framings a proxy could read otherwise, and requests that
// aim at the CGI programs' parsers. Each case shows the bound it keeps.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/served_stack.h"
#include "webserver_harness.h"

namespace {

namespace fs = std::filesystem;
using webtest::Client;

const char* const kPassword = "hostile-edge";

std::string get(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

// A number of kB from the server's /proc status ("VmHWM", "VmRSS").
long statusKiB(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    return -1;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The head of an answer, one entry a line.
std::vector<std::string> headLines(const Client::Response& r) {
    std::vector<std::string> lines;
    const std::string head = r.raw.substr(0, r.raw.find("\r\n\r\n"));
    std::istringstream in(head);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

class HostileClients : public servedstack::ServedTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startServers(kPassword));
        // As scripts/run-server lays var/www out: the client files and the
        // programs of the build, a registry naming the daemon's front end.
        const std::string web = std::string(KELVUN_BIN_DIR) + "/../web";
        for (const auto& entry : fs::directory_iterator(web))
            fs::create_symlink(entry.path(), site_.html + entry.path().filename().string());
        for (const char* program : {"index.cgi", "graphimage.cgi", "query.cgi"})
            fs::create_symlink(std::string(KELVUN_BIN_DIR) + "/" + program, site_.cgi + program);
        fs::create_directories(site_.root + "/registry/user");
        std::ofstream(site_.root + "/registry/user/KVWeb.ini")
            << "[SOFTWARE\\Kelvun\\KVWeb]\nserver_list = sz:" << serverAddress() << "\n";
        // The settings of scripts/webserver.conf: nothing but the places.
        web_ = std::make_unique<webtest::Server>(
            site_, std::vector<std::string>{},
            std::vector<std::string>{"KELVUN_REGISTRY_DIR=" + site_.root + "/registry"});
    }

    void TearDown() override {
        if (!web_) return;
        const std::string log = web_->log();
        // A program that ended by a signal leaves its runtime's last words in
        // the log (its standard error goes there).
        for (const char* word : {"terminate called", "Sanitizer", "Aborted", "Segmentation"})
            EXPECT_EQ(log.find(word), std::string::npos) << word << "\n" << log;
        EXPECT_EQ(web_->stop(), 0) << log;
        ServedTest::TearDown();
    }

    // One request on a connection of its own, its answer read.
    Client::Response ask(const std::string& request, int seconds = 60) {
        Client c(web_->port());
        EXPECT_TRUE(c.send(request));
        Client::Response r;
        EXPECT_TRUE(c.read(r, seconds)) << request.substr(0, 80);
        return r;
    }

    // Logs in with the login form as a browser posts it; the session
    // cookie's "name=value".
    std::string logIn() {
        const std::string body =
            "kvtoken=&USERNAME=admin&PASSWD=" + std::string(kPassword) + "&TLD=";
        const Client::Response r =
            ask("POST /index.cgi?path=1 HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                "application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
        const std::string name = "KelvunSession" + serverAddress();
        for (const std::string& line : headLines(r)) {
            if (line.rfind("Set-Cookie: " + name + "=", 0) != 0) continue;
            const std::string rest = line.substr(12);
            return rest.substr(0, rest.find(';'));
        }
        ADD_FAILURE() << "no session cookie: " << r.raw;
        return "";
    }

    webtest::Site site_;
    std::unique_ptr<webtest::Server> web_;
};

// 32 clients (the default max_connections) hold connections open with half
// a request head each and keep trickling bytes: a new client still gets the
// login page, and the ones that waited longest give way.
TEST_F(HostileClients, TricklingClientsDoNotKeepANewClientOut) {
    std::vector<std::unique_ptr<Client>> crowd;
    for (int i = 0; i < 32; ++i) {
        crowd.push_back(std::make_unique<Client>(web_->port()));
        ASSERT_TRUE(crowd.back()->send("GET /index.cgi?path=1 HTTP/1.1\r\nHost: localhost\r\n"));
    }
    const auto deadline = webtest::Clock::now() + std::chrono::seconds(60);
    while (count(web_->log(), "Accepted connection from") < 32 && webtest::Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(count(web_->log(), "Accepted connection from"), 32u) << web_->log();
    for (auto& c : crowd) ASSERT_TRUE(c->send("X-Trickle: 1\r\n"));

    const Client::Response r = ask(get("/index.cgi?path=1.1"));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK") << r.raw;
    EXPECT_NE(r.body.find("<title>Kelvun 3.8.0-5153 - Login</title>"), std::string::npos);
    EXPECT_TRUE(web_->waitForLog("that waited longest for a request, for a new client"));
    EXPECT_EQ(web_->log().find("Already at maximum allowed connections"), std::string::npos);
}

// 32 clients post large chunked bodies to a program and 32 to a static file,
// each sending up to 4 MiB: the program's are refused at once (411), the
// file's are never read, and the server's peak memory grows by less than
// 16 MiB (it held each chunk whole, 128 MiB for these, before).
TEST_F(HostileClients, AChunkedFloodDoesNotRaiseTheServersMemory) {
    // One answer first, so that what the server sets up once is not counted.
    ASSERT_EQ(ask(get("/kelvun.css")).statusLine, "HTTP/1.1 200 OK");
    const long before = statusKiB(web_->pid(), "VmHWM");
    ASSERT_GT(before, 0);
    std::vector<std::unique_ptr<Client>> flood;
    std::vector<std::thread> senders;
    for (int i = 0; i < 64; ++i) {
        const std::string target = i % 2 == 0 ? "/index.cgi?path=1" : "/kelvun.css";
        flood.push_back(std::make_unique<Client>(web_->port()));
        Client* c = flood.back().get();
        ASSERT_TRUE(c->send("POST " + target +
                            " HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "ffffff\r\n"));
        senders.emplace_back([c] {
            const std::string piece(65536, 'z');
            for (int k = 0; k < 64 && c->send(piece); ++k) {
            }
        });
    }
    for (std::size_t i = 0; i < flood.size(); ++i) {
        Client::Response r;
        ASSERT_TRUE(flood[i]->read(r)) << i;
        EXPECT_EQ(r.statusLine, i % 2 == 0 ? "HTTP/1.1 411 Length Required" : "HTTP/1.1 200 OK")
            << i;
        EXPECT_TRUE(flood[i]->closedBy(60)) << i;
    }
    flood.clear();  // the senders' next writes fail
    for (std::thread& t : senders) t.join();
    const long after = statusKiB(web_->pid(), "VmHWM");
    EXPECT_LT(after - before, 16 * 1024) << before << " kB before, " << after << " kB after";
    EXPECT_EQ(web_->log().find("GET /index.cgi?path=1.1"), std::string::npos);
}

// A body framed so that a proxy in front could read it otherwise carries a
// second request: the framing is refused (400, or 501 for an unknown
// coding), the connection closes, and the smuggled request never runs.
TEST_F(HostileClients, SmuggledRequestsAreRefusedAndRunNothing) {
    struct Case {
        const char* what;
        std::string fields;   // before the blank line
        std::string framing;  // the body's start before the smuggled request
        const char* status;
    };
    const Case cases[] = {
        {"two Transfer-Encoding fields",
         "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n", "400"},
        {"a blank before the colon", "Content-Length : 60\r\n", "", "400"},
        {"a coding list ending in chunked", "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n",
         "501"},
        {"a field line without a colon", "Content-Length\r\n", "", "400"},
        {"a chunk size of a carriage return", "Transfer-Encoding: chunked\r\n", "\r\r\n\r\n",
         "400"},
        {"a chunk size with a blank and 0x", "Transfer-Encoding: chunked\r\n", " 0x0\r\n\r\n",
         "400"},
        {"a negative chunk size", "Transfer-Encoding: chunked\r\n", "-1\r\n\r\n", "400"},
        {"two Content-Length fields", "Content-Length: 0\r\nContent-Length: 60\r\n", "", "400"},
        {"Content-Length beside chunked", "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n",
         "0\r\n\r\n", "400"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string marker = "smuggled" + std::to_string(++n);
        Client client(web_->port());
        ASSERT_TRUE(client.send("POST /kelvun.css HTTP/1.1\r\nHost: localhost\r\n" + c.fields +
                                "\r\n" + c.framing + get("/index.cgi?path=1.1&" + marker)));
        Client::Response r;
        ASSERT_TRUE(client.read(r)) << c.what;
        EXPECT_EQ(r.statusLine.substr(9, 3), c.status) << c.what << "\n" << r.raw;
        EXPECT_TRUE(client.closedBy(60)) << c.what;
        EXPECT_EQ(web_->log().find(marker), std::string::npos) << c.what << "\n" << web_->log();
    }
}

}  // namespace
