/*
 * Builds small plan trees in memory and checks what evaluatePlan reports at chosen instants:
 * whether the plan is down, when that next changes and which event is in force. The helpers create
 * objects, hang them under a parent and set their properties, while the times are offsets from one
 * fixed local midnight. The last tests cover the interval side, where planner windows are
 * collected into an IntervalSet, merged and clipped to a period.
 */
#include "tql/plan_evaluation.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/property.h"
#include "common/time_zone.h"

namespace {

using Result = std::unique_ptr<tql::select_result_t>;

// Property numbers used as keys in the trees. A start time under a day planner counts seconds from
// midnight, whereas for an expected event it is an absolute time.
constexpr uint32_t kName = 51, kStartTime = 305, kDuration = 306, kEndTime = 336, kActive = 502;

Result object(uint32_t classId) {
    auto r = std::make_unique<tql::select_result_t>();
    r->class_ = classId;
    return r;
}

// The parent takes ownership. The returned reference is kept by the tests while siblings are
// added, and its address is later compared with inForce.
tql::select_result_t& add(tql::select_result_t& parent, Result child) {
    parent.children.emplace_back(std::move(child));
    return *parent.children.back();
}

void setDate(tql::select_result_t& r, uint32_t prop, int64_t v) {
    r.properties[prop] = tql::property_ptr(std::make_unique<tql::property_date_t>(prop, v));
}

// Adds a window to a day planner: start 8 * 3600 with duration 2 * 3600 means 08:00 to 10:00.
tql::select_result_t& addEvent(tql::select_result_t& planner, int64_t start, int64_t duration,
                               bool active = true) {
    auto& e = add(planner, object(classid::Event));
    setDate(e, kStartTime, start);
    setDate(e, kDuration, duration);
    e.properties[kActive] =
        tql::property_ptr(std::make_unique<tql::property_boolean_t>(kActive, active));
    return e;
}

// The server's local midnight of the day of t, as the plans count days.
int64_t midnight(int64_t t) {
    const TimeZone own(TimeZone::OWN_ZONE);
    std::tm b{};
    localtime_tz(own, b, t);
    b.tm_hour = b.tm_min = b.tm_sec = 0;
    // By the mktime convention, -1 leaves it to the conversion to find out whether summer time
    // applies at midnight; the flag taken from t may differ on a day when the clocks change.
    b.tm_isdst = -1;
    return mktime_tz(own, b);
}

// Counts from Sunday as 0, which is also the order of kNames.
int weekday(int64_t t) {
    std::tm b{};
    localtime_tz(TimeZone(TimeZone::OWN_ZONE), b, t);
    return b.tm_wday;
}

// Snapped to midnight so that a window's offset can be added to it directly.
const int64_t kDay0 = midnight(1700000000 + 3 * 86400);
const char* const kNames[] = {"sunday",   "monday", "tuesday", "wednesday",
                              "thursday", "friday", "saturday"};

// The cast keeps 32 bits, so test times must stay within the int32_t range.
utime at(int64_t t) { return utime(static_cast<int32_t>(t), 0); }

// A window includes its start and excludes its end: at 08:00 the plan is down, at 10:00 it is up
// again and the next change is tomorrow's 08:00.
TEST(PlanEvaluation, DailyWindowsAreHalfOpen) {
    auto plan = object(classid::Plan);
    addEvent(add(*plan, object(classid::DayPlanner)), 8 * 3600, 2 * 3600);
    struct Case {
        int64_t now;
        bool down;
        int64_t next;
    };
    const Case cases[] = {
        {kDay0 + 9 * 3600, true, kDay0 + 10 * 3600},
        {kDay0 + 8 * 3600, true, kDay0 + 10 * 3600},
        {kDay0 + 10 * 3600, false, kDay0 + 86400 + 8 * 3600},
        {kDay0 + 7 * 3600, false, kDay0 + 8 * 3600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now - kDay0);
        const tql::PlanState s = tql::evaluatePlan(*plan, at(c.now));
        EXPECT_EQ(s.down, c.down);
        EXPECT_EQ(s.next.sec, c.next);
        // A planner window puts the plan down without naming an event.
        EXPECT_EQ(s.inForce, nullptr);
    }
}

// The window runs from 22:00 to 02:00. At 01:00 today's own window is still ahead, so the answer
// depends on looking at the one that began yesterday.
TEST(PlanEvaluation, YesterdaysWindowPastMidnightStillCounts) {
    auto plan = object(classid::Plan);
    addEvent(add(*plan, object(classid::DayPlanner)), 22 * 3600, 4 * 3600);
    const tql::PlanState s = tql::evaluatePlan(*plan, at(kDay0 + 3600));
    EXPECT_TRUE(s.down);
    EXPECT_EQ(s.next.sec, kDay0 + 2 * 3600);
}

TEST(PlanEvaluation, WeeklyWindowsMatchLowerCaseDayNames) {
    // Noon keeps the weekday lookup well away from either midnight.
    const int today = weekday(kDay0 + 12 * 3600);
    auto plan = object(classid::Plan);
    auto& week = add(*plan, object(classid::WeekPlanner));
    auto& day = add(week, object(classid::DayPlanner));
    day.properties[kName] =
        tql::property_ptr(std::make_unique<tql::property_string_t>(kName, kNames[today]));
    addEvent(day, 8 * 3600, 3600);
    auto& capital = add(week, object(classid::DayPlanner));
    // The modulo wraps from Saturday, 6, to Sunday, 0.
    std::string name = kNames[(today + 1) % 7];
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    capital.properties[kName] =
        tql::property_ptr(std::make_unique<tql::property_string_t>(kName, name));
    // This window would fill all of tomorrow. If the capitalised name matched, the next change
    // would be tomorrow's midnight and not next week's 08:00.
    addEvent(capital, 0, 86400);

    EXPECT_TRUE(tql::evaluatePlan(*plan, at(kDay0 + 8 * 3600 + 1)).down);
    // Over today's window: the same time a week later; the capitalised day
    // never matches.
    const tql::PlanState s = tql::evaluatePlan(*plan, at(kDay0 + 12 * 3600));
    EXPECT_FALSE(s.down);
    // The extra hour lands inside the target day even if a clock change has moved its midnight by
    // an hour; midnight() then snaps back to the day's start.
    EXPECT_EQ(s.next.sec, midnight(kDay0 + 7 * 86400 + 3600) + 8 * 3600);
}

TEST(PlanEvaluation, EventsAreInForceUntilTheirEnd) {
    const int64_t now = kDay0 + 12 * 3600;
    auto plan = object(classid::Plan);
    auto& future = add(*plan, object(classid::ExpectedEvent));
    setDate(future, kStartTime, now + 100);
    setDate(future, kEndTime, now + 200);
    auto& off = add(*plan, object(classid::UnexpectedEvent));
    // Were this inactive event counted, it would be in force at now and the first check below
    // would fail.
    setDate(off, kEndTime, now + 50);
    off.properties[kActive] =
        tql::property_ptr(std::make_unique<tql::property_boolean_t>(kActive, false));

    tql::PlanState s = tql::evaluatePlan(*plan, at(now));
    EXPECT_FALSE(s.down);
    EXPECT_EQ(s.next.sec, now + 100);
    s = tql::evaluatePlan(*plan, at(now + 100));
    EXPECT_TRUE(s.down);
    // The event has no active property and still takes effect, so a missing one counts as active.
    EXPECT_EQ(s.inForce, &future);
    EXPECT_EQ(s.next.sec, now + 200);
    EXPECT_FALSE(tql::evaluatePlan(*plan, at(now + 200)).down);
    // With both ends in the past nothing lies ahead, which is reported as utime_never.
    EXPECT_EQ(tql::evaluatePlan(*plan, at(now + 300)).next.sec, utime_never.sec);

    // An unexpected event is in force until its end, whatever its start.
    auto& now_off = add(*plan, object(classid::UnexpectedEvent));
    // The start lies 700 seconds after the end, so an evaluation that heeded it would never find
    // the event in force.
    setDate(now_off, kStartTime, now + 1000);
    setDate(now_off, kEndTime, now + 300);
    s = tql::evaluatePlan(*plan, at(now));
    EXPECT_TRUE(s.down);
    EXPECT_EQ(s.inForce, &now_off);
    // Taken out while still listed, it is passed over.
    EXPECT_FALSE(tql::evaluatePlan(*plan, at(now), &now_off).down);
}

TEST(PlanEvaluation, TouchingWindowsMergeIntoOne) {
    auto plan = object(classid::Plan);
    addEvent(add(*plan, object(classid::DayPlanner)), 9 * 3600, 3600);
    addEvent(add(*plan, object(classid::DayPlanner)), 10 * 3600, 3600);
    const tql::PlanState s = tql::evaluatePlan(*plan, at(kDay0 + 9 * 3600 + 1800));
    EXPECT_TRUE(s.down);
    // At 09:30 the next change is 11:00; 10:00 is no change, since the second window begins there.
    EXPECT_EQ(s.next.sec, kDay0 + 11 * 3600);
    // An inactive event is no window at all.
    auto quiet = object(classid::Plan);
    addEvent(add(*quiet, object(classid::DayPlanner)), 9 * 3600, 3600, false);
    EXPECT_FALSE(tql::evaluatePlan(*quiet, at(kDay0 + 9 * 3600)).down);
    EXPECT_EQ(tql::evaluatePlan(*quiet, at(kDay0)).next.sec, utime_never.sec);
}

TEST(PlanIntervals, PlannersOnlyAndClippedToThePeriod) {
    auto plan = object(classid::Plan);
    addEvent(add(*plan, object(classid::DayPlanner)), 8 * 3600, 2 * 3600);
    tql::IntervalSet set;
    // The period runs from 09:00 to 09:00 the next day, so the two windows of 08:00 to 10:00 are
    // cut to 09:00-10:00 and 08:00-09:00.
    tql::get_plan_intervals(set, plan.get(), at(kDay0 + 9 * 3600), at(kDay0 + 86400 + 9 * 3600));
    ASSERT_EQ(set.size(), 2u);
    // In an interval, first is the start and second the end; the inner first is the seconds.
    EXPECT_EQ(set.intervals().begin()->first.first, kDay0 + 9 * 3600);
    EXPECT_EQ(std::prev(set.intervals().end())->second.first, kDay0 + 86400 + 9 * 3600);

    // A single event directly under the plan is enough to make the collection throw.
    add(*plan, object(classid::UnexpectedEvent));
    try {
        tql::get_plan_intervals(set, plan.get(), at(kDay0), at(kDay0 + 86400));
        ADD_FAILURE() << "accepted an event";
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.text(), "Illegal subclass of Plan");
    }
}

TEST(PlanIntervals, AddMergesOverlapsAndTouchesClipKeepsEdges) {
    tql::IntervalSet set;
    set.add(at(10), at(20));
    set.add(at(30), at(40));
    // Touches both neighbours, so 10-20 and 30-40 become one interval, 10-40.
    set.add(at(20), at(30));
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set.intervals().begin()->second.first, 40);
    // An empty interval is kept as a point, hence the size of 2 below.
    set.add(at(50), at(50));
    // Overlaps 10-40 and moves its start to 5.
    set.add(at(5), at(12));
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(set.intervals().begin()->first.first, 5);
    // An interval ending exactly at the period start stays (as a point).
    set.clip(at(40), at(50));
    // 5-40 has shrunk to the point 40, and the point 50 sits on the other edge.
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set.intervals().begin()->first.first, 40);
    // Both points now lie outside the period, one on each side.
    set.clip(at(41), at(49));
    EXPECT_TRUE(set.empty());
}

}  // namespace
