// The big-number operations that key agreement and challenges use, the
// random fill and the random pad text.
#include "platform/random.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/bignum.h"
#include "common/errors.h"
#include "tql/random.h"

namespace {

using security::BigNum;

// The bytes are plain numbers, most significant first, not hex text: {1, 0, 0, 0, 0} gives 2^32,
// which needs two 32-bit words.
BigNum fromHex(const std::vector<uint8_t>& bigEndian) {
    BigNum n;
    n.setBytes(bigEndian.data(), bigEndian.size());
    return n;
}

TEST(BigNumBits, BitLength) {
    EXPECT_EQ(BigNum().bitLength(), 0u);
    EXPECT_EQ(BigNum(1).bitLength(), 1u);
    EXPECT_EQ(BigNum(0x80000000u).bitLength(), 32u);
    EXPECT_EQ(fromHex({1, 0, 0, 0, 0}).bitLength(), 33u);
    // Correct on an untrimmed number too.
    BigNum untrimmed(7);
    // Two zero words now lie above the 7, and bitLength has to look past them to count the three
    // bits of binary 111.
    untrimmed.resize(3);
    EXPECT_EQ(untrimmed.bitLength(), 3u);
}

TEST(BigNumBits, ToUint64) {
    EXPECT_EQ(BigNum().toUint64(), 0u);
    EXPECT_EQ(BigNum(0xDEADBEEFu).toUint64(), 0xDEADBEEFu);
    EXPECT_EQ(fromHex({0x01, 0x02, 0x03, 0x04, 0x05}).toUint64(), 0x0102030405u);
    EXPECT_EQ(fromHex(std::vector<uint8_t>(8, 0xFF)).toUint64(), UINT64_MAX);
    // EXPECT_THROW would not show the message, so the exception is caught by hand. Nine bytes led
    // by 1 are 2^64, one bit too wide.
    try {
        fromHex({1, 0, 0, 0, 0, 0, 0, 0, 0}).toUint64();
        FAIL();
    } catch (const error::ERange& e) {
        EXPECT_EQ(e.message(), "Cannot fit 65 bits in uint64_t");
    }
}

TEST(BigNumBits, InequalitySeesWordCount) {
    BigNum a(5), b(a);
    EXPECT_FALSE(a != b);
    b.resize(2);  // same words, one more (zero) word in use
    EXPECT_TRUE(a != b);
    EXPECT_TRUE(BigNum(5) != BigNum(6));
}

TEST(BigNumDecimal, AssignDecimal) {
    // The short texts sit at word edges: 4294967295 is the largest one-word number, 4294967296 the
    // first to need two words, 18446744073709551616 the first to need three.
    const char* texts[] = {"0",
                           "7",
                           "4294967295",
                           "4294967296",
                           "18446744073709551616",
                           "179769313486231590772930519078902473361797697894230657273430081157732"
                           "675805500963132708477322407536021120113879871393357658789768814416622"
                           "492847430639474124377767893424865485276302219601246094119453082952085"
                           "005768838150682342462881473913110540827237163350510684586298239947245"
                           "938479716304835356329624224137215"};
    for (const char* text : texts) {
        // Starting from 99 shows that assignDecimal replaces the old value instead of adding
        // digits to it.
        BigNum n(99);
        n.assignDecimal(text);
        EXPECT_EQ(n.toString(), text);
    }
    BigNum zero(5);
    zero.assignDecimal("0");
    EXPECT_EQ(zero.size(), 0u);
    zero.assignDecimal("");
    EXPECT_EQ(zero.size(), 0u);
    BigNum two32;
    two32.assignDecimal("4294967296");
    ASSERT_EQ(two32.size(), 2u);
    EXPECT_EQ(two32.data()[0], 0u);
    EXPECT_EQ(two32.data()[1], 1u);
    EXPECT_EQ(fromHex({1, 0, 0, 0, 0}), two32);
}

// Key parameters arrive as stored text: anything but digits is refused and
// leaves the number as it was.
TEST(BigNumDecimal, RefusesNonDigits) {
    // The bad character comes first, in the middle or last. "12a" fails after two good digits, so
    // the number must not be touched before the whole text has passed.
    for (const char* bad : {"12a", "-1", " 1", "1.0", "1 "}) {
        BigNum n(42);
        EXPECT_THROW(n.assignDecimal(bad), error::EParseError) << bad;
        EXPECT_EQ(n, BigNum(42));
    }
}

TEST(BigNumWords, MulWord) {
    // The product of the low two words is 0xF FFFFFFFF FFFFFFF0. Its carry, 0xF, overwrites the
    // third word instead of being added to it, so the array needs one word more than the count.
    uint32_t words[3] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0x12345678u};
    bn_mul_word(words, 2, 0x10);
    EXPECT_EQ(words[0], 0xFFFFFFF0u);
    EXPECT_EQ(words[1], 0xFFFFFFFFu);
    EXPECT_EQ(words[2], 0xFu);
    // The carry word is written even for a count of zero, so an empty number still needs room for
    // one word.
    uint32_t none[1] = {0xAAAAAAAAu};
    bn_mul_word(none, 0, 7);
    EXPECT_EQ(none[0], 0u);
}

