// Calendar periods in the server's own zone (Europe/Berlin here) and in fixed
// offsets, against a table made with Python's zoneinfo (zone_table.py).
#include "common/periods.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "common/errors.h"
#include "common/time_text.h"

namespace {

// Set while static objects are initialized, so TZ is in place before a test body first calls
// own(). setenv returns 0 on success, and the tests of local times assert this flag.
const bool kBerlin = ::setenv("TZ", "Europe/Berlin", 1) == 0;

// Built on the first call, not at start-up, and then shared by the tests that need the zone TZ
// names.
const TimeZone& own() {
    static const TimeZone zone(TimeZone::OWN_ZONE);
    return zone;
}

// timegm reads the fields as UTC whatever TZ says. It takes years from 1900 and months from 0:
// utc(2009, 1, 11, 23) sets 109 and 0, and is midnight of 12 January in Berlin.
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

TEST(Periods, NominalLengths) {
    // The index is the period type. The first four are 365, 183, 91 and 30 days; type 6 has the
    // largest int32_t and the hour comes after it as type 7, so the codes do not follow the order
    // of length.
    const int32_t lengths[] = {31536000, 15811200, 7862400,    2592000,
                               604800,   86400,    2147483647, 3600};
    for (int32_t type = 0; type < 8; ++type) EXPECT_EQ(period2time(type), lengths[type]);
    for (int32_t type : {-1, 8, INT32_MIN}) {
        try {
            period2time(type);
            // ADD_FAILURE, unlike FAIL, lets the loop go on to the other types.
            ADD_FAILURE() << type;
        } catch (const error::ERange& e) {
            EXPECT_EQ(e.message(),
                      "Unknown period " + std::to_string(type) + "encountered in period2time");
        }
    }
}

// One moment and the period around it: next is where the following period starts, and length is
// the whole period, not what is left of it. At 10:00 UTC on 2009-03-29 the day ends at 22:00 UTC
// and still counts 23 hours.
struct PeriodCase {
    int32_t type;
    int64_t time;
    int64_t next;
    int64_t length;
};

// Local times of Berlin: CET is UTC+1, CEST (from 2009-03-29 02:00 to
// 2009-10-25 03:00) UTC+2.
TEST(Periods, NextStartAndLengthInTheOwnZone) {
    ASSERT_TRUE(kBerlin);
    const PeriodCase cases[] = {
        // Sunday 23:59 to Monday; Monday 00:00 to the Monday after.
        {4, utc(2009, 1, 11, 22, 59), utc(2009, 1, 11, 23), 604800},
        {4, utc(2009, 1, 11, 23), utc(2009, 1, 18, 23), 604800},
        // The week with the spring change is an hour short.
        {4, utc(2009, 3, 25, 12), utc(2009, 3, 29, 22), 604800 - 3600},
        // December to January of the next year, counted from July 1st.
        {1, utc(2009, 12, 15, 12), utc(2009, 12, 31, 23),
         utc(2009, 12, 31, 23) - utc(2009, 6, 30, 22)},
        {1, utc(2009, 3, 15, 12), utc(2009, 6, 30, 22),
         utc(2009, 6, 30, 22) - utc(2008, 12, 31, 23)},
        {3, utc(2009, 1, 31, 12), utc(2009, 1, 31, 23), 31 * 86400},
        {3, utc(2009, 3, 15, 12), utc(2009, 3, 31, 22), 31 * 86400 - 3600},
        {3, utc(2009, 10, 15, 12), utc(2009, 10, 31, 23), 31 * 86400 + 3600},
        {2, utc(2009, 5, 15, 12), utc(2009, 6, 30, 22),
         utc(2009, 6, 30, 22) - utc(2009, 3, 31, 22)},
        {0, utc(2009, 5, 15, 12), utc(2009, 12, 31, 23), 365 * 86400},
        {0, utc(2008, 5, 15, 12), utc(2008, 12, 31, 23), 366 * 86400},
        // Days of 23 and 25 hours.
        {5, utc(2009, 3, 29, 10), utc(2009, 3, 29, 22), 23 * 3600},
        {5, utc(2009, 10, 25, 10), utc(2009, 10, 25, 23), 25 * 3600},
        {5, utc(2009, 3, 28, 23), utc(2009, 3, 29, 22), 23 * 3600},
        // Hours: 10:59:59 to 11:00; across both changes every hour is 3600.
        {7, utc(2009, 7, 1, 8, 59, 59), utc(2009, 7, 1, 9), 3600},
        {7, utc(2009, 3, 29, 0, 30), utc(2009, 3, 29, 1), 3600},
        {7, utc(2009, 3, 29, 1), utc(2009, 3, 29, 2), 3600},
        // The hour that autumn repeats is two periods.
        {7, utc(2009, 10, 25, 0, 30), utc(2009, 10, 25, 1), 3600},
        {7, utc(2009, 10, 25, 1, 30), utc(2009, 10, 25, 2), 3600},
        {6, utc(2009, 7, 1), 2147483647, 2147483647},
    };
    for (const auto& c : cases) {
        int64_t time = c.time;
        // time goes in as the moment and comes out as the next start. No case expects -1, so a
        // length left unwritten shows.
        int64_t length = -1;
        get_next_period(c.type, time, length, own());
        EXPECT_EQ(time, c.next) << c.type << " " << time2str(c.time, own());
        EXPECT_EQ(length, c.length) << c.type << " " << time2str(c.time, own());
    }
}

// The start replaces the moment in place. 22:59:59 UTC on 31 December is 23:59:59 in Berlin, so
// the fourth quarter still holds; it began on 1 October local time, 22:00 UTC the day before. Type
// 6 starts at 0.
TEST(Periods, StartOfThePeriod) {
    const struct {
        int32_t type;
        int64_t time;
        int64_t start;
    } cases[] = {
        {5, utc(2009, 7, 1, 13, 20), utc(2009, 6, 30, 22)},
        {5, utc(2009, 3, 29, 13, 20), utc(2009, 3, 28, 23)},
        {4, utc(2009, 3, 29, 13, 20), utc(2009, 3, 22, 23)},
        {7, utc(2009, 10, 25, 1, 59, 59), utc(2009, 10, 25, 1)},
        {2, utc(2009, 12, 31, 22, 59, 59), utc(2009, 9, 30, 22)},
        {6, utc(2009, 7, 1), 0},
    };
    for (const auto& c : cases) {
        int64_t time = c.time;
        get_period_start(c.type, time, own());
        EXPECT_EQ(time, c.start) << c.type << " " << time2str(c.time, own());
    }
}

TEST(Periods, UnknownTypeIsARangeError) {
    for (int32_t type : {-1, 8, 99}) {
        int64_t time = utc(2009, 7, 1, 10, 30);
        // 90061 is 86400 + 3600 + 60 + 1 seconds, of which the expected text shows only the day
        // and the hour.
        int64_t length = 90061;
        try {
            get_next_period(type, time, length, TimeZone(0));
            ADD_FAILURE() << type;
        } catch (const error::ERange& e) {
            EXPECT_EQ(e.message(), "get_next_period(" + std::to_string(type) +
                                       ", 2009-07-01 10:30:00,1d 1h) about to return "
                                       "non-increasing time (2009-07-01 00:00:00)");
        }
        // The call must leave both arguments as they were when it throws.
        EXPECT_EQ(time, utc(2009, 7, 1, 10, 30));
        EXPECT_EQ(length, 90061);
        EXPECT_THROW(get_period_start(type, time, TimeZone(0)), error::ERange);
    }
}

// One zone and moment with the results expected there. Type 6 has no slot, so type 7 sits at index
// 6.
struct ZoneRow {
    const char* zone;
    int64_t time;
    const char* text;
    int weekday;
    struct {
        int64_t next;
        int64_t length;
    } periods[7];
};

const ZoneRow kZoneTable[] = {
#include "zone_table.inc"
};

TEST(Periods, AgreeWithZoneinfo) {
    ASSERT_TRUE(kBerlin);
    for (const ZoneRow& row : kZoneTable) {
        const std::string name = row.zone;
        // A row names either Europe/Berlin or a whole number, which stoi reads for a fixed offset.
        const TimeZone zone = name == "Europe/Berlin" ? own() : TimeZone(std::stoi(name));
        EXPECT_EQ(date2str(row.time, 0, zone), row.text) << name << " " << row.time;
        std::tm broken{};
        localtime_tz(zone, broken, row.time);
        EXPECT_EQ(broken.tm_wday, row.weekday) << name << " " << row.time;
        for (int32_t type : {0, 1, 2, 3, 4, 5, 7}) {
            const auto& expected = row.periods[type == 7 ? 6 : type];
            int64_t time = row.time;
            int64_t length = 0;
            get_next_period(type, time, length, zone);
            EXPECT_EQ(time, expected.next) << name << " " << row.text << " type " << type;
            EXPECT_EQ(length, expected.length) << name << " " << row.text << " type " << type;
        }
    }
}

}  // namespace
