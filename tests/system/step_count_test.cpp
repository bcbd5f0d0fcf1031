// How the whole-server benchmark counts a step of ours: kelvun-tsdb's count
// of the values handed to it, from a baseline at the step's start with the
// server's own idle growth taken out, must reach what the step acknowledged
// in an answer within the grace.
#include "bench/system/step_count.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using sysload::CountReading;

struct CountCase {
    const char* what;
    std::vector<CountReading> readings;
    double idlePerSecond;
    double completedSeconds;
    uint64_t uncounted;
};

// The step ran 30 s and acknowledged 60,000 values; its baseline was read
// 30 s before its end at 1,000,000; the grace is 2 s.
constexpr uint64_t kAcknowledged = 60000;
const CountReading kBaseline{-30, 1000000};

TEST(StepCount, JudgedByTheCountWithinTheGrace) {
    const CountCase cases[] = {
        {"every value handed over by the step's end", {{0.01, 1060000}}, 0, 0.01, 0},
        {"a read answered just before the end counts from 0", {{-0.2, 1060000}}, 0, 0, 0},
        {"caught up within the grace", {{0.3, 1059000}, {1.2, 1060000}}, 0, 1.2, 0},
        {"held back past the grace", {{0.3, 1050000}, {1.9, 1059000}, {2.6, 1060000}}, 0, -1, 1000},
        {"the server's own series hide no shortfall", {{1.0, 1060300}}, 10, -1, 10},
        {"idle growth taken out, the load's values all there", {{1.0, 1060400}}, 10, 1.0, 0},
        {"no count answered at all", {}, 0, -1, kAcknowledged},
        {"a count below the baseline counts nothing", {{0.5, 999000}}, 0, -1, kAcknowledged},
    };
    for (const CountCase& c : cases) {
        const sysload::StepCount got =
            sysload::countWithinGrace(kBaseline, c.idlePerSecond, kAcknowledged, c.readings, 2);
        EXPECT_DOUBLE_EQ(got.completedSeconds, c.completedSeconds) << c.what;
        EXPECT_EQ(got.uncounted, c.uncounted) << c.what;
    }
}

// The verdict step-verdict gives a step whose count is judged as above,
// the step's other measures clean but for the values lost.
std::string verdict(const sysload::StepCount& count, uint64_t lost) {
    std::string command = KELVUN_SOURCE_DIR
                          "/bench/system/step-verdict offered_vps=2000 "
                          "stored_vps=2000 p99_ms=80 p99_bound_ms=1000 failed=0 grace_s=2 late=0 "
                          "commit=yes uncommitted=0 lost=" +
                          std::to_string(lost);
    for (const std::string& m : sysload::countMeasures(count)) command += " " + m;
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) return "cannot run step-verdict";
    std::string text;
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
    if (::pclose(out) != 0) return "step-verdict failed: " + text;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// kelvun-tsdb restarted within the step begins its count again at 0: a
// count below the baseline is the new baseline, and such a step is behind
// only when values are missing from the database.
TEST(StepCount, ARestartWithinTheStepIsJudgedByTheValuesMissing) {
    struct RestartCase {
        const char* what;
        std::vector<CountReading> readings;
        uint64_t lost;
        bool restarted;
        uint64_t uncounted;
        std::string verdict;
    };
    const RestartCase cases[] = {
        {"no restart", {{0.2, 1060000}}, 0, false, 0, "kept_up"},
        {"no restart, values short",
         {{0.2, 1059000}},
         0,
         false,
         1000,
         "behind: 1000 acknowledged values not in the count begun 2 s after the step's end"},
        {"a restart, nothing missing", {{0.2, 20000}, {0.5, 25000}}, 0, true, 55000, "kept_up"},
        {"a restart, counted from the low reading on",
         {{0.2, 5000}, {1.0, 65000}},
         0,
         true,
         0,
         "kept_up"},
        {"a restart, values missing", {{0.2, 20000}}, 300, true, 60000, "behind: 300 lost"},
    };
    for (const RestartCase& c : cases) {
        SCOPED_TRACE(c.what);
        const sysload::StepCount got =
            sysload::countWithinGrace(kBaseline, 0, kAcknowledged, c.readings, 2);
        EXPECT_EQ(got.restarted, c.restarted);
        EXPECT_EQ(got.uncounted, c.uncounted);
        EXPECT_EQ(verdict(got, c.lost), c.verdict);
    }
}

TEST(StepCount, IdleRateOfTheRestingServer) {
    EXPECT_DOUBLE_EQ(sysload::idleRate({10, 500}, {76, 1160}), 10.0);
    EXPECT_DOUBLE_EQ(sysload::idleRate({10, 500}, {10, 900}), 0.0);
    EXPECT_DOUBLE_EQ(sysload::idleRate({10, 500}, {20, 400}), 0.0);
}

}  // namespace
