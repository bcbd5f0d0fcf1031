// The whole server as make run starts it, every real program on a created
// database with its default settings, the suite's web server with index.cgi
// in front, tried as its users and its attackers would try it: bursts of
// logins and pages from the one address of the web server, silent sockets
// held and renewed from many loopback addresses or from the web server's
// own, guessed passwords through the web server and from a local client
// that changes its origin text, one user's sessions past their bound,
// scripted runs of kelvun-tool beside a browser's session, a held login
// whose client half-closes, and floods of malformed logins and of one
// account's logins, whose lines the log keeps to a few a second.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cgi/query_parser.h"
#include "common/line_gate.h"
#include "protocol/ber_parser.h"
#include "protocol/gui_protocol.h"
#include "protocol/messages_login.h"
#include "protocol/messages_query.h"
#include "protocol/string_io.h"
#include "server/socketio/sessions.h"
#include "tests/cgi/program_run.h"
#include "tests/server/main/daemon_fixture.h"
#include "tests/server/socketio/folded_counts.h"
#include "tests/support/admin_client.h"
#include "tests/support/loopback_port.h"
#include "tests/support/scratch.h"
#include "tests/system/created_database.h"
#include "tests/system/login_clients.h"
#include "tests/system/web_front.h"
#include "tests/websrv/webserver_harness.h"
#include "tql/value_codec.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kelvund::daemontest::countOf;
using kelvund::daemontest::Daemon;
using kelvund::daemontest::readFile;
using kelvund::daemontest::waitFor;
using systemtest::AsNobody;
using systemtest::connectFrom;
using systemtest::fetch;
using systemtest::hasLine;
using systemtest::Page;
using systemtest::RawClient;
using systemtest::WebFront;

const char* const kPassword = "shares-admin-pw";
const std::string kBin = KELVUN_BIN_DIR;

// The failed checks of logins that the front end logged: a line each, or
// counted in a folded line.
int checksLogged(const std::string& log) {
    int n = countOf(log, ": Wrong username/password");
    static const std::regex folded(
        "Failed login attempts not logged one by one since the last such line: ([0-9]+),");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), folded);
         it != std::sregex_iterator(); ++it)
        n += std::stoi((*it)[1].str());
    return n;
}

// In a child about to run a program: no signal blocked and the stopping
// ones at their default actions, as a shell starts a program; the test's
// own program may block or ignore them.
void signalsAsAShellLeavesThem() {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) ::signal(s, SIG_DFL);
}

// Silent sockets to the port, as many from each source address, held and
// renewed by a thread of their own: one the front end closes is opened
// again from the same address at once. With wants, each first sends a
// whole ClientWants, and then nothing.
class SilentSockets {
  public:
    SilentSockets(uint16_t port, const std::vector<std::string>& sources, int each,
                  bool wants = false)
        : port_(port), wants_(wants) {
        for (const std::string& s : sources)
            for (int i = 0; i < each; ++i) held_.push_back({s, open(s)});
        thread_ = std::thread([this] { renew(); });
    }
    ~SilentSockets() {
        stop_ = true;
        thread_.join();
        for (const auto& h : held_)
            if (h.fd >= 0) ::close(h.fd);
    }
    // Sockets opened again after a close.
    int renewals() const { return renewals_; }
    // Sockets that could not be opened at all at the start.
    int missing() const {
        int n = 0;
        for (const auto& h : held_) n += h.fd < 0;
        return n;
    }

  private:
    struct Held {
        std::string source;
        int fd;
    };
    void renew() {
        char buffer[256];
        while (!stop_) {
            std::vector<pollfd> polls;
            for (const auto& h : held_) polls.push_back({h.fd, POLLIN, 0});
            if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
            for (std::size_t i = 0; i < polls.size(); ++i) {
                if (polls[i].revents == 0) continue;
                if (::recv(held_[i].fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) continue;
                ::close(held_[i].fd);
                held_[i].fd = open(held_[i].source);
                ++renewals_;
            }
        }
    }
    int open(const std::string& source) {
        const int fd = connectFrom(source, port_);
        if (fd < 0 || !wants_) return fd;
        protocol::ClientWants wants;
        wants.version = 515;
        wants.authentication.reset(new protocol::ClientNoAuth);
        const std::vector<uint8_t> octets = protocol::encode(wants, false);
        (void)::send(fd, octets.data(), octets.size(), MSG_NOSIGNAL);
        return fd;
    }
    uint16_t port_;
    bool wants_;
    std::vector<Held> held_;
    std::atomic<bool> stop_{false};
    std::atomic<int> renewals_{0};
    std::thread thread_;
};

// Where a run of kelvun-tool is stopped by its signal, as a proxy between
// it and the front end sees the run's first moments, in their order.
enum class StopAt {
    start,           // as it starts, before it has connected
    connected,       // as its connection comes in
    wants,           // its first message (ClientWants) read, not passed on
    loginRequest,    // its login request read, not yet passed on
    loginAnswer,     // the server's answer to the login read, not yet passed on
    loginDelivered,  // that answer just passed on to the run
    firstRequest,    // its first request after the login read, then passed on
};
constexpr StopAt kStops[] = {StopAt::start,        StopAt::connected,   StopAt::wants,
                             StopAt::loginRequest, StopAt::loginAnswer, StopAt::loginDelivered,
                             StopAt::firstRequest};
// Up to there the run has written no login request.
bool beforeLogin(StopAt at) { return at <= StopAt::wants; }

// One stopped run: how it ended and the sessions the server's answers to
// its login gave.
struct StoppedRun {
    bool reaped = false;
    int status = 0;
    // Before the login: it ended while the proxy passed nothing on, within
    // a deadline shorter than the wait a login under way is given.
    bool endedAtOnce = false;
    std::vector<security::BigNum> sessions;
};

// The completed messages of the octets, in their order.
std::vector<std::unique_ptr<protocol::BerValue>> messagesOf(protocol::BerParser& parser,
                                                            const char* data, ssize_t count) {
    parser.parse(reinterpret_cast<const uint8_t*>(data), static_cast<std::size_t>(count),
                 protocol::BerParser::Stop::never);
    std::vector<std::unique_ptr<protocol::BerValue>> messages;
    while (parser.hasMessage()) messages.push_back(parser.takeMessage());
    return messages;
}

template <class T>
bool anyOf(const std::vector<std::unique_ptr<protocol::BerValue>>& messages) {
    for (const auto& m : messages)
        if (dynamic_cast<const T*>(m.get()) != nullptr) return true;
    return false;
}

bool reaped(pid_t pid, int& status, int seconds) {
    return waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, seconds);
}

