// Check accumulations in the process, against a time-series link of the
// test's own: the window arithmetic of rolling sums (hole bridging, limits,
// the whole history), the catch-up of a lagging series, the calendar
// periods of non-rolling sums in the process's own zone (a month's end, a
// day with a daylight-saving change, a gap over several days, partial
// values), the registry that the subscription fills, and the loop's
// budget, due times and fairness. The binary runs once per zone (TZ).
#include "server/forecast/accumulation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <array>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/logging.h"
#include "common/time_zone.h"
#include "queues/messages.h"
#include "queues/qdialog.h"

namespace accumulation {
namespace {

// NaN stands for a limit that is not set. NaN compares unequal to itself, so code that meets it
// has to ask std::isnan; a comparison with kNaN would be false for NaN as well.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Collects what the code under test logs, so that a test can check the outcome of branches that
// show up in no return value. The second argument of logToParent is dropped, so tests match on the
// text alone.
struct Lines : logging::ParentLog {
    std::vector<std::string> lines;
    void logToParent(const std::string& text, int32_t) override { lines.push_back(text); }
    // Compares whole lines, not parts of them: an expected text has to include the error text at
    // its end, as the "Error getting ..." checks do.
    bool has(const std::string& text) const {
        for (const auto& l : lines)
            if (l == text) return true;
        return false;
    }
};

// A flat copy of one append request, taken while the request is alive. In a rolling sum min, avg
// and max are equal; in a calendar sum min is the sum before the record and max the sum after it.
struct Appended {
    tql::id_t id;
    int32_t type;
    int64_t start, end;
    float min, avg, max;
    int32_t state;
};

// Builds a record with one constant value, so the expected integral is simply value times seconds.
// An ngood of 0 marks a record in which nothing was measured; it has to count as zero whatever its
// value is.
std::unique_ptr<tsdb::data_interval_continuous_t> measurement(int64_t start, int64_t end,
                                                              float v, uint32_t ngood = 1) {
    auto c = std::make_unique<tsdb::data_interval_continuous_t>();
    c->start = start;
    c->end = end;
    c->min = c->avg = c->max = v;
    c->ngood = ngood;
    return c;
}

// The series of one check and of its accumulations: the latest record is
// the last one appended (or a stored one), reads return the measurements
// that reach the asked start.
struct FakeSeries {
    tsdb::interval_vector measurements;
    std::vector<Appended> appended;
    // Returned by the latest call for whichever id is asked, as long as nothing has been appended
    // under that id. It stands for what an earlier run left behind.
    std::unique_ptr<tsdb::data_interval_continuous_t> stored;
    int32_t latestStatus = 0;
    int32_t dataStatus = 0;
    // The append of that number (from 1) is refused.
    int refuseAppend = 0;
    // Kept so that tests can check the asked range, or that no read took place at all.
    std::vector<dbms::TSDB_Get_Data_Data> reads;
    int updates = 0;
    // Number of updates still to be answered as outdated. Each of them counts in updates too, so
    // two stale answers and one accepted update give updates == 3.
    int staleUpdates = 0;
    bool objectGone = false;

    void add(int64_t start, int64_t end, float v, uint32_t ngood = 1) {
        measurements.emplace_back(measurement(start, end, v, ngood));
    }

