// The report calendar rules beside plain local-time round trips, in the
// same run. Each calendar call breaks a time down and composes it again a
// few times; the baseline is one localtime_r + mktime round trip per call,
// the floor for any wall-clock arithmetic on this machine.
//
//   BM_NextGeneration/<recurrence>  calc_next_generation_time
//   BM_ResolveIssue/<period>        Report::resolveIssue (debug lines off)
//   BM_LocalRoundTrip               localtime_r + mktime
//
// Target: each calendar call at most 3 x BM_LocalRoundTrip.
// Run with TZ set (e.g. TZ=Europe/Berlin) to include a zone's rules.
#include <benchmark/benchmark.h>

#include <ctime>

#include "common/logging.h"
#include "common/property.h"
#include "server/report/schedule.h"

namespace {

constexpr int64_t kStart = 1781000000;  // June 2026

const TimeZone& own() {
    static const TimeZone zone(TimeZone::OWN_ZONE);
    return zone;
}

void BM_LocalRoundTrip(benchmark::State& state) {
    int64_t t = kStart;
    for (auto _ : state) {
        std::time_t in = static_cast<std::time_t>(t);
        std::tm broken{};
        localtime_r(&in, &broken);
        broken.tm_hour = 0;
        broken.tm_isdst = -1;
        benchmark::DoNotOptimize(std::mktime(&broken));
        t += 3607;
    }
}
BENCHMARK(BM_LocalRoundTrip);

void BM_NextGeneration(benchmark::State& state) {
    const int32_t recurrence = static_cast<int32_t>(state.range(0));
    int64_t t = kStart;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            reporter::calc_next_generation_time(t, recurrence, 6 * 3600, 4, own()));
        t += 3607;
    }
}
BENCHMARK(BM_NextGeneration)->DenseRange(1, 5);

void BM_ResolveIssue(benchmark::State& state) {
    setLogMask(0);
    tql::select_result_t report;
    report.properties[500] = tql::property_ptr(new tql::property_enum_t(500, 1, 0x1001E));
    report.properties[307] = tql::property_ptr(
        new tql::property_enum_t(307, static_cast<uint32_t>(state.range(0)), 0x1000A));
    int64_t t = kStart;
    reporter::IssueSettings settings;
    for (auto _ : state) {
        reporter::Report::resolveIssue(report, t, settings, own());
        benchmark::DoNotOptimize(settings.periodStart);
        t += 3607;
    }
}
BENCHMARK(BM_ResolveIssue)->DenseRange(1, 6);

}  // namespace

BENCHMARK_MAIN();