// Runs kelvun-tool as the administrator through a proxy of the test's own
// to the front end, and stops it by the signal at the moment. Once the
// signal is sent after the login's answer passed, the proxy passes no more
// answers on, so that the run cannot end its command before the signal
// ends it; what the run writes always goes on to the server.
StoppedRun stopToolRun(uint16_t front, StopAt at, int stop) {
    StoppedRun run;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        return run;
    }
    const std::string program = kBin + "/kelvun-tool";
    const std::string port = std::to_string(ntohs(address.sin_port));
    const pid_t tool = ::fork();
    if (tool == 0) {
        signalsAsAShellLeavesThem();
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execl(program.c_str(), program.c_str(), "-s", "127.0.0.1", "-p", port.c_str(), "-l",
                "admin", "-P", kPassword, "listdomains", ".", nullptr);
        ::_exit(127);
    }
    if (tool < 0) {
        ::close(listener);
        return run;
    }
    bool signalled = false;
    auto signal = [&] {
        if (!signalled) ::kill(tool, stop);
        signalled = true;
    };
    if (at == StopAt::start) signal();
    // The run's connection, unless the signal ended the run first.
    int client = -1;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (client < 0 && !run.reaped && Clock::now() < deadline) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) run.reaped = ::waitpid(tool, &run.status, WNOHANG) == tool;
    }
    ::close(listener);
    protocol::guiProtocol factory;
    protocol::BerParser fromRun(factory);
    protocol::BerParser fromServer(factory);
    char buffer[65536];
    if (client >= 0 && at == StopAt::connected) signal();
    if (client >= 0 && at == StopAt::wants) {
        while (!signalled && Clock::now() < deadline) {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            if (anyOf<protocol::ClientWants>(messagesOf(fromRun, buffer, n))) signal();
        }
    }
    if (beforeLogin(at)) {
        signal();
        run.endedAtOnce = run.reaped || reaped(tool, run.status, 3);
        run.reaped = run.endedAtOnce;
    } else if (client >= 0) {
        const int server = connectFrom("127.0.0.1", front);
        bool runOpen = true, loginSent = false, loginPassed = false, answered = false;
        while (server >= 0 && Clock::now() < deadline) {
            pollfd p[2] = {{server, POLLIN, 0}, {runOpen ? client : -1, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0) continue;
            if (p[1].revents != 0) {
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    // Gone: the login it sent is still answered.
                    runOpen = false;
                    if (!loginSent || answered) break;
                    continue;
                }
                const auto messages = messagesOf(fromRun, buffer, n);
                if (anyOf<protocol::NewSession>(messages)) {
                    loginSent = true;
                    if (at == StopAt::loginRequest) signal();
                }
                if (anyOf<protocol::Request>(messages) && at == StopAt::firstRequest) signal();
                (void)::send(server, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
            }
            if (p[0].revents != 0) {
                const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                const auto messages = messagesOf(fromServer, buffer, n);
                bool login = false;
                for (const auto& m : messages)
                    if (const auto* r = dynamic_cast<const protocol::NewSessionResp*>(m.get())) {
                        run.sessions.push_back(r->sessionId);
                        login = answered = true;
                    }
                if (login && at == StopAt::loginAnswer) signal();
                if (!runOpen) {
                    if (answered) break;
                    continue;
                }
                if (!(signalled && loginPassed))
                    (void)::send(client, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
                loginPassed = loginPassed || login;
                if (login && at == StopAt::loginDelivered) signal();
            }
        }
        // The run's connection stays open until it has ended, so that it
        // never reads the end of its stream instead of dying of the signal.
        signal();
        run.reaped = reaped(tool, run.status, 30);
        if (server >= 0) {
            // The server reads all that was passed on before it sees the end.
            ::shutdown(server, SHUT_WR);
            while (Clock::now() < deadline) {
                pollfd p{server, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0 && ::recv(server, buffer, sizeof buffer, 0) <= 0) break;
            }
            ::close(server);
        }
    }
    if (client >= 0) ::close(client);
    if (!run.reaped) {
        ::kill(tool, SIGKILL);
        ::waitpid(tool, nullptr, 0);
    }
    return run;
}

class SharesInServer : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(systemtest::setUpOnCreatedDatabase(d, kPassword, front.port()));
        d.setSetting("layout_conf",
                     "\"" + std::string(KELVUN_SOURCE_DIR) + "/scripts/layout.conf\"");
        d.start();
        ASSERT_TRUE(d.waitLog("All children up and running")) << d.log() << d.errors();
    }
    void TearDown() override {
        if (agent_ > 0) {
            ::kill(agent_, SIGTERM);
            ::waitpid(agent_, nullptr, 0);
        }
    }

    // kvquery against the front end as the administrator.
    cgitest::RunResult query(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {kBin + "/kvquery", "-p", std::to_string(front.port())};
        argv.insert(argv.end(), args.begin(), args.end());
        return cgitest::runProgram(
            argv, {"PATH=/usr/bin:/bin", std::string("KVQUERY_PASSWORD=") + kPassword}, "", 60);
    }

    // The real agent for a node of that name, which checks in as often as
    // an agent may (every ten seconds), up and checked in once.
    void startAgent(const std::string& name) {
        const auto made = query({"create", "0.1", "Node", "name=" + name, "checkinFrequency#=2"});
        ASSERT_EQ(made.status, 0) << made.out << made.err;
        const std::string hive = testsupport::scratchDirectory("shares-agent");
        fs::create_directories(hive + "/user");
        std::ofstream(hive + "/user/KVAgent.ini")
            << "[SOFTWARE\\Kelvun\\KVAgent]\nname = sz:" << name
            << "\nserver_list = sz:127.0.0.1\nserver_port = sz:" << front.port()
            << "\ndomain = sz:.\nlogfile = sz:" << hive << "/agent.log\nvariable_file = sz:" << hive
            << "/variables\n";
        agentOut_ = hive + "/agent.out";
        agent_ = ::fork();
        if (agent_ == 0) {
            const int o = ::open(agentOut_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(o, 1);
            ::dup2(o, 2);
            ::setenv("KELVUN_REGISTRY_DIR", hive.c_str(), 1);
            ::setenv("RUNTIME_DIRECTORY", (hive + "/run").c_str(), 1);
            const std::string program = kBin + "/kvagent";
            ::execl(program.c_str(), program.c_str(), "-v", nullptr);
            ::_exit(127);
        }
        ASSERT_GT(agent_, 0);
        ASSERT_TRUE(waitFor([&] { return checkins() >= 1; }, 60)) << d.log() << readFile(agentOut_);
    }
    // The check-ins of the agent that the front end logged.
    int checkins() { return countOf(d.log(), "[skio]: thismachine checked in from "); }

    // Each of n threads runs the job once, all at the same moment; true when
    // all have ended within the deadline. Past it the server is stopped, so
    // that no thread waits on it any longer.
    bool atOnce(int n, int seconds, const std::function<void(int)>& job) {
        std::atomic<int> ready{0}, done{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i)
            threads.emplace_back([&, i] {
                ++ready;
                while (!go) std::this_thread::yield();
                job(i);
                ++done;
            });
        while (ready < n) std::this_thread::yield();
        go = true;
        const bool inTime = waitFor([&] { return done == n; }, seconds);
        if (!inTime) d.signal(SIGKILL);
        for (auto& t : threads) t.join();
        return inTime;
    }

    // Ten users log in at once, the even ones directly from loopback
    // addresses of their own, the odd ones through the web server from
    // browser addresses, each to be answered within `wait` seconds. Whether
    // all ended within the deadline, and who of them was not served.
    struct Logins {
        bool inTime = false;
        std::vector<std::string> failed;
    };
    Logins tenUsersLogIn(WebFront& web, int wait, int seconds) {
        Logins out;
        std::mutex failuresLock;
        out.inTime = atOnce(10, seconds, [&](int i) {
            bool ok = false;
            std::string who;
            if (i % 2 == 0) {
                who = "127.0.5." + std::to_string(i + 1);
                RawClient user(front.port(), who);
                ok = user.login("10.0.5." + std::to_string(i + 1), kPassword) &&
                     dynamic_cast<protocol::NewSessionResp*>(user.next(wait).get()) != nullptr;
            } else {
                who = "browser 127.0.6." + std::to_string(i + 1);
                ok = !web.login("127.0.6." + std::to_string(i + 1), kPassword, wait).empty();
            }
            if (!ok) {
                std::lock_guard<std::mutex> hold(failuresLock);
                out.failed.push_back(who);
            }
        });
        return out;
    }

    Daemon d{Daemon::allPrograms()};
    testsupport::LoopbackPort front;
    pid_t agent_ = -1;
    std::string agentOut_;
};

// Fifty clients of one address log in and select the root domain at the
// same moment: every one is served.
TEST_F(SharesInServer, FiftyLoginsAtOnceFromOneAddressAreAllServed) {
    std::atomic<int> served{0};
    std::mutex failuresLock;
    std::vector<std::string> failures;
    ASSERT_TRUE(atOnce(50, 20, [&](int) {
        testclient::AdminClient client;
        std::string failure = client.open(front.port(), "admin", kPassword);
        if (failure.empty()) {
            auto* select = new protocol::SelectReq;
            select->rootIds.push_back(client.rootId);
            select->pattern.reset(tqlquery::parseQuery(".").release());
            auto answer = client.ask(select);
            if (answer && dynamic_cast<protocol::SelectResp*>(answer->resp.get()) != nullptr)
                ++served;
            else
                failure = "the select was not answered";
        }
        if (!failure.empty()) {
            std::lock_guard<std::mutex> hold(failuresLock);
            failures.push_back(failure);
        }
    })) << d.log();
    EXPECT_EQ(served, 50);
    EXPECT_TRUE(failures.empty()) << failures.front();
}

// Browsers open the overview at once through the web server, which
// reaches the front end from its one address for all of them: 30 with its
// default 32 connections, and 50 when it may hold 64.
TEST_F(SharesInServer, BrowsersOpeningTheOverviewAtOnceAreAllServed) {
    for (const auto& [browsers, settings] : std::vector<std::pair<int, std::vector<std::string>>>{
             {30, {}}, {50, {"max_connections = 64"}}}) {
        WebFront web(front.port(), settings);
        const std::string session = web.login("127.0.0.1", kPassword, 60);
        ASSERT_FALSE(session.empty()) << web.log();
        std::atomic<int> served{0};
        ASSERT_TRUE(atOnce(browsers, 90, [&](int) {
            if (WebFront::served(web.overview("127.0.0.1", session, 60))) ++served;
        })) << web.log();
        EXPECT_EQ(served, browsers) << web.log();
    }
}

