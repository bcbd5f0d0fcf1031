#include "common/utime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

namespace {

utime at(int32_t s, int32_t us) {
    utime t;
    t.sec = s;
    t.usec = us;
    return t;
}

void expectTime(const utime& t, int32_t s, int32_t us) {
    EXPECT_EQ(t.sec, s);
    EXPECT_EQ(t.usec, us);
}

TEST(Utime, ConstructorNormalises) {
    expectTime(utime(5, 2500000), 7, 500000);
    expectTime(utime(5, 999999), 5, 999999);
    expectTime(utime(0, 1000000), 1, 0);
    expectTime(utime(INT32_MAX, 3000000), INT32_MAX, 0);
    expectTime(utime(), 0, 0);
    expectTime(utime_never, 2147483647, 0);
}

TEST(UtimeDeathTest, NegativeMicrosecondsAbort) {
    EXPECT_DEATH(utime(1, -1), "Assertion failed: Cannot normalize negative microseconds");
}

TEST(Utime, AddCarriesAndSubtractBorrows) {
    expectTime(utime_add(utime(1, 600000), utime(0, 700000)), 2, 300000);
    expectTime(utime_diff(utime(2, 300000), utime(1, 600000)), 0, 700000);
    expectTime(utime_diff(utime(1, 0), utime(3, 500000)), -3, 500000);
    utime t(10, 0);
    t += utime(0, 999999);
    expectTime(t, 10, 999999);
}

TEST(Utime, AddSaturates) {
    expectTime(utime_add(utime_never, utime(1, 0)), 2147483647, 0);
    expectTime(utime_add(utime_never, utime(0, 1)), 2147483647, 1);
    expectTime(utime_add(at(INT32_MAX, 999999), utime(0, 1)), 2147483647, 0);
    expectTime(utime_add(at(INT32_MIN, 0), at(-1, 0)), 0, 0);
    expectTime(utime_add(utime(5, 0), at(-7, 0)), -2, 0);
}

TEST(UtimeDeathTest, OversizedMicrosecondsAbort) {
    EXPECT_DEATH(utime_add(at(0, 1000000), at(0, 1000000)),
                 "Assertion failed: Too big usec in \\+=");
    EXPECT_DEATH(utime_diff(at(0, 0), at(0, 1000001)), "Assertion failed: Negative usec");
}

TEST(Utime, Comparisons) {
    EXPECT_TRUE(utime_equal(utime(3, 4), utime(3, 4)));
    EXPECT_FALSE(utime_equal(utime(3, 4), utime(3, 5)));
    EXPECT_TRUE(utime_less_equal(utime(3, 4), utime(3, 4)));
    EXPECT_TRUE(utime_less_equal(utime(3, 4), utime(4, 0)));
    EXPECT_FALSE(utime_less_equal(utime(4, 1), utime(4, 0)));
    EXPECT_DOUBLE_EQ(utime2double(utime(2, 250000)), 2.25);
}

TEST(Utime, SecondsText) {
    EXPECT_EQ(utime2secstr(utime(-2, 500000)), "-1.500000");
    EXPECT_EQ(utime2secstr(utime(12, 345)), "12.000345");
    EXPECT_EQ(utime2secstr(utime(-3, 0)), "-3.000000");
    EXPECT_EQ(utime2secstr(utime(0, 0)), "0.000000");
    EXPECT_EQ(utime2secstr(at(-1, 999999)), "-0.000001");
    EXPECT_EQ(utime2secstr(at(INT32_MIN, 1)), "-2147483647.999999");
    std::string earlier = utime2secstr(utime_diff(utime(100, 0), utime(101, 200000)));
    EXPECT_EQ(earlier, "-1.200000");
}

// The bounds are read from the same clock: time() reads a coarse copy of it
// that can still show the previous second.
std::time_t realtimeSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

TEST(Utime, NowIsTheSystemClock) {
    std::time_t before = realtimeSeconds();
    utime now = utime_now();
    std::time_t after = realtimeSeconds();
    EXPECT_GE(now.sec, before);
    EXPECT_LE(now.sec, after);
    EXPECT_GE(now.usec, 0);
    EXPECT_LE(now.usec, 999999);
}

TEST(Utime, StrftimeText) {
    EXPECT_EQ(utime2str(utime(0, 0), "%a %b %d %H:%M:%S %Y", false), "Thu Jan 01 00:00:00 1970");
    EXPECT_EQ(utime2str(utime(1300000000, 5), "%Y-%m-%d %H:%M:%S", false), "2011-03-13 07:06:40");
    EXPECT_EQ(utime2str(at(-5, 0), "%Y", false), "invalid time");
    EXPECT_EQ(utime2str(at(-5, 0), "%Y", true), "invalid time");
    EXPECT_EQ(utime2str(utime(0, 0), "", false), "");
    std::string longFormat(1100, 'x');
    EXPECT_EQ(utime2str(utime(0, 0), longFormat.c_str(), false), "");
}

// (seconds, microseconds) × factor -> (seconds, microseconds).
TEST(Utime, ScaledByARealFactor) {
    const struct {
        utime t;
        double factor;
        int32_t sec;
        int32_t usec;
    } cases[] = {
        {utime(1, 500000), 3, 4, 500000},
        {utime(1, 500000), 0.5, 0, 750000},
        {utime(10, 0), 0, 0, 0},
        {utime(1, 0), -0.25, -1, 750000},
        {utime(2, 250000), 1, 2, 250000},
        {utime(2000000000, 0), 2, INT32_MAX, 0},
        {utime(2000000000, 0), -2, INT32_MIN, 0},
        {utime(5, 0), std::nan(""), 0, 0},
    };
    for (const auto& c : cases) {
        utime r = timevalScale(c.t, c.factor);
        EXPECT_EQ(r.sec, c.sec) << c.t.sec << " " << c.factor;
        EXPECT_EQ(r.usec, c.usec) << c.t.sec << " " << c.factor;
    }
}

// (a, b) -> b after a, a after b, a not before b.
TEST(Utime, ComparisonsAreStrict) {
    const struct {
        utime a;
        utime b;
        bool after;
        bool greater;
        bool greaterEqual;
    } cases[] = {
        {utime(1, 0), utime(1, 0), false, false, true},
        {utime(1, 0), utime(1, 1), true, false, false},
        {utime(2, 0), utime(1, 999999), false, true, true},
        {at(-1, 500000), utime(0, 0), true, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utime_after(c.a, c.b), c.after) << c.a.sec << "." << c.a.usec;
        EXPECT_EQ(utime_greater(c.a, c.b), c.greater) << c.a.sec << "." << c.a.usec;
        EXPECT_EQ(utime_greater_equal(c.a, c.b), c.greaterEqual) << c.a.sec << "." << c.a.usec;
    }
}

}  // namespace
