// Microsecond time: whole seconds since 1970-01-01 00:00 UTC and
// microseconds, the time of timers, time-outs, message stamps and timings.
// A value may also be a difference (negative seconds, microseconds always
// 0 to 999999 when normalised).
#pragma once

#include <cstdint>
#include <string>

#include "common/errors.h"

struct utime {
    int32_t sec = 0;
    int32_t usec = 0;

    constexpr utime() = default;
    // Carries microseconds above 999999 into the seconds. Negative
    // microseconds are an assertion failure; seconds that would run past
    // the greatest value stop there.
    constexpr utime(int32_t seconds, int32_t microseconds) : sec(seconds), usec(microseconds) {
        if (microseconds < 0) error::assertFail("Cannot normalize negative microseconds");
        if (microseconds > 999999) {
            int64_t s = int64_t{seconds} + microseconds / 1000000;
            if (s > INT32_MAX) {
                sec = INT32_MAX;
                usec = 0;
            } else {
                sec = static_cast<int32_t>(s);
                usec = microseconds % 1000000;
            }
        }
    }

    // Adds with carry; seconds that overflow give the greatest time value
    // (adding a non-negative number) or the least (adding a negative one).
    utime& operator+=(const utime& other);
};

// No deadline, no time-out.
inline constexpr utime utime_never{INT32_MAX, 0};

// The current UTC time from the system clock.
utime utime_now();
utime utime_add(const utime& a, const utime& b);
// a - b; negative seconds when a lies before b.
utime utime_diff(const utime& a, const utime& b);
bool utime_equal(const utime& a, const utime& b);
// a is not greater than b, both compared as seconds in double precision.
bool utime_less_equal(const utime& a, const utime& b);
double utime2double(const utime& t);
// Comparisons as seconds in double precision, strict: of two equal times
// neither lies after the other.
// True when b lies after a.
bool utime_after(const utime& a, const utime& b);
// True when a lies after b.
bool utime_greater(const utime& a, const utime& b);
// True when a does not lie before b (b does not lie after a).
bool utime_greater_equal(const utime& a, const utime& b);
// The time multiplied by a real factor: the whole seconds rounded down, the
// fraction as microseconds cut toward zero ((1, 500000) by 0.5 is
// (0, 750000)). Seconds beyond the 32-bit range stop at its ends.
utime timevalScale(const utime& t, double factor);

// A span named in milliseconds by the environment variable, for the tests
// that shorten a program's waits; fallback when it is unset, empty, not a
// positive number or too large.
utime millisecondsFromEnvironment(const char* variable, const utime& fallback);
// Seconds, ".", six digits of microseconds; a negative value with
// microseconds is written as its magnitude after "-" ((-2, 500000) is
// "-1.500000").
std::string utime2secstr(const utime& t);
// strftime of the seconds as local time of the current TZ (local) or UTC;
// "invalid time" for a time that cannot be converted (times before 1970
// are refused), the empty text when the result is empty or longer than
// 1023 characters.
std::string utime2str(const utime& t, const char* format, bool local);
