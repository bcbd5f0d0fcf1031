// The web server as `make run` starts it (its own port, the default limits,
// the build's client files and CGI programs, a live daemon behind them)
// under clients that mean harm: a crowd trickling request heads, a flood of
// chunked bodies, framings a proxy could read otherwise, and requests that
// aim at the CGI programs' parsers. Each case shows the bound it keeps.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/pagepath.h"
#include "common/errors.h"
#include "common/units.h"
#include "crowds.h"
#include "protocol/grid_protocol.h"
#include "protocol/gui_protocol.h"
#include "protocol/messages_data.h"
#include "protocol/messages_login.h"
#include "protocol/string_io.h"
#include "tests/support/named_netns.h"
#include "tests/support/processes.h"
#include "tests/support/scratch.h"
#include "tests/support/served_stack.h"
#include "webserver_harness.h"

namespace {

namespace fs = std::filesystem;
using servedstack::decodePng;
using servedstack::Picture;
using servedstack::PutData;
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

// The connections the log tells of as accepted (with address, when not
// empty), as refused at the maximum and as closed when reading from them
// failed (of any address): those of their own lines, and those
// counted in the lines that stand for the many of a flood (which give no
// addresses: a case that counts them has only one address in a flood).
struct Told {
    uint64_t accepted = 0;
    uint64_t refused = 0;
    uint64_t readFailed = 0;
    uint64_t failed = 0;  // closed when answering them failed
    uint64_t summaries = 0;
    uint64_t mostSources = 0;  // the most sources one summary names for the accepted
};
Told toldConnections(const std::string& log, const std::string& address = "") {
    Told t;
    t.accepted = count(log, "Accepted connection from " + address);
    t.refused = count(log, "Cannot accept new connection from: " + address);
    t.readFailed = count(log, "Unable to read data from: ");
    t.failed = count(log, "Error handling connection ID ");
    static const std::regex summary(
        "Not logged one by one since the last such line: ([0-9]+) accepted connections, "
        "([0-9]+) refused at the maximum, ([0-9]+) closed that waited longest for a request, "
        "([0-9]+) closed that held their place longest, ([0-9]+) closed when reading from them "
        "failed, ([0-9]+) closed when answering them failed, [0-9]+ lines about their "
        "requests");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), summary);
         it != std::sregex_iterator(); ++it) {
        t.accepted += std::stoull((*it)[1]);
        t.refused += std::stoull((*it)[2]);
        t.readFailed += std::stoull((*it)[5]);
        t.failed += std::stoull((*it)[6]);
        ++t.summaries;
    }
    static const std::regex sources("; accepted: from ([0-9]+) source");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), sources);
         it != std::sregex_iterator(); ++it)
        t.mostSources = std::max<uint64_t>(t.mostSources, std::stoull((*it)[1]));
    return t;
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
        ASSERT_NO_FATAL_FAILURE(startServers(kPassword, {}, frontEndSettings()));
        // The settings of scripts/webserver.conf: nothing but the places.
        web_ = std::make_unique<webtest::Server>(site_, std::vector<std::string>{},
                                                 webcrowds::layOutSite(site_, serverAddress()));
    }

    // The daemon's settings beyond the test's own.
    virtual std::vector<std::pair<std::string, std::string>> frontEndSettings() const { return {}; }

    void TearDown() override {
        if (!web_) return;
        const std::string log = web_->log();
        // A program that ended by a signal leaves its runtime's last words in
        // the log (its standard error goes there).
        for (const char* word : {"terminate called", "Sanitizer", "Aborted", "Segmentation"})
            EXPECT_EQ(log.find(word), std::string::npos) << word << "\n" << log.substr(0, 20000);
        // A case may have stopped the server itself.
        if (web_->pid() > 0) {
            EXPECT_EQ(web_->stop(), 0) << log;
        }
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

    // The request with the session cookie of a login.
    Client::Response askLoggedIn(const std::string& method, const std::string& target,
                                 const std::string& cookie, const std::string& body = "",
                                 const std::string& type = "application/x-www-form-urlencoded") {
        std::string request =
            method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nCookie: " + cookie + "\r\n";
        if (method == "POST")
            request += "Content-Type: " + type +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        return ask(request + "\r\n" + body);
    }

    // A node with an HTTP check, through the client protocol; the check's id.
    std::string makeCheck(const std::string& name) {
        if (!session) openSession(kPassword);
        if (node_.empty())
            node_ = create(session->domainId(), "Node", {servedstack::text("name", "hostile")});
        const std::string id = create(node_ + ".0", "Check",
                                      {servedstack::text("remoteName", name),
                                       servedstack::prop("remoteType", 0x10004, uint32_t{1})});
        return id;
    }

    // Samples every minute over the last hour.
    void storeSamples(const std::string& id) {
        const int64_t now = ::time(nullptr);
        std::vector<protocol::DataInterval> intervals;
        for (int i = 61; i > 1; --i) {
            auto* c = new protocol::DataIntervalContinuous;
            c->start = static_cast<int32_t>(now - i * 60);
            c->end = c->start + 60;
            c->min = c->avg = c->max = 20 + (i % 7) * 10;
            c->ngood = 1;
            protocol::DataInterval interval;
            interval.data.reset(c);
            intervals.push_back(std::move(interval));
        }
        auto* put = new PutData(id, 5, std::move(intervals));
        session->send(*put);
        EXPECT_EQ(session->await(*put), 0) << d.log();
        put->release();
    }

    webtest::Site site_;
    std::unique_ptr<webtest::Server> web_;
    std::string node_;
};

const std::string kLoginTitle = "<title>Kelvun 3.8.0-5153 - Login</title>";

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
    while (toldConnections(web_->log()).accepted < 32 && webtest::Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(toldConnections(web_->log()).accepted, 32u) << web_->log();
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
    // A sender may still be in a write: shut the sockets so that its writes
    // fail at once, and free the clients only once every sender is done.
    for (const auto& c : flood) ::shutdown(c->fd(), SHUT_RDWR);
    for (std::thread& t : senders) t.join();
    flood.clear();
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

// A goto link whose query plants a header line, once and twice encoded, in
// a name and in a value: the redirect names every byte encoded, no header
// of the answer carries the planted line, and the browser's session cookie
// stays the one it has.
TEST_F(HostileClients, AGotoLinkPlantsNoHeaderLine) {
    const std::string cookie = logIn();
    ASSERT_FALSE(cookie.empty());
    const struct {
        const char* what;
        std::string gotoValue;  // as it stands in the URL
    } cases[] = {
        {"a value with a line end", "path%3D1.1%26x%3Da%0D%0ASet-Cookie%3A%20planted%3D1"},
        {"a name with a line end", "path%3D1.1%26x%0D%0ASet-Cookie%3A%20planted%3D1%3Dy"},
        {"a name with an encoded line end",
         "path%3D1.1%26x%250D%250ASet-Cookie%3A%2520planted%3D1%3Dy"},
        {"a value with an encoded line end",
         "path%3D1.1%26x%3Da%250D%250ASet-Cookie%3A%2520planted%3D1"},
        {"a bare line feed", "path%3D1.1%26x%3Da%0AX-Planted%3A%201"},
    };
    for (const auto& c : cases) {
        const Client::Response r =
            askLoggedIn("GET", "/index.cgi?path=1&goto=" + c.gotoValue, cookie);
        EXPECT_EQ(r.statusLine.substr(9, 1), "3") << c.what << "\n" << r.raw;
        const std::string location = webtest::header(r, "Location");
        EXPECT_NE(location.find("path=1.1"), std::string::npos) << c.what << "\n" << r.raw;
        EXPECT_NE(location.find("lanted"), std::string::npos) << c.what << "\n" << r.raw;
        for (const std::string& line : headLines(r)) {
            EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << c.what;
            EXPECT_NE(line.rfind("Set-Cookie: planted", 0), 0u) << c.what << "\n" << r.raw;
            EXPECT_NE(line.rfind("X-Planted", 0), 0u) << c.what << "\n" << r.raw;
            if (line.find("lanted") != std::string::npos) {
                EXPECT_EQ(line.rfind("Location: ", 0), 0u) << c.what << "\n" << r.raw;
            }
        }
    }
    // The session still answers the page: no cookie was replaced.
    const Client::Response page = askLoggedIn("GET", "/index.cgi?path=1.1", cookie);
    EXPECT_EQ(page.statusLine, "HTTP/1.1 200 OK") << page.raw;
    EXPECT_EQ(page.body.find(kLoginTitle), std::string::npos) << page.body;
}

// Before any login, a URL-encoded body of 16 MiB (the largest a program is
// handed) of tiny fields, the same name or distinct ones: index.cgi stops
// at its bound of 100,000 fields, so that it holds the body and at most
// that many fields of names up to 4 KiB (it took about 634 MB, or 1 GB of
// distinct names, before), and answers with its failure page.
TEST_F(HostileClients, ASixteenMebibyteFormIsRefusedWithTheFailurePage) {
    const std::size_t size = 16u * 1024 * 1024;
    std::string same;
    same.reserve(size);
    while (same.size() + 3 <= size) same += "a=&";
    std::string distinct;
    distinct.reserve(size);
    for (int n = 0;; ++n) {
        const std::string field = "f" + std::to_string(n) + "=&";
        if (distinct.size() + field.size() > size) break;
        distinct += field;
    }
    for (const std::string* body : {&same, &distinct}) {
        const Client::Response r =
            ask("POST /index.cgi?path=1 HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                "application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(body->size()) + "\r\n\r\n" + *body);
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK") << r.raw.substr(0, 2000);
        EXPECT_NE(r.body.find("More than 100000 form fields"), std::string::npos)
            << r.body.substr(0, 4000);
        EXPECT_EQ(r.body.find(kLoginTitle), std::string::npos);
    }
}

// A session id the server could never have given (2,100 hexadecimal
// digits), in the cookie or in the link, and a cookie header that another
// site on the host can plant: each is no session, and the answer is the
// login page, never a failure of the program.
TEST_F(HostileClients, AMalformedSessionOrCookieGetsTheLoginPage) {
    const std::string longId(2100, 'f');
    const std::string cookieName = "KelvunSession" + serverAddress();
    const struct {
        const char* what;
        std::string target;
        std::string cookie;  // "" for none
    } cases[] = {
        {"a long id in the cookie", "/index.cgi?path=1.1", cookieName + "=" + longId},
        {"a long id in the link", "/index.cgi?path=1.1&session_id=" + longId, ""},
        {"a long id in both", "/index.cgi?path=1.1&session_id=" + longId,
         cookieName + "=" + longId},
        {"a version field alone", "/index.cgi?path=1.1", "$Version=1"},
        {"a version field before a long id", "/index.cgi?path=1.1",
         "$Version=1; " + cookieName + "=" + longId},
    };
    for (const auto& c : cases) {
        const Client::Response r =
            ask(get(c.target, c.cookie.empty() ? "" : "Cookie: " + c.cookie + "\r\n"));
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK") << c.what << "\n" << r.raw;
        EXPECT_NE(r.body.find(kLoginTitle), std::string::npos) << c.what << "\n" << r.body;
        EXPECT_EQ(r.body.find("System Error"), std::string::npos) << c.what << "\n" << r.body;
    }
}

// ---- The edge under a second round of hostile clients ----
//
// Each case below runs a browser-like client from another loopback address
// (the login form, then the page it leads to) while the attack is on and
// once it is over, each answer within 2 s, and ends with SIGTERM stopping
// the server within 5 s, no child of it left a zombie.

// The children of the process and their states ('R', 'S', 'Z' ...).
std::map<pid_t, char> childStates(pid_t pid) {
    std::map<pid_t, char> states;
    std::error_code ignored;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        std::ifstream children(task.path() / "children");
        for (pid_t child = 0; children >> child;) {
            std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
            std::string line;
            std::getline(stat, line);
            const std::size_t name = line.rfind(')');
            if (name != std::string::npos && name + 2 < line.size()) states[child] = line[name + 2];
        }
    }
    return states;
}

std::size_t zombies(pid_t pid) {
    std::size_t n = 0;
    for (const auto& [child, state] : childStates(pid)) n += state == 'Z' ? 1 : 0;
    return n;
}

// What a program run as the web server runs it left, and its peak resident
// size (kB) read at its exit.
struct MeasuredRun {
    int status = -1;
    std::string out;
    long peakKiB = -1;
};