// Silent sockets held and renewed, from fifty loopback addresses or from
// the web server's own (there also more than the places, each silent after
// a whole ClientWants): the agent still checks in, within 5 s of its time,
// and the administrator logs in through the web server within 5 s.
TEST_F(SharesInServer, SilentSocketsHeldAndRenewedShutNobodyOut) {
    ASSERT_NO_FATAL_FAILURE(startAgent("thismachine"));
    WebFront web(front.port());
    struct Flood {
        const char* label;
        std::vector<std::string> sources;
        int each;
        bool wants;
    };
    std::vector<std::string> fifty;
    for (int i = 1; i <= 50; ++i) fifty.push_back("127.0.1." + std::to_string(i));
    for (const Flood& flood :
         {Flood{"200 from 50 addresses", fifty, 4, false},
          Flood{"100 from 127.0.0.1", {"127.0.0.1"}, 100, false},
          Flood{"101 from 127.0.0.1 after their wants", {"127.0.0.1"}, 101, true}}) {
        SCOPED_TRACE(flood.label);
        SilentSockets silent(front.port(), flood.sources, flood.each, flood.wants);
        ASSERT_EQ(silent.missing(), 0);
        // The places for peers still negotiating are all held: the first
        // and the third flood renew what they are made to let go of; the
        // second holds them all, and a newcomer of another address then
        // takes one of them.
        if (flood.each != 100) {
            ASSERT_TRUE(waitFor([&] { return silent.renewals() > 0; }, 30)) << d.log();
        } else {
            RawClient other(front.port(), "127.0.0.9");
            ASSERT_TRUE(other.login("127.0.0.9", "not-the-password"));
            ASSERT_TRUE(waitFor([&] { return silent.renewals() > 0; }, 30)) << d.log();
        }
        // The agent checks in every ten seconds, counted from the end of
        // its last contact; the line of a check-in comes before the
        // configuration the server may ask for on the same connection, and
        // that contact may still be going on (its configuration answered
        // after several seconds in a slow build while the flood lasts). So
        // the next check-in is due within those ten seconds after its end,
        // and logged within 5 s more.
        const int before = checkins();
        EXPECT_TRUE(waitFor([&] { return checkins() > before; }, 30))
            << d.log() << readFile(agentOut_);
        EXPECT_FALSE(web.login("127.0.0.1", kPassword, 5).empty()) << web.log();
    }
}

// The failed logins of many browser addresses through the web server, and
// a local client that changes its origin text each time, are checked no
// faster than the loopback's ceiling of five a second (beyond a first five
// at once), and each waits its turn, none failing unchecked; then a login of
// another browser address through the same web server is checked at once,
// and ten users logging in at once are all served.
TEST_F(SharesInServer, GuessesThroughTheLoopbackAreHeldToTheCeilingAndSlowNoUser) {
    WebFront web(front.port());
    // Checks counted by now never pass the ceiling's count for the time
    // since the first attempt went out, with one more for the rounding of
    // that time.
    auto withinCeiling = [&](Clock::time_point start) {
        const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const int checks = checksLogged(d.log());
        EXPECT_LE(checks, 5 + 5 * elapsed + 1) << elapsed << " s";
        return checks;
    };

    auto start = Clock::now();
    ASSERT_TRUE(atOnce(30, 90, [&](int i) {
        const std::string browser = "127.0.2." + std::to_string(i + 1);
        EXPECT_EQ(web.login(browser, "wrong-" + std::to_string(i), 60), "") << browser;
    })) << web.log();
    EXPECT_GE(withinCeiling(start), 5) << d.log();
    // The failures past a few a second are counted in a line at the end
    // of ten seconds.
    EXPECT_TRUE(waitFor([&] { return checksLogged(d.log()) >= 30; }, 15)) << d.log();
    EXPECT_FALSE(web.login("127.0.3.1", kPassword, 2).empty()) << web.log() << d.log();

    // A local client, each attempt on a connection of its own with a fresh
    // origin text, forty at once.
    const int before = checksLogged(d.log());
    std::vector<std::unique_ptr<RawClient>> guesses;
    start = Clock::now();
    for (int i = 0; i < 40; ++i) {
        guesses.push_back(std::make_unique<RawClient>(front.port(), "127.0.0.1"));
        ASSERT_TRUE(guesses.back()->login("forged-" + std::to_string(i), "guess"));
    }
    int most = 0;
    double over = -1;
    EXPECT_TRUE(waitFor(
        [&] {
            const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            const int failures = checksLogged(d.log()) - before;
            most = failures;
            if (failures > 5 + 5 * elapsed + 1) over = elapsed;
            return failures >= 40 || over >= 0;
        },
        60));
    EXPECT_LT(over, 0) << most << " failures after " << over << " s";
    EXPECT_EQ(most, 40);
    EXPECT_EQ(checksLogged(d.log()) - before, 40);
    EXPECT_EQ(countOf(d.log(), "Too many logins wait for their check"), 0) << d.log();

    std::atomic<int> served{0};
    ASSERT_TRUE(atOnce(10, 30, [&](int i) {
        if (!web.login("127.0.4." + std::to_string(i + 1), kPassword, 2).empty()) ++served;
    })) << web.log();
    EXPECT_EQ(served, 10) << d.log();
}

// Threads that run until stop is set, stopped and joined at join() or when
// this goes, so that no failed assertion leaves a thread behind.
struct JoinedOnExit {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    void join() {
        stop = true;
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }
    ~JoinedOnExit() { join(); }
};

// Guessing connections of one local process, 10 and then 20, each guess on
// a connection of its own with a fresh origin text and the next as soon as
// it is closed, for as long as the users log in: ten users at once, half
// directly from other loopback addresses and half through the web server
// from browser addresses, are all served within seconds, the guesses still
// no faster than the ceiling, and none fails unchecked or fills the log.
TEST_F(SharesInServer, UsersAreServedWhileLocalGuessersKeepTheCeilingsLineFull) {
    WebFront web(front.port());
    int round = 0;
    for (const int guessers : {10, 20}) {
        SCOPED_TRACE(std::to_string(guessers) + " guessers");
        ++round;
        const int checkedBefore = checksLogged(d.log());
        const auto logBefore = fs::file_size(d.dir() + "/log/server.log");
        const auto guessing = Clock::now();
        std::atomic<bool> stop{false};
        std::atomic<int> sent{0};
        std::vector<std::thread> threads;
        JoinedOnExit joined{stop, threads};
        for (int g = 0; g < guessers; ++g)
            threads.emplace_back([&, g] {
                for (int n = 0; !stop; ++n) {
                    RawClient guess(front.port(), "127.0.0.1");
                    if (!guess.login("forged-" + std::to_string(round) + "-" + std::to_string(g) +
                                         "-" + std::to_string(n),
                                     "guess"))
                        continue;
                    ++sent;
                    while (!stop && guess.next(1) == nullptr && !guess.closed()) {
                    }
                }
            });
        // The guessers have filled the ceiling and wait in its line.
        ASSERT_TRUE(waitFor([&] { return checksLogged(d.log()) - checkedBefore >= 10; }, 30))
            << d.log();
        const Logins users = tenUsersLogIn(web, 8, 30);
        joined.join();
        const double elapsed = std::chrono::duration<double>(Clock::now() - guessing).count();
        ASSERT_TRUE(users.inTime) << d.log();
        EXPECT_TRUE(users.failed.empty()) << users.failed.front() << "\n" << web.log();
        EXPECT_GT(sent, guessers);
        // The guesses went on meanwhile, held to the ceiling.
        const int checks = checksLogged(d.log()) - checkedBefore;
        EXPECT_GE(checks, 10);
        EXPECT_LE(checks, 5 + 5 * elapsed + 1);
        EXPECT_EQ(countOf(d.log(), "Too many logins wait for their check"), 0);
        EXPECT_LT(fs::file_size(d.dir() + "/log/server.log") - logBefore, 1u << 20);
    }
}

