// How the whole-server benchmark counts a step of ours: kelvun-tsdb's count
// of the values handed to it, from a baseline at the step's start with the
// server's own idle growth taken out, must reach what the step acknowledged
// in an answer within the grace.
#include "bench/system/step_count.h"

#include <gtest/gtest.h>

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

TEST(StepCount, IdleRateOfTheRestingServer) {
    EXPECT_DOUBLE_EQ(sysload::idleRate({10, 500}, {76, 1160}), 10.0);
    EXPECT_DOUBLE_EQ(sysload::idleRate({10, 500}, {10, 900}), 0.0);
    EXPECT_DOUBLE_EQ(sysload::idleRate({10, 500}, {20, 400}), 0.0);
}

}  // namespace
