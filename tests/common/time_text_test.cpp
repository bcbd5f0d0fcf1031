// The date and time texts in the server's own zone (Europe/Berlin here, with
// summer time) and in fixed offsets east and west of UTC.
#include "common/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "common/errors.h"

namespace {

// The own zone is the TZ that the process had when its first time-zone value
// was made: set before any test runs.
const bool kBerlin = ::setenv("TZ", "Europe/Berlin", 1) == 0;

const TimeZone& own() {
    static const TimeZone zone(TimeZone::OWN_ZONE);
    return zone;
}

int64_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    std::tm broken{};
    broken.tm_year = year - 1900;
    broken.tm_mon = month - 1;
    broken.tm_mday = day;
    broken.tm_hour = hour;
    broken.tm_min = minute;
    broken.tm_sec = second;
    return timegm(&broken);
}

std::string parseError(const std::string& text, const TimeZone& zone) {
    try {
        str2date(text, zone);
    } catch (const error::EParseError& e) {
        return e.message();
    }
    return "no error";
}

TEST(DateText, BySpan) {
    ASSERT_TRUE(kBerlin);
    // Tuesday 2009-03-10 14:05 in Berlin (CET).
    const int64_t t = utc(2009, 3, 10, 13, 5, 59);
    const struct {
        int64_t span;
        const char* text;
    } cases[] = {
        {0, "2009/03/10 14:05"},   {1, "14:05"},      {43200, "14:05"},     {43201, "Tue 14:05"},
        {518400, "Tue 14:05"},     {518401, "10/03"}, {2592000, "10/03"},   {2592001, "2009/03/10"},
        {INT64_MAX, "2009/03/10"}, {-1, "14:05"},     {INT64_MIN, "14:05"},
    };
    for (const auto& c : cases) EXPECT_EQ(date2str(t, c.span, own()), c.text) << c.span;
    EXPECT_EQ(datePart2str(t, own()), "2009/03/10");
    EXPECT_EQ(timePart2str(t, own()), "14:05");
}

TEST(DateText, FollowsTheZone) {
    const struct {
        int64_t t;
        int32_t zone;
        const char* text;
    } cases[] = {
        {0, 0, "1970/01/01 00:00"},
        {0, 19800, "1970/01/01 05:30"},
        {utc(2009, 3, 29, 0, 59), TimeZone::OWN_ZONE, "2009/03/29 01:59"},
        {utc(2009, 3, 29, 1, 0), TimeZone::OWN_ZONE, "2009/03/29 03:00"},
        {utc(2009, 10, 25, 0, 30), TimeZone::OWN_ZONE, "2009/10/25 02:30"},
        {utc(2009, 10, 25, 1, 30), TimeZone::OWN_ZONE, "2009/10/25 02:30"},
        {utc(2009, 1, 1, 2), -18000, "2008/12/31 21:00"},
        {utc(2037, 12, 31, 23, 59), 0, "2037/12/31 23:59"},
        // 64-bit times go on past 2038.
        {utc(2100, 2, 28, 12), 0, "2100/02/28 12:00"},
    };
    for (const auto& c : cases) {
        const TimeZone zone = c.zone == TimeZone::OWN_ZONE ? own() : TimeZone(c.zone);
        EXPECT_EQ(date2str(c.t, 0, zone), c.text) << c.t << " " << c.zone;
    }
    EXPECT_EQ(time2str(0, TimeZone(0)), "1970-01-01 00:00:00");
}

// Stored dates can be negative: refused, the process goes on.
TEST(DateText, NegativeTimeIsARangeError) {
    for (auto text : {+[](int64_t t) { return date2str(t, 0, TimeZone(0)); },
                      +[](int64_t t) { return date2str(t, 3600, TimeZone(0)); },
                      +[](int64_t t) { return datePart2str(t, TimeZone(0)); },
                      +[](int64_t t) { return timePart2str(t, TimeZone(0)); }}) {
        for (int64_t t : {int64_t{-1}, INT64_MIN}) {
            try {
                text(t);
                ADD_FAILURE() << t;
            } catch (const error::ERange& e) {
                EXPECT_EQ(e.message(), "date2str(): Parameter less than 0");
            }
        }
    }
}