// 350 local connections, each sending a login with an origin text of its
// own and waiting for its check, against the default 300 places: those
// that wait in the ceiling's line hold only their share of the places, a
// hundred, and are checked in their turn, the others failing at once in
// folded lines, so that the agent still checks in on its schedule and an
// administrator's direct login from another address is answered, not shut
// out before the offer: logged in behind the held, or refused at once.
TEST_F(SharesInServer, LoginsWaitingOnTheCeilingHoldOnlyTheirShareOfThePlaces) {
    ASSERT_NO_FATAL_FAILURE(startAgent("thismachine"));
    const auto logBefore = fs::file_size(d.dir() + "/log/server.log");
    constexpr int kGuesses = 350;
    // The held logins' share, and the ceiling's burst checked at once and
    // its rate after it.
    constexpr int kShare = 100, kBurst = 5, kPerSecond = 5;
    std::atomic<bool> stop{false};
    std::atomic<int> tried{0}, waiting{0};
    std::vector<std::thread> threads;
    const JoinedOnExit joined{stop, threads};
    const auto flood = Clock::now();
    for (int g = 0; g < kGuesses; ++g)
        threads.emplace_back([&, g] {
            RawClient guess(front.port(), "127.0.0.1");
            const bool sent = guess.login("forged-" + std::to_string(g), "guess");
            ++tried;
            if (!sent) return;
            ++waiting;
            while (!stop && guess.next(1) == nullptr && !guess.closed()) {
            }
        });
    EXPECT_TRUE(waitFor([&] { return tried == kGuesses; }, 60)) << d.log();
    const double flooding = std::chrono::duration<double>(Clock::now() - flood).count();
    EXPECT_TRUE(d.waitLog("Too many logins wait for their check")) << d.log();

    // Every ten seconds from its last contact's end, the line logged after
    // the configuration it asks for first (seconds later in a sanitized
    // front end under the flood).
    const int before = checkins();
    EXPECT_TRUE(waitFor([&] { return checkins() > before; }, 30)) << d.log() << readFile(agentOut_);
    bool loggedIn = false;
    {
        RawClient admin(front.port(), "127.0.0.7");
        ASSERT_TRUE(admin.login("10.0.7.1", kPassword)) << d.log();
        // Its owner's line may still hold most of the held logins' share,
        // checked five a second: 20 s at most, however soon after the
        // flood the agent checked in.
        const std::unique_ptr<protocol::BerValue> answer = admin.next(30);
        loggedIn = dynamic_cast<protocol::NewSessionResp*>(answer.get()) != nullptr;
        if (!loggedIn) {
            // Refused at once while the held fill the share, in a line of
            // its own; not a front end that went away.
            EXPECT_TRUE(admin.closed()) << d.log();
            EXPECT_TRUE(d.waitLog("Failed login attempt from 10.0.7.1 (peer 127.0.0.7, uid " +
                                  std::to_string(::geteuid()) +
                                  ") to domain  as admin: Too many logins wait for their check"))
                << d.log();
        }
    }
    // The ceiling's burst was checked at once and the held, the share
    // filled, each in its turn: all of them before the administrator, when
    // it was let in behind them.
    const int checkedFirst = kBurst + kShare;
    if (loggedIn) {
        const std::string admitted = "Successful login from 10.0.7.1 ";
        EXPECT_TRUE(d.waitLog(admitted)) << d.log();
        const std::string log = d.log();
        EXPECT_GE(checksLogged(log.substr(0, log.find(admitted))), checkedFirst) << log;
    } else {
        EXPECT_TRUE(waitFor([&] { return checksLogged(d.log()) >= checkedFirst; }, 30)) << d.log();
    }
    stop = true;
    EXPECT_GT(waiting, 0);
    // The refusals beyond the share were folded into a count.
    EXPECT_TRUE(waitFor([&] { return countOf(d.log(), "more failed in 10 seconds") > 0; }, 15))
        << d.log();
    // Only the burst and the held were checked: the share, and the places
    // its checks gave back while the flood came in, and for three seconds
    // more that a loaded front end may take to read the last of it.
    EXPECT_LE(checksLogged(d.log()), kBurst + kShare + kPerSecond * (flooding + 3) + 1)
        << flooding << " s of flood\n"
        << d.log();
    EXPECT_LT(countOf(d.log(), "Too many logins wait for their check"), 100) << d.log();
    EXPECT_LT(fs::file_size(d.dir() + "/log/server.log") - logBefore, 1u << 20);
    EXPECT_EQ(countOf(d.log(), "Spawned kelvun-socketio"), 1) << d.log();
}

// Local guessers on connections of their own from 127.0.0.1, each sending
// a login of a fresh origin with a wrong password, waiting for its check
// and, once closed, opening the next at once; stopped and joined when it
// goes, so that no failed assertion leaves a thread behind.
class CyclingGuessers {
  public:
    CyclingGuessers(uint16_t port, int count, const std::string& tag) {
        for (int g = 0; g < count; ++g)
            threads_.emplace_back([this, port, g, tag] {
                for (int n = 0; !stop_; ++n) {
                    RawClient guess(port, "127.0.0.1");
                    const bool sent = guess.login(
                        tag + "-" + std::to_string(g) + "-" + std::to_string(n), "guess");
                    if (n == 0) ++started_;
                    if (!sent) continue;
                    while (!stop_ && guess.next(1) == nullptr && !guess.closed()) {
                    }
                }
            });
    }
    ~CyclingGuessers() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }
    // The guessers that have sent their first login or been refused.
    int started() const { return started_; }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<int> started_{0};
    std::vector<std::thread> threads_;
};

// 400 local connections at once cycling through logins of fresh origins
// with wrong passwords: those held for their check hold only their share,
// the clients yet to send their login hold no place a newcomer cannot
// take, and neither counts towards the mark past which agents are
// refused; so the agent still checks in on its schedule, and an
// administrator's direct login and a web login get their offer and are
// answered (logged in, or refused at once while the held logins of their
// user fill their share).
TEST_F(SharesInServer, FourHundredGuessesAtOnceLeaveTheNewcomersTheirOffer) {
    ASSERT_NO_FATAL_FAILURE(startAgent("thismachine"));
    WebFront web(front.port());
    CyclingGuessers guessers(front.port(), 400, "forged");
    EXPECT_TRUE(waitFor([&] { return guessers.started() == 400; }, 60)) << d.log();
    // The agent checks in every ten seconds, counted from the end of its
    // last contact; the front end logs the check-in only after answering
    // the configuration the agent asks for first on that connection, which
    // a sanitized front end in the flood answers seconds later.
    const int before = checkins();
    EXPECT_TRUE(waitFor([&] { return checkins() > before; }, 30)) << d.log() << readFile(agentOut_);
    EXPECT_FALSE(d.logHas("Ditching agent because high-water limit is reached")) << d.log();
    {
        RawClient admin(front.port(), "127.0.0.7");
        ASSERT_TRUE(admin.login("10.0.7.1", kPassword)) << d.log();
        // Behind at most the held logins' share, one place of the ceiling
        // each.
        const std::unique_ptr<protocol::BerValue> answer = admin.next(30);
        EXPECT_TRUE(dynamic_cast<protocol::NewSessionResp*>(answer.get()) != nullptr ||
                    admin.closed())
            << d.log();
    }
    const Page page =
        fetch(web.port(), "127.0.8.1", "/index.cgi?path=1",
              std::string("kvtoken=&USERNAME=admin&PASSWD=") + kPassword + "&TLD=", 30);
    EXPECT_TRUE(page.whole &&
                (page.status() == "HTTP/1.1 302 Redirecting" || page.status() == "HTTP/1.1 200 OK"))
        << page.raw << web.log();
}

// 300 local connections, each sending a login of one origin that owes its
// key's wait: those waiting on that wait hold at most the origin's ten
// places, the others failing at once unchecked in folded lines, so that
// the agent checks in on its schedule and a user logs in.
TEST_F(SharesInServer, LoginsOfOneOriginOnItsWaitHoldOnlyItsTenPlaces) {
    ASSERT_NO_FATAL_FAILURE(startAgent("thismachine"));
    {
        RawClient first(front.port(), "127.0.0.1");
        ASSERT_TRUE(first.login("10.0.9.9", "guess"));
        EXPECT_EQ(first.next(10), nullptr);
        EXPECT_TRUE(first.closed());
    }
    std::atomic<bool> stop{false};
    std::atomic<int> tried{0};
    std::vector<std::thread> threads;
    for (int g = 0; g < 300; ++g)
        threads.emplace_back([&] {
            RawClient guess(front.port(), "127.0.0.1");
            if (guess.login("10.0.9.9", "guess"))
                while (!stop && guess.next(1) == nullptr && !guess.closed()) {
                }
            ++tried;
        });
    const JoinedOnExit joined{stop, threads};
    // All but the ten held fail at once.
    EXPECT_TRUE(waitFor([&] { return tried >= 290; }, 60)) << tried << "\n" << d.log();
    // Every ten seconds from its last contact's end, the line logged after
    // the configuration it asks for first (seconds later in a sanitized
    // front end under the flood).
    const int before = checkins();
    EXPECT_TRUE(waitFor([&] { return checkins() > before; }, 30)) << d.log() << readFile(agentOut_);
    EXPECT_FALSE(d.logHas("Ditching agent because high-water limit is reached")) << d.log();
    RawClient user(front.port(), "127.0.0.7");
    ASSERT_TRUE(user.login("10.0.7.3", kPassword)) << d.log();
    EXPECT_NE(dynamic_cast<protocol::NewSessionResp*>(user.next(10).get()), nullptr) << d.log();
}

