// The prime search and the Diffie-Hellman group at the record level, with
// GMP as the oracle and a seeded source for the candidates.
#include "common/primes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/common/gmp_oracle.h"
#include "tests/common/gmp_prime_search.h"
#include "tests/common/seeded_source.h"

namespace {

using testing_support::gmpFindPrime;
using testing_support::gmpMillerRabinRound;
using testing_support::Operands;
using testing_support::pow2;
using testing_support::Record;
using testing_support::SeededSource;
using testing_support::wordsOf;

// Zero from GMP means surely composite; 1 (probably prime) and 2 (surely prime) both count as
// prime here.
bool isPrime(const mpz_class& v) { return mpz_probab_prime_p(v.get_mpz_t(), 40) != 0; }

// The result is strictly greater than v, even when v is itself prime.
mpz_class nextPrime(const mpz_class& v) {
    mpz_class p;
    mpz_nextprime(p.get_mpz_t(), v.get_mpz_t());
    return p;
}

TEST(SmallPrimeTable, HoldsThePrimesTo8191ThenZero) {
    ASSERT_EQ(smallPrimeTable.size(), 1029u);
    EXPECT_EQ(smallPrimeTable[0], 2u);
    EXPECT_EQ(smallPrimeTable[1027], 8191u);
    EXPECT_EQ(smallPrimeTable[1028], 0u);
    std::size_t next = 0;
    for (uint32_t n = 2; n < 8192; ++n) {
        if (!isPrime(n)) continue;
        // Stops before the closing zero is compared with a prime, should more than 1028 primes
        // turn up.
        ASSERT_LT(next, 1028u);
        EXPECT_EQ(smallPrimeTable[next++], n);
    }
    EXPECT_EQ(next, 1028u);
}

TEST(Sieve, PassesNumbersWithoutTablePrimeFactors) {
    // A result of 1 does not mean prime: zero, one and 8209 * 8219 pass as well. A table prime
    // passes although it divides itself, while 8191 squared fails.
    struct {
        const char* label;
        mpz_class n;
        int expected;
    } cases[] = {
        {"two", 2, 1},
        {"three", 3, 1},
        {"the largest table prime", 8191, 1},
        {"3 * 2731", 8193, 0},
        {"8209 * 8219, factors above the table", mpz_class(8209) * 8219, 1},
        {"four", 4, 0},
        {"8192", 8192, 0},
        {"zero", 0, 1},
        {"one", 1, 1},
        {"8191 squared", mpz_class(8191) * 8191, 0},
        {"a 512-bit prime", nextPrime(pow2(511)), 1},
        {"a 512-bit prime times 8191", nextPrime(pow2(511)) * 8191, 0},
        {"2^64 + 1 = 274177 * 67280421310721", pow2(64) + 1, 1},
    };
    for (const auto& c : cases) {
        Record n(c.n);
        EXPECT_EQ(bn_sieve(n.get()), c.expected) << c.label;
    }
}

// Words are 32 bits wide. The cases stand on both sides of each step: rounds fall from 20 to 14 at
// 4 words, to 7 at 16 and to 4 at 32, and the witness takes 9 bytes at 64 words as at 100.
TEST(MillerRabin, RoundsAndWitnessSizesFollowTheCandidatesWords) {
    struct {
        uint64_t words;
        int rounds;
        std::size_t witnessBytes;
    } cases[] = {{1, 20, 1}, {3, 20, 1}, {4, 14, 1}, {7, 14, 1}, {8, 14, 2}, {15, 14, 2},
                 {16, 7, 3}, {31, 7, 4}, {32, 4, 5}, {63, 4, 8}, {64, 4, 9}, {100, 4, 9}};
    for (const auto& c : cases) {
        EXPECT_EQ(bn_prime_rounds(c.words), c.rounds) << c.words;
        EXPECT_EQ(bn_witness_bytes(c.words), c.witnessBytes) << c.words;
    }
}

TEST(MillerRabin, EdgeCases) {
    // A witness of 0 stands for a null pointer. 2047 passes to base 2 because 2046 = 2 * 1023,
    // 2^11 = 2048 is 1 modulo 2047 and 1023 is 93 * 11, so 2^1023 is 1 as well.
    struct {
        const char* label;
        mpz_class n, witness;
        int expected;
    } cases[] = {
        {"2 passes without a witness", 2, 0, 1},
        {"an even number fails", 4, 3, 0},
        {"a wide even number fails", pow2(64), 3, 0},
        {"zero fails", 0, 1, 0},
        {"one fails", 1, 1, 0},
        {"2047 = 23 * 89 is a strong pseudoprime to base 2", 2047, 2, 1},
        {"2047 fails to base 3", 2047, 3, 0},
        {"the Carmichael number 561 fails to base 2", 561, 2, 0},
        {"a prime passes with the witness 1", 101, 1, 1},
    };
    for (const auto& c : cases) {
        Record n(c.n), w(c.witness);
        EXPECT_EQ(bn_miller_rabin(n.get(), c.witness == 0 ? nullptr : w.get()), c.expected)
            << c.label;
    }
}

TEST(MillerRabin, AgreesWithGmpRounds) {
    Operands o(77);
    for (uint64_t words = 1; words <= 32; ++words) {
        for (int t = 0; t < 4; ++t) {
            // Primes, products of two primes and other odd numbers.
            mpz_class n = o.odd(words) | 1;
            // Turn 1 takes a prime, up to 16 words, and turn 2 a product of two; turns 0 and 3
            // keep the odd number. A single word is not split, since words / 2 would be 0.
            if (t == 1 && words <= 16) n = nextPrime(n);
            if (t == 2 && words > 1)
                n = nextPrime(o.number((words + 1) / 2)) * nextPrime(o.number(words / 2));
            // Keeps n - 3 at 2 or more, so the remainder below is defined and the witness lies
            // from 2 to n - 2; for n = 5 that is 2 or 3.
            if (n < 5) n = 5;
            mpz_class w = 2 + o.number(std::max<uint64_t>(1, words / 2)) % (n - 3);
            Record rn(n), rw(w);
            EXPECT_EQ(bn_miller_rabin(rn.get(), rw.get()) != 0, gmpMillerRabinRound(n, w))
                << n.get_str() << " witness " << w.get_str();
        }
    }
}

TEST(RandRange, IsLowerPlusTheDrawModuloTheWidth) {
    Operands o(5);
    for (uint64_t words = 1; words <= 40; words += 3) {
        mpz_class a = o.number(words), b = o.number(1 + o.below(words));
        // The 1 added to upper leaves a width of at least 1 even when a equals b. It can carry
        // into a new word, so u is counted afterwards.
        mpz_class lower = std::min(a, b), upper = std::max(a, b) + 1;
        uint64_t u = wordsOf(upper);
        Record rl(lower), ru(upper), t1(0, u + 1), t2(0, u + 2), out(0, u + 2);
        // Two sources with one seed: the first feeds the function, the second replays the same
        // bytes for the check.
        SeededSource ours(words), same(words);
        ASSERT_EQ(bn_rand_range(rl.get(), ru.get(), t1.get(), t2.get(), out.get(), ours), 0);
        std::vector<uint8_t> bytes(4 * u);
        same.fill(bytes.data(), bytes.size());
        mpz_class r;
        // Reads the bytes least significant first. With lower 5, upper 12 and a draw of 20 the
        // result is 5 + 20 % 7 = 11, so upper itself is never reached.
        mpz_import(r.get_mpz_t(), bytes.size(), -1, 1, 0, 0, bytes.data());
        EXPECT_EQ(out.value(), lower + r % (upper - lower));
        EXPECT_TRUE(out.sound());
    }
}

TEST(RandRange, Failures) {
    SeededSource source(1);
    // 2^40 takes two words, so the one-word narrow gives -1; equal bounds leave an empty range and
    // give -2.
    Record lower(5), upper(pow2(40)), t1(0, 4), t2(0, 4), narrow(0, 1), out(0, 4);
    EXPECT_EQ(bn_rand_range(lower.get(), upper.get(), t1.get(), t2.get(), narrow.get(), source),
              -1);
    EXPECT_EQ(bn_rand_range(lower.get(), lower.get(), t1.get(), t2.get(), out.get(), source), -2);
}

// Candidates are the numbers 1 + k * step between lower and upper.
struct SearchCase {
    const char* label;
    mpz_class lower, upper, step;
};

// googletest finds this by argument-dependent lookup and prints the label instead of the raw bytes
// of the numbers.
void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.label; }

