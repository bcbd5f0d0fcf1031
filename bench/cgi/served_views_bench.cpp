// The box view of a view of 100 nodes beside the search page without a
// term, both as whole requests of a logged-in session through lighttpd,
// index.cgi and kelvun-socketio with the real database servers under
// kelvund, in the same run:
//
//   BoxView100   1.3.4 of a view of ten columns holding 100 nodes: the
//                view's entries, the status select of all of them, the
//                grid of 100 boxes, beside
//   EmptySearch  1.7 without a term: the framed page with the search form
//                and no select of objects    target <= 4 x baseline
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/query_requests.h"
#include "tests/support/served_stack.h"

namespace {

const char* const kPassword = "served-views-bench";
constexpr int kBoxes = 100;

// The daemon with the real servers on a created database, a domain of 100
// nodes and the administrator's view of them, lighttpd serving index.cgi,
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
        for (int i = 0; i < kBoxes; ++i) {
            nodes.push_back(servedstack::create(
                *session, domain, "Node", {servedstack::text("name", "node" + std::to_string(i))}));
        }
        view_ = servedstack::create(*session, domain, "View",
                                    {servedstack::text("name", "All of the farm"),
                                     servedstack::prop("owner", 7, session->userId()),
                                     servedstack::prop("noOfCols", 2, uint32_t{10})});
        for (int i = 0; i < kBoxes; ++i) {
            servedstack::create(*session, view_, "ViewEntry",
                                {servedstack::prop("entry", 7, nodes[static_cast<size_t>(i)]),
                                 servedstack::prop("position", 3, int32_t{i})});
        }
        comquery::grantWrites(false);

        web_ = std::make_unique<servedstack::Lighttpd>(
            "served-views-bench", std::string(KELVUN_BIN_DIR) + "/index.cgi",
            "127.0.0.1:" + std::to_string(front_.port()));
        web_->start();
        const std::string body = std::string("USERNAME=admin&PASSWD=") + kPassword + "&TLD=&ok=OK";
        const std::string login = servedstack::roundTrip(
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
        return servedstack::roundTrip(web_->port(), "GET " + target +
                                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie_ +
                                           "\r\nConnection: close\r\n\r\n");
    }
    std::string boxView() const { return "/index.cgi?path=1.3.4&view=" + view_; }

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

void BoxView100(benchmark::State& state) {
    const std::string target = stack().boxView();
    if (!ready(state, target, "node99")) return;
    for (auto _ : state) benchmark::DoNotOptimize(stack().get(target));
}
BENCHMARK(BoxView100)->Unit(benchmark::kMillisecond)->UseRealTime();

void EmptySearch(benchmark::State& state) {
    if (!ready(state, "/index.cgi?path=1.7", "Logged in as")) return;
    for (auto _ : state) benchmark::DoNotOptimize(stack().get("/index.cgi?path=1.7"));
}
BENCHMARK(EmptySearch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
