// The sample series: coverage, typical interval, the first filter,
// resampling across holes and the trailing moving average.
#include "server/forecast/sample_series.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/syserror.h"

namespace forecast {
namespace {

// Pins down, on small hand-made series, how samples of start, duration and value are filtered,
// measured and turned into an even grid. Output containers are reused between calls, so leftovers
// of an earlier result would show. Refusals are compared by exact text through numericError, which
// returns an empty string when nothing is thrown and lets exceptions of other types escape and
// fail the test.
template <typename F>
std::string numericError(F f) {
    try {
        f();
    } catch (const error::ENumeric& e) {
        return e.text();
    }
    return "";
}

TEST(SampleSeries, Coverage) {
    EXPECT_EQ(coverage({}), 0);
    // Three samples of 60 s cover 180 s of the 240 s from first start to last end.
    EXPECT_DOUBLE_EQ(coverage({{0, 60, 1}, {60, 60, 1}, {180, 60, 1}}), 0.75);
    EXPECT_DOUBLE_EQ(coverage({{100, 50, 1}}), 1);
}

TEST(SampleSeries, TypicalInterval) {
    struct Case {
        series_t series;
        double expected;
    };
    // The 19 samples leave 17 distances of 60 s and one of 120 s. Their mean, about 63 s, is only
    // the rough value; 120 lies above one and a half times that and drops out, so 60 remains.
    series_t everyMinuteOneMissing;
    for (int i = 0; i < 20; ++i)
        if (i != 7) everyMinuteOneMissing.push_back({i * 60, 60, 1});
    const Case cases[] = {
        {{{0, 60, 1}, {30, 60, 1}}, 30},
        {everyMinuteOneMissing, 60},
        // Distances 10, 10, 100, 100: rough 55, none strictly within
        // (27.5, 82.5), so fewer than half are typical.
        {{{0, 0, 1}, {10, 0, 1}, {20, 0, 1}, {120, 0, 1}, {220, 0, 1}}, 55},
        // Mid-points round toward zero: 0 + 5/2 = 2 and 10 + 5/2 = 12.
        {{{0, 5, 1}, {10, 5, 1}}, 10},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(typical_interval(c.series), c.expected);
    EXPECT_EQ(numericError([] {
                  typical_interval({{0, 1, 1}});
              }),
              "Cannot find typical interval in less than two samples");
}

TEST(SampleSeries, NonOverlapping) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    series_t out = {{1, 1, 1}};
    non_overlapping(
        {{0, 60, 1}, {30, 60, 2}, {60, 10, 3}, {70, 10, nan}, {80, 10, inf}, {80, 10, 4}}, out);
    // Value 2 starts at 30, inside the first sample, and goes; value 3 starts exactly at the end
    // 60 and stays. The infinite sample at 80 does not block the finite one with the same start.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].value, 1);
    EXPECT_EQ(out[1].value, 3);
    EXPECT_EQ(out[2].value, 4);
    // A negative start is dropped although it overlaps nothing.
    non_overlapping({{-10, 5, 1}, {0, 5, 2}}, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].start, 0);
}

TEST(SampleSeries, Resample) {
    std::vector<timed_value_t> out;
    resample(out, {{0, 100, 5}}, 4);
    ASSERT_EQ(out.size(), 4u);
    const int64_t times[] = {0, 25, 50, 75};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(out[i].time, times[i]);
        EXPECT_EQ(out[i].value, 5);
    }
    resample(out, {{0, 10, 0}, {20, 10, 10}}, 6);
    const int64_t grid[] = {0, 5, 10, 15, 20, 25};
    const double values[] = {0, 0, 0, 5, 10, 10};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(out[i].time, grid[i]);
        EXPECT_DOUBLE_EQ(out[i].value, values[i]) << i;
    }
    // A hole spanning several grid points and samples skipped over.
    resample(out, {{0, 10, 0}, {12, 1, 7}, {14, 1, 9}, {100, 10, 100}}, 11);
    // The hole around 50 runs from 15, the end of the sample at 14, to 100. The nearer edge weighs
    // more: 9 gets 50/85 and 100 gets 35/85, about 46.5.
    EXPECT_EQ(out[5].time, 50);
    EXPECT_DOUBLE_EQ(out[5].value, (50.0 * 9 + 35.0 * 100) / 85.0);
    EXPECT_EQ(out[10].time, 100);
    EXPECT_EQ(out[10].value, 100);

    EXPECT_EQ(numericError([&] {
                  resample(out, {{0, 10, 1}}, 2);
              }),
              "Cannot resample into less than tree samples");
    EXPECT_EQ(numericError([&] { resample(out, {}, 3); }), "Cannot resample from zero samples");
}

TEST(SampleSeries, MovingAverage) {
    vector out;
    moving_average(out, {1, 2, 3, 4}, 2);
    EXPECT_EQ(out, (vector{1, 1.5, 2.5, 3.5}));
    // A window longer than the input averages what has come so far, so the last value is 10/4.
    moving_average(out, {1, 2, 3, 4}, 10);
    EXPECT_EQ(out, (vector{1, 1.5, 2, 2.5}));
    moving_average(out, {1, 2, 3}, 1);
    EXPECT_EQ(out, (vector{1, 2, 3}));
    moving_average(out, {}, 3);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(numericError([&] { moving_average(out, {1}, 0); }),
              "Cannot do moving average with zero length");
}

TEST(SampleSeries, GridSizeIsCappedHoweverLargeTheRatio) {
    struct Case {
        double ratio;
        uint32_t size;
        bool degraded;
    };
    for (const Case& c : std::vector<Case>{
             {1, 1, false},
             {2, 2, false},
             {1000, 1024, false},
             {1.5e8, 134217728, false},
             {1.8e8, 134217728, true},
             // Past about 2.9e9 a doubling of 32 bits wrapped to 0.
             {2.9e9, 134217728, true},
             {6e9, 134217728, true},
             {1e300, 134217728, true},
         }) {
        // Starts as the opposite of the expected flag, so a call that left it untouched would
        // fail.
        bool degraded = !c.degraded;
        EXPECT_EQ(grid_size(c.ratio, degraded), c.size) << c.ratio;
        EXPECT_EQ(degraded, c.degraded) << c.ratio;
    }
}

}  // namespace
}  // namespace forecast
