// Plan windows of a node beside the bare time conversions they make, in the
// same run.
//
//   CombinedPlans   get_combined_plan_interval over 100 plans, each a day
//                   planner whose window is not in effect (one day start,
//                   that is one localtime_tz and one mktime_tz, per plan),
//                   beside
//   BareZoneCalls   100 localtime_tz and mktime_tz pairs  target <= 2 x baseline
//
//   FramedPage      the framed overview 1.1 of a logged-in session, through
//                   lighttpd, index.cgi and kelvun-socketio with the real
//                   database servers under kelvund, beside
//   HelpPage        index.cgi's help page through the same lighttpd (no
//                   session, no server)          target <= 4 x baseline
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cgi/plan_intervals.h"
#include "tests/cgi/object_builder.h"
#include "tests/server/main/daemon_fixture.h"
#include "tests/support/served_stack.h"

namespace {

constexpr int kPlans = 100;
constexpr int64_t kNow = 1768208400;  // 2026-01-12 09:00 UTC

const TimeZone& zone() {
    static const TimeZone berlin(3600);
    return berlin;
}

std::vector<std::unique_ptr<tqlquery::Object>> makePlans() {
    std::vector<std::unique_ptr<tqlquery::Object>> plans;
    for (int i = 0; i < kPlans; ++i) {
        test::O entry("Event");
        entry.boolean("active", true).time("startTime", 20 * 3600 + i).time("duration", 600);
        test::O planner("DayPlanner");
        planner.child(std::move(entry));
        test::O plan("Plan");
        plan.child(std::move(planner));
        plans.push_back(std::make_unique<tqlquery::Object>(plan.message()));
    }
    return plans;
}

void CombinedPlans(benchmark::State& state) {
    const auto owned = makePlans();
    std::vector<const tqlquery::Object*> plans;
    for (const auto& plan : owned) plans.push_back(plan.get());
    cgi::plan_interval_t result;
    for (auto _ : state) {
        cgi::get_combined_plan_interval(result, plans, kNow, zone());
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(CombinedPlans);

void BareZoneCalls(benchmark::State& state) {
    int64_t sum = 0;
    for (auto _ : state) {
        for (int i = 0; i < kPlans; ++i) {
            std::tm broken{};
            localtime_tz(zone(), broken, kNow + i);
            broken.tm_hour = 0;
            broken.tm_isdst = -1;
            sum += mktime_tz(zone(), broken);
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BareZoneCalls);

namespace fs = std::filesystem;

constexpr const char* kLighttpd = "/usr/sbin/lighttpd";
const char* const kPassword = "page-frame-bench";

uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

using servedstack::connectable;
using servedstack::roundTrip;

// kelvund with the real database servers and front end on a created
// database, lighttpd serving index.cgi, and a session logged in by a posted
// login form; kept for the whole run.
class Stack {
  public:
    Stack() : daemon_(kelvund::daemontest::Daemon::allPrograms()) {
        daemon_.linkReal("kelvun-dbms");
        daemon_.linkReal("kelvun-tsdb");
        daemon_.linkReal("kelvun-socketio");
        if (!createDatabases()) return;
        const uint16_t front = freePort();
        daemon_.setSetting("dbms_odb", "\"" + daemon_.dir() + "/main.odb\"");
        daemon_.setSetting("dbms_tsdb", "\"" + daemon_.dir() + "/main.tsdb\"");
        daemon_.setSetting("socketio_bind_port", std::to_string(front));
        daemon_.start();
        if (!daemon_.waitLog("All children up and running")) return;
        const std::string server = "127.0.0.1:" + std::to_string(front);

        docs_ = daemon_.dir() + "/docs";
        fs::create_directories(docs_);
        fs::create_directories(daemon_.dir() + "/web/user");
        fs::copy_file(std::string(KELVUN_BIN_DIR) + "/index.cgi", docs_ + "/index.cgi");
        std::ofstream(daemon_.dir() + "/web/user/KVWeb.ini")
            << "[SOFTWARE\\Kelvun\\KVWeb]\nserver_list = sz:" << server << "\n";
        port_ = freePort();
        const std::string conf = daemon_.dir() + "/lighttpd.conf";
        std::ofstream(conf) << "server.document-root = \"" << docs_ << "\"\n"
                            << "server.bind = \"127.0.0.1\"\n"
                            << "server.port = " << port_ << "\n"
                            << "server.errorlog = \"" << daemon_.dir() << "/error.log\"\n"
                            << "server.modules = (\"mod_cgi\", \"mod_setenv\")\n"
                            << "cgi.assign = (\".cgi\" => \"\")\n"
                            << "setenv.add-environment = (\"KELVUN_REGISTRY_DIR\" => \""
                            << daemon_.dir() << "/web\")\n";
        lighttpd_ = ::fork();
        if (lighttpd_ == 0) {
            ::execl(kLighttpd, kLighttpd, "-D", "-f", conf.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!connectable(port_) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const std::string body = std::string("USERNAME=admin&PASSWD=") + kPassword + "&TLD=&ok=OK";
        const std::string login = roundTrip(
            port_, "POST /index.cgi?path=1.1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                   "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
        const size_t at = login.find("Set-Cookie: ");
        if (at == std::string::npos) return;
        cookie_ = login.substr(at + 12, login.find(';', at) - at - 12);
    }
    ~Stack() {
        if (lighttpd_ > 0) {
            ::kill(lighttpd_, SIGTERM);
            ::waitpid(lighttpd_, nullptr, 0);
        }
    }

    bool ready() const { return !cookie_.empty(); }
    std::string get(const std::string& target, bool withSession) const {
        return roundTrip(port_, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                   (withSession ? "Cookie: " + cookie_ + "\r\n" : "") +
                                   "Connection: close\r\n\r\n");
    }

  private:
    bool createDatabases() {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::setenv("KELVUN_INITIAL_ADMIN_PASSWORD", kPassword, 1);
            std::string tool = std::string(KELVUN_BIN_DIR) + "/kelvun-createdb";
            std::string dir = daemon_.dir();
            char dashD[] = "-d", dashF[] = "-f";
            char* argv[] = {tool.data(), dashD, dir.data(), dashF, nullptr};
            ::execv(argv[0], argv);
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    kelvund::daemontest::Daemon daemon_;
    std::string docs_;
    uint16_t port_ = 0;
    pid_t lighttpd_ = -1;
    std::string cookie_;
};

Stack& stack() {
    static Stack s;
    return s;
}

void FramedPage(benchmark::State& state) {
    if (!stack().ready()) {
        state.SkipWithError("the server stack did not come up");
        return;
    }
    if (stack().get("/index.cgi?path=1.1", true).find("Logged in as") == std::string::npos) {
        state.SkipWithError("no framed page");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(stack().get("/index.cgi?path=1.1", true));
}
BENCHMARK(FramedPage)->UseRealTime();

void HelpPage(benchmark::State& state) {
    if (!stack().ready()) {
        state.SkipWithError("the server stack did not come up");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(stack().get("/index.cgi?purehelp=logindomain", false));
    }
}
BENCHMARK(HelpPage)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