// Ten logins of one origin (a browser behind the web server, or a client
// claiming that origin) join the line behind 50 local guessers that change
// their origin each time: each is checked in the order it joined, behind
// the guesses before it, one place of the ceiling each, never a whole
// round of the guessers behind the one before it.
TEST_F(SharesInServer, LoginsOfOneOriginBehindRotatingGuessersAreServedInTheirTurn) {
    CyclingGuessers guessers(front.port(), 50, "rotating");
    ASSERT_TRUE(waitFor([&] { return guessers.started() == 50; }, 30)) << d.log();
    ASSERT_TRUE(waitFor([&] { return checksLogged(d.log()) >= 10; }, 30)) << d.log();
    std::atomic<int> served{0};
    // Each joins behind at most the 50 guesses and the nine others: 60
    // places at five a second, and 5 s more.
    ASSERT_TRUE(atOnce(10, 40, [&](int) {
        RawClient user(front.port(), "127.0.0.7");
        if (user.login("10.0.9.1", kPassword) &&
            dynamic_cast<protocol::NewSessionResp*>(user.next(17).get()) != nullptr)
            ++served;
    })) << d.log();
    EXPECT_EQ(served, 10) << d.log();
}

// 150 guessers changing their origin each time, run by another local
// user (nobody, 65534): that user's guesses have a ceiling and a line of
// their own, and hold at most half the held logins' share once another
// user's logins wait, so ten users at once (five direct on sockets of our
// own user, five through the web server, whose CGIs run as our user too)
// are all served within seconds, while the guesses are still held to the
// ceiling's rate.
TEST_F(SharesInServer, AnotherLocalUsersGuessersSlowNoUserOfOurs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the guessers as another user";
    WebFront web(front.port());
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const auto guessing = Clock::now();
    const pid_t guesser = ::fork();
    if (guesser == 0) {
        ::close(ready[1]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        {
            CyclingGuessers guessers(front.port(), 150, "nobody");
            // Until the test closes its end.
            char byte;
            while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
            }
        }
        ::_exit(0);
    }
    ::close(ready[0]);
    ASSERT_GT(guesser, 0);
    struct Stopped {
        int fd;
        pid_t pid;
        ~Stopped() {
            ::close(fd);
            ::waitpid(pid, nullptr, 0);
        }
    } stopped{ready[1], guesser};
    // The guessers have spent their ceiling and wait in its line.
    ASSERT_TRUE(waitFor([&] { return checksLogged(d.log()) >= 10; }, 30)) << d.log();
    ASSERT_TRUE(waitFor([&] { return countOf(d.log(), "Too many logins wait") > 0; }, 30))
        << d.log();
    const Logins users = tenUsersLogIn(web, 5, 30);
    ASSERT_TRUE(users.inTime) << d.log();
    EXPECT_TRUE(users.failed.empty()) << (users.failed.empty() ? "" : users.failed.front()) << "\n"
                                      << web.log() << d.log();
    const double elapsed = std::chrono::duration<double>(Clock::now() - guessing).count();
    const int checks = checksLogged(d.log());
    EXPECT_LE(checks, 5 + 5 * elapsed + 1) << elapsed << " s";
}

// The administrator's 64 sessions, each held by an open connection and
// holding its share of 16 variable stores, 1,024 together; a 65th login
// ends the first, whose connection goes on, and its stores still count for
// the user: the new session's store requests are kept by letting go of the
// user's stores that lapse first, wherever they are, as are those of a
// session that holds stores of its own, the ended one among them.
TEST_F(SharesInServer, AnEndedSessionsStoresStillCountForItsUser) {
    auto requestStore = [] {
        auto* call = new protocol::CallReq;
        call->procedure = 5;
        auto expires = std::make_unique<protocol::Property>();
        tql::encode(*expires, "expires", 5, int64_t{3600});
        call->arguments.emplace_back(std::move(expires));
        return call;
    };
    auto kept = [](const std::unique_ptr<protocol::Response>& r) {
        return r != nullptr && dynamic_cast<protocol::CallResp*>(r->resp.get()) != nullptr;
    };
    constexpr int kShare = 16;
    std::vector<std::unique_ptr<testclient::AdminClient>> sessions;
    sessions.push_back(std::make_unique<testclient::AdminClient>());
    ASSERT_EQ(sessions.front()->open(front.port(), "admin", kPassword), "");
    const std::time_t firstLogin = std::time(nullptr);
    testclient::AdminClient& first = *sessions.front();
    for (int i = 0; i < kShare; ++i) ASSERT_GT(first.send(requestStore()), 0);
    for (int i = 0; i < kShare; ++i) {
        auto answer = first.receive();
        ASSERT_NE(answer, nullptr) << i;
        ASSERT_NE(dynamic_cast<protocol::CallResp*>(answer->resp.get()), nullptr)
            << i << ": " << testclient::errorText(*answer);
    }
    // The others log in a second later, so that the first is the least
    // recently used, and take their shares.
    ASSERT_TRUE(waitFor([&] { return std::time(nullptr) > firstLogin; }, 3));
    for (int i = 1; i < 64; ++i) {
        sessions.push_back(std::make_unique<testclient::AdminClient>());
        ASSERT_EQ(sessions.back()->open(front.port(), "admin", kPassword), "") << i;
        for (int k = 0; k < kShare; ++k)
            ASSERT_TRUE(kept(sessions.back()->ask(requestStore()))) << i;
    }
    sessions.push_back(std::make_unique<testclient::AdminClient>());
    ASSERT_EQ(sessions.back()->open(front.port(), "admin", kPassword), "");
    EXPECT_TRUE(d.waitLog("Ending the least recently used session of user \"0.6\"")) << d.log();
    EXPECT_TRUE(kept(sessions.back()->ask(requestStore())));
    for (testclient::AdminClient* c : {&first, sessions[1].get()})
        EXPECT_TRUE(kept(c->ask(requestStore())));
    EXPECT_TRUE(kept(sessions.back()->ask(requestStore())));
    // The first connection still serves its user.
    auto* select = new protocol::SelectReq;
    select->rootIds.push_back(first.rootId);
    select->pattern.reset(tqlquery::parseQuery(".").release());
    auto answer = first.ask(select);
    ASSERT_NE(answer, nullptr);
    EXPECT_NE(dynamic_cast<protocol::SelectResp*>(answer->resp.get()), nullptr);
}

// A job that runs kelvun-tool as the administrator a hundred times while a
// browser stays logged in: every run ends its session, and the browser's
// session still opens the overview.
TEST_F(SharesInServer, ScriptedToolRunsLeaveTheBrowsersSession) {
    WebFront web(front.port());
    const std::string session = web.login("127.0.0.1", kPassword, 60);
    ASSERT_FALSE(session.empty()) << web.log();
    const int before = kelvund::daemontest::sessionsFreed(d.log());
    for (int run = 0; run < 100; ++run) {
        const auto r = cgitest::runProgram(
            {kBin + "/kelvun-tool", "-s", "127.0.0.1", "-p", std::to_string(front.port()), "-l",
             "admin", "-P", kPassword, "listdomains", "."},
            {"PATH=/usr/bin:/bin"}, "", 60);
        ASSERT_EQ(r.status, 0) << run << r.out << r.err;
    }
    EXPECT_TRUE(waitFor([&] {
        return kelvund::daemontest::sessionsFreed(d.log()) == before + 100;
    })) << d.log();
    EXPECT_FALSE(d.logHas("Ending the least recently used session")) << d.log();
    EXPECT_TRUE(WebFront::served(web.overview("127.0.0.1", session, 60))) << web.log();
}

