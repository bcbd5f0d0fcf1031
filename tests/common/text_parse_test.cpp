/*
 * Pins how decimal, hexadecimal and colon-separated GID texts become numbers, and how texts split
 * on a set of separators. The error cases go through one helper that turns a thrown
 * error::EParseError into its message, so that tables can compare exact wording.
 */
#include "common/text_parse.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/hex_parse.h"

namespace {

// Gives the message of the error::EParseError that the call throws, or "no error" when it returns,
// so a missing throw shows up as a text mismatch. Other exception types pass through and fail the
// test.
std::string parseError(auto&& call) {
    try {
        call();
    } catch (const error::EParseError& e) {
        return e.message();
    }
    return "no error";
}

// Values beyond 32 bits stop at the nearer limit instead of wrapping: 4294972296 is 2^32 + 5000,
// so plain truncation would give 5000, but INT32_MAX is expected. An empty text reads as 0.
TEST(ParseInt, AcceptsWhatStrtolAcceptsOverTheWholeText) {
    const struct {
        const char* text;
        int32_t value;
    } cases[] = {
        {"42", 42},
        {" 42", 42},
        {"\t+7", 7},
        {"-15", -15},
        {"", 0},
        {"99999999999", INT32_MAX},
        {"-99999999999", INT32_MIN},
        {"4294972296", INT32_MAX},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(parseInt(c.text), c.value) << c.text;
}

// Leading blanks are accepted but trailing ones are not. A sign or blanks without digits also
// fail, unlike the empty text. The message quotes the input with its own quotes escaped.
TEST(ParseInt, LeftoverCharactersNameTheText) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"42 ", "Error parsing: \"42 \""},     {"4x2", "Error parsing: \"4x2\""},
        {"7 # c", "Error parsing: \"7 # c\""}, {"+", "Error parsing: \"+\""},
        {"  ", "Error parsing: \"  \""},       {"\"7\"", "Error parsing: \"\\\"7\\\"\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseError([&] { parseInt(c.text); }), c.message) << c.text;
}

TEST(SplitToList, SeparatorSetAndKeepEmpty) {
    using V = std::vector<std::string>;
    EXPECT_EQ(splitToList("a,,b", ",;", false), (V{"a", "b"}));
    EXPECT_EQ(splitToList("a,,b", ",;", true), (V{"a", "", "b"}));
    EXPECT_EQ(splitToList(";a;b,", ",;", false), (V{"a", "b"}));
    EXPECT_EQ(splitToList(";a;b,", ",;", true), (V{"", "a", "b", ""}));
    EXPECT_EQ(splitToList("", ",", false), V{});
    EXPECT_EQ(splitToList("", ",", true), V{""});
}

// The prefix is optional, in either case, and a minus negates modulo 2^32, so "-1" gives
// 4294967295.
TEST(Hex2uint, ReadsLikeStrtoulBase16) {
    const struct {
        const char* text;
        uint32_t value;
    } cases[] = {
        {"ffffffff", 4294967295u},
        {"0x1A", 26},
        {"0X1a", 26},
        {" 10", 16},
        {"-1", 4294967295u},
        {"", 0},
        {"DEADbeef", 0xdeadbeefu},
        {"+f", 15},
    };
    for (const auto& c : cases) EXPECT_EQ(hex2uint(c.text), c.value) << c.text;
}

// The message names the first character that could not be read. In "0x" the zero counts as the
// number, which leaves the "x" as the culprit.
TEST(Hex2uint, Errors) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"100000000", "Value \"100000000\" out of range"},
        // The magnitude must fit 32 bits before the minus negates it.
        {"-100000000", "Value \"-100000000\" out of range"},
        {"0x1ffffffff", "Value \"0x1ffffffff\" out of range"},
        {"12g", "Unexpected character: \"g\" in hex string \"12g\""},
        {"0x", "Unexpected character: \"x\" in hex string \"0x\""},
        {"g", "Unexpected character: \"g\" in hex string \"g\""},
        {"1 ", "Unexpected character: \" \" in hex string \"1 \""},
        {"7\n", "Unexpected character: \"\\n\" in hex string \"7\\n\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseError([&] { hex2uint(c.text); }), c.message) << c.text;
}

// The first field is the highest byte: 0a:0b:0c:0d is 0x0a0b0c0d, or 168496141. Empty fields are
// dropped before counting, so "1::2:3:4" still has four.
TEST(ParseGid, FourHexFields) {
    EXPECT_EQ(parse_gid("0a:0b:0c:0d"), 168496141u);
    EXPECT_EQ(parse_gid("1::2:3:4"), 0x01020304u);
    // A field above ff adds into its neighbour.
    EXPECT_EQ(parse_gid("0:0:1:100"), 0x200u);
    EXPECT_EQ(parseError([] { parse_gid("1:2:3"); }), "Malformed GID: \"1:2:3\"");
    // An error inside a field keeps the hex parser's message behind a prefix.
    EXPECT_EQ(parseError([] { parse_gid("1:2:3:zz"); }),
              "Malformed GID component: Unexpected character: \"z\" in hex string \"zz\"");
}

}  // namespace
