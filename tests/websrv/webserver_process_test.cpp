// The real webserver program on a loopback port: static files, CGI programs
// and the answers to bad input, over raw sockets and with curl.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "webserver_harness.h"

namespace {

using webtest::Client;
using webtest::Server;
using webtest::Site;

const char* const kEnvScript =
    "echo 'Content-Type: text/plain'\n"
    "echo\n"
    "env | sort\n"
    "echo '--stdin--'\n"
    "cat\n";

// The children of pid that have ended and not been reaped.
int zombiesOf(pid_t pid) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == pid && state == 'Z') ++count;
    }
    return count;
}

std::string get(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

// One server for the cases that share its settings.
class WebserverProcess : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        site_ = new Site();
        site_->write("html/index.html", "<html><body>hello</body></html>\n");
        site_->write("html/empty.txt", "");
        site_->write("html/big.bin", std::string(4 * 1024 * 1024, 'b'));
        site_->write("html/page4096.html", std::string(4096, 'p'));
        site_->write("html/page4097.html", std::string(4097, 'q'));
        site_->script("env.cgi", kEnvScript);
        site_->script("err.cgi",
                      "echo 'to the log' >&2\n"
                      "echo 'Content-Type: text/plain'\necho\necho done\n");
        site_->script("noheader.cgi", "echo 'Content-Type: text/pl'\n");
        site_->script("status.cgi",
                      "printf 'Status: 404 Not Here\\r\\nContent-Type: text/plain\\r\\n\\r\\nx'\n");
        site_->script("redirect.cgi",
                      "printf 'Location: /index.html\\r\\nContent-Type: text/html\\r\\n\\r\\n'\n");
        site_->script("split.cgi",
                      "printf 'Content-Type: text/plain\\r\\nX-Bad: a\\rb\\r\\n\\r\\nbody'\n");
        // Closes its input and answers a moment later, so that the server's
        // writes to it fail first.
        site_->script("noread.cgi",
                      "exec 0<&-\nsleep 0.3\necho 'Content-Type: text/plain'\necho\necho unread\n");
        // Answers at once and ends, its input unread.
        site_->script("answers.cgi", "printf 'Content-Type: text/plain\\r\\n\\r\\nbye'\n");
        site_->script("index.cgi",
                      "echo 'Content-Type: text/html'\necho\necho \"index $PATH_INFO\"\n");
        server_ = new Server(
            *site_, {"time_out = 60", "log_level = 15"},
            {"KELVUN_MARK=seen", "SECRET_OF_THE_SERVER=hidden", "NOTIFY_SOCKET=/nonexistent"});
    }
    static void TearDownTestSuite() {
        delete server_;
        delete site_;
    }
    static Site* site_;
    static Server* server_;
};

Site* WebserverProcess::site_ = nullptr;
Server* WebserverProcess::server_ = nullptr;

TEST_F(WebserverProcess, StaticFileKeepsTheConnection) {
    Client c(server_->port());
    ASSERT_TRUE(c.send(get("/index.html")));
    Client::Response r;
    ASSERT_TRUE(c.read(r));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(webtest::header(r, "Content-Type"), "text/html");
    EXPECT_NE(webtest::header(r, "Last-Modified"), "");
    EXPECT_EQ(r.body, "<html><body>hello</body></html>\n");
    // The same connection answers again.
    ASSERT_TRUE(c.send(get("/empty.txt")));
    ASSERT_TRUE(c.read(r));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(webtest::header(r, "Content-Length"), "0");
    EXPECT_EQ(webtest::header(r, "Content-Type"), "text/plain; charset=utf-8");
    ASSERT_TRUE(c.send(get("/page4096.html")));
    ASSERT_TRUE(c.read(r));
    EXPECT_EQ(r.body, std::string(4096, 'p'));
    EXPECT_TRUE(server_->waitForLog("GET /index.html 127.0.0.1 200 OK"));
    EXPECT_TRUE(server_->waitForLog("DEBUG: \"Handled connection from 127.0.0.1 in "));
}

