// Calendar periods of reports, graphs and history pages: a period type 0 to
// 7 names a year, half-year, quarter, month, week (from Monday), day, no end
// or hour. Where a period begins and ends is local time of the zone that
// the caller passes, so a day lasts 23, 24 or 25 hours and a month 28 to 31
// days; the nominal lengths are fixed numbers for what needs one length.
//
//   type  name        nominal length  a period begins
//   0     1 year      31536000        January 1st, 00:00
//   1     6 months    15811200        January 1st or July 1st, 00:00
//   2     3 months    7862400         January, April, July, October 1st
//   3     1 month     2592000         the 1st of a month, 00:00
//   4     1 week      604800          Monday, 00:00
//   5     1 day       86400           00:00
//   6     Infinite    2147483647      never
//   7     1 hour      3600            the full hour
//
// The names are period2str (common/time_zone.h), the adjectives
// period2str_adj (common/time_text.h). Requests and stored rows carry the
// type, so a type outside 0 to 7 raises error::ERange.
#pragma once

#include <cstdint>

#include "common/time_zone.h"

// The nominal length; error::ERange "Unknown period <type>encountered in
// period2time" for another type.
int32_t period2time(int32_t type);

// Sets time to the start of the next period of the type after it, and
// length to the length of the period that holds it (that next start minus
// its own start); the length that came in is only quoted in the error. Type
// 6 sets both to 2147483647. A next start that is not later than time is an
// assertion failure "get_next_period(<type>, <time2str of time>,<duration2str
// of length>) about to return non-increasing time (<time2str of the start>)";
// a type outside 0 to 7, whose next start would be the midnight of the day,
// raises that text as error::ERange with time and length unchanged.
void get_next_period(int32_t type, int64_t& time, int64_t& length, const TimeZone& zone);

// Sets time to the start of the period of the type that holds it (0 for
// type 6).
void get_period_start(int32_t type, int64_t& time, const TimeZone& zone);