// Runs the program as the web server runs a CGI program (the environment
// alone, the body on standard input, the CGI directory as its working
// directory) and reads its peak resident size at its very end, when its
// memory is still there: traced, it stops on its way out. (The peak that
// waiting for it gives includes the memory of the process it was forked
// from.)
MeasuredRun runMeasured(const std::string& program, const std::vector<std::string>& env,
                        const std::string& body, const std::string& dir) {
    const std::string input = dir + "/measured.in", output = dir + "/measured.out";
    std::ofstream(input, std::ios::binary) << body;
    std::vector<std::string> argStrings{program}, envStrings = env;
    std::vector<char*> argv, envp;
    for (std::string& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        const int in = ::open(input.c_str(), O_RDONLY);
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open((dir + "/measured.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    MeasuredRun run;
    if (pid < 0) return run;
    // A program that hangs is ended after a minute.
    std::mutex m;
    std::condition_variable ended;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(m);
        if (!ended.wait_for(lock, std::chrono::seconds(60), [&] { return done; }))
            ::kill(pid, SIGKILL);
    });
    bool traced = false;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) {
            if (errno == EINTR) continue;
            break;
        }
        if (WIFEXITED(status)) {
            run.status = WEXITSTATUS(status);
            break;
        }
        if (WIFSIGNALED(status)) {
            run.status = 128 + WTERMSIG(status);
            break;
        }
        if (!WIFSTOPPED(status)) continue;
        long deliver = 0;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            run.peakKiB = statusKiB(pid, "VmHWM");
        } else if (WSTOPSIG(status) == SIGTRAP && !traced) {
            // The stop after its exec: from here on, stop at its exit.
            traced = true;
            ::ptrace(
                PTRACE_SETOPTIONS, pid, nullptr,
                reinterpret_cast<void*>(static_cast<long>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL)));
        } else {
            deliver = WSTOPSIG(status);
        }
        ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(deliver));
    }
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    ended.notify_all();
    watchdog.join();
    std::ifstream in(output, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    run.out = s.str();
    return run;
}

// How many connections wait in the accept queue of the loopback listener
// on the port; -1 when there is no such listener.
long acceptQueue(uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const std::size_t colon = local.find(':');
        if (state != "0A" || colon == std::string::npos ||
            std::stoul(local.substr(colon + 1), nullptr, 16) != port)
            continue;
        return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return -1;
}

// A multipart form of the fields, each its own part.
std::string multipartForm(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [name, value] : fields)
        body +=
            "--b\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    return body + "--b--\r\n";
}

const std::size_t kBody = 16u * 1024 * 1024;  // the largest body a program is handed

class HostileEdges : public HostileClients {
  protected:
    void TearDown() override {
        if (web_) {
            if (!HasFatalFailure()) {
                EXPECT_TRUE(browse("after the attack")) << web_->log();
            }
            // Every finished program is reaped.
            const auto deadline = webtest::Clock::now() + std::chrono::seconds(5);
            while (zombies(web_->pid()) != 0 && webtest::Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_EQ(zombies(web_->pid()), 0u);
            const std::string log = web_->log();
            for (const char* word : {"terminate called", "Sanitizer", "Aborted", "Segmentation"})
                EXPECT_EQ(log.find(word), std::string::npos) << word << "\n" << log;
            EXPECT_EQ(web_->stop(5), 0) << "SIGTERM did not stop the server within 5 s\n"
                                        << web_->log();
            web_.reset();
        }
        ServedTest::TearDown();
    }

    // The environment the web server gives a CGI program for a POST of
    // length bytes to /script?path=1; query.cgi's carries the session's
    // cookie, index.cgi's bodies come before any login.
    std::vector<std::string> programEnvironment(const std::string& script, const std::string& type,
                                                std::size_t length, const std::string& cookie) {
        return std::vector<std::string>{
            "PATH=/usr/bin:/bin", "KELVUN_REGISTRY_DIR=" + site_.root + "/registry",
            "GATEWAY_INTERFACE=CGI/1.1", "SERVER_PROTOCOL=HTTP/1.1", "SERVER_NAME=localhost",
            "SERVER_PORT=" + std::to_string(web_->port()), "REQUEST_METHOD=POST",
            "QUERY_STRING=path=1", "CONTENT_TYPE=" + type,
            "CONTENT_LENGTH=" + std::to_string(length), "REMOTE_ADDR=127.0.0.1",
            "HTTP_HOST=localhost",
            "HTTP_COOKIE=" + (script == "query.cgi" ? cookie : std::string()),
            "SCRIPT_NAME=/" + script,
            // The leak check at a sanitized program's exit stops it with
            // ptrace, which a traced program cannot take: it would end the
            // run with 1 whatever the program did.
            "ASAN_OPTIONS=detect_leaks=0"};
    }

    // A browser on another host: the login page, its form posted with the
    // administrator's password, and the page the login leads to, each
    // answered within 2 s. False, with the reason added to the test's
    // failures, when one is not.
    bool browse(const std::string& when) {
        auto askFrom = [&](const std::string& request, Client::Response& r) {
            Client c(web_->port(), "127.0.0.2");
            return c.send(request) && c.read(r, 2);
        };
        Client::Response login;
        if (!askFrom(get("/index.cgi"), login) ||
            login.body.find(kLoginTitle) == std::string::npos) {
            ADD_FAILURE() << when << ": no login page within 2 s\n" << login.raw.substr(0, 2000);
            return false;
        }
        servedstack::PostedForm form = servedstack::formAround(login.body, "PASSWD");
        form.value("USERNAME") = "admin";
        form.value("PASSWD") = kPassword;
        std::string body;
        for (const auto& [name, value] : form.fields)
            body += (body.empty() ? "" : "&") + cgi::urlEncode(name) + "=" + cgi::urlEncode(value);
        const std::string action = form.action.empty() ? "index.cgi" : form.action;
        Client::Response posted;
        if (!askFrom("POST /" + servedstack::unescape(action) +
                         " HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                         "application/x-www-form-urlencoded\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body,
                     posted)) {
            ADD_FAILURE() << when << ": the login was not answered within 2 s";
            return false;
        }
        const std::string cookie =
            "KelvunSession" + serverAddress() + "=" +
            servedstack::cookieValue(posted.raw, "KelvunSession" + serverAddress());
        std::string page = posted.body;
        if (posted.statusLine.substr(9, 1) == "3") {
            const std::string location = webtest::header(posted, "Location");
            const std::size_t path = location.find("index.cgi");
            Client::Response next;
            if (path == std::string::npos ||
                !askFrom(get("/" + location.substr(path), "Cookie: " + cookie + "\r\n"), next)) {
                ADD_FAILURE() << when << ": the page after the login was not answered within 2 s\n"
                              << posted.raw;
                return false;
            }
            page = next.body;
        }
        if (page.find(kLoginTitle) != std::string::npos ||
            page.find(">Overview<") == std::string::npos) {
            ADD_FAILURE() << when << ": the login led to no overview\n" << page.substr(0, 3000);
            return false;
        }
        return true;
    }
};

// Field lines that a proxy in front could end, or name, otherwise than the
// server would carry a request in their body: each is refused with 400, the
// connection closes, and the request behind it never runs.
TEST_F(HostileEdges, FieldLinesAProxyCouldReadOtherwiseRunNothing) {
    const struct {
        const char* what;
        std::string fields;
    } cases[] = {
        {"a NUL in the name", std::string("Content-Length\0: 62\r\n", 21)},
        {"a NUL in a value", std::string("X-A: b\0Content-Length: 62\r\n", 27)},
        {"a bare CR in a value", "X-A: b\rContent-Length: 62\r\n"},
        {"two CRs before the line feed", "X-A: b\r\r\nContent-Length: 62\r\n"},
        {"an escape in a value", "X-A: \x1b[2J\r\nContent-Length: 62\r\n"},
        {"a vertical tab after the colon",
         "Content-Length:\x0b"
         "62\r\n"},
        {"a control byte in a continued line", "X-A: b\r\n \x01\r\nContent-Length: 62\r\n"},
        {"a length folded into the line before", "X-A: b\r\n Content-Length: 62\r\n"},
        {"a length folded with a tab", "X-A: b\r\n\tContent-Length: 62\r\n"},
        {"an empty name", ": b\r\nContent-Length: 62\r\n"},
        {"a name that is no token", "Content-Length(x): 62\r\n"},
    };
    std::vector<std::unique_ptr<Client>> clients;
    int n = 0;
    for (const auto& c : cases) {
        clients.push_back(std::make_unique<Client>(web_->port()));
        ASSERT_TRUE(clients.back()->send(
            "POST /index.cgi?path=1 HTTP/1.1\r\nHost: localhost\r\n" + c.fields + "\r\n" +
            get("/index.cgi?path=1.1&fieldline" + std::to_string(++n))))
            << c.what;
    }
    EXPECT_TRUE(browse("during the attack"));
    n = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const std::string marker = "fieldline" + std::to_string(++n);
        Client::Response r;
        ASSERT_TRUE(clients[i]->read(r)) << cases[i].what;
        EXPECT_EQ(r.statusLine, "HTTP/1.1 400 Bad Request") << cases[i].what << "\n" << r.raw;
        EXPECT_TRUE(clients[i]->closedBy(60)) << cases[i].what;
        EXPECT_EQ(web_->log().find(marker), std::string::npos) << cases[i].what << "\n"
                                                               << web_->log();
    }
}

// reportdisplay.cgi and query.cgi under an address whose page path cannot
// be read: each answers its page with the reason, never an answer without
// a page.
TEST_F(HostileEdges, ReportAndQueryProgramsAnswerAnUnreadablePathWithTheirPage) {
    const std::string cookie = logIn();
    ASSERT_FALSE(cookie.empty());
    const struct {
        const char* what;
        std::string request;
        const char* reason;
    } cases[] = {
        {"reportdisplay.cgi, an element of 2^32 + 1",
         get("/reportdisplay.cgi?path=1.4294967297&rep_inst=1.1", "Cookie: " + cookie + "\r\n"),
         "Invalid pagepath"},
        {"reportdisplay.cgi, two dots",
         get("/reportdisplay.cgi?path=1..2", "Cookie: " + cookie + "\r\n"), "Malformed pagepath"},
        {"query.cgi, an element of 2^32 + 1",
         "POST /query.cgi?path=1.4294967297 HTTP/1.1\r\nHost: localhost\r\nCookie: " + cookie +
             "\r\nContent-Type: text/xml\r\nContent-Length: 8\r\n\r\n<node/>\n",
         "Invalid pagepath"},
        {"query.cgi, a GET with two dots", get("/query.cgi?path=1..2"), "Malformed pagepath"},
    };
    std::vector<std::unique_ptr<Client>> clients;
    for (const auto& c : cases) {
        clients.push_back(std::make_unique<Client>(web_->port()));
        ASSERT_TRUE(clients.back()->send(c.request)) << c.what;
    }
    EXPECT_TRUE(browse("during the attack"));
    for (std::size_t i = 0; i < clients.size(); ++i) {
        Client::Response r;
        ASSERT_TRUE(clients[i]->read(r, 60)) << cases[i].what;
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK") << cases[i].what << "\n" << r.raw;
        EXPECT_EQ(webtest::header(r, "content-type"), "text/html") << cases[i].what << "\n"
                                                                   << r.raw;
        EXPECT_EQ(r.body, std::string("Could not connect to Kelvun Server: ") + cases[i].reason)
            << cases[i].what;
    }
    EXPECT_EQ(web_->log().find("Didn't set a Content-Type"), std::string::npos) << web_->log();
}

