// The status lines of a graphical view of 100 nodes (what its page script
// fetches every 30 seconds) beside the help page, both as whole requests of
// a logged-in session through lighttpd, index.cgi and kelvun-socketio with
// the real database servers under kelvund, in the same run:
//
//   GraphicalLines100  1.3.14.1 of a view of 100 nodes: the view's select,
//                      the status select of all its objects, one line each
//   HelpPage           index.cgi's help page (no session, no select)
//                                              target <= 4 x baseline
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/cgi/served_bench.h"
#include "cgi/comquery.h"
#include "cgi/query_requests.h"
#include "render/grapher/gd_canvas.h"
#include "tests/support/served_stack.h"

namespace {

const char* const kPassword = "served-graphical-view-bench";
constexpr int kMarks = 100;

// A domain of 100 nodes and a graphical view with a mark for each; the
// view's id.
std::string makeFarm(comquery::Session& session) {
    const std::string domain = servedstack::create(session, session.rootId(), "Domain",
                                                   {servedstack::text("name", "Farm")});
    std::vector<std::string> nodes;
    for (int i = 0; i < kMarks; ++i) {
        nodes.push_back(servedstack::create(
            session, domain, "Node", {servedstack::text("name", "node" + std::to_string(i))}));
    }
    grapher::GDCanvas canvas(400, 300);
    canvas.fillRectangle(0, 0, 399, 299, 1);
    const std::string view =
        servedstack::create(session, domain, "GraphicalView",
                            {servedstack::text("name", "Farm map"),
                             servedstack::prop("owner", 7, session.userId()),
                             servedstack::prop("largeImage", 19, canvas.pngData())});
    for (int i = 0; i < kMarks; ++i) {
        servedstack::create(
            session, view, "GraphicalViewNode",
            {servedstack::prop("entry", 7, nodes[static_cast<size_t>(i)]),
             servedstack::prop("xCoordinate", 2, static_cast<uint32_t>(30 * (i % 10))),
             servedstack::prop("yCoordinate", 2, static_cast<uint32_t>(25 * (i / 10)))});
    }
    return view;
}

// The stack with the farm, kept for the whole run.
struct Farm {
    std::string view;
    servedstack::WebStack stack{"served-graphical-view-bench", kPassword,
                                [this](comquery::Session& session) { view = makeFarm(session); }};
    std::string lines() const { return "/index.cgi?path=1.3.14.1&view=" + view; }
};

Farm& farm() {
    static Farm f;
    return f;
}

void GraphicalLines100(benchmark::State& state) {
    const std::string target = farm().lines();
    if (!servedbench::ready(state, farm().stack, target, "\n100 ")) return;
    for (auto _ : state) benchmark::DoNotOptimize(farm().stack.get(target));
}
BENCHMARK(GraphicalLines100)->Unit(benchmark::kMillisecond)->UseRealTime();

void HelpPage(benchmark::State& state) {
    if (!servedbench::ready(state, farm().stack, "/index.cgi?purehelp=logindomain", "</html>")) {
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(farm().stack.get("/index.cgi?purehelp=logindomain"));
    }
}
BENCHMARK(HelpPage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
