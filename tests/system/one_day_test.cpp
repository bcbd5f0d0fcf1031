// The suite as one product: the real kelvund with every real program of its
// table on a database that kelvun-createdb made, on ports of the test's own.
// The real kvagent registers for a node made through the client protocol
// and checks in; the status evaluator hears of it; SIGTERM ends every
// program in order and a restart on the same files shows the same node,
// which the agent checks in to again. A user's mail path in an alert group
// mails a failing HTTP check and its recovery to an SMTP sink of the
// test's (python3-aiosmtpd), an acknowledgement made through the node's
// status page lets its recovery be mailed, and a downtime plan holds the
// next failure's mail back until it ends. Hostile peers on the front end's
// port (garbage, a BER length of 2^31) and on the web server (an oversized
// query string, markup in every login field) are refused while the roads
// go on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/cgi/program_run.h"
#include "tests/server/main/daemon_fixture.h"
#include "tests/server/netcheck/services.h"
#include "tests/support/loopback_port.h"
#include "tests/support/processes.h"
#include "tests/support/scratch.h"
#include "tests/support/served_stack.h"
#include "tests/support/snmpd_agent.h"
#include "tests/system/created_database.h"
#include "tests/websrv/webserver_harness.h"

namespace {

namespace fs = std::filesystem;
using kelvund::daemontest::countOf;
using kelvund::daemontest::Daemon;
using kelvund::daemontest::readFile;
using kelvund::daemontest::waitFor;

const char* const kPassword = "one-day-admin";
const std::string kBin = KELVUN_BIN_DIR;

// Runs a program to its end with stdout and stderr into one text.
cgitest::RunResult runTool(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env = {}) {
    std::vector<std::string> all = {"PATH=/usr/bin:/bin"};
    all.insert(all.end(), env.begin(), env.end());
    return cgitest::runProgram(argv, all, "", 60);
}

// A connection to a loopback port; -1 when it is refused.
int connectTo(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the peer ends the connection within the deadline, whatever it
// sent before.
bool closedByPeer(int fd, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    }
    return false;
}

// The local UDP ports of a process's sockets, from its descriptors and the
// system's socket table.
std::vector<uint16_t> udpPortsOf(pid_t pid) {
    std::vector<uint16_t> ports;
    for (const testsupport::UdpSocket& s : testsupport::udpSocketsOf(pid)) ports.push_back(s.port);
    return ports;
}

// SNMP GetResponses in version 1 for each request id from 0 to 127, each
// binding the identifier to the integer 1, sent to the port from a socket
// of the test's: whatever request of the checker is outstanding, one of
// them carries its id.
void forgeSnmpAnswers(uint16_t to, const std::string& community, const std::string& oid) {
    auto tlv = [](uint8_t tag, const std::string& contents) {
        return std::string(1, static_cast<char>(tag)) +
               std::string(1, static_cast<char>(contents.size())) + contents;
    };
    // The identifier's numbers: the first two in one octet, the rest below
    // 128 each.
    std::vector<uint32_t> numbers;
    for (std::size_t b = 0; b < oid.size();) {
        const std::size_t dot = std::min(oid.find('.', b), oid.size());
        numbers.push_back(static_cast<uint32_t>(std::stoul(oid.substr(b, dot - b))));
        b = dot + 1;
    }
    std::string encoded(1, static_cast<char>(numbers[0] * 40 + numbers[1]));
    for (std::size_t i = 2; i < numbers.size(); ++i) encoded += static_cast<char>(numbers[i]);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int id = 0; id < 128; ++id) {
        const std::string binding = tlv(0x30, tlv(0x06, encoded) + tlv(0x02, std::string(1, '\1')));
        const std::string pdu = tlv(0xA2, tlv(0x02, std::string(1, static_cast<char>(id))) +
                                              tlv(0x02, std::string(1, '\0')) +
                                              tlv(0x02, std::string(1, '\0')) + tlv(0x30, binding));
        const std::string message =
            tlv(0x30, tlv(0x02, std::string(1, '\0')) + tlv(0x04, community) + pdu);
        ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ::close(fd);
}

// Python's HTTP server on a held loopback port, serving an empty directory.
class HttpServer {
  public:
    HttpServer() : dir_(testsupport::scratchDirectory("one-day-http")) {}
    ~HttpServer() { stop(); }
    uint16_t port() const { return held_.port(); }
    void start() {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            const std::string port = std::to_string(held_.port());
            ::execl("/usr/bin/python3", "python3", "-m", "http.server", port.c_str(), "--bind",
                    "127.0.0.1", "--directory", dir_.c_str(), nullptr);
            ::_exit(127);
        }
    }
    bool waitUp() {
        return waitFor([&] {
            const int fd = connectTo(held_.port());
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        });
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    testsupport::LoopbackPort held_;
    std::string dir_;
    pid_t pid_ = -1;
};

// The suite's web server in front of the server on the given port: the
// web interface's static files, the program given as index.cgi, and
// graphimage.cgi.
class WebFront {
  public:
    WebFront(uint16_t server, const std::string& index) : server_(server) {
        for (const auto& entry : fs::directory_iterator(kBin + "/../web"))
            if (entry.is_regular_file())
                fs::copy_file(entry.path(), site_.html + entry.path().filename().string());
        fs::copy_file(kBin + "/" + index, site_.cgi + "index.cgi");
        fs::copy_file(kBin + "/graphimage.cgi", site_.cgi + "graphimage.cgi");
        const std::string registry = testsupport::scratchDirectory("one-day-web");
        fs::create_directories(registry + "/user");
        std::ofstream(registry + "/user/KVWeb.ini")
            << "[SOFTWARE\\Kelvun\\KVWeb]\nserver_list = sz:127.0.0.1:" << server << "\n";
        web_ = std::make_unique<webtest::Server>(
            site_, std::vector<std::string>{"time_out = 60"},
            std::vector<std::string>{"KELVUN_REGISTRY_DIR=" + registry});
    }
    webtest::Server& server() { return *web_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(web_->port()); }
    const std::string& root() const { return site_.root; }

