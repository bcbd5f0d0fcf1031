// The calendar rules under the zone of TZ: every run of this program has
// another zone (UTC, Europe/Berlin, America/New_York, Australia/Lord_Howe).
// Times are written as local wall-clock texts, so one table holds in every
// zone; its dates include each zone's daylight-saving changes of 2026.
#include "server/report/schedule.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/errors.h"
#include "common/property.h"
#include "common/time_text.h"
#include "log_capture.h"

namespace {

// Built on first use and kept for the whole run, so a change of TZ after that has no effect on it.
const TimeZone& own() {
    static const TimeZone zone(TimeZone::OWN_ZONE);
    return zone;
}

// Compared with literal names further down, so TZ must hold exactly those names. An unset TZ gives
// an empty string.
std::string zoneName() {
    const char* tz = std::getenv("TZ");
    return tz ? tz : "";
}

// Turns "2026-06-10 05:00:00" into seconds, read as wall-clock time in the zone of this run. A
// malformed text fails the test but does not stop it.
int64_t local(const std::string& text) {
    std::tm b{};
    EXPECT_EQ(std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &b.tm_year, &b.tm_mon, &b.tm_mday,
                          &b.tm_hour, &b.tm_min, &b.tm_sec),
              6)
        << text;
    // A tm counts years from 1900 and months from 0, so 2026-06 becomes 126 and 5.
    b.tm_year -= 1900;
    b.tm_mon -= 1;
    // Leaves it to the zone's rules whether daylight-saving time applies; a fixed 0 or 1 would
    // shift half of the table by the zone's offset.
    b.tm_isdst = -1;
    return mktime_tz(own(), b);
}

// The way back from local(). Results are compared as texts, because the seconds differ from zone
// to zone while the wall-clock time does not.
std::string text(int64_t t) { return time2str(t, own()); }

// One call of calc_next_generation_time with its expected result, both times in wall-clock form.
struct NextCase {
    const char* what;
    // 0 is never, 1 daily, 2 weekly, 3 on a day of the month, 4 on the last day of the month, 5
    // quarterly.
    int32_t recurrence;
    // Seconds after local midnight; 6 * 3600 is 06:00.
    int64_t timeOfDay;
    // Its meaning follows the recurrence: for 2 a weekday from 0 (Monday) to 6 (Sunday), for 3 a
    // day of the month. The daily, last-day and quarterly rows leave it at 0.
    int32_t day;
    const char* last;
    const char* expected;  // null: no recurrence
};

