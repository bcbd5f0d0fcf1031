// Display texts of calendar times in an explicit time zone (the pages' dates,
// clock times, "3 days ago", "tomorrow 14:05"), the one date format that
// users type, and the adjectives of the period codes of reports and
// schedules.
//
// Stored dates can hold a negative time: the formatting functions refuse it
// with error::ERange rather than ending the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/time_zone.h"

// "YYYY-MM-DD hh:mm:ss" in local time of the zone: the year unpadded, every
// other field two digits. A negative time raises error::ERange
// "time2str(): Parameter less than 0".
std::string time2str(int64_t t, const TimeZone& zone);

// The local time in as much detail as a display that covers span seconds
// needs: span 0 "YYYY/MM/DD hh:mm"; up to 12 hours "hh:mm"; up to 6 days
// "Mon hh:mm"; up to 30 days "DD/MM" (day first); longer "YYYY/MM/DD". A
// negative span counts as up to 12 hours. A negative time raises
// error::ERange "date2str(): Parameter less than 0", as do the two below.
std::string date2str(int64_t t, int64_t span, const TimeZone& zone);
// "YYYY/MM/DD".
std::string datePart2str(int64_t t, const TimeZone& zone);
// "hh:mm".
std::string timePart2str(int64_t t, const TimeZone& zone);

// The last instant a date sent in 32 bits holds, 2038-01-19 03:14:07 UTC,
// and the text that refuses a date beyond it (or a year before 1970).
inline constexpr int64_t kLastDate = 2147483647;
inline constexpr const char* kDateRangeText =
    "Date out of range (1970-01-01 to 2038-01-19 03:14:07 UTC)";

// The time of a text "YYYY/MM/DD hh:mm" as users type it, read by scanf's
// "%04u/%02u/%02u %02u:%02u": shorter numbers and any white space (also
// none) before the hour are accepted, and whatever follows the minute is
// ignored. A day the month lacks is refused. Errors are error::EParseError
// "Invalid date format \"<text>\"" and a reason (": Unable to parse date.",
// ": " + kDateRangeText for a year outside 1970 to 2038 or a time past
// kLastDate, ": Month out of range (1-12)", ": Day of month out of range
// (1-<days of the month>)", ": Hour is out of range (0-23)", ": Minute is out
// of range (0-59)"), and "Invalid date format" for a local time before 1970
// UTC.
int64_t str2date(const std::string& text, const TimeZone& zone);
// The local midnight that starts the day of a text "YYYY/MM/DD", read by
// scanf's "%04u/%02u/%02u" (whatever follows the day is ignored), with the
// checks and texts of str2date: the same last date, the same days of the
// month.
int64_t str2day(const std::string& text, const TimeZone& zone);

// "0 seconds ago" below a second; otherwise counted in seconds up to a
// minute, in minutes up to an hour, in hours up to a day, then in days,
// rounded down: 60 is "60 seconds ago", 61 "1 minute ago".
std::string timeAgo(int64_t seconds);

// Years (365 days), months (30 days), weeks, days and hours with their
// letters, "1y 2m 3w 4d 5h", leaving out the units of no count; minutes and
// seconds are dropped, and a duration without an hour reads "0h".
std::string duration2str(int64_t seconds);

// The short English name of the weekday 0 (Sunday) to 6. Another index is
// an assertion failure "Invalid weekday".
const std::string& weekdayName(int index);
// The short or long English name of the month 0 (January) to 11. Another
// index is an assertion failure.
const std::string& monthName(int index, bool shortName);
// 1st, 2nd, 3rd, 4th, 11th, 21st ...: for days of the month. Zero is an
// assertion failure.
std::string ordinal(uint32_t n);

// A coming time t relative to now in words: "end of time" for the largest
// time, "today 14:05", "tomorrow 14:05", "Friday 14:05" within a week of
// today's midnight, "Sat January 9th 08:30" within twelve calendar months,
// and "Sat January 9th 2010" beyond. Days are local days, so the day after a
// change to or from summer time, 23 or 25 hours on, reads as a weekday. A
// time on a day before now's day reads as date2str with span 0.
std::string future_time2str(int64_t t, int64_t now, const TimeZone& zone);

// The adjective of a period code 0 to 7 ("Yearly" ... "Hourly"); none for any
// other code, which stored data may hold.
std::optional<std::string> period2str_adj(int32_t period);