TEST(DateParse, AcceptedTexts) {
    const struct {
        const char* text;
        int32_t zone;
        int64_t t;
    } cases[] = {
        {"2009/1/5 3:07", 0, utc(2009, 1, 5, 3, 7)},
        {"2009/01/05   03:07:59", 0, utc(2009, 1, 5, 3, 7)},
        {"2009/01/0503:07", 0, utc(2009, 1, 5, 3, 7)},
        {"2009/01/05\t03:07 trailing words", 0, utc(2009, 1, 5, 3, 7)},
        {" 2009/01/05 03:07", 0, utc(2009, 1, 5, 3, 7)},
        {"2009/01/05 03:07", 19800, utc(2009, 1, 4, 21, 37)},
        {"2009/01/05 03:07", -18000, utc(2009, 1, 5, 8, 7)},
        {"1970/01/01 00:00", 0, 0},
        {"1970/01/01 00:00", -18000, 18000},
        {"2037/12/31 23:59", 0, utc(2037, 12, 31, 23, 59)},
        // Up to the last minute that 32 bits hold, wherever the zone puts it.
        {"2038/01/01 00:00", 0, utc(2038, 1, 1)},
        {"2038/01/19 03:14", 0, 2147483640},
        {"2038/01/19 04:14", 3600, 2147483640},
        {"2024/02/29 00:00", 0, utc(2024, 2, 29)},
        {"2000/02/29 12:00", 0, utc(2000, 2, 29, 12)},
        {"2027/04/30 10:00", 0, utc(2027, 4, 30, 10)},
        {"2009/03/29 01:59", TimeZone::OWN_ZONE, utc(2009, 3, 29, 0, 59)},
        {"2009/03/29 03:00", TimeZone::OWN_ZONE, utc(2009, 3, 29, 1, 0)},
        {"2009/07/01 12:00", TimeZone::OWN_ZONE, utc(2009, 7, 1, 10)},
    };
    for (const auto& c : cases) {
        const TimeZone zone = c.zone == TimeZone::OWN_ZONE ? own() : TimeZone(c.zone);
        EXPECT_EQ(str2date(c.text, zone), c.t) << c.text << " " << c.zone;
    }
}

TEST(DateParse, RefusedTexts) {
    const struct {
        std::string text;
        const char* reason;
    } cases[] = {
        {"2009-01-05 03:07", ": Unable to parse date."},
        {"2009/01/05", ": Unable to parse date."},
        {"", ": Unable to parse date."},
        {"2009/01/05 03", ": Unable to parse date."},
        {"20090/01/05 03:07", ": Unable to parse date."},
        {std::string("2009/01/05\0 03:07", 17), ": Unable to parse date."},
        {"1969/12/31 23:59", ": Date out of range (1970-01-01 to 2038-01-19 03:14:07 UTC)"},
        {"2038/01/19 03:15", ": Date out of range (1970-01-01 to 2038-01-19 03:14:07 UTC)"},
        {"2038/12/31 23:59", ": Date out of range (1970-01-01 to 2038-01-19 03:14:07 UTC)"},
        {"2039/01/01 00:00", ": Date out of range (1970-01-01 to 2038-01-19 03:14:07 UTC)"},
        {"2009/13/01 00:00", ": Month out of range (1-12)"},
        {"2009/0/01 00:00", ": Month out of range (1-12)"},
        {"2009/-1/01 00:00", ": Month out of range (1-12)"},
        {"2009/12/32 00:00", ": Day of month out of range (1-31)"},
        {"2009/12/0 00:00", ": Day of month out of range (1-31)"},
        // A day the month lacks, never carried into the next month.
        {"2027/02/30 10:00", ": Day of month out of range (1-28)"},
        {"2009/02/31 00:00", ": Day of month out of range (1-28)"},
        {"2027/02/29 10:00", ": Day of month out of range (1-28)"},
        {"2024/02/30 10:00", ": Day of month out of range (1-29)"},
        {"1900/02/29 10:00", ": Date out of range (1970-01-01 to 2038-01-19 03:14:07 UTC)"},
        {"2027/04/31 10:00", ": Day of month out of range (1-30)"},
        {"2027/11/31 10:00", ": Day of month out of range (1-30)"},
        {"2009/12/01 24:00", ": Hour is out of range (0-23)"},
        {"2009/12/01 23:60", ": Minute is out of range (0-59)"},
        // The fields are checked in order: the year's fault is named first.
        {"1900/13/32 25:61", ": Date out of range (1970-01-01 to 2038-01-19 03:14:07 UTC)"},
        {"2009/13/32 25:61", ": Month out of range (1-12)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseError(c.text, TimeZone(0)),
                  "Invalid date format \"" + c.text + "\"" + c.reason)
            << c.text;
    // East of UTC the first hours of 1970 lie before the epoch.
    EXPECT_EQ(parseError("1970/01/01 04:59", TimeZone(19800)), "Invalid date format");
    EXPECT_EQ(parseError("1970/01/01 00:30", own()), "Invalid date format");
    EXPECT_EQ(str2date("1970/01/01 05:30", TimeZone(19800)), 0);
    // West of UTC the last minutes of the range lie past it.
    EXPECT_EQ(parseError("2038/01/19 03:14", TimeZone(-3600)),
              "Invalid date format \"2038/01/19 03:14\": Date out of range (1970-01-01 to "
              "2038-01-19 03:14:07 UTC)");
}

TEST(TimeAgo, Units) {
    const struct {
        int64_t seconds;
        const char* text;
    } cases[] = {
        {INT64_MIN, "0 seconds ago"},
        {-5, "0 seconds ago"},
        {0, "0 seconds ago"},
        {1, "1 second ago"},
        {59, "59 seconds ago"},
        {60, "60 seconds ago"},
        {61, "1 minute ago"},
        {119, "1 minute ago"},
        {120, "2 minutes ago"},
        {3600, "60 minutes ago"},
        {3601, "1 hour ago"},
        {7200, "2 hours ago"},
        {86400, "24 hours ago"},
        {86401, "1 day ago"},
        {90000, "1 day ago"},
        {172800, "2 days ago"},
        {INT64_MAX, "106751991167300 days ago"},
    };
    for (const auto& c : cases) EXPECT_EQ(timeAgo(c.seconds), c.text) << c.seconds;
}

TEST(Duration2str, CompactUnits) {
    const struct {
        int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "0h"},
        {3599, "0h"},
        {-90061, "0h"},
        {3600, "1h"},
        {90061, "1d 1h"},
        {31536000, "1y"},
        {31536000 + 2 * 2592000 + 3 * 604800 + 4 * 86400 + 5 * 3600 + 59, "1y 2m 3w 4d 5h"},
        {2592000 + 3600, "1m 1h"},
        {604800 * 3 + 86400 * 2, "3w 2d"},
        {604800 * 4 + 86400 * 2, "1m"},
        // Counts are 32-bit: more years than that are left out, and the
        // remainder still counts.
        {31536000LL * 2147483648LL + 7200, "2h"},
        {31536000LL * 2147483647LL, "2147483647y"},
    };
    for (const auto& c : cases) EXPECT_EQ(duration2str(c.seconds), c.text) << c.seconds;
}

