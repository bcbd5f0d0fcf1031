// How the whole-server benchmark counts a step of ours: kelvun-tsdb's count
// of the values handed to it, from a baseline at the step's start with the
// server's own idle growth taken out, must hold what the step acknowledged
// in the one count begun 5 s after the step's end; the polls before it only
// tell how soon the count was first complete.
#include "bench/system/step_count.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

using sysload::CountReading;

// The step ran 30 s and acknowledged 60,000 values; its baseline was read
// 30 s before its end at 1,000,000; the grace is 5 s, so that the count
// that judges is answered a little after 5 s.
constexpr uint64_t kAcknowledged = 60000;
const CountReading kBaseline{-30, 1000000};

TEST(StepCount, JudgedByTheOneCountBegunAtTheGrace) {
    struct CountCase {
        const char* what;
        std::vector<CountReading> polls;
        std::optional<CountReading> atGrace;
        double idlePerSecond;
        double firstCompleteSeconds;
        uint64_t uncounted;
    };
    const CountCase cases[] = {
        {"complete at the first poll", {{0.05, 1060000}}, CountReading{5.02, 1060000}, 0, 0.05, 0},
        {"a poll answered just before the end reports 0",
         {{-0.2, 1060000}},
         CountReading{5.01, 1060000},
         0,
         0,
         0},
        {"the earliest complete poll is the one reported",
         {{0.1, 1050000}, {1.2, 1060000}, {1.3, 1060000}},
         CountReading{5.01, 1060000},
         0,
         1.2,
         0},
        {"complete first in the count at the grace",
         {{0.1, 1050000}, {4.9, 1059999}},
         CountReading{5.01, 1060000},
         0,
         5.01,
         0},
        {"complete only after the grace's count began",
         {{0.1, 1050000}, {4.95, 1059000}},
         CountReading{5.02, 1059500},
         0,
         -1,
         500},
        {"a complete poll does not make up for a short count at the grace",
         {{1.0, 1060320}},
         CountReading{5.0, 1060320},
         10,
         1.0,
         30},
        {"the server's own series hide no shortfall", {}, CountReading{5.0, 1060300}, 10, -1, 50},
        {"idle growth taken out, the load's values all there",
         {},
         CountReading{5.0, 1060400},
         10,
         5.0,
         0},
        {"a complete poll but no count at the grace",
         {{0.1, 1060000}},
         std::nullopt,
         0,
         0.1,
         kAcknowledged},
        {"no count answered at all", {}, std::nullopt, 0, -1, kAcknowledged},
    };
    for (const CountCase& c : cases) {
        const sysload::StepCount got =
            sysload::countAtGrace(kBaseline, c.idlePerSecond, kAcknowledged, c.polls, c.atGrace);
        EXPECT_DOUBLE_EQ(got.firstCompleteSeconds, c.firstCompleteSeconds) << c.what;
        EXPECT_EQ(got.uncounted, c.uncounted) << c.what;
        EXPECT_FALSE(got.restarted) << c.what;
    }
}

// The verdict step-verdict gives a step whose count is judged as above,
// the step's other measures clean but for the values lost.
std::string verdict(const sysload::StepCount& count, uint64_t lost) {
    std::string command = KELVUN_SOURCE_DIR
                          "/bench/system/step-verdict offered_vps=2000 "
                          "stored_vps=2000 p99_ms=80 p99_bound_ms=1000 failed=0 grace_s=5 late=0 "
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
        std::vector<CountReading> polls;
        CountReading atGrace;
        uint64_t lost;
        bool restarted;
        uint64_t uncounted;
        std::string verdict;
    };
    const RestartCase cases[] = {
        {"no restart", {}, {5.1, 1060000}, 0, false, 0, "kept_up"},
        {"no restart, values short",
         {},
         {5.1, 1059000},
         0,
         false,
         1000,
         "behind: 1000 acknowledged values not in the count begun 5 s after the step's end"},
        {"a restart, nothing missing", {{0.2, 20000}}, {5.1, 25000}, 0, true, 55000, "kept_up"},
        {"a restart, counted from the low reading on",
         {{0.2, 5000}},
         {5.1, 65000},
         0,
         true,
         0,
         "kept_up"},
        {"a restart seen first by the count at the grace",
         {{0.2, 1060000}},
         {5.1, 3000},
         0,
         true,
         60000,
         "kept_up"},
        {"a restart, values missing", {}, {5.1, 20000}, 300, true, 60000, "behind: 300 lost"},
    };
    for (const RestartCase& c : cases) {
        SCOPED_TRACE(c.what);
        const sysload::StepCount got =
            sysload::countAtGrace(kBaseline, 0, kAcknowledged, c.polls, c.atGrace);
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