// One field of nearly the whole body: index.cgi before any login and
// query.cgi logged in refuse it with their pages' errors as it grows past
// its bound, while four such bodies are under way, and neither program's
// peak resident size reaches twice the body (85 MB and 119 MB before), nor
// does index.cgi's for a body of fields just within the bound.
TEST_F(HostileEdges, OneHugeFieldIsRefusedBeforeItIsCopied) {
    const std::string cookie = logIn();
    ASSERT_FALSE(cookie.empty());
    const std::string head = multipartForm({{"USERNAME", ""}});
    const std::string hugeForm =
        multipartForm({{"USERNAME", std::string(kBody - head.size(), 'u')}});
    ASSERT_EQ(hugeForm.size(), kBody);
    const std::string xmlHead = "<check name=''/>\n";
    const std::string hugeQuery =
        "<check name='" + std::string(kBody - xmlHead.size(), 'q') + "'/>\n";
    ASSERT_EQ(hugeQuery.size(), kBody);
    const std::string formRefusal = "Mime Parse error: A part of more than 8388608 bytes";
    const std::string queryRefusal =
        "Error parsing query: Request asks for too much: a name or value of more than 262144 "
        "bytes";

    std::vector<std::unique_ptr<Client>> posters;
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i) {
        const bool form = i % 2 == 0;
        posters.push_back(std::make_unique<Client>(web_->port()));
        Client* c = posters.back().get();
        const std::string request =
            form ? "POST /index.cgi?path=1 HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                   "multipart/form-data; boundary=b\r\nContent-Length: " +
                       std::to_string(kBody) + "\r\n\r\n"
                 : "POST /query.cgi HTTP/1.1\r\nHost: localhost\r\nCookie: " + cookie +
                       "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(kBody) +
                       "\r\n\r\n";
        ASSERT_TRUE(c->send(request));
        senders.emplace_back(
            [c, &hugeForm, &hugeQuery, form] { (void)c->send(form ? hugeForm : hugeQuery); });
    }
    EXPECT_TRUE(browse("during the attack"));
    for (std::size_t i = 0; i < posters.size(); ++i) {
        Client::Response r;
        EXPECT_TRUE(posters[i]->read(r, 120)) << i;
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK") << i << "\n" << r.raw.substr(0, 2000);
        EXPECT_NE(r.body.find(i % 2 == 0 ? formRefusal : queryRefusal), std::string::npos)
            << i << "\n"
            << r.body.substr(0, 2000);
    }
    for (const auto& c : posters) ::shutdown(c->fd(), SHUT_RDWR);
    for (std::thread& t : senders) t.join();
    posters.clear();

    // The programs' own peaks, each run as the web server runs it.
    auto cgiEnvironment = [&](const std::string& script, const std::string& type,
                              std::size_t length) {
        return programEnvironment(script, type, length, cookie);
    };
    const std::string within = multipartForm(
        {{"f1", std::string(kBody / 2 - 200, 'v')}, {"f2", std::string(kBody / 2 - 200, 'w')}});
    ASSERT_LE(within.size(), kBody);
    const struct {
        const char* what;
        const char* program;
        std::string type;
        const std::string* body;
        std::string answer;
    } runs[] = {
        {"index.cgi, one huge field", "index.cgi", "multipart/form-data; boundary=b", &hugeForm,
         formRefusal},
        {"index.cgi, two fields within the bound", "index.cgi", "multipart/form-data; boundary=b",
         &within, kLoginTitle},
        {"query.cgi, one huge name", "query.cgi", "text/xml", &hugeQuery, queryRefusal},
    };
    EXPECT_TRUE(browse("between the programs' runs"));
    for (const auto& run : runs) {
        const MeasuredRun measured = runMeasured(
            site_.cgi + run.program, cgiEnvironment(run.program, run.type, run.body->size()),
            *run.body, site_.root);
        EXPECT_EQ(measured.status, 0) << run.what;
        EXPECT_NE(measured.out.find(run.answer), std::string::npos) << run.what << "\n"
                                                                    << measured.out.substr(0, 2000);
        ASSERT_GT(measured.peakKiB, 0) << run.what;
#if !defined(__SANITIZE_ADDRESS__)
        // (The sanitizer's runtime keeps freed blocks resident for a while:
        // a peak says nothing there.)
        EXPECT_LE(measured.peakKiB, static_cast<long>(2 * kBody / 1024))
            << run.what << ": " << measured.peakKiB << " kB at its peak";
#endif
    }
}

// Bodies of the largest size whose every field is within its bound: a form
// of about 98,000 small fields, a login with a user name, a domain and a
// password of 8 MiB each (two at a time), a query of 63 attributes of
// 256 KiB. No program keeps a part's objects, a copy of the body or a
// tag's copy beside what it needs (77, 81, 64 and 54 MB at the peak
// before, 2 to 4.6 bodies), and the refused login's page echoes neither
// the long user name nor the long domain (nor ever a password).
TEST_F(HostileEdges, BodiesOfManyOrLongFieldsCostLittleMoreThanTheBody) {
    const std::string cookie = logIn();
    ASSERT_FALSE(cookie.empty());
    const std::string type = "multipart/form-data; boundary=b";
    std::string small = "--b--\r\n";
    for (int i = 0;; ++i) {
        const std::string part = "--b\r\nContent-Disposition: form-data; name=\"f" +
                                 std::to_string(i) + "\"\r\n\r\n" + std::string(115, 'v') + "\r\n";
        if (small.size() + part.size() > kBody) break;
        small.insert(small.size() - 7, part);
    }
    // Every long field just within the part's bound, two of them in a body.
    const std::size_t longField = kBody / 2 - 400;
    const std::string longUser = multipartForm({{"USERNAME", std::string(longField, 'u')},
                                                {"TLD", std::string(longField, 'd')},
                                                {"PASSWD", "x"}});
    const std::string longPassword = multipartForm({{"USERNAME", "nobody"},
                                                    {"TLD", std::string(longField, 'd')},
                                                    {"PASSWD", std::string(longField, 'p')}});
    std::string attributes = "<check";
    for (int i = 0; i < 63; ++i)
        attributes += " a" + std::to_string(i) + "='" + std::string(256 * 1024 - 8, 'a') + "'";
    attributes += "/>\n";
    // One URL-encoded value of nearly the whole body, refused as it is read.
    const std::string encodedUser = "USERNAME=" + std::string(kBody - 20, 'u') + "&PASSWD=x";
    for (const std::string* body : std::initializer_list<const std::string*>{
             &small, &longUser, &longPassword, &attributes, &encodedUser})
        ASSERT_LE(body->size(), kBody);
    ASSERT_GT(small.size(), kBody - 200);

    const struct {
        const char* what;
        const char* program;
        std::string type;
        const std::string* body;
        std::string answer;
        // A run of this byte longer than any echo the page may hold.
        char notEchoed;
        // The bound of the peak, in bodies. A table of small fields costs
        // more than their bytes (a node and a block per value): about 1.9
        // bodies for these.
        double bodies;
    } runs[] = {
        {"index.cgi, many small fields", "index.cgi", type, &small, kLoginTitle, 0, 2.5},
        {"index.cgi, a long user name and domain", "index.cgi", type, &longUser,
         "Login failed - try again", 'u', 2},
        {"index.cgi, a long password and domain", "index.cgi", type, &longPassword,
         "Login failed - try again", 'p', 2},
        {"query.cgi, many long attributes", "query.cgi", "text/xml", &attributes,
         "<?xml version=\"1.0\"", 0, 2},
        {"index.cgi, one URL-encoded value over its bound", "index.cgi",
         "application/x-www-form-urlencoded", &encodedUser, "A form field of more than", 'u', 2},
    };
    for (const auto& run : runs) {
        const MeasuredRun measured =
            runMeasured(site_.cgi + run.program,
                        programEnvironment(run.program, run.type, run.body->size(), cookie),
                        *run.body, site_.root);
        EXPECT_EQ(measured.status, 0) << run.what;
        EXPECT_NE(measured.out.find(run.answer), std::string::npos) << run.what << "\n"
                                                                    << measured.out.substr(0, 2000);
        if (run.notEchoed != 0) {
            EXPECT_EQ(measured.out.find(std::string(4096, run.notEchoed)), std::string::npos)
                << run.what;
            EXPECT_EQ(measured.out.find(std::string(4096, 'd')), std::string::npos) << run.what;
            EXPECT_LT(measured.out.size(), 1024u * 1024) << run.what;
        }
        ASSERT_GT(measured.peakKiB, 0) << run.what;
#if !defined(__SANITIZE_ADDRESS__)
        EXPECT_LE(measured.peakKiB, static_cast<long>(run.bodies * kBody / 1024))
            << run.what << ": " << measured.peakKiB << " kB at its peak";
#endif
    }
}

// A client that keeps Nagle's rule and writes its first request to the
// front end in two writes (the second held until the first is
// acknowledged) is answered within 5 ms on a fresh connection: the front
// end acknowledges at once until it has answered (a delayed
// acknowledgement, 40 ms and more, held it before).
TEST_F(HostileEdges, AFrontEndClientWithNaglesRuleIsAnsweredAtOnce) {
    protocol::ClientWants wants;
    wants.version = 515;
    wants.authentication.reset(new protocol::ClientNoAuth);
    const std::vector<uint8_t> bytes = protocol::encode(wants, false);
    ASSERT_GT(bytes.size(), 2u);
    const std::string request(bytes.begin(), bytes.end());
    Client c(port.port());  // Nagle's rule is the socket's default
    // The request comes once the front end has taken the connection, as
    // from a client farther away: what arrives before is acknowledged by
    // the system alone.
    const auto taken = webtest::Clock::now() + std::chrono::seconds(10);
    while (acceptQueue(port.port()) != 0 && webtest::Clock::now() < taken)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(acceptQueue(port.port()), 0);
    ASSERT_TRUE(c.send(request.substr(0, 2)));
    const auto deadline = webtest::Clock::now() + std::chrono::milliseconds(5);
    ASSERT_TRUE(c.send(request.substr(2)));
    pollfd p{c.fd(), POLLIN, 0};
    bool answered = false;
    while (!answered && webtest::Clock::now() < deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - webtest::Clock::now())
                .count();
        timespec wait{0, static_cast<long>(std::max<int64_t>(left, 0)) * 1000};
        answered = ::ppoll(&p, 1, &wait, nullptr) == 1 && (p.revents & POLLIN) != 0;
    }
    EXPECT_TRUE(answered) << "no answer within 5 ms";
    // What came is the server's offer.
    std::string answer;
    char buffer[4096];
    const auto until = webtest::Clock::now() + std::chrono::seconds(10);
    std::unique_ptr<protocol::BerValue> offer;
    static const protocol::guiProtocol factory;
    while (!offer && webtest::Clock::now() < until) {
        pollfd q{c.fd(), POLLIN, 0};
        if (::poll(&q, 1, 100) != 1) continue;
        const ssize_t got = ::recv(c.fd(), buffer, sizeof buffer, 0);
        if (got <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(got));
        try {
            offer = protocol::decodeGridMessage(answer, factory);
        } catch (const error::Exception&) {
            // not whole yet
        }
    }
    EXPECT_NE(dynamic_cast<protocol::ServerOffers*>(offer.get()), nullptr)
        << answer.size() << " bytes";
    EXPECT_TRUE(browse("while the connection is open"));
}

// The links of a logged-in walk carry the session's form token, which
// grants its writes: the access log masks it as it masks the session id.
TEST_F(HostileEdges, TheAccessLogHoldsNoFormToken) {
    const std::string cookie = logIn();
    ASSERT_FALSE(cookie.empty());
    const Client::Response overview = askLoggedIn("GET", "/index.cgi?path=1.1", cookie);
    ASSERT_EQ(overview.statusLine, "HTTP/1.1 200 OK") << overview.raw.substr(0, 2000);
    // The token as the page gives it, and the links that carry it.
    const std::size_t at = overview.body.find("kvtoken=");
    ASSERT_NE(at, std::string::npos) << overview.body.substr(0, 4000);
    const std::size_t end = overview.body.find_first_of("&\"'#", at + 8);
    const std::string token = overview.body.substr(at + 8, end - at - 8);
    ASSERT_GE(token.size(), 8u) << token;
    std::vector<std::string> links;
    for (std::size_t href = overview.body.find("href=\"index.cgi?"); href != std::string::npos;
         href = overview.body.find("href=\"index.cgi?", href + 1)) {
        const std::string link = servedstack::unescape(
            overview.body.substr(href + 6, overview.body.find('"', href + 6) - href - 6));
        if (link.find("kvtoken=") != std::string::npos) links.push_back(link);
    }
    ASSERT_GE(links.size(), 2u) << overview.body.substr(0, 4000);
    if (links.size() > 6) links.resize(6);
    for (const std::string& link : links) {
        const Client::Response r = askLoggedIn("GET", "/" + link, cookie);
        EXPECT_EQ(r.statusLine.substr(9, 1) == "2" || r.statusLine.substr(9, 1) == "3", true)
            << link << "\n"
            << r.raw.substr(0, 1000);
    }
    // A form posted with its token, as a browser posts it.
    const Client::Response posted =
        askLoggedIn("POST", "/index.cgi?path=1.1&kvtoken=" + token, cookie, "kvtoken=" + token);
    EXPECT_EQ(posted.statusLine.substr(9, 1) == "2" || posted.statusLine.substr(9, 1) == "3", true)
        << posted.raw.substr(0, 1000);
    // The token under names that the programs decode to its name.
    for (const char* name : {"kv%74oken", "KVTOKEN", "%6Bvtoken"})
        askLoggedIn("GET", "/index.cgi?path=1.1&" + std::string(name) + "=" + token, cookie);
    // A request line the server refuses, whose words the warning repeats.
    for (const std::string& line : {"GET /index.cgi?path=1.1&kvtoken=" + token + " HTTP/1.1 extra",
                                    "GET /index.cgi?path=1.1&KvToken=" + token + " HTTP/1.x",
                                    "kvtoken=" + token + " /index.cgi HTTP/1.1"}) {
        Client c(web_->port());
        ASSERT_TRUE(c.send(line + "\r\nHost: localhost\r\n\r\n"));
        Client::Response r;
        ASSERT_TRUE(c.read(r)) << line;
        EXPECT_TRUE(r.statusLine.substr(9, 1) == "4" || r.statusLine.substr(9, 1) == "5")
            << line << "\n"
            << r.raw.substr(0, 1000);
    }
    EXPECT_TRUE(browse("after the walk"));
    const std::string log = web_->log();
    EXPECT_EQ(log.find(token), std::string::npos) << log;
    EXPECT_GE(count(log, "kvtoken=***"), links.size() + 1) << log;
    const std::string sessionId = cookie.substr(cookie.find('=') + 1);
    EXPECT_EQ(log.find(sessionId), std::string::npos) << log;
}

