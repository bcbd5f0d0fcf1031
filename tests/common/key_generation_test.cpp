// Key material on BigNum: prime search, groups, RSA key pairs, gcd and
// inverses, modular powers, with their error texts.
#include "common/key_generation.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>

#include "common/bignum_text.h"
#include "common/primes.h"
#include "common/syserror.h"
#include "tests/common/gmp_oracle.h"
#include "tests/common/seeded_source.h"

namespace {

using security::BigNum;
using testing_support::Operands;
using testing_support::SeededSource;
using testing_support::toBigNum;
using testing_support::toMpz;

BigNum pow2(unsigned bit) { return BigNum(1) << bit; }

// GMP returns 0 for a composite, 1 for a probable prime and 2 for a proven one, so both nonzero
// answers count as prime.
bool isPrime(const BigNum& v) { return mpz_probab_prime_p(toMpz(v).get_mpz_t(), 40) != 0; }

// The text of the error::ENumeric that `f` raises, or "" when it raises none.
std::string numericError(const std::function<void()>& f) {
    try {
        f();
    } catch (const error::ENumeric& e) {
        return e.text();
    }
    return "";
}

TEST(KeyGenerationErrors, TextsCarryTheCodes) {
    SeededSource source(1);
    BigNum N, G, p;
    // The calls are stored here and run in the loop below. They capture the source and the numbers
    // by reference, so those must be declared before the table and outlive it. A default BigNum()
    // is zero, which supplies the zero step and the zero modulus.
    struct {
        const char* label;
        std::function<void()> run;
        std::string text;
    } cases[] = {
        {"an empty range",
         [&] { security::findPrimeInRange(p, pow2(64), pow2(64), BigNum(2), source); },
         "Prime generation failed: error -2"},
        {"a zero step",
         [&] { security::findPrimeInRange(p, pow2(63), pow2(64), BigNum(), source); },
         "Prime generation failed: error -2"},
        {"a group too small for its records",
         [&] { security::generateGroupParameters(16, N, G, source); },
         "Failed generating N and G, err=-1"},
        {"a zero modulus", [&] { security::base_power_modulo(BigNum(3), BigNum(5), BigNum()); },
         "Got error -2 from base_power_modulo"},
    };
    for (const auto& c : cases) EXPECT_EQ(numericError(c.run), c.text) << c.label;
}

TEST(FindPrimeInRange, DropsLeadingZeroWords) {
    SeededSource source(4);
    BigNum p(77);
    // The upper bound 2^96 has 97 bits and needs four words, while a prime in the range has 96
    // bits and fits three. A size of 3 thus shows that the top zero word was dropped.
    security::findPrimeInRange(p, pow2(95), pow2(96), BigNum(2), source);
    EXPECT_EQ(p.size(), 3u);
    EXPECT_EQ(p.bitLength(), 96u);
    EXPECT_TRUE(isPrime(p));
}

// The BigNum form gives what the record form gives from the same seed.
TEST(GenerateGroupParameters, Is1024BitsOfTheRecordGroup) {
    // Two sources with one seed, because each form must see the same bytes from the start; with a
    // shared source the second form would continue where the first stopped.
    SeededSource ours(2024), records(2024);
    BigNum N, G;
    security::generateGroupParameters(1024, N, G, ours);
    EXPECT_EQ(N.bitLength(), 1024u);
    EXPECT_EQ(N.size(), 32u);
    EXPECT_TRUE(isPrime(N));
    EXPECT_TRUE(BigNum(1) < G && G < N);

    // Record cannot be copied, so each temporary is built in place. A 1024-bit number fills 32
    // words, so 66 leave room for a double-length product and two words more.
    testing_support::Record t[6] = {testing_support::Record(0, 66), testing_support::Record(0, 66),
                                    testing_support::Record(0, 66), testing_support::Record(0, 66),
                                    testing_support::Record(0, 66), testing_support::Record(0, 66)};
    testing_support::Record rn(0, 64), rg(0, 64);
    ASSERT_EQ(bn_gen_group(1024, t[0].get(), t[1].get(), t[2].get(), t[3].get(), t[4].get(),
                           t[5].get(), rn.get(), rg.get(), records),
              0);
    EXPECT_EQ(toMpz(N), rn.value());
    EXPECT_EQ(toMpz(G), rg.value());
}

// p and q as generateRsaKeyPair draws them from the same seed: the first
// pair whose product has `bits` bits.
void drawPrimes(uint32_t bits, security::RandomSource& source, BigNum& p, BigNum& q) {
    // Two primes of half the size can have a product one bit short: two just above 2^31 multiply
    // to just above 2^62, which has 63 bits, not 64. Both are then drawn again, in the same order,
    // since replacing only one would leave the draws out of step with the generator's.
    do {
        security::findPrimeInRange(p, pow2(bits / 2 - 1), pow2(bits / 2), BigNum(2), source);
        security::findPrimeInRange(q, pow2(bits / 2 - 1), pow2(bits / 2), BigNum(2), source);
    } while ((p * q).bitLength() != bits);
}

class RsaKeyPairs : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RsaKeyPairs, HaveTheSizeAndInverseExponents) {
    const uint32_t bits = GetParam();
    // One source feeds the generator, the other replays the same bytes for drawPrimes. This gives
    // the same p and q only while the generator draws its primes before the exponent.
    SeededSource source(bits), same(bits);
    security::RsaKeyPair pair;
    security::generateRsaKeyPair(pair, bits, source);
    EXPECT_EQ(pair.n.bitLength(), bits);
    EXPECT_TRUE(pair.e >= BigNum(3));
    EXPECT_LT(pair.e.bitLength(), 21u);
    // The private exponent must be longer than three quarters of the modulus: at least 49 bits for
    // 64, 385 for 512 and 769 for 1024.
    EXPECT_GE(pair.d.bitLength(), 3 * bits / 4 + 1);
    BigNum p, q;
    drawPrimes(bits, same, p, q);
    EXPECT_EQ(p * q, pair.n);
    mpz_class phi = (toMpz(p) - 1) * (toMpz(q) - 1);
    EXPECT_EQ(toMpz(pair.d) * toMpz(pair.e) % phi, 1);
    // A message comes back through both exponents.
    BigNum m = BigNum(0x12345678u) << (bits / 2);
    // The round trip returns m only if m is below n. At 64 bits, the 29 bits of 0x12345678 moved
    // up by 32 make 61, under the 64 of n.
    BigNum c = security::base_power_modulo(m, pair.e, pair.n);
    EXPECT_EQ(security::base_power_modulo(c, pair.d, pair.n), m);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RsaKeyPairs, ::testing::Values(64u, 512u, 1024u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                             return std::to_string(info.param) + "bits";
                         });