// A last generation exactly at the set time moves to the next day. Day 31 from April runs over
// into May 1, and the last day of the month resolves to the first of the following month at the
// given time. The quarter is taken from the date of the last generation: March 31 23:00 leads to
// April 1, but April 1 00:30 already leads to July 1.
const NextCase kNext[] = {
    {"day before the time", 1, 6 * 3600, 0, "2026-06-10 05:00:00", "2026-06-10 06:00:00"},
    {"day at the time", 1, 6 * 3600, 0, "2026-06-10 06:00:00", "2026-06-11 06:00:00"},
    {"day into Berlin's spring change", 1, 6 * 3600, 0, "2026-03-28 07:00:00",
     "2026-03-29 06:00:00"},
    {"day into New York's spring change", 1, 6 * 3600, 0, "2026-03-07 07:00:00",
     "2026-03-08 06:00:00"},
    {"day into Lord Howe's autumn change", 1, 6 * 3600, 0, "2026-04-04 07:00:00",
     "2026-04-05 06:00:00"},
    {"day into Lord Howe's spring change", 1, 6 * 3600, 0, "2026-10-03 07:00:00",
     "2026-10-04 06:00:00"},
    {"day into Berlin's autumn change", 1, 6 * 3600, 0, "2026-10-24 07:00:00",
     "2026-10-25 06:00:00"},
    {"day into New York's autumn change", 1, 6 * 3600, 0, "2026-10-31 07:00:00",
     "2026-11-01 06:00:00"},
    {"day at midnight", 1, 0, 0, "2026-06-10 00:00:00", "2026-06-11 00:00:00"},
    {"friday from a wednesday", 2, 6 * 3600, 4, "2026-06-10 10:00:00", "2026-06-12 06:00:00"},
    {"friday from a friday after the time", 2, 6 * 3600, 4, "2026-06-12 07:00:00",
     "2026-06-19 06:00:00"},
    {"friday from a friday before the time", 2, 6 * 3600, 4, "2026-06-12 05:00:00",
     "2026-06-12 06:00:00"},
    {"monday from a sunday", 2, 6 * 3600, 0, "2026-06-14 10:00:00", "2026-06-15 06:00:00"},
    {"monday from a monday after the time", 2, 6 * 3600, 0, "2026-06-15 10:00:00",
     "2026-06-22 06:00:00"},
    {"sunday from a monday", 2, 6 * 3600, 6, "2026-06-15 10:00:00", "2026-06-21 06:00:00"},
    {"friday across Berlin's spring change", 2, 6 * 3600, 4, "2026-03-27 07:00:00",
     "2026-04-03 06:00:00"},
    {"month day later this month", 3, 6 * 3600, 15, "2026-04-10 10:00:00", "2026-04-15 06:00:00"},
    {"month day passed this month", 3, 6 * 3600, 15, "2026-04-20 10:00:00", "2026-05-15 06:00:00"},
    {"month day 31 in april rolls over", 3, 6 * 3600, 31, "2026-04-20 10:00:00",
     "2026-05-01 06:00:00"},
    {"month day 0 is the first", 3, 6 * 3600, 0, "2026-04-20 10:00:00", "2026-05-01 06:00:00"},
    {"month day across a change", 3, 6 * 3600, 1, "2026-03-20 10:00:00", "2026-04-01 06:00:00"},
    {"last day of month", 4, 6 * 3600, 0, "2026-04-20 10:00:00", "2026-05-01 06:00:00"},
    {"last day of december", 4, 6 * 3600, 0, "2026-12-31 23:00:00", "2027-01-01 06:00:00"},
    {"quarter from november", 5, 6 * 3600, 0, "2026-11-15 10:00:00", "2027-01-01 06:00:00"},
    {"quarter from february", 5, 6 * 3600, 0, "2026-02-01 10:00:00", "2026-04-01 06:00:00"},
    {"quarter from its last evening", 5, 6 * 3600, 0, "2026-03-31 23:00:00", "2026-04-01 06:00:00"},
    {"quarter from its first night", 5, 6 * 3600, 0, "2026-04-01 00:30:00", "2026-07-01 06:00:00"},
    {"never", 0, 6 * 3600, 0, "2026-04-01 00:30:00", nullptr},
};

TEST(NextGeneration, FollowsTheRecurrenceAtTheLocalTimeOfDay) {
    for (const NextCase& c : kNext) {
        SCOPED_TRACE(std::string(c.what) + " in " + zoneName());
        const int64_t last = local(c.last);
        const int64_t next =
            reporter::calc_next_generation_time(last, c.recurrence, c.timeOfDay, c.day, own());
        // The result 0 means that no further generation is due. The check against last must be
        // skipped, as 0 lies before it.
        if (c.expected == nullptr) {
            EXPECT_EQ(next, 0);
            continue;
        }
        EXPECT_EQ(text(next), c.expected);
        // A result equal to last would make the same generation due again.
        EXPECT_GT(next, last);
    }
}

// A month day below the valid range is corrected and logged with its stored value, while the valid
// day 2 must leave the log empty.
TEST(NextGeneration, LogsACorrectedMonthDay) {
    reporttest::LogCapture log;
    reporter::calc_next_generation_time(local("2026-04-20 10:00:00"), 3, 0, -3, own());
    EXPECT_TRUE(log.has("Corrected old frequency=-3"));
    log.lines.clear();
    reporter::calc_next_generation_time(local("2026-04-20 10:00:00"), 3, 0, 2, own());
    EXPECT_TRUE(log.lines.empty());
}

