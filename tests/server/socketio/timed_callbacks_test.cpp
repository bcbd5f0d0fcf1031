// The timed callbacks: due-time order, insertion order among equal times,
// only the due ones run, callbacks that schedule others, and the count
// lines of the log's gates falling due with them.
#include "server/socketio/timed_callbacks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/line_gate.h"
#include "tests/server/socketio/harness.h"

namespace socketio {
namespace {

// Runs everything a test left behind.
struct TimedCallbacks : ::testing::Test {
    void TearDown() override { runDueCallbacks(utime_never); }
    std::vector<std::string> ran;
    void at(int32_t sec, int32_t usec, const std::string& name) {
        scheduleCallback(utime(sec, usec), [this, name] { ran.push_back(name); });
    }
};

TEST_F(TimedCallbacks, RunEarliestFirstAndEqualTimesInInsertionOrder) {
    at(100, 5, "c");
    at(100, 0, "a");
    at(100, 5, "d");
    at(100, 0, "b");
    at(101, 0, "late");
    EXPECT_EQ(nextCallbackDue().sec, 100);
    EXPECT_EQ(nextCallbackDue().usec, 0);
    runDueCallbacks(utime(100, 5));
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(timedCallbackCount(), 1u);
    EXPECT_EQ(nextCallbackDue().sec, 101);
}

TEST_F(TimedCallbacks, ThatAreNotDueStay) {
    at(200, 1, "x");
    runDueCallbacks(utime(200, 0));
    EXPECT_TRUE(ran.empty());
    runDueCallbacks(utime(200, 1));
    EXPECT_EQ(ran, (std::vector<std::string>{"x"}));
    EXPECT_EQ(nextCallbackDue().sec, utime_never.sec);
}

TEST_F(TimedCallbacks, MayScheduleOthersAndNumbersCountUp) {
    const uint64_t first = scheduleCallback(utime(300, 0), [this] {
        ran.push_back("first");
        at(300, 0, "again, due now");
        at(400, 0, "later");
    });
    const uint64_t second = scheduleCallback(utime(300, 0), [this] { ran.push_back("second"); });
    EXPECT_EQ(second, first + 1);
    runDueCallbacks(utime(300, 0));
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "again, due now"}));
    EXPECT_EQ(timedCallbackCount(), 1u);
}

TEST_F(TimedCallbacks, AreRemovedBeforeTheirExceptionLeaves) {
    scheduleCallback(utime(500, 0), [] { throw std::runtime_error("callback failed"); });
    EXPECT_THROW(runDueCallbacks(utime(500, 0)), std::runtime_error);
    EXPECT_EQ(timedCallbackCount(), 0u);
}

// A gate's count line is due as a callback is: the loop's wait ends by
// then, and the run of the due callbacks writes it.
TEST_F(TimedCallbacks, CountLinesOfTheLogsGatesFallDueWithThem) {
    sockettest::FakeParent parent;
    logging::LineGate gate("counted");
    for (int i = 0; i < 5; ++i) gate.log("line", logging::LineSource::peer("p"), utime(600, i));
    at(620, 0, "later");
    EXPECT_EQ(nextCallbackDue().sec, 610);
    EXPECT_EQ(nextCallbackDue().usec, 3);
    runDueCallbacks(utime(610, 2));
    EXPECT_TRUE(parent.startingWith("counted").empty());
    runDueCallbacks(utime(610, 3));
    EXPECT_EQ(parent.count("counted: 2, from 1 source, most from p (2)"), 1);
    EXPECT_EQ(nextCallbackDue().sec, 620);
    EXPECT_TRUE(ran.empty());
}

}  // namespace
}  // namespace socketio
