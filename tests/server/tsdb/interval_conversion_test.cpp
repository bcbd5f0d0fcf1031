// The conversions between store records and data intervals: overlaps,
// buckets, up-time runs, incident pages, and the records made of intervals.
#include "server/tsdb/interval_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tsdb {
namespace {

// Feeds small hand-made record lists to the conversion functions and compares the intervals that
// come out, then goes the other way and turns intervals back into records. The continuous,
// sawtooth and up-time tests build their input with one helper and flatten the polymorphic results
// into plain values that compare and print; the enumeration and incident tests read the derived
// intervals themselves. Grouping and paging run from tables of labelled cases, one request per
// case. The last tests cover times that do not fit a record, intervals of the wrong class or null,
// and the mapping of data type numbers. The tests share no state.
continuous_record_t rec(uint32_t timestart, uint32_t duration, float min, float avg, float max,
                        uint32_t ngood = 1, uint32_t nbad = 0) {
    // The record's last fields run min, max, avg while the parameters run min, avg, max, so the
    // two are swapped here; passing them straight through would mix up average and maximum without
    // a compile error.
    return {timestart, duration, ngood, nbad, min, max, avg};
}

// {start, end, min, avg, max, ngood, nbad} of continuous intervals.
struct Out {
    int64_t start, end;
    float min, avg, max;
    uint32_t ngood, nbad;
    // Floats are compared exactly, so expected values have to be ones that the conversion's
    // arithmetic reaches without rounding, such as 1.5 or 550.
    bool operator==(const Out&) const = default;
};

// Found by gtest through the argument's namespace, so that a failed comparison prints readable
// intervals instead of raw bytes.
std::ostream& operator<<(std::ostream& o, const Out& v) {
    return o << "[" << v.start << ", " << v.end << ") " << v.min << "/" << v.avg << "/" << v.max
             << " " << v.ngood << "+" << v.nbad;
}

std::vector<Out> values(const interval_vector& v) {
    std::vector<Out> out;
    for (const interval_ptr& p : v) {
        // The cast to a reference throws std::bad_cast for an interval of another class, which
        // fails the test rather than reading wrong fields.
        const auto& i = dynamic_cast<const data_interval_continuous_t&>(*p);
        out.push_back({i.start, i.end, i.min, i.avg, i.max, i.ngood, i.nbad});
    }
    return out;
}

struct GroupCase {
    const char* label;
    int32_t dataType;  // 5 or 6
    std::vector<continuous_record_t> records;
    // In order: raw flag, start, end, count, offset. With raw unset, the span from start to end
    // divided by count gives the width of a group.
    GroupingRequest request;
    std::vector<Out> out;
};

class Grouping : public testing::TestWithParam<GroupCase> {};

TEST_P(Grouping, Buckets) {
    const GroupCase& c = GetParam();
    interval_vector out;
    // Only 5 selects the continuous conversion; whatever else a case carries runs as sawtooth.
    if (c.dataType == 5)
        continuous_intervals(c.records, c.request, out);
    else
        sawtooth_intervals(c.records, c.request, out);
    EXPECT_EQ(values(out), c.out);
}

// Most cases use a span of 1000 and a count of 1, so one group takes every record. The weighted
// average is then (1 x 2 + 4 x 1) / 3 = 2. Continuous groups drop the extremes of records without
// good samples (7/8/9 remains), whereas sawtooth keeps them (minimum 5, maximum 9). With a span of
// -100 and a count of 3 the width is -33, which no record fits within, so each gets a group of its
// own.
INSTANTIATE_TEST_SUITE_P(
    Conversion, Grouping,
    testing::Values(
        // W = 3000 / 50 = 60: the second record ends 60 after the group's
        // start and joins it, the third ends 90 after it.
        GroupCase{"fifty_buckets_when_count_is_zero",
                  5,
                  {rec(0, 30, 1, 1, 1), rec(30, 30, 2, 2, 2), rec(60, 30, 3, 3, 3)},
                  {false, 0, 3000, 0, 0},
                  {{0, 60, 1, 1.5, 2, 2, 0}, {60, 90, 3, 3, 3, 1, 0}}},
        GroupCase{"a_record_before_the_running_end_is_skipped",
                  5,
                  {rec(100, 60, 1, 1, 1), rec(90, 60, 9, 9, 9)},
                  {true, 0, 0, 0, 0},
                  {{100, 160, 1, 1, 1, 1, 0}}},
        GroupCase{"the_average_weighs_good_samples",
                  5,
                  {rec(0, 10, 0, 1, 2, 2), rec(10, 10, 4, 4, 4, 1)},
                  {false, 0, 1000, 1, 0},
                  {{0, 20, 0, 2, 4, 3, 0}}},
        GroupCase{"a_group_without_good_samples_reads_minus_one",
                  5,
                  {rec(0, 10, 5, 5, 5, 0, 2), rec(10, 10, 7, 7, 7, 0, 1)},
                  {false, 0, 1000, 1, 0},
                  {{0, 20, -1, -1, -1, 0, 3}}},
        GroupCase{"bad_samples_then_good_ones_take_the_good_values",
                  5,
                  {rec(0, 10, 5, 5, 5, 0, 2), rec(10, 10, 7, 8, 9, 2)},
                  {false, 0, 1000, 1, 0},
                  {{0, 20, 7, 8, 9, 2, 2}}},
        GroupCase{"the_average_is_clamped_into_the_extremes",
                  5,
                  {rec(0, 10, 1, 3, 2, 1)},
                  {false, 0, 1000, 1, 0},
                  {{0, 10, 1, 2, 2, 1, 0}}},
        GroupCase{"sawtooth_takes_the_extremes_of_every_record",
                  6,
                  {rec(0, 10, 5, 5, 5, 0, 2), rec(10, 10, 7, 8, 9, 2)},
                  {false, 0, 1000, 1, 0},
                  {{0, 20, 5, 8, 9, 2, 2}}},
        // Nothing to divide: the sum (0) stands, clamped to the minimum.
        GroupCase{"sawtooth_without_good_samples_keeps_the_sum",
                  6,
                  {rec(0, 10, 5, 5, 6, 0, 2)},
                  {false, 0, 1000, 1, 0},
                  {{0, 10, 5, 5, 6, 0, 2}}},
        GroupCase{"a_negative_span_truncates_towards_zero",
                  5,
                  {rec(0, 10, 1, 1, 1), rec(10, 10, 1, 1, 1)},
                  {false, 100, 0, 3, 0},
                  {{0, 10, 1, 1, 1, 1, 0}, {10, 20, 1, 1, 1, 1, 0}}}),
    [](const testing::TestParamInfo<GroupCase>& info) { return std::string(info.param.label); });

// The up-time examples: two records of one run make one interval from the
// moment the count started; a restart far beyond the tolerance starts a
// new one.
TEST(Conversion, UptimeRunsBecomeIntervalsFromTheirStart) {
    // The minimum of 500 at time 1000 puts the start of the count at 1000 - 500 = 500; the second
    // record gives 1300 - 800 = 500 too, so both belong to one run.
    std::vector<continuous_record_t> records = {rec(1000, 300, 500, 650, 800),
                                                rec(1300, 300, 800, 950, 1100)};
    interval_vector out;
    uptime_intervals(records, false, out);
    // The run ends at 1300 + 300 = 1600. Its minimum is 0, its maximum the last count of 1100, and
    // its average half of that, 550, not a mean of the records' averages.
    EXPECT_EQ(values(out), (std::vector<Out>{{500, 1600, 0, 550, 1100, 2, 0}}));

    // This count started at 2000 - 10 = 1990, far from 500, so the first run stays as it was and a
    // second one begins.
    records.push_back(rec(2000, 100, 10, 60, 110));
    out.clear();
    uptime_intervals(records, false, out);
    EXPECT_EQ(values(out),
              (std::vector<Out>{{500, 1600, 0, 550, 1100, 2, 0}, {1990, 2100, 0, 55, 110, 1, 0}}));

    out.clear();
    // Raw leaves the runs alone: each record becomes an interval with its own times and values.
    uptime_intervals(records, true, out);
    EXPECT_EQ(values(out).size(), 3u);
    EXPECT_EQ(values(out)[0], (Out{1000, 1300, 500, 650, 800, 1, 0}));
}

// A record that restarts the count shortly after the run closes the run at
// the projected restart; records without good samples only move the end.
TEST(Conversion, UptimeRestartInsideTheRunClosesIt) {
    // b = 700 - 0 = 700 > 500 + 120 + 10 = 630; 600 - 100 = 500 >= 700 - 200
    // and A = 200 - 100 + 600 = 700 < 900: the run ends at 700.
    std::vector<continuous_record_t> records = {
        rec(500, 100, 0, 50, 100), rec(600, 0, 0, 0, 0, 0, 1), rec(700, 200, 0, 100, 200),
        rec(900, 100, 200, 250, 300)};
    interval_vector out;
    uptime_intervals(records, false, out);
    // The closed run's maximum is its length, 700 - 500 = 200. The record at 700 counts as a good
    // sample of the run it closes, and the bad sample at 600 appears in neither interval. The
    // record at 900 projects back to 900 - 200 = 700, where the next run starts.
    EXPECT_EQ(values(out),
              (std::vector<Out>{{500, 700, 0, 100, 200, 2, 0}, {700, 1000, 0, 150, 300, 1, 0}}));
}

TEST(Conversion, EnumGroupsOrTheirMasks) {
    const std::vector<enum_record_t> records = {
        {0, 30, 1, 0, 1}, {30, 30, 2, 1, 4}, {60, 30, 1, 0, 2}};
    interval_vector out;
    // A count of 0 means 50 groups, 60 wide: the first two records end at 60 and share a group,
    // while the third ends at 90 and does not.
    enum_intervals(records, {false, 0, 3000, 0, 0}, out);
    ASSERT_EQ(out.size(), 2u);
    const auto& g = dynamic_cast<const data_interval_enum_t&>(*out[0]);
    EXPECT_EQ(g.start, 0);
    EXPECT_EQ(g.end, 60);
    // The masks are joined bit by bit, 1 | 4 = 5, while the sample counts below are added up.
    EXPECT_EQ(g.mask, 5u);
    EXPECT_EQ(g.ngood, 3u);
    EXPECT_EQ(g.nbad, 1u);
    out.clear();
    enum_intervals(records, {true, 0, 3000, 0, 0}, out);
    EXPECT_EQ(out.size(), 3u);
}

struct PageCase {
    const char* label;
    // -1 makes the offset count from the oldest incident; another value makes it count back from
    // the newest.
    int64_t end;
    uint32_t count, offset;
    bool raw;
    std::vector<uint32_t> out;  // indices of the incidents, oldest 0
};

class Paging : public testing::TestWithParam<PageCase> {};

TEST_P(Paging, TenIncidents) {
    const PageCase& c = GetParam();
    std::vector<incident_record_t> records;
    // The severity doubles as the incident's index, so the page taken can be read back from the
    // severities alone.
    for (uint32_t i = 0; i < 10; ++i) records.push_back({100 + i, 0, i, "i" + std::to_string(i)});
    interval_vector out;
    incident_intervals(records, {c.raw, 0, c.end, c.count, c.offset}, out);
    std::vector<uint32_t> got;
    for (const interval_ptr& p : out)
        got.push_back(dynamic_cast<data_interval_incident_t&>(*p).sev);
    EXPECT_EQ(got, c.out);
}

// From the newest, offset 2 leaves out incidents 8 and 9, and the three before them are 5, 6 and
// 7, still listed oldest first. An offset of 12 is brought down to 9, which leaves incident 9 from
// one side and incident 0 from the other. The huge count guards the sum of offset and count: 7 +
// 0xFFFFFFFF wraps to 6 in 32 bits and would select nothing.
INSTANTIATE_TEST_SUITE_P(
    Conversion, Paging,
    testing::Values(
        PageCase{"from_the_oldest_when_end_is_minus_one", -1, 3, 2, false, {2, 3, 4}},
        PageCase{"before_the_newest_otherwise", 5000, 3, 2, false, {5, 6, 7}},
        PageCase{"an_offset_past_the_end_becomes_the_last", -1, 3, 12, false, {9}},
        PageCase{"the_last_offset_from_the_newest", 5000, 3, 12, false, {0}},
        PageCase{"a_count_near_two_to_the_32_takes_the_rest", -1, 0xFFFFFFFFu, 7, false, {7, 8, 9}},
        PageCase{"count_zero_takes_nothing", -1, 0, 2, false, {}},
        PageCase{"raw_takes_all", -1, 3, 2, true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}),
    [](const testing::TestParamInfo<PageCase>& info) { return std::string(info.param.label); });

// Records keep 32-bit times: one whose times lie outside 0 to 2^32 - 1
// keeps the low bits for its warning but is invalid, so that it is skipped
// rather than stored as another moment.
TEST(Conversion, RecordsOfTimesBeyondThirtyTwoBitsAreInvalid) {
    interval_vector data;
    auto c = std::make_unique<data_interval_continuous_t>();
    // The start still fits 32 bits and only the end, ten later, does not; that is enough to make
    // the record invalid.
    c->start = (int64_t(1) << 32) - 6;
    c->end = (int64_t(1) << 32) + 4;
    c->min = 1;
    c->avg = 2;
    c->max = 3;
    c->ngood = 4;
    c->nbad = 5;
    data.emplace_back(std::move(c));
    const std::vector<continuous_record_t> r = continuous_records(data, 5);
    // The invalid record is still returned, so callers have to test record_valid before they store
    // one.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].timestart, 0xFFFFFFFAu);
    // The true length of 10 is not kept: the empty duration is what marks the record, while counts
    // and values stay readable.
    EXPECT_EQ(r[0].duration, kEmptyDuration);
    EXPECT_EQ(r[0].ngood, 4u);
    EXPECT_EQ(r[0].nbad, 5u);
    EXPECT_EQ(r[0].min, 1);
    EXPECT_EQ(r[0].avg, 2);
    EXPECT_EQ(r[0].max, 3);
    EXPECT_FALSE(record_valid(r[0]));

    interval_vector incidents;
    auto i = std::make_unique<data_interval_incident_t>();
    i->itime = (int64_t(1) << 32) + 7;
    i->sev = 3;
    i->msg = "disk full";
    incidents.emplace_back(std::move(i));
    const std::vector<incident_record_t> ir = incident_records(incidents);
    ASSERT_EQ(ir.size(), 1u);
    // 2^32 + 7 keeps only its low bits, 7, which alone would pass for an ordinary early time.
    EXPECT_EQ(ir[0].timestart, 7u);
    EXPECT_EQ(ir[0].severity, 3u);
    EXPECT_EQ(ir[0].text, "disk full");
    EXPECT_FALSE(record_valid(ir[0]));
}

// An interval of another class than the data type names comes from another
// process: refused, with the texts of the conversion and of the checked
// cast, never by ending the server.
TEST(Conversion, AnIntervalOfAnotherClassIsRefused) {
    interval_vector mixed;
    mixed.emplace_back(std::make_unique<data_interval_continuous_t>());
    mixed.emplace_back(std::make_unique<data_interval_enum_t>());
    // Catches db_anomaly alone, so another exception type fails the test; the fallback text turns
    // a missing refusal into a visible mismatch.
    auto text = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const errors::db_anomaly& e) {
            return e.message();
        }
        return std::string("(no exception)");
    };
    // Type 5 words the refusal itself, while type 2 on the same input reports the failed cast. In
    // both the first interval is of the right class and the second is refused.
    EXPECT_EQ(text([&] { continuous_records(mixed, 5); }),
              "dbms_tsdb_convert<DataFloat> got non-continuous data");
    EXPECT_EQ(text([&] { continuous_records(mixed, 2); }),
              "checked_cast failed, struct tsdb::data_interval_enum_t should have been struct "
              "tsdb::data_interval_continuous_t");
    EXPECT_EQ(text([&] { enum_records(mixed); }),
              "checked_cast failed, struct tsdb::data_interval_continuous_t should have been "
              "struct tsdb::data_interval_enum_t");
    EXPECT_EQ(text([&] { incident_records(mixed); }),
              "checked_cast failed, struct tsdb::data_interval_continuous_t should have been "
              "struct tsdb::data_interval_incident_t");
    // One null pointer, not an empty vector: it has to be reported as "(null)" rather than
    // dereferenced.
    interval_vector none(1);
    EXPECT_EQ(text([&] { enum_records(none); }),
              "checked_cast failed, (null) should have been struct tsdb::data_interval_enum_t");
}

TEST(Conversion, DataTypesMapOntoStoreDatatypes) {
    // Types 2 and 6 share store type 3, so the mapping cannot be reversed. Numbers outside 2 to 6,
    // negative ones included, give 0.
    const std::pair<int32_t, uint32_t> cases[] = {{2, 3}, {3, 2}, {4, 4}, {5, 1},
                                                  {6, 3}, {1, 0}, {7, 0}, {-1, 0}};
    for (auto [d, t] : cases) EXPECT_EQ(storeDatatype(d), t) << d;
}

}  // namespace
}  // namespace tsdb
