#include "common/time_zone.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/time_text.h"

extern char** environ;

namespace {

const char* tz() { return std::getenv("TZ"); }

// Zone tests change the process's TZ; each puts back what it found, so that
// later tests in the same process see the zone they started with.
class TimeZoneTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* value = tz()) saved_ = value;
    }
    void TearDown() override {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

  private:
    std::optional<std::string> saved_;
};

struct ZoneText {
    int32_t offset;
    const char* text;
};

TEST_F(TimeZoneTest, OffsetsBecomePosixZones) {
    const ZoneText cases[] = {
        {3600, "GMT-1"},       {-19800, "GMT5:30"}, {0, "GMT-0"},
        {3661, "GMT-1:01:01"}, {19800, "GMT-5:30"}, {-18000, "GMT5"},
        {-3601, "GMT1:00:01"}, {45, "GMT-0:00:45"}, {-2147483647 - 1, "GMT596523:14:08"},
    };
    for (const ZoneText& c : cases) {
        applyTimeZone(timezone_init(c.offset));
        ASSERT_NE(tz(), nullptr);
        EXPECT_STREQ(tz(), c.text) << c.offset;
    }
}

TEST_F(TimeZoneTest, Accessors) {
    TimeZone own = timezone_init(16777215);
    EXPECT_TRUE(own.isLocal());
    EXPECT_EQ(own.offset(), 16777215);
    TimeZone east(3600);
    EXPECT_FALSE(east.isLocal());
    EXPECT_EQ(east.offset(), 3600);
}

TEST_F(TimeZoneTest, LocalTimeFollowsTheZone) {
    std::tm broken{};
    localtime_tz(TimeZone(3600), broken, 0);
    EXPECT_EQ(broken.tm_hour, 1);
    EXPECT_EQ(broken.tm_year, 70);
    localtime_tz(TimeZone(-19800), broken, 0);
    EXPECT_EQ(broken.tm_year, 69);
    EXPECT_EQ(broken.tm_hour, 18);
    EXPECT_EQ(broken.tm_min, 30);
    EXPECT_EQ(broken.tm_mday, 31);
}

TEST_F(TimeZoneTest, ComposeIsTheInverse) {
    TimeZone zone(-19800);
    std::tm broken{};
    localtime_tz(zone, broken, 1300000000);
    EXPECT_EQ(mktime_tz(zone, broken), 1300000000);
    // Out-of-range fields are normalised.
    broken.tm_min += 60;
    EXPECT_EQ(mktime_tz(zone, broken), 1300003600);
}

TEST_F(TimeZoneTest, TimesBefore1970AreRefused) {
    std::tm broken{};
    try {
        localtime_tz(TimeZone(0), broken, -5);
        FAIL();
    } catch (const error::ESystemError& e) {
        EXPECT_EQ(e.message(), "Couldn't get localtime for time -5");
    }
    std::tm early{};
    early.tm_year = 69;
    early.tm_mon = 11;
    early.tm_mday = 31;
    early.tm_hour = 23;
    early.tm_min = 59;
    early.tm_sec = 59;
    early.tm_isdst = -1;
    try {
        mktime_tz(TimeZone(0), early);
        FAIL();
    } catch (const error::ESystemError& e) {
        EXPECT_EQ(e.message(),
                  "Couldn't compose time from tm: (s:59m:59h:23md:31mo:11yr:69wd:0yd:0i:-1");
    }
    // Midnight of 1 January 1970 in a zone east of UTC lies before 1970 UTC.
    std::tm midnight{};
    midnight.tm_year = 70;
    midnight.tm_mday = 1;
    EXPECT_THROW(mktime_tz(TimeZone(3600), midnight), error::ESystemError);
    EXPECT_EQ(mktime_tz(TimeZone(-3600), midnight), 3600);
    // The raw composition gives such a time back as it is.
    EXPECT_EQ(compose_tz(TimeZone(3600), midnight), -3600);
}

int64_t utcTime(int year, int month, int day, int hour = 0, int minute = 0) {
    std::tm broken{};
    broken.tm_year = year - 1900;
    broken.tm_mon = month - 1;
    broken.tm_mday = day;
    broken.tm_hour = hour;
    broken.tm_min = minute;
    return timegm(&broken);
}