TEST_F(WebserverProcess, PipelinedGetsAnswerInOrder) {
    Client c(server_->port());
    ASSERT_TRUE(c.send(get("/index.html") + get("/env.cgi?x=1") + get("/missing.html")));
    Client::Response a, b, m;
    ASSERT_TRUE(c.read(a));
    ASSERT_TRUE(c.read(b));
    ASSERT_TRUE(c.read(m));
    EXPECT_EQ(a.body, "<html><body>hello</body></html>\n");
    EXPECT_NE(b.body.find("QUERY_STRING=x=1\n"), std::string::npos);
    EXPECT_EQ(m.statusLine, "HTTP/1.1 404 Not Found");
}

// The body is exactly Content-Length bytes; the program reads to the end of
// its input and answers at once; the request behind it gets its own answer.
// Answers pile up behind a client that reads none of them until a send has
// taken only part of one (the server then goes the buffered way, which it
// traces): the rest of that answer (its head, or the file from where the
// system stopped taking it) and all behind it still come whole and in order.
TEST_F(WebserverProcess, PipelinedFilesBehindAFullConnection) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"/index.html", "<html><body>hello</body></html>\n"},
        {"/page4096.html", std::string(4096, 'p')},
        {"/page4097.html", std::string(4097, 'q')},
        {"/empty.txt", ""},
    };
    auto buffered = [&] {
        const std::string log = server_->log();
        std::size_t n = 0;
        for (auto at = log.find(" sending: "); at != std::string::npos;
             at = log.find(" sending: ", at + 1))
            ++n;
        return n;
    };
    const std::size_t before = buffered();
    Client c(server_->port());
    const int window = 65536;
    ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    std::string requests;
    const int rounds = 1000;
    for (int i = 0; i < rounds; ++i)
        for (const auto& f : files) requests += get(f.first);
    ASSERT_TRUE(c.send(requests));
    const auto deadline = webtest::Clock::now() + std::chrono::seconds(30);
    while (buffered() == before && webtest::Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(buffered(), before);
    for (int i = 0; i < rounds; ++i) {
        for (const auto& f : files) {
            Client::Response r;
            ASSERT_TRUE(c.read(r)) << "answer " << i << " of " << f.first;
            ASSERT_EQ(r.statusLine, "HTTP/1.1 200 OK");
            ASSERT_EQ(webtest::header(r, "Content-Length"), std::to_string(f.second.size()));
            ASSERT_EQ(r.body, f.second) << "answer " << i << " of " << f.first;
        }
    }
}

TEST_F(WebserverProcess, PipelinedPostAndGet) {
    Client c(server_->port());
    ASSERT_TRUE(
        c.send("POST /env.cgi HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\n"
               "Content-Length: 5\r\n\r\nhello" +
               get("/index.html")));
    Client::Response post, next;
    ASSERT_TRUE(c.read(post));
    ASSERT_TRUE(c.read(next));
    EXPECT_EQ(post.statusLine, "HTTP/1.1 200 OK");
    const std::string tail = post.body.substr(post.body.find("--stdin--\n") + 10);
    EXPECT_EQ(tail, "hello");
    EXPECT_NE(post.body.find("CONTENT_LENGTH=5\n"), std::string::npos);
    EXPECT_NE(post.body.find("REQUEST_METHOD=POST\n"), std::string::npos);
    EXPECT_EQ(next.body, "<html><body>hello</body></html>\n");
}

// A program that answers without reading its input still gets its answer
// out; the connection closes after it.
TEST_F(WebserverProcess, ProgramThatDoesNotReadItsInput) {
    Client c(server_->port());
    const std::string body(1024 * 1024, 'b');
    ASSERT_TRUE(c.send("POST /noread.cgi HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n"));
    std::thread sender([&] { c.send(body); });
    Client::Response r;
    const bool answered = c.read(r);
    sender.join();
    ASSERT_TRUE(answered);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "unread\n");
    EXPECT_TRUE(c.closedBy(20));
}

