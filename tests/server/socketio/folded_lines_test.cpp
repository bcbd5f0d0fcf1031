// The folding of a kind of log line: a few a second written, the others
// counted and their count written by one timer, at most once in ten
// seconds, however often a success flushes the count meanwhile.
#include "server/socketio/folded_lines.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/server/socketio/harness.h"

namespace sockettest {
namespace {

using socketio::FoldedLines;

std::string summary(int64_t count, const std::string& most, int64_t mostCount) {
    return "folded " + std::to_string(count) + " most " + most + " " + std::to_string(mostCount);
}

struct Folded : ::testing::Test {
    void SetUp() override { io::clearTimedCallbacks(); }
    void TearDown() override {
        lines.flush();
        io::clearTimedCallbacks();
    }
    // The folded lines logged so far.
    int folded() { return static_cast<int>(parent.startingWith("folded ").size()); }

    FakeParent parent;
    FoldedLines lines{&summary};
};

TEST_F(Folded, PastAFewASecondLinesAreCountedAndTheirCountWrittenTenSecondsOn) {
    for (int i = 0; i < 10; ++i) lines.write("line", i < 6 ? "p" : "q", utime(1000, i));
    EXPECT_EQ(parent.count("line"), FoldedLines::kLinesLogged);
    io::runDueCallbacks(utime(1009, 999999));
    EXPECT_EQ(folded(), 0);
    io::runDueCallbacks(utime(1010, 0));
    EXPECT_EQ(parent.count("folded 7 most q 4"), 1);
    EXPECT_EQ(io::timedCallbackCount(), 0u);
}

// A flood of a line a tenth of a second for a minute, with a success
// flushing the count every second: the timer writes at most one count in
// ten seconds, beside the one count each success writes.
TEST_F(Folded, FlushesBetweenAFloodLeaveOneTimerThatWritesOnceInTenSeconds) {
    int flushes = 0;
    int flushed = 0;
    for (int64_t tenth = 0; tenth < 600; ++tenth) {
        const utime now(static_cast<int32_t>(2000 + tenth / 10),
                        static_cast<int32_t>(tenth % 10 * 100000));
        io::runDueCallbacks(now);
        lines.write("line", "p", now);
        if (tenth % 10 == 9) {
            const int before = folded();
            lines.flush();
            ++flushes;
            flushed += folded() - before;
        }
        EXPECT_LE(io::timedCallbackCount(), 1u) << tenth;
    }
    EXPECT_EQ(flushes, 60);
    EXPECT_EQ(flushed, 60);
    // Every flush came within ten seconds of the count's first line: the
    // timer never wrote one.
    EXPECT_EQ(folded(), 60);
}

}  // namespace
}  // namespace sockettest