// Settings come from storage and may hold anything. Each bad value has to end in an EFatal, as a
// date worked out from it could be wrong without notice.
TEST(NextGeneration, RefusesStoredSettingsItCannotSchedule) {
    const int64_t last = local("2026-04-20 10:00:00");
    // The values next to the known range of 0 to 5, and one further out.
    for (int32_t recurrence : {-1, 6, 9}) {
        try {
            reporter::calc_next_generation_time(last, recurrence, 0, 0, own());
            ADD_FAILURE() << "scheduled recurrence " << recurrence;
        } catch (const error::EFatal& e) {
            EXPECT_EQ(e.text(), "Unknown recurrence " + std::to_string(recurrence));
        }
    }
    // A week day that names no weekday (stored as 2147483647, it moved the
    // date past what the calendar composes).
    for (int32_t day : {-1, 7, 2147483647}) {
        try {
            reporter::calc_next_generation_time(last, 2, 3600, day, own());
            ADD_FAILURE() << "scheduled week day " << day;
        } catch (const error::EFatal& e) {
            EXPECT_EQ(e.text(), "Week day out of range: " + std::to_string(day));
        }
    }
    // A time of day outside the day would fall behind the last generation.
    for (int64_t timeOfDay : {int64_t{-1}, int64_t{86400}, int64_t{-10 * 86400}})
        EXPECT_THROW(reporter::calc_next_generation_time(last, 1, timeOfDay, 0, own()),
                     error::EFatal);
}

// A Report's settings as a fetched object.
class ReportObject {
  public:
    // Property 500 is required by resolveIssue, so a new object starts with a valid one and tests
    // add just what they are about.
    ReportObject() { setEnum(500, 1, reporter::kReportTypeEnum); }

    // Replaces any earlier property of the same id, which lets a test change one setting and
    // resolve again. The type is passed in so that a wrong one can be stored on purpose.
    void setEnum(uint32_t id, uint32_t value, uint32_t type) {
        r.properties[id] = tql::property_ptr(new tql::property_enum_t(id, value, type));
    }
    void setBool(uint32_t id, bool value) {
        r.properties[id] = tql::property_ptr(tql::property_boolean_t::create(id, value));
    }
    // Stores a property that is present but null. It is an enum of the period type whatever the
    // id, so it also serves for flags.
    void setNull(uint32_t id) {
        auto p = std::make_unique<tql::property_enum_t>(id, 0, reporter::kReportPeriodEnum);
        p->is_null = true;
        r.properties[id] = tql::property_ptr(std::move(p));
    }
    void setString(uint32_t id, const std::string& value) {
        r.properties[id] = tql::property_ptr(tql::property_string_t::create(id, value));
    }
    void setDate(uint32_t id, int64_t value) {
        r.properties[id] = tql::property_ptr(tql::property_date_t::create(id, value));
    }
    void period(uint32_t code) { setEnum(307, code, reporter::kReportPeriodEnum); }

    // Starts from fresh settings on each call, so nothing of an earlier resolve can hide a value
    // that was not set.
    reporter::IssueSettings resolve(const std::string& at) {
        reporter::IssueSettings s;
        reporter::Report::resolveIssue(r, local(at), s, own());
        return s;
    }

    tql::select_result_t r;
};

// The end is the first moment after the period, so it is compared with start plus length.
struct PeriodCase {
    const char* what;
    uint32_t period;
    const char* at;
    const char* start;
    const char* end;
};

// Weeks run from Monday to Monday, and last week means the last complete one: Sunday June 14 gives
// June 1 to 8, while Monday June 15 at 00:00 already gives June 8 to 15. The quarter before
// February 2026 starts in October 2025.
const PeriodCase kPeriods[] = {
    {"yesterday", 1, "2026-06-10 10:00:00", "2026-06-09 00:00:00", "2026-06-10 00:00:00"},
    {"yesterday at new year", 1, "2026-01-01 10:00:00", "2025-12-31 00:00:00",
     "2026-01-01 00:00:00"},
    {"last week on a sunday", 2, "2026-06-14 10:00:00", "2026-06-01 00:00:00",
     "2026-06-08 00:00:00"},
    {"last week on a monday", 2, "2026-06-15 00:00:00", "2026-06-08 00:00:00",
     "2026-06-15 00:00:00"},
    {"last month", 3, "2026-06-10 10:00:00", "2026-05-01 00:00:00", "2026-06-01 00:00:00"},
    {"last month over a change", 3, "2026-04-15 10:00:00", "2026-03-01 00:00:00",
     "2026-04-01 00:00:00"},
    {"last month in january", 3, "2026-01-15 10:00:00", "2025-12-01 00:00:00",
     "2026-01-01 00:00:00"},
    {"last year", 4, "2026-02-10 10:00:00", "2025-01-01 00:00:00", "2026-01-01 00:00:00"},
    {"last quarter in february", 6, "2026-02-10 10:00:00", "2025-10-01 00:00:00",
     "2026-01-01 00:00:00"},
    {"last quarter in november", 6, "2026-11-10 10:00:00", "2026-07-01 00:00:00",
     "2026-10-01 00:00:00"},
};