// A program reads CONTENT_LENGTH bytes and no more: a chunked body would have
// to be held whole to give it one, so it is refused before any of it is read.
TEST_F(WebserverProcess, ChunkedPostToAProgramNeedsALength) {
    Client c(server_->port());
    ASSERT_TRUE(
        c.send("POST /env.cgi HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
               "5\r\nhello\r\n"));
    Client::Response r;
    ASSERT_TRUE(c.read(r));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 411 Length Required");
    EXPECT_NE(r.body.find("A request to a program needs a Content-Length"), std::string::npos);
    EXPECT_TRUE(c.closedBy(20));
}

// The program gets the CGI variables and, of the server's environment, only
// the suite's own and the locale's.
TEST_F(WebserverProcess, CleanEnvironment) {
    Client c(server_->port());
    ASSERT_TRUE(
        c.send("GET /env.cgi?a=%41 HTTP/1.1\r\nHost: example:99\r\nUser-Agent: ua\r\n"
               "Cookie: s=1\r\n\r\n"));
    Client::Response r;
    ASSERT_TRUE(c.read(r));
    const std::string env = "\n" + r.body;
    for (const std::string& line : std::vector<std::string>{
             "GATEWAY_INTERFACE=CGI/1.1", "SERVER_NAME=example", "SERVER_PROTOCOL=HTTP/1.1",
             "REQUEST_METHOD=GET", "PATH_INFO=/env.cgi", "QUERY_STRING=a=%41", "HTTP_COOKIE=s=1",
             "REMOTE_ADDR=127.0.0.1", "HTTP_USER_AGENT=ua", "HTTP_HOST=example:99",
             "SCRIPT_NAME=/env.cgi", "SERVER_ADDR=127.0.0.1", "KELVUN_MARK=seen",
             // The browser is a process of ours, on this host.
             "KELVUN_REMOTE_UID=" + std::to_string(::geteuid()),
             "SERVER_PORT=" + std::to_string(server_->port())})
        EXPECT_NE(env.find("\n" + line + "\n"), std::string::npos) << line << "\n" << env;
    EXPECT_NE(env.find("SERVER_SOFTWARE=Kelvun Webserver v.3.8.0 build 5153 on Linux"),
              std::string::npos);
    EXPECT_EQ(env.find("SECRET_OF_THE_SERVER"), std::string::npos);
    EXPECT_EQ(env.find("NOTIFY_SOCKET"), std::string::npos);
    EXPECT_EQ(env.find("HOME="), std::string::npos);
    EXPECT_EQ(env.find("CONTENT_TYPE"), std::string::npos);
}

TEST_F(WebserverProcess, RootRunsTheIndexProgram) {
    Client c(server_->port());
    ASSERT_TRUE(c.send(get("/")));
    Client::Response r;
    ASSERT_TRUE(c.read(r));
    EXPECT_EQ(r.body, "index /\n");
    EXPECT_EQ(webtest::header(r, "Transfer-Encoding"), "chunked");
}

struct Refusal {
    std::string request;
    std::string statusLine;
    std::string message;  // on the page
};

