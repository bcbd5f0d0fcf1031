// The history page's graph picture of a list of checks beside the joining
// of the same ids that its address holds, in the same run:
//
//   GraphImage200      history_graph_image of 200 checks without a variable
//                      store (no round trip): the address and its widget,
//                      beside
//   JoinEscaped200     join_escaped_list of the same 200 ids alone
//                                                  target <= 2 x baseline
#include <benchmark/benchmark.h>

#include <set>
#include <string>
#include <vector>

#include "cgi/pagepath.h"
#include "cgi/runtime.h"
#include "cgi/status/history.h"
#include "cgi/style.h"
#include "common/form_text.h"
#include "common/time_zone.h"

namespace {

constexpr int kChecks = 200;

std::set<std::string> checkIds() {
    std::set<std::string> ids;
    for (int i = 0; i < kChecks; ++i) ids.insert("1." + std::to_string(30 + i % 17) + "." + std::to_string(1000 + i));
    return ids;
}

void setUp() {
    cgi::presetStyle(cgi::kNormalStyle);
    cgi::setLinkSession(cgi::LinkSession{false, "", "", true, ""});
    cgi::setDisplayZone(TimeZone(60));
}

void GraphImage200(benchmark::State& state) {
    setUp();
    const std::set<std::string> ids = checkIds();
    cgi::status::GraphFlags flags;
    flags.minMax = true;
    for (auto _ : state) {
        cgi::GenericImage* image =
            cgi::status::history_graph_image("", ids, 1, 1699000000, 1700000000, flags, false);
        benchmark::DoNotOptimize(image);
    }
}
BENCHMARK(GraphImage200);

void JoinEscaped200(benchmark::State& state) {
    setUp();
    const std::set<std::string> ids = checkIds();
    for (auto _ : state) {
        // The list as the address takes it: the set's ids in order.
        std::string joined = join_escaped_list(std::vector<std::string>(ids.begin(), ids.end()), ' ');
        benchmark::DoNotOptimize(joined);
    }
}
BENCHMARK(JoinEscaped200);

}  // namespace

BENCHMARK_MAIN();