// Numbers of the URL beyond their width would wrap to another page or to
// the configured server's port: each gets the page's error instead.
TEST_F(HostileClients, NumbersBeyondTheirWidthGetTheErrorPage) {
    const std::string cookie = logIn();
    ASSERT_FALSE(cookie.empty());
    const std::string wrapped = std::to_string(port.port() + 65536);
    const struct {
        const char* what;
        std::string target;
        std::string error;
    } cases[] = {
        {"a path element of 2^32 + 1", "/index.cgi?path=1.1.4294967297", "Invalid pagepath"},
        {"a path element of 2^64 + 1", "/index.cgi?path=1.18446744073709551617",
         "Invalid pagepath"},
        {"a server port of 2^16 + the port", "/index.cgi?path=1.1&server=127.0.0.1:" + wrapped,
         "Error parsing port number: " + wrapped + " is out of range"},
    };
    for (const auto& c : cases) {
        const Client::Response r = askLoggedIn("GET", c.target, cookie);
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK") << c.what << "\n" << r.raw;
        EXPECT_NE(r.body.find(c.error), std::string::npos) << c.what << "\n" << r.body;
        EXPECT_NE(r.body.find("System Error"), std::string::npos) << c.what << "\n" << r.body;
    }
}

// graphimage.cgi over a span of 2^31 - 1 s, 2^31 s and 2^40 s answers a
// picture (the span is cut to ten years, and the axis walks only the ticks
// it draws); a
// check that never measured answers its empty graph, and a stored report
// graph whose series was never written a picture that says there is no
// data yet. The pictures are kept for a person to look at.
TEST_F(HostileClients, GraphsOfHugeSpansAndOfNoDataArePictures) {
    const std::string cookie = logIn();
    ASSERT_FALSE(cookie.empty());
    const std::string sampled = makeCheck("sampled");
    ASSERT_FALSE(sampled.empty());
    storeSamples(sampled);
    const std::string silent = makeCheck("silent");
    ASSERT_FALSE(silent.empty());
    const int64_t now = ::time(nullptr);
    const std::string report = create(
        session->domainId(), "Report",
        {servedstack::text("name", "weekly"), servedstack::prop("type", 0x1001E, uint32_t{1}),
         servedstack::prop("date", 0x10011, uint32_t{0})});
    const std::string instance =
        create(report, "ReportInstance",
               {servedstack::text("name", "first"), servedstack::prop("date", 5, now),
                servedstack::prop("issueNode", 7, session->domainId()),
                servedstack::prop("startTime", 5, now - 86400),
                servedstack::prop("duration", 5, int64_t{86400})});
    const std::string folder = create(
        instance, "ReportResultFolder",
        {servedstack::text("name", "f"), servedstack::prop("folderType", 0x10015, uint32_t{1})});
    const std::string ms = units::Unit("ms").toBlob();
    const std::string graph =
        create(folder, "ReportResultGraph",
               {servedstack::text("name", "g"), servedstack::prop("order", 2, uint32_t{1}),
                servedstack::prop("dataType", 3, int32_t{5}),
                servedstack::prop("unit", 12, std::vector<uint8_t>(ms.begin(), ms.end()))});
    const struct {
        const char* what;
        std::string query;
        const char* shot;
    } cases[] = {
        // The widest span the URL's 32-bit reading gives: cut to ten years.
        {"a span of 2^31 - 1 s", "check=" + sampled + "&span=2147483647",
         "hostile_graph_2e31_less_1.png"},
        // These reach the ten-year bound, read in 64 bits.
        {"a span of 2^31 s", "check=" + sampled + "&span=2147483648", "hostile_graph_2e31.png"},
        {"a span of 2^40 s", "check=" + sampled + "&span=1099511627776", "hostile_graph_2e40.png"},
        {"a span of -2^31 s", "check=" + sampled + "&span=-2147483648",
         "hostile_graph_minus_2e31.png"},
        {"a check that never measured", "check=" + silent + "&span=3600",
         "hostile_graph_never_measured.png"},
        {"a report graph never written", "check=" + graph + "&report=true&span=600",
         "hostile_graph_no_data_yet.png"},
    };
    for (const auto& c : cases) {
        const Client::Response r =
            askLoggedIn("GET", "/graphimage.cgi?" + c.query + "&gs=0", cookie);
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK") << c.what << "\n" << r.raw.substr(0, 2000);
        EXPECT_EQ(webtest::header(r, "content-type"), "image/png") << c.what << "\n"
                                                                   << r.raw.substr(0, 2000);
        const Picture picture = decodePng(r.body);
        EXPECT_EQ(picture.width, 200u) << c.what;
        EXPECT_GT(picture.height, 10u) << c.what;
        EXPECT_GT(picture.colours, 1u) << c.what;
        std::ofstream(servedstack::screenshotPath(c.shot), std::ios::binary) << r.body;
    }
}

// query.cgi under a request nested 200,000 levels deep and one asking for
// 100,000 checks: each is refused with its reason before anything reaches
// the database.
TEST_F(HostileClients, QueriesAskingTooMuchAreRefused) {
    const std::string cookie = logIn();
    ASSERT_FALSE(cookie.empty());
    std::string nested;
    for (int i = 0; i < 200000; ++i) nested += "<node>";
    for (int i = 0; i < 200000; ++i) nested += "</node>";
    std::string many;
    for (int i = 0; i < 100000; ++i) many += "<check name='c'/>";
    const struct {
        const char* what;
        std::string body;
        const char* reason;
    } cases[] = {
        {"nesting 200,000 deep", nested + "\n", "Error parsing query: Nesting too deep"},
        {"100,000 checks", many + "\n",
         "Error parsing query: Request asks for too much: more than 1000 elements"},
    };
    for (const auto& c : cases) {
        const Client::Response r = askLoggedIn("POST", "/query.cgi", cookie, c.body, "text/xml");
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK") << c.what << "\n" << r.raw.substr(0, 2000);
        EXPECT_NE(r.body.find(c.reason), std::string::npos) << c.what << "\n"
                                                            << r.body.substr(0, 2000);
    }
}

// ---- Crowds that hold the server's places, floods, a removed file ----
//
// Each case below runs an attack from 127.0.0.1 (or spread over many
// loopback addresses) while a browser-like client from 127.0.0.2 logs in
// and opens the overview, each answer within 2 s, during the attack and
// after it; then the server has no ended program left unreaped and stops on
// SIGTERM within 5 s.

const char* const kBrowserAddress = "127.0.0.2";

// The loopback address of attacker i over spread addresses (127.0.1.x, so
// never the browser's).
std::string attackerAddress(int i, int spread) {
    if (spread <= 1) return "127.0.0.1";
    return "127.0.1." + std::to_string(1 + i % spread);
}

