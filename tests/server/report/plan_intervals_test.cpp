// The analysis intervals a report's plan gives over a report period.
#include <gtest/gtest.h>

#include <ctime>
#include <vector>

#include "common/time_zone.h"
#include "plan_fixture.h"
#include "tql/plan_evaluation.h"

namespace {

using namespace reporttest;

// Feeds hand-built plan trees to tql::get_plan_intervals and compares the start and end pairs it
// gives. Expected times are made by localTime in the OWN_ZONE time zone, where tm_isdst = -1
// leaves daylight saving to the conversion. h counts days from the Monday the tests start on, and
// intervalsOf turns the resulting set into plain pairs of seconds.
int64_t localTime(int year, int month, int day, int hour) {
    std::tm b{};
    b.tm_year = year - 1900;
    b.tm_mon = month - 1;
    b.tm_mday = day;
    b.tm_hour = hour;
    b.tm_isdst = -1;
    return mktime_tz(TimeZone(TimeZone::OWN_ZONE), b);
}

utime at(int64_t t) { return utime(static_cast<int32_t>(t), 0); }

using Interval = std::pair<int64_t, int64_t>;

// The set starts with an interval from 1 to 2 that no test expects, so leftovers would show in
// every result. Just the seconds of each utime are kept.
std::vector<Interval> intervalsOf(const tql::select_result_t& plan, int64_t start, int64_t end) {
    tql::IntervalSet set;
    set.add(at(1), at(2));  // cleared first
    tql::get_plan_intervals(set, &plan, at(start), at(end));
    std::vector<Interval> out;
    for (const auto& [s, e] : set.intervals()) out.emplace_back(s.first, e.first);
    return out;
}

// 2026-06-15 is a Monday.
const int64_t kMonNoon = localTime(2026, 6, 15, 12);
const int64_t kWedNoon = localTime(2026, 6, 17, 12);

int64_t h(int day, int hour) { return localTime(2026, 6, 15 + day, hour); }

// The event runs from 08:00 to 17:00 every day; the period cuts the first interval at Monday noon
// and the last at Wednesday noon.
TEST(ReportPlanIntervals, WorkingHoursFromMondayNoonToWednesdayNoon) {
    auto plan = object(classid::Plan);
    addEvent(addPlanner(*plan, classid::DayPlanner, "all"), 8 * 3600, 9 * 3600);
    EXPECT_EQ(
        intervalsOf(*plan, kMonNoon, kWedNoon),
        (std::vector<Interval>{{kMonNoon, h(0, 17)}, {h(1, 8), h(1, 17)}, {h(2, 8), kWedNoon}}));
}

TEST(ReportPlanIntervals, MergesAndSkipsAsThePlanSays) {
    struct Case {
        const char* what;
        std::vector<std::pair<int64_t, int64_t>> events;  // hours
        std::vector<Interval> expected;
    };
    const Case cases[] = {
        {"overlapping", {{8, 4}, {10, 1}}, {{h(0, 8), h(0, 12)}}},
        {"touching", {{8, 2}, {10, 2}}, {{h(0, 8), h(0, 12)}}},
        {"apart", {{8, 1}, {10, 1}}, {{h(0, 8), h(0, 9)}, {h(0, 10), h(0, 11)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto plan = object(classid::Plan);
        auto& day = addPlanner(*plan, classid::DayPlanner, "d");
        for (auto [start, length] : c.events) addEvent(day, start * 3600, length * 3600);
        EXPECT_EQ(intervalsOf(*plan, h(0, 0), h(0, 20)), c.expected);
    }
}

// Only tuesday counts: Monday is skipped for its capital letter and wednesday because its event is
// inactive, so one interval is left in three days.
TEST(ReportPlanIntervals, WeekdaysByLowerCaseNameOnly) {
    auto plan = object(classid::Plan);
    auto& week = add(*plan, object(classid::WeekPlanner));
    addEvent(addPlanner(week, classid::DayPlanner, "tuesday"), 9 * 3600, 3600);
    addEvent(addPlanner(week, classid::DayPlanner, "Monday"), 9 * 3600, 3600);
    addEvent(addPlanner(week, classid::DayPlanner, "wednesday"), 9 * 3600, 3600, false);
    EXPECT_EQ(intervalsOf(*plan, h(0, 0), h(3, 0)), (std::vector<Interval>{{h(1, 9), h(1, 10)}}));
}

TEST(ReportPlanIntervals, EmptyPlanAndAPointAtThePeriodEnd) {
    auto empty = object(classid::Plan);
    EXPECT_TRUE(intervalsOf(*empty, h(0, 0), h(3, 0)).empty());

    auto plan = object(classid::Plan);
    addEvent(addPlanner(*plan, classid::DayPlanner, "d"), 12 * 3600, 3600);
    // The event starts at 12:00, exactly where the period ends, and is kept as an interval of
    // length zero instead of being dropped.
    EXPECT_EQ(intervalsOf(*plan, h(0, 0), h(0, 12)), (std::vector<Interval>{{h(0, 12), h(0, 12)}}));
}

}  // namespace
