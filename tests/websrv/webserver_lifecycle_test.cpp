// The webserver program's start, stop, command line and time-outs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_port.h"
#include "tests/support/scratch.h"
#include "webserver_harness.h"

namespace {

using webtest::Client;
using webtest::runWebserver;
using webtest::Server;
using webtest::serverReadAll;
using webtest::Site;

const std::string kUsage =
    "\nCommand line options are: \n-h        Print this help.\n-v        Print version.\n"
    "-s        Don't start webserver as service/daemon.\n"
    "-c {file} Read configuration from this file.\n\n";

std::string get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

TEST(WebserverCommandLine, Arguments) {
    webtest::Run r = runWebserver({"-h", "-x"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kUsage);
    r = runWebserver({"-c", "/nonexistent", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kUsage);
    r = runWebserver({"-c"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, kUsage);
    r = runWebserver({"-x", "-h"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Unknown command line parameter specified: -x\n" + kUsage);
    r = runWebserver({"-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("Kelvun Webserver v.3.8.0 build 5153 on Linux ")) << r.out;
}

struct ConfigCase {
    const char* name;
    std::string file;
    std::string error;  // after "Unable to load configuration: "
};

// A configuration that cannot be used stops the start before anything is
// logged; the registry stands in for a file that cannot be read.
TEST(WebserverCommandLine, BadConfigurations) {
    const std::string registry = testsupport::scratchDirectory("websrv-registry");
    const ConfigCase cases[] = {
        {"port0", "port = 0\n", "Integer value too low in line 1"},
        {"port65536", "port = 65536\n", "Integer value too high in line 1"},
        {"case", "porT = 80\n", "Unknown configuration option: \"porT\""},
        {"unquoted", "html_dir = web\n", "Expected string value in line 1"},
        {"connections", "max_connections = 1025\n", "Integer value too high in line 1"},
        // No usable file and no registry key: the registry reader's error.
        {"syntax", "a b = 1\n", "Cannot open"},
    };
    for (const ConfigCase& c : cases) {
        const std::string file = registry + "/" + c.name + ".conf";
        std::ofstream(file) << c.file;
        const webtest::Run r =
            runWebserver({"-s", "-c", file}, {"KELVUN_REGISTRY_DIR=" + registry});
        EXPECT_EQ(r.status, 255) << c.name;
        EXPECT_NE(r.err.find("Unable to load configuration: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find("\r\nIs Kelvun properly installed?"), std::string::npos);
        EXPECT_EQ(r.out, "");
    }
}

// A server the harness starts that does not come up: the failure says how
// it ended and what it printed, so that a test failing there shows why.
TEST(WebserverCommandLine, AStartThatFailsIsReportedWithWhatTheServerSaid) {
    Site site;
    try {
        Server server(site, {"max_connections = 1025"});
        FAIL() << "a server with max_connections = 1025 started";
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("webserver did not start (it ended with 255)"), std::string::npos)
            << text;
        EXPECT_NE(text.find("Unable to load configuration: Integer value too high in line 5"),
                  std::string::npos)
            << text;
    }
}

TEST(WebserverCommandLine, WithoutServiceManager) {
    Site site;
    site.write("w.conf", "port = 1234\n");
    const webtest::Run r = runWebserver({"-c", site.root + "/w.conf"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err,
              "Unable to start webserver: Unable to start service: Transport endpoint is not "
              "connected\n");
}

TEST(WebserverCommandLine, StartFailures) {
    Site site;
    site.write("a.conf", "port = 1234\nlog_file = \"" + site.root + "/no/such/dir.log\"\n");
    webtest::Run r = runWebserver({"-s", "-c", site.root + "/a.conf"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Unable to create FileLogger: Cannot open log-file: " + site.root +
                         "/no/such/dir.log: No such file or directory"),
              std::string::npos)
        << r.err;
    // A port someone else listens on.
    Server first(site, {});
    site.write("b.conf", "port = " + std::to_string(first.port()) + "\nlog_file = \"" + site.root +
                             "/b.log\"\n");
    r = runWebserver({"-s", "-c", site.root + "/b.conf"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Unexpected exception: Failed to bind to socket"), std::string::npos)
        << r.err;
}

// Under a service manager: ready once it listens, stopping on SIGTERM, an
// orderly end.
TEST(WebserverService, NotifiesAndStopsOnTerm) {
    Site site;
    const std::string path = site.root + "/notify";
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    testsupport::LoopbackPort held;
    site.write("s.conf", "html_dir = \"" + site.html + "\"\nlog_file = \"" + site.log +
                             "\"\nport = " + std::to_string(held.port()) + "\n");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
        const std::string bin = webtest::binDir() + "/webserver";
        const std::string file = site.root + "/s.conf";
        ::execl(bin.c_str(), bin.c_str(), "-c", file.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    auto receive = [&]() {
        timeval tv{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[256];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    };
    EXPECT_EQ(receive(), "READY=1");
    Client c(held.port());
    ASSERT_TRUE(c.send(get("/missing.html")));
    Client::Response r;
    ASSERT_TRUE(c.read(r));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 404 Not Found");
    ::kill(pid, SIGTERM);
    EXPECT_EQ(receive(), "STOPPING=1");
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream in(site.log);
    const std::string log((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(log.find(" shutting down\""), std::string::npos) << log;
    ::close(fd);
}

// SIGHUP (log rotation sends it) neither ends the server nor stops it: it
// goes on serving, and SIGTERM still ends it in order.
TEST(WebserverService, HangUpIsIgnored) {
    Site site;
    Server server(site, {});
    for (int i = 0; i < 3; ++i) ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
    Client c(server.port());
    ASSERT_TRUE(c.send(get("/missing.html")));
    Client::Response r;
    ASSERT_TRUE(c.read(r));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(::waitpid(server.pid(), nullptr, WNOHANG), 0);
    EXPECT_EQ(server.stop(), 0) << server.log();
    EXPECT_NE(server.log().find(" shutting down\""), std::string::npos) << server.log();
}

// The service's unit: a notifying service of its own user, with no
// capability unless a port below 1024 asks for one.
TEST(WebserverCommandLine, SystemdUnit) {
    std::ifstream in(std::string(KELVUN_SOURCE_DIR) + "/scripts/systemd/kelvun-webserver.service");
    const std::string unit((std::istreambuf_iterator<char>(in)), {});
    for (const char* line : {"\nType=notify\n", "\nExecStart=/usr/lib/kelvun/bin/webserver -c ",
                             "\nUser=kelvun\n", "\nKillMode=mixed\n", "\nNoNewPrivileges=yes\n",
                             "\n#AmbientCapabilities=CAP_NET_BIND_SERVICE\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    EXPECT_EQ(unit.find("\nAmbientCapabilities"), std::string::npos);
}

TEST(WebserverTimeouts, IdleAndHalfRequestsClose) {
    Site site;
    Server server(site, {"time_out = 1"});
    Client idle(server.port());
    Client half(server.port());
    ASSERT_TRUE(half.send("GET /index.html HT"));
    std::string rest;
    EXPECT_TRUE(idle.closedBy(30));
    EXPECT_TRUE(half.closedBy(30, &rest));
    EXPECT_EQ(rest, "");
    EXPECT_TRUE(server.waitForLog("An idle connection timed out"));
}

// Sends a byte of text at a time until the server closes the connection,
// each byte after the server has had a tenth of a second to close it; true
// when it closed before the text ran out.
bool trickleUntilClosed(Client& c, const std::string& text) {
    for (char byte : text) {
        if (!c.send(std::string(1, byte))) return true;
        pollfd p{c.fd(), POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char b;
            if (::recv(c.fd(), &b, 1, MSG_PEEK) <= 0) return true;
        }
    }
    return false;
}

// The head of a request has time_out from its first byte: bytes that keep
// coming do not keep the connection.
TEST(WebserverTimeouts, AHeadSentAByteAtATimeTimesOut) {
    Site site;
    site.write("html/index.html", "i");
    Server server(site, {"time_out = 1"});
    Client c(server.port());
    std::string head = "GET /index.html HTTP/1.1\r\n";
    for (int i = 0; i < 200; ++i) head += "X-" + std::to_string(i) + ": a\r\n";
    EXPECT_TRUE(trickleUntilClosed(c, head));
    EXPECT_TRUE(server.waitForLog("An idle connection timed out"));
}

// A body slower than the least rate is let go; one at a good pace arrives.
TEST(WebserverTimeouts, ABodyBelowTheLeastRateTimesOut) {
    Site site;
    site.script("echo.cgi",
                "body=$(cat)\necho 'Content-Type: text/plain'\necho\nprintf %s \"$body\"\n");
    Server server(site, {"time_out = 1"});
    Client slow(server.port());
    ASSERT_TRUE(slow.send("POST /echo.cgi HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n"));
    EXPECT_TRUE(trickleUntilClosed(slow, std::string(1000, 'b')));
    EXPECT_TRUE(server.waitForLog("sent its request body too slowly"));

    Client fast(server.port());
    ASSERT_TRUE(fast.send("POST /echo.cgi HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n" +
                          std::string(100000, 'b')));
    Client::Response r;
    ASSERT_TRUE(fast.read(r));
    EXPECT_EQ(r.body, std::string(100000, 'b'));
}

TEST(WebserverTimeouts, MarksAndRotation) {
    Site site;
    Server server(site, {"tick_time = 1", "log_rotate_time = 1"});
    EXPECT_TRUE(server.waitForLog("\"-- MARK --\""));
    const auto deadline = webtest::Clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(site.log + ".2.txt") && webtest::Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(std::filesystem::exists(site.log + ".2.txt"));
    std::ifstream first(site.log + ".2.txt");
    const std::string text((std::istreambuf_iterator<char>(first)), {});
    EXPECT_NE(text.find(" started\""), std::string::npos) << text;
}

// A program silent past the time-out is ended with what it started.
TEST(WebserverTimeouts, SilentProgramIsKilledWithItsGroup) {
    Site site;
    site.script("sleep.cgi", "sleep 600 &\necho $! > " + site.root + "/grandchild\nwait\n");
    Server server(site, {"time_out = 1"});
    Client c(server.port());
    ASSERT_TRUE(c.send(get("/sleep.cgi")));
    EXPECT_TRUE(c.closedBy(30));
    EXPECT_TRUE(server.waitForLog("A connection timed out while still handling the request"));
    std::ifstream in(site.root + "/grandchild");
    pid_t grandchild = 0;
    in >> grandchild;
    ASSERT_GT(grandchild, 0);
    const auto deadline = webtest::Clock::now() + std::chrono::seconds(30);
    bool gone = false;
    while (!gone && webtest::Clock::now() < deadline) {
        std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
        std::string pid, comm, state;
        gone = !(stat >> pid >> comm >> state) || state == "Z";
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
}

// Past max_connections, while every connection is handling a request, a
// client is accepted and closed at once, also in a flood; the connections
// inside the limit go on.
TEST(WebserverLimits, MaximumConnections) {
    Site site;
    site.script("echo.cgi",
                "body=$(cat)\necho 'Content-Type: text/plain'\necho\nprintf %s \"$body\"\n");
    Server server(site, {"max_connections = 1", "time_out = 60"});
    Client first(server.port());
    ASSERT_TRUE(first.send("POST /echo.cgi HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhe"));
    ASSERT_TRUE(server.waitForLog("Accepted connection from 127.0.0.1"));
    std::vector<std::unique_ptr<Client>> flood;
    for (int i = 0; i < 50; ++i) flood.push_back(std::make_unique<Client>(server.port()));
    for (auto& c : flood) EXPECT_TRUE(c->closedBy(30));
    EXPECT_TRUE(
        server.waitForLog("Cannot accept new connection from: 127.0.0.1: Already at "
                          "maximum allowed connections (1)."));
    ASSERT_TRUE(first.send("llo"));
    Client::Response r;
    ASSERT_TRUE(first.read(r));
    EXPECT_EQ(r.body, "hello");
}

// A full server closes, for a new client's request, a connection that has
// asked nothing (its head begun and never ended) before one kept alive
// between requests, though the kept one waited longer; the kept one is
// answered at its next request.
TEST(WebserverLimits, AHeadNeverEndedGivesWayBeforeAKeptConnection) {
    Site site;
    site.write("html/index.html", "i");
    Server server(site, {"max_connections = 2", "time_out = 60"});
    Client idle(server.port());
    ASSERT_TRUE(idle.send(get("/index.html")));
    Client::Response r;
    ASSERT_TRUE(idle.read(r));
    Client trickling(server.port());
    ASSERT_TRUE(trickling.send("GET /index.html HTTP/1.1\r\n"));
    // Both are in before the new client comes.
    const auto deadline = webtest::Clock::now() + std::chrono::seconds(30);
    auto accepted = [&] {
        const std::string log = server.log();
        std::size_t n = 0;
        for (auto at = log.find("Accepted connection"); at != std::string::npos;
             at = log.find("Accepted connection", at + 1))
            ++n;
        return n;
    };
    while (accepted() < 2 && webtest::Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(accepted(), 2u);
    Client fresh(server.port());
    ASSERT_TRUE(fresh.send(get("/index.html")));
    ASSERT_TRUE(fresh.read(r));
    EXPECT_EQ(r.body, "i");
    EXPECT_TRUE(trickling.closedBy(30));
    EXPECT_TRUE(server.waitForLog("that waited longest for a request, for a new client"));
    ASSERT_TRUE(idle.send(get("/index.html")));
    ASSERT_TRUE(idle.read(r));
    EXPECT_EQ(r.body, "i");
}

// wait.cgi: each run says it began (a file "started-<pid>" in the site's
// root), then answers "done" once the test makes the file "go" there.
void writeHeldProgram(Site& site) {
    site.script("wait.cgi", "touch '" + site.root + "/started-'$$\nwhile [ ! -e '" + site.root +
                                "/go' ]; do sleep 0.02; done\necho 'Content-Type: text/plain'\n"
                                "echo\nprintf done\n");
}

// How many runs of wait.cgi have begun.
std::size_t heldProgramsStarted(const Site& site) {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(site.root))
        n += entry.path().filename().string().rfind("started-", 0) == 0;
    return n;
}

// A new client let in beyond the places while both are busy answering
// waits with its request in; when one of them is answered and waits idle
// for its next request, the waiting client takes that place as it would
// have at its head, and is answered rather than closed when its time for a
// place runs out.
TEST(WebserverLimits, AWaitingClientTakesAPlaceThatWentIdle) {
    Site site;
    site.write("html/index.html", "i");
    // Each program says it runs, then answers once the test lets it.
    writeHeldProgram(site);
    Server server(site, {"max_connections = 2", "time_out = 60"});
    Client first(server.port()), second(server.port());
    ASSERT_TRUE(first.send(get("/wait.cgi")));
    ASSERT_TRUE(second.send(get("/wait.cgi")));
    auto started = [&] { return heldProgramsStarted(site); };
    const auto deadline = webtest::Clock::now() + std::chrono::seconds(30);
    while (started() < 2 && webtest::Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(started(), 2u) << server.log();
    Client waiting(server.port());
    ASSERT_TRUE(waiting.send(get("/index.html")));
    while (!serverReadAll(server.port(), waiting.fd()) && webtest::Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(serverReadAll(server.port(), waiting.fd()));
    // Its head is in and it waits: the programs may answer.
    std::ofstream(site.root + "/go") << "";
    Client::Response r;
    ASSERT_TRUE(first.read(r));
    EXPECT_EQ(r.body, "done");
    ASSERT_TRUE(second.read(r));
    EXPECT_EQ(r.body, "done");
    ASSERT_TRUE(waiting.read(r)) << server.log();
    EXPECT_EQ(r.body, "i");
    EXPECT_TRUE(server.waitForLog("that waited longest for a request, for a new client"));
    EXPECT_FALSE(server.log().find("Cannot accept new connection") != std::string::npos)
        << server.log();
}

// Clients of another local account: their sockets are made by a thread
// whose effective user alone is that account's (the raw call changes only
// the calling thread), so that the server counts them for its share.
std::vector<std::unique_ptr<Client>> otherAccountsClients(uint16_t port, int n) {
    std::vector<std::unique_ptr<Client>> made;
    std::thread([&] {
        if (::syscall(SYS_setresuid, -1, 65534, -1) != 0) return;
        for (int i = 0; i < n; ++i)
            made.push_back(std::make_unique<Client>(port, "127.0.0." + std::to_string(2 + i)));
    }).join();
    return made;
}

// Another account's programs hold both places, twice its share: a new
// client of this account, its request in, cuts neither (each is an answer
// under way); it waits for a place, and once the programs answer, both
// answers come whole and the newcomer is answered in the place that frees.
// Cut for it, the account's answer would have come empty.
TEST(WebserverLimits, ANewClientWaitsForAPlaceWhileAnotherSharersProgramsRun) {
    if (::geteuid() != 0) GTEST_SKIP() << "another account's clients need root";
    Site site;
    site.write("html/index.html", "i");
    writeHeldProgram(site);
    Server server(site, {"max_connections = 2", "time_out = 60"});
    auto started = [&] { return heldProgramsStarted(site); };
    std::vector<std::unique_ptr<Client>> crowd = otherAccountsClients(server.port(), 2);
    ASSERT_EQ(crowd.size(), 2u);
    const auto deadline = webtest::Clock::now() + std::chrono::seconds(30);
    for (std::size_t i = 0; i < crowd.size(); ++i) {
        ASSERT_TRUE(crowd[i]->send(get("/wait.cgi")));
        while (started() < i + 1 && webtest::Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(started(), i + 1) << server.log();
    }
    Client own(server.port());
    ASSERT_TRUE(own.send(get("/index.html")));
    // Its head is in and it waits, past the two seconds a new client has
    // for its head.
    while (!serverReadAll(server.port(), own.fd()) && webtest::Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(serverReadAll(server.port(), own.fd()));
    EXPECT_FALSE(own.closedBy(3)) << server.log();
    EXPECT_FALSE(crowd[1]->closedBy(0)) << server.log();
    std::ofstream(site.root + "/go") << "";
    Client::Response r;
    for (auto& c : crowd) {
        ASSERT_TRUE(c->read(r)) << server.log();
        EXPECT_EQ(r.body, "done");
    }
    ASSERT_TRUE(own.read(r)) << server.log();
    EXPECT_EQ(r.body, "i");
    EXPECT_EQ(server.log().find("whose program began last"), std::string::npos) << server.log();
    EXPECT_EQ(server.log().find("Cannot accept new connection"), std::string::npos) << server.log();
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The descriptors the process holds now.
std::size_t openDescriptors(pid_t pid) {
    std::size_t n = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

// The connections the log tells of as accepted: in lines of their own, and
// counted in the lines that stand for the many beyond the first few of an
// address in a second.
std::size_t toldAccepted(const std::string& log) {
    std::size_t n = occurrences(log, "Accepted connection from");
    static const std::regex counted(
        "Not logged one by one since the last such line: ([0-9]+) accepted connections");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), counted);
         it != std::sregex_iterator(); ++it)
        n += std::stoul((*it)[1]);
    return n;
}

enum class Fate { Accepted, Refused, Unknown };

// Connects a client and waits until the server has either taken it (its log
// counts one accepted connection more) or closed it unanswered.
Fate connectAndSee(const Server& server, std::vector<std::unique_ptr<Client>>& held) {
    const std::size_t accepted = toldAccepted(server.log());
    auto c = std::make_unique<Client>(server.port());
    const auto deadline = webtest::Clock::now() + std::chrono::seconds(30);
    while (webtest::Clock::now() < deadline) {
        pollfd p{c->fd(), POLLIN, 0};
        if (::poll(&p, 1, 5) > 0) {
            char b;
            if (::recv(c->fd(), &b, 1, MSG_PEEK) <= 0) return Fate::Refused;
        }
        if (toldAccepted(server.log()) > accepted) {
            held.push_back(std::move(c));
            return Fate::Accepted;
        }
    }
    return Fate::Unknown;
}

// Takes clients until the server runs out of descriptors and closes one
// unanswered, then tries more, each refused as well: refusals in all.
void runOutOfDescriptors(const Server& server, std::vector<std::unique_ptr<Client>>& held,
                         int refusals) {
    Fate fate = Fate::Accepted;
    for (int i = 0; i < 200 && fate == Fate::Accepted; ++i) fate = connectAndSee(server, held);
    ASSERT_EQ(fate, Fate::Refused);
    for (int i = 1; i < refusals; ++i) ASSERT_EQ(connectAndSee(server, held), Fate::Refused);
}

// Out of descriptors, the server closes each new client at once and says so
// once for the whole shortage; once connections end it serves again, says
// how many it refused, and a second shortage is said once more.
TEST(WebserverLimits, AShortageOfDescriptorsIsLoggedOncePerEpisode) {
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checker probes memory through a pipe of its
    // own when it checks a dynamic type, so it reports false faults in a
    // program that has no descriptor left.
    GTEST_SKIP() << "the sanitizer runtime needs free descriptors of its own";
#endif
    Site site;
    site.write("html/index.html", "i");
    Server server(site, {"max_connections = 1024", "time_out = 600"}, {}, 48);
    // A local client's first connection opens the socket the server asks
    // the kernel about local peers through, which it keeps for its life:
    // the idle count is taken once one client has been accepted and gone.
    const std::size_t unused = openDescriptors(server.pid());
    {
        const std::size_t accepted = toldAccepted(server.log());
        Client first(server.port());
        const auto seen = webtest::Clock::now() + std::chrono::seconds(30);
        while (toldAccepted(server.log()) == accepted && webtest::Clock::now() < seen)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_GT(toldAccepted(server.log()), accepted);
    }
    const auto settled = webtest::Clock::now() + std::chrono::seconds(30);
    while (openDescriptors(server.pid()) > unused + 1 && webtest::Clock::now() < settled)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::size_t idle = openDescriptors(server.pid());
    ASSERT_LE(idle, unused + 1);
    const std::string shortage =
        "Error while accepting connection: Unable to accept: Too many open files";
    const std::string again = "Accepting connections again; ";
    std::vector<std::unique_ptr<Client>> held;
    ASSERT_NO_FATAL_FAILURE(runOutOfDescriptors(server, held, 6));
    ASSERT_GT(held.size(), 10u);
    EXPECT_EQ(occurrences(server.log(), shortage), 1u) << server.log();
    EXPECT_EQ(occurrences(server.log(), again), 0u);

    held.clear();
    const auto deadline = webtest::Clock::now() + std::chrono::seconds(30);
    while (openDescriptors(server.pid()) > idle && webtest::Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(openDescriptors(server.pid()), idle);
    held.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(held.back()->send(get("/index.html")));
    Client::Response r;
    ASSERT_TRUE(held.back()->read(r));
    EXPECT_EQ(r.body, "i");
    EXPECT_TRUE(server.waitForLog(again + "6 were refused for want of resources"));

    ASSERT_NO_FATAL_FAILURE(runOutOfDescriptors(server, held, 3));
    EXPECT_EQ(occurrences(server.log(), shortage), 2u) << server.log();
    EXPECT_EQ(occurrences(server.log(), again), 1u);
}

}  // namespace