// Processes that keep every processor busy while they live.
class BusyProcessors {
  public:
    BusyProcessors() {
        const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
        for (long i = 0; i < std::max(1L, n); ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                volatile uint64_t x = 0;
                for (;;) x = x + 1;
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~BusyProcessors() {
        for (pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }
    BusyProcessors(const BusyProcessors&) = delete;
    BusyProcessors& operator=(const BusyProcessors&) = delete;

  private:
    std::vector<pid_t> pids_;
};

// A crowd of attacking clients, each on a thread of its own: it connects,
// sends its request head, then its part and, when the server closes the
// connection (or after holdFor), connects again at once.
class Crowd {
  public:
    struct Attack {
        std::string head;              // the request head, sent at once
        std::size_t bytesPerTick = 0;  // body bytes sent every tick
        std::string tickText;          // or this text (a request asked again)
        int tickMs = 100;
        bool reads = true;  // reads (and drops) what the server answers
        int holdForMs = 0;  // a client that never reads gives up after this
        int spread = 1;     // the addresses it comes from
        // Its sockets are another local user's (nobody's): the server
        // counts a local client's places as its user's, so a crowd of
        // the test's own user would share the browser's.
        bool otherUser = false;
    };

    Crowd(uint16_t port, int clients, Attack attack) : port_(port), attack_(std::move(attack)) {
        for (int i = 0; i < clients; ++i) threads_.emplace_back([this, i] { run(i); });
    }
    ~Crowd() { stop(); }
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    void stop() {
        stop_ = true;
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
    }
    // Connections made so far.
    uint64_t connections() const { return connections_; }

  private:
    void run(int i) {
        // Only this thread's effective user changes (the raw call, not
        // the C library's, which changes every thread's), and with it the
        // owner of the sockets it makes.
        if (attack_.otherUser && ::syscall(SYS_setresuid, -1, 65534, -1) != 0) {
            ADD_FAILURE() << "cannot become another user";
            return;
        }
        const std::string from = attackerAddress(i, attack_.spread);
        const std::string piece(std::max<std::size_t>(attack_.bytesPerTick, 1), 'a');
        while (!stop_) {
            std::unique_ptr<Client> c;
            try {
                c = std::make_unique<Client>(port_, from, 2, !attack_.reads);
            } catch (const std::exception&) {
                // A refused or timed out connect: the next at once.
                continue;
            }
            ++connections_;
            if (!c->send(attack_.head)) continue;
            const auto giveUp =
                webtest::Clock::now() +
                std::chrono::milliseconds(attack_.holdForMs > 0 ? attack_.holdForMs : 1 << 30);
            bool open = true;
            while (open && !stop_ && webtest::Clock::now() < giveUp) {
                // The pace of the body: one tick's wait for the server to
                // answer or close.
                pollfd p{c->fd(), static_cast<short>(attack_.reads ? POLLIN : 0), 0};
                const int n = ::poll(&p, 1, attack_.tickMs);
                if (n > 0) {
                    if ((p.revents & (POLLERR | POLLHUP)) != 0) break;
                    char buf[65536];
                    open = ::recv(c->fd(), buf, sizeof buf, MSG_DONTWAIT) > 0;
                    continue;
                }
                if (!attack_.tickText.empty()) {
                    open = c->send(attack_.tickText);
                } else if (attack_.bytesPerTick > 0) {
                    open = c->send(piece.substr(0, attack_.bytesPerTick));
                }
            }
            // Reset, not closed: no wait in the closing states between
            // the thousands of connections of a long attack.
            linger l{1, 0};
            ::setsockopt(c->fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
    }

    uint16_t port_;
    Attack attack_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> connections_{0};
    std::vector<std::thread> threads_;
};

class HostileCrowds : public HostileClients {
  protected:
    // One request on a connection of its own from the browser's address,
    // answered within 2 s (connecting included).
    bool askAsBrowser(const std::string& request, Client::Response& r) {
        try {
            Client c(web_->port(), kBrowserAddress, 2);
            if (!c.send(request)) return false;
            return c.read(r, 2);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            return false;
        }
    }

    // What a browser does: the login form posted, then the overview with
    // the session's cookie; true when both were answered in time with the
    // pages they are.
    bool browserWalk(const std::string& when) {
        const std::string body =
            "kvtoken=&USERNAME=admin&PASSWD=" + std::string(kPassword) + "&TLD=";
        Client::Response r;
        if (!askAsBrowser("POST /index.cgi?path=1 HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                          "application/x-www-form-urlencoded\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body,
                          r)) {
            ADD_FAILURE() << "login not answered within 2 s " << when;
            return false;
        }
        std::string cookie;
        const std::string name = "KelvunSession" + serverAddress();
        for (const std::string& line : headLines(r)) {
            if (line.rfind("Set-Cookie: " + name + "=", 0) != 0) continue;
            const std::string rest = line.substr(12);
            cookie = rest.substr(0, rest.find(';'));
        }
        if (cookie.empty()) {
            ADD_FAILURE() << "no session cookie " << when << ": " << r.raw.substr(0, 2000);
            return false;
        }
        if (!askAsBrowser(get("/index.cgi?path=1.1", "Cookie: " + cookie + "\r\n"), r)) {
            ADD_FAILURE() << "overview not answered within 2 s " << when;
            return false;
        }
        if (r.statusLine != "HTTP/1.1 200 OK" || r.body.find(kLoginTitle) != std::string::npos ||
            r.body.find("Overview") == std::string::npos) {
            ADD_FAILURE() << "not the overview " << when << ": " << r.raw.substr(0, 2000);
            return false;
        }
        return true;
    }

    // Browser walks one after the other for the seconds (at least one).
    void walkFor(int seconds, const std::string& when) {
        const auto end = webtest::Clock::now() + std::chrono::seconds(seconds);
        do {
            if (!browserWalk(when)) return;
        } while (webtest::Clock::now() < end);
    }

    // The server's client sockets and other descriptors now.
    std::vector<std::string> openFiles() const {
        std::vector<std::string> out;
        const std::string dir = "/proc/" + std::to_string(web_->pid()) + "/fd";
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            std::error_code lc;
            out.push_back(fs::read_symlink(e.path(), lc).string());
        }
        return out;
    }
    std::size_t openSockets() const {
        std::size_t n = 0;
        for (const std::string& f : openFiles()) n += f.rfind("socket:", 0) == 0;
        return n;
    }
    // Waits until the server holds at least n sockets (its listener
    // included).
    bool waitForSockets(std::size_t n, int seconds) const {
        const auto deadline = webtest::Clock::now() + std::chrono::seconds(seconds);
        while (openSockets() < n)
            if (webtest::Clock::now() > deadline) return false;
        return true;
    }

    // The server's children that ended and were not reaped.
    std::vector<pid_t> zombies() const {
        std::vector<pid_t> out;
        for (const testsupport::ChildProcess& c : testsupport::childrenOf(web_->pid()))
            if (c.state == 'Z') out.push_back(c.pid);
        return out;
    }

    // The end of every case: no ended program left unreaped (within 2 s),
    // and the server stops on SIGTERM within 5 s.
    void endsCleanly() {
        const auto deadline = webtest::Clock::now() + std::chrono::seconds(2);
        while (!zombies().empty() && webtest::Clock::now() < deadline) {
        }
        EXPECT_TRUE(zombies().empty()) << zombies().size() << " zombies";
        const std::string log = web_->log();
        for (const char* word : {"terminate called", "Sanitizer", "Aborted", "Segmentation"})
            EXPECT_EQ(log.find(word), std::string::npos) << word;
        EXPECT_EQ(web_->stop(5), 0) << "no orderly stop within 5 s";
    }

    // The server's children of that program that run (not ended, not
    // reaped: those are zombies).
    std::vector<pid_t> runningPrograms(const std::string& program) const {
        return testsupport::runningChildren(web_->pid(), program);
    }
    // Whether the process runs (it exists and has not ended).
    static bool runs(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        if (!std::getline(in, stat)) return false;
        const std::size_t close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    }

    // The front end stopped (SIGSTOP) for the life of the object: the CGI
    // programs that ask it wait without an end.
    class StoppedFrontEnd {
      public:
        explicit StoppedFrontEnd(pid_t pid) : pid_(pid) {
            if (pid_ > 0) ::kill(pid_, SIGSTOP);
        }
        ~StoppedFrontEnd() { resume(); }
        StoppedFrontEnd(const StoppedFrontEnd&) = delete;
        StoppedFrontEnd& operator=(const StoppedFrontEnd&) = delete;
        void resume() {
            if (pid_ > 0) ::kill(pid_, SIGCONT);
            pid_ = -1;
        }

      private:
        pid_t pid_;
    };

    // The login form as a browser posts it, whole.
    std::string loginPost() const {
        const std::string body =
            "kvtoken=&USERNAME=admin&PASSWD=" + std::string(kPassword) + "&TLD=";
        return "POST /index.cgi?path=1 HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
               "application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    // Waits until n index.cgi programs run (at least); false after the
    // seconds.
    bool waitForPrograms(std::size_t n, int seconds) const {
        const auto deadline = webtest::Clock::now() + std::chrono::seconds(seconds);
        while (runningPrograms("index.cgi").size() < n)
            if (webtest::Clock::now() > deadline) return false;
        return true;
    }

    // The head of a mebibyte's post; a form's (which index.cgi reads
    // whole before it answers) or one without a type (which it answers at
    // once, its body unread).
    std::string slowPost(const std::string& target, bool form) {
        return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\n" +
               (form ? "Content-Type: application/x-www-form-urlencoded\r\n" : "") +
               "Content-Length: 1048576\r\n\r\n";
    }
};

// Posters that send a mebibyte's body at about 1,100 bytes a second to
// index.cgi, which answers before the body is in, and connect again as soon
// as they are closed, while other processes keep every processor busy: the
// server never stops waiting (a program whose answer had ended kept its
// input found ready at every turn, and the server wedged with nothing
// waited for), so the browser is answered throughout and the stop works.
TEST_F(HostileCrowds, ReconnectingSlowPostersUnderLoadNeverWedgeTheServer) {
    for (int posters : {8, 32}) {
        SCOPED_TRACE(std::to_string(posters) + " posters");
        BusyProcessors busy;
        Crowd::Attack attack;
        attack.head = slowPost("/index.cgi?path=1", false);
        attack.bytesPerTick = 110;
        Crowd crowd(web_->port(), posters, attack);
        walkFor(60, "during " + std::to_string(posters) + " slow posters");
        crowd.stop();
        EXPECT_GT(crowd.connections(), static_cast<uint64_t>(posters));
        browserWalk("after the posters");
    }
    endsCleanly();
}

// Crowds that hold every place: bodies at 1 byte a second to index.cgi,
// bodies at 1,100 bytes a second to a program that reads its whole body,
// and clients that never read a large file; from one address and spread
// over 32, of another local user. A new client gets a place: the user over
// its share gives way first, else the connection that has held its place
// longest.
TEST_F(HostileCrowds, CrowdsHoldingEveryPlaceLeaveRoomForANewClient) {
    site_.script("reads.cgi",
                 "cat >/dev/null\nprintf 'Content-Type: text/plain\\r\\n\\r\\nread\\n'\n");
    {
        std::ofstream big(site_.html + "big.bin", std::ios::binary);
        const std::string mebibyte(1 << 20, 'b');
        for (int i = 0; i < 20; ++i) big << mebibyte;
    }
    struct Case {
        const char* what;
        int clients;
        Crowd::Attack attack;
    };
    std::vector<Case> cases;
    // The crowd is another local user's where the test may make it so;
    // else only crowds that the server tells apart from the browser by
    // their pace hold the browser's own share.
    const bool otherUser = ::geteuid() == 0;
    for (int spread : {1, 32}) {
        Crowd::Attack trickle;
        trickle.head = slowPost("/index.cgi?path=1", true);
        trickle.bytesPerTick = 1;
        trickle.tickMs = 1000;
        trickle.spread = spread;
        trickle.otherUser = otherUser;
        cases.push_back({"40 at 1 B/s to index.cgi", 40, trickle});
        Crowd::Attack fed;
        fed.head = slowPost("/reads.cgi", true);
        fed.bytesPerTick = 110;
        fed.spread = spread;
        fed.otherUser = otherUser;
        cases.push_back({"32 at 1,100 B/s to a program that reads", 32, fed});
        Crowd::Attack deaf;
        deaf.head = get("/big.bin");
        deaf.reads = false;
        deaf.holdForMs = 5000;
        deaf.spread = spread;
        deaf.otherUser = otherUser;
        // Clients of the browser's own user that never read hold their
        // places as the browser's share.
        if (otherUser) cases.push_back({"32 that never read", 32, deaf});
    }
    for (const Case& c : cases) {
        const std::string what =
            std::string(c.what) + " from " + std::to_string(c.attack.spread) + " address(es)";
        SCOPED_TRACE(what);
        Crowd crowd(web_->port(), c.clients, c.attack);
        // Every place taken (and the listener).
        ASSERT_TRUE(waitForSockets(33, 30)) << openSockets() << " sockets";
        walkFor(4, "during " + what);
        crowd.stop();
        browserWalk("after " + what);
    }
    const std::string log = web_->log();
    if (otherUser) {
        EXPECT_NE(log.find("that held its place longest, for a new client"), std::string::npos);
    }
    EXPECT_EQ(log.find("Cannot accept new connection from: 127.0.0.2"), std::string::npos);
    endsCleanly();
}

// Clients of 32 addresses that connect again, or ask again on their
// connection, more often than every second hold every place while they wait
// for their next request: a new client of another address still gets a
// place at every walk, one that waits for a request giving way to it.
TEST_F(HostileCrowds, ClientsAskingAgainEveryMomentLeaveRoomForANewClient) {
    Crowd::Attack reconnecting;
    reconnecting.holdForMs = 800;
    reconnecting.spread = 32;
    Crowd::Attack polling;
    polling.head = get("/favicon.ico");
    polling.tickText = polling.head;
    polling.tickMs = 800;
    polling.spread = 32;
    const struct {
        const char* what;
        Crowd::Attack attack;
    } cases[] = {
        {"32 connecting again every 0.8 s", reconnecting},
        {"32 asking again every 0.8 s on their connection", polling},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Crowd crowd(web_->port(), 32, c.attack);
        ASSERT_TRUE(waitForSockets(33, 30)) << openSockets() << " sockets";
        walkFor(10, std::string("during ") + c.what);
        EXPECT_GT(crowd.connections(), 32u);
        crowd.stop();
        browserWalk(std::string("after ") + c.what);
    }
    const std::string log = web_->log();
    EXPECT_NE(log.find("that waited longest for a request, for a new client"), std::string::npos);
    EXPECT_EQ(log.find("Cannot accept new connection from: 127.0.0.2"), std::string::npos);
    endsCleanly();
}

// 32 users of 32 addresses each hold a kept-alive connection after a
// page, every place; newcomers of other addresses keep coming, each taking
// the place of a user that waited long for its next request. Every user
// whose place was taken clicks again and is answered (it was closed
// unanswered for seconds after it gave way), keeping its new connection.
TEST_F(HostileCrowds, AUserWhosePlaceWasTakenIsAnsweredAtItsNextClick) {
    auto visit = [&](const std::string& from) -> std::unique_ptr<Client> {
        try {
            auto c = std::make_unique<Client>(web_->port(), from, 2);
            Client::Response r;
            if (c->send(get("/kelvun.css")) && c->read(r, 2) && r.statusLine == "HTTP/1.1 200 OK")
                return c;
        } catch (const std::exception&) {
        }
        return nullptr;
    };
    // Whether the server has closed the connection.
    auto closed = [](const Client& c) {
        pollfd p{c.fd(), POLLIN, 0};
        char b;
        return ::poll(&p, 1, 0) > 0 && ::recv(c.fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    };
    std::map<std::string, std::unique_ptr<Client>> users;
    for (int i = 0; i < 32; ++i) {
        const std::string from = attackerAddress(i, 32);
        users[from] = visit(from);
        ASSERT_TRUE(users[from]) << from << " not answered";
    }
    int clicks = 0;
    for (int k = 1; k <= 10; ++k) {
        SCOPED_TRACE("newcomer " + std::to_string(k));
        const std::string from = "127.0.2." + std::to_string(k);
        auto newcomer = visit(from);
        ASSERT_TRUE(newcomer) << "the newcomer was not answered";
        std::vector<std::string> lost;
        const auto deadline = webtest::Clock::now() + std::chrono::seconds(10);
        while (lost.empty() && webtest::Clock::now() < deadline)
            for (const auto& [address, c] : users)
                if (closed(*c)) lost.push_back(address);
        ASSERT_FALSE(lost.empty()) << "no user gave way to the newcomer";
        for (const std::string& address : lost) {
            users[address] = visit(address);
            ++clicks;
            EXPECT_TRUE(users[address]) << address << "'s next click was not answered";
            if (!users[address]) return;
        }
        users[from] = std::move(newcomer);
    }
    EXPECT_GE(clicks, 10);
    users.clear();
    endsCleanly();
}

// Headless Chromium loads the login page, and every file it links, beside
// 100 clients of 50 addresses that connect, ask for a file, read it and
// connect again a moment later: every load completes without a connection
// error. The crowd is another account's: the places are shared by
// account, and a crowd of the browser's own account, whatever addresses it
// takes, is the browser's own share pushing out its own connections.
TEST_F(HostileCrowds, ChromiumBesideReconnectingClientsOfManyAddressesLoadsEveryPage) {
    if (::access(servedstack::kChromium, X_OK) != 0) GTEST_SKIP() << "chromium missing";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the crowd as another account";
    Crowd::Attack asking;
    asking.otherUser = true;
    asking.head = get("/kelvun.css");
    asking.tickMs = 10;
    asking.holdForMs = 20;
    asking.spread = 50;
    Crowd askers(web_->port(), 100, asking);
    ASSERT_TRUE(waitForSockets(33, 30)) << openSockets() << " sockets";
    const std::string url = "http://127.0.0.1:" + std::to_string(web_->port()) + "/index.cgi";
    // The browser's lines that tell of a load that failed.
    auto failedLoads = [](const std::string& err) {
        std::string out;
        std::istringstream lines(err);
        for (std::string line; std::getline(lines, line);)
            if (line.find("net::ERR_") != std::string::npos ||
                (line.find("CONSOLE") != std::string::npos &&
                 !servedstack::consoleErrors(line).empty()))
                out += line + "\n";
        return out;
    };
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE("load " + std::to_string(i + 1));
        const cgitest::RunResult r = servedstack::chromium(site_.root, "--dump-dom", url);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(kLoginTitle), std::string::npos) << r.out.substr(0, 2000);
        EXPECT_EQ(failedLoads(r.err), "");
    }
    const std::string shot = servedstack::screenshotPath("webserver_login_beside_reconnecting.png");
    const cgitest::RunResult r = servedstack::chromium(site_.root, "--screenshot=" + shot, url);
    EXPECT_EQ(failedLoads(r.err), "");
    EXPECT_TRUE(fs::is_regular_file(shot)) << shot;
    EXPECT_GT(askers.connections(), 100u);
    askers.stop();

    // Every file the page links was asked for and found.
    const std::string log = web_->log();
    for (const char* file : {"/kelvun.css"})
        EXPECT_NE(log.find(std::string("GET ") + file + " 127.0.0.1 200 OK"), std::string::npos);
    endsCleanly();
}

using webcrowds::CrowdHost;
using webcrowds::HalfHeads;
using webcrowds::Kind;
using webcrowds::PlainAsker;

// ---- Crowds that connect again at once beside a browser ----
//
// Half request heads, silent sockets, clients connecting per request and
// rings of keep-alive pollers, of another local account, of many addresses
// of another host, or of one account rotating loopback addresses: the
// places go to requests whose heads are in and no answer under way is cut
// for a newcomer, so a browser of another sharer logs in and walks its
// pages beside each, and a plain client of another sharer is answered at
// every request, while such a crowd holds what it may.

class HalfHeadCrowds : public HostileCrowds {
  protected:
    void SetUp() override {
        // Thousands of the crowd's sockets in this process, and in the
        // server's as many as it may hold.
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
        // The servers, the browser and the crowd's links live in a network
        // of the case's own: a browser of another case that saw the links
        // come and go would give up its loads as the network changed.
        if (::geteuid() == 0 &&
            (::unshare(CLONE_NEWNET) != 0 || !testsupport::quietly("ip link set lo up")))
            GTEST_SKIP() << "no network of the case's own can be made here";
        HostileCrowds::SetUp();
    }

    // Once the crowd has made the connections, a plain client of 127.0.0.2
    // asks for 10 s: every request answered.
    void plainClientAnsweredBeside(const webcrowds::Crowd& crowd, uint64_t made) {
        const auto start = webtest::Clock::now();
        while (crowd.connections() < made &&
               webtest::Clock::now() < start + std::chrono::seconds(30))
            ::poll(nullptr, 0, 10);
        ASSERT_FALSE(crowd.failed());
        ASSERT_GE(crowd.connections(), made);
        PlainAsker plain(web_->port(), "127.0.0.2");
        const auto end = webtest::Clock::now() + std::chrono::seconds(10);
        while (webtest::Clock::now() < end && plain.unanswered() == 0) ::poll(nullptr, 0, 10);
        plain.stop();
        // Requests made, each answered: a connect that found the crowd's
        // queue full waits for the system's retry a second or more later,
        // so a loaded machine's ten seconds can hold only a few.
        EXPECT_GE(plain.asked(), 1u);
        EXPECT_EQ(plain.unanswered(), 0u) << "of " << plain.asked();
    }

    // Walks of the browser beside the crowd, one after another for the
    // seconds (at least two), each a screenshot of name; a plain client of
    // 127.0.0.2 asks throughout, and no page, picture or answer of either
    // is cut or the failure page. holdsEveryPlace: the crowd is one that
    // holds every place of the web server, and the walks wait until it
    // does.
    void walkBeside(const webcrowds::Crowd& crowd, const std::string& name, int seconds,
                    bool holdsEveryPlace) {
        // The crowd has reached the server.
        const auto start = webtest::Clock::now();
        while (crowd.connections() < 200 &&
               webtest::Clock::now() < start + std::chrono::seconds(30))
            ::poll(nullptr, 0, 10);
        ASSERT_FALSE(crowd.failed());
        ASSERT_GE(crowd.connections(), 200u);
        if (holdsEveryPlace) {
            ASSERT_TRUE(waitForSockets(33, 30)) << openSockets() << " sockets";
        }
        PlainAsker plain(web_->port(), "127.0.0.2");
        const auto end = webtest::Clock::now() + std::chrono::seconds(seconds);
        for (int walk = 1; walk <= 2 || webtest::Clock::now() < end; ++walk) {
            SCOPED_TRACE("walk " + std::to_string(walk));
            const std::string shot = servedstack::screenshotPath(name);
            EXPECT_EQ(webcrowds::walkThePages(site_.root, web_->port(), kPassword, shot).wrong, "");
            EXPECT_TRUE(fs::is_regular_file(shot)) << shot;
        }
        plain.stop();
        EXPECT_GT(plain.asked(), 0u);
        EXPECT_EQ(plain.unanswered(), 0u) << "of " << plain.asked();
        EXPECT_EQ(plain.cut(), 0u) << "of " << plain.asked();
        // No page the programs wrote is the one they write when the front
        // end let them down.
        EXPECT_EQ(web_->log().find("System Error"), std::string::npos);
    }
};

class CrowdWalks : public HalfHeadCrowds,
                   public ::testing::WithParamInterface<webcrowds::CrowdCase> {
  protected:
    std::vector<std::pair<std::string, std::string>> frontEndSettings() const override {
        return webcrowds::frontEndSettings(GetParam());
    }
};

// Beside each crowd the browser logs in, opens the overview with every
// picture and asks four more pages at once, each page and picture answered
// whole and none the failure page (a crowd's new request cut the answers
// being sent to it: an empty answer, a chunked one ended short; the
// programs of one browser pushed one another out of the front end's
// negotiating places), no answer the crowd was sent is cut either, and a
// plain client of another sharer is answered at every request.
TEST_P(CrowdWalks, CutNoAnswerAndLeaveTheBrowserIn) {
    const webcrowds::CrowdCase& t = GetParam();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, for another user and network namespaces";
    if (::access(servedstack::kChromium, X_OK) != 0) GTEST_SKIP() << "chromium missing";
    std::unique_ptr<CrowdHost> host;
    webcrowds::Sources sources;
    if (!webcrowds::sourcesOf(t, host, sources))
        GTEST_SKIP() << "network namespaces cannot be made here";
    const std::unique_ptr<webcrowds::Crowd> crowd =
        webcrowds::makeCrowd(t.kind, t.frontEnd ? port.port() : web_->port(), t.clients, sources);
    // Connecting per request, or at the front end, the crowd holds the web
    // server's places only while it asks.
    const bool holds = !t.frontEnd && t.kind != Kind::kConnectClose;
    walkBeside(*crowd, std::string("webserver_overview_beside_") + t.name + ".png", t.seconds,
               holds);
    if (t.kind == Kind::kConnectClose || t.kind == Kind::kKeepAliveRing) {
        EXPECT_GT(crowd->answered(), 0u);
    }
    crowd->stop();
    EXPECT_EQ(crowd->cut(), 0u) << "of " << crowd->answered() << " answered";
    if (t.frontEnd) {
        // The crowd did fill the negotiating places: newcomers took them
        // (told once a few seconds).
        const auto told = webtest::Clock::now() + std::chrono::seconds(30);
        while (d.log().find("negotiating connections closed for newcomers") == std::string::npos &&
               webtest::Clock::now() < told)
            ::poll(nullptr, 0, 100);
        EXPECT_NE(d.log().find("negotiating connections closed for newcomers"), std::string::npos)
            << d.log().substr(0, 4000);
    }
    endsCleanly();
}

INSTANTIATE_TEST_SUITE_P(Crowds, CrowdWalks, ::testing::ValuesIn(webcrowds::crowdTable()),
                         [](const ::testing::TestParamInfo<webcrowds::CrowdCase>& i) {
                             return std::string(i.param.name);
                         });

// Beside a low limit of descriptors (400: the room outside the places 176)
// a crowd of 201 addresses of another host, two half heads each, takes all
// the room outside, each sharer waiting with one or two: a plain client of
// another sharer is still answered at every request.
TEST_F(HalfHeadCrowds, ManySharersFillingTheRoomOutsideLeaveAPlainClientAnswered) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, for network namespaces";
    CrowdHost host(201);
    if (!host.build()) GTEST_SKIP() << "network namespaces cannot be made here";
    rlimit files{400, 400};
    ASSERT_EQ(::prlimit(web_->pid(), RLIMIT_NOFILE, &files, nullptr), 0);
    HalfHeads crowd(web_->port(), 402, host.sources());
    plainClientAnsweredBeside(crowd, 2000);
    crowd.stop();
    endsCleanly();
}

// One address of another host opens 5,000 connections that each send half
// a head: a plain client of another address is answered at every request.
TEST_F(HalfHeadCrowds, FiveThousandOfOneAddressLeaveAPlainClientAnswered) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, for network namespaces";
    CrowdHost host(1);
    if (!host.build()) GTEST_SKIP() << "network namespaces cannot be made here";
    HalfHeads crowd(web_->port(), 5000, host.sources());
    plainClientAnsweredBeside(crowd, 5000);
    crowd.stop();
    endsCleanly();
}

// Connections from one address that each end with a reset for a few
// seconds: the lines of their failed reads are written for the first few
// in each second and counted in one line a second like the accept lines,
// so the log stays small, and the counts tell every connection.
TEST_F(HostileCrowds, AFloodOfResetConnectionsIsCountedNotLoggedOneByOne) {
    const auto before = fs::file_size(site_.log);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> made{0};
    std::vector<std::thread> flooders;
    for (int i = 0; i < 4; ++i) {
        flooders.emplace_back([&] {
            const std::string begun = "GET /index.cgi?path=1 HTTP/1.1\r\n";
            while (!stop) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(web_->port());
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                    ++made;
                    ::send(fd, begun.data(), begun.size(), MSG_NOSIGNAL);
                }
                linger l{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                ::close(fd);
            }
        });
    }
    // The browser's connections are told with the flood's (the summary
    // lines give no addresses): two a walk.
    // The flood runs 5 s and until it has made 2,000 connections (a loaded
    // machine makes them slower), at most 20 s.
    uint64_t browser = 0;
    const auto start = webtest::Clock::now();
    const auto end = start + std::chrono::seconds(5);
    const auto last = start + std::chrono::seconds(20);
    while (webtest::Clock::now() < last && (webtest::Clock::now() < end || made < 2000)) {
        browserWalk("during the flood");
        browser += 2;
        const uint64_t next = made + 2000;
        while (made < next && webtest::Clock::now() < end) std::this_thread::yield();
    }
    stop = true;
    for (std::thread& t : flooders) t.join();
    // The seconds the lines may take: the flood's and two more.
    const uint64_t seconds = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                       webtest::Clock::now() - start)
                                                       .count()) +
                             2;
    browserWalk("after the flood");
    browser += 2;
    ASSERT_GT(made.load(), 1000u);

    // A connection reset before the server took it fails in the accept,
    // which writes a line of its own.
    Told t;
    uint64_t told = 0;
    const auto deadline = webtest::Clock::now() + std::chrono::seconds(10);
    std::string log;
    do {
        log = web_->log();
        t = toldConnections(log);
        told = t.accepted + t.refused + count(log, "Error while accepting connection: ");
    } while (told < made + browser && webtest::Clock::now() < deadline);
    // A handshake the system completed while the server's queue of
    // connections was full may be dropped before the server sees it, so a
    // few of those made may not reach the server at all.
    EXPECT_LE(told, made + browser);
    EXPECT_GE(told * 100, (made + browser) * 99) << told << " of " << made + browser;
    // Many resets end an accepted connection at its read; none is told
    // twice.
    EXPECT_GT(t.readFailed, made / 10) << log.substr(0, 4000);
    EXPECT_LE(t.readFailed, t.accepted);
    EXPECT_LE(count(log, "Unable to read data from: "), 10u * seconds) << log.substr(0, 4000);
    EXPECT_LT(fs::file_size(site_.log) - before, 1024u * 1024u);
    endsCleanly();
}