TEST(Names, OrdinalsWeekdaysMonths) {
    const struct {
        uint32_t n;
        const char* text;
    } cases[] = {
        {1, "1st"},   {2, "2nd"},   {3, "3rd"},   {4, "4th"},   {10, "10th"},
        {11, "11th"}, {12, "12th"}, {13, "13th"}, {19, "19th"}, {20, "20th"},
        {21, "21st"}, {22, "22nd"}, {23, "23rd"}, {30, "30th"}, {31, "31st"},
    };
    for (const auto& c : cases) EXPECT_EQ(ordinal(c.n), c.text) << c.n;
    EXPECT_EQ(weekdayName(0), "Sun");
    EXPECT_EQ(weekdayName(6), "Sat");
    EXPECT_EQ(monthName(0, true), "Jan");
    EXPECT_EQ(monthName(11, false), "December");
    EXPECT_EQ(monthName(8, false), "September");
}

TEST(NamesDeathTest, ProgrammingErrors) {
    EXPECT_DEATH(ordinal(0), "Assertion failed: ordinal\\(\\) given non-positive argument");
    EXPECT_DEATH(weekdayName(7), "Assertion failed: Invalid weekday");
    EXPECT_DEATH(weekdayName(-1), "Assertion failed: Invalid weekday");
    EXPECT_DEATH(monthName(12, true), "Assertion failed: Invalid month");
}

TEST(FutureTime, RelativeToNow) {
    // Now: Tuesday 2009-03-10 09:00 in Berlin.
    const int64_t now = utc(2009, 3, 10, 8);
    const struct {
        int64_t t;
        const char* text;
    } cases[] = {
        {INT64_MAX, "end of time"},
        {now, "today 09:00"},
        {utc(2009, 3, 10, 22, 59), "today 23:59"},
        {utc(2009, 3, 10, 23), "tomorrow 00:00"},
        {utc(2009, 3, 11, 13, 5), "tomorrow 14:05"},
        {utc(2009, 3, 13, 13, 5), "Friday 14:05"},
        {utc(2009, 3, 16, 22, 59), "Monday 23:59"},
        {utc(2009, 3, 16, 23), "Tue March 17th 00:00"},
        {utc(2009, 4, 21, 6, 30), "Tue April 21st 08:30"},
        {utc(2010, 2, 28, 11), "Sun February 28th 12:00"},
        // Twelve calendar months on, the year replaces the clock.
        {utc(2010, 3, 1, 11), "Mon March 1st 2010"},
        {utc(2010, 3, 31, 11), "Wed March 31st 2010"},
        {utc(2012, 1, 9, 7, 30), "Mon January 9th 2012"},
        // A time that has just passed reads as a date.
        {utc(2009, 3, 9, 22, 59), "2009/03/09 23:59"},
    };
    for (const auto& c : cases) EXPECT_EQ(future_time2str(c.t, now, own()), c.text) << c.t;
}