TEST(ResolveIssue, ComposesThePeriodsOnLocalMidnights) {
    for (const PeriodCase& c : kPeriods) {
        SCOPED_TRACE(std::string(c.what) + " in " + zoneName());
        ReportObject report;
        report.period(c.period);
        const reporter::IssueSettings s = report.resolve(c.at);
        EXPECT_TRUE(s.periodic);
        EXPECT_EQ(text(s.periodStart), c.start);
        EXPECT_EQ(text(s.periodStart + s.periodLength), c.end);
    }
}

TEST(ResolveIssue, YesterdayAndLastWeekKeepTheirFixedLengthAcrossAChange) {
    // The day of each zone's spring change, and the week holding it.
    const std::string zone = zoneName();
    // UTC has no change and shares Berlin's date; the expectations of a fixed length hold there as
    // well.
    const char* changeDay = zone == "America/New_York"      ? "2026-03-08"
                            : zone == "Australia/Lord_Howe" ? "2026-10-04"
                                                            : "2026-03-29";
    ReportObject report;
    report.period(1);
    // Noon lies after the change, so adding 86400 seconds lands on noon of the following day.
    const std::string dayAfter = text(local(std::string(changeDay) + " 12:00:00") + 86400);
    const reporter::IssueSettings day = report.resolve(dayAfter);
    EXPECT_EQ(text(day.periodStart), std::string(changeDay) + " 00:00:00");
    // Still 24 hours, although the local day is shorter. In Berlin the period therefore ends at
    // 01:00 of March 30 by the wall clock.
    EXPECT_EQ(day.periodLength, 86400);

    report.period(2);
    const reporter::IssueSettings week =
        report.resolve(text(local(std::string(changeDay) + " 12:00:00") + 8 * 86400));
    EXPECT_EQ(week.periodLength, 604800);

    // The month holding the change has its true length.
    report.period(3);
    // The first eight characters keep the trailing dash, as in "2026-03-", ready for a day to be
    // added.
    const std::string month = std::string(changeDay).substr(0, 8);
    // Forty days after the first always fall in the following month (March 1 leads to April 10),
    // so last month is the one with the change.
    const reporter::IssueSettings m =
        report.resolve(text(local(month + "01 12:00:00") + 40 * 86400));
    EXPECT_EQ(text(m.periodStart), month + "01 00:00:00");
    // The time the clock skips in spring: half an hour on Lord Howe, an hour in Berlin and New
    // York. March in Berlin has 31 * 86400 - 3600 seconds, which leaves 82800 over whole days.
    const int64_t shift = zone == "UTC" ? 0 : zone == "Australia/Lord_Howe" ? 1800 : 3600;
    EXPECT_EQ(m.periodLength % 86400, shift == 0 ? 0 : 86400 - shift);
}

// Without any period property the settings are not periodic and both values stay 0. Code 5 counts
// from 0 up to the given moment, so its length equals that moment.
TEST(ResolveIssue, AllTimeNoPeriodAndAnExplicitPeriod) {
    ReportObject report;
    reporter::IssueSettings s = report.resolve("2026-06-10 10:00:00");
    EXPECT_FALSE(s.periodic);
    EXPECT_EQ(s.periodStart, 0);
    EXPECT_EQ(s.periodLength, 0);

    report.period(5);
    s = report.resolve("2026-06-10 10:00:00");
    EXPECT_TRUE(s.periodic);
    EXPECT_EQ(s.periodStart, 0);
    EXPECT_EQ(s.periodLength, local("2026-06-10 10:00:00"));

    // A null period code counts as none, and the start in 305 and the length in 306 are taken as
    // they are.
    report.setNull(307);
    report.setDate(305, 1000);
    report.setDate(306, 3600);
    s = report.resolve("2026-06-10 10:00:00");
    EXPECT_TRUE(s.periodic);
    EXPECT_EQ(s.periodStart, 1000);
    EXPECT_EQ(s.periodLength, 3600);
}

