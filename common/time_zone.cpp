/*
 * Converts between instants and calendar fields in a given zone by setting the TZ variable and
 * then calling the C library. Each conversion applies its zone first, so it does not rely on what
 * an earlier one left behind. TZ stays changed afterwards and belongs to the whole process, so
 * conversions in different zones must not overlap. Constructing a TimeZone saves the original TZ
 * once, and the local zone puts it back.
 */
#include "common/time_zone.h"

#include <cstdlib>
#include <iterator>
#include <optional>

#include "common/errors.h"

namespace {

// A separate flag, because a process started without TZ leaves text empty even after the look.
struct SavedZone {
    bool taken = false;
    std::optional<std::string> text;
};

SavedZone& savedZone() {
    static SavedZone saved;
    return saved;
}

std::string twoDigits(int64_t v) {
    std::string s = std::to_string(v);
    return s.size() < 2 ? "0" + s : s;
}

// POSIX counts zone offsets west of Greenwich, so the sign is turned round.
std::string posixZone(int32_t offset) {
    // Widened before negating, since the lowest int32_t has no positive counterpart in 32 bits.
    int64_t magnitude = offset < 0 ? -int64_t{offset} : int64_t{offset};
    int64_t hours = magnitude / 3600;
    int64_t minutes = magnitude / 60 % 60;
    int64_t seconds = magnitude % 60;
    std::string text = "GMT";
    // An offset of 3600 gives "GMT-1", and -12600 gives "GMT3:30".
    if (offset >= 0) text += "-";
    text += std::to_string(hours);
    // Zero minutes are written when seconds follow, which would otherwise be read as minutes: 3605
    // gives "GMT-1:00:05".
    if (minutes != 0 || seconds != 0) text += ":" + twoDigits(minutes);
    if (seconds != 0) text += ":" + twoDigits(seconds);
    return text;
}

[[noreturn]] void cannotSetTz() {
    throw error::ESystemError("Couldn't set TZ environment variable");
}

[[noreturn]] void cannotCompose(const std::tm& broken) {
    throw error::ESystemError(
        "Couldn't compose time from tm: (s:" + std::to_string(broken.tm_sec) +
        "m:" + std::to_string(broken.tm_min) + "h:" + std::to_string(broken.tm_hour) +
        "md:" + std::to_string(broken.tm_mday) + "mo:" + std::to_string(broken.tm_mon) +
        "yr:" + std::to_string(broken.tm_year) + "wd:" + std::to_string(broken.tm_wday) +
        "yd:" + std::to_string(broken.tm_yday) + "i:" + std::to_string(broken.tm_isdst));
}

int64_t shifted(int64_t t, const TimeZone& zone, int32_t days, int32_t months) {
    std::tm broken{};
    localtime_tz(zone, broken, t);
    broken.tm_mday += days;
    // The fields may leave their ranges, as mktime carries them over: 31 January plus one month is
    // 3 March, or 2 March in a leap year.
    broken.tm_mon += months;
    // Lets the library decide on summer time for the new day, so the clock time is kept even where
    // the day has 23 or 25 hours.
    broken.tm_isdst = -1;
    return mktime_tz(zone, broken);
}

}  // namespace

TimeZone::TimeZone(int32_t value) : value_(value) {
    SavedZone& saved = savedZone();
    if (!saved.taken) {
        // Only the first look counts: later TZ may hold a zone set by applyTimeZone.
        saved.taken = true;
        if (const char* tz = std::getenv("TZ")) saved.text = tz;
    }
}

TimeZone timezone_init(int32_t value) { return TimeZone(value); }

void applyTimeZone(const TimeZone& zone) {
    if (zone.isLocal()) {
        const std::optional<std::string>& text = savedZone().text;
        // An empty TZ would mean UTC here, so the system's zone is had by
        // removing the variable.
        int rc = text ? ::setenv("TZ", text->c_str(), 1) : ::unsetenv("TZ");
        if (rc != 0) cannotSetTz();
    } else if (::setenv("TZ", posixZone(zone.offset()).c_str(), 1) != 0) {
        cannotSetTz();
    }
    ::tzset();
}

void localtime_tz(const TimeZone& zone, std::tm& out, int64_t t) {
    applyTimeZone(zone);
    std::time_t seconds = static_cast<std::time_t>(t);
    if (t < 0 || localtime_r(&seconds, &out) == nullptr) {
        throw error::ESystemError("Couldn't get localtime for time " + std::to_string(t));
    }
}

int64_t mktime_tz(const TimeZone& zone, const std::tm& broken) {
    const int64_t t = compose_tz(zone, broken);
    // compose_tz lets times before 1970 through for callers that only compare them; here they are
    // an error.
    if (t < 0) cannotCompose(broken);
    return t;
}

int64_t compose_tz(const TimeZone& zone, const std::tm& broken) {
    applyTimeZone(zone);
    // mktime rewrites its argument, and the error text must show the fields as they were given.
    std::tm copy = broken;
    const std::time_t t = std::mktime(&copy);
    // The last second before 1970 has this same value and is refused with the failures.
    if (t == -1) cannotCompose(broken);
    return static_cast<int64_t>(t);
}

int64_t nextDay(int64_t t, const TimeZone& zone) { return shifted(t, zone, 1, 0); }

int64_t addDays(int64_t t, int32_t days, const TimeZone& zone) { return shifted(t, zone, days, 0); }

int64_t nextMonth(int64_t t, const TimeZone& zone) { return shifted(t, zone, 0, 1); }

std::string date2str_ymd(int64_t t, const TimeZone& zone) {
    std::tm broken{};
    localtime_tz(zone, broken, t);
    return std::to_string(broken.tm_year + 1900) + "-" + std::to_string(broken.tm_mon + 1) + "-" +
           std::to_string(broken.tm_mday);
}

std::string period2str(int32_t code) {
    // Indexed by the period code, so the order is fixed: 0 is "1 year", 7 is "1 hour".
    static const char* const kNames[] = {"1 year", "6 months", "3 months", "1 month",
                                         "1 week", "1 day",    "Infinite", "1 hour"};
    if (code < 0 || code >= static_cast<int32_t>(std::size(kNames))) {
        error::assertFail("Unknown value (" + std::to_string(code) + ") in period2str");
    }
    return kNames[code];
}
