// The availability analysis of one check over a year of 60-s samples:
//   BM_PlainSum          one pass of a plain loop summing the samples' values
//   BM_AnalyseContinuous the analysis of the same vector over one interval
//                        of the whole year: filtering, gap accounting and
//                        classification by thresholds (target: within 4x of
//                        BM_PlainSum)
// Each run reports samples_per_s.
#include <benchmark/benchmark.h>

#include "common/logging.h"
#include "server/report/analysis.h"

namespace {

constexpr int64_t kYear = 365 * 86400;
constexpr int64_t kStart = 1735689600;  // 2025-01-01 00:00 UTC

const tsdb::interval_vector& year() {
    static const tsdb::interval_vector samples = [] {
        tsdb::interval_vector v;
        v.reserve(kYear / 60);
        for (int64_t t = kStart; t < kStart + kYear; t += 60) {
            auto c = std::make_unique<tsdb::data_interval_continuous_t>();
            c->start = t;
            c->end = t + 60;
            c->min = 1;
            c->avg = static_cast<float>(t % 7);
            c->max = 9;
            c->ngood = (t / 60) % 50 == 0 ? 0 : 1;
            c->nbad = c->ngood == 0 ? 1 : 0;
            v.emplace_back(std::move(c));
        }
        return v;
    }();
    return samples;
}

void BM_PlainSum(benchmark::State& state) {
    const tsdb::interval_vector& samples = year();
    for (auto _ : state) {
        double sum = 0;
        for (const tsdb::interval_ptr& s : samples)
            sum += static_cast<const tsdb::data_interval_continuous_t&>(*s).avg;
        benchmark::DoNotOptimize(sum);
    }
    state.counters["samples_per_s"] = benchmark::Counter(
        double(state.iterations()) * double(samples.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainSum)->Unit(benchmark::kMillisecond);

void BM_AnalyseContinuous(benchmark::State& state) {
    setLogMask(0);
    const tsdb::interval_vector& samples = year();
    tqlutil::dbms_link link;
    reporter::IssueSettings issue;
    issue.reportType = 1;
    issue.periodStart = kStart;
    issue.periodLength = kYear;
    reporter::ReportSettings settings;
    reporter::AnalysisContext context{link, {}, {}, issue, settings};
    tql::select_result_t check;
    check.properties[501] = tql::property_uint_t::create(501, 60);
    check.properties[510] = tql::property_real_t::create(510, 8);
    check.properties[511] = tql::property_real_t::create(511, 8.5);
    for (auto _ : state) {
        reporter::ReportSingleRawIssue analysis(context, check, 2);
        benchmark::DoNotOptimize(analysis.analyseContinuous(samples, {kStart, kStart + kYear}));
        if (analysis.summary().totalTime != kYear) throw std::runtime_error("lost time");
    }
    state.counters["samples_per_s"] = benchmark::Counter(
        double(state.iterations()) * double(samples.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AnalyseContinuous)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
