#include "common/utime.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

utime& utime::operator+=(const utime& other) {
    int32_t u = usec + other.usec;
    if (u >= 2000000) error::assertFail("Too big usec in +=");
    int64_t s = int64_t{sec} + other.sec;
    if (u >= 1000000) {
        u -= 1000000;
        ++s;
    }
    if (s > INT32_MAX || s < INT32_MIN) {
        *this = other.sec >= 0 ? utime_never : utime();
        return *this;
    }
    sec = static_cast<int32_t>(s);
    usec = u;
    return *this;
}

utime utime_now() {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
        std::fputs("(TIME) Error getting system time \n", stderr);
        std::fputs("(TIME) This may cause inaccurate measurements \n", stderr);
        return utime();
    }
    utime t;
    t.sec = static_cast<int32_t>(ts.tv_sec);
    t.usec = static_cast<int32_t>(ts.tv_nsec / 1000);
    return t;
}

utime utime_add(const utime& a, const utime& b) {
    utime r = a;
    r += b;
    return r;
}

utime utime_diff(const utime& a, const utime& b) {
    int64_t s = int64_t{a.sec} - b.sec;
    int32_t u = a.usec - b.usec;
    if (u < -1000000) error::assertFail("Negative usec");
    if (u < 0) {
        --s;
        u += 1000000;
    }
    // Only differences of negative values can leave the 32-bit range; they
    // stop at its ends.
    if (s > INT32_MAX) s = INT32_MAX;
    if (s < INT32_MIN) s = INT32_MIN;
    utime r;
    r.sec = static_cast<int32_t>(s);
    r.usec = u;
    return r;
}

bool utime_equal(const utime& a, const utime& b) { return a.sec == b.sec && a.usec == b.usec; }

bool utime_less_equal(const utime& a, const utime& b) { return utime2double(a) <= utime2double(b); }

double utime2double(const utime& t) { return t.sec + t.usec / 1000000.0; }

bool utime_after(const utime& a, const utime& b) { return utime2double(b) > utime2double(a); }

bool utime_greater(const utime& a, const utime& b) { return utime2double(a) > utime2double(b); }

bool utime_greater_equal(const utime& a, const utime& b) { return !utime_after(a, b); }

utime timevalScale(const utime& t, double factor) {
    double x = utime2double(t) * factor;
    double whole = std::floor(x);
    utime r;
    if (std::isnan(whole)) return r;
    if (whole < INT32_MIN) {
        r.sec = INT32_MIN;
    } else if (whole > INT32_MAX) {
        r.sec = INT32_MAX;
    } else {
        r.sec = static_cast<int32_t>(whole);
        r.usec = static_cast<int32_t>((x - whole) * 1000000);
    }
    return r;
}

namespace {

std::string sixDigits(int32_t value) {
    std::string d = std::to_string(value);
    if (d.size() < 6) d.insert(0, 6 - d.size(), '0');
    return d;
}

}  // namespace

std::string utime2secstr(const utime& t) {
    if (t.sec < 0 && t.usec != 0) {
        return "-" + std::to_string(-int64_t{t.sec} - 1) + "." + sixDigits(1000000 - t.usec);
    }
    return std::to_string(t.sec) + "." + sixDigits(t.usec);
}

std::string utime2str(const utime& t, const char* format, bool local) {
    if (t.sec < 0) return "invalid time";
    std::time_t seconds = t.sec;
    std::tm broken{};
    if ((local ? localtime_r(&seconds, &broken) : gmtime_r(&seconds, &broken)) == nullptr) {
        return "invalid time";
    }
    char buffer[1024];
    std::size_t n = std::strftime(buffer, sizeof buffer, format, &broken);
    return std::string(buffer, n);
}

utime millisecondsFromEnvironment(const char* variable, const utime& fallback) {
    const char* ms = std::getenv(variable);
    if (ms == nullptr || *ms == '\0') return fallback;
    const long value = std::strtol(ms, nullptr, 10);
    if (value <= 0 || value >= INT32_MAX) return fallback;
    return utime(static_cast<int32_t>(value / 1000), static_cast<int32_t>(value % 1000 * 1000));
}