// A run of kelvun-tool whose reader has gone (the end of a pipeline that
// stopped reading) still ends the session it logged in with, and says by
// its status that its output was lost.
TEST_F(SharesInServer, AToolRunWhoseReaderWentAwayEndsItsSession) {
    const int before = kelvund::daemontest::sessionsFreed(d.log());
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ::close(out[0]);
    const std::string program = kBin + "/kelvun-tool";
    const std::string port = std::to_string(front.port());
    const pid_t tool = ::fork();
    if (tool == 0) {
        // As a shell starts it: the test's own program may ignore SIGPIPE.
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(out[1], 1);
        ::execl(program.c_str(), program.c_str(), "-s", "127.0.0.1", "-p", port.c_str(), "-l",
                "admin", "-P", kPassword, "listproperties", "-a", ".", nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    ASSERT_GT(tool, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(tool, &status, 0), tool);
    EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1);
    EXPECT_TRUE(waitFor([&] { return kelvund::daemontest::sessionsFreed(d.log()) == before + 1; }))
        << d.log();
}

// A run of kelvun-tool stopped by SIGTERM, SIGINT or SIGHUP while blocked
// writing to a full pipe nobody reads still ends the session it logged in
// with, and dies of the signal as it would have.
TEST_F(SharesInServer, AToolRunStoppedByASignalEndsItsSession) {
    const std::string program = kBin + "/kelvun-tool";
    const std::string port = std::to_string(front.port());
    for (const int stop : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(stop));
        const int before = kelvund::daemontest::sessionsFreed(d.log());
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        // A pipe already full, so that the run's first write blocks.
        ::fcntl(out[1], F_SETFL, O_NONBLOCK);
        const std::string fill(4096, 'x');
        while (::write(out[1], fill.data(), fill.size()) > 0) {
        }
        ::fcntl(out[1], F_SETFL, 0);
        const pid_t tool = ::fork();
        if (tool == 0) {
            signalsAsAShellLeavesThem();
            ::dup2(out[1], 1);
            ::execl(program.c_str(), program.c_str(), "-s", "127.0.0.1", "-p", port.c_str(), "-l",
                    "admin", "-P", kPassword, "listproperties", "-a", ".", nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        ASSERT_GT(tool, 0);
        // Blocked in its write to the pipe, its session still open.
        const std::string syscall = "/proc/" + std::to_string(tool) + "/syscall";
        EXPECT_TRUE(waitFor([&] {
            std::ifstream in(syscall);
            std::string number, fd;
            return in >> number >> fd && number == "1" && fd == "0x1";
        }));
        EXPECT_EQ(kelvund::daemontest::sessionsFreed(d.log()), before);
        ::kill(tool, stop);
        int status = 0;
        ASSERT_EQ(::waitpid(tool, &status, 0), tool);
        ::close(out[0]);
        EXPECT_TRUE(WIFSIGNALED(status))
            << "exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        EXPECT_EQ(WIFSIGNALED(status) ? WTERMSIG(status) : 0, stop);
        EXPECT_TRUE(waitFor([&] {
            return kelvund::daemontest::sessionsFreed(d.log()) == before + 1;
        })) << d.log();
    }
}

// Runs of kelvun-tool stopped by SIGTERM, SIGINT or SIGHUP at every moment
// of their first milliseconds, as a proxy sees them: before the login
// request, each ends at once; inside the login (its request out, the
// answer not yet read) and after it, each ends the session the server
// made. Then the server holds none of their sessions, and a browser that
// stayed logged in still opens the overview.
TEST_F(SharesInServer, ToolRunsStoppedInTheirFirstMomentsLeaveNoSession) {
    WebFront web(front.port());
    const std::string browser = web.login("127.0.0.1", kPassword, 60);
    ASSERT_FALSE(browser.empty()) << web.log();
    const int before = kelvund::daemontest::sessionsFreed(d.log());
    const int stops[] = {SIGTERM, SIGINT, SIGHUP};
    std::vector<security::BigNum> made;
    for (int i = 0; i < 63; ++i) {
        const StopAt at = kStops[i % std::size(kStops)];
        const int stop = stops[i % std::size(stops)];
        SCOPED_TRACE("run " + std::to_string(i) + ", stopped at " +
                     std::to_string(static_cast<int>(at)) + " by " + strsignal(stop));
        const StoppedRun run = stopToolRun(front.port(), at, stop);
        ASSERT_TRUE(run.reaped);
        EXPECT_TRUE(WIFSIGNALED(run.status))
            << "exit " << (WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1);
        EXPECT_EQ(WIFSIGNALED(run.status) ? WTERMSIG(run.status) : 0, stop);
        if (beforeLogin(at)) {
            EXPECT_TRUE(run.endedAtOnce);
            EXPECT_TRUE(run.sessions.empty());
        } else {
            EXPECT_EQ(run.sessions.size(), 1u);
        }
        made.insert(made.end(), run.sessions.begin(), run.sessions.end());
    }
    EXPECT_TRUE(waitFor([&] {
        return kelvund::daemontest::sessionsFreed(d.log()) ==
               before + static_cast<int>(made.size());
    })) << made.size()
        << " sessions made\n"
        << d.log();
    // The server refuses to take up any of them again.
    for (std::size_t i = 0; i < made.size(); ++i) {
        RawClient probe(front.port(), "127.0.0.1");
        ASSERT_TRUE(probe.reopen(made[i])) << i;
        const auto answer = probe.next(30);
        EXPECT_EQ(dynamic_cast<protocol::NewSessionResp*>(answer.get()), nullptr) << i;
        EXPECT_TRUE(probe.closed()) << i;
    }
    EXPECT_FALSE(d.logHas("Ending the least recently used session")) << d.log();
    EXPECT_TRUE(WebFront::served(web.overview("127.0.0.1", browser, 60))) << web.log();
}

// Another local user (nobody) fails a login with the origin text, then
// sends eleven more at once: ten are held on its key's wait, the eleventh
// is refused. True when the log shows both, the origin named as named (as
// sent when empty).
bool nobodyHoldsTenOn(Daemon& d, uint16_t port, const std::string& origin,
                      std::unique_ptr<AsNobody>& nobody, const std::string& named = "") {
    nobody = std::make_unique<AsNobody>([port, origin] {
        {
            RawClient first(port, "127.0.0.1");
            if (!first.login(origin, "guess")) ::_exit(3);
            while (first.next(1) == nullptr && !first.closed()) {
            }
        }
        static std::vector<std::unique_ptr<RawClient>> held;
        for (int i = 0; i < 11; ++i) {
            held.push_back(std::make_unique<RawClient>(port, "127.0.0.1"));
            (void)held.back()->login(origin, "guess");
        }
    });
    if (!nobody->started()) return false;
    const std::string head =
        "Failed login attempt from " + (named.empty() ? origin : named) + " (peer 127.0.0.1";
    return waitFor([&] { return hasLine(d.log(), head, ": Wrong username/password"); }, 30) &&
           waitFor([&] { return hasLine(d.log(), head, ": Too many logins wait for their check"); },
                   30);
}

// Another local user's failed logins with a browser's origin text, ten of
// them held on that key's wait, leave that browser's own login through the
// web server (whose programs run as our user) to be checked at once; the
// failed-login line names the other user's uid.
TEST_F(SharesInServer, AnotherLocalUsersGuessesOfABrowsersOriginLeaveThatBrowsersLogin) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the guesser as another user";
    WebFront web(front.port());
    std::unique_ptr<AsNobody> nobody;
    ASSERT_TRUE(nobodyHoldsTenOn(d, front.port(), "127.0.0.5", nobody)) << d.log();
    EXPECT_FALSE(web.login("127.0.0.5", kPassword, 2).empty()) << web.log() << d.log();
    EXPECT_TRUE(
        d.logHas("Failed login attempt from 127.0.0.5 (peer 127.0.0.1, uid 65534) to "
                 "domain  as admin: Wrong username/password"))
        << d.log();
}

// Another local user's wrong logins through the web server's login form,
// from the browser address 127.0.0.1 that every local browser has, leave
// root's own browser at that address its login: the web server tells the
// front end whose browser each is, and the guesses count against the other
// user's key and ceiling only.
TEST_F(SharesInServer, AnotherLocalUsersWrongLoginsThroughTheWebLeaveRootsBrowserIn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the guesser as another user";
    WebFront web(front.port());
    const uint16_t port = web.port();
    AsNobody nobody([port] {
        for (int i = 0; i < 4; ++i)
            (void)fetch(port, "127.0.0.1", "/index.cgi?path=1",
                        "kvtoken=&USERNAME=admin&PASSWD=guess&TLD=", 60);
    });
    ASSERT_TRUE(nobody.started());
    // Three guesses answered (their lines fold past the first few): the
    // next one owes four seconds.
    const std::string guessed =
        "Failed login attempt from 127.0.0.1 (uid 65534) (peer 127.0.0.1, uid " +
        std::to_string(::geteuid()) + ") to domain  as admin: Wrong username/password";
    ASSERT_TRUE(
        waitFor([&] { return countOf(web.log(), "POST /index.cgi?path=1 127.0.0.1") >= 3; }, 60))
        << web.log() << d.log();
    // The front end's lines reach the log through the daemon, maybe after
    // the answers.
    EXPECT_TRUE(d.waitLog(guessed)) << d.log();
    // Root's login owes nothing.
    EXPECT_FALSE(web.login("127.0.0.1", kPassword, 3).empty()) << web.log() << d.log();
    const std::string uid = std::to_string(::geteuid());
    EXPECT_TRUE(d.waitLog("Successful login from 127.0.0.1 (uid " + uid +
                          ") (peer 127.0.0.1, uid " + uid + ") to domain  as admin"))
        << d.log();
    EXPECT_FALSE(d.logHas("(uid 0) (peer 127.0.0.1, uid 0) to domain  as admin: Too many"))
        << d.log();
}

// The same user's wrong logins through the form from eight threads at once,
// each connection closed as soon as its request is sent, for as long as
// root's browser at the same address logs in ten times: the web server
// tells the front end the owner it found at the accept, or that it found
// none (the socket had gone), never the web server's own user, which is
// root's; so root's key and ceiling owe nothing, and each of its logins is
// in within a few seconds.
TEST_F(SharesInServer, AnotherLocalUsersWrongLoginsClosedAtOnceLeaveRootsBrowserIn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the guessers as another user";
    WebFront web(front.port());
    const uint16_t port = web.port();
    // The guessers post until the test closes its end of the pipe.
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const int running = go[0], stop = go[1];
    AsNobody nobody([port, running, stop] {
        ::close(stop);
        const std::string form = "kvtoken=&USERNAME=admin&PASSWD=guess&TLD=";
        const std::string request =
            "POST /index.cgi?path=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
            "application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(form.size()) + "\r\nConnection: close\r\n\r\n" + form;
        std::vector<std::thread> guessers;
        for (int t = 0; t < 8; ++t)
            guessers.emplace_back([&] {
                for (;;) {
                    pollfd p{running, POLLIN, 0};
                    if (::poll(&p, 1, 0) != 0) return;
                    const int fd = connectFrom("127.0.0.1", port);
                    if (fd < 0) continue;
                    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                    ::close(fd);
                }
            });
        for (auto& t : guessers) t.join();
    });
    ::close(running);
    struct Stopped {
        int fd;
        ~Stopped() { ::close(fd); }
    } stopped{stop};
    ASSERT_TRUE(nobody.started());
    ASSERT_TRUE(waitFor([&] { return checksLogged(d.log()) >= 5; }, 60)) << web.log() << d.log();
    for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(web.login("127.0.0.1", kPassword, 5).empty())
            << "login " << i << " of root's browser\n"
            << d.log();
    const std::string uid = std::to_string(::geteuid());
    EXPECT_FALSE(d.logHas("from 127.0.0.1 (uid " + uid + ") (peer 127.0.0.1, uid " + uid +
                          ") to domain  as admin: Too many"))
        << d.log();
}

// Another local user that claims root's browser in its origin text, as the
// web server would carry it, is not believed: its guesses, ten of them held,
// stay on its own key, and root's browser at that address logs in at once.
// The failed-login line says that the claim was not believed.
TEST_F(SharesInServer, AnOwnerCarriedByAnotherLocalUserIsNotBelieved) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the guesser as another user";
    WebFront web(front.port());
    std::unique_ptr<AsNobody> nobody;
    const std::string uid = std::to_string(::geteuid());
    const std::string named = "127.0.0.1 (claimed uid " + uid + ", not believed)";
    ASSERT_TRUE(nobodyHoldsTenOn(d, front.port(), "127.0.0.1 (uid " + uid + ")", nobody, named))
        << d.log();
    EXPECT_FALSE(web.login("127.0.0.1", kPassword, 2).empty()) << web.log() << d.log();
    EXPECT_TRUE(d.logHas("Failed login attempt from " + named +
                         " (peer 127.0.0.1, uid 65534) to domain  as admin: "
                         "Wrong username/password"))
        << d.log();
}