// Each of these gets its page and a closed connection.
TEST_F(WebserverProcess, BadRequestsGetTheirPageAndAClose) {
    const Refusal cases[] = {
        {get("/..%2Fx"), "HTTP/1.1 403 Forbidden", "Access denied to: ../x"},
        {get("/a/b"), "HTTP/1.1 403 Forbidden", "Access denied to: a/b"},
        {get("/a%5Cb"), "HTTP/1.1 403 Forbidden", "Access denied to: a\\b"},
        {get("/a.b.c"), "HTTP/1.1 403 Forbidden", "Access denied to: a.b.c"},
        {get("/%3Cx%26"), "HTTP/1.1 403 Forbidden", "Access denied to: &lt;x&amp;"},
        {"HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 501 Not Implemented",
         "Your client sent a request this server hasn't implemented: HEAD"},
        {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 505 Version Not Supported",
         "Unsupported HTTP version: 1.0"},
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
         "When using HTTP 1.1 the hostname must be specified in the header."},
        {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n", "HTTP/1.1 414 Request URI Too Long",
         "Request line too long"},
        {"GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(70000, 'x') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large", "Request header too large"},
        {"POST /env.cgi HTTP/1.1\r\nHost: h\r\nContent-Length: 16777217\r\n\r\n",
         "HTTP/1.1 413 Request Entity Too Large", "Request body too large"},
        {"POST /env.cgi HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2000000\r\n",
         "HTTP/1.1 413 Request Entity Too Large", "Request body too large"},
        {get("/noheader.cgi"), "HTTP/1.1 500 Internal Server Error", "Didn't set a Content-Type"},
        {get("/split.cgi"), "HTTP/1.1 500 Internal Server Error",
         "Invalid header field from CGI program: X-Bad"},
        {get("/nothere.cgi"), "HTTP/1.1 404 Not Found", "File not found: "},
    };
    for (const Refusal& c : cases) {
        Client client(server_->port());
        ASSERT_TRUE(client.send(c.request));
        Client::Response r;
        ASSERT_TRUE(client.read(r)) << c.request.substr(0, 40);
        EXPECT_EQ(r.statusLine, c.statusLine) << c.request.substr(0, 40);
        EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
        EXPECT_EQ(webtest::header(r, "Content-Type"), "text/html");
        if (c.statusLine.find("404") == std::string::npos) {
            EXPECT_EQ(webtest::header(r, "Connection"), "close");
            EXPECT_TRUE(client.closedBy(20));
        }
    }
    // The server goes on.
    Client after(server_->port());
    ASSERT_TRUE(after.send(get("/index.html")));
    Client::Response r;
    ASSERT_TRUE(after.read(r));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
}

TEST_F(WebserverProcess, NotFoundKeepsTheConnection) {
    Client c(server_->port());
    for (const char* target : {"/index.CGI", "/.cgi", "//"}) {
        ASSERT_TRUE(c.send(get(target)));
        Client::Response r;
        ASSERT_TRUE(c.read(r)) << target;
        if (std::string(target) == "//") {
            // The web root itself is not a file.
            EXPECT_EQ(r.statusLine, "HTTP/1.1 500 Internal Server Error");
        } else {
            EXPECT_EQ(r.statusLine, "HTTP/1.1 404 Not Found") << target;
            EXPECT_EQ(webtest::header(r, "Connection"), "");
        }
    }
}

// A body that no handler reads and that has not arrived whole ends the
// connection after the answer, instead of being read as the next request.
TEST_F(WebserverProcess, UnreadBodyClosesAfterTheAnswer) {
    Client whole(server_->port());
    ASSERT_TRUE(
        whole.send("POST /missing.html HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc" +
                   get("/index.html")));
    Client::Response r;
    ASSERT_TRUE(whole.read(r));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 404 Not Found");
    ASSERT_TRUE(whole.read(r));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");

    Client partial(server_->port());
    ASSERT_TRUE(
        partial.send("POST /missing.html HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nab"));
    ASSERT_TRUE(partial.read(r));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_TRUE(partial.closedBy(20));
}