    // The lambdas capture this, so the series must stay in place and outlive the link. Tests may
    // change the fields after taking the link, since each call reads them afresh.
    AccumLink link() {
        AccumLink l;
        l.latest = [this](const dbms::TSDB_Get_Latest_Data_Record_Data& r) {
            EXPECT_EQ(r.index_property, 2600u);
            EXPECT_EQ(r.flags, 2);
            dbms::Return_TSDB_Get_Latest_Data_Record_Data reply;
            reply.status = latestStatus;
            if (latestStatus != 0) return reply;
            // Searches from the back for the newest record of this id. The filter matters where
            // two accumulations write into one series: the second must not go on from the sum of
            // the first.
            for (auto it = appended.rbegin(); it != appended.rend(); ++it) {
                if (it->id != r.id) continue;
                auto c = measurement(it->start, it->end, it->avg);
                // measurement() sets the three values alike, but a calendar sum is continued from
                // max, which differs from avg and min, so both are put back.
                c->min = it->min;
                c->max = it->max;
                reply.data = tsdb::interval_ptr(std::move(c));
                reply.data_type = 5;
                return reply;
            }
            if (stored) {
                reply.data = tsdb::interval_ptr(stored->clone());
                reply.data_type = 5;
            } else {
                // Status 2 means that no record exists yet, which the steps take as a start from
                // nothing. Other statuses, such as the 9 used below, are taken as errors.
                reply.status = 2;
            }
            return reply;
        };
        l.data = [this](const dbms::TSDB_Get_Data_Data& r) {
            reads.push_back(r);
            dbms::Return_TSDB_Get_Data_Data reply;
            reply.status = dataStatus;
            if (dataStatus != 0) return reply;
            for (const auto& m : measurements) {
                const auto* c = dynamic_cast<const tsdb::data_interval_continuous_t*>(m.get());
                // Both ends are inclusive, so a record that merely touches the range is returned
                // and the code under test has to cut it itself. Records that are not continuous
                // have no range test and are returned on each read.
                if (c == nullptr || (c->end >= r.start && c->start <= r.end))
                    reply.data.push_back(m);
            }
            return reply;
        };
        l.append = [this](const dbms::TSDB_Append_Data_Record_Data& r) {
            dbms::Return_TSDB_Append_Data_Record_Data reply;
            // The number of this append is the count so far plus one. A refused append does not
            // grow the list, so without the reset to 0 the next try would have the same number and
            // be refused again.
            if (refuseAppend != 0 && static_cast<int>(appended.size()) + 1 == refuseAppend) {
                refuseAppend = 0;
                reply.status = 5;
                return reply;
            }
            EXPECT_EQ(r.index_property, 2600u);
            // The cast to a reference throws if the code appends another kind of record, so a
            // wrong type cannot slip through as a null pointer.
            const auto& c = dynamic_cast<const tsdb::data_interval_continuous_t&>(*r.data);
            EXPECT_EQ(c.ngood, 1u);
            EXPECT_EQ(c.nbad, 0u);
            appended.push_back({r.id, r.data_type, c.start, c.end, c.min, c.avg, c.max,
                                r.new_state});
            return reply;
        };
        l.tql.select = [this](const dbms::Tql_Select_Data& r) {
            dbms::Return_Tql_Select_Data reply;
            // An empty result with the default status is how a deleted object looks: the query
            // itself did not fail, it found nothing.
            if (objectGone) return reply;
            auto o = std::make_unique<tql::select_result_t>();
            o->class_ = r.pattern->class_;
            o->id = r.root_ids.at(0);
            o->version = {static_cast<uint32_t>(100 + updates + staleUpdates), 1};
            reply.res.push_back(deep_ptr<tql::select_result_t>(std::move(o)));
            return reply;
        };
        l.tql.update = [this](const dbms::Tql_Update_Data& r) {
            dbms::Return_Tql_Update_Data reply;
            // An outdated answer returns before the property checks below, and the caller is
            // expected to select the object again and retry.
            if (staleUpdates > 0) {
                // The alert server got there first.
                --staleUpdates;
                ++updates;
                reply.status = 3;
                reply.details.push_back(tql::message_t{0, "changed"});
                return reply;
            }
            EXPECT_EQ(r.properties.size(), 2u);
            for (const auto& p : r.properties) {
                // The set starts with one entry, so that finding it empty afterwards proves that
                // the property really wrote an empty set and did not leave its argument alone.
                tql::object_set_t set{{{9, 9}, {}}};
                p->getObjectSet(set);
                EXPECT_TRUE(set.empty());
                EXPECT_TRUE(p->name == 653 || p->name == 654);
            }
            ++updates;
            return reply;
        };
        return l;
    }
};

// An accumulation without limits, run time or earlier gap. The id is 57.1 and the check 1.1, so
// that a test can tell which of the two a request names. Tests that need two accumulations on one
// series change the id.
CheckAccum accum(Period period, bool rolling = true) {
    CheckAccum a;
    a.id = {57, 1};
    a.check = {1, 1};
    a.period = period;
    a.rolling = rolling;
    return a;
}

struct AccumulationSteps : ::testing::Test {
    Lines log;
    void SetUp() override {
        logging::setParentLog(&log);
        // Opens all log levels; otherwise a masked line would never reach the collector and has()
        // would fail for the wrong reason.
        setLogMask(0xffffffff);
    }
    // The log is a member of the fixture and dies with it, so the global pointer has to be taken
    // back before that.
    void TearDown() override { logging::setParentLog(nullptr); }
};

// ---- the arithmetic of one window ----

TEST(Accumulation, PeriodStartsAndStates) {
    // The rolling periods have fixed lengths and ignore the calendar: a year is 365 days, a half
    // year 183, a quarter 91 and a month 30. PERIOD_ALL starts at 0 whatever the time is.
    const int64_t t = 1800000000;
    const std::pair<Period, int64_t> starts[] = {
        {PERIOD_YEAR, t - 31536000}, {PERIOD_HALF_YEAR, t - 15811200},
        {PERIOD_QUARTER, t - 7862400}, {PERIOD_MONTH, t - 2592000},
        {PERIOD_WEEK, t - 604800}, {PERIOD_DAY, t - 86400},
        {PERIOD_ALL, 0}, {PERIOD_HOUR, t - 3600}};
    for (const auto& [period, start] : starts)
        EXPECT_EQ(calc_period_back_in_time(t, period), start) << period;
    EXPECT_EQ(calc_period_back_in_time(5, PERIOD_ALL), 0);

    CheckAccum none = accum(PERIOD_DAY);
    // Without limits no value is too high or too low, however large.
    for (double v : {-1e30, 0.0, 1e30}) EXPECT_EQ(accum_state(none, v), 0);
    CheckAccum limits = accum(PERIOD_DAY);
    limits.alertIfAbove = 100;
    limits.warnIfAbove = 50;
    limits.warnIfBelow = 10;
    limits.alertIfBelow = 5;
    // The limits themselves are still inside, and the alert limits are tested before the warning
    // ones. So 100 is not above the alert limit of 100 but is above 50, which gives 2, while
    // 100.001 gives 3. Likewise 5 is not below 5 but is below 10, which gives 2.
    const std::pair<double, int32_t> states[] = {{100, 2}, {100.001, 3}, {50, 0}, {50.5, 2},
                                                 {10, 0},  {9.9, 2},     {5, 2},  {4.9, 3},
                                                 {30, 0}};
    for (const auto& [v, state] : states) EXPECT_EQ(accum_state(limits, v), state) << v;
}

// One call of do_rolling_accum with its input and the one record it should append. The window
// reaches from t back by the period.
struct WindowCase {
    const char* name;
    std::vector<std::array<int64_t, 4>> records;  // start, end, value, ngood
    Period period;
    int64_t t;
    // The gap the accumulation remembers from before these records. It takes part in the decision
    // whether the first gap is bridged.
    int64_t lastGap;
    double sum;
    // The expected start and also end of the appended record, which has no length. It is the end
    // of the data if that lies before t, the start of the last integrated piece if a record
    // reaches t, and the start of the window if no record lies in it.
    int64_t pos;
};

// Makes records of the given length, one per step; the last is the last that still ends by to.
// Those that start in [skipFrom, skipTo) are left out: with minute records and 4980 to 5580, ten
// are missing, which leaves a hole of 600 s. By default the skipped range is empty.
std::vector<std::array<int64_t, 4>> every(int64_t from, int64_t to, int64_t step, int64_t length,
                                          int64_t v = 1, int64_t skipFrom = 0,
                                          int64_t skipTo = 0) {
    std::vector<std::array<int64_t, 4>> out;
    for (int64_t s = from; s + length <= to; s += step)
        if (s < skipFrom || s >= skipTo) out.push_back({s, s + length, v, 1});
    return out;
}

// A gap is bridged, and counted with a value, if it is at most twice a neighbouring gap. In the
// case with records from 181, the first gap is 121 s and the next 60 s; 121 is above 120, so the
// sum is 60 + (361 - 181) = 240. With a gap of 120 s the whole stretch of 480 s counts.
TEST(Accumulation, OneRollingWindow) {
    // The carried-in gap works the same way: the window starts at 0, the record at 100, and the
    // remembered gap is 50. As 100 is twice 50, the stretch before the record counts too, and the
    // sum is 160 instead of 60. The cut record runs from -600 to 600 with value 3; its 600 s
    // inside the window give 1800.
    const WindowCase cases[] = {
        // The walk stops inside the record that reaches t: stored at the
        // start of its integrated piece.
        {"contiguous minutes", every(0, 7200, 60, 60), PERIOD_HOUR, 7200, 0, 3600, 7140},
        {"window before the last record ends", every(0, 7200, 60, 60), PERIOD_HOUR, 7170, 0,
         3600, 7140},
        {"short records bridged", every(0, 7200, 60, 30), PERIOD_HOUR, 7200, 0, 3570, 7170},
        {"hole of ten minutes unbridged", every(0, 7200, 60, 60, 1, 4980, 5580), PERIOD_HOUR,
         7200, 0, 3000, 7140},
        {"gap at twice the following gap bridged",
         {{0, 60, 1, 1}, {180, 240, 1, 1}, {300, 360, 1, 1}, {420, 480, 1, 1}},
         PERIOD_HOUR, 3600, 0, 480, 480},
        {"gap above twice both neighbours unbridged",
         {{0, 60, 1, 1}, {181, 241, 1, 1}, {301, 361, 1, 1}}, PERIOD_HOUR, 3600, 0, 240, 361},
        {"gap at twice the previous gap bridged",
         {{0, 60, 1, 1}, {120, 180, 1, 1}, {300, 360, 1, 1}}, PERIOD_HOUR, 3600, 0, 360, 360},
        {"earlier gap carried in", {{100, 160, 1, 1}}, PERIOD_HOUR, 3600, 50, 160, 160},
        {"nothing measured counts zero",
         {{3600, 3660, 5, 0}, {3660, 3720, 5, 0}}, PERIOD_HOUR, 7200, 0, 0, 3720},
        {"negative values count zero",
         {{0, 1800, -4, 1}, {1800, 3600, 2, 1}}, PERIOD_HOUR, 3600, 0, 3600, 1800},
        {"record over the window start cut", {{-600, 600, 3, 1}, {600, 3000, 1, 1}},
         PERIOD_HOUR, 3600, 0, 1800 + 2400, 3000},
        {"no record in the window", {{0, 60, 1, 1}}, PERIOD_HOUR, 10000, 0, 0, 6400},
        {"the whole history", every(0, 86400 * 3, 3600, 3600, 2), PERIOD_ALL, 86400 * 3 + 10,
         0, 86400 * 3 * 2, 86400 * 3},
        {"a day", every(0, 86400 * 3, 300, 300, 2), PERIOD_DAY, 86400 * 2, 0, 86400 * 2,
         86400 * 2 - 300},
    };
    for (const WindowCase& c : cases) {
        // Each case has a fresh series and accumulation, since a step may change lastGap and the
        // appended list is expected to hold one record.
        FakeSeries series;
        for (const auto& r : c.records)
            series.add(r[0], r[1], static_cast<float>(r[2]), static_cast<uint32_t>(r[3]));
        CheckAccum a = accum(c.period);
        a.lastGap = c.lastGap;
        AccumLink link = series.link();
        ASSERT_TRUE(do_rolling_accum(a, series.measurements, c.t, link)) << c.name;
        ASSERT_EQ(series.appended.size(), 1u) << c.name;
        const Appended& got = series.appended[0];
        EXPECT_EQ(got.type, 5) << c.name;
        EXPECT_EQ(got.start, c.pos) << c.name;
        EXPECT_EQ(got.end, c.pos) << c.name;
        // The sum is stored as a float, so the expected one is narrowed in the same way before the
        // two are compared.
        EXPECT_FLOAT_EQ(got.avg, static_cast<float>(c.sum)) << c.name;
        EXPECT_EQ(got.min, got.avg) << c.name;
        EXPECT_EQ(got.max, got.avg) << c.name;
    }
}

TEST_F(AccumulationSteps, RollingWindowFaults) {
    FakeSeries series;
    // The negative record is the one in the window. It is counted as zero and logged, and the step
    // still succeeds.
    series.add(0, 1800, -4);
    CheckAccum a = accum(PERIOD_HOUR);
    AccumLink link = series.link();
    EXPECT_TRUE(do_rolling_accum(a, series.measurements, 3600, link));
    EXPECT_TRUE(log.has("Skipping negative record"));

    // A measurement that ends before it starts comes from the database:
    // the step fails, the process goes on.
    FakeSeries broken;
    broken.add(100, 50, 1);
    AccumLink brokenLink = broken.link();
    try {
        do_rolling_accum(a, broken.measurements, 3600, brokenLink);
        // Reached if no exception came; without it the test would pass silently when the check for
        // reversed records is lost.
        ADD_FAILURE();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), "Negative interval");
    }

