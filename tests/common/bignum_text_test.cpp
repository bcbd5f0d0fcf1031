/*
 * Checks the conversions between BigNum and text, and multiplication, by comparing strings.
 * Malformed input must raise an exception whose class depends on the parser: error::ENumeric for
 * decimal, error::EParseError for hex.
 */
#include "common/bignum_text.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/syserror.h"

namespace {

using security::BigNum;

TEST(BigNumText, HexDigitsShowWholeWords) {
    EXPECT_EQ(security::toHexString(BigNum(1), 0), "00000001");
    EXPECT_EQ(security::toHexString(BigNum(0), 0), "");
    EXPECT_EQ(security::toHexString(BigNum(0), 3), "000");
    // The second argument is a minimum width, so 2 does not shorten the eight digits of a full
    // word. Zero has no words and therefore no digits except the padding asked for.
    EXPECT_EQ(security::toHexString(BigNum(0xABCDEF12u), 2), "abcdef12");
    const BigNum two = security::fromString("4294967296");
    EXPECT_EQ(two.size(), 2u);
    EXPECT_EQ(security::toHexString(two, 0), "0000000100000000");
    // 31 zeros and the nine digits of 100000000 make up the 40 asked for.
    EXPECT_EQ(security::toHexString(two, 40), std::string(31, '0') + "100000000");
}

TEST(BigNumText, DecimalInput) {
    EXPECT_TRUE(security::fromString("").isZero());
    EXPECT_EQ(security::fromString("00042").toString(), "42");
    EXPECT_EQ(security::fromString("123456789012345678901234567890").toString(),
              "123456789012345678901234567890");
    for (const char* bad : {"-1", " 1", "1 ", "1a", "+2"}) {
        try {
            security::fromString(bad);
            // ADD_FAILURE lets the loop go on to the remaining inputs, where FAIL would leave the
            // test.
            ADD_FAILURE() << bad;
        } catch (const error::ENumeric& e) {
            EXPECT_EQ(e.message(), "Cannot parse number in string");
        }
    }
}

TEST(BigNumText, HexInput) {
    BigNum n(7);
    security::fromHex(n, "DEADbeef");
    EXPECT_EQ(n.toString(), "3735928559");
    // n still holds the previous result here, so this shows that empty text sets zero instead of
    // leaving the number alone.
    security::fromHex(n, "");
    EXPECT_TRUE(n.isZero());
    security::fromHex(n, "0000000100000000");
    EXPECT_EQ(n.toString(), "4294967296");
    try {
        security::fromHex(n, "12g4");
        FAIL();
    } catch (const error::EParseError& e) {
        EXPECT_EQ(e.message(), "Could not parse hexstring");
    }
}

TEST(BigNumText, Product) {
    const struct {
        const char* a;
        const char* b;
        const char* product;
    } cases[] = {
        {"0", "12345", "0"},
        {"4294967295", "4294967295", "18446744065119617025"},
        {"123456789012345678901234567890", "987654321098765432109876543210",
         "121932631137021795226185032733622923332237463801111263526900"},
        {"1", "340282366920938463463374607431768211455", "340282366920938463463374607431768211455"},
    };
    // The second case is the largest product of two single words: (2^32 - 1)^2 = 2^64 - 2^33 + 1.
    // Each pair is also multiplied in swapped order.
    for (const auto& c : cases) {
        const BigNum p = security::fromString(c.a) * security::fromString(c.b);
        EXPECT_EQ(p.toString(), c.product) << c.a << " * " << c.b;
        EXPECT_EQ((security::fromString(c.b) * security::fromString(c.a)).toString(), c.product);
    }
}

}  // namespace
