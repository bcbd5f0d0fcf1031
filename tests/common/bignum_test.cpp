/*
 * Exercises security::BigNum and the bn_ helper functions, mostly by building a value, applying
 * one operation and comparing the decimal text. Two local builders feed the tests: one passes
 * big-endian bytes to setBytes, the other needs just shifts and additions, so numbers wider than
 * 64 bits can be written as decimal strings. Checks on size() and data() also pin the
 * representation: 32-bit words, least significant first, with a zero built from no input or from 0
 * holding no words.
 */
#include "common/bignum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using security::BigNum;

BigNum fromBigEndian(std::vector<uint8_t> bytes) {
    BigNum n;
    n.setBytes(bytes.data(), bytes.size());
    return n;
}

// Multiplies by ten as n * 2 + n * 8, then adds the digit: for "42", n is 4 after the first step,
// then 8 + 32 + 2 = 42. Expects characters '0' to '9'; an empty string gives zero.
BigNum fromDecimal(const std::string& digits) {
    BigNum n;
    for (char d : digits) {
        BigNum times2 = n;
        times2 <<= 1;
        BigNum times8 = n;
        times8 <<= 3;
        n = times2 + times8 + BigNum(static_cast<uint32_t>(d - '0'));
    }
    return n;
}

TEST(BigNum, ZeroAndSmallValues) {
    BigNum zero;
    EXPECT_EQ(zero.size(), 0u);
    EXPECT_EQ(zero.capacity(), 1u);
    EXPECT_EQ(zero.toString(), "0");
    EXPECT_EQ(BigNum(0).size(), 0u);
    EXPECT_EQ(BigNum(0), zero);
    EXPECT_EQ(BigNum(4294967295u).toString(), "4294967295");
}

TEST(BigNum, DecimalText) {
    EXPECT_EQ(fromBigEndian({0x01, 0x00, 0x00, 0x00, 0x00}).toString(), "4294967296");
    const std::string big = "340282366920938463463374607431768211457";  // 2^128 + 1
    EXPECT_EQ(fromDecimal(big).toString(), big);
    BigNum n = fromDecimal(big);
    std::string before = n.toString();
    EXPECT_EQ(n.toString(), before);  // the text leaves the number as it was
}

TEST(BigNum, CopyOnWrite) {
    BigNum a(1000);
    BigNum b = a;
    // Equal pointers show that a copy shares its words; each change below must detach the copy
    // first, so a keeps reading "1000".
    EXPECT_EQ(a.data(), b.data());
    b <<= 4;
    EXPECT_NE(a.data(), b.data());
    EXPECT_EQ(a.toString(), "1000");
    EXPECT_EQ(b.toString(), "16000");
    BigNum c = a;
    c.setBytes(reinterpret_cast<const uint8_t*>("\x05"), 1);
    EXPECT_EQ(a.toString(), "1000");
    EXPECT_EQ(c.toString(), "5");
    BigNum d;
    d = a;
    // Least significant byte first: 2 + 1 * 256 = 258.
    d.fromLittleEndian(std::string("\x02\x01", 2));
    EXPECT_EQ(a.toString(), "1000");
    EXPECT_EQ(d.toString(), "258");
    // Self-assignment must not release the words that a still needs.
    a = a;
    EXPECT_EQ(a.toString(), "1000");
}

TEST(BigNum, ManyCopiesShare) {
    BigNum a(7);
    std::vector<BigNum> copies(5000, a);
    for (const BigNum& c : copies) EXPECT_EQ(c.data(), a.data());
    // Destroying 5000 sharers must leave the words alive for the remaining owner.
    copies.clear();
    EXPECT_EQ(a.toString(), "7");
}

TEST(BigNum, Resize) {
    BigNum a(5);
    BigNum shared = a;
    // Growing adds zero words at the high end and counts them in size(), so a size of 3 does not
    // mean that the top word is nonzero. It also detaches from the other holder, which still reads
    // "5".
    a.resize(3);
    EXPECT_EQ(a.size(), 3u);
    EXPECT_GE(a.capacity(), 3u);
    EXPECT_EQ(a.data()[0], 5u);
    EXPECT_EQ(a.data()[1], 0u);
    EXPECT_EQ(a.data()[2], 0u);
    EXPECT_EQ(shared.toString(), "5");
}