// A program that answers at once and ends while its client keeps sending
// the body: the end of its answer and the failed write to it may come in one
// wait, the answer's end handled first; the program's input is let go of
// then, not kept ready to be written at every turn (which kept the server
// from ever waiting again). Each of many such requests is answered and
// closed, and the server answers the next client.
TEST_F(WebserverProcess, AProgramThatEndsWhileItsBodyArrivesLetsGoOfItsInput) {
    const std::string piece(512, 'z');
    for (int i = 0; i < 40; ++i) {
        Client c(server_->port());
        ASSERT_TRUE(
            c.send("POST /answers.cgi HTTP/1.1\r\nHost: h\r\nContent-Length: "
                   "1048576\r\n\r\n"));
        // The body goes on until the server answers or closes; a send never
        // blocks, so a server that stops reading fails the wait below.
        const auto deadline = webtest::Clock::now() + std::chrono::seconds(10);
        while (webtest::Clock::now() < deadline) {
            const ssize_t n =
                ::send(c.fd(), piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN) break;
            pollfd p{c.fd(), static_cast<short>(POLLIN | (n < 0 ? POLLOUT : 0)), 0};
            if (::poll(&p, 1, n < 0 ? 100 : 0) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0) break;
        }
        EXPECT_TRUE(c.closedBy(10)) << "request " << i << " was never closed";
    }
    Client after(server_->port());
    ASSERT_TRUE(after.send(get("/index.html")));
    Client::Response r;
    ASSERT_TRUE(after.read(r, 5));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
}

