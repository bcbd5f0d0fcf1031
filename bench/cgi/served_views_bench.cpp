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

#include <string>
#include <vector>

#include "bench/cgi/served_bench.h"
#include "cgi/comquery.h"
#include "cgi/query_requests.h"
#include "tests/support/served_stack.h"

namespace {

const char* const kPassword = "served-views-bench";
constexpr int kBoxes = 100;

// A domain of 100 nodes and the administrator's view of them in ten
// columns; the view's id.
std::string makeFarm(comquery::Session& session) {
    const std::string domain = servedstack::create(session, session.rootId(), "Domain",
                                                   {servedstack::text("name", "Farm")});
    std::vector<std::string> nodes;
    for (int i = 0; i < kBoxes; ++i) {
        nodes.push_back(servedstack::create(
            session, domain, "Node", {servedstack::text("name", "node" + std::to_string(i))}));
    }
    const std::string view = servedstack::create(session, domain, "View",
                                                 {servedstack::text("name", "All of the farm"),
                                                  servedstack::prop("owner", 7, session.userId()),
                                                  servedstack::prop("noOfCols", 2, uint32_t{10})});
    for (int i = 0; i < kBoxes; ++i) {
        servedstack::create(session, view, "ViewEntry",
                            {servedstack::prop("entry", 7, nodes[static_cast<size_t>(i)]),
                             servedstack::prop("position", 3, int32_t{i})});
    }
    return view;
}

// The stack with the farm, kept for the whole run.
struct Farm {
    std::string view;
    servedstack::WebStack stack{"served-views-bench", kPassword,
                                [this](comquery::Session& session) { view = makeFarm(session); }};
    std::string boxView() const { return "/index.cgi?path=1.3.4&view=" + view; }
};

Farm& farm() {
    static Farm f;
    return f;
}

void BoxView100(benchmark::State& state) {
    const std::string target = farm().boxView();
    if (!servedbench::ready(state, farm().stack, target, "node99")) return;
    for (auto _ : state) benchmark::DoNotOptimize(farm().stack.get(target));
}
BENCHMARK(BoxView100)->Unit(benchmark::kMillisecond)->UseRealTime();

void EmptySearch(benchmark::State& state) {
    if (!servedbench::ready(state, farm().stack, "/index.cgi?path=1.7", "Logged in as")) return;
    for (auto _ : state) benchmark::DoNotOptimize(farm().stack.get("/index.cgi?path=1.7"));
}
BENCHMARK(EmptySearch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