TEST(BigNumDeathTest, ShrinkingResizeAborts) {
    BigNum a(5);
    // 5 << 40 puts 5 * 2^8 = 1280 into the second word, so a resize to one word would cut off part
    // of the value.
    a <<= 40;
    EXPECT_DEATH(a.resize(1), "Assertion failed: Bad reallocation in BigNum");
}

TEST(BigNum, Comparisons) {
    BigNum small(5);
    BigNum large = fromBigEndian({1, 0, 0, 0, 0});
    EXPECT_TRUE(small < large);
    EXPECT_TRUE(large > small);
    EXPECT_FALSE(large < small);
    EXPECT_TRUE(BigNum(3) < BigNum(4));
    EXPECT_FALSE(BigNum(4) < BigNum(4));
    EXPECT_TRUE(fromBigEndian({1, 0, 0, 0, 1}) > fromBigEndian({1, 0, 0, 0, 0}));
    // The high words decide, 2 against 1, although the low word of the smaller number is all ones.
    EXPECT_TRUE(fromBigEndian({2, 0, 0, 0, 0}) > fromBigEndian({1, 0xff, 0xff, 0xff, 0xff}));
    EXPECT_EQ(fromBigEndian({0, 0, 0, 7}), BigNum(7));
}

TEST(BigNum, ShiftLeft) {
    BigNum top(0x80000000u);
    top <<= 1;  // the top bit was set: a word is added
    EXPECT_EQ(top.size(), 2u);
    EXPECT_EQ(top.toString(), "4294967296");
    BigNum one(1);
    one <<= 64;
    EXPECT_EQ(one.toString(), "18446744073709551616");
    BigNum zero;
    // Shifting zero adds no words, which keeps it in the same form as a fresh BigNum.
    zero <<= 100;
    EXPECT_EQ(zero.size(), 0u);
    BigNum n(0x12345678u);
    n <<= 0;
    EXPECT_EQ(n.toString(), "305419896");
    // 36 is one whole word plus 4 bits, and the 4 bits push the top digit 1 into a third word.
    n <<= 36;
    EXPECT_EQ(n.toString(), "20988295437883539456");  // 0x12345678 * 2^36
}

TEST(BigNum, Addition) {
    EXPECT_EQ((BigNum(0xFFFFFFFFu) + BigNum(1)).toString(), "4294967296");
    EXPECT_EQ((BigNum() + BigNum()).size(), 0u);
    EXPECT_EQ((BigNum(2) + BigNum()).toString(), "2");
    BigNum a = fromDecimal("18446744073709551615");  // 2^64 - 1
    // The carry runs through both full words and adds a third. The next line swaps the operands,
    // so the shorter one is tried on either side.
    EXPECT_EQ((a + BigNum(1)).toString(), "18446744073709551616");
    EXPECT_EQ((BigNum(1) + a).toString(), "18446744073709551616");
    EXPECT_EQ((a + a).toString(), "36893488147419103230");
}

TEST(BigNum, LittleEndianBytes) {
    std::string out;
    // The width 4 pads 0x0102 with zero bytes at the high end; a width of 0 adds no padding and
    // gives just the two significant bytes.
    BigNum(258).getBytes(out, 4);
    EXPECT_EQ(out, std::string("\x02\x01\x00\x00", 4));
    BigNum(258).getBytes(out, 0);
    EXPECT_EQ(out, std::string("\x02\x01", 2));
    BigNum().getBytes(out, 3);
    EXPECT_EQ(out, std::string(3, '\0'));
    BigNum().getBytes(out, 0);
    EXPECT_EQ(out, "");
    BigNum n;
    n.fromLittleEndian(std::string("\x02\x01\x00\x00\x00\x00", 6));
    EXPECT_EQ(n.toString(), "258");
    EXPECT_EQ(n.size(), 1u);
    const std::string bytes("\x11\x22\x33\x44\x55\x66\x77\x88\x99", 9);
    n.fromLittleEndian(bytes);
    n.getBytes(out, 0);
    EXPECT_EQ(out, bytes);
}

