/*
 * Covers the basic text helpers: two ways of escaping, unsigned parsing, ASCII case conversion and
 * trimming. The parsing errors are checked against quoteEscaped, so a change to its escaping also
 * changes the messages expected there. Several inputs hold NUL bytes and are built with an
 * explicit length, because a plain literal would end at the first NUL.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace {

// Control bytes with a short C escape use it, and the others become three octal digits, so byte 1
// turns into \001. The result is wrapped in double quotes, even for an empty text.
TEST(QuoteEscaped, EscapesControlAndQuoteBytes) {
    EXPECT_EQ(quoteEscaped(""), "\"\"");
    EXPECT_EQ(quoteEscaped("\a\x01"), "\"\\a\\001\"");
    EXPECT_EQ(quoteEscaped("\a\b\t\n\v\f\r"), "\"\\a\\b\\t\\n\\v\\f\\r\"");
    EXPECT_EQ(quoteEscaped("say \"hi\" it's a\\b"), "\"say \\\"hi\\\" it\\'s a\\\\b\"");
    EXPECT_EQ(quoteEscaped(std::string("\0\x1b\x1f", 3)), "\"\\000\\033\\037\"");
    // Bytes from 128 up and DEL pass unchanged.
    EXPECT_EQ(quoteEscaped("\xc3\xa9\x7f"), "\"\xc3\xa9\x7f\"");
}

// Unlike quoteEscaped, this adds no surrounding quotes and escapes DEL, as \177. Since backslashes
// stay as they are, the result cannot be turned back unambiguously.
TEST(ControlEscaped, EscapesControlsAndDelOnly) {
    struct Case {
        std::string text;
        std::string escaped;
    };
    for (const Case& c : {
             Case{"", ""},
             Case{"plain text", "plain text"},
             Case{"a\rb", "a\\rb"},
             Case{"\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
             Case{std::string("\0\x1b[2J\x1f\x7f", 7), "\\000\\033[2J\\037\\177"},
             // Quotes, backslashes and bytes from 128 up stay as they are.
             Case{"say \"hi\" it's a\\b \xc3\xa9", "say \"hi\" it's a\\b \xc3\xa9"},
         })
        EXPECT_EQ(controlEscaped(c.text), c.escaped) << c.escaped;
}

// Only the empty text may lack digits and still give 0.
TEST(ParseUnsigned, ReadsWholeDecimalText) {
    EXPECT_EQ(parseUnsigned("42"), 42u);
    EXPECT_EQ(parseUnsigned("  42"), 42u);
    EXPECT_EQ(parseUnsigned("+7"), 7u);
    EXPECT_EQ(parseUnsigned(""), 0u);
    EXPECT_EQ(parseUnsigned("4294967295"), 4294967295u);
    // As strtoul of a 32-bit unsigned long: saturation and negation modulo 2^32.
    EXPECT_EQ(parseUnsigned("4294967296"), 4294967295u);
    EXPECT_EQ(parseUnsigned("99999999999999999999999"), 4294967295u);
    EXPECT_EQ(parseUnsigned("-1"), 4294967295u);
    EXPECT_EQ(parseUnsigned("-0"), 0u);
}

TEST(ParseUnsigned, LeftoverCharactersThrow) {
    // "0x10" fails because decimal reading stops at the "x". The last case has a NUL after the
    // digit, which must count as a leftover character rather than as the end of the text.
    const std::string cases[] = {"42 ", "4a2", " ", "-", "x", "0x10", std::string("1\0", 2)};
    for (const std::string& bad : cases) {
        try {
            parseUnsigned(bad);
            ADD_FAILURE() << bad;
        } catch (const error::EParseError& e) {
            EXPECT_EQ(e.message(), "Error parsing: " + quoteEscaped(bad));
        }
    }
}

TEST(CaseConversion, ChangesAsciiLettersOnly) {
    const std::string input = "Hello, World 9 \xc3\xa9";
    EXPECT_EQ(toUpper(input), "HELLO, WORLD 9 \xc3\xa9");
    EXPECT_EQ(toLower(input), "hello, world 9 \xc3\xa9");
    // The conversions return a new string and leave their argument alone.
    EXPECT_EQ(input, "Hello, World 9 \xc3\xa9");
    EXPECT_EQ(toUpper("kib"), "KIB");
    EXPECT_EQ(toLower(".PNG"), ".png");
}

// Only the ends are trimmed: the line feed inside "va\nlue" stays. A text made up wholly of
// trimmed characters becomes empty, and an empty set trims nothing.
TEST(Trim, BothEnds) {
    const struct {
        const char* text;
        const char* set;
        const char* trimmed;
    } cases[] = {
        {"", " ", ""},
        {"   ", " ", ""},
        {"  a b  ", " ", "a b"},
        {"xxaxx", "x", "a"},
        {"a", "x", "a"},
        {"\r\n\r\nvalue\r\n", "\r\n", "value"},
        {"\r\nva\nlue\n", "\r\n", "va\nlue"},
        {"abc", "", "abc"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trimAny(c.text, c.set), c.trimmed) << c.text;
        // trim takes a single character, so only rows whose set has exactly one can be checked
        // against both functions.
        if (std::string_view(c.set).size() == 1) {
            EXPECT_EQ(trim(c.text, c.set[0]), c.trimmed) << c.text;
        }
    }
    // NUL is an ordinary character to trim, not a terminator.
    EXPECT_EQ(trim(std::string("\0a\0", 3), '\0'), "a");
}

}  // namespace