    // Records of another kind are passed over, in both kinds of sums.
    FakeSeries mixed;
    mixed.add(0, 1800, 1);
    // The incident sits between two halves of the hour that touch each other. Passing it over must
    // neither end the walk nor open a gap, so both sums stay at 3600.
    mixed.measurements.emplace_back(std::make_unique<tsdb::data_interval_incident_t>());
    mixed.add(1800, 3600, 1);
    CheckAccum b = accum(PERIOD_HOUR);
    AccumLink mixedLink = mixed.link();
    ASSERT_TRUE(do_rolling_accum(b, mixed.measurements, 3600, mixedLink));
    EXPECT_EQ(mixed.appended.back().avg, 3600);
    CheckAccum c = accum(PERIOD_ALL, false);
    // A second id, so that the calendar sum does not find the rolling record just appended to the
    // same series and continue from its 3600.
    c.id = {57, 2};
    ASSERT_TRUE(non_rolling_accum(c, utime(100000, 0), mixedLink));
    EXPECT_EQ(mixed.appended.back().max, 3600);

    // The first call above has appended one record to this series, so this call makes the second
    // append. Here the refusal is reported as false; rolling_accum uses that to end its catch-up.
    series.refuseAppend = 2;
    EXPECT_FALSE(do_rolling_accum(a, series.measurements, 3600, link));
    EXPECT_TRUE(log.has("Error appending new accumulated record"));
}

// The stored value is a float but the state has to come from the double. Near 3600 neighbouring
// floats are about 0.00024 apart, so 3600.0001 is stored as 3600, which is not above the limit of
// 3600; yet the state has to be 3.
TEST(Accumulation, RollingStateUsesTheUnroundedSum) {
    FakeSeries series;
    series.add(0, 3600, 1);
    CheckAccum a = accum(PERIOD_HOUR);
    a.alertIfAbove = 3600;
    a.warnIfAbove = 3599.5;
    AccumLink link = series.link();
    ASSERT_TRUE(append_rolling_accum_record(a, 3600, 10, link));
    ASSERT_TRUE(append_rolling_accum_record(a, 3600.0001, 10, link));
    ASSERT_TRUE(append_rolling_accum_record(a, 3599.75, 10, link));
    EXPECT_EQ(series.appended[0].state, 2);
    EXPECT_EQ(series.appended[1].state, 3);
    EXPECT_EQ(series.appended[2].state, 2);
}