// A flood of connections from one address for 15 s: the accept lines of
// the first few in each second are written and the rest counted in one
// line a second, so the log grows by less than a mebibyte, and the counts
// tell every connection.
TEST_F(HostileCrowds, AConnectionFloodFromOneAddressIsCountedNotLoggedOneByOne) {
    const auto before = fs::file_size(site_.log);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> made{0};
    std::vector<std::thread> flooders;
    for (int i = 0; i < 4; ++i) {
        flooders.emplace_back([&] {
            while (!stop) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(web_->port());
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) ++made;
                ::close(fd);
            }
        });
    }
    // A few walks, a while apart by the flood's count, so that the
    // browser's own lines stay few enough to be written one by one.
    const auto end = webtest::Clock::now() + std::chrono::seconds(15);
    while (webtest::Clock::now() < end) {
        browserWalk("during the flood");
        const uint64_t next = made + 2000;
        while (made < next && webtest::Clock::now() < end) std::this_thread::yield();
    }
    stop = true;
    for (std::thread& t : flooders) t.join();
    browserWalk("after the flood");
    ASSERT_GT(made.load(), 1000u);

    // Every connection of the flood is in a line of its own or counted.
    uint64_t told = 0;
    const auto deadline = webtest::Clock::now() + std::chrono::seconds(10);
    std::string log;
    do {
        log = web_->log();
        const Told t = toldConnections(log, "127.0.0.1");
        told = t.accepted + t.refused;
    } while (told < made && webtest::Clock::now() < deadline);
    EXPECT_EQ(told, made.load());
    // The flood's lines are its one client's: its account's, or its
    // address's where the client was gone before its owner could be told.
    EXPECT_TRUE(std::regex_search(log, std::regex("; accepted: from 1 source, most from "
                                                  "(127\\.0\\.0\\.1|uid " +
                                                  std::to_string(::geteuid()) + ") \\(")))
        << log.substr(0, 4000);
    EXPECT_LT(fs::file_size(site_.log) - before, 1024u * 1024u);
    endsCleanly();
}