class FindPrime : public ::testing::TestWithParam<SearchCase> {};

// The result is a prime of the progression within the bounds, and the
// first one from the seeded start, as the GMP search finds it.
TEST_P(FindPrime, FindsTheFirstPrimeOfTheProgressionFromTheStart) {
    const SearchCase& c = GetParam();
    const uint64_t u = wordsOf(c.upper);
    for (uint64_t seed = 1; seed <= 3; ++seed) {
        Record lower(c.lower), upper(c.upper), step(c.step);
        Record t1(0, u + 1), t2(0, u + 2), out(0, u + 2);
        SeededSource ours(seed), twin(seed);
        ASSERT_EQ(bn_find_prime(lower.get(), upper.get(), step.get(), t1.get(), t2.get(), out.get(),
                                ours),
                  0);
        mpz_class p = out.value();
        EXPECT_TRUE(isPrime(p)) << p.get_str();
        EXPECT_GE(p, c.lower);
        EXPECT_LE(p, c.upper);
        EXPECT_EQ((p - 1) % c.step, 0);
        EXPECT_TRUE(out.sound());
        EXPECT_EQ(p, gmpFindPrime(c.lower, c.upper, c.step, twin));
        // The same prime is not enough: given() must agree for both sources too.
        EXPECT_EQ(ours.given(), twin.given());
    }
}

// googletest accepts only letters, digits and underscores in a parameter's name, so the rest is
// dropped; labels must still differ afterwards. The cast matters because isalnum is undefined for
// negative values other than EOF.
std::string searchName(const ::testing::TestParamInfo<SearchCase>& info) {
    std::string name;
    for (const char* p = info.param.label; *p != '\0'; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
    }
    return name;
}