// ---- rolling steps ----

constexpr int64_t kNow = 1800000000;  // a multiple of 60

TEST(Accumulation, RollingStepOfACurrentSeries) {
    FakeSeries series;
    for (int64_t s = kNow - 86400; s < kNow; s += 60) series.add(s, s + 60, 1);
    // Exactly 1800 s old, the youngest age at which a new sum is due; a single window ending now
    // is then enough.
    series.stored = measurement(kNow - 1800, kNow - 1800, 3600);
    CheckAccum a = accum(PERIOD_HOUR);
    AccumLink link = series.link();
    ASSERT_TRUE(rolling_accum(a, utime(kNow, 0), link));
    ASSERT_EQ(series.appended.size(), 1u);
    EXPECT_EQ(series.appended[0].end, kNow - 60);
    EXPECT_EQ(series.appended[0].avg, 3600);
    EXPECT_EQ(a.lastRun.sec, kNow);
    ASSERT_EQ(series.reads.size(), 1u);
    // The read starts one whole period before the newest sum, so that the first window to be
    // caught up, which ends after that sum, has all its data.
    EXPECT_EQ(series.reads[0].start, kNow - 1800 - 3600);
    EXPECT_EQ(series.reads[0].end, kNow);
    EXPECT_TRUE(series.reads[0].raw);
    // Measurements are read under the id of the check, while sums are read and written under the
    // id of the accumulation.
    EXPECT_EQ(series.reads[0].id, (tql::id_t{1, 1}));
}

// A lagging series gets one sum for each 1800 s since the newest one, not just one for now.
// Starting 5 hours back, the windows end 4.5 hours ago, 4 hours ago and so on up to now, which
// makes 10 records. Each is stored 60 s before its window's end, at the start of the last minute
// record.
TEST(Accumulation, RollingCatchUp) {
    struct Case {
        const char* name;
        int64_t newest;  // 0: nothing accumulated yet
        int64_t firstMeasurement;
        std::vector<int64_t> times;
    };
    std::vector<int64_t> fiveHours;
    for (int64_t t = kNow - 5 * 3600 + 1800; t <= kNow - 1800; t += 1800)
        fiveHours.push_back(t - 60);
    fiveHours.push_back(kNow - 60);
    const Case cases[] = {
        {"newest five hours old", kNow - 5 * 3600, kNow - 86400, fiveHours},
        {"nothing accumulated", 0, kNow - 7200, {kNow - 7200 + 1800 - 60, kNow - 3600 - 60,
                                                 kNow - 1800 - 60, kNow - 60}},
        {"an hour and a half old", kNow - 5400, kNow - 86400,
         {kNow - 3600 - 60, kNow - 1800 - 60, kNow - 60}},
    };
    for (const Case& c : cases) {
        FakeSeries series;
        for (int64_t s = c.firstMeasurement; s < kNow; s += 60) series.add(s, s + 60, 1);
        if (c.newest != 0) series.stored = measurement(c.newest, c.newest, 1);
        CheckAccum a = accum(PERIOD_HOUR);
        AccumLink link = series.link();
        ASSERT_TRUE(rolling_accum(a, utime(kNow, 0), link)) << c.name;
        std::vector<int64_t> times;
        for (const Appended& r : series.appended) times.push_back(r.end);
        EXPECT_EQ(times, c.times) << c.name;
        if (c.newest == 0) {
            // With no sum to start from, the read takes the whole history and the first window
            // ends 1800 s after the first measurement.
            EXPECT_EQ(series.reads[0].start, 0) << c.name;
            // The first window holds the first half hour only.
            EXPECT_EQ(series.appended[0].avg, 1800) << c.name;
        }
        EXPECT_EQ(a.lastRun.sec, kNow) << c.name;
    }
}

TEST_F(AccumulationSteps, RollingStepEnds) {
    {
        // Nothing to start from: nothing written, the step is done.
        FakeSeries series;
        CheckAccum a = accum(PERIOD_DAY);
        // Neither a sum nor a measurement exists, which is no error: the step returns true, so the
        // loop does not take it for one that failed to do its work.
        AccumLink link = series.link();
        EXPECT_TRUE(rolling_accum(a, utime(kNow, 0), link));
        EXPECT_TRUE(series.appended.empty());
    }
    {
        // The newest record is younger than the interval.
        FakeSeries series;
        series.add(kNow - 7200, kNow, 1);
        // A sum 600 s old is too young for a new one. The step takes its time as lastRun, from
        // which the loop can tell when the next is due, and returns false before it reads any
        // measurements.
        series.stored = measurement(kNow - 600, kNow - 600, 1);
        CheckAccum a = accum(PERIOD_DAY);
        AccumLink link = series.link();
        EXPECT_FALSE(rolling_accum(a, utime(kNow, 0), link));
        EXPECT_EQ(a.lastRun.sec, kNow - 600);
        EXPECT_TRUE(series.reads.empty());
        EXPECT_TRUE(log.has("Should not accumulate yet"));
    }
    {
        FakeSeries series;
        // Unlike status 2, this one must not be taken as an empty series, or the whole history
        // would be summed again.
        series.latestStatus = 9;
        CheckAccum a = accum(PERIOD_DAY);
        AccumLink link = series.link();
        EXPECT_FALSE(rolling_accum(a, utime(kNow, 0), link));
        EXPECT_TRUE(log.has(std::string("Error getting latest accumulated record: ") +
                            tql::errorText(9)));
    }
    {
        FakeSeries series;
        // The latest call still answers that nothing exists, so the step gets as far as the read
        // and fails there.
        series.dataStatus = 7;
        CheckAccum a = accum(PERIOD_DAY);
        AccumLink link = series.link();
        EXPECT_FALSE(rolling_accum(a, utime(kNow, 0), link));
        EXPECT_TRUE(
            log.has(std::string("Error getting data to accumulate: ") + tql::errorText(7)));
    }
    {
        // A refused append ends the catch-up, and the step counts as done.
        FakeSeries series;
        for (int64_t s = kNow - 86400; s < kNow; s += 60) series.add(s, s + 60, 1);
        series.stored = measurement(kNow - 5 * 3600, kNow - 5 * 3600, 1);
        // Two of the ten windows are written, then the loop over them stops, so that the sums stay
        // in order without a hole. lastRun keeps the time of the sum found at the start instead of
        // moving to kNow.
        series.refuseAppend = 3;
        CheckAccum a = accum(PERIOD_HOUR);
        AccumLink link = series.link();
        EXPECT_TRUE(rolling_accum(a, utime(kNow, 0), link));
        EXPECT_EQ(series.appended.size(), 2u);
        EXPECT_EQ(a.lastRun.sec, kNow - 5 * 3600);
    }
    {
        // Something other than a sum as the newest record.
        FakeSeries series;
        series.stored = measurement(kNow - 5 * 3600, kNow - 5 * 3600, 1);
        AccumLink link = series.link();
        // Replaces the fake's answer, which can hold nothing but continuous records. A record of
        // another kind cannot be continued as a sum and has to end the step with an exception.
        link.latest = [](const dbms::TSDB_Get_Latest_Data_Record_Data&) {
            dbms::Return_TSDB_Get_Latest_Data_Record_Data reply;
            auto incident = std::make_unique<tsdb::data_interval_incident_t>();
            reply.data = tsdb::interval_ptr(std::move(incident));
            return reply;
        };
        CheckAccum a = accum(PERIOD_HOUR);
        EXPECT_THROW(rolling_accum(a, utime(kNow, 0), link), error::EFatal);
    }
}