// A source whose four-byte draws (the 20-bit exponents; the prime candidates
// take more) come from a script while it lasts.
class ScriptedExponents final : public security::RandomSource {
  public:
    ScriptedExponents(uint64_t seed, std::deque<uint32_t> script)
        : seeded_(seed), script_(std::move(script)) {}
    void fill(uint8_t* destination, std::size_t count) override {
        // Other sizes pass to the seeded source, so a script leaves the prime candidates alone:
        // for a 512-bit key they take far more than four bytes.
        if (count != 4 || script_.empty()) return seeded_.fill(destination, count);
        uint32_t v = script_.front();
        script_.pop_front();
        // Lowest byte first: 65537 is handed out as 01 00 01 00.
        for (int i = 0; i < 4; ++i) destination[i] = static_cast<uint8_t>(v >> (8 * i));
        ++served_;
    }
    int served() const { return served_; }

  private:
    SeededSource seeded_;
    std::deque<uint32_t> script_;
    int served_ = 0;
};

TEST(RsaKeyPairs, DrawsTheExponentAgainWhileBelow3OrNotCoprime) {
    // 16 shares the factor 2 with (p-1)(q-1); 2 is below 3; 65537 is taken.
    ScriptedExponents source(7, {16, 2, 65537});
    security::RsaKeyPair pair;
    security::generateRsaKeyPair(pair, 512, source);
    // Three scripted draws mean that 16 and 2 were each consumed and refused. The test also relies
    // on 65537 being coprime to (p-1)(q-1) for the primes of seed 7, so a new seed needs that
    // checked.
    EXPECT_EQ(source.served(), 3);
    EXPECT_EQ(pair.e, BigNum(65537));
    // Bits above 20 of a draw are dropped.
    ScriptedExponents wide(8, {0xFFF00000u | 65537u});
    // Of 0xFFF10001 the low 20 bits are 0x10001, which is 65537.
    generateRsaKeyPair(pair, 512, wide);
    EXPECT_EQ(pair.e, BigNum(65537));
}

TEST(RsaKeyPairsDeathTest, AnOddSizeIsAnAssertion) {
    SeededSource source(1);
    security::RsaKeyPair pair;
    // EXPECT_DEATH runs the call in a child process, so the abort does not end the test program,
    // and matches the text as a regular expression against its error output.
    EXPECT_DEATH(security::generateRsaKeyPair(pair, 1023, source),
                 "Assertion failed: RSA key pairs need an even bit count, not 1023");
}