TEST_F(WebserverProcess, ProgramAnswers) {
    Client c(server_->port());
    Client::Response r;
    ASSERT_TRUE(c.send(get("/status.cgi")));
    ASSERT_TRUE(c.read(r));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 404 Not Here");
    EXPECT_EQ(r.body, "x");
    ASSERT_TRUE(c.send(get("/redirect.cgi")));
    ASSERT_TRUE(c.read(r));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 302 Found");
    EXPECT_EQ(webtest::header(r, "Location"), "/index.html");
    EXPECT_NE(r.body.find("<a href=\"/index.html\">here</a>"), std::string::npos);
    ASSERT_TRUE(c.send(get("/err.cgi")));
    ASSERT_TRUE(c.read(r));
    EXPECT_EQ(r.body, "done\n");
    EXPECT_TRUE(server_->waitForLog("INFORMATION: \"to the log\\n\""));
    // Every program that ended has been reaped.
    const auto deadline = webtest::Clock::now() + std::chrono::seconds(30);
    while (zombiesOf(server_->pid()) > 0 && webtest::Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(zombiesOf(server_->pid()), 0);
}

TEST_F(WebserverProcess, AccessLineMasksSecrets) {
    Client c(server_->port());
    ASSERT_TRUE(c.send(get("/index.html?user=a&passwd=MARKER1&session_id=MARKER2&PASSWD=MARKER3")));
    Client::Response r;
    ASSERT_TRUE(c.read(r));
    EXPECT_TRUE(server_->waitForLog(
        "GET /index.html?user=a&passwd=***&session_id=***&PASSWD=*** 127.0.0.1 200 OK"));
    EXPECT_EQ(server_->log().find("MARKER"), std::string::npos);
}

// A client that stops reading a large file holds up no one else.
TEST_F(WebserverProcess, ClientThatStopsReading) {
    Client stalled(server_->port());
    ASSERT_TRUE(stalled.send(get("/big.bin")));
    for (int i = 0; i < 3; ++i) {
        Client other(server_->port());
        ASSERT_TRUE(other.send(get("/index.html")));
        Client::Response r;
        ASSERT_TRUE(other.read(r));
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    }
    Client::Response whole;
    ASSERT_TRUE(stalled.read(whole, 60));
    EXPECT_EQ(whole.body.size(), 4u * 1024 * 1024);
}

TEST_F(WebserverProcess, ClientGoneMidHeaderCostsNoLine) {
    {
        Client c(server_->port());
        ASSERT_TRUE(c.send("GET /index.html HTTP/1.1\r\nHo"));
    }
    Client marker(server_->port());
    ASSERT_TRUE(marker.send(get("/index.html?after-truncated")));
    Client::Response r;
    ASSERT_TRUE(marker.read(r));
    ASSERT_TRUE(server_->waitForLog("after-truncated"));
    const std::string log = server_->log();
    EXPECT_EQ(log.find("Unable to read data"), std::string::npos);
}

TEST_F(WebserverProcess, OneByteAtATime) {
    Client c(server_->port());
    for (char ch : get("/index.html")) {
        ASSERT_TRUE(c.send(std::string(1, ch)));
        // A slow client: each byte its own segment, a tenth of a second apart.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Client::Response r;
    ASSERT_TRUE(c.read(r));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
}

TEST_F(WebserverProcess, Curl) {
    const std::string out = site_->root + "/curl.out";
    const std::string url = "http://127.0.0.1:" + std::to_string(server_->port());
    const std::string cmd = "curl -s -S --max-time 30 -D " + out + ".h -o " + out +
                            " -d 'a=1&b=2' " + url + "/env.cgi " + "> /dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream body(out), head(out + ".h");
    const std::string text((std::istreambuf_iterator<char>(body)), {});
    const std::string headers((std::istreambuf_iterator<char>(head)), {});
    EXPECT_EQ(headers.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_NE(text.find("CONTENT_TYPE=application/x-www-form-urlencoded\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.find("--stdin--\n") + 10), "a=1&b=2");
    const std::string file = "curl -s -S --max-time 30 -o " + out + " " + url + "/index.html";
    ASSERT_EQ(std::system(file.c_str()), 0);
    std::ifstream page(out);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(page)), {}),
              "<html><body>hello</body></html>\n");
}

// Files planted in the web root: a FIFO never blocks the server; a link is
// followed only while no one but the owner can write the directory.
TEST(WebserverPlantedFiles, FifoAndSymlink) {
    Site site;
    site.write("secret.txt", "outside\n");
    ASSERT_EQ(::symlink((site.root + "/secret.txt").c_str(), (site.html + "link.txt").c_str()), 0);
    ASSERT_EQ(::mkfifo((site.html + "fifo.txt").c_str(), 0666), 0);
    ::chmod(site.html.c_str(), 0755);
    Server server(site, {});
    Client::Response r;
    {
        Client c(server.port());
        ASSERT_TRUE(c.send(get("/fifo.txt")));
        ASSERT_TRUE(c.read(r));
        EXPECT_EQ(r.statusLine, "HTTP/1.1 500 Internal Server Error");
        EXPECT_NE(r.body.find("not a regular file"), std::string::npos);
    }
    {
        Client c(server.port());
        ASSERT_TRUE(c.send(get("/link.txt")));
        ASSERT_TRUE(c.read(r));
        EXPECT_EQ(r.body, "outside\n");
    }
    ::chmod(site.html.c_str(), 0777);
    {
        Client c(server.port());
        ASSERT_TRUE(c.send(get("/link.txt")));
        ASSERT_TRUE(c.read(r));
        EXPECT_EQ(r.statusLine, "HTTP/1.1 500 Internal Server Error");
        EXPECT_NE(r.body.find("a symbolic link in a directory others may write"),
                  std::string::npos);
    }
    ::chmod(site.html.c_str(), 0755);
}

// A link planted where others may write, asked for as fast as one client
// can: each refusal makes two lines of its address (its error's and its
// access line), which stand one by one at most twice the address's share of
// an interval in any second of the log (a second spans two intervals), and
// those written and those counted add up to two a request.
TEST(WebserverPlantedFiles, RequestsForAPlantedLinkWriteUnderTheCap) {
    Site site;
    site.write("secret.txt", "outside\n");
    ASSERT_EQ(::symlink((site.root + "/secret.txt").c_str(), (site.html + "link.txt").c_str()), 0);
    ASSERT_EQ(::chmod(site.html.c_str(), 0777), 0);
    Server server(site, {"time_out = 60"});
    constexpr uint64_t kRequests = 3000;
    uint64_t answered = 0;
    while (answered < kRequests) {
        Client c(server.port());
        Client::Response r;
        while (answered < kRequests && c.send(get("/link.txt")) && c.read(r)) {
            ASSERT_EQ(r.statusLine, "HTTP/1.1 500 Internal Server Error");
            ++answered;
        }
    }
    // The stop writes what was counted last.
    ASSERT_EQ(server.stop(), 0);
    const std::string log = server.log();
    std::map<std::string, uint64_t> bySecond;
    uint64_t written = 0;
    uint64_t counted = 0;
    static const std::regex summary("([0-9]+) lines about their requests");
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, summary)) counted += std::stoull(m[1].str());
        if (line.find("I/O error handling request: ") == std::string::npos &&
            line.find("GET /link.txt 127.0.0.1 500") == std::string::npos)
            continue;
        ++written;
        ++bySecond[line.substr(0, line.find(": "))];
    }
    EXPECT_EQ(written + counted, 2 * answered);
    for (const auto& [second, n] : bySecond) EXPECT_LE(n, 20u) << "at " << second;
    ::chmod(site.html.c_str(), 0755);
}