TEST(FutureTime, TheDayAfterASummerTimeChangeIsAWeekday) {
    // Noon in Berlin on the days of both changes in 2009: the next local day
    // begins 23 and 25 hours after today's midnight.
    EXPECT_EQ(future_time2str(utc(2009, 3, 30, 10), utc(2009, 3, 29, 10), own()), "Monday 12:00");
    EXPECT_EQ(future_time2str(utc(2009, 10, 26, 11), utc(2009, 10, 25, 11), own()), "Monday 12:00");
    // The day before a change is a plain day.
    EXPECT_EQ(future_time2str(utc(2009, 3, 29, 10), utc(2009, 3, 28, 11), own()), "tomorrow 12:00");
    // In a fixed zone the next day is tomorrow.
    EXPECT_EQ(future_time2str(utc(2009, 3, 30, 10), utc(2009, 3, 29, 10), TimeZone(3600)),
              "tomorrow 11:00");
}

TEST(FutureTime, FixedZones) {
    const int64_t now = utc(2009, 6, 30, 20);
    // 01:30 on July 1st east of UTC, 15:00 on June 30th west of it.
    EXPECT_EQ(future_time2str(now, now, TimeZone(19800)), "today 01:30");
    EXPECT_EQ(future_time2str(now + 86400, now, TimeZone(19800)), "tomorrow 01:30");
    EXPECT_EQ(future_time2str(now + 3600 * 5, now, TimeZone(-18000)), "today 20:00");
    EXPECT_EQ(future_time2str(now + 3600 * 10, now, TimeZone(-18000)), "tomorrow 01:00");
}

// Written and read back over the whole range: on a stride of minutes from
// 1970 to 2037 and around both summer-time changes of every year.
class DateRoundTrip : public ::testing::TestWithParam<int32_t> {};

TEST_P(DateRoundTrip, TextAndTimeGiveEachOtherBack) {
    const TimeZone zone = GetParam() == TimeZone::OWN_ZONE ? own() : TimeZone(GetParam());
    std::vector<int64_t> times;
    for (int64_t t = 0; t < utc(2038, 1, 1); t += 7919 * 60) times.push_back(t);
    for (int year = 1980; year <= 2037; ++year) {
        for (int month : {3, 10}) {
            // The last Sunday of the month, 01:00 UTC.
            const std::time_t last = utc(year, month, 31, 1);
            std::tm broken{};
            gmtime_r(&last, &broken);
            const int64_t change = last - int64_t{broken.tm_wday} * 86400;
            for (int64_t d = -7200; d <= 7200; d += 60) times.push_back(change + d);
        }
    }
    int checked = 0;
    for (int64_t t : times) {
        const std::string text = date2str(t, 0, zone);
        std::tm broken{};
        localtime_tz(zone, broken, t);
        // Local dates outside the years that the parser takes.
        if (broken.tm_year + 1900 < 1970 || broken.tm_year + 1900 > 2037) continue;
        int64_t back;
        try {
            back = str2date(text, zone);
        } catch (const error::EParseError& e) {
            // Only east of UTC, before the epoch.
            EXPECT_EQ(e.message(), "Invalid date format") << text;
            EXPECT_LT(t, 86400) << text;
            continue;
        }
        // Text to time and back: the same text.
        EXPECT_EQ(date2str(back, 0, zone), text) << t;
        // Time to text and back: the same minute, but for the hour that
        // autumn repeats, which the text cannot tell apart.
        if (back != t - t % 60) {
            EXPECT_EQ(back - (t - t % 60), -3600) << text;
            EXPECT_EQ(broken.tm_isdst, 0) << text;
        }
        ++checked;
    }
    EXPECT_GT(checked, 4000);
    // A text in the spring gap comes back an hour on.
    if (GetParam() == TimeZone::OWN_ZONE) {
        EXPECT_EQ(date2str(str2date("2009/03/29 02:30", zone), 0, zone), "2009/03/29 03:30");
    }
}

INSTANTIATE_TEST_SUITE_P(Zones, DateRoundTrip,
                         ::testing::Values(TimeZone::OWN_ZONE, 19800, -18000, 0),
                         [](const auto& info) {
                             return info.param == TimeZone::OWN_ZONE ? std::string("own")
                                    : info.param < 0 ? "west" + std::to_string(-info.param)
                                                     : "east" + std::to_string(info.param);
                         });

}  // namespace