// ---- calendar periods ----

const TimeZone& own() {
    // Built on the first call and kept, so that the expected boundaries all come from one zone
    // object.
    static const TimeZone zone(TimeZone::OWN_ZONE);
    return zone;
}

// Gives the time of a local wall clock reading. std::tm counts years from 1900 and months from 0,
// hence the two subtractions.
int64_t local(int year, int month, int day, int hour = 0, int minute = 0) {
    std::tm broken{};
    broken.tm_year = year - 1900;
    broken.tm_mon = month - 1;
    broken.tm_mday = day;
    broken.tm_hour = hour;
    broken.tm_min = minute;
    // A negative value leaves it to the conversion whether daylight saving applies on that date.
    // With 0, midnights in summer would be an hour off.
    broken.tm_isdst = -1;
    return mktime_tz(own(), broken);
}

bool zoneIs(const char* name) {
    // getenv returns null if the variable is not set, and building a string from null is
    // undefined, so that is tested first.
    const char* tz = std::getenv("TZ");
    return tz != nullptr && std::string(tz) == name;
}

TEST_F(AccumulationSteps, MonthEndsAtLocalMidnight) {
    // The newest sum ends half an hour before the last day of January, and the data runs 45
    // minutes into February. So the step continues a month, ends it and starts the next one.
    const int64_t newest = local(2027, 1, 30, 23, 30);
    const int64_t february = local(2027, 2, 1);
    const int64_t dataEnd = local(2027, 2, 1, 0, 45);
    FakeSeries series;
    series.stored = measurement(newest - 3600, newest, 1);
    series.stored->min = 500;
    // The sum goes on from max, not from min or avg; 500 as min makes a mix-up visible.
    series.stored->max = 1000;
    for (int64_t s = newest; s < dataEnd; s += 900) series.add(s, s + 900, 1);
    CheckAccum a = accum(PERIOD_MONTH, false);
    AccumLink link = series.link();
    // The step runs 4 hours after the data ends, yet lastRun is expected to be the end of the
    // data.
    ASSERT_TRUE(non_rolling_accum(a, utime(static_cast<int32_t>(dataEnd + 4 * 3600), 0), link));
    int monthEnds = 0;
    for (const Appended& r : series.appended) {
        EXPECT_EQ(r.type, 6);
        if (r.end == february) {
            ++monthEnds;
            // January ends with the 1000 carried over plus 24.5 hours at value 1: 1000 + 88200 =
            // 89200. A float holds whole numbers up to 2^24 exactly, so plain equality is fine
            // here.
            EXPECT_EQ(r.max, 1000 + (february - newest));
        }
    }
    EXPECT_EQ(monthEnds, 1);
    ASSERT_FALSE(series.appended.empty());
    EXPECT_EQ(series.appended.back().end, dataEnd);
    // The 45 minutes of February alone, counted from zero again.
    EXPECT_EQ(series.appended.back().max, 2700);
    EXPECT_EQ(series.appended.front().min, 1000);
    float prev = 1000;
    for (const Appended& r : series.appended) {
        EXPECT_EQ(r.min, prev) << r.end;
        // The records form a chain in which each starts from the sum where the one before stopped.
        // At the end of the month the chain breaks and the next record starts from 0.
        prev = r.end == february ? 0 : r.max;
    }
    EXPECT_EQ(series.updates, 1);
    EXPECT_TRUE(log.has("Clearing one-shot alert usage for check 57.1"));
    EXPECT_EQ(a.lastRun.sec, dataEnd);
}

TEST(Accumulation, DaysAcrossADaylightSavingChange) {
    // Berlin moves its clocks on 28 March 2027, New York on 14 March.
    const int64_t first = local(2027, 3, 27);
    const int64_t last = local(2027, 3, 30, 1);
    FakeSeries series;
    for (int64_t s = first; s < last; s += 900) series.add(s, s + 900, 1);
    CheckAccum a = accum(PERIOD_DAY, false);
    AccumLink link = series.link();
    ASSERT_TRUE(non_rolling_accum(a, utime(static_cast<int32_t>(last + 600), 0), link));
    // The sum of each ended day (a partial value may end there as well,
    // with the same sum).
    std::map<int64_t, float> days;
    for (const Appended& r : series.appended)
        for (int day : {28, 29, 30})
            if (r.end == local(2027, 3, day)) days[r.end] = r.max;
    ASSERT_EQ(days.size(), 3u);
    EXPECT_EQ(days[local(2027, 3, 28)], 86400);
    // In Berlin 28 March lacks an hour, so that day has 23 hours or 82800 s. A day taken as a
    // fixed 86400 s would end an hour late and shift the later boundaries as well.
    EXPECT_EQ(days[local(2027, 3, 29)], zoneIs("Europe/Berlin") ? 82800 : 86400);
    EXPECT_EQ(days[local(2027, 3, 30)], 86400);
    EXPECT_EQ(series.appended.back().end, last);
    EXPECT_EQ(series.appended.back().max, 3600);
    // Three days end in this step, but the usage of one-shot alerts is cleared once per step, not
    // once per ended day.
    EXPECT_EQ(series.updates, 1);
}