TEST_F(TimeZoneTest, CalendarSteps) {
    TimeZone utc(0);
    EXPECT_EQ(nextMonth(utcTime(2011, 1, 31, 12), utc), utcTime(2011, 3, 3, 12));
    EXPECT_EQ(nextMonth(utcTime(2012, 1, 31, 12), utc), utcTime(2012, 3, 2, 12));
    EXPECT_EQ(nextMonth(utcTime(2011, 12, 15), utc), utcTime(2012, 1, 15));
    EXPECT_EQ(nextDay(utcTime(2011, 2, 28, 8, 30), utc), utcTime(2011, 3, 1, 8, 30));
    EXPECT_EQ(addDays(utcTime(2011, 3, 7), 30, utc), utcTime(2011, 4, 6));
    EXPECT_EQ(addDays(utcTime(2011, 3, 7), -6, utc), utcTime(2011, 3, 1));
    // In a zone the local clock time is kept: 23:30 at UTC+1 is 22:30 UTC.
    TimeZone east(3600);
    EXPECT_EQ(nextDay(utcTime(2011, 3, 7, 22, 30), east), utcTime(2011, 3, 8, 22, 30));
}

TEST_F(TimeZoneTest, DateText) {
    EXPECT_EQ(date2str_ymd(utcTime(2011, 3, 7, 12), TimeZone(0)), "2011-3-7");
    EXPECT_EQ(date2str_ymd(utcTime(2011, 3, 7, 23, 30), TimeZone(3600)), "2011-3-8");
    EXPECT_EQ(date2str_ymd(utcTime(2011, 12, 17), TimeZone(0)), "2011-12-17");
}

TEST_F(TimeZoneTest, TimeText) {
    const struct {
        int64_t t;
        int32_t zone;
        const char* text;
    } cases[] = {
        {0, 0, "1970-01-01 00:00:00"},
        {utcTime(2011, 3, 7, 4, 5) + 9, -19800, "2011-03-06 22:35:09"},
        {utcTime(2026, 12, 17, 5, 30) + 45, 0, "2026-12-17 05:30:45"},
        {utcTime(2001, 1, 2, 3, 4) + 5, 0, "2001-01-02 03:04:05"},
        {utcTime(1999, 12, 31, 23, 59) + 59, 3600, "2000-01-01 00:59:59"},
    };
    for (const auto& c : cases) EXPECT_EQ(time2str(c.t, TimeZone(c.zone)), c.text) << c.t;
}

// Stored dates can be negative: the text is refused, the process goes on.
TEST(TimeText, NegativeTimeIsARangeError) {
    for (int64_t t : {int64_t{-1}, int64_t{-86400}, INT64_MIN}) {
        try {
            time2str(t, TimeZone(0));
            ADD_FAILURE() << t;
        } catch (const error::ERange& e) {
            EXPECT_EQ(e.message(), "time2str(): Parameter less than 0");
        }
    }
}

TEST(PeriodText, Adjectives) {
    const char* adjectives[] = {"Yearly", "Bi-yearly", "Quarterly",  "Monthly",
                                "Weekly", "Daily",     "Infinitely", "Hourly"};
    for (int32_t code = 0; code < 8; ++code) EXPECT_EQ(period2str_adj(code), adjectives[code]);
    for (int32_t code : {-1, 8, INT32_MIN, INT32_MAX})
        EXPECT_EQ(period2str_adj(code), std::nullopt) << code;
}

TEST(PeriodText, Names) {
    const char* names[] = {"1 year", "6 months", "3 months", "1 month",
                           "1 week", "1 day",    "Infinite", "1 hour"};
    for (int32_t code = 0; code < 8; ++code) EXPECT_EQ(period2str(code), names[code]);
}

TEST(PeriodTextDeathTest, UnknownCodeAborts) {
    EXPECT_DEATH(period2str(8), "Assertion failed: Unknown value \\(8\\) in period2str");
    EXPECT_DEATH(period2str(-1), "Assertion failed: Unknown value \\(-1\\) in period2str");
}

// The own zone depends on the TZ that the process had when its first
// time-zone value was made, so it is checked in a fresh copy of this test
// program started with a chosen environment.
constexpr const char* kChildFlag = "KELVUN_TZ_CHILD";