// The server keeps the files it served open; what a path names is looked at
// again on every request. Each case serves a file twice (the second time
// from the open file), changes what its path names, and asks again.
TEST(WebserverKeptFiles, AChangedPathIsServedAsItIsNow) {
    Site site;
    site.write("elsewhere.txt", "the target\n");
    ::chmod(site.html.c_str(), 0755);
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> change;
        const char* statusLine;
        std::string body;  // the whole body of a 200, a part of an error page
    };
    const std::vector<Case> cases = {
        {"rewritten in place, same length",
         [&](const std::string& p) { std::ofstream(p, std::ios::trunc) << "TWO\n"; },
         "HTTP/1.1 200 OK", "TWO\n"},
        {"rewritten in place, longer",
         [&](const std::string& p) { std::ofstream(p, std::ios::trunc) << "a longer one\n"; },
         "HTTP/1.1 200 OK", "a longer one\n"},
        {"truncated to nothing", [&](const std::string& p) { std::ofstream(p, std::ios::trunc); },
         "HTTP/1.1 200 OK", ""},
        {"replaced by another file",
         [&](const std::string& p) {
             std::ofstream(p + ".new") << "replaced\n";
             ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0);
         },
         "HTTP/1.1 200 OK", "replaced\n"},
        {"removed", [&](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); },
         "HTTP/1.1 404 Not Found", "Unable to open file: "},
        {"made a directory",
         [&](const std::string& p) {
             ASSERT_EQ(::unlink(p.c_str()), 0);
             ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
         },
         "HTTP/1.1 500 Internal Server Error", "Is a directory"},
        {"made a link elsewhere",
         [&](const std::string& p) {
             ASSERT_EQ(::unlink(p.c_str()), 0);
             ASSERT_EQ(::symlink((site.root + "/elsewhere.txt").c_str(), p.c_str()), 0);
         },
         "HTTP/1.1 200 OK", "the target\n"},
        {"made a FIFO",
         [&](const std::string& p) {
             ASSERT_EQ(::unlink(p.c_str()), 0);
             ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
         },
         "HTTP/1.1 500 Internal Server Error", "not a regular file"},
    };
    Server server(site, {});
    Client c(server.port());
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string name = "kept" + std::to_string(n++) + ".txt";
        const std::string path = site.html + name;
        site.write("html/" + name, "one\n");
        Client::Response r;
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(c.send(get("/" + name)));
            ASSERT_TRUE(c.read(r));
            EXPECT_EQ(r.body, "one\n");
        }
        ASSERT_NO_FATAL_FAILURE(k.change(path));
        // On a connection of its own: an error page may close the one
        // before.
        Client fresh(server.port());
        ASSERT_TRUE(fresh.send(get("/" + name)));
        ASSERT_TRUE(fresh.read(r));
        EXPECT_EQ(r.statusLine, k.statusLine);
        if (std::string(k.statusLine) == "HTTP/1.1 200 OK") {
            EXPECT_EQ(r.body, k.body);
            EXPECT_EQ(webtest::header(r, "Content-Length"), std::to_string(k.body.size()));
        } else {
            EXPECT_NE(r.body.find(k.body), std::string::npos) << r.body;
        }
    }
}

}  // namespace