TEST(Accumulation, WeeksStartOnMonday) {
    // 1 March 2027 is a Monday.
    const int64_t first = local(2027, 2, 26, 12);
    const int64_t last = local(2027, 3, 2);
    FakeSeries series;
    for (int64_t s = first; s < last; s += 3600) series.add(s, s + 3600, 2);
    CheckAccum a = accum(PERIOD_WEEK, false);
    AccumLink link = series.link();
    ASSERT_TRUE(non_rolling_accum(a, utime(static_cast<int32_t>(last), 0), link));
    // The loop checks the record at the boundary if it finds one; the flag makes the test fail if
    // none was written there.
    bool monday = false;
    for (const Appended& r : series.appended)
        if (r.end == local(2027, 3, 1)) {
            monday = true;
            EXPECT_EQ(r.max, 2.0f * static_cast<float>(local(2027, 3, 1) - first));
        }
    EXPECT_TRUE(monday);
}

TEST(Accumulation, UnbridgedGapOverSeveralDays) {
    // Two hours of data on 10 May, then nothing for 62 hours. The neighbouring gaps are 0, so the
    // hole is not bridged and adds nothing to the sum.
    const int64_t first = local(2027, 5, 10, 20);
    const int64_t stop = local(2027, 5, 10, 22);
    const int64_t resume = local(2027, 5, 13, 12);
    FakeSeries series;
    for (int64_t s = first; s < stop; s += 600) series.add(s, s + 600, 1);
    for (int64_t s = resume; s < resume + 3600; s += 600) series.add(s, s + 600, 1);
    CheckAccum a = accum(PERIOD_DAY, false);
    AccumLink link = series.link();
    ASSERT_TRUE(non_rolling_accum(a, utime(static_cast<int32_t>(resume + 7200), 0), link));
    std::vector<Appended> atBoundaries;
    for (const Appended& r : series.appended)
        if (r.start == r.end) atBoundaries.push_back(r);
    // The ended day's sum at the first boundary in the gap, none for the
    // empty days after it.
    ASSERT_EQ(atBoundaries.size(), 1u);
    EXPECT_EQ(atBoundaries[0].end, local(2027, 5, 11));
    EXPECT_EQ(atBoundaries[0].max, 7200);
    // The new day starts at the measurement after the gap, from zero.
    bool resumed = false;
    for (const Appended& r : series.appended)
        if (r.end == resume + 600) {
            resumed = true;
            EXPECT_EQ(r.start, resume);
            EXPECT_EQ(r.min, 0);
            EXPECT_EQ(r.max, 600);
        }
    EXPECT_TRUE(resumed);
    EXPECT_EQ(series.appended.back().end, resume + 3600);
    EXPECT_EQ(series.appended.back().max, 3600);
    EXPECT_EQ(series.updates, 1);
}

TEST(Accumulation, PartialValuesAndTheWholeHistory) {
    const int64_t first = local(2027, 7, 1, 1);
    // now is 600 s after the data's end, so now - 1800 lies 6000 s after first. The minute records
    // first pass 1800 s at 1860, then at 3720 and 5580, which are all before 6000. The last
    // record, at 7200, is too close to now for a partial value and comes from the end of the step.
    const int64_t last = first + 7200;
    const int64_t now = last + 600;
    FakeSeries series;
    for (int64_t s = first; s < last; s += 60) series.add(s, s + 60, 1);
    CheckAccum a = accum(PERIOD_ALL, false);
    AccumLink link = series.link();
    ASSERT_TRUE(non_rolling_accum(a, utime(static_cast<int32_t>(now), 0), link));
    // Partial values more than 1800 s after the previous one and more than
    // 1800 s before now; the end of the data by the step's end.
    std::vector<int64_t> ends;
    for (const Appended& r : series.appended) ends.push_back(r.end);
    const std::vector<int64_t> expected = {first + 1860, first + 3720, first + 5580, last};
    EXPECT_EQ(ends, expected);
    float prev = 0;
    for (const Appended& r : series.appended) {
        EXPECT_EQ(r.min, prev);
        EXPECT_EQ(r.max, static_cast<float>(r.end - first));
        prev = r.max;
    }
    // The whole history never ends a period, so there is nothing that would clear the one-shot
    // alerts.
    EXPECT_EQ(series.updates, 0);

    // No new measurements: nothing changes.
    FakeSeries empty;
    CheckAccum b = accum(PERIOD_DAY, false);
    // A value that no computation here would give, to show that a step without data leaves the
    // remembered gap alone.
    b.lastGap = 77;
    AccumLink emptyLink = empty.link();
    EXPECT_FALSE(non_rolling_accum(b, utime(static_cast<int32_t>(now), 0), emptyLink));
    EXPECT_EQ(b.lastRun.sec, 0);
    EXPECT_EQ(b.lastGap, 77);
}

TEST_F(AccumulationSteps, NonRollingRefusalsAndRaces) {
    // The data runs over the end of January, so a complete step closes a month and has a reason to
    // clear the usage.
    const int64_t first = local(2027, 1, 30, 12);
    const int64_t last = local(2027, 2, 1, 1);
    auto fill = [&](FakeSeries& s) {
        for (int64_t t = first; t < last; t += 900) s.add(t, t + 900, 1);
    };
    const utime now(static_cast<int32_t>(last + 3 * 3600), 0);
    {
        // A refused append ends the step at once, done, without clearing.
        FakeSeries series;
        fill(series);
        // The first record is written before the refusal. Clearing after an incomplete step would
        // free the alerts although the closing sum of the month may not be stored.
        series.refuseAppend = 2;
        CheckAccum a = accum(PERIOD_MONTH, false);
        AccumLink link = series.link();
        EXPECT_TRUE(non_rolling_accum(a, now, link));
        EXPECT_EQ(series.appended.size(), 1u);
        EXPECT_EQ(series.updates, 0);
        EXPECT_TRUE(log.has("Error appending new accumulated record"));
    }
    {
        // The alert server updates the object twice meanwhile.
        FakeSeries series;
        fill(series);
        // Select and update are repeated until the update is accepted: two refused tries and a
        // third that works make 3.
        series.staleUpdates = 2;
        CheckAccum a = accum(PERIOD_MONTH, false);
        AccumLink link = series.link();
        EXPECT_TRUE(non_rolling_accum(a, now, link));
        EXPECT_EQ(series.updates, 3);
    }
    {
        // The accumulation was deleted meanwhile.
        FakeSeries series;
        fill(series);
        series.objectGone = true;
        CheckAccum a = accum(PERIOD_MONTH, false);
        AccumLink link = series.link();
        EXPECT_TRUE(non_rolling_accum(a, now, link));
        EXPECT_EQ(series.updates, 0);
    }
    {
        FakeSeries series;
        // A failed read returns false, whereas a refused append above returns true. The loop
        // treats the two differently, as false steps cost no budget.
        series.dataStatus = 7;
        CheckAccum a = accum(PERIOD_MONTH, false);
        AccumLink link = series.link();
        EXPECT_FALSE(non_rolling_accum(a, now, link));
    }
}