// The same with the tools' fixed origin text: root's run of kelvun-tool
// logs in and ends within two seconds.
TEST_F(SharesInServer, AnotherLocalUsersGuessesOfTheToolsOriginLeaveRootsToolRun) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the guesser as another user";
    std::unique_ptr<AsNobody> nobody;
    ASSERT_TRUE(nobodyHoldsTenOn(d, front.port(), "Kelvun Tool", nobody)) << d.log();
    const auto r = cgitest::runProgram(
        {kBin + "/kelvun-tool", "-s", "127.0.0.1", "-p", std::to_string(front.port()), "-l",
         "admin", "-P", kPassword, "listdomains", "."},
        {"PATH=/usr/bin:/bin"}, "", 2);
    EXPECT_EQ(r.status, 0) << r.out << r.err << d.log();
}

// From one origin, four pairs of a wrong login for the administrator and a
// right login of another user: the other's successes forget none of the
// administrator's failures, so its next wrong login still waits the wait
// of four failures, 8 s, not the one second of one.
TEST_F(SharesInServer, AnotherUsersLoginsForgetNoneOfTheGuessedUsersFailures) {
    const auto made =
        query({"create", "0.1", "User", "name=bob", "realName=Bob Operator", "password=bob-pw"});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const std::string origin = "10.0.8.8";
    for (int pair = 0; pair < 4; ++pair) {
        SCOPED_TRACE("pair " + std::to_string(pair));
        RawClient guess(front.port(), "127.0.0.1");
        ASSERT_TRUE(guess.login(origin, "guess"));
        EXPECT_EQ(guess.next(40), nullptr);
        ASSERT_TRUE(guess.closed());
        RawClient bob(front.port(), "127.0.0.1");
        ASSERT_TRUE(bob.login(origin, "bob-pw", "bob"));
        ASSERT_NE(dynamic_cast<protocol::NewSessionResp*>(bob.next(40).get()), nullptr) << d.log();
    }
    RawClient guess(front.port(), "127.0.0.1");
    ASSERT_TRUE(guess.login(origin, "guess"));
    // Still held seven seconds on: its check comes 8 s after bob's.
    EXPECT_EQ(guess.next(7), nullptr);
    EXPECT_FALSE(guess.closed()) << d.log();
    EXPECT_EQ(guess.next(30), nullptr);
    EXPECT_TRUE(guess.closed());
}

// 150 silent sockets from three loopback addresses, held and renewed: the
// newcomers take the places of those still negotiating, and the operator
// reads it in folded lines, a line in ten seconds, naming the counts and
// the account the newcomers came from, whatever its addresses.
TEST_F(SharesInServer, NegotiatingConnectionsClosedForNewcomersAreToldInFoldedLines) {
    const std::regex folded(
        "([0-9]+) newcomers refused, ([0-9]+) negotiating connections closed for newcomers in "
        "10 s; from 1 source, most from (uid " +
        std::to_string(::geteuid()) + ") \\(([0-9]+)\\)");
    SilentSockets silent(front.port(), {"127.0.9.1", "127.0.9.2", "127.0.9.3"}, 50);
    ASSERT_TRUE(waitFor([&] { return silent.renewals() > 1000; }, 60)) << silent.renewals();
    std::string log;
    EXPECT_TRUE(waitFor(
        [&] {
            log = d.log();
            return countOf(log, "negotiating connections closed for newcomers") >= 2;
        },
        30))
        << log;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, folded)) << log;
    EXPECT_GT(std::stoi(m[2].str()), 0);
    EXPECT_GT(std::stoi(m[4].str()), 0);
    // A line in ten seconds at most, however many closed.
    EXPECT_LT(countOf(log, "negotiating connections closed for newcomers"),
              silent.renewals() / 100);
}

// With every place of the default 300 held by logged-in clients, whose
// places no newcomer may take, fifty newcomers from another address are
// refused; the operator reads it in a folded line that names the count
// and the account they came from.
TEST_F(SharesInServer, NewcomersRefusedForWantOfAPlaceAreToldInFoldedLines) {
    const std::regex folded(
        "([0-9]+) newcomers refused, ([0-9]+) negotiating connections closed for newcomers in "
        "10 s; from 1 source, most from uid " +
        std::to_string(::geteuid()) + " \\(([0-9]+)\\)");
    std::vector<std::unique_ptr<RawClient>> users;
    for (int i = 0; i < 300; ++i) {
        users.push_back(std::make_unique<RawClient>(front.port(), "127.0.10.1"));
        ASSERT_TRUE(users.back()->login("10.0.10.1", kPassword)) << i << d.log();
        ASSERT_NE(dynamic_cast<protocol::NewSessionResp*>(users.back()->next(30).get()), nullptr)
            << i << d.log();
    }
    std::vector<std::unique_ptr<RawClient>> newcomers;
    for (int i = 0; i < 50; ++i)
        newcomers.push_back(std::make_unique<RawClient>(front.port(), "127.0.10.2"));
    std::smatch m;
    std::string log;
    EXPECT_TRUE(waitFor(
        [&] {
            log = d.log();
            return std::regex_search(log, m, folded);
        },
        30))
        << log;
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(std::stoi(m[1].str()), 50) << m[0];
    EXPECT_EQ(std::stoi(m[3].str()), 50) << m[0];
    EXPECT_EQ(countOf(log, "newcomers refused"), 1) << log;
}

// 150 guessers changing their origin each time, run by another local
// user: their failed checks, five a second at the ceiling, are written a
// few a second, the rest counted in folded lines naming that user's uid,
// not a line each.
TEST_F(SharesInServer, ALocalGuessersFailedLoginsAreFolded) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the guessers as another user";
    const std::string summary =
        "Failed login attempts not logged one by one since the last such line: ";
    const auto start = Clock::now();
    AsNobody nobody([this] { static CyclingGuessers guessers(front.port(), 150, "nobody"); });
    ASSERT_TRUE(nobody.started());
    std::string log;
    EXPECT_TRUE(waitFor(
        [&] {
            log = d.log();
            return countOf(log, summary) >= 2;
        },
        60))
        << log;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const int lines = countOf(log, ": Wrong username/password");
    EXPECT_GT(checksLogged(log), lines) << log;
    // Three a second of the clock: a run of 20.9 s touches 22 of its seconds.
    EXPECT_LE(lines, 3 * (std::ceil(elapsed) + 1)) << elapsed << " s\n" << log;
    EXPECT_TRUE(hasLine(log, summary, ", from 1 source, most from uid 65534 (")) << log;
    EXPECT_TRUE(hasLine(log, "Failed login attempt from nobody-",
                        " (peer 127.0.0.1, uid 65534) to domain  as admin: Wrong "
                        "username/password"))
        << log;
}