TEST(BigNum, BigEndianData) {
    BigNum n = fromBigEndian({0x00, 0x01, 0x02});
    EXPECT_EQ(n.toString(), "258");
    uint8_t buffer[8];
    // The fill pattern shows that the call itself writes the zeros after the data. length goes in
    // as the buffer's size and comes back as the count of significant bytes, and a false result
    // means success.
    std::memset(buffer, 0xAA, sizeof buffer);
    std::size_t length = sizeof buffer;
    EXPECT_FALSE(bn_get_data(n, buffer, length));
    EXPECT_EQ(length, 2u);
    const uint8_t expected[8] = {0x01, 0x02, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(buffer, expected, 8), 0);
    length = 4;
    EXPECT_FALSE(bn_get_data(BigNum(), buffer, length));
    EXPECT_EQ(length, 0u);
    BigNum wide = fromBigEndian({0x80, 1, 2, 3, 4, 5, 6, 7, 8});
    uint8_t big[12];
    length = sizeof big;
    EXPECT_FALSE(bn_get_data(wide, big, length));
    ASSERT_EQ(length, 9u);
    EXPECT_EQ(big[0], 0x80);
    EXPECT_EQ(big[8], 8);
    EXPECT_EQ(big[9], 0);
}

TEST(BigNum, SmallBufferGivesTheSizeNeeded) {
    uint8_t buffer[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    const uint8_t untouched[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    std::size_t length = 3;
    // The space needed is counted in whole words: the value 1 asks for 4 bytes, and the nine-byte
    // number below asks for 12. On failure length receives that size and the buffer stays as it
    // was.
    EXPECT_EQ(bn_get_data(BigNum(1), buffer, length), "Buffer given to bn_get_data is too small");
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(std::memcmp(buffer, untouched, 8), 0);
    length = 0;
    EXPECT_EQ(bn_get_data(fromBigEndian({0x01, 0x02}), buffer, length),
              "Buffer given to bn_get_data is too small");
    EXPECT_EQ(length, 4u);
    BigNum wide = fromBigEndian({0x80, 1, 2, 3, 4, 5, 6, 7, 8});
    length = 11;
    EXPECT_TRUE(bn_get_data(wide, buffer, length));
    EXPECT_EQ(length, 12u);
}

TEST(BigNum, WordHelpers) {
    uint32_t words[3] = {5, 0, 1};             // 2^64 + 5
    // Divides in place and returns the remainder. The quotient 1844674407370955162 is
    // 0x199999999999999A, so the top word becomes 0 and the middle one 0x19999999.
    EXPECT_EQ(bn_mod_word(words, 3, 10), 1u);  // 18446744073709551621
    EXPECT_EQ(words[2], 0u);
    EXPECT_EQ(words[1], 0x19999999u);
    uint32_t shift[3] = {0x00000001u, 0x00000002u, 0x80000000u};
    // 33 is one word plus one bit: the lowest word becomes 2 >> 1 = 1, and 0x80000000 moves down a
    // word and halves to 0x40000000.
    bn_shift_right(shift, 3, 33);
    EXPECT_EQ(shift[0], 0x00000001u);
    EXPECT_EQ(shift[1], 0x40000000u);
    EXPECT_EQ(shift[2], 0u);
    uint32_t all[2] = {7, 7};
    bn_shift_right(all, 2, 64);
    EXPECT_EQ(all[0], 0u);
    EXPECT_EQ(all[1], 0u);
    uint32_t none[2] = {7, 9};
    // A zero shift is an edge case of its own: taking carried bits from the neighbour with a shift
    // by 32 - 0 would be undefined for 32-bit words.
    bn_shift_right(none, 2, 0);
    EXPECT_EQ(none[0], 7u);
    EXPECT_EQ(none[1], 9u);
}

}  // namespace