    // One request on a connection of its own; a form when body is given.
    webtest::Client::Response get(const std::string& target, const std::string& body = "") {
        webtest::Client c(web_->port());
        const std::string request =
            (body.empty() ? "GET " : "POST ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
            (body.empty() ? std::string()
                          : "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n") +
            "Connection: close\r\n\r\n" + body;
        webtest::Client::Response r;
        EXPECT_TRUE(c.send(request));
        EXPECT_TRUE(c.read(r, 60)) << target.substr(0, 80) << web_->log();
        return r;
    }
    // The administrator's session, logged in through the login page's
    // form; "" when no session cookie came back.
    std::string login(const std::string& password) {
        const auto r =
            get("/index.cgi?path=1", "kvtoken=&USERNAME=admin&PASSWD=" + password + "&TLD=");
        std::smatch m;
        const std::regex cookie("Set-Cookie: KelvunSession127\\.0\\.0\\.1:" +
                                std::to_string(server_) + "=([0-9a-fA-F]+)");
        return std::regex_search(r.raw, m, cookie) ? m[1].str() : "";
    }
    // The query words that take a page up on the session.
    std::string session(const std::string& id) const {
        return "&server=127.0.0.1:" + std::to_string(server_) + "&session_id=" + id;
    }

  private:
    uint16_t server_;
    webtest::Site site_;
    std::unique_ptr<webtest::Server> web_;
};

// A form's fields as a browser posts them.
std::string formBody(const servedstack::PostedForm& form) {
    auto encoded = [](const std::string& text) {
        static const char* const hex = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : text) {
            if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
                out += static_cast<char>(c);
            } else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
        return out;
    };
    std::string body;
    for (const auto& [name, value] : form.fields)
        body += (body.empty() ? "" : "&") + encoded(name) + "=" + encoded(value);
    return body;
}

// Headless Chromium on the URL with one more flag (a screenshot or the
// DOM); its console lines go to its standard error.
cgitest::RunResult chromium(const std::string& home, const std::string& what,
                            const std::string& url) {
    return cgitest::runProgram(
        {"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--enable-logging=stderr", "--v=0", "--user-data-dir=" + home + "/chromium",
         "--virtual-time-budget=10000", "--window-size=1024,768", what, url},
        testsupport::ownEnvironment(home), "", 120);
}

// The front end's port, held over TCP, and free over UDP when chosen: the
// broadcaster binds the same number over UDP, and a number that another
// process holds over UDP stops it. A number taken over UDP is passed over.
testsupport::LoopbackPort frontPort() {
    for (int attempt = 0; attempt < 64; ++attempt) {
        testsupport::LoopbackPort tcp;
        if (tcp.port() == 0) return tcp;
        const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (udp < 0) return tcp;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(tcp.port());
        const bool free = ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(udp);
        if (free) return tcp;
    }
    return {};
}

// Where a screenshot for a person to look at goes.
std::string screenshotPath(const std::string& name) {
    const fs::path shots = fs::path(kBin).parent_path() / "screenshots";
    fs::create_directories(shots);
    return (shots / name).string();
}

class SystemDay : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(systemtest::setUpOnCreatedDatabase(d, kPassword, front.port()));
        // Mail goes to the test's own sink, and alerts are not held back
        // after the start.
        sinkDir = testsupport::scratchDirectory("one-day-mail");
        sink = std::make_unique<netchecktest::ServiceProcess>(std::vector<std::string>{
            "/usr/bin/python3", std::string(KELVUN_SOURCE_DIR) + "/tests/render/email/mail_sink.py",
            sinkDir});
        const uint16_t sinkPort =
            netchecktest::trailingPort(sink->waitForLine("listening on port"));
        ASSERT_NE(sinkPort, 0) << sink->output();
        d.addSetting("mail_server = \"127.0.0.1:" + std::to_string(sinkPort) + "\"");
        d.addSetting("mail_from = \"kelvun@example.org\"");
        d.addSetting("reply_mail_to = \"kelvun@example.org\"");
        d.addSetting("alert_defer_at_boot = 0");
        // The layouts that make run gives the server.
        d.setSetting("layout_conf",
                     "\"" + std::string(KELVUN_SOURCE_DIR) + "/scripts/layout.conf\"");
        d.start();
        ASSERT_TRUE(d.waitLog("All children up and running")) << d.log() << d.errors();
    }

    void TearDown() override {
        if (agent > 0) {
            ::kill(agent, SIGTERM);
            ::waitpid(agent, nullptr, 0);
        }
    }

    // kvquery against the front end as the administrator.
    cgitest::RunResult query(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {kBin + "/kvquery", "-p", std::to_string(front.port())};
        argv.insert(argv.end(), args.begin(), args.end());
        return runTool(argv, {std::string("KVQUERY_PASSWORD=") + kPassword});
    }

    // Makes the node of this machine in the root domain; its id.
    std::string createNode(const std::string& name) {
        const auto r = query({"create", "0.1", "Node", "name=" + name});
        std::smatch m;
        if (r.status != 0 || !std::regex_search(r.out, m, std::regex("created ([0-9.]+) v")))
            ADD_FAILURE() << r.out << r.err << d.log();
        return m.size() > 1 ? m[1].str() : "";
    }

    // Starts the real agent with its settings in a hive of its own.
    void startAgent(const std::string& name) {
        const std::string hive = testsupport::scratchDirectory("one-day-agent");
        fs::create_directories(hive + "/user");
        std::ofstream(hive + "/user/KVAgent.ini")
            << "[SOFTWARE\\Kelvun\\KVAgent]\nname = sz:" << name
            << "\nserver_list = sz:127.0.0.1\nserver_port = sz:" << front.port()
            << "\ndomain = sz:.\nlogfile = sz:" << hive << "/agent.log\nvariable_file = sz:" << hive
            << "/variables\n";
        agentOut = hive + "/agent.out";
        agent = ::fork();
        if (agent == 0) {
            const int o = ::open(agentOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(o, 1);
            ::dup2(o, 2);
            ::setenv("KELVUN_REGISTRY_DIR", hive.c_str(), 1);
            // A run directory of its own: another agent on this machine
            // holds the shared one.
            ::setenv("RUNTIME_DIRECTORY", (hive + "/run").c_str(), 1);
            const std::string program = kBin + "/kvagent";
            ::execl(program.c_str(), program.c_str(), "-v", nullptr);
            ::_exit(127);
        }
        ASSERT_GT(agent, 0);
    }

    // Waits until the front end has logged n check-ins of the agent.
    bool waitCheckins(const std::string& name, int n) {
        const std::string line = "[skio]: " + name + " checked in from [127.0.0.1], ";
        return waitFor([&] { return countOf(d.log(), line) >= n || d.checkExit(); }, 60) &&
               countOf(d.log(), line) >= n;
    }

    // SIGTERM and the end of every program in order.
    void stopInOrder() {
        d.signal(SIGTERM);
        EXPECT_EQ(d.waitExit(), 0) << d.log() << d.errors();
        const std::string log = d.log();
        EXPECT_EQ(log.find("terminated unexpectedly"), std::string::npos) << log;
        EXPECT_EQ(log.find("Caught:"), std::string::npos) << log;
        EXPECT_GE(countOf(log, "Kelvun shutdown complete"), 1) << log;
        for (const char* name : {"rmch", "skio", "alrm", "alrt", "snmp", "forc", "nets", "rept",
                                 "ncup", "dbms", "tsdb"})
            EXPECT_NE(log.find(std::string("Process [") + name + "] successfully shut down"),
                      std::string::npos)
                << name << "\n"
                << log;
    }

    // The newest stored sample of a check: its good and bad counts.
    struct Sample {
        int good = -1;
        int bad = -1;
    };
    Sample last(const std::string& check) {
        Sample s;
        const auto r = query({"getlast", check, "tsdbIndex"});
        std::smatch m;
        if (std::regex_search(r.out, m, std::regex(" good ([0-9]+) bad ([0-9]+) avg "))) {
            s.good = std::stoi(m[1]);
            s.bad = std::stoi(m[2]);
        }
        return s;
    }
    // Each look is a login of its own: a pause between them keeps the front
    // end's log readable.
    bool waitSample(const std::string& check, bool good) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            const Sample s = last(check);
            if (good ? s.good > 0 && s.bad == 0 : s.bad > 0 && s.good == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    // The mails the sink has stored, and the n-th of them (from 1).
    int mails() const {
        int n = 0;
        for (const auto& e : fs::directory_iterator(sinkDir))
            if (e.path().extension() == ".eml") ++n;
        return n;
    }
    std::string mail(int n) const { return readFile(sinkDir + "/" + std::to_string(n) + ".eml"); }
    bool waitMails(int n, int seconds = 90) {
        return waitFor([&] { return mails() >= n || d.checkExit(); }, seconds) && mails() >= n;
    }

    // The id in a create's answer, or "" after a failure of the test.
    std::string made(const cgitest::RunResult& r) {
        std::smatch m;
        if (r.status != 0 || !std::regex_search(r.out, m, std::regex("created ([0-9.]+) v"))) {
            ADD_FAILURE() << r.out << r.err;
            return "";
        }
        return m[1].str();
    }
    // The version of an object, for an update.
    std::string versionOf(const std::string& id) {
        const auto r = query({"select", id, "."});
        std::smatch m;
        if (!std::regex_search(
                r.out, m,
                std::regex(" " + std::regex_replace(id, std::regex("\\."), "\\.") + " v([0-9.]+)")))
            ADD_FAILURE() << r.out << r.err;
        return m.size() > 1 ? m[1].str() : "0";
    }
    static int64_t now() {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    // The incident log of a node, one line per entry.
    std::string incidents(const std::string& node) {
        return query({"getdata", node, "tsdbIncident", "0", "2000000000", "1000", "0"}).out;
    }

    Daemon d{Daemon::allPrograms()};
    testsupport::LoopbackPort front = frontPort();
    pid_t agent = -1;
    std::string agentOut;
    std::unique_ptr<netchecktest::ServiceProcess> sink;
    std::string sinkDir;
};

TEST_F(SystemDay, AgentChecksInAndTheServerComesBackOnItsFiles) {
    // Every program of an active server without a grid role came up.
    for (const char* program :
         {"kelvun-dbms", "kelvun-tsdb", "kelvun-scheduler", "kelvun-remcheck", "kelvun-socketio",
          "kelvun-alarm", "kelvun-alert", "kelvun-snmp", "kelvun-broadcast", "kelvun-forecast",
          "kelvun-netscan", "kelvun-report", "kelvun-router", "kelvun-nodeclass"})
        EXPECT_GT(d.spawnedPid(program), 0) << program << d.log();
    EXPECT_FALSE(d.logHas("Spawned kelvun-grid")) << d.log();

    const std::string node =
        made(query({"create", "0.1", "Node", "name=thismachine", "checkinFrequency#=2"}));
    ASSERT_FALSE(node.empty());
    startAgent("thismachine");
    ASSERT_TRUE(waitCheckins("thismachine", 1)) << d.log() << readFile(agentOut);
    EXPECT_NE(readFile(agentOut).find("Instructed by server to perform"), std::string::npos)
        << readFile(agentOut);
    // The check-in reached the status evaluator, which told the alert
    // messenger.
    EXPECT_TRUE(d.waitLog("[alrm]: Sent ")) << d.log();
    EXPECT_TRUE(d.waitLog("[alrt]: Got ")) << d.log();
    // The agent's checks are in the node's agent check group, each
    // inactive until a user switches it on: the processor time, measured
    // every second, and reported at each check-in.
    std::string cpu, version;
    const std::regex cpuCheck("Check ([0-9.]+) v([0-9.]+) agentId=\"% Total Processor Time\"");
    ASSERT_TRUE(waitFor(
        [&] {
            const auto r = query({"select", node, ". > CheckGroup*$ > Check[agentId]"});
            std::smatch m;
            if (!std::regex_search(r.out, m, cpuCheck)) return false;
            cpu = m[1];
            version = m[2];
            return true;
        },
        60))
        << query({"select", node, ". > CheckGroup*$ > Check[agentId]"}).out;
    const auto on = query({"update", cpu, version, "active?=true", "frequency#=1"});
    ASSERT_EQ(on.status, 0) << on.out << on.err;
    ASSERT_TRUE(waitFor([&] { return last(cpu).good + last(cpu).bad > 0; }, 60))
        << d.log() << readFile(agentOut);
    const auto measured = query({"getlast", cpu, "tsdbIndex"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(measured.out, m, std::regex(" avg ([-0-9.e+]+)")))
        << measured.out;
    EXPECT_GE(std::stod(m[1]), 0.0) << measured.out;
    EXPECT_LE(std::stod(m[1]), 100.0) << measured.out;
    EXPECT_NE(readFile(agentOut).find("Instructed by server to perform 1 checks"),
              std::string::npos)
        << readFile(agentOut);

    // The graph of the processor time series from graphimage.cgi behind the
    // suite's web server: a PNG of the large size asked for (1000 pixels wide)
    // in more than one colour.
    {
        WebFront web(front.port(), "index.cgi");
        const std::string session = web.login(kPassword);
        ASSERT_FALSE(session.empty()) << web.server().log();
        const auto graph =
            web.get("/graphimage.cgi?check=" + cpu + "&span=3600&gs=2&session_id=" + session);
        EXPECT_EQ(graph.statusLine, "HTTP/1.1 200 OK") << graph.raw.substr(0, 400);
        EXPECT_EQ(graph.body.substr(0, 8), "\x89PNG\r\n\x1a\n") << graph.raw.substr(0, 400);
        const std::string png = screenshotPath("system_day_cpu_graph.png");
        std::ofstream(png, std::ios::binary) << graph.body;
        const auto shape = cgitest::runProgram({"/usr/bin/identify", "-format", "%w %h %k", png},
                                               {"PATH=/usr/bin:/bin"}, "", 60);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(shape.out, m, std::regex("^([0-9]+) ([0-9]+) ([0-9]+)$")))
            << shape.out << shape.err;
        EXPECT_EQ(m[1].str(), "1000") << shape.out;
        EXPECT_GT(std::stoi(m[3]), 1) << shape.out;
        EXPECT_EQ(web.server().stop(), 0) << web.server().log();
    }

    stopInOrder();
    const int64_t stopped = now();
    const int checkins = countOf(d.log(), "[skio]: thismachine checked in from [127.0.0.1], ");

    // A restart on the same files: the same node, and the agent, which kept
    // trying while the server was away, checks in to it again.
    d.restart();
    ASSERT_TRUE(waitFor([&] {
        return countOf(d.log(), "All children up and running") >= 2 || d.checkExit();
    })) << d.log();
    const auto again = query({"select", node, ".!"});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("Node " + node + " v"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("name=\"thismachine\""), std::string::npos) << again.out;
    EXPECT_TRUE(waitCheckins("thismachine", checkins + 1)) << d.log() << readFile(agentOut);
    // The measurements stored before the restart are in the time-series
    // file still.
    const auto kept =
        query({"getdata", cpu, "tsdbIndex", "0", std::to_string(stopped), "100", "0"});
    EXPECT_TRUE(std::regex_search(kept.out, std::regex("data type 5, [1-9][0-9]* intervals")))
        << kept.out << kept.err;
    stopInOrder();
}

TEST_F(SystemDay, NetworkChecksStoreTheirStatesAndValues) {
    HttpServer http;
    http.start();
    ASSERT_TRUE(http.waitUp());
    // Debian's snmpd with a community of this test's own, and the MIB
    // objects of the interface table imported by kelvun-mibparser.
    testsupport::SnmpdAgent snmpd("rocommunity day-community 127.0.0.1");
    ASSERT_NE(snmpd.port(), 0) << snmpd.error();
    const std::string mibs = testsupport::scratchDirectory("one-day-mibs");
    for (const std::string& file :
         {std::string(KELVUN_SOURCE_DIR) + "/tests/kvtools/mibs/SNMPv2-SMI.mib",
          std::string(KELVUN_SOURCE_DIR) + "/tests/system/mibs/DAY-INTERFACES-MIB.mib"})
        fs::copy_file(file, mibs + "/" + fs::path(file).filename().string());
    // The program takes a word that starts with "/" for an option.
    const std::string relative = fs::relative(mibs).string();
    const auto imported =
        runTool({kBin + "/kelvun-mibparser", "-s", "127.0.0.1", "-p", std::to_string(front.port()),
                 "-ladmin", std::string("-P") + kPassword, relative + "/DAY-INTERFACES-MIB.mib",
                 relative + "/SNMPv2-SMI.mib"});
    ASSERT_EQ(imported.status, 0) << imported.out << imported.err;
    const std::string mibObjects = query({"select", "0.1", ". > MibObject[name, snmpId]"}).out;
    auto mibObject = [&](const std::string& name) {
        std::smatch m;
        EXPECT_TRUE(std::regex_search(
            mibObjects, m, std::regex("MibObject ([0-9.]+) v[0-9.]+ name=\"" + name + "\"")))
            << name << "\n"
            << mibObjects;
        return m.size() > 1 ? m[1].str() : std::string();
    };
    const std::string entry = mibObject("dayIfEntry"), mtu = mibObject("dayIfMtu");
    ASSERT_FALSE(entry.empty() || mtu.empty());

    // The remote checks probe the node's name; its SNMP checks ask the
    // agent on the node's SNMP port with its community.
    const std::string node =
        made(query({"create", "0.1", "Node", "name=localhost",
                    "snmpPort#=" + std::to_string(snmpd.port()), "snmpCommunity=day-community"}));
    ASSERT_FALSE(node.empty());
    // The loopback interface's MTU: a group on the table's row 1 in the
    // node's group of SNMP checks, and the check of the column in it.
    std::smatch found;
    const std::string snmpChecks =
        query({"select", node, ". > CheckGroup[siblingName]{siblingName=\"snmpchecks\"}"}).out;
    ASSERT_TRUE(std::regex_search(snmpChecks, found, std::regex("CheckGroup ([0-9.]+) v")))
        << snmpChecks;
    const std::string row = made(query(
        {"create", found[1], "CheckGroup", "mibObject&=" + entry, "snmpInstanceId~=1", "tag=lo"}));
    ASSERT_FALSE(row.empty());
    const std::string snmp =
        made(query({"create", row, "Check", "mibObject&=" + mtu, "active?=true", "frequency#=2"}));
    ASSERT_FALSE(snmp.empty());
    auto check = [&](int type, uint16_t port) {
        const auto r = query({"create", node + ".0", "Check", "remoteType@=" + std::to_string(type),
                              "port#=" + std::to_string(port), "frequency#=2"});
        std::smatch m;
        EXPECT_TRUE(std::regex_search(r.out, m, std::regex("created ([0-9.]+) v")))
            << r.out << r.err;
        return m.size() > 1 ? m[1].str() : std::string();
    };
    const std::string web = check(1, http.port());
    // A TCP check of the same server's port.
    const std::string listener = check(6, http.port());
    // Nothing listens on a port the test holds bound. A port given up
    // instead would be free for any other process's listener (or for the
    // checker's own connection to land on itself), and a check of it could
    // then succeed.
    testsupport::LoopbackPort closed;
    ASSERT_NE(closed.port(), 0);
    const std::string refused = check(6, closed.port());
    ASSERT_FALSE(web.empty() || listener.empty() || refused.empty());
    EXPECT_TRUE(waitSample(web, true)) << d.log();
    EXPECT_TRUE(waitSample(listener, true)) << d.log();
    EXPECT_TRUE(waitSample(refused, false)) << d.log();
    EXPECT_TRUE(d.logHas("[rmch]: Got list of netchecks, total 3")) << d.log();
    // The agent answers the MTU of its loopback interface.
    EXPECT_TRUE(waitSample(snmp, true)) << d.log();
    EXPECT_NE(query({"getlast", snmp, "tsdbIndex"}).out.find(" avg 65536\n"), std::string::npos)
        << query({"getlast", snmp, "tsdbIndex"}).out;
    // Forged answers to the checker's port, for every request id it has
    // used so far, from a port that is not the agent's: the checks go on
    // and the readings that follow are the agent's own.
    const std::vector<uint16_t> checkerPorts = udpPortsOf(d.spawnedPid("kelvun-snmp"));
    ASSERT_FALSE(checkerPorts.empty());
    const std::string earlier = query({"getlast", snmp, "tsdbIndex"}).out;
    for (int round = 0; round < 3; ++round)
        for (uint16_t port : checkerPorts)
            forgeSnmpAnswers(port, "day-community", "1.3.6.1.2.1.2.2.1.4.1");
    ASSERT_TRUE(waitFor([&] { return query({"getlast", snmp, "tsdbIndex"}).out != earlier; }, 60));
    EXPECT_TRUE(std::regex_search(query({"getlast", snmp, "tsdbIndex"}).out,
                                  std::regex(" good [1-9][0-9]* bad 0 avg 65536\n")))
        << query({"getlast", snmp, "tsdbIndex"}).out;

    // The HTTP server goes away: both its checks fail, and recover when it
    // is back.
    http.stop();
    EXPECT_TRUE(waitSample(web, false)) << d.log();
    EXPECT_TRUE(waitSample(listener, false)) << d.log();
    http.start();
    ASSERT_TRUE(http.waitUp());
    EXPECT_TRUE(waitSample(web, true)) << d.log();
    EXPECT_TRUE(waitSample(listener, true)) << d.log();

    // A system availability report of the node over all time, ordered and
    // then sent as the web interface does it: an order below the report,
    // and a send-to job below the instance that the order made.
    const std::string report =
        made(query({"create", "0.1", "Report", "name=availability", "type@30=1", "date@17=0",
                    "period@10=5", "contains*=" + node}));
    ASSERT_FALSE(report.empty());
    ASSERT_FALSE(
        made(query({"create", report, "ReportOrder", "orderTime%=" + std::to_string(now())}))
            .empty());
    std::string instance;
    ASSERT_TRUE(waitFor(
        [&] {
            const auto r = query({"select", report, ". > ReportInstance[progress]"});
            std::smatch m;
            if (!std::regex_search(r.out, m,
                                   std::regex("ReportInstance ([0-9.]+) v[0-9.]+ progress=100")))
                return false;
            instance = m[1];
            return true;
        },
        90))
        << query({"select", report, ". > ReportInstance!"}).out << d.log();
    const int before = mails();
    ASSERT_FALSE(
        made(query({"create", instance, "ReportSendTo", "destination+=ops@example.invalid"}))
            .empty());
    ASSERT_TRUE(waitMails(before + 1)) << d.log();
    const std::string mailed = mail(before + 1);
    EXPECT_NE(mailed.find("\r\nTo: ops@example.invalid\r\n"), std::string::npos) << mailed;
    EXPECT_NE(mailed.find("\r\nSubject: Kelvun report - availability\r\n"), std::string::npos)
        << mailed.substr(0, 3000);
    // The graphs travel as PNG parts of the mail.
    EXPECT_NE(mailed.find("Content-Type: image/png"), std::string::npos) << mailed.substr(0, 3000);
    EXPECT_NE(mailed.find("iVBORw0KGgo"), std::string::npos) << mailed.substr(0, 3000);
    stopInOrder();

    // A restart on the same files answers the same checks and their stored
    // samples before any new one is taken.
    http.stop();
    d.restart();
    ASSERT_TRUE(waitFor([&] {
        return countOf(d.log(), "All children up and running") >= 2 || d.checkExit();
    })) << d.log();
    const auto kept = query({"select", web, ".!"});
    EXPECT_NE(kept.out.find("port=" + std::to_string(http.port())), std::string::npos) << kept.out;
    EXPECT_NE(kept.out.find("remoteType=1"), std::string::npos) << kept.out;
    const auto stored = query({"getlast", refused, "tsdbIndex"});
    EXPECT_NE(stored.out.find("data type 5, 1 interval"), std::string::npos) << stored.out;
    // Samples of one outcome in a row are merged into one record.
    EXPECT_TRUE(std::regex_search(stored.out, std::regex(" good 0 bad [1-9][0-9]* avg ")))
        << stored.out;
    const auto reading = query({"getlast", snmp, "tsdbIndex"});
    EXPECT_TRUE(std::regex_search(reading.out, std::regex(" good [1-9][0-9]* bad 0 avg 65536\n")))
        << reading.out;
    // With the HTTP server gone, the checks fail after the restart too.
    EXPECT_TRUE(waitSample(web, false)) << d.log();
    stopInOrder();
}

// A user with a mail path in an alert group, and a node of that group with
// an HTTP check whose alerts wait for an acknowledgement: the server going
// away is one warning mail; its return keeps the warning until the check
// is acknowledged through the node's status page, which brings the
// recovery mail; a downtime plan over the node keeps the next failure's
// mail back until the plan ends.
TEST_F(SystemDay, AlertMailsAndADowntimeThatHoldsThemBack) {
    HttpServer http;
    http.start();
    ASSERT_TRUE(http.waitUp());
    const std::string user = made(query(
        {"create", "0.1", "User", "name=anna", "realName=Anna Operator", "password=anna-day-pw"}));
    ASSERT_FALSE(user.empty());
    // A plain-text mail path that also tells of the recovery, with no
    // minimum delay between two mails of one node; the notices of new
    // downtime periods go elsewhere.
    const std::string path =
        made(query({"create", user, "AlertPath", "method@1=4", "destination=anna@example.invalid",
                    "label=day mail", "forOks?=true", "forDowntimes?=false", "minDelay#=0"}));
    ASSERT_FALSE(path.empty());
    const std::string group =
        made(query({"create", "0.1", "AlertGroup", "name=operators", "members*=" + path}));
    ASSERT_FALSE(group.empty());
    // The node has no agent: it is not expected to check in. Its scores
    // stop below the alert level, so that a failing check stays a warning.
    const std::string node =
        made(query({"create", "0.1", "Node", "name=localhost", "alertGroup&=" + group,
                    "checkinFrequency#=", "alertCeiling!=300"}));
    ASSERT_FALSE(node.empty());
    // The check's alerts wait for an acknowledgement, and one failed look
    // (a refused connection is an alert result) lifts its score to that
    // ceiling.
    const std::string web = made(query({"create", node + ".0", "Check", "remoteType@=1",
                                        "port#=" + std::to_string(http.port()), "frequency#=1",
                                        "acknowledgeAlerts?=true", "alertScore!=1000"}));
    ASSERT_FALSE(web.empty());
    EXPECT_TRUE(waitSample(web, true)) << d.log();
    EXPECT_EQ(mails(), 0) << mail(1);

    // The HTTP server goes away: one mail to the path's address.
    http.stop();
    ASSERT_TRUE(waitMails(1)) << d.log();
    const std::string label = "[HTTP/" + std::to_string(http.port()) + "]";
    const std::string warning = mail(1);
    for (const std::string& part : {std::string("\r\nTo: anna@example.invalid\r\n"),
                                    std::string("From: <kelvun@example.org>\r\n"),
                                    "\r\nSubject: Warning - localhost - " + label + "\r\n",
                                    std::string("\r\nNode                 : localhost\r\n"),
                                    "\r\nCheck                : " + label + "\r\n",
                                    std::string("\r\nStatus               : Warning\r\n"),
                                    std::string("\r\nExplanation          : No connection\r\n")})
        EXPECT_NE(warning.find(part), std::string::npos) << part << "\n" << warning;
    EXPECT_NE(incidents(node).find(label + " Reached WARNING level"), std::string::npos)
        << incidents(node);

    // The status overview of the root domain through the suite's web
    // server, on a session logged in through the login page: Chromium draws
    // the node with its warning lamp.
    {
        WebFront site(front.port(), "index.cgi");
        const std::string session = site.login(kPassword);
        ASSERT_FALSE(session.empty()) << site.server().log();
        const std::string page = site.base() + "/index.cgi?path=1.1" + site.session(session);
        const std::string shot = screenshotPath("system_day_status.png");
        const auto picture = chromium(site.root(), "--screenshot=" + shot, page);
        EXPECT_EQ(picture.status, 0) << picture.err;
        EXPECT_TRUE(fs::is_regular_file(shot));
        const auto dom = chromium(site.root(), "--dump-dom", page);
        ASSERT_EQ(dom.status, 0) << dom.err;
        const std::size_t row = dom.out.find(">localhost</a>");
        ASSERT_NE(row, std::string::npos) << dom.out;
        const std::size_t rowEnd = dom.out.find("</tr>", row);
        const std::size_t rowStart = dom.out.rfind("<tr", row);
        const std::string line = dom.out.substr(rowStart, rowEnd - rowStart);
        EXPECT_NE(line.find("warning_lamp"), std::string::npos) << line;
        // The status evaluator raised the domain's network score with the
        // node's.
        const std::size_t domain = dom.out.find("Root domain</td>");
        ASSERT_NE(domain, std::string::npos) << dom.out;
        EXPECT_NE(dom.out.substr(domain, rowStart - domain).find("warning_lamp"), std::string::npos)
            << dom.out.substr(domain, rowStart - domain);

        // It comes back, but the check asks for its alerts to be
        // acknowledged: it keeps its warning, and no recovery is mailed.
        http.start();
        ASSERT_TRUE(http.waitUp());
        EXPECT_TRUE(waitSample(web, true)) << d.log();
        EXPECT_EQ(mails(), 1) << mail(2);

        // The node's list of checks in trouble, as the overview's link opens
        // it: the check is ticked and "Acknowledge" pressed.
        const auto list = site.get("/index.cgi?path=1.1.1&node=" + node + site.session(session));
        ASSERT_NE(list.body.find("value=\"" + web + "\" name=\"ids\""), std::string::npos)
            << list.body;
        servedstack::PostedForm ticks = servedstack::formAround(list.body, "name=\"ids\"");
        ASSERT_FALSE(ticks.action.empty()) << list.body;
        ticks.value("ids") = web;
        ticks.value("ack_sel.x") = "1";
        ticks.value("ack_sel.y") = "1";
        const auto asked = site.get("/" + ticks.action, formBody(ticks));
        ASSERT_NE(asked.body.find("Are you sure that you want to acknowledge 1 alerts?"),
                  std::string::npos)
            << asked.raw;
        servedstack::PostedForm sure = servedstack::readForm(asked.body, "msgbox");
        ASSERT_EQ(sure.value("ids"), web + "," + versionOf(web)) << asked.body;
        sure.value("comment") = "Seen on the status page";

        // The confirmation posted without the form token of the session
        // writes nothing.
        servedstack::PostedForm forged = sure;
        forged.action =
            std::regex_replace(forged.action, std::regex("kvtoken=[0-9a-f]*"), "kvtoken=0");
        forged.value("kvtoken") = "0";
        const auto refused = site.get("/" + forged.action, formBody(forged));
        EXPECT_EQ(refused.raw.find("Location:"), std::string::npos) << refused.raw;
        EXPECT_NE(query({"select", web, ".[lastAcknowledge]"}).out.find("lastAcknowledge=null"),
                  std::string::npos)
            << query({"select", web, ".[lastAcknowledge]"}).out;

        // The real confirmation: the page returns to the list, the
        // acknowledgement is stored with the check and the status evaluator
        // lets the warning go.
        const auto done = site.get("/" + sure.action, formBody(sure));
        EXPECT_NE(done.raw.find("path=1.1.1"), std::string::npos) << done.raw;
        EXPECT_EQ(query({"select", web, ".[lastAcknowledge]"}).out.find("lastAcknowledge=null"),
                  std::string::npos)
            << query({"select", web, ".[lastAcknowledge]"}).out;
        EXPECT_EQ(site.server().stop(), 0) << site.server().log();
    }

    // The recovery mail tells who acknowledged it and why, and so does the
    // incident log.
    ASSERT_TRUE(waitMails(2)) << d.log();
    const std::string recovery = mail(2);
    EXPECT_NE(recovery.find("\r\nSubject: OK - localhost - " + label + "\r\n"), std::string::npos)
        << recovery;
    EXPECT_NE(recovery.find("\r\nAcknowledged by      : "), std::string::npos) << recovery;
    EXPECT_NE(recovery.find("\r\nComment              : Seen on the status page\r\n"),
              std::string::npos)
        << recovery;
    // The incident log is written beside the mail, not before it: wait for
    // its lines rather than read it once.
    EXPECT_TRUE(waitFor(
        [&] {
            const std::string log = incidents(node);
            return log.find("admin tried acknowledging " + label +
                            ", access granted\\nSeen on the status page") != std::string::npos &&
                   log.find(label + " Left warning level") != std::string::npos;
        },
        60))
        << incidents(node);

    // A downtime over the node from now on: the next failure is entered in
    // the incident log, and no mail goes out.
    const std::string plan = made(query({"create", node, "Plan", "name=maintenance"}));
    ASSERT_FALSE(plan.empty());
    const std::string period =
        made(query({"create", plan, "ExpectedEvent", "startTime%=" + std::to_string(now() - 1),
                    "endTime%=" + std::to_string(now() + 3600)}));
    ASSERT_FALSE(period.empty());
    ASSERT_TRUE(
        waitFor([&] { return incidents(node).find("Entered downtime") != std::string::npos; }, 60))
        << incidents(node) << d.log();
    http.stop();
    EXPECT_TRUE(waitSample(web, false)) << d.log();
    // The status evaluator holds the check in its downtime warning state.
    EXPECT_TRUE(waitFor(
        [&] {
            return query({"select", web, ". > ScoreInfo!"}).out.find(" status=6") !=
                   std::string::npos;
        },
        60))
        << query({"select", web, ". > ScoreInfo!"}).out;
    EXPECT_EQ(mails(), 2) << mail(3);

    // The plan ends: the failure that it covered is mailed.
    const auto ended =
        query({"update", period, versionOf(period), "endTime%=" + std::to_string(now() + 1)});
    ASSERT_EQ(ended.status, 0) << ended.out << ended.err;
    ASSERT_TRUE(waitMails(3)) << incidents(node) << d.log();
    EXPECT_NE(mail(3).find("\r\nSubject: Warning - localhost - " + label + "\r\n"),
              std::string::npos)
        << mail(3);
    // The score kept from before the plan comes back with its end, and the
    // failure raises it to the warning level again.
    const std::string log = incidents(node);
    const std::size_t left = log.find(label + " Left downtime");
    EXPECT_NE(left, std::string::npos) << log;
    EXPECT_NE(log.find(label + " Reached WARNING level", left), std::string::npos) << log;
    // Every program has ended: no mail of the covered failure is left on
    // its way.
    stopInOrder();
    EXPECT_EQ(mails(), 3) << mail(4);
}

TEST_F(SystemDay, HostilePeersAreRefusedAndTheRoadsGoOn) {
    struct Hostile {
        const char* what;
        std::string bytes;
    };
    const std::vector<Hostile> cases = {
        {"garbage", std::string(4096, '\xff')},
        // A constructed BER value whose four-byte length is 2^31.
        {"length 2^31", std::string("\x30\x84\x80\x00\x00\x00", 6) + std::string(64, 'x')},
        {"truncated header", std::string("\x30\x84\x00", 3)},
    };
    for (const Hostile& h : cases) {
        SCOPED_TRACE(h.what);
        const int fd = connectTo(front.port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, h.bytes.data(), h.bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(h.bytes.size()));
        // The end of what the peer sends ends a truncated value too.
        ::shutdown(fd, SHUT_WR);
        EXPECT_TRUE(closedByPeer(fd, 60)) << d.log();
        ::close(fd);
    }
    // The peer named with the owner of its socket.
    const std::string peer = "[127.0.0.1, uid " + std::to_string(::geteuid()) + "]";
    EXPECT_TRUE(d.waitLog("[skio]: " + peer + ": I/O error: BerReader: Tag field too long"))
        << d.log();
    EXPECT_TRUE(d.waitLog("[skio]: " + peer +
                          ": I/O error: BerReader: Message exceeds maximum size of 16777216"))
        << d.log();
    // The front end still serves a login and the node made after it.
    const std::string node = createNode("afterwards");
    EXPECT_FALSE(node.empty());

    // The web server with index.cgi logging in to this server.
    WebFront front_(front.port(), "index.cgi");
    webtest::Server& web = front_.server();
    auto get = [&](const std::string& target, const std::string& body = "") {
        return front_.get(target, body);
    };
    // A request line over the web server's bound is refused unread.
    EXPECT_EQ(get("/index.cgi?path=1&" + std::string(20000, 'q')).statusLine,
              "HTTP/1.1 414 Request URI Too Long");
    // A long query of junk within it reaches index.cgi, which answers the
    // login page.
    const auto junk = get("/index.cgi?" + std::string(7000, 'j') + "=" + std::string(500, 'k'));
    EXPECT_EQ(junk.statusLine, "HTTP/1.1 200 OK") << junk.raw.substr(0, 400);
    EXPECT_NE(junk.body.find("name=\"PASSWD\""), std::string::npos) << junk.body.substr(0, 400);
    // Markup in every field of the login form comes back as text at most.
    const std::string markup = "%3Cscript%3Ealert(1)%3C%2Fscript%3E%22%3E%3Cb%3E";
    const auto refused = get("/index.cgi?path=1", "kvtoken=" + markup + "&USERNAME=" + markup +
                                                      "&PASSWD=" + markup + "&TLD=" + markup);
    EXPECT_EQ(refused.raw.find("<script>alert(1)"), std::string::npos) << refused.raw;
    EXPECT_EQ(refused.raw.find("\"><b>"), std::string::npos) << refused.raw;
    EXPECT_EQ(refused.raw.find("KelvunSession"), std::string::npos) << refused.raw;
    // The administrator still logs in through the page.
    const auto login = get("/index.cgi?path=1",
                           std::string("kvtoken=&USERNAME=admin&PASSWD=") + kPassword + "&TLD=");
    EXPECT_NE(login.raw.find("Set-Cookie: KelvunSession127.0.0.1:" + std::to_string(front.port())),
              std::string::npos)
        << login.raw;
    // The button that the overview of an empty root domain offers a first
    // start leads to the auto-discovery form, laid out as the product
    // ships it.
    const std::string session = front_.login(kPassword);
    ASSERT_FALSE(session.empty()) << web.log();
    const auto discovery = get("/index.cgi?path=1.2.7.1" + front_.session(session));
    EXPECT_NE(discovery.body.find("Create Auto-discovery"), std::string::npos) << discovery.body;
    EXPECT_NE(discovery.body.find("First address"), std::string::npos) << discovery.body;
    EXPECT_EQ(discovery.body.find("Could not retreive layout information"), std::string::npos)
        << discovery.body;
    EXPECT_EQ(web.stop(), 0) << web.log();
    stopInOrder();
}

}  // namespace