// A flag is cleared by nothing but a stored boolean false; absent, null and mistyped values leave
// it on. Code that reads these settings must not take a missing property for off.
TEST(ResolveIssue, FlagsCountAsSetUnlessStoredFalse) {
    ReportObject report;
    reporter::IssueSettings s = report.resolve("2026-06-10 10:00:00");
    EXPECT_EQ(s.reportType, 1);
    EXPECT_TRUE(s.graphs);
    EXPECT_TRUE(s.summary);
    EXPECT_TRUE(s.incidents);
    EXPECT_EQ(s.hideLevel, 0xffffffffu);
    EXPECT_EQ(s.hideThreshold, 0.0);

    report.setBool(332, false);
    report.setNull(331);
    // Switching these three off must not touch the summary or the incidents, which are checked
    // below.
    for (uint32_t id : {504u, 505u, 506u}) report.setBool(id, false);
    report.setString(335, "yes");  // mistyped: counts as set
    report.setString(337, "3");    // mistyped: all bits
    report.r.properties[338] = tql::property_ptr(tql::property_real_t::create(338, 99.5));
    s = report.resolve("2026-06-10 10:00:00");
    EXPECT_FALSE(s.graphs);
    EXPECT_TRUE(s.summary);
    EXPECT_TRUE(s.incidents);
    EXPECT_EQ(s.hideLevel, 0xffffffffu);
    EXPECT_EQ(s.hideThreshold, 99.5);

    // The same two ids with their proper types now take effect: the flag goes off and the level
    // becomes 2 instead of all bits.
    report.setBool(335, false);
    report.r.properties[337] = tql::property_ptr(tql::property_uint_t::create(337, 2));
    s = report.resolve("2026-06-10 10:00:00");
    EXPECT_FALSE(s.incidents);
    EXPECT_EQ(s.hideLevel, 2u);
}

TEST(ResolveIssue, LogsItsSettingsWhenDebugging) {
    reporttest::LogCapture log;
    ReportObject report;
    report.setBool(332, false);
    report.period(1);
    // With an empty mask nothing may be logged. The same call with 0x1000 then gives the three
    // lines, so the mask alone makes the difference.
    setLogMask(0);
    report.resolve("2026-06-10 10:00:00");
    EXPECT_TRUE(log.lines.empty());
    setLogMask(0x1000);
    report.resolve("2026-06-10 10:00:00");
    setLogMask(0xffffffffu);
    // The level shows its default of all 32 bits, 4294967295, because the object has no 337.
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "Summary: 1, graph: 0", "Level: 4294967295",
                             "Time interval: 2026-06-09 00:00:00 to 2026-06-10 00:00:00"}));
}

// Two kinds of failure are kept apart: an unknown period code gives an EFatal, a property of the
// wrong enum type or a missing report type gives an errors::tql.
TEST(ResolveIssue, BadPeriodsFailThisGenerationOnly) {
    ReportObject report;
    // Codes 1 to 6 are known, so 0 and 7 are the nearest values outside.
    for (uint32_t code : {0u, 7u, 99u}) {
        report.period(code);
        try {
            report.resolve("2026-06-10 10:00:00");
            ADD_FAILURE() << "resolved period " << code;
        } catch (const error::EFatal& e) {
            EXPECT_EQ(e.text(), "Error got unknown period in Report::resolveIssue");
        }
    }
    // The value 1 would be a valid period; it is the enum type that is refused.
    report.setEnum(307, 1, reporter::kReportTypeEnum);
    EXPECT_THROW(report.resolve("2026-06-10 10:00:00"), errors::tql);
    // The period is made valid again first, so that the failures that follow come from property
    // 500.
    report.period(1);
    report.setEnum(500, 1, reporter::kReportPeriodEnum);
    EXPECT_THROW(report.resolve("2026-06-10 10:00:00"), errors::tql);
    report.r.properties.erase(500);
    EXPECT_THROW(report.resolve("2026-06-10 10:00:00"), errors::tql);
}

}  // namespace
