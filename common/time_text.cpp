#include "common/time_text.h"

#include <cstdio>
#include <ctime>
#include <iterator>

#include "common/calendar_names.h"
#include "common/errors.h"
#include "common/numbers.h"

namespace {

// Room for every text below even with fields out of their ranges.
using Buffer = char[64];

std::tm brokenDate(int64_t t, const TimeZone& zone) {
    if (t < 0) throw error::ERange("date2str(): Parameter less than 0");
    std::tm broken{};
    localtime_tz(zone, broken, t);
    return broken;
}

std::string clockText(const std::tm& broken) {
    Buffer text;
    std::snprintf(text, sizeof text, "%02i:%02i", broken.tm_hour, broken.tm_min);
    return text;
}

std::string dateText(const std::tm& broken) {
    Buffer text;
    std::snprintf(text, sizeof text, "%04i/%02i/%02i", broken.tm_year + 1900, broken.tm_mon + 1,
                  broken.tm_mday);
    return text;
}

// Local midnight of the broken-down time's day, or of the first of its
// month; summer time left to the zone's rules.
int64_t midnight(const TimeZone& zone, const std::tm& broken, bool firstOfMonth, int yearsBack) {
    std::tm day{};
    day.tm_year = broken.tm_year - yearsBack;
    day.tm_mon = broken.tm_mon;
    day.tm_mday = firstOfMonth ? 1 : broken.tm_mday;
    day.tm_isdst = -1;
    // Only compared: a month a year back may lie before 1970.
    return compose_tz(zone, day);
}

}  // namespace

std::string time2str(int64_t t, const TimeZone& zone) {
    if (t < 0) throw error::ERange("time2str(): Parameter less than 0");
    std::tm broken{};
    localtime_tz(zone, broken, t);
    return int2str(broken.tm_year + 1900) + "-" + int2str(broken.tm_mon + 1, true) + "-" +
           int2str(broken.tm_mday, true) + " " + int2str(broken.tm_hour, true) + ":" +
           int2str(broken.tm_min, true) + ":" + int2str(broken.tm_sec, true);
}

std::string date2str(int64_t t, int64_t span, const TimeZone& zone) {
    const std::tm broken = brokenDate(t, zone);
    Buffer text;
    if (span == 0) {
        std::snprintf(text, sizeof text, "%04i/%02i/%02i %02i:%02i", broken.tm_year + 1900,
                      broken.tm_mon + 1, broken.tm_mday, broken.tm_hour, broken.tm_min);
    } else if (span <= 43200) {
        return clockText(broken);
    } else if (span <= 518400) {
        std::snprintf(text, sizeof text, "%s %02i:%02i", weekdayName(broken.tm_wday).c_str(),
                      broken.tm_hour, broken.tm_min);
    } else if (span <= 2592000) {
        std::snprintf(text, sizeof text, "%02i/%02i", broken.tm_mday, broken.tm_mon + 1);
    } else {
        return dateText(broken);
    }
    return text;
}

std::string datePart2str(int64_t t, const TimeZone& zone) { return dateText(brokenDate(t, zone)); }

std::string timePart2str(int64_t t, const TimeZone& zone) { return clockText(brokenDate(t, zone)); }

namespace {

// The checks every typed date takes, then its time in the zone: a day the
// month does not have is refused rather than carried into the next month
// by the conversion, and an instant is one a 32-bit date holds.
int64_t checkedDate(const std::string& text, unsigned year, unsigned month, unsigned day,
                    unsigned hour, unsigned minute, const TimeZone& zone) {
    const std::string invalid = "Invalid date format \"" + text + "\"";
    // Dates are sent in 32 bits: the year is checked first so that the
    // fields after it are named for a year that can hold them, the instant
    // itself once it is known.
    const std::string outOfRange = invalid + ": " + kDateRangeText;
    if (year < 1970 || year > 2038) throw error::EParseError(outOfRange);
    if (month < 1 || month > 12) throw error::EParseError(invalid + ": Month out of range (1-12)");
    if (day < 1 || day > 31)
        throw error::EParseError(invalid + ": Day of month out of range (1-31)");
    static constexpr unsigned kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const unsigned monthDays = kMonthDays[month - 1] + (month == 2 && leap ? 1 : 0);
    if (day > monthDays)
        throw error::EParseError(invalid + ": Day of month out of range (1-" +
                                 std::to_string(monthDays) + ")");
    if (hour > 23) throw error::EParseError(invalid + ": Hour is out of range (0-23)");
    if (minute > 59) throw error::EParseError(invalid + ": Minute is out of range (0-59)");
    std::tm broken{};
    broken.tm_year = static_cast<int>(year) - 1900;
    broken.tm_mon = static_cast<int>(month) - 1;
    broken.tm_mday = static_cast<int>(day);
    broken.tm_hour = static_cast<int>(hour);
    broken.tm_min = static_cast<int>(minute);
    broken.tm_isdst = -1;
    // East of UTC the first hours of 1970 lie before the epoch: a date the
    // user typed, not a failed conversion.
    const int64_t t = compose_tz(zone, broken);
    if (t < 0) throw error::EParseError("Invalid date format");
    if (t > kLastDate) throw error::EParseError(outOfRange);
    return t;
}

}  // namespace