// ---- registry and loop ----

std::unique_ptr<tql::select_result_t> object(uint32_t class_, tql::id_t id) {
    auto o = std::make_unique<tql::select_result_t>();
    o->class_ = class_;
    o->id = id;
    return o;
}

// Property 651 says whether the sum is rolling, 307 holds the period and 511 the upper alert
// limit, which is left out if the argument is NaN.
std::unique_ptr<tql::select_result_t> accumObject(tql::id_t id, bool rolling, uint32_t period,
                                                  double alertAbove = kNaN) {
    auto o = object(57, id);
    o->properties[651] = tql::property_boolean_t::create(651, rolling);
    o->properties[307] = std::make_unique<tql::property_enum_t>(307, period, 65561);
    if (!std::isnan(alertAbove))
        o->properties[511] = tql::property_real_t::create(511, alertAbove);
    // Deliberately a uint where a real is read, so that the limit has to come out as not set
    // instead of as 7.
    o->properties[510] = tql::property_uint_t::create(510, 7);
    return o;
}

// Runs the real loop and registry with a clock and a link of the test's own. Tests move time by
// assigning now, and choose how a step ends by putting the id into raising or idle.
struct AccumulationLoop : AccumulationSteps {
    utime now{static_cast<int32_t>(kNow), 0};
    std::vector<std::string> stepped;
    std::set<std::string> raising;
    std::set<std::string> idle;
    // Declared last, so that the members its clock and link refer to exist before it and are
    // destroyed after it.
    Accumulations work{[this] { return now; }, loopLink()};

    // Every step reads the latest record first: the test's link records
    // which accumulation it was and how the step should end.
    AccumLink loopLink() {
        AccumLink l;
        l.latest = [this](const dbms::TSDB_Get_Latest_Data_Record_Data& r) {
            const std::string id = tql::id_t::toString(r.id);
            // Recorded before the throw, so failed attempts show up in stepped too.
            stepped.push_back(id);
            if (raising.count(id) != 0) throw errors::remote_error("refused " + id);
            dbms::Return_TSDB_Get_Latest_Data_Record_Data reply;
            // Status 9 makes the step return false with nothing done. Status 2 lets it go on to
            // the fixed measurement below, so it writes sums and counts as done.
            reply.status = idle.count(id) != 0 ? 9 : 2;
            return reply;
        };
        l.data = [](const dbms::TSDB_Get_Data_Data&) {
            dbms::Return_TSDB_Get_Data_Data reply;
            reply.data.emplace_back(measurement(kNow - 7200, kNow - 3600, 1));
            return reply;
        };
        l.append = [](const dbms::TSDB_Append_Data_Record_Data&) {
            return dbms::Return_TSDB_Append_Data_Record_Data{};
        };
        return l;
    }

    // Sends the given accumulations through the subscription in the shape the pattern asks for:
    // domain, node, group, checks and their accumulations. They are dealt out to the checks in
    // turn: with two checks, the first, third and fifth go to 1.1, the second and fourth to 1.2.
    void deliver(std::vector<std::unique_ptr<tql::select_result_t>> accums,
                 uint32_t checks = 1) {
        auto domain = object(3, {0, 1});
        auto node = object(4, {4, 1});
        auto group = object(22, {22, 1});
        std::vector<std::unique_ptr<tql::select_result_t>> checkObjects;
        for (uint32_t n = 1; n <= checks; ++n) checkObjects.push_back(object(1, {1, n}));
        // The tree is built from the leaves up, because each move empties the pointer it takes
        // from; a check already moved into the group could not be given children this way.
        for (std::size_t i = 0; i < accums.size(); ++i)
            checkObjects[i % checks]->children.push_back(
                deep_ptr<tql::select_result_t>(std::move(accums[i])));
        for (auto& c : checkObjects)
            group->children.push_back(deep_ptr<tql::select_result_t>(std::move(c)));
        node->children.push_back(deep_ptr<tql::select_result_t>(std::move(group)));
        domain->children.push_back(deep_ptr<tql::select_result_t>(std::move(node)));
        // The same number 5 goes into the event, which is how dispatch, given the event alone,
        // finds this subscriber.
        work.subscriber().setInResponse(5);
        queues::event_of<queues::RETURN_TQL_SELECT> result(2, 5);
        result.payload.res.push_back(deep_ptr<tql::select_result_t>(std::move(domain)));
        ASSERT_TRUE(tql::IncrementalSubscriber::dispatch(result));
    }
    void deliverMany(uint32_t n) {
        std::vector<std::unique_ptr<tql::select_result_t>> accums;
        for (uint32_t i = 1; i <= n; ++i) accums.push_back(accumObject({57, i}, true, 5));
        deliver(std::move(accums));
    }
};

