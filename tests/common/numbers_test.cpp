/*
 * Checks the conversions between numbers and text, together with text fitting, natural ordering,
 * and Nullable. Most tests walk a table of inputs and expected results and print the input when a
 * case fails. Bad input is met in three ways: str2double throws EParseError, scanUint64 returns no
 * value, and broken preconditions abort the process, which the death tests catch.
 */
#include "common/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

namespace {

TEST(NumberTexts, Decimal) {
    EXPECT_EQ(uint2str(7), "7");
    // The flag pads to two characters, not to two digits: "-5" already has two and stays as it is.
    EXPECT_EQ(uint2str(7, true), "07");
    EXPECT_EQ(uint2str(123, true), "123");
    EXPECT_EQ(uint2str(4294967295u), "4294967295");
    EXPECT_EQ(int2str(-5), "-5");
    EXPECT_EQ(int2str(-5, true), "-5");
    EXPECT_EQ(int2str(0, true), "00");
    EXPECT_EQ(int2str(INT32_MIN), "-2147483648");
    EXPECT_EQ(uint64_2str(18446744073709551615ull), "18446744073709551615");
    EXPECT_EQ(size2str(0), "0");
}

TEST(NumberTexts, Hexadecimal) {
    EXPECT_EQ(uintToHex(255, 4), "00ff");
    // The width is a minimum. Longer values keep all their digits, and zero gives one digit even
    // at width 0.
    EXPECT_EQ(uintToHex(0xABCDEF, 2), "abcdef");
    EXPECT_EQ(uintToHex(0, 0), "0");
    EXPECT_EQ(hex2str(0xFFFFFFFFFFFFFFFFull), "ffffffffffffffff");
    EXPECT_EQ(hex2str(10, 3), "00a");
    const uint8_t bytes[] = {0x0a, 0x00, 0xff, 0x5c};
    EXPECT_EQ(hex_bytes_string(bytes, 4), "0a00ff5c");
    EXPECT_EQ(hex_bytes_string(bytes, 0), "");
}

struct DoubleCase {
    double value;
    int width;
    int precision;
    const char* text;
};

TEST(NumberTexts, DoubleFormats) {
    // A width of -1 means no padding and a precision of -1 means six digits. 2.5 and 0.125 are
    // exact in binary, so they are true ties and go to the even digit: "2" and "0.12". Padding
    // goes on the left, but "nan" stays unpadded even at width 10.
    const DoubleCase cases[] = {
        {3.14159, -1, 2, "3.14"},     {3.14159, -1, -1, "3.141590"}, {3.14159, 8, 2, "    3.14"},
        {3.14159, 8, -1, "3.141590"}, {-2.5, 7, 1, "   -2.5"},       {2.5, -1, 0, "2"},
        {0.125, -1, 2, "0.12"},       {std::nan(""), 10, 2, "nan"},  {HUGE_VAL, -1, 2, "inf"},
        {-HUGE_VAL, -1, 2, "-inf"},
    };
    for (const DoubleCase& c : cases) {
        EXPECT_EQ(double2str(c.value, c.width, c.precision), c.text)
            << c.value << " " << c.width << " " << c.precision;
    }
}

TEST(NumberTexts, HugeDoubleIsWrittenWhole) {
    // 1e200 as a double lies just below 10^200: 200 digits before the point.
    std::string text = double2str(1e200, -1, -1);
    // The 7 is the point plus the six default decimals.
    ASSERT_EQ(text.size(), 200u + 7u);
    EXPECT_EQ(text.substr(text.size() - 7), ".000000");
    // "1." plus 300 decimals. A long precision must not be cut off by a fixed buffer.
    EXPECT_EQ(double2str(1.5, -1, 300).size(), 302u);
}

TEST(NumberTexts, DoubleDigitsAgreeWithPrintf) {
    const double values[] = {1e200, -1e300, 0.1, 2.675, 1e-7, -0.0, 123456789.987654321};
    for (double v : values) {
        for (int precision : {-1, 0, 3, 17}) {
            std::string format = precision < 0 ? "%f" : "%." + std::to_string(precision) + "f";
            // With a null buffer, snprintf only returns the length, without the terminating null.
            // The string gets one character more for that null, and pop_back() removes it before
            // the comparison.
            int n = std::snprintf(nullptr, 0, format.c_str(), v);
            std::string expected(static_cast<std::size_t>(n) + 1, '\0');
            std::snprintf(expected.data(), expected.size(), format.c_str(), v);
            expected.pop_back();
            EXPECT_EQ(double2str(v, -1, precision), expected) << format << " " << v;
        }
    }
}

TEST(NumberTexts, StrToDoubleReadsNumbers) {
    // Empty text is 0, not an error, while a single blank is refused in the next test.
    EXPECT_EQ(str2double(""), 0);
    EXPECT_EQ(str2double("12.5"), 12.5);
    EXPECT_EQ(str2double("  -3e2"), -300);
    EXPECT_EQ(str2double("+.5"), 0.5);
    EXPECT_EQ(str2double("7."), 7);
    EXPECT_TRUE(std::isnan(str2double("nan")));
    EXPECT_EQ(str2double("inf"), HUGE_VAL);
    EXPECT_EQ(str2double("-inf"), -HUGE_VAL);
    // Overflow gives infinity instead of an error.
    EXPECT_EQ(str2double("1e999"), HUGE_VAL);
}

TEST(NumberTexts, StrToDoubleRefusesOtherTexts) {
    // The whole text must be used up, so trailing blanks and letters are refused. "nan" and "inf"
    // count only in lower case, and "inf" takes a minus but no plus.
    for (const char* bad :
         {"12abc", "abc", " ", "1e", "12 ", ".", "-", "NaN", "+inf", "Infinity", "0x10", "1,5"}) {
        try {
            str2double(bad);
            // Reached only when nothing was thrown.
            ADD_FAILURE() << bad;
        } catch (const error::EParseError& e) {
            EXPECT_EQ(e.message(), std::string("Error parsing: \"") + bad + "\"");
        }
    }
}

struct WidthCase {
    const char* text;
    int width;
    const char* fitted;
};

TEST(TextWidth, FitsToExactWidth) {
    const WidthCase cases[] = {
        {"abcdefgh", 6, "abc..."},
        {"ab", 4, "ab  "},
        {"abcd", 4, "abcd"},
        {"", 3, "   "},
        {"abcd", 3, "..."},
        {"", 0, ""},
        // Code points are counted and never cut: "é" is two bytes, "€" three.
        {"\xc3\xa9t\xc3\xa9", 4, "\xc3\xa9t\xc3\xa9 "},
        {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", 4, "\xe2\x82\xac..."},
    };
    // Short texts are filled with blanks, long ones end in three dots within the width: "abcdefgh"
    // at 6 keeps 3 letters. Five euro signs at width 4 keep one.
    for (const WidthCase& c : cases) {
        EXPECT_EQ(dot_string_width(c.text, c.width), c.fitted) << c.text << " " << c.width;
    }
}

TEST(TextWidthDeathTest, CuttingBelowThreeAborts) {
    // The dots alone need three columns. The limit applies only when text must be cut: an empty
    // text at width 0 is fine.
    EXPECT_DEATH(dot_string_width("abc", 2),
                 "Assertion failed: short length given to dot_string_width");
}

struct OrderCase {
    const char* a;
    const char* b;
    int result;
};

TEST(NaturalOrder, ComparesDigitRunsAsNumbers) {
    // Digit runs compare by value, so 9 comes before 10. If the values are equal, the run with
    // fewer leading zeros comes first: "a10" before "a010". Everything else goes byte by byte, so
    // "B" sorts before "a".
    const OrderCase cases[] = {
        {"a9", "a10", -1},
        {"a10", "a010", -1},
        {"ab", "abc", -1},
        {"node2", "node10", -1},
        {"x", "x", 0},
        {"", "", 0},
        {"", "a", -1},
        {"a010", "a010", 0},
        {"a011", "a010", 1},
        {"a10b", "a10c", -1},
        {"10", "9", 1},
        {"a1b2", "a1b10", -1},
        {"B", "a", -1},
        {"a", "1", 1},
        // Bytes compare signed: a byte above 127 sorts before ASCII.
        {"\xc3", "a", -1},
    };
    for (const OrderCase& c : cases) {
        EXPECT_EQ(natural_compare(c.a, c.b), c.result) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign, as sorting relies on it.
        EXPECT_EQ(natural_compare(c.b, c.a), -c.result) << c.b << " vs " << c.a;
    }
}

TEST(NullableValue, HoldsValueOrNothing) {
    Nullable absent;
    EXPECT_TRUE(absent.isNull());
    Nullable five(5);
    EXPECT_FALSE(five.isNull());
    EXPECT_EQ(five.value(), 5);
}

TEST(NullableValueDeathTest, ReadingAbsentValueAborts) {
    Nullable absent;
    EXPECT_DEATH(absent.value(), "Assertion failed: Value of null taken");
}

// The leading number of a text, or none.
TEST(NumberTexts, ScanUint64ReadsTheLeadingNumber) {
    const struct {
        const char* text;
        std::optional<uint64_t> want;
    } cases[] = {
        {"42", 42},
        {"  18446744073709551615", 18446744073709551615u},
        {"7 rest", 7},
        {"12abc", 12},
        {"+5", 5},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"abc", std::nullopt},
        {"-", std::nullopt},
    };
    // Leading blanks and a plus are skipped, and reading stops at the first non-digit: "12abc"
    // gives 12. Without any digit there is no value, which keeps "" apart from "0".
    for (const auto& c : cases) EXPECT_EQ(scanUint64(c.text), c.want) << c.text;
    // The view ends the text even without a terminating byte.
    std::string_view part = std::string_view("123456").substr(0, 3);
    // Reading past the view would give 123456.
    EXPECT_EQ(scanUint64(part), 123u);
}

}  // namespace