// A login held on its key's wait, two wrong passwords of that key just
// before, whose client then ends its own way of the connection and only
// reads: it is checked in its turn and answered on the socket, and the
// connection then closes. That it waited, the logins of its key sent
// behind it show: with it, ten are held, and the last of them is refused.
TEST_F(SharesInServer, AWaitingLoginWhoseClientHalfClosesIsCheckedAndAnswered) {
    const std::string origin = "10.0.11.5";
    const std::string uid = std::to_string(::geteuid());
    // The key is the origin and the uid whatever the loopback address: each
    // client has an address of its own, so that no two of their lines are
    // alike and the log folds none of them.
    auto line = [&](const std::string& peer, const std::string& outcome) {
        return "[skio]: " + outcome + " from " + origin + " (peer " + peer + ", uid " + uid +
               ") to domain  as admin";
    };
    auto closedUnanswered = [](RawClient& c) { return c.next(60) == nullptr && c.closed(); };
    for (const char* peer : {"127.0.11.1", "127.0.11.2"}) {
        RawClient guess(front.port(), peer);
        ASSERT_TRUE(guess.login(origin, "guess")) << peer;
        EXPECT_TRUE(closedUnanswered(guess)) << peer;
        EXPECT_TRUE(d.waitLog(line(peer, "Failed login attempt") + ": Wrong username/password"))
            << d.log();
    }
    // The key owes two seconds now. Negotiated first, so that the logins
    // follow each other at once.
    RawClient user(front.port(), "127.0.11.3");
    ASSERT_TRUE(user.negotiate());
    std::vector<std::unique_ptr<RawClient>> behind;
    for (int i = 0; i < 10; ++i) {
        behind.push_back(std::make_unique<RawClient>(front.port(), "127.0.11.4"));
        ASSERT_TRUE(behind.back()->negotiate()) << i;
    }
    ASSERT_TRUE(user.write(RawClient::loginOf(origin, kPassword)));
    ASSERT_TRUE(user.endOutput());
    for (auto& b : behind) ASSERT_TRUE(b->write(RawClient::loginOf(origin, "guess")));
    EXPECT_TRUE(d.waitLog(line("127.0.11.4", "Failed login attempt") +
                          ": Too many logins wait for their check"))
        << d.log();
    // Those behind go with their peers, unchecked.
    behind.clear();
    EXPECT_NE(dynamic_cast<protocol::NewSessionResp*>(user.next(60).get()), nullptr) << d.log();
    EXPECT_TRUE(closedUnanswered(user)) << d.log();
    EXPECT_TRUE(d.waitLog(line("127.0.11.3", "Successful login"))) << d.log();
}

// Logins from one address for 10 s whose user names are over the bound,
// each of a length of its own, so that no two of their lines are alike
// and the log folds none of them: their lines stand one by one a few a
// second, the others are counted by peer, and the counts add up to every
// connection so ended.
TEST_F(SharesInServer, MalformedLoginsFromOneAddressAreLoggedAFewASecondAndCounted) {
    const std::vector<uint8_t> wellFormed =
        protocol::encode(RawClient::loginOf("10.0.12.5", "x", "placeholder"), false);
    const std::time_t start = std::time(nullptr);
    const auto end = Clock::now() + std::chrono::seconds(10);
    int made = 0;
    while (Clock::now() < end) {
        RawClient client(front.port(), "127.0.0.3");
        ASSERT_TRUE(client.negotiate(
            sockettest::withContent(wellFormed, "placeholder", std::string(129 + made, 'u'))))
            << made << "\n"
            << d.log();
        ASSERT_EQ(client.next(30), nullptr) << made;
        ASSERT_TRUE(client.closed()) << made;
        ++made;
    }
    const std::time_t stop = std::time(nullptr);
    const std::string owner = "uid " + std::to_string(::geteuid());
    const std::regex one(R"(\[127\.0\.0\.3, )" + owner +
                         R"(\]: I/O error: .*exceeds allowed length.*)");
    const std::regex folded(
        "Connections ended by an I/O error not logged one by one since the last such line: "
        "([0-9]+), from 1 source, most from " +
        owner + R"( \([0-9]+\))");
    sockettest::Tally t;
    EXPECT_TRUE(waitFor(
        [&] {
            t = sockettest::tally(systemtest::frontEndLines(d.lines()), one, folded);
            return t.all() >= made;
        },
        30))
        << t.written << " written, " << t.counted << " counted of " << made << "\n"
        << d.log();
    EXPECT_EQ(t.all(), made);
    EXPECT_LE(t.written, sockettest::fewASecond(start, stop)) << "of " << made;
}

// One account logging in as fast as it can for 10 s, from a peer of its
// own, while a guesser of another peer tries a password now and then: its
// success lines, which name the peer and the uid that owns its socket, and
// the lines of the sessions its logins end stand one by one a few a second
// each, the others are counted, and the counts add up to every login and
// every session ended; every guess is counted as the failure it is, and a
// success that is counted writes no count of the failures before it.
TEST_F(SharesInServer, OneAccountsLoginsAsFastAsItCanBesideAGuesserAreLoggedAFewASecond) {
    std::vector<std::unique_ptr<RawClient>> guesses;
    const std::time_t start = std::time(nullptr);
    const auto end = Clock::now() + std::chrono::seconds(10);
    int successes = 0;
    while (Clock::now() < end) {
        RawClient user(front.port(), "127.0.0.4");
        ASSERT_TRUE(
            user.negotiate(protocol::encode(RawClient::loginOf("10.0.0.40", kPassword), false)))
            << successes;
        ASSERT_NE(dynamic_cast<protocol::NewSessionResp*>(user.next(30).get()), nullptr)
            << successes << "\n"
            << d.log();
        ++successes;
        if (successes % 50 == 1) {
            guesses.push_back(std::make_unique<RawClient>(front.port(), "127.0.0.5"));
            ASSERT_TRUE(guesses.back()->login("10.0.1." + std::to_string(guesses.size()), "guess"));
        }
    }
    const std::time_t stop = std::time(nullptr);
    const std::string peer = sockettest::escaped("127.0.0.4, uid " + std::to_string(::geteuid()));
    const std::regex success("Successful login from 10\\.0\\.0\\.40 \\(peer " + peer +
                             "\\) to domain  as admin");
    const std::string owner = "uid " + std::to_string(::geteuid());
    const std::regex successFolded(
        "Successful logins not logged one by one since the last such line: ([0-9]+), from 1 "
        "source, most from " +
        owner + R"( \([0-9]+\))");
    const std::regex ended(
        R"(Ending the least recently used session of user "0\.6" for a new login)");
    const std::regex endedFolded(
        "Sessions ended for new logins not logged one by one since the last such line: ([0-9]+), "
        "from 1 source, most from " +
        owner + R"( \([0-9]+\))");
    // The user's first kMaxUserSessions logins end none.
    const int64_t endsMade =
        std::max<int64_t>(0, successes - static_cast<int64_t>(socketio::kMaxUserSessions));
    const int guessed = static_cast<int>(guesses.size());
    sockettest::Tally s, e;
    std::string log;
    EXPECT_TRUE(waitFor(
        [&] {
            const std::vector<std::string> lines = systemtest::frontEndLines(d.lines());
            s = sockettest::tally(lines, success, successFolded);
            e = sockettest::tally(lines, ended, endedFolded);
            log = d.log();
            return s.all() >= successes && e.all() >= endsMade && checksLogged(log) >= guessed;
        },
        30))
        << s.all() << " of " << successes << " logins, " << e.all() << " of " << endsMade
        << " ends, " << checksLogged(log) << " of " << guessed << " guesses\n"
        << log;
    EXPECT_EQ(s.all(), successes);
    EXPECT_EQ(e.all(), endsMade);
    EXPECT_EQ(checksLogged(log), guessed);
    EXPECT_LE(s.written, sockettest::fewASecond(start, stop)) << "of " << successes;
    EXPECT_LE(e.written, sockettest::fewASecond(start, stop)) << "of " << endsMade;
    // A count of failures is written before a success's own line, or by
    // its timer once in ten seconds: never one for each success.
    EXPECT_LE(countOf(log, "Failed login attempts not logged one by one"),
              s.written + (stop - start) / logging::LineGate::kCountSeconds + 2);
}

}  // namespace
