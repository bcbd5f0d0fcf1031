/*
 * Checks three text helpers, for durations, script literals and lists, against exact results; the
 * tests share no state.
 */
#include "cgi/text_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(DurationText, ClockAndUnits) {
    // Division truncates towards zero, so each part carries its own sign: -3725 is -1 hour, -2
    // minutes and -5 seconds.
    const struct {
        int64_t seconds;
        const char* clock;
        const char* units;
    } cases[] = {
        {0, "00:00:00", "00h 00m 00s "},     {3725, "01:02:05", "01h 02m 05s "},
        {59, "00:00:59", "00h 00m 59s "},    {360000, "100:00:00", "100h 00m 00s "},
        {-3725, "-1:-2:-5", "-1h -2m -5s "}, {-59, "00:00:-59", "00h 00m -59s "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(durationText(c.seconds, false), c.clock) << c.seconds;
        EXPECT_EQ(durationText(c.seconds, true), c.units) << c.seconds;
    }
    // This value has no positive counterpart, so negating it first would overflow.
    EXPECT_EQ(durationText(INT64_MIN, false), "-2562047788015215:-30:-8");
}

// What a literal must never let through: a quote that ends it (also after
// a backslash of the text), a line end, and "</" that ends the script.
TEST(EscapeJsQuotes, NothingEndsTheLiteral) {
    // Backslashes of the text are doubled too, or one before a quote would undo the quote's
    // escape. A slash is escaped only after "<".
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"it's \"x\"", "it\\'s \\\"x\\\""},
        {"a\\b", "a\\\\b"},
        {"\\\"", "\\\\\\\""},
        {"a\nb\rc", "a\\nb\\rc"},
        {"</script><", "<\\/script><"},
        {"a/b </", "a/b <\\/"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(escapeJsQuotes(in), out) << in;
}

TEST(JoinWithAnd, EnglishList) {
    using V = std::vector<std::string>;
    EXPECT_EQ(joinWithAnd(V{}), "");
    EXPECT_EQ(joinWithAnd(V{"a"}), "a");
    EXPECT_EQ(joinWithAnd(V{"a", "b"}), "a and b");
    EXPECT_EQ(joinWithAnd(V{"a", "b", "c"}), "a, b and c");
    // Empty items keep their place and comma.
    EXPECT_EQ(joinWithAnd(V{"a", "", "c", "d"}), "a, , c and d");
}

}  // namespace
