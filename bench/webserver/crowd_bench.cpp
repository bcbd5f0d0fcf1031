// The whole server (kelvund with the real programs on a created database,
// the web server as `make run` starts it) beside the crowds of its tests'
// table, in a network of the run's own; needs root, as the table does.
//
//   Crowd/<row>   for each row of the table, once: a plain client of
//                 another sharer asking a file on a connection of its own
//                 all along, its worst connect (worst_connect_s) and worst
//                 answer (worst_answer_s), and the browser's walk of six
//                 pages (walk_s, the slower of two)
//                 goals: worst_connect_s < 2 (no second try of the
//                 system's connect), walk_s < 5
//   Pollers600    600 keep-alive pollers asking a file every 1-2 s, each
//                 connection from a new address of another host, beside
//                 the same 600 pollers from 30 addresses: the answers a
//                 second each crowd gets over the same 10 s, on a fresh
//                 server each (answers_600_per_s, answers_30_per_s, share)
//                 goal: share >= 0.5
//
// The figures of a loaded machine say little: run it on a quiet one.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/named_netns.h"
#include "tests/support/served_stack.h"
#include "tests/websrv/crowds.h"
#include "tests/websrv/webserver_harness.h"

namespace {

const char* const kPassword = "crowd-bench";

// The daemon with its programs and the web server before it.
class Stack {
  public:
    explicit Stack(const std::vector<std::pair<std::string, std::string>>& settings) {
        failure_ = servedstack::startServers(daemon_, front_.port(), kPassword, {}, settings);
        if (!failure_.empty()) return;
        web_ = std::make_unique<webtest::Server>(
            site_, std::vector<std::string>{},
            webcrowds::layOutSite(site_, "127.0.0.1:" + std::to_string(front_.port())));
    }
    ~Stack() {
        if (web_) web_->stop(10);
    }
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    const std::string& failure() const { return failure_; }
    uint16_t web() const { return web_->port(); }
    uint16_t frontEnd() const { return front_.port(); }
    const std::string& home() const { return site_.root; }

  private:
    kelvund::daemontest::Daemon daemon_{kelvund::daemontest::Daemon::allPrograms()};
    testsupport::LoopbackPort front_;
    webtest::Site site_;
    std::unique_ptr<webtest::Server> web_;
    std::string failure_;
};

// Waits until the crowd has made the connections (at most 30 s).
void reached(const webcrowds::Crowd& crowd, uint64_t connections) {
    const auto end = webcrowds::Clock::now() + std::chrono::seconds(30);
    while (crowd.connections() < connections && webcrowds::Clock::now() < end)
        ::poll(nullptr, 0, 10);
}

void crowdRow(benchmark::State& state, const webcrowds::CrowdCase& row) {
    for (auto _ : state) {
        Stack stack(webcrowds::frontEndSettings(row));
        if (!stack.failure().empty()) {
            state.SkipWithError(stack.failure().c_str());
            return;
        }
        std::unique_ptr<webcrowds::CrowdHost> host;
        webcrowds::Sources sources;
        if (!webcrowds::sourcesOf(row, host, sources)) {
            state.SkipWithError("network namespaces cannot be made here");
            return;
        }
        const std::unique_ptr<webcrowds::Crowd> crowd = webcrowds::makeCrowd(
            row.kind, row.frontEnd ? stack.frontEnd() : stack.web(), row.clients, sources);
        reached(*crowd, 200);
        webcrowds::PlainAsker plain(stack.web(), "127.0.0.2");
        double walk = 0;
        std::string wrong;
        for (int i = 0; i < 2; ++i) {
            const webcrowds::Walk w = webcrowds::walkThePages(
                stack.home(), stack.web(), kPassword,
                servedstack::screenshotPath(std::string("crowd_bench_") + row.name + ".png"));
            wrong += w.wrong;
            walk = std::max(walk, w.seconds);
        }
        plain.stop();
        crowd->stop();
        if (!wrong.empty()) state.SetLabel("the walk: " + wrong.substr(0, 200));
        state.counters["worst_connect_s"] = plain.worstConnect();
        state.counters["worst_answer_s"] = plain.worstAnswer();
        state.counters["walk_s"] = wrong.empty() ? walk : -1;
        state.counters["plain_asked"] = static_cast<double>(plain.asked());
        state.counters["plain_unanswered"] = static_cast<double>(plain.unanswered());
        state.counters["crowd_cut"] = static_cast<double>(crowd->cut());
        if (wrong.empty()) state.SetLabel("goals: worst_connect_s < 2, walk_s < 5");
    }
}

// The answers a second 600 keep-alive pollers of so many addresses of
// another host get over 10 s, once all have connected (at most 30 s).
double pollersAnswers(int addresses, std::string& failure) {
    Stack stack({});
    if (!stack.failure().empty()) {
        failure = stack.failure();
        return 0;
    }
    webcrowds::CrowdHost host(addresses);
    if (!host.build()) {
        failure = "network namespaces cannot be made here";
        return 0;
    }
    webcrowds::Askers crowd(stack.web(), 600, host.sources(), true);
    reached(crowd, 600);
    const uint64_t before = crowd.answered();
    const auto start = webcrowds::Clock::now();
    const auto end = start + std::chrono::seconds(10);
    while (webcrowds::Clock::now() < end) ::poll(nullptr, 0, 50);
    const uint64_t answered = crowd.answered() - before;
    const double seconds = std::chrono::duration<double>(webcrowds::Clock::now() - start).count();
    crowd.stop();
    return static_cast<double>(answered) / seconds;
}

void Pollers600(benchmark::State& state) {
    for (auto _ : state) {
        std::string failure;
        const double many = pollersAnswers(600, failure);
        const double few = failure.empty() ? pollersAnswers(30, failure) : 0;
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
        state.counters["answers_600_per_s"] = many;
        state.counters["answers_30_per_s"] = few;
        state.counters["share"] = few > 0 ? many / few : 0;
        state.SetLabel("goal: share >= 0.5");
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "needs root, for another user and network namespaces\n");
        return 0;
    }
    // Thousands of the crowds' sockets; the servers and the crowds' links
    // in a network of the run's own.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (::unshare(CLONE_NEWNET) != 0 || !testsupport::quietly("ip link set lo up")) {
        std::fprintf(stderr, "no network of the run's own can be made here\n");
        return 0;
    }
    for (const webcrowds::CrowdCase& row : webcrowds::crowdTable())
        benchmark::RegisterBenchmark((std::string("Crowd/") + row.name).c_str(), crowdRow, row)
            ->Iterations(1)
            ->Unit(benchmark::kSecond)
            ->UseRealTime();
    benchmark::RegisterBenchmark("Pollers600", Pollers600)
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