// Clients that ask for a large file and reset their connection once its
// answer has begun: each answer fails as it is sent, and those failures are
// written as the other lines of a flood are (ten an address a second), the
// rest counted, so the log stays small.
TEST_F(HostileCrowds, AFloodOfResetsWhileAnsweredIsCountedNotLoggedOneByOne) {
    {
        std::ofstream big(site_.html + "large.bin", std::ios::binary);
        const std::string mebibyte(1 << 20, 'r');
        for (int i = 0; i < 32; ++i) big << mebibyte;
    }
    const auto before = fs::file_size(site_.log);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> made{0};
    std::vector<std::thread> flooders;
    for (int i = 0; i < 4; ++i) {
        flooders.emplace_back([&] {
            const std::string ask = "GET /large.bin HTTP/1.1\r\nHost: localhost\r\n\r\n";
            while (!stop) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                timeval wait{2, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(web_->port());
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                char first[512];
                if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(ask.size()) &&
                    ::recv(fd, first, sizeof first, 0) > 0)
                    ++made;
                linger l{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                ::close(fd);
            }
        });
    }
    // At least 5 s and 1,500 answers begun, at most 20 s.
    const auto start = webtest::Clock::now();
    const auto end = start + std::chrono::seconds(5);
    const auto last = start + std::chrono::seconds(20);
    while (webtest::Clock::now() < last && (webtest::Clock::now() < end || made < 1500))
        std::this_thread::yield();
    stop = true;
    for (std::thread& t : flooders) t.join();
    ASSERT_GT(made.load(), 1000u);

    Told t;
    const auto deadline = webtest::Clock::now() + std::chrono::seconds(10);
    std::string log;
    do {
        log = web_->log();
        t = toldConnections(log);
    } while (t.failed + t.readFailed < made / 2 && webtest::Clock::now() < deadline);
    // Most resets reach an answer being sent; a few the read of the next
    // request.
    EXPECT_GE(t.failed + t.readFailed, made / 2) << log.substr(0, 4000);
    EXPECT_GT(t.failed, 0u);
    // At most ten lines a second of the one address, over at most 23 s.
    EXPECT_LE(count(log, "Error handling connection ID "), 10u * 23u) << log.substr(0, 4000);
    EXPECT_LT(fs::file_size(site_.log) - before, 1024u * 1024u);
    browserWalk("after the flood");
    endsCleanly();
}

// A flood of connections from 400 addresses: ten lines an address a second
// would still fill the disk, so no more than fifty are written a second of
// all addresses together, and the counts of the summary lines (which name
// the many addresses) tell the rest.
TEST_F(HostileCrowds, AConnectionFloodFromManyAddressesIsCountedNotLoggedOneByOne) {
    const auto before = fs::file_size(site_.log);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> made{0};
    std::vector<std::thread> flooders;
    for (int i = 0; i < 4; ++i) {
        flooders.emplace_back([&, i] {
            for (uint32_t n = static_cast<uint32_t>(i); !stop; n += 4) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                // 127.0.1.1 to 127.0.1.200 and 127.0.2.1 to 127.0.2.200.
                const uint32_t k = n % 400;
                sockaddr_in from{};
                from.sin_family = AF_INET;
                from.sin_addr.s_addr = htonl((127u << 24) | ((1 + k / 200) << 8) | (1 + k % 200));
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(web_->port());
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                    ++made;
                ::close(fd);
            }
        });
    }
    // At least 5 s and 20,000 connections, at most 40 s: a loaded machine
    // (or a sanitized server) takes them more slowly.
    const auto start = webtest::Clock::now();
    const auto end = start + std::chrono::seconds(5);
    const auto last = start + std::chrono::seconds(40);
    while (webtest::Clock::now() < last && (webtest::Clock::now() < end || made < 20000))
        std::this_thread::yield();
    stop = true;
    for (std::thread& t : flooders) t.join();
    // The seconds the lines may take: the flood's and three more to tell
    // them; one line a connection would pass fifty a second of them well.
    const uint64_t seconds = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                       webtest::Clock::now() - start)
                                                       .count()) +
                             3;
    ASSERT_GT(made.load(), 50u * seconds * 3 / 2);

    auto written = [](const std::string& log) {
        return count(log, "Accepted connection from 127.0.1.") +
               count(log, "Accepted connection from 127.0.2.") +
               count(log, "Cannot accept new connection from: 127.0.1.") +
               count(log, "Cannot accept new connection from: 127.0.2.");
    };
    uint64_t told = 0;
    Told t;
    const auto deadline = webtest::Clock::now() + std::chrono::seconds(10);
    std::string log;
    do {
        log = web_->log();
        t = toldConnections(log);
        told = written(log) + t.accepted + t.refused - count(log, "Accepted connection from ") -
               count(log, "Cannot accept new connection from: ");
    } while (told < made && webtest::Clock::now() < deadline);
    EXPECT_EQ(told, made.load());
    // Fifty lines a second, where ten an address would be thousands a
    // second.
    EXPECT_LE(written(log), 50u * seconds) << log.substr(0, 4000);
    // A summary tells the connections of many addresses (how many in one
    // interval depends on how fast the machine makes them): a client that
    // is gone before its accept has no owner to tell, and is its address.
    EXPECT_GT(t.mostSources, 10u) << log.substr(0, 4000);
    EXPECT_LT(fs::file_size(site_.log) - before, 1024u * 1024u);
    browserWalk("after the flood");
    endsCleanly();
}

// A large file served once and then removed from the web directory is let
// go of when the removal is noticed, not kept open until it is asked for
// again (its space would stay taken), and the next request for it is 404.
TEST_F(HostileCrowds, ARemovedFileIsNoLongerHeldOpen) {
    const std::string path = site_.html + "removed.bin";
    {
        std::ofstream big(path, std::ios::binary);
        const std::string mebibyte(1 << 20, 'r');
        for (int i = 0; i < 20; ++i) big << mebibyte;
    }
    const Client::Response r = ask(get("/removed.bin"));
    ASSERT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    ASSERT_EQ(r.body.size(), 20u << 20);
    auto holds = [&] {
        for (const std::string& f : openFiles())
            if (f.rfind(path, 0) == 0) return true;
        return false;
    };
    EXPECT_TRUE(holds());
    ASSERT_EQ(::unlink(path.c_str()), 0);
    const auto deadline = webtest::Clock::now() + std::chrono::seconds(2);
    while (holds() && webtest::Clock::now() < deadline) {
    }
    EXPECT_FALSE(holds());
    EXPECT_EQ(ask(get("/removed.bin")).statusLine, "HTTP/1.1 404 Not Found");
    browserWalk("after the removal");
    endsCleanly();
}

// With the front end stopped, 32 logins from 32 addresses whose users gave
// up (their clients closed while the programs waited) hold every place: a
// connection whose client has ended its side while its program works gives
// way first, so a style sheet from another address is answered within 2 s
// each time, and once the front end runs again everything is served.
TEST_F(HostileCrowds, PageLoadsGivenUpLeaveRoomWhileTheFrontEndIsStopped) {
    const pid_t frontEnd = d.spawnedPid("kelvun-socketio");
    ASSERT_GT(frontEnd, 0) << d.log();
    StoppedFrontEnd stopped(frontEnd);
    {
        std::vector<std::unique_ptr<Client>> loads;
        for (int i = 0; i < 32; ++i) {
            loads.push_back(std::make_unique<Client>(web_->port(), attackerAddress(i, 32)));
            ASSERT_TRUE(loads.back()->send(loginPost()));
        }
        ASSERT_TRUE(waitForPrograms(32, 30)) << runningPrograms("index.cgi").size();
        // Given up: each client closes its connection.
    }
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE("try " + std::to_string(i + 1));
        Client::Response r;
        ASSERT_TRUE(askAsBrowser(get("/kelvun.css"), r)) << "not answered within 2 s";
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    }
    stopped.resume();
    browserWalk("after the front end runs again");
    EXPECT_EQ(web_->log().find("Cannot accept new connection from: 127.0.0.2"), std::string::npos);
    endsCleanly();
}

