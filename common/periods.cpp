/*
 * Finds the calendar period around a moment by breaking it into local time fields, cutting those
 * to the hour or midnight, and composing the start of this period and of the next through the
 * zone. get_next_period does this work, and get_period_start derives its answer from it.
 */
#include "common/periods.h"

#include <ctime>

#include "common/errors.h"
#include "common/numbers.h"
#include "common/time_text.h"

namespace {

constexpr int32_t kInfinite = 0x7FFFFFFF;

bool knownType(int32_t type) { return type >= 0 && type <= 7; }

}  // namespace

int32_t period2time(int32_t type) {
    static constexpr int32_t kLengths[] = {31536000, 15811200, 7862400,   2592000,
                                           604800,   86400,    kInfinite, 3600};
    if (!knownType(type))
        throw error::ERange("Unknown period " + int2str(type) + "encountered in period2time");
    return kLengths[type];
}

void get_next_period(int32_t type, int64_t& time, int64_t& length, const TimeZone& zone) {
    if (type == 6) {
        time = kInfinite;
        length = kInfinite;
        return;
    }
    std::tm start{};
    localtime_tz(zone, start, time);
    start.tm_sec = 0;
    start.tm_min = 0;
    if (type != 7) {
        start.tm_hour = 0;
        // Midnights are composed by the zone's rules; an hour keeps the
        // summer-time flag of the given time, so that the hour repeated in
        // autumn is two periods.
        start.tm_isdst = -1;
    }
    std::tm next = start;
    std::tm current = start;
    switch (type) {
        case 0:
            next.tm_year += 1;
            next.tm_mon = current.tm_mon = 0;
            next.tm_mday = current.tm_mday = 1;
            break;
        case 1:
        case 2: {
            const int months = type == 1 ? 6 : 3;
            // Integer division rounds down to a period boundary. August is month 7: as a quarter,
            // (7 + 3) / 3 * 3 is 9, October, and the current start is 6, July. From the last
            // period of a year the result is 12, left for mktime_tz to carry over.
            next.tm_mon = (start.tm_mon + months) / months * months;
            current.tm_mon = next.tm_mon - months;
            next.tm_mday = current.tm_mday = 1;
            break;
        }
        case 3:
            next.tm_mon += 1;
            next.tm_mday = current.tm_mday = 1;
            break;
        case 4: {
            // tm_wday counts from Sunday as 0, so Monday gives 0 and Sunday 6. For Sunday the 5th
            // the next start is the 6th and the current one day -1, which lies in the previous
            // month.
            const int sinceMonday = (start.tm_wday + 6) % 7;
            next.tm_mday = start.tm_mday + 7 - sinceMonday;
            current.tm_mday = next.tm_mday - 7;
            break;
        }
        case 5:
            next.tm_mday += 1;
            break;
        case 7:
            next.tm_hour += 1;
            break;
        // An unknown type leaves next at midnight of the same day, which is not later than time,
        // so the check below catches it.
        default:
            break;
    }
    const int64_t nextStart = mktime_tz(zone, next);
    if (nextStart <= time) {
        const std::string text = "get_next_period(" + int2str(type) + ", " + time2str(time, zone) +
                                 "," + duration2str(length) +
                                 ") about to return non-increasing time (" +
                                 time2str(nextStart, zone) + ")";
        if (!knownType(type)) throw error::ERange(text);
        error::assertFail(text);
    }
    length = nextStart - mktime_tz(zone, current);
    time = nextStart;
}

void get_period_start(int32_t type, int64_t& time, const TimeZone& zone) {
    int64_t length = 0;
    get_next_period(type, time, length, zone);
    // Next start minus length is this period's own start.
    time -= length;
}
