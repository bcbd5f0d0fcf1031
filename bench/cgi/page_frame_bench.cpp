// Plan windows of a node beside the bare time conversions they make, in the
// same run.
//
//   CombinedPlans   get_combined_plan_interval over 100 plans, each a day
//                   planner whose window is not in effect (one day start,
//                   that is one localtime_tz and one mktime_tz, per plan),
//                   beside
//   BareZoneCalls   100 localtime_tz and mktime_tz pairs  target <= 2 x baseline
#include <benchmark/benchmark.h>

#include <ctime>
#include <memory>
#include <vector>

#include "cgi/plan_intervals.h"
#include "tests/cgi/object_builder.h"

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

}  // namespace

BENCHMARK_MAIN();