// A fill that records what it was asked for and writes a known pattern.
std::vector<std::size_t> g_fillCalls;
void countingFill(uint8_t* destination, std::size_t count) {
    g_fillCalls.push_back(count);
    for (std::size_t i = 0; i < count; ++i) destination[i] = uint8_t(0xF0 + i);
}

TEST(BigNumRandom, RandomizeSizesAndMasks) {
    struct Case {
        int bits;
        std::size_t fillBytes;  // ceil(bits/8) rounded up to whole words
        std::size_t maxBits;
    } cases[] = {{128, 16, 128}, {64, 8, 64}, {12, 4, 12}, {33, 8, 33}, {1, 4, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        g_fillCalls.clear();
        BigNum n;
        n.randomize(c.bits, countingFill);
        std::size_t total = 0;
        for (auto k : g_fillCalls) total += k;
        EXPECT_EQ(total, c.fillBytes);
        EXPECT_LE(n.bitLength(), c.maxBits);
        // At 33 bits the top word keeps a single bit, which is 0 in this pattern, so the result
        // shrinks from two words to one.
        EXPECT_EQ(n.size(), (n.bitLength() + 31) / 32);  // trimmed
    }
    // 12 bits: bytes F0 F1, then the top word keeps its low 12 bits.
    BigNum twelve;
    // The filled word is 0xF3F2F1F0, and masking it with 0xFFF leaves 0x1F0.
    twelve.randomize(12, countingFill);
    EXPECT_EQ(twelve.toUint64(), 0x1F0u);
    // 128 bits: exactly the 16 bytes, least significant first.
    BigNum full;
    full.randomize(128, countingFill);
    std::string bytes;
    full.getBytes(bytes, 0);
    ASSERT_EQ(bytes.size(), 16u);
    EXPECT_EQ(uint8_t(bytes[0]), 0xF0);
    // The pattern restarts at F0 on each call, so FF in the last byte also shows that all 16 bytes
    // came from one call.
    EXPECT_EQ(uint8_t(bytes[15]), 0xFF);
    for (int bits : {0, -5}) {
        BigNum none(3);
        none.randomize(bits, countingFill);
        EXPECT_EQ(none.size(), 0u) << bits;
    }
}

TEST(BigNumRandom, RandomizeLeavesCopiesAlone) {
    BigNum a(12345), b(a);
    b.randomize(64, rand_fill);
    EXPECT_EQ(a, BigNum(12345));
}

TEST(BigNumRandom, FillRandom) {
    BigNum n;  // one allocated word
    // The limit is the allocated room, not the words in use: an empty number with one allocated
    // word takes 4 bytes but refuses 5 with -1 instead of growing.
    EXPECT_EQ(bn_fill_random(5, n, countingFill), -1);
    EXPECT_EQ(bn_fill_random(4, n, countingFill), 0);
    EXPECT_EQ(n.size(), 1u);
    EXPECT_EQ(bn_fill_random(0, n, countingFill), 0);
    EXPECT_EQ(n.size(), 0u);
    BigNum wide;
    wide.resize(3);
    g_fillCalls.clear();
    // Nine bytes round up to three words, so 12 are asked for. Byte 8 is F8 and the three above it
    // are zeroed, which leaves 0xF8 in the top word.
    EXPECT_EQ(bn_fill_random(9, wide, countingFill), 0);
    EXPECT_EQ(g_fillCalls, std::vector<std::size_t>{12});
    EXPECT_EQ(wide.size(), 3u);
    EXPECT_EQ(wide.data()[2], 0xF8u);  // bytes beyond the count cleared
    // A shared array is never written through.
    BigNum shared(77), other(shared);
    EXPECT_EQ(bn_fill_random(4, shared, countingFill), 0);
    EXPECT_EQ(other, BigNum(77));
}

TEST(BigNumRandom, TrimLowersUsedWords) {
    BigNum n(9);
    n.resize(4);
    bn_trim(n);
    EXPECT_EQ(n.size(), 1u);
    EXPECT_EQ(n, BigNum(9));
}

TEST(RandomSource, PlatformBytesVary) {
    std::vector<uint8_t> a(4096), b(4096);
    platform::randomBytes(a.data(), a.size());
    platform::randomBytes(b.data(), b.size());
    EXPECT_NE(a, b);
    std::set<uint8_t> seen(a.begin(), a.end());
    // Among 4096 even random bytes nearly all 256 values turn up, so 200 leaves ample room for
    // chance.
    EXPECT_GT(seen.size(), 200u);
    platform::randomBytes(nullptr, 0);
    BigNum x, y;
    x.randomize(128, rand_fill);
    y.randomize(128, rand_fill);
    EXPECT_TRUE(x != y);
}

TEST(RandomSource, PaddingCharactersInRange) {
    EXPECT_EQ(randomPadding(0), "");
    std::string pad = randomPadding(2000);
    ASSERT_EQ(pad.size(), 2000u);
    std::set<int> seen;
    for (char c : pad) {
        // Where char is signed, a byte of 0x80 or more shows up as a negative number; where it is
        // unsigned, the upper check catches it.
        EXPECT_GE(int(c), 0);
        EXPECT_LE(int(c), 127);
        seen.insert(int(c));
    }
    EXPECT_GT(seen.size(), 100u);
}

}  // namespace
