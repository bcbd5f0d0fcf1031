// The status lines of a graphical view of 100 nodes (what its page script
// fetches every 30 seconds) beside the help page, both as whole requests of
// a logged-in session through lighttpd, index.cgi and kelvun-socketio with
// the real database servers under kelvund, in the same run:
//
//   GraphicalLines100  1.3.14.1 of a view of 100 nodes: the view's select,
//                      the status select of all its objects, one line each
//   HelpPage           index.cgi's help page (no session, no select)
//                                              target <= 4 x baseline
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/query_requests.h"
#include "render/grapher/gd_canvas.h"
#include "tests/support/served_stack.h"

namespace {

const char* const kPassword = "served-graphical-view-bench";
constexpr int kMarks = 100;

// The whole answer of one request on a connection of its own.
std::string roundTrip(uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        (void)::write(fd, request.data(), request.size());
        char buffer[16384];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
            answer.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

// The daemon with the real servers on a created database, a domain of 100
// nodes and a graphical view of them, lighttpd serving index.cgi,
// and a session logged in by a posted login form; kept for the whole run.
class Stack {
  public:
    Stack() {
        if (!servedstack::startServers(daemon_, front_.port(), kPassword).empty()) {
            failure_ = "the daemon did not come up";
            return;
        }
        const std::unique_ptr<comquery::Session> session =
            servedstack::logIn(front_.port(), "admin", kPassword);
        if (!session) {
            failure_ = "no session of the administrator";
            return;
        }
        comquery::grantWrites(true);
        const std::string domain = servedstack::create(*session, session->rootId(), "Domain",
                                                       {servedstack::text("name", "Farm")});
        std::vector<std::string> nodes;
        for (int i = 0; i < kMarks; ++i) {
            nodes.push_back(servedstack::create(
                *session, domain, "Node", {servedstack::text("name", "node" + std::to_string(i))}));
        }
        grapher::GDCanvas canvas(400, 300);
        canvas.fillRectangle(0, 0, 399, 299, 1);
        view_ = servedstack::create(*session, domain, "GraphicalView",
                                    {servedstack::text("name", "Farm map"),
                                     servedstack::prop("owner", 7, session->userId()),
                                     servedstack::prop("largeImage", 19, canvas.pngData())});
        for (int i = 0; i < kMarks; ++i) {
            servedstack::create(
                *session, view_, "GraphicalViewNode",
                {servedstack::prop("entry", 7, nodes[static_cast<size_t>(i)]),
                 servedstack::prop("xCoordinate", 2, static_cast<uint32_t>(30 * (i % 10))),
                 servedstack::prop("yCoordinate", 2, static_cast<uint32_t>(25 * (i / 10)))});
        }
        comquery::grantWrites(false);

        web_ = std::make_unique<servedstack::Lighttpd>(
            "served-graphical-view-bench", std::string(KELVUN_BIN_DIR) + "/index.cgi",
            "127.0.0.1:" + std::to_string(front_.port()));
        web_->start();
        const std::string body = std::string("USERNAME=admin&PASSWD=") + kPassword + "&TLD=&ok=OK";
        const std::string login = roundTrip(
            web_->port(),
            "POST /index.cgi?path=1.1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
        const size_t at = login.find("Set-Cookie: ");
        if (at == std::string::npos) {
            failure_ = "the login gave no session";
            return;
        }
        cookie_ = login.substr(at + 12, login.find(';', at) - at - 12);
    }

    const std::string& failure() const { return failure_; }
    std::string get(const std::string& target) const {
        return roundTrip(web_->port(), "GET " + target +
                                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie_ +
                                           "\r\nConnection: close\r\n\r\n");
    }
    std::string lines() const { return "/index.cgi?path=1.3.14.1&view=" + view_; }

  private:
    servedstack::Daemon daemon_{servedstack::Daemon::allPrograms()};
    testsupport::LoopbackPort front_;
    std::unique_ptr<servedstack::Lighttpd> web_;
    std::string view_;
    std::string cookie_;
    std::string failure_;
};

Stack& stack() {
    static Stack s;
    return s;
}

// Whether the stack is up and the page holds the text, else the
// benchmark is skipped with the reason.
bool ready(benchmark::State& state, const std::string& target, const std::string& text) {
    if (!stack().failure().empty()) {
        state.SkipWithError(stack().failure().c_str());
        return false;
    }
    if (stack().get(target).find(text) == std::string::npos) {
        state.SkipWithError(("no " + text + " on " + target).c_str());
        return false;
    }
    return true;
}

void GraphicalLines100(benchmark::State& state) {
    const std::string target = stack().lines();
    if (!ready(state, target, "\n100 ")) return;
    for (auto _ : state) benchmark::DoNotOptimize(stack().get(target));
}
BENCHMARK(GraphicalLines100)->Unit(benchmark::kMillisecond)->UseRealTime();

void HelpPage(benchmark::State& state) {
    if (!ready(state, "/index.cgi?purehelp=logindomain", "</html>")) return;
    for (auto _ : state) benchmark::DoNotOptimize(stack().get("/index.cgi?purehelp=logindomain"));
}
BENCHMARK(HelpPage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
