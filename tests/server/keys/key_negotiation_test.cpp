// The key-set rules inside the process: which draws are refused, how long
// the secret exponent is, and which numbers a request may carry.
#include "server/keys/keynegot/key_negotiation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "common/bignum_text.h"
#include "common/key_generation.h"
#include "common/random_source.h"

namespace keynegot {
namespace {

using security::BigNum;

// Hands out the given words, one 32-bit word per four bytes asked, least
// significant byte first; all-ones words once they are used up.
class ScriptedSource final : public security::RandomSource {
  public:
    explicit ScriptedSource(std::vector<uint32_t> words) : words_(words.begin(), words.end()) {}
    void fill(uint8_t* destination, std::size_t count) override {
        for (std::size_t i = 0; i < count; i += 4) {
            uint32_t w = 0xffffffff;
            if (!words_.empty()) {
                w = words_.front();
                words_.pop_front();
                ++taken;
            }
            for (std::size_t b = 0; b < 4 && i + b < count; ++b)
                destination[i + b] = static_cast<uint8_t>(w >> (8 * b));
        }
    }
    int taken = 0;

  private:
    std::deque<uint32_t> words_;
};

BigNum powerOfTwo(unsigned bits) { return BigNum(1) << bits; }

struct DrawCase {
    const char* label;
    uint32_t p, g;
    std::vector<uint32_t> draws;
    uint32_t y, Y;  // the set that is returned
    int taken;      // the draws used up to it
};

class KeySetDraws : public ::testing::TestWithParam<DrawCase> {};

TEST_P(KeySetDraws, RefusesASquareOfZeroOneOrItself) {
    const DrawCase& c = GetParam();
    ScriptedSource source(c.draws);
    KeySet set = computeKeySet(BigNum(c.p), BigNum(c.g), source);
    EXPECT_EQ(set.y, BigNum(c.y));
    EXPECT_EQ(set.Y, BigNum(c.Y));
    EXPECT_EQ(source.taken, c.taken);
}

// 5 generates the group mod 23: 5^11 = 22 squares to 1; 5^3 = 10 squares
// to 8. Modulo 15, 3^4 = 6 is its own square. An exponent outside [2, 21]
// is drawn again before any power is taken: the final request refuses it.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeySetDraws,
    ::testing::Values(
        DrawCase{"FirstDrawKept", 23, 5, {3}, 3, 10, 1},
        DrawCase{"ExponentsBelowTwoAreDrawnAgain", 23, 5, {0, 1, 3}, 3, 10, 3},
        DrawCase{"ExponentsAboveModulusLessTwoAreDrawnAgain", 23, 5, {22, 23, 3}, 3, 10, 3},
        DrawCase{"MinusOneIsDrawnAgain", 23, 5, {11, 3}, 3, 10, 2},
        DrawCase{"OwnSquareIsDrawnAgain", 15, 3, {4, 2}, 2, 9, 2}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(KeySet, ADrawThatIsNeverKeptIsRefusedNotRepeatedForEver) {
    // 6 is its own square modulo 15, and 2^2 = 4 squares to 0 modulo 16:
    // every draw of 2 is refused.
    for (uint32_t p : {15u, 16u}) {
        ScriptedSource source(std::vector<uint32_t>(100, 2));
        try {
            computeKeySet(BigNum(p), BigNum(p == 15 ? 6 : 2), source);
            ADD_FAILURE() << "no refusal modulo " << p;
        } catch (const ERefused& e) {
            EXPECT_EQ(e.message(), "Refused generator");
        }
        EXPECT_EQ(source.taken, 64) << p;
    }
}

TEST(KeySet, SecretExponentIsAsLongAsTheModulusForAOneWordGenerator) {
    // A source of 0xfe bytes gives a y of 32 bits per word of the modulus,
    // not per word of the generator, and below p - 2.
    security::FillSource random(+[](uint8_t* d, std::size_t n) { std::memset(d, 0xfe, n); });
    const BigNum p = powerOfTwo(1024) - BigNum(3);
    KeySet set = computeKeySet(p, BigNum(2), random);
    EXPECT_EQ(set.y.bitLength(), 32 * p.size());
    EXPECT_EQ(set.Y, security::base_power_modulo(BigNum(2), set.y, p));
}

struct BoundCase {
    const char* label;
    BigNum value;
    bool refused;
};

std::vector<BoundCase> moduli() {
    return {{"Zero", BigNum(), true},
            {"Even", powerOfTwo(600), true},
            {"OddBelowTwoTo511", powerOfTwo(511) - BigNum(1), true},
            {"TwoTo511PlusOne", powerOfTwo(511) + BigNum(1), false},
            {"Odd1024Bits", powerOfTwo(1023) + BigNum(7), false},
            {"Largest1024Bits", powerOfTwo(1024) - BigNum(1), false},
            {"Odd1025Bits", powerOfTwo(1024) + BigNum(1), true},
            {"Odd32768Bits", powerOfTwo(32767) + BigNum(1), true}};
}

class Moduli : public ::testing::TestWithParam<BoundCase> {};

TEST_P(Moduli, AreRefusedWhenEvenOrSmall) {
    const BoundCase& c = GetParam();
    if (c.refused) {
        EXPECT_THROW(checkModulus(c.value), ERefused);
    } else {
        EXPECT_NO_THROW(checkModulus(c.value));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Moduli, ::testing::ValuesIn(moduli()),
                         [](const auto& info) { return std::string(info.param.label); });

const BigNum kModulus = powerOfTwo(511) + BigNum(1);

std::vector<BoundCase> elements() {
    return {{"Zero", BigNum(), true},
            {"One", BigNum(1), true},
            {"Two", BigNum(2), false},
            {"ModulusLessTwo", kModulus - BigNum(2), false},
            {"ModulusLessOne", kModulus - BigNum(1), true},
            {"Modulus", kModulus, true},
            {"AboveModulus", kModulus + BigNum(5), true}};
}

class GroupElements : public ::testing::TestWithParam<BoundCase> {};

TEST_P(GroupElements, LieFromTwoToModulusLessTwo) {
    const BoundCase& c = GetParam();
    if (c.refused) {
        EXPECT_THROW(checkGroupElement(c.value, kModulus, "Refused generator"), ERefused);
    } else {
        EXPECT_NO_THROW(checkGroupElement(c.value, kModulus, "Refused generator"));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GroupElements, ::testing::ValuesIn(elements()),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace keynegot