// extendedGcd replaces its two operands with the magnitudes of the coefficients and reports their
// signs through the flags. A caller who still needs the operands must keep copies.
TEST(ExtendedGcd, BezoutCoefficientsAndRefusals) {
    BigNum a(7), b(3);
    bool aNegative = false, bNegative = false;
    security::extendedGcd(a, aNegative, b, bNegative);
    EXPECT_EQ(a, BigNum(1));
    EXPECT_EQ(b, BigNum(2));
    EXPECT_FALSE(aNegative);
    EXPECT_TRUE(bNegative);  // 7·1 - 3·2 = 1

    BigNum one(1), nine(9);
    security::extendedGcd(one, aNegative, nine, bNegative);
    EXPECT_EQ(nine, BigNum(9));  // an a of 1 stays as it is

    // Operands with a common factor are refused with the message for a zero right operand although
    // neither is zero: 4 and 2 share 2, 12 and 18 share 6.
    struct {
        uint32_t a, b;
        const char* text;
    } refusals[] = {{0, 3, "Cannot run find gcd with left 0"},
                    {5, 0, "Cannot run find gcd with right 0"},
                    {4, 2, "Cannot run find gcd with right 0"},
                    {12, 18, "Cannot run find gcd with right 0"}};
    for (const auto& r : refusals) {
        BigNum x(r.a), y(r.b);
        bool sx = false, sy = false;
        EXPECT_EQ(numericError([&] { security::extendedGcd(x, sx, y, sy); }), r.text)
            << r.a << ", " << r.b;
    }
}

TEST(ExtendedGcd, CoefficientsSatisfyBezoutOnRandomPairs) {
    Operands o(31);
    for (uint64_t words = 1; words <= 32; words += 2) {
        mpz_class A = o.number(words), B = o.number(1 + o.below(words)), g;
        mpz_gcd(g.get_mpz_t(), A.get_mpz_t(), B.get_mpz_t());
        // Pairs with a common factor would be refused, and an A of 1 leaves the operands as they
        // are, so neither case yields coefficients to check.
        if (g != 1 || A == 1) continue;
        BigNum a = toBigNum(A), b = toBigNum(B);
        bool sa = false, sb = false;
        security::extendedGcd(a, sa, b, sb);
        // Puts the signs back on the magnitudes, so that the identity can be checked on signed GMP
        // numbers.
        mpz_class x = sa ? -toMpz(a) : toMpz(a), y = sb ? -toMpz(b) : toMpz(b);
        EXPECT_EQ(x * A + y * B, 1) << A.get_str() << ", " << B.get_str();
    }
}

TEST(ModularArithmetic, SmallCases) {
    // 3·5 = 15 = 2·7 + 1. In the next case 10 is first 3 modulo 7, hence the same inverse.
    EXPECT_EQ(security::modInverse(BigNum(3), BigNum(7)), BigNum(5));
    EXPECT_EQ(security::modInverse(BigNum(10), BigNum(7)), BigNum(5));  // e above m
    EXPECT_EQ(security::gcd(BigNum(12), BigNum(18)), BigNum(6));
    EXPECT_EQ(security::gcd(BigNum(12), BigNum()), BigNum(12));
    EXPECT_EQ(security::gcd(BigNum(), BigNum(5)), BigNum(5));
    EXPECT_EQ(security::base_power_modulo(BigNum(2), BigNum(10), BigNum(1000)), BigNum(24));
    EXPECT_EQ(security::base_power_modulo(BigNum(9), BigNum(), BigNum(1000)), BigNum(1));
    // The base, 2^200, is far above the modulus. The result is below 1000003 and so must fit one
    // word.
    BigNum r = security::base_power_modulo(pow2(200), BigNum(3), BigNum(1000003));
    EXPECT_EQ(r.size(), 1u);  // no leading zero words
}

TEST(RandomSourceNumbers, RandomizeTakesWholeWordsFromTheSource) {
    SeededSource source(11), same(11);
    BigNum e;
    e.randomize(20, source);
    // Twenty bits still cost a whole 32-bit word of the source, and later draws from it depend on
    // that count.
    EXPECT_EQ(source.given(), 4u);
    uint8_t bytes[4];
    same.fill(bytes, 4);
    // The word is read lowest byte first and cut to its low 20 bits, so the fourth byte, bits 24
    // to 31, cannot matter and is left out.
    uint32_t expected = (bytes[0] | bytes[1] << 8 | bytes[2] << 16) & 0xFFFFF;
    EXPECT_EQ(e, BigNum(expected));
}

}  // namespace
