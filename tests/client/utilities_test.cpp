#include "client/utilities.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ParseUint64, ReadsDigitsUpToTheFirstOtherCharacter) {
    struct {
        const char* text;
        uint64_t value;
        std::size_t end;
    } cases[] = {
        {"  42abc", 42, 4},
        {"", 0, 0},
        {"   ", 0, 3},
        {"-5", 0, 0},
        {"+5", 0, 0},
        {"\t7\n", 7, 2},
        {"18446744073709551615", UINT64_MAX, 20},
        // No overflow check: the value wraps.
        {"18446744073709551616", 0, 20},
        {"0x10", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::size_t end = 99;
        EXPECT_EQ(agent::parse_uint64(c.text, &end), c.value);
        EXPECT_EQ(end, c.end);
        EXPECT_EQ(agent::parse_uint64(c.text), c.value);
    }
}

}  // namespace