int runChild(const char* test, const char* tzValue) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        if (entry.rfind("TZ=", 0) == 0 || entry.rfind(kChildFlag, 0) == 0) continue;
        env.push_back(entry);
    }
    env.push_back(std::string(kChildFlag) + "=1");
    if (tzValue != nullptr) env.push_back(std::string("TZ=") + tzValue);
    std::vector<char*> envp;
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string filter = std::string("--gtest_filter=OwnZoneChild.") + test;
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, filter.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, exe, nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool inChild() { return std::getenv(kChildFlag) != nullptr; }

// A child that passed says so with its own exit status, so that a filter
// that selects nothing cannot pass for a success.
constexpr int kChildPassed = 42;

void childWithoutSavedTz() {
    ASSERT_EQ(tz(), nullptr);
    TimeZone own(TimeZone::OWN_ZONE);
    ::setenv("TZ", "GMT-3", 1);
    applyTimeZone(own);
    EXPECT_EQ(tz(), nullptr);
    // The system's own zone, as a process without TZ sees it.
    std::tm expected{};
    std::tm got{};
    std::time_t t = 1300000000;
    ::tzset();
    localtime_r(&t, &expected);
    applyTimeZone(TimeZone(7200));
    localtime_tz(own, got, t);
    EXPECT_EQ(got.tm_hour, expected.tm_hour);
    EXPECT_EQ(got.tm_gmtoff, expected.tm_gmtoff);
    EXPECT_EQ(tz(), nullptr);
}

void childWithSavedTz() {
    TimeZone own = timezone_init(TimeZone::OWN_ZONE);
    applyTimeZone(TimeZone(0));
    EXPECT_STREQ(tz(), "GMT-0");
    std::tm broken{};
    localtime_tz(own, broken, 0);
    EXPECT_STREQ(tz(), "GMT-4");
    EXPECT_EQ(broken.tm_hour, 4);
}

void childWithSavedRuleZone() {
    TimeZone own(TimeZone::OWN_ZONE);
    // 12:00 CET on the day before summer time begins; one local day later
    // is 12:00 CEST, 23 hours on.
    EXPECT_EQ(nextDay(utcTime(2011, 3, 26, 11), own), utcTime(2011, 3, 27, 10));
    EXPECT_EQ(addDays(utcTime(2011, 3, 26, 11), 2, own), utcTime(2011, 3, 28, 10));
    EXPECT_EQ(nextMonth(utcTime(2011, 3, 15, 11), own), utcTime(2011, 4, 15, 10));
}

void childWithSavedEmptyTz() {
    TimeZone own(TimeZone::OWN_ZONE);
    applyTimeZone(TimeZone(3600));
    applyTimeZone(own);
    EXPECT_STREQ(tz(), "");
}

// The child's cases exist only in the child: registered when the flag is set,
// so that a listing of the tests (CTest's) neither counts nor skips them.
class OwnZoneChild : public ::testing::Test {
  public:
    explicit OwnZoneChild(void (*body)()) : body_(body) {}
    void TestBody() override {
        body_();
        if (!HasFailure()) std::_Exit(kChildPassed);
    }

  private:
    void (*body_)();
};

[[maybe_unused]] const bool kChildCasesRegistered = [] {
    if (!inChild()) return false;
    const std::pair<const char*, void (*)()> cases[] = {
        {"WithoutSavedTz", childWithoutSavedTz},
        {"WithSavedTz", childWithSavedTz},
        {"WithSavedRuleZone", childWithSavedRuleZone},
        {"WithSavedEmptyTz", childWithSavedEmptyTz},
    };
    for (const auto& [name, body] : cases) {
        ::testing::RegisterTest(
            "OwnZoneChild", name, nullptr, nullptr, __FILE__, __LINE__,
            [body = body]() -> ::testing::Test* { return new OwnZoneChild(body); });
    }
    return true;
}();

TEST_F(TimeZoneTest, OwnZone) {
    if (inChild()) GTEST_SKIP();
    EXPECT_EQ(runChild("WithoutSavedTz", nullptr), kChildPassed);
    EXPECT_EQ(runChild("WithSavedTz", "GMT-4"), kChildPassed);
    EXPECT_EQ(runChild("WithSavedRuleZone", "CET-1CEST,M3.5.0,M10.5.0/3"), kChildPassed);
    EXPECT_EQ(runChild("WithSavedEmptyTz", ""), kChildPassed);
}

}  // namespace
