// Period detection: the delay search, recurrence counting and the signal
// classes, and the whole road from measurements to a class on 30 days of
// known periods and of white noise.
#include "server/forecast/periods.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "common/errors.h"
#include "server/forecast/sample_series.h"

namespace forecast {
namespace {

TEST(Periods, LoopCountForLongDelaysIsTheLength) {
    vector v(40, 1.0);
    EXPECT_EQ(loop_count_for_delay(v, 20), 40);
    EXPECT_EQ(loop_count_for_delay(v, 25), 40);
    // A flat curve counts no loop, which scores the length too.
    EXPECT_EQ(loop_count_for_delay(v, 5), 40);
}

TEST(Periods, BisectionPicksTheSmallestOfEqualScores) {
    vector flat(400, 2.0);
    delay_scores scores;
    for (int64_t d : {5, 15, 25, 100}) scores[d] = loop_count_for_delay(flat, d);
    auto [delay, loops] = bisect_minimum(scores, 10, flat);
    EXPECT_EQ(delay, 5);
    EXPECT_EQ(loops, 400);

    // Midpoints that exist already end the search after that pass.
    delay_scores ready = {{4, 7}, {5, 3}, {6, 7}};
    auto best = bisect_minimum(ready, 10, flat);
    EXPECT_EQ(best.first, 5);
    EXPECT_EQ(ready.size(), 3u);

    delay_scores empty;
    try {
        bisect_minimum(empty, 10, flat);
        FAIL();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.text(), "No minimum in bisection list");
    }
}

TEST(Periods, FewCrossingsShowNoPeriodicity) {
    std::vector<Vertex> vertices;
    // Too short for any embedding: a numeric error of the geometry is no
    // periodicity, not a failure.
    EXPECT_FALSE(find_periods(vector(30, 1.0), 0, 60, vertices));
    EXPECT_FALSE(find_periods(vector(1000, 1.0), 0, 60, vertices));
    // A straight ramp crosses its diagonal at most a few times.
    vector ramp(1000);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<double>(i);
    EXPECT_FALSE(find_periods(ramp, 0, 60, vertices));
}

TEST(Periods, CountRecurrences) {
    const double x = 1000000;
    std::vector<Vertex> vertices = {{3600, {x - 100, x - 3700, x - 7400, x - 20000}}};
    std::vector<period_recurrence_t> out = {{1, 1}};
    count_recurrences(vertices, x, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].period, 3600);
    EXPECT_EQ(out[0].count, 3u);

    // A short period takes part in C but gets no entry.
    vertices.push_back({1200, {x - 10}});
    count_recurrences(vertices, x, out);
    ASSERT_EQ(out.size(), 1u);
    // C grows to 1.1 x 4800 = 5280 s, still short of the 12600 s gap.
    EXPECT_EQ(out[0].count, 3u);
}

TEST(Periods, ScoresAndClasses) {
    std::vector<period_recurrence_t> r = {{3600, 2}, {7200, 5}};
    EXPECT_EQ(recurrence_score(r, 2), 6);
    EXPECT_EQ(classify_signal(6, 2, 8192), SC_HighQuality);
    r.push_back({86400, 1});
    EXPECT_EQ(recurrence_score(r, 4), 15.0 / 4);  // a short-period vertex counts too
    EXPECT_EQ(recurrence_score({}, 0), 0);
    EXPECT_EQ(classify_signal(5.9, 9, 8192), SC_LowQuality);
    EXPECT_EQ(classify_signal(5.9, 8, 8192), SC_NonPeriodic);
}

// 30 days of measurements every 60 s with a 12 h and a 24 h wave, gaps and
// noise, through the road of model generation: filter, grid, normalise,
// periods, recurrences, class.
struct Road {
    std::vector<Vertex> vertices;
    std::vector<period_recurrence_t> recurrences;
    bool periodic = false;
    sigclass_t cls = SC_None;
    double step = 0;
};

Road analyse(const series_t& raw) {
    Road road;
    series_t samples;
    non_overlapping(raw, samples);
    const double end = static_cast<double>(samples.back().end());
    const double span = end - static_cast<double>(samples.front().start);
    bool degraded = false;
    uint32_t n = grid_size(span / typical_interval(samples), degraded);
    std::vector<timed_value_t> grid;
    resample(grid, samples, n);
    vector values;
    values_of(grid, values);
    double scale = 0, offset = 0;
    normalize(values, scale, offset);
    road.step = span / n;
    road.periodic =
        find_periods(values, static_cast<double>(samples.front().start), road.step, road.vertices);
    double score = 0;
    if (road.periodic) {
        count_recurrences(road.vertices, end, road.recurrences);
        score = recurrence_score(road.recurrences, road.vertices.size());
    }
    road.cls = classify_signal(score, road.vertices.size(), values.size());
    return road;
}

series_t measurements(std::mt19937& gen, double noise, bool waves, int64_t every = 60) {
    std::normal_distribution<double> d(0, 1);
    series_t s;
    const int64_t t0 = 1700000000;
    for (int64_t t = 0; t < 30 * 86400; t += every) {
        // Two gaps of a few hours.
        if ((t > 5 * 86400 && t < 5 * 86400 + 4 * 3600) ||
            (t > 17 * 86400 && t < 17 * 86400 + 7200))
            continue;
        double v = 50 + noise * d(gen);
        if (waves)
            v += 20 * std::sin(2 * std::numbers::pi * t / 86400.0) +
                 8 * std::sin(2 * std::numbers::pi * t / 43200.0);
        s.push_back({t0 + t, every, v});
    }
    return s;
}

bool nearTruePeriod(const Road& road) {
    // Within about a bucket: over return times up to a few days the 200
    // buckets grow by some 6 % each.
    for (const Vertex& v : road.vertices)
        for (double truth : {86400.0, 43200.0})
            if (std::fabs(v.period - truth) < 0.1 * truth) return true;
    return false;
}

TEST(Periods, KnownDailyAndHalfDailyWavesArePeriodic) {
    // Every 60 s: the grid has 32768 values, so the low-quality class needs
    // 33 vertices, more than a month of daily crossings can give; the
    // periods are found all the same.
    std::mt19937 gen(20261227);
    Road minute = analyse(measurements(gen, 1.0, true, 60));
    ASSERT_TRUE(minute.periodic);
    EXPECT_TRUE(nearTruePeriod(minute));

    // Every 300 s: 8192 values, and the same waves are classed periodic.
    Road fiveMinutes = analyse(measurements(gen, 1.0, true, 300));
    ASSERT_TRUE(fiveMinutes.periodic);
    EXPECT_TRUE(nearTruePeriod(fiveMinutes));
    EXPECT_TRUE(fiveMinutes.cls == SC_HighQuality || fiveMinutes.cls == SC_LowQuality)
        << fiveMinutes.cls;
}

TEST(Periods, WhiteNoiseIsNeverHighQualityPeriodic) {
    for (unsigned seed : {1u, 2u, 3u}) {
        for (int64_t every : {60, 300}) {
            std::mt19937 gen(seed);
            Road road = analyse(measurements(gen, 10.0, false, every));
            EXPECT_NE(road.cls, SC_HighQuality) << seed << " every " << every;
        }
    }
}

}  // namespace
}  // namespace forecast
