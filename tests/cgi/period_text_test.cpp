/*
 * Runs tables of literal inputs through str2period, which turns text into seconds, and
 * duration2words, which turns seconds into text. Both count a month as 30 days and a year as 365.
 * The rows share no state and a failure prints its input, so a new case is just one more row.
 */
#include "cgi/period_text.h"

#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"

namespace {

// Terms add up, with or without a blank between them: 2d12h is 2 * 86400 + 12 * 3600 = 216000.
TEST(Str2period, Terms) {
    const struct {
        std::string text;
        int64_t seconds;
    } cases[] = {
        {"1d 12h", 129600}, {"2W", 1209600},        {"1m", 2592000},     {"1y", 31536000},
        {"2d12h", 216000},  {"1w 1w", 1209600},     {"  3H\t", 10800},   {"0d", 0},
        {"007h", 25200},    {"24855d", 2147472000}, {"68y", 2144448000}, {"596523h", 2147482800},
    };
    for (const auto& c : cases) EXPECT_EQ(str2period(c.text), c.seconds) << c.text;
}

// 24856d would be 2147558400, past 2^31 - 1 = 2147483647, which 24855d still meets. The length 3
// keeps the NUL in the text, where it is refused as the start of a second term.
TEST(Str2period, Errors) {
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"", "Empty string"},
        {" \t\n", "Empty string"},
        {"12", "Expected period modifier"},
        {"1d 12", "Expected period modifier"},
        {"12x", "Expected period modifier, got \"x\""},
        {"12 d", "Expected period modifier, got \" \""},
        {"1.5d", "Expected period modifier, got \".\""},
        {"h", "Expected number"},
        {"-1d", "Expected number"},
        {"1d,2h", "Expected number"},
        {std::string("1d\0", 3), "Expected number"},
        {"69y", "Period term out of range"},
        {"24856d", "Period term out of range"},
        {"99999999999999999999h", "Period term out of range"},
        {"99999999999999999999d", "Period term out of range"},
    };
    for (const auto& c : cases) {
        try {
            str2period(c.text);
            ADD_FAILURE() << c.text;
        } catch (const error::EParseError& e) {
            EXPECT_EQ(e.message(), c.message) << c.text;
        }
    }
}

// Exactly half a year, 15768000 or 182.5 days, reads 6 months without the 2.5 days left over; 183
// days are split as usual. Leftover seconds are dropped, so 59 gives an empty text.
TEST(Duration2words, Parts) {
    const struct {
        int64_t seconds;
        const char* words;
    } cases[] = {
        {31536000, "1 year"},
        {7862400, "3 months and 1 day"},
        {15811200, "6 months and 3 days"},
        {15768000, "6 months"},
        {47304000, "1 year and 6 months"},
        {2 * 31536000 + 15768000, "2 years and 6 months"},
        {604800, "7 days"},
        {2592000, "1 month"},
        {90061, "1 day, 1 hour and 1 minute"},
        {7200 + 120, "2 hours and 2 minutes"},
        {59, ""},
        {0, ""},
        {-90061, ""},
        {60, "1 minute"},
        {31536000 + 2592000 * 2 + 86400 + 3600 * 3 + 60 * 4,
         "1 year, 2 months, 1 day, 3 hours and 4 minutes"},
    };
    for (const auto& c : cases) EXPECT_EQ(duration2words(c.seconds), c.words) << c.seconds;
}

}  // namespace