// With the front end stopped, 32 clients of 32 addresses post the login
// form, send 70 kB behind it and reset their connections: a client that
// sends so much ahead of its answer is ended with its program, so none is
// left running 2 s after the resets (none would end before the front end
// runs again, nor free its place), and a static file from another address
// is answered.
TEST_F(HostileCrowds, ClientsSendingMuchAheadOfTheirAnswerThenResettingLeaveNoProgram) {
    const pid_t frontEnd = d.spawnedPid("kelvun-socketio");
    ASSERT_GT(frontEnd, 0) << d.log();
    StoppedFrontEnd stopped(frontEnd);
    {
        std::vector<std::unique_ptr<Client>> loads;
        for (int i = 0; i < 32; ++i) {
            loads.push_back(std::make_unique<Client>(web_->port(), attackerAddress(i, 32)));
            ASSERT_TRUE(loads.back()->send(loginPost()));
        }
        ASSERT_TRUE(waitForPrograms(32, 30)) << runningPrograms("index.cgi").size();
        // The server may end a client before all of it is sent.
        for (auto& c : loads) c->send(std::string(70000, 'x'));
        for (auto& c : loads) {
            linger l{1, 0};
            ASSERT_EQ(::setsockopt(c->fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
        }
    }
    const auto deadline = webtest::Clock::now() + std::chrono::seconds(2);
    while (!runningPrograms("index.cgi").empty() && webtest::Clock::now() < deadline) {
    }
    EXPECT_EQ(runningPrograms("index.cgi").size(), 0u) << "programs outlived their clients";
    Client::Response r;
    ASSERT_TRUE(askAsBrowser(get("/kelvun.css"), r)) << "not answered within 2 s";
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    stopped.resume();
    endsCleanly();
}

// With the front end stopped, programs whose clients reset their
// connections in the middle of their bodies end with them: 200 such posts
// leave no program running (the places bound the programs), and the
// programs of posts still coming end when the server is stopped.
TEST_F(HostileCrowds, ProgramsEndWithTheirConnections) {
    const pid_t frontEnd = d.spawnedPid("kelvun-socketio");
    ASSERT_GT(frontEnd, 0) << d.log();
    StoppedFrontEnd stopped(frontEnd);
    const std::string head =
        "POST /index.cgi?path=1 HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
        "application/x-www-form-urlencoded\r\nContent-Length: 2000\r\n\r\n" +
        std::string(1000, 'a');
    for (int batch = 0; batch < 8; ++batch) {
        std::vector<std::unique_ptr<Client>> posts;
        for (int i = 0; i < 25; ++i) {
            posts.push_back(std::make_unique<Client>(web_->port(), attackerAddress(i, 32)));
            ASSERT_TRUE(posts.back()->send(head));
        }
        ASSERT_TRUE(waitForPrograms(25, 30)) << runningPrograms("index.cgi").size();
        for (auto& c : posts) {
            linger l{1, 0};
            ::setsockopt(c->fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
    }
    auto deadline = webtest::Clock::now() + std::chrono::seconds(10);
    while (!runningPrograms("index.cgi").empty() && webtest::Clock::now() < deadline) {
    }
    EXPECT_EQ(runningPrograms("index.cgi").size(), 0u) << "programs outlived their connections";

    // Posts that stay connected while the server stops.
    std::vector<std::unique_ptr<Client>> posts;
    for (int i = 0; i < 10; ++i) {
        posts.push_back(std::make_unique<Client>(web_->port(), attackerAddress(i, 32)));
        ASSERT_TRUE(posts.back()->send(head));
    }
    ASSERT_TRUE(waitForPrograms(10, 30));
    const std::vector<pid_t> programs = runningPrograms("index.cgi");
    EXPECT_EQ(web_->stop(5), 0);
    deadline = webtest::Clock::now() + std::chrono::seconds(5);
    auto anyRuns = [&] {
        return std::any_of(programs.begin(), programs.end(), [](pid_t p) { return runs(p); });
    };
    while (anyRuns() && webtest::Clock::now() < deadline) {
    }
    EXPECT_FALSE(anyRuns()) << "programs outlived the server's stop";
    // Those that outlived it end now, not with the front end's resumption.
    for (pid_t p : programs) ::kill(p, SIGKILL);
}

// A client that shuts its sending side once its request is sent still
// reads its answer: the end of its input alone does not end its program.
TEST_F(HostileCrowds, AClientThatHalfClosesAfterItsRequestGetsItsAnswer) {
    const std::string gate = site_.root + "/gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    site_.script("gated.cgi", "read x < '" + gate +
                                  "'\nprintf 'Content-Type: text/plain\\r\\n\\r\\nanswered\\n'\n");
    Client c(web_->port());
    ASSERT_TRUE(c.send(get("/gated.cgi")));
    c.shutdownSend();
    // Opening the gate waits for the program to run; it answers once the
    // server has had its turn at the client's end.
    {
        std::ofstream open(gate);
        open << "go" << std::endl;
    }
    Client::Response r;
    ASSERT_TRUE(c.read(r, 20));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "answered\n");
    EXPECT_TRUE(c.closedBy(20));
    endsCleanly();
}

// Requests a client sends one behind the other before it shuts its sending
// side are all answered in order, a program's among them, and then the
// connection closes (the end of input once dropped those behind a
// program's answer).
TEST_F(HostileCrowds, PipelinedRequestsBeforeAHalfCloseAreAllAnswered) {
    const std::string gate = site_.root + "/gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    site_.script("gated.cgi", "read x < '" + gate +
                                  "'\nprintf 'Content-Type: text/plain\\r\\n\\r\\nanswered\\n'\n");
    const std::vector<std::vector<std::string>> cases = {
        {"/gated.cgi", "/gated.cgi"}, {"/kelvun.css", "/gated.cgi", "/kelvun.css"}};
    for (const auto& targets : cases) {
        SCOPED_TRACE(targets.size());
        Client c(web_->port());
        std::string requests;
        for (const std::string& t : targets) requests += get(t);
        ASSERT_TRUE(c.send(requests));
        c.shutdownSend();
        for (const std::string& t : targets) {
            SCOPED_TRACE(t);
            // The gate opens once the program runs, which has the client's
            // end to read beside it; a program never started fails it.
            if (t == "/gated.cgi") {
                const auto deadline = webtest::Clock::now() + std::chrono::seconds(20);
                int fd = -1;
                while (fd < 0 && webtest::Clock::now() < deadline)
                    fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                ASSERT_GE(fd, 0) << "the program did not run";
                EXPECT_EQ(::write(fd, "go\n", 3), 3);
                ::close(fd);
            }
            Client::Response r;
            ASSERT_TRUE(c.read(r, 20));
            EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
            if (t == "/gated.cgi") {
                EXPECT_EQ(r.body, "answered\n");
            }
        }
        EXPECT_TRUE(c.closedBy(20));
    }
    endsCleanly();
}

// Request lines that a proxy in front could end or cut otherwise than the
// server (a bare CR, a NUL, an escape, a tab, a CR before the line's CR) and
// a request with two Host fields each get 400, and nothing of them reaches
// a program.
TEST_F(HostileCrowds, RequestLinesWithControlBytesAreRefusedAndRunNothing) {
    const std::string reached = site_.root + "/reached";
    site_.script("rec.cgi", "echo \"$QUERY_STRING\" >> '" + reached +
                                "'\nprintf 'Content-Type: text/plain\\r\\n\\r\\nran\\n'\n");
    const std::string host = "Host: localhost\r\n";
    const struct {
        const char* what;
        std::string request;
    } cases[] = {
        {"a bare CR in the target", "POST /rec.cgi?path=1\rX HTTP/1.1\r\n" + host + "\r\n"},
        {"a NUL in the target",
         std::string("GET /rec.cgi?path=1\0 HTTP/1.1\r\n", 31) + host + "\r\n"},
        {"an escape in the target", "GET /rec.cgi?\x1b[31m HTTP/1.1\r\n" + host + "\r\n"},
        {"a DEL in the target", "GET /rec.cgi?a\x7f HTTP/1.1\r\n" + host + "\r\n"},
        {"a tab in the target", "GET /rec.cgi?a\tb HTTP/1.1\r\n" + host + "\r\n"},
        {"a tab between the fields", "GET\t/rec.cgi HTTP/1.1\r\n" + host + "\r\n"},
        {"two CRs at the line's end", "GET /rec.cgi?x HTTP/1.1\r\r\n" + host + "\r\n"},
        {"two Host fields", "GET /rec.cgi?x HTTP/1.1\r\n" + host + "Host: other\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Client client(web_->port());
        ASSERT_TRUE(client.send(c.request));
        Client::Response r;
        ASSERT_TRUE(client.read(r));
        EXPECT_EQ(r.statusLine, "HTTP/1.1 400 Bad Request") << r.raw;
        EXPECT_TRUE(client.closedBy(20));
    }
    EXPECT_FALSE(fs::exists(reached));
    // The recorder records what does reach it.
    EXPECT_EQ(ask(get("/rec.cgi?clean")).body, "ran\n");
    std::ifstream in(reached);
    std::string line;
    EXPECT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "clean");
    endsCleanly();
}

// A request's bytes above 0x7F are no text of a known coding: the access
// line writes each as three octal digits, as it writes control bytes, and
// never raw, so that no terminal reading the log takes them for its own.
TEST_F(HostileCrowds, BytesAboveAsciiOfARequestAreEscapedInTheLog) {
    site_.script("hi.cgi", "printf 'Content-Type: text/plain\\r\\n\\r\\nran\\n'\n");
    EXPECT_EQ(ask(get("/hi.cgi?caf\xc3\xa9=\x9b[2J")).body, "ran\n");
    // The log's quotes write each backslash twice.
    const bool logged =
        web_->waitForLog("GET /hi.cgi?caf\\\\303\\\\251=\\\\233[2J 127.0.0.1 200 OK");
    std::ifstream in(site_.log, std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(logged) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    EXPECT_EQ(log.find("caf\xc3\xa9"), std::string::npos);
    EXPECT_EQ(log.find('\x9b'), std::string::npos);
    endsCleanly();
}

// Floods from one address of requests whose errors would quote a client's
// long text (a 60 kB Transfer-Encoding value, a 60 kB Content-Length, an
// 8 kB request line) and of bare CRs in a field, for 10 s together: each
// line they cause is under the per-address cap, and each quotes a short
// prefix, so the log grows by under 1 MB and holds no long line.
TEST_F(HostileCrowds, FloodsOfRequestsThatQuoteTheClientGrowTheLogLittle) {
    const auto before = fs::file_size(site_.log);
    const std::string longText(60000, '7');
    const std::string host = "Host: localhost\r\n";
    const std::vector<std::string> requests = {
        "POST /index.cgi HTTP/1.1\r\n" + host + "Transfer-Encoding: " + longText + "\r\n\r\n",
        "POST /index.cgi HTTP/1.1\r\n" + host + "Content-Length: " + longText + "\r\n\r\n",
        "GET /" + std::string(8000, 'x') + " HTTP/1.1 x\r\n\r\n",
        "GET / HTTP/1.1\r\n" + host + "X-A: a\rb\r\n\r\n",
    };
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> answered{0};
    std::vector<std::thread> floods;
    for (std::size_t i = 0; i < requests.size() * 2; ++i) {
        floods.emplace_back([&, i] {
            while (!stop) {
                try {
                    Client c(web_->port(), "127.0.0.1", 2);
                    if (!c.send(requests[i % requests.size()])) continue;
                    Client::Response r;
                    if (c.read(r, 2)) ++answered;
                } catch (const std::exception&) {
                }
            }
        });
    }
    const auto end = webtest::Clock::now() + std::chrono::seconds(10);
    while (webtest::Clock::now() < end) std::this_thread::yield();
    stop = true;
    for (std::thread& t : floods) t.join();
    EXPECT_GT(answered.load(), 100u);
    const auto grown = fs::file_size(site_.log) - before;
    EXPECT_LT(grown, 1u << 20) << grown << " bytes";
    // What was not written is counted in the summary lines.
    EXPECT_TRUE(web_->waitForLog("lines about their requests", 10));
    const std::string log = web_->log();
    std::size_t longest = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) longest = std::max(longest, line.size());
    EXPECT_LT(longest, 1500u);
    endsCleanly();
}

// The targets of the files a page links (stylesheets, scripts, pictures),
// as a browser asks for them after the page.
std::vector<std::string> linkedFiles(const std::string& page) {
    std::vector<std::string> out;
    static const std::regex link("(?:href|src)=\"([A-Za-z0-9_./-]+\\.(?:css|js|png|gif))\"");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), link);
         it != std::sregex_iterator(); ++it) {
        std::string target = (*it)[1].str();
        if (target.front() != '/') target = "/" + target;
        if (std::find(out.begin(), out.end(), target) == out.end()) out.push_back(target);
    }
    return out;
}

// Clients asking on kept-alive connections for a static file with an 8 KB
// query as fast as they can for 10 s: every answer costs the log at most
// 512 bytes (its access line quotes no more than the start of the target),
// and a page load beside the flood, the login page and each file it links,
// still writes each of its access lines.
TEST_F(HostileCrowds, LongTargetsAnsweredAsFastAsAskedCostTheLogLittleAnAnswer) {
    const auto before = fs::file_size(site_.log);
    const std::string request = get("/kelvun.css?" + std::string(8000, 'q'));
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> answered{0};
    std::vector<std::thread> floods;
    for (int i = 0; i < 4; ++i) {
        floods.emplace_back([&] {
            while (!stop) {
                try {
                    Client c(web_->port(), "127.0.0.1", 2);
                    Client::Response r;
                    while (!stop && c.send(request) && c.read(r, 5) &&
                           r.statusLine == "HTTP/1.1 200 OK")
                        ++answered;
                } catch (const std::exception&) {
                }
            }
        });
    }
    const auto end = webtest::Clock::now() + std::chrono::seconds(10);
    while (answered < 1000 && webtest::Clock::now() < end) std::this_thread::yield();
    Client::Response page;
    ASSERT_TRUE(askAsBrowser(get("/index.cgi"), page)) << "the login page not answered in 2 s";
    ASSERT_NE(page.body.find(kLoginTitle), std::string::npos) << page.raw.substr(0, 2000);
    std::vector<std::string> loaded = {"/index.cgi"};
    for (const std::string& target : linkedFiles(page.body)) {
        Client::Response r;
        EXPECT_TRUE(askAsBrowser(get(target), r)) << target << " not answered in 2 s";
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK") << target;
        loaded.push_back(target);
    }
    EXPECT_GT(loaded.size(), 2u) << "the login page links no files";
    while (webtest::Clock::now() < end) std::this_thread::yield();
    stop = true;
    for (std::thread& t : floods) t.join();
    ASSERT_GT(answered.load(), 100u);
    const auto grown = fs::file_size(site_.log) - before;
    EXPECT_LE(grown, 512 * answered.load()) << grown << " bytes for " << answered << " answers";
    const std::string log = web_->log();
    for (const std::string& target : loaded)
        EXPECT_NE(log.find("GET " + target + " " + kBrowserAddress + " 200 OK"), std::string::npos)
            << "no access line of " << target;
    std::size_t longest = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) longest = std::max(longest, line.size());
    EXPECT_LT(longest, 512u);
    endsCleanly();
}

// 40 slow posters from 127.0.0.1 hold every place, feeding index.cgi's
// form bodies: a new client of the same address whose whole request is in
// takes the place of the poster that fed slowest and gets the login page
// within 2 s at each of 5 tries, and so does a form post whose body comes
// after its head (closed at once, when the claim was decided at the head).
TEST_F(HostileCrowds, ABrowserBesideSlowPostersOfItsOwnAddressGetsIn) {
    Crowd::Attack attack;
    attack.head = slowPost("/index.cgi?path=1", true);
    attack.bytesPerTick = 220;
    Crowd crowd(web_->port(), 40, attack);
    ASSERT_TRUE(waitForSockets(33, 30)) << openSockets() << " sockets";
    ASSERT_TRUE(waitForPrograms(32, 30));
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE("try " + std::to_string(i + 1));
        Client::Response r;
        bool answered = false;
        try {
            Client c(web_->port(), "127.0.0.1", 2);
            answered = c.send(get("/index.cgi")) && c.read(r, 2);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        EXPECT_TRUE(answered) << "not answered within 2 s";
        EXPECT_NE(r.body.find(kLoginTitle), std::string::npos) << r.raw.substr(0, 2000);
    }
    // A browser's form post whose body comes in a segment after its head:
    // the server has read the head (and closed it, as it did) before the
    // body is sent.
    const std::string post = loginPost();
    const std::size_t headEnd = post.find("\r\n\r\n") + 4;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("post " + std::to_string(i + 1));
        Client::Response r;
        bool answered = false;
        try {
            Client c(web_->port(), "127.0.0.1", 2);
            pollfd p{c.fd(), POLLIN, 0};
            answered = c.send(post.substr(0, headEnd)) && ::poll(&p, 1, 100) == 0 &&
                       c.send(post.substr(headEnd)) && c.read(r, 2);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        EXPECT_TRUE(answered) << "not answered within 2 s";
        // The login's answer: on to the overview.
        EXPECT_EQ(r.statusLine, "HTTP/1.1 302 Redirecting") << r.raw.substr(0, 2000);
    }
    crowd.stop();
    endsCleanly();
}

}  // namespace
