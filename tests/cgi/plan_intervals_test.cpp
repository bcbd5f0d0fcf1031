// Plan windows in the server's own zone, Europe/Berlin here (set before the
// first zone value of the process saves it), with the two changes of 2026.
#include "cgi/plan_intervals.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "tests/cgi/object_builder.h"

namespace {

using test::O;

// The initialiser runs before main, so TZ is set before a test calls own(). OnePlan asserts the
// flag, since the expected UTC times hold in this zone alone.
const bool kBerlin = ::setenv("TZ", "Europe/Berlin", 1) == 0;

// Built on the first call and not at start-up, so that the zone is read after kBerlin has set TZ.
const TimeZone& own() {
    static const TimeZone zone(TimeZone::OWN_ZONE);
    return zone;
}

// timegm reads the fields as UTC whatever TZ says, and carries values out of range: utc(2026, 1,
// 19, -1) is 18 January 23:00 UTC, which is midnight of the 19th in Berlin winter time.
int64_t utc(int year, int month, int day, int hour = 0, int minute = 0) {
    std::tm broken{};
    broken.tm_year = year - 1900;
    broken.tm_mon = month - 1;
    broken.tm_mday = day;
    broken.tm_hour = hour;
    broken.tm_min = minute;
    return timegm(&broken);
}

// Here start is an offset in seconds from local midnight, whereas event() below takes points in
// time.
O entry(const std::string& id, int64_t start, int64_t duration, bool active = true) {
    O e("Event", id);
    e.boolean("active", active).time("startTime", start).time("duration", duration);
    return e;
}
O day(O&& e) { return std::move(O("DayPlanner").child(std::move(e))); }
O week(const std::string& name, O&& e) {
    return std::move(
        O("WeekPlanner").child(std::move(O("DayPlanner").text("name", name).child(std::move(e)))));
}
// Only an ExpectedEvent gets a startTime; for another class the start argument is dropped, so an
// UnexpectedEvent here has just an end.
O event(const std::string& className, const std::string& id, int64_t start, int64_t end,
        bool active = true) {
    O e(className, id);
    e.boolean("active", active).time("endTime", end);
    if (className == "ExpectedEvent") e.time("startTime", start);
    return e;
}
O plan(O&& child) { return std::move(O("Plan").child(std::move(child))); }

std::unique_ptr<tqlquery::Object> object(O&& builder) {
    return std::make_unique<tqlquery::Object>(builder.message());
}

constexpr int64_t h = 3600;

// When inEffect is true, time is the end of the window; when it is false, time is the next start,
// or kEndOfTime if none is ahead. plan is a function, so the tree is built when its case runs.
struct PlanCase {
    const char* name;
    std::function<O()> plan;
    int64_t t;
    bool inEffect;
    int64_t time;
    const char* entry;  // id of the deciding entry, "" for none
};

// 2026-01-12 is a Monday in winter time (UTC+1); 2026-03-29 and
// 2026-10-25 are the Sundays of the clock changes.
const PlanCase kPlanCases[] = {
    {"day window covers its middle", [] { return plan(day(entry("e", 8 * h, 2 * h))); },
     utc(2026, 1, 12, 8), true, utc(2026, 1, 12, 9), "e"},
    {"day window ending at t is tomorrow's", [] { return plan(day(entry("e", 8 * h, 2 * h))); },
     utc(2026, 1, 12, 9), false, utc(2026, 1, 13, 7), ""},
    {"day window starting at t covers t", [] { return plan(day(entry("e", 8 * h, 2 * h))); },
     utc(2026, 1, 12, 7), true, utc(2026, 1, 12, 9), "e"},
    {"day window ahead is the next start", [] { return plan(day(entry("e", 8 * h, 2 * h))); },
     utc(2026, 1, 12, 6), false, utc(2026, 1, 12, 7), ""},
    {"yesterday's window past midnight is not seen",
     [] { return plan(day(entry("e", 22 * h, 4 * h))); }, utc(2026, 1, 12, 0), false,
     utc(2026, 1, 12, 21), ""},
    {"inactive entry is skipped", [] { return plan(day(entry("e", 8 * h, 2 * h, false))); },
     utc(2026, 1, 12, 8), false, cgi::kEndOfTime, ""},
    {"earliest candidate wins",
     [] {
         // The later window is listed first, so the answer cannot come from the order of the
         // children. At 12:00 local time the candidates are 14:00 and 20:00, and 14:00 is 13:00
         // UTC.
         return std::move(
             O("Plan").child(day(entry("late", 20 * h, h))).child(day(entry("soon", 14 * h, h))));
     },
     utc(2026, 1, 12, 11), false, utc(2026, 1, 12, 13), ""},
    {"weekday name compared exactly", [] { return plan(week("Monday", entry("e", 8 * h, 2 * h))); },
     utc(2026, 1, 12, 8), false, cgi::kEndOfTime, ""},
    {"weekday window covers t", [] { return plan(week("monday", entry("e", 8 * h, 2 * h))); },
     utc(2026, 1, 12, 8), true, utc(2026, 1, 12, 9), "e"},
    {"today's ended weekday window is next week's",
     [] { return plan(week("monday", entry("e", 8 * h, 2 * h))); }, utc(2026, 1, 12, 11), false,
     utc(2026, 1, 19, 7), ""},
    {"another weekday ahead", [] { return plan(week("wednesday", entry("e", 8 * h, 2 * h))); },
     utc(2026, 1, 12, 11), false, utc(2026, 1, 14, 7), ""},
    {"date window ahead",
     [] {
         return plan(std::move(
             O("DatePlanner").time("date", utc(2026, 1, 19, -1)).child(entry("e", 8 * h, h))));
     },
     utc(2026, 1, 12, 11), false, utc(2026, 1, 19, 7), ""},
    {"passed date window gives nothing",
     [] {
         // Unlike a weekday, a date does not come round again, so once its window is over
         // kEndOfTime remains.
         return plan(std::move(
             O("DatePlanner").time("date", utc(2026, 1, 5, -1)).child(entry("e", 8 * h, h))));
     },
     utc(2026, 1, 12, 11), false, cgi::kEndOfTime, ""},
    {"expected event ahead",
     [] { return plan(event("ExpectedEvent", "x", utc(2026, 2, 1), utc(2026, 2, 2))); },
     utc(2026, 1, 12), false, utc(2026, 2, 1), ""},
    {"expected event ending at t",
     [] { return plan(event("ExpectedEvent", "x", utc(2026, 1, 1), utc(2026, 1, 12))); },
     utc(2026, 1, 12), false, cgi::kEndOfTime, ""},
    {"unexpected event starting later is in effect already",
     [] { return plan(event("UnexpectedEvent", "u", 0, utc(2026, 2, 2))); }, utc(2026, 1, 12), true,
     utc(2026, 2, 2), "u"},
    {"inactive unexpected event is skipped",
     [] { return plan(event("UnexpectedEvent", "u", 0, utc(2026, 2, 2), false)); },
     utc(2026, 1, 12), false, cgi::kEndOfTime, ""},
    // Offsets count seconds from local midnight: on the short day 08:00
    // after midnight CET reads 09:00 CEST.
    {"spring change day", [] { return plan(day(entry("e", 8 * h, 2 * h))); }, utc(2026, 3, 29, 7),
     true, utc(2026, 3, 29, 9), "e"},
    // Tomorrow is 86400 seconds on, not the same wall clock time.
    {"tomorrow across the spring change", [] { return plan(day(entry("e", 8 * h, 2 * h))); },
     utc(2026, 3, 28, 9), false, utc(2026, 3, 29, 7), ""},
    {"autumn change day", [] { return plan(day(entry("e", 8 * h, 2 * h))); }, utc(2026, 10, 25, 5),
     false, utc(2026, 10, 25, 6), ""},
    {"weekday across the autumn change",
     [] { return plan(week("sunday", entry("e", 8 * h, 2 * h))); }, utc(2026, 10, 24, 12), false,
     utc(2026, 10, 25, 6), ""},
};

TEST(PlanIntervals, OnePlan) {
    ASSERT_TRUE(kBerlin);
    for (const PlanCase& c : kPlanCases) {
        SCOPED_TRACE(c.name);
        auto p = object(c.plan());
        cgi::plan_interval_t result;
        // entry starts out non-null, so a call that finds no window in effect has to clear it: the
        // nullptr check below would fail if get_plan_intervals left the field alone.
        result.entry = p.get();
        cgi::get_plan_intervals(result, p.get(), c.t, own());
        EXPECT_EQ(result.in_effect, c.inEffect);
        EXPECT_EQ(result.time, c.time);
        if (*c.entry == 0) {
            EXPECT_EQ(result.entry, nullptr);
        } else {
            ASSERT_NE(result.entry, nullptr);
            EXPECT_EQ(result.entry->id(), c.entry);
        }
    }
}

// Bad data ends in one of two exceptions: a child class that a Plan cannot hold gives EFatal, an
// Event without its duration gives objecterror. Neither ends the process, unlike the wrong
// arguments in the death test below.
TEST(PlanIntervals, ServerDataFaultsRaise) {
    auto odd = object(plan(O("NodeView")));
    cgi::plan_interval_t result;
    try {
        cgi::get_plan_intervals(result, odd.get(), utc(2026, 1, 12), own());
        ADD_FAILURE() << "no exception";
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), "Illegal subclass of Plan");
    }
    O incomplete("Event", "e");
    incomplete.boolean("active", true).time("startTime", 0);
    auto missing = object(plan(day(std::move(incomplete))));
    EXPECT_THROW(cgi::get_plan_intervals(result, missing.get(), utc(2026, 1, 12), own()),
                 errors::objecterror);
}

