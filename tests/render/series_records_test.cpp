// The accumulation of check records into graph series: statistics, points
// and the split into runs at long gaps.
#include "render/grapher/series_records.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using grapher::ContinuousRecord;
using grapher::ContinuousRecord64;
using grapher::DataSeries;

// One value serves as maximum, average and minimum, since the tests that use this look only at the
// times.
ContinuousRecord rec(int32_t start, int32_t end, double v = 1, int32_t ngood = 1) {
    return ContinuousRecord{start, end, v, v, v, ngood, 0};
}

// The sizes count points, not records: a record with a length adds two points, so three joined
// records give 6.
std::vector<size_t> runSizes(const DataSeries& s) {
    std::vector<size_t> out;
    for (const auto& r : s.runs) out.push_back(r.size());
    return out;
}

TEST(SeriesRecords, RunsSplitAtMarkedlyLongerGaps) {
    struct Case {
        std::vector<std::pair<int32_t, int32_t>> spans;
        std::vector<size_t> runs;
    };
    // A gap is judged against the gaps beside it, not by a fixed limit: 180 next to gaps of 0
    // parts the records, while two equal gaps of 40 keep them together.
    const Case cases[] = {
        {{}, {}},
        {{{0, 60}, {60, 120}, {120, 180}}, {6}},
        {{{0, 60}, {60, 120}, {300, 360}, {360, 420}}, {4, 4}},
        {{{0, 60}, {100, 160}, {200, 260}}, {6}},
        // Two records: both gaps beside are missing, so they part.
        {{{0, 60}, {60, 120}}, {2, 2}},
    };
    for (const Case& c : cases) {
        DataSeries s;
        std::vector<ContinuousRecord> records;
        for (const auto& [a, b] : c.spans) records.push_back(rec(a, b));
        grapher::findContiguous(s, records);
        EXPECT_EQ(runSizes(s), c.runs) << c.spans.size();
    }
}

TEST(SeriesRecords, StatisticsAndPoints) {
    DataSeries s;
    // The count is of good samples, 2 + 1 + 0 = 3, and the sum weighs each average by them. The
    // middle record has no length and adds a single point, so the run has 2 + 1 + 2 = 5. Its
    // average of -1 does not become the minimum.
    grapher::findContiguous(
        s, std::vector<ContinuousRecord>{
               {0, 60, 9, 3, -5, 2, 2}, {60, 60, 4, -1, -5, 1, 0}, {60, 120, 7, 7, 7, 0, 4}});
    EXPECT_EQ(s.count, 3u);
    EXPECT_EQ(s.sum, 2 * 3 + -1);
    EXPECT_EQ(s.min, 3);  // a negative minimum counts by its average
    EXPECT_EQ(s.max, 9);  // the record without good samples adds no statistics
    ASSERT_EQ(s.runs.size(), 1u);
    EXPECT_EQ(s.runs[0].size(), 5u);
    EXPECT_EQ(s.runs[0][0].loss, 0.5);
    EXPECT_EQ(s.runs[0][4].loss, 1.0);

    DataSeries acc;
    grapher::findContiguous(acc, std::vector<ContinuousRecord64>{{0, 60, 9, 5, 1, 1, 0}});
    ASSERT_EQ(acc.runs[0].size(), 2u);
    EXPECT_EQ(acc.runs[0][0].avg, 1);  // rises from the minimum
    EXPECT_EQ(acc.runs[0][1].avg, 9);  // to the maximum

    grapher::EnumDataSeries e;
    // Without good or lost samples there is no share to compute, so the loss is NaN and not 0.
    grapher::findContiguous(e, std::vector<grapher::EnumRecord>{{0, 0, 4, 0, 0}});
    ASSERT_EQ(e.runs[0].size(), 1u);
    EXPECT_TRUE(std::isnan(e.runs[0][0].loss));
}

TEST(SeriesRecords, UnitConversion) {
    DataSeries s;
    s.unit = units::Unit("ms");
    s.warnIfAbove = 1500;
    grapher::findContiguous(s, std::vector<ContinuousRecord>{{0, 60, 2000, 1000, 500, 1, 0}});
    // Points, statistics and thresholds have to change together to stay comparable; a threshold
    // that is not set is NaN and stays NaN.
    grapher::convertToUnit(s, units::Unit("s"));
    EXPECT_DOUBLE_EQ(s.runs[0][0].avg, 1);
    EXPECT_DOUBLE_EQ(s.warnIfAbove, 1.5);
    EXPECT_TRUE(std::isnan(s.alertIfAbove));
    EXPECT_DOUBLE_EQ(s.max, 2);
    EXPECT_TRUE(s.unit.sameAs(units::Unit("s")));
}

using SeriesRecordsDeathTest = ::testing::Test;

TEST_F(SeriesRecordsDeathTest, OverlapAndNegativeIntervals) {
    DataSeries s;
    // The statement runs in a child process, so s is still empty for the next check. In the
    // message -10 is the gap, 50 - 60, and 70 the second record's length, 120 - 50.
    EXPECT_DEATH(
        grapher::findContiguous(s, std::vector<ContinuousRecord>{rec(0, 60), rec(50, 120)}),
        "Overlap between two records in findContiguous: 60, -10, 70");
    EXPECT_DEATH(grapher::findContiguous(s, std::vector<ContinuousRecord>{rec(60, 0)}),
                 "Got negative time interval in findContiguous");
}

}  // namespace