TEST_F(AccumulationLoop, RegistryFromTheSubscription) {
    const auto pattern = Accumulations::pattern();
    ASSERT_EQ(pattern->class_, 3u);
    EXPECT_EQ(pattern->flags, 1);
    const auto& node = *pattern->next.at(0);
    EXPECT_EQ(node.class_, 4u);
    const auto& group = *node.next.at(0);
    EXPECT_EQ(group.class_, 22u);
    EXPECT_EQ(group.flags, 1);
    const auto& check = *group.next.at(0);
    EXPECT_EQ(check.class_, 1u);
    ASSERT_EQ(check.where.size(), 1u);
    const auto& leaf = *check.next.at(0);
    EXPECT_EQ(leaf.class_, 57u);
    EXPECT_EQ(leaf.wanted_properties, (std::set<uint32_t>{651, 307, 511, 510, 515, 516}));

    std::vector<std::unique_ptr<tql::select_result_t>> accums;
    accums.push_back(accumObject({57, 10}, true, 5, 99.5));
    accums.push_back(accumObject({57, 2}, false, 3));
    accums.push_back(accumObject({57, 3}, false, 8));  // no such period
    // Without property 651 it is unknown which kind of sum is meant, so the object is dropped with
    // an error, like the one with period 8. The valid ones beside them must still get in.
    auto noRolling = object(57, {57, 4});
    noRolling->properties[307] = std::make_unique<tql::property_enum_t>(307, 1, 65561);
    accums.push_back(std::move(noRolling));
    accums.push_back(accumObject({57, 5}, true, 6));
    deliver(std::move(accums), 2);
    const AccumMap& map = work.check_accums();
    std::vector<std::string> keys;
    for (const auto& [id, a] : map) keys.push_back(tql::id_t::toString(id));
    // The map is ordered by the numbers of the id, not by its text, in which 57.10 would come
    // first. The loop's order of steps rests on this.
    EXPECT_EQ(keys, (std::vector<std::string>{"57.2", "57.5", "57.10"}));
    const CheckAccum& a = map.at({57, 10});
    EXPECT_TRUE(a.rolling);
    EXPECT_EQ(a.period, PERIOD_DAY);
    EXPECT_EQ(a.alertIfAbove, 99.5);
    EXPECT_TRUE(std::isnan(a.warnIfAbove));  // not a real
    EXPECT_TRUE(std::isnan(a.alertIfBelow));
    EXPECT_EQ(a.check, (tql::id_t{1, 1}));
    EXPECT_EQ(map.at({57, 2}).check, (tql::id_t{1, 2}));
    EXPECT_TRUE(log.has("Got 3 check accumulations"));
    int errors = 0;
    // rfind with position 0 tests the start of the line alone, and the comparison adds 1 for each
    // match.
    for (const auto& l : log.lines)
        errors += l.rfind("extract_check_accums got TQL error: ", 0) == 0;
    EXPECT_EQ(errors, 2);

    // A new result keeps the run times of the accumulations that stay.
    work.check_accums().at({57, 10}).lastRun = utime(1234, 0);
    work.check_accums().at({57, 10}).lastGap = 60;
    std::vector<std::unique_ptr<tql::select_result_t>> again;
    // Both kind and period of 57.10 change, yet its run time and gap have to stay; otherwise each
    // update of the subscription would make the accumulations due at once. 57.2 and 57.5 are
    // absent, which deletes them.
    again.push_back(accumObject({57, 10}, false, 4));
    again.push_back(accumObject({57, 11}, true, 5));
    deliver(std::move(again));
    EXPECT_EQ(work.check_accums().size(), 2u);
    EXPECT_EQ(work.check_accums().at({57, 10}).lastRun.sec, 1234);
    EXPECT_EQ(work.check_accums().at({57, 10}).lastGap, 60);
    EXPECT_EQ(work.check_accums().at({57, 10}).period, PERIOD_WEEK);
    EXPECT_EQ(work.check_accums().at({57, 11}).lastRun.sec, 0);
    EXPECT_TRUE(log.has("Updated accumulation (57.10)"));
    EXPECT_TRUE(log.has("Got new accumulation (57.11)"));
    EXPECT_TRUE(log.has("Deleted accumulation (57.2)"));
    EXPECT_TRUE(log.has("Deleted accumulation (57.5)"));
}

TEST_F(AccumulationLoop, EmptyRegistry) {
    EXPECT_FALSE(work.run_accumulation_loop());
    EXPECT_TRUE(log.has("Entering accumulation loop"));
    EXPECT_TRUE(log.has("Exiting accumulation loop, nothing more to do"));
}

TEST_F(AccumulationLoop, BudgetOfFiveSteps) {
    deliverMany(6);
    // True tells the caller that due work remains after the five steps, so that it can call again
    // soon.
    EXPECT_TRUE(work.run_accumulation_loop());
    EXPECT_EQ(stepped, (std::vector<std::string>{"57.1", "57.2", "57.3", "57.4", "57.5"}));
    EXPECT_TRUE(log.has("Exiting accumulation loop, more work awaits us"));
    stepped.clear();
    // 57.6 is the one still due; the other five have lastRun at kNow.
    EXPECT_FALSE(work.run_accumulation_loop());
    EXPECT_EQ(stepped, (std::vector<std::string>{"57.6"}));
    // Due again 1800 s after the loop's time.
    stepped.clear();
    // One second before the first five or the sixth are due, then exactly at the limit, which
    // already counts as due.
    now = utime(static_cast<int32_t>(kNow + 1799), 0);
    EXPECT_FALSE(work.run_accumulation_loop());
    EXPECT_TRUE(stepped.empty());
    now = utime(static_cast<int32_t>(kNow + 1800), 0);
    EXPECT_TRUE(work.run_accumulation_loop());
    EXPECT_EQ(stepped.size(), 5u);
}

TEST_F(AccumulationLoop, StepsThatDidNothingAreFree) {
    deliverMany(7);
    for (const char* id : {"57.2", "57.4", "57.6"}) idle.insert(id);
    // Three idle steps and four that did work: the four stay below the budget of five, so all
    // seven get their turn in one call. If idle steps counted, the call would stop after 57.5.
    EXPECT_FALSE(work.run_accumulation_loop());
    EXPECT_EQ(stepped.size(), 7u);
    // The idle ones stay due, the others are done.
    stepped.clear();
    // An idle step leaves lastRun as it was, so it is due again at the same clock time.
    EXPECT_FALSE(work.run_accumulation_loop());
    EXPECT_EQ(stepped, (std::vector<std::string>{"57.2", "57.4", "57.6"}));
}

TEST_F(AccumulationLoop, FailingStepsNeitherSpinNorStarve) {
    deliverMany(6);
    for (const char* id : {"57.1", "57.2", "57.3", "57.4", "57.5"}) raising.insert(id);
    // Five failures: the budget is spent, but the next pump waits.
    EXPECT_FALSE(work.run_accumulation_loop());
    EXPECT_TRUE(log.has("Error accumulating: refused 57.1"));
    // A failed step does not move lastRun, so the accumulation stays due and no sum is lost.
    EXPECT_EQ(work.check_accums().at({57, 1}).lastRun.sec, 0);
    // The next call goes on after the last one stepped: the sixth runs.
    stepped.clear();
    work.run_accumulation_loop();
    ASSERT_FALSE(stepped.empty());
    // If each call began at the front of the map, the five failing ones would use up the budget
    // every time and 57.6 would never run.
    EXPECT_EQ(stepped.front(), "57.6");
    EXPECT_EQ(work.check_accums().at({57, 6}).lastRun.sec, kNow);
    // A failing one is tried again on the next call, not in the same one.
    std::map<std::string, int> tries;
    for (const auto& s : stepped) ++tries[s];
    for (const auto& [id, n] : tries) EXPECT_EQ(n, 1) << id;
}

}  // namespace
}  // namespace accumulation