// EXPECT_DEATH runs its statement in a child process and matches the text against what that writes
// to stderr, so the test itself goes on. A Node in place of a Plan and a null pointer meet the
// same assertion.
TEST(PlanIntervalsDeathTest, APlanOfAnotherClassIsOurFault) {
    auto notPlan = object(O("Node"));
    cgi::plan_interval_t result;
    EXPECT_DEATH(cgi::get_plan_intervals(result, notPlan.get(), 0, own()),
                 "Assertion failed: get_plan_intervals: illegal plan parameter");
    EXPECT_DEATH(cgi::get_plan_intervals(result, nullptr, 0, own()), "illegal plan parameter");
}

// One result serves all calls, so each call has to overwrite what the one before left. At 09:30
// local time the window from 9 to 10 meets the one from 10 to 11, which gives an end of 11:00, or
// 10:00 UTC; the plan at 20:00 stands first in the list and adds nothing.
TEST(PlanIntervals, CombinedPlans) {
    auto first = object(plan(day(entry("nine", 9 * h, h))));
    auto second = object(plan(day(entry("ten", 10 * h, h))));
    auto later = object(plan(day(entry("late", 20 * h, h))));
    auto always = object(plan(day(entry("always", 0, 24 * h))));
    cgi::plan_interval_t result;

    // Windows that meet make one window with the last plan's entry.
    cgi::get_combined_plan_interval(result, {later.get(), first.get(), second.get()},
                                    utc(2026, 1, 12, 8, 30), own());
    EXPECT_TRUE(result.in_effect);
    EXPECT_EQ(result.time, utc(2026, 1, 12, 10));
    ASSERT_NE(result.entry, nullptr);
    EXPECT_EQ(result.entry->id(), "ten");

    cgi::get_combined_plan_interval(result, {later.get(), second.get()}, utc(2026, 1, 12, 8),
                                    own());
    EXPECT_FALSE(result.in_effect);

    // A whole-day window extends a day per pass until the passes run out.
    cgi::get_combined_plan_interval(result, {always.get()}, utc(2026, 1, 12, 8), own());
    EXPECT_TRUE(result.in_effect);
    EXPECT_EQ(result.time, cgi::kEndOfTime);
    // in_effect does not imply an entry: here a window is in effect and entry is null, so a caller
    // has to test the pointer before using it.
    EXPECT_EQ(result.entry, nullptr);

    // An empty list of plans counts as not in effect, although the call before left in_effect
    // true.
    cgi::get_combined_plan_interval(result, {}, utc(2026, 1, 12, 8), own());
    EXPECT_FALSE(result.in_effect);
}

}  // namespace