int64_t str2date(const std::string& text, const TimeZone& zone) {
    unsigned year, month, day, hour, minute;
    if (std::sscanf(text.c_str(), "%04u/%02u/%02u %02u:%02u", &year, &month, &day, &hour,
                    &minute) != 5)
        throw error::EParseError("Invalid date format \"" + text + "\": Unable to parse date.");
    return checkedDate(text, year, month, day, hour, minute, zone);
}

int64_t str2day(const std::string& text, const TimeZone& zone) {
    unsigned year, month, day;
    if (std::sscanf(text.c_str(), "%04u/%02u/%02u", &year, &month, &day) != 3)
        throw error::EParseError("Invalid date format \"" + text + "\": Unable to parse date.");
    return checkedDate(text, year, month, day, 0, 0, zone);
}

std::string timeAgo(int64_t seconds) {
    if (seconds < 1) return "0 seconds ago";
    const char* unit;
    int64_t n;
    if (seconds <= 60) {
        unit = "second";
        n = seconds;
    } else if (seconds <= 3600) {
        unit = "minute";
        n = seconds / 60;
    } else if (seconds <= 86400) {
        unit = "hour";
        n = seconds / 3600;
    } else {
        unit = "day";
        n = seconds / 86400;
    }
    return std::to_string(n) + " " + unit + (n == 1 ? " ago" : "s ago");
}

std::string duration2str(int64_t seconds) {
    static constexpr struct {
        int64_t length;
        char letter;
    } kUnits[] = {{31536000, 'y'}, {2592000, 'm'}, {604800, 'w'}, {86400, 'd'}, {3600, 'h'}};
    std::string text;
    int64_t rest = seconds;
    for (const auto& unit : kUnits) {
        // Counts are 32-bit: one that does not fit is not written.
        const auto n = static_cast<int32_t>(rest / unit.length);
        rest %= unit.length;
        if (n <= 0) continue;
        if (!text.empty()) text += ' ';
        text += int2str(n);
        text += unit.letter;
    }
    return text.empty() ? "0h" : text;
}

const std::string& weekdayName(int index) {
    if (index < 0 || index > 6) error::assertFail("Invalid weekday");
    return dayAbbreviations[index];
}

const std::string& monthName(int index, bool shortName) {
    if (index < 0 || index > 11) error::assertFail("Invalid month");
    return shortName ? monthAbbreviations[index] : monthNames[index];
}

std::string ordinal(uint32_t n) {
    if (n == 0) error::assertFail("ordinal() given non-positive argument");
    const char* suffix = "th";
    if (n < 10 || n > 19) {
        switch (n % 10) {
            case 1:
                suffix = "st";
                break;
            case 2:
                suffix = "nd";
                break;
            case 3:
                suffix = "rd";
                break;
            default:
                break;
        }
    }
    return uint2str(n) + suffix;
}

std::string future_time2str(int64_t t, int64_t now, const TimeZone& zone) {
    if (t == INT64_MAX) return "end of time";
    std::tm nowBroken{};
    std::tm then{};
    localtime_tz(zone, nowBroken, now);
    localtime_tz(zone, then, t);
    const int64_t today = midnight(zone, nowBroken, false, 0);
    const int64_t day = midnight(zone, then, false, 0);
    const std::string clock = clockText(then);
    // A time that has passed meanwhile (a downtime that just ended) is shown
    // as what it is, a date.
    if (day < today) return date2str(t, 0, zone);
    if (day == today) return "today " + clock;
    if (day == today + 86400) return "tomorrow " + clock;
    if (day < today + 604800) return dayNames[then.tm_wday] + " " + clock;
    const std::string date = weekdayName(then.tm_wday) + " " + monthName(then.tm_mon, false) + " " +
                             ordinal(static_cast<uint32_t>(then.tm_mday)) + " ";
    if (midnight(zone, then, true, 1) < midnight(zone, nowBroken, true, 0)) return date + clock;
    Buffer year;
    std::snprintf(year, sizeof year, "%04i", then.tm_year + 1900);
    return date + year;
}

std::optional<std::string> period2str_adj(int32_t period) {
    // Indexed by period code.
    static constexpr const char* kAdjectives[] = {
        "Yearly", "Bi-yearly", "Quarterly", "Monthly", "Weekly", "Daily", "Infinitely", "Hourly",
    };
    if (period < 0 || period >= int32_t(std::size(kAdjectives))) return std::nullopt;
    return kAdjectives[period];
}