// A 65-bit prime. With 2 * kQ as the step each candidate is odd and is 1 modulo kQ.
const mpz_class kQ = nextPrime(pow2(64));

INSTANTIATE_TEST_SUITE_P(
    Ranges, FindPrime,
    ::testing::Values(SearchCase{"Odd64Bit", pow2(63), pow2(64), 2},
                      SearchCase{"Odd512Bit", pow2(511), pow2(512), 2},
                      SearchCase{"OneModuloTwiceA65BitPrime", pow2(127), pow2(128), 2 * kQ},
                      SearchCase{"SmallRange", 3, 100, 2},
                      // 1 lies in the range and is skipped: no witness lies below it.
                      SearchCase{"RangeHoldingOne", 0, 10, 2}),
    searchName);

TEST(FindPrimeFailures, TooSmallRecordsAndZeroSteps) {
    SeededSource source(3);
    Record lower(pow2(63)), upper(pow2(64)), two(2), zero(0);
    // 2^64 takes three words: t1 and t2 have the one and two extra words of the search test, while
    // narrow is a word short.
    Record t1(0, 4), t2(0, 5), out(0, 5), narrow(0, 2);
    EXPECT_EQ(bn_find_prime(lower.get(), upper.get(), two.get(), t1.get(), t2.get(), narrow.get(),
                            source),
              -1);
    EXPECT_EQ(
        bn_find_prime(lower.get(), upper.get(), zero.get(), t1.get(), t2.get(), out.get(), source),
        -2);
    EXPECT_EQ(
        bn_find_prime(lower.get(), lower.get(), two.get(), t1.get(), t2.get(), out.get(), source),
        -2);
}

// The parameter is the bit length of the modulus P.
class GenGroup : public ::testing::TestWithParam<uint32_t> {};

TEST_P(GenGroup, GivesPrimesQAndPWithGOfOrderQ) {
    const uint32_t bits = GetParam();
    const uint64_t words = 2 * (bits / 32);
    for (uint64_t seed = 1; seed <= 2; ++seed) {
        // Six working records; the last one also hands back Q, which is read from it below.
        Record t[6] = {Record(0, words + 2), Record(0, words + 2), Record(0, words + 2),
                       Record(0, words + 2), Record(0, words + 2), Record(0, words + 2)};
        Record N(0, words), G(0, words);
        SeededSource source(seed * 1000 + bits);
        ASSERT_EQ(bn_gen_group(bits, t[0].get(), t[1].get(), t[2].get(), t[3].get(), t[4].get(),
                               t[5].get(), N.get(), G.get(), source),
                  0);
        mpz_class P = N.value(), g = G.value(), Q = t[5].value();
        // For a parameter of 64, Q has 33 bits and P exactly 64.
        EXPECT_EQ(mpz_sizeinbase(Q.get_mpz_t(), 2), bits / 2 + 1);
        EXPECT_EQ(mpz_sizeinbase(P.get_mpz_t(), 2), bits);
        EXPECT_TRUE(isPrime(Q));
        EXPECT_TRUE(isPrime(P));
        EXPECT_EQ((P - 1) % (2 * Q), 0);
        mpz_class expected, order;
        mpz_class e = (P - 1) / Q;
        // g is 2 to the power (P - 1) / Q modulo P. Raised to Q it becomes 2^(P - 1), which is 1
        // by Fermat's little theorem.
        mpz_powm(expected.get_mpz_t(), mpz_class(2).get_mpz_t(), e.get_mpz_t(), P.get_mpz_t());
        EXPECT_EQ(g, expected);
        mpz_powm(order.get_mpz_t(), g.get_mpz_t(), Q.get_mpz_t(), P.get_mpz_t());
        EXPECT_EQ(order, 1);
        EXPECT_TRUE(N.sound() && G.sound());
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, GenGroup, ::testing::Values(64u, 256u, 1024u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                             return std::to_string(info.param) + "bits";
                         });

TEST(GenGroupFailures, TooSmallRecords) {
    SeededSource source(9);
    Record t[6] = {Record(0, 66), Record(0, 66), Record(0, 66),
                   Record(0, 66), Record(0, 66), Record(0, 66)};
    Record N(0, 32), G(0, 64);  // N cannot hold a draw below 2^1024
    EXPECT_EQ(bn_gen_group(1024, t[0].get(), t[1].get(), t[2].get(), t[3].get(), t[4].get(),
                           t[5].get(), N.get(), G.get(), source),
              -1);
    // Here N2 and G2 have twice the words of the modulus, and the eight-word working records make
    // the call fail.
    Record small[6] = {Record(0, 8), Record(0, 8), Record(0, 8),
                       Record(0, 8), Record(0, 8), Record(0, 8)};
    Record N2(0, 64), G2(0, 64);
    EXPECT_EQ(bn_gen_group(1024, small[0].get(), small[1].get(), small[2].get(), small[3].get(),
                           small[4].get(), small[5].get(), N2.get(), G2.get(), source),
              -1);
}

}  // namespace
