// The digit-array layer of common/bignum.h: its edge cases, and every record
// function and BigNum operator against GMP on random operands of 1 to 64
// words.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/bignum.h"
#include "common/bignum_text.h"
#include "common/key_generation.h"
#include "common/syserror.h"
#include "tests/common/gmp_oracle.h"

namespace {

using security::BigNum;
using testing_support::Operands;
using testing_support::pow2;
using testing_support::Record;
using testing_support::toBigNum;
using testing_support::toMpz;
using testing_support::wordsOf;

struct EdgeCase {
    const char* label;
    std::function<void()> check;
};

// The layer's edge cases: sizes of new records, the bit index, carries and
// borrows, and every capacity failure -1 and zero divisor -2.
TEST(DigitRecords, EdgeCases) {
    const EdgeCase cases[] = {
        {"new records have at least 16 words",
         [] {
             bn_t* zero = bn_new(0, 40);
             ASSERT_NE(zero, nullptr);
             EXPECT_EQ(zero->used, 0u);
             EXPECT_EQ(zero->alloc, 61u);  // 40 + 20 + 1
             bn_t* five = bn_new(5, 0);
             EXPECT_EQ(five->alloc, 16u);
             EXPECT_EQ(five->used, 1u);
             EXPECT_EQ(five->digits[0], 5u);
             bn_t* small = bn_new_small(7);
             EXPECT_EQ(small->alloc, 25u);
             Record wide(pow2(700));
             bn_t* clone = bn_clone(wide.get(), 3);
             EXPECT_EQ(clone->alloc, 22u);
             EXPECT_EQ(toMpz(clone->digits, clone->used), pow2(700));
             bn_t* dup = bn_dup(five);
             EXPECT_EQ(dup->alloc, 16u);
             bn_t* big = bn_clone(five, 100);
             EXPECT_EQ(big->alloc, 100u);
             for (bn_t* r : {zero, five, small, clone, dup, big}) bn_free(r);
             bn_free(nullptr);
         }},
        {"sizes beyond any allocation give no record",
         [] {
             EXPECT_EQ(bn_new(0, UINT64_MAX), nullptr);
             EXPECT_EQ(bn_new(1, uint64_t(1) << 62), nullptr);
             Record one(1);
             EXPECT_EQ(bn_clone(one.get(), UINT64_MAX), nullptr);
         }},
        {"powers of two fit the allocated words",
         [] {
             Record a(12345, 3);
             EXPECT_EQ(bn_set_pow2(a.get(), 0), 0);
             EXPECT_EQ(a.value(), 1);
             EXPECT_EQ(a->used, 1u);
             EXPECT_EQ(bn_set_pow2(a.get(), 95), 0);
             EXPECT_EQ(a.value(), pow2(95));
             EXPECT_EQ(bn_set_pow2(a.get(), 96), -1);
             EXPECT_TRUE(a.sound());
         }},
        {"the bit index of 0 and 1 is 0",
         [] {
             struct {
                 mpz_class value;
                 uint64_t bit;
             } table[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {pow2(32), 32}, {pow2(64) - 1, 63}};
             for (const auto& t : table) {
                 Record a(t.value);
                 EXPECT_EQ(bn_top_bit(a->digits, a->used), t.bit) << t.value.get_str();
                 EXPECT_EQ(bn_bit_index(a.get()), t.bit);
             }
         }},
        {"an addition needs a word above the longer operand",
         [] {
             Record two(0xFFFFFFFFu, 2), one(0xFFFFFFFFu, 1), b(1);
             EXPECT_EQ(bn_add(two.get(), b.get()), 0);
             EXPECT_EQ(two.value(), pow2(32));
             EXPECT_EQ(bn_add(one.get(), b.get()), -1);
             Record three(1, 1);
             EXPECT_EQ(bn_add(three.get(), b.get()), -1);  // even without a carry
         }},
        {"a small subtraction borrows through zero words",
         [] {
             Record a(pow2(32));
             EXPECT_EQ(bn_sub_small(a.get(), 1), 0u);
             EXPECT_EQ(a.value(), 0xFFFFFFFFu);
             EXPECT_EQ(a->used, 1u);
             Record zero(0, 1);
             EXPECT_EQ(bn_sub_small(zero.get(), 1), 1u);
             Record five(5);
             EXPECT_EQ(bn_sub_small(five.get(), 5), 0u);
             EXPECT_EQ(five->used, 0u);
             EXPECT_TRUE(a.sound() && five.sound());
         }},
        {"small comparisons",
         [] {
             Record zero(0), seven(7), wide(pow2(40));
             EXPECT_EQ(bn_eq_small(zero.get(), 0), 1);
             EXPECT_EQ(bn_eq_small(seven.get(), 7), 1);
             EXPECT_EQ(bn_eq_small(wide.get(), 0), 0);
             EXPECT_EQ(bn_le_small(zero.get(), 0), 1);
             EXPECT_EQ(bn_le_small(seven.get(), 7), 1);
             EXPECT_EQ(bn_le_small(seven.get(), 6), 0);
             EXPECT_EQ(bn_le_small(wide.get(), 0xFFFFFFFFu), 0);
             EXPECT_EQ(bn_gt_small(wide.get(), 0xFFFFFFFFu), 1);
             EXPECT_EQ(bn_gt_small(seven.get(), 7), 0);
         }},
        {"copies and shifts need room",
         [] {
             Record dst(0, 1), src(pow2(40));
             EXPECT_EQ(bn_copy(dst.get(), src.get()), -1);
             Record top(0x80000000u, 1);
             EXPECT_EQ(bn_shl1(top.get()), -1);
             Record low(0x40000000u, 1);
             EXPECT_EQ(bn_shl1(low.get()), 0);
             EXPECT_EQ(low.value(), 0x80000000u);
             Record a(3, 2);
             EXPECT_EQ(bn_shl(a.get(), 62), 0);  // 3 << 62 fills two words
             EXPECT_EQ(bn_shl(a.get(), 1), -1);
             Record zero(0, 1);
             EXPECT_EQ(bn_shl(zero.get(), 1000), 0);
             EXPECT_EQ(zero->used, 0u);
         }},
        {"17 divided by 5 whatever the quotient held",
         [] {
             Record a(17), d(5), r(0, 1), tmp(0, 2), q(0xFFFFFFFFu, 1);
             EXPECT_EQ(bn_divmod(a.get(), d.get(), r.get(), tmp.get(), q.get()), 0);
             EXPECT_EQ(q.value(), 3);
             EXPECT_EQ(r.value(), 2);
             EXPECT_TRUE(q.sound() && r.sound() && tmp.sound());
         }},
        {"division capacity",
         [] {
             Record a(pow2(40)), d(3), small(0, 1), tmp(0, 3), q(0, 2);
             EXPECT_EQ(bn_divmod(a.get(), d.get(), small.get(), tmp.get(), q.get()), -1);
             Record r(0, 2), narrow(0, 2);  // d shifted past a needs a third word
             EXPECT_EQ(bn_divmod(a.get(), d.get(), r.get(), narrow.get(), q.get()), -1);
             Record q1(0, 1);  // 2^40 / 3 has 39 bits
             EXPECT_EQ(bn_divmod(a.get(), d.get(), r.get(), tmp.get(), q1.get()), -1);
             Record wideD(pow2(70)), tinyTmp(0, 2);
             EXPECT_EQ(bn_divmod(a.get(), wideD.get(), r.get(), tinyTmp.get(), q.get()), -1);
         }},
        {"reduction capacity",
         [] {
             Record a(pow2(64) + 5), m(7), tmp(0, 2);
             EXPECT_EQ(bn_mod(a.get(), m.get(), tmp.get()), -1);  // cannot hold a
             // 0xFFFFFFFF mod 1: m shifted to a's top bit is below a, and the
             // one more doubling needs a second word.
             Record ones(0xFFFFFFFFu), unit(1), oneWord(0, 1);
             EXPECT_EQ(bn_mod(ones.get(), unit.get(), oneWord.get()), -1);
             Record ones2(0xFFFFFFFFu), twoWords(0, 2);
             EXPECT_EQ(bn_mod(ones2.get(), unit.get(), twoWords.get()), 0);
             EXPECT_EQ(ones2.value(), 0);
             Record ones3(0xFFFFFFFFu), unchecked(0, 1);
             EXPECT_EQ(bn_mod_unchecked(ones3.get(), unit.get(), unchecked.get()), 0);
             EXPECT_EQ(ones3.value(), 0);
         }},
        {"a zero divisor or modulus is -2",
         [] {
             Record a(100), zero(0), r(0, 4), tmp(0, 4), q(0, 4), t1(0, 8), t2(0, 8), res(0, 8);
             EXPECT_EQ(bn_divmod(a.get(), zero.get(), r.get(), tmp.get(), q.get()), -2);
             EXPECT_EQ(bn_mod(a.get(), zero.get(), tmp.get()), -2);
             EXPECT_EQ(bn_mod_unchecked(a.get(), zero.get(), tmp.get()), -2);
             EXPECT_EQ(a.value(), 100);
             Record e(3);
             EXPECT_EQ(bn_mod_exp(a.get(), e.get(), zero.get(), t1.get(), t2.get(), res.get()), -2);
             EXPECT_EQ(bn_mod_exp_new(a.get(), e.get(), zero.get()), nullptr);
         }},
        {"2^10 mod 1000 and the exponent 0",
         [] {
             Record two(2), ten(10), m(1000), t1(0, 3), t2(0, 3), res(0, 2);
             EXPECT_EQ(bn_mod_exp(two.get(), ten.get(), m.get(), t1.get(), t2.get(), res.get()), 0);
             EXPECT_EQ(res.value(), 24);
             Record odd(1001);
             EXPECT_EQ(bn_mod_exp(two.get(), ten.get(), odd.get(), t1.get(), t2.get(), res.get()),
                       0);
             EXPECT_EQ(res.value(), 23);
             Record zero(0), x(pow2(33) + 1), one(1), t1w(0, 5), t2w(0, 5), rw(0, 3);
             for (Record* mod : {&m, &odd, &one}) {
                 EXPECT_EQ(
                     bn_mod_exp(x.get(), zero.get(), mod->get(), t1w.get(), t2w.get(), rw.get()),
                     0);
                 EXPECT_EQ(rw.value(), 1);
             }
             EXPECT_EQ(bn_mod_exp(x.get(), ten.get(), one.get(), t1w.get(), t2w.get(), rw.get()),
                       0);
             EXPECT_EQ(rw.value(), 0);
             EXPECT_TRUE(rw.sound());
         }},
        {"the exponentiation's four size tests",
         [] {
             // w = max(2, 1) = 2: t1 holds base, result >= 2 + 2, t2 > 4, t1 >= t2.
             Record base(pow2(40)), e(5), m(pow2(40) + 1);
             auto run = [&](uint64_t t1, uint64_t t2, uint64_t result) {
                 Record a(0, t1), b(0, t2), r(0, result);
                 return bn_mod_exp(base.get(), e.get(), m.get(), a.get(), b.get(), r.get());
             };
             EXPECT_EQ(run(5, 5, 4), 0);
             EXPECT_EQ(run(1, 1, 4), -1);  // t1 cannot hold the base
             EXPECT_EQ(run(5, 5, 3), -1);  // result below mod's used + w
             EXPECT_EQ(run(5, 4, 4), -1);  // t2 not above 2w
             EXPECT_EQ(run(5, 6, 4), -1);  // t1 below t2
             Record none(0, 0), a(0, 5), b(0, 5);
             Record one(1);
             EXPECT_EQ(bn_mod_exp(one.get(), e.get(), one.get(), a.get(), b.get(), none.get()), -1);
         }},
        {"splitting off the factors 2",
         [] {
             Record a(mpz_class(48)), zero(0);
             bn_t* odd = nullptr;
             EXPECT_EQ(bn_split_twos(a.get(), &odd), 4u);
             EXPECT_EQ(toMpz(odd->digits, odd->used), 3);
             bn_free(odd);
             EXPECT_EQ(bn_split_twos(zero.get(), &odd), 0u);
             ASSERT_NE(odd, nullptr);
             EXPECT_EQ(odd->used, 0u);
             bn_free(odd);
             Record wide(pow2(100) * 5);
             EXPECT_EQ(bn_split_twos(wide.get(), &odd), 100u);
             EXPECT_EQ(toMpz(odd->digits, odd->used), 5);
             bn_free(odd);
         }},
    };
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.label);
        c.check();
    }
}

TEST(DigitRecordsDeathTest, SubtractingMoreIsAnAssertion) {
    Record a(5), b(7);
    EXPECT_DEATH(bn_sub(a.get(), b.get()), "Assertion failed: Subtraction error in BigNum");
}

// ---- Against GMP ----

struct GmpCase {
    const char* label;
    // One check on operands of `words` words.
    std::function<void(Operands&, uint64_t words)> check;
    int trials = 4;
    uint64_t wordStep = 1;
};

void PrintTo(const GmpCase& c, std::ostream* os) { *os << c.label; }

class AgreesWithGmp : public ::testing::TestWithParam<GmpCase> {};

TEST_P(AgreesWithGmp, OnRandomOperands) {
    const GmpCase& c = GetParam();
    Operands operands(0x5EED0000u + std::hash<std::string>{}(c.label) % 1000);
    for (uint64_t words = 1; words <= 64; words += c.wordStep) {
        for (int t = 0; t < c.trials; ++t) {
            SCOPED_TRACE("words " + std::to_string(words) + " trial " + std::to_string(t));
            c.check(operands, words);
            if (::testing::Test::HasFailure()) return;
        }
    }
}

void checkAdd(Operands& o, uint64_t words) {
    mpz_class a = o.number(words), b = o.number(1 + o.below(64));
    Record ra(a, std::max(words, wordsOf(b)) + 1), rb(b);
    ASSERT_EQ(bn_add(ra.get(), rb.get()), 0);
    EXPECT_EQ(ra.value(), a + b);
    EXPECT_TRUE(ra.sound());
}

void checkSub(Operands& o, uint64_t words) {
    mpz_class a = o.number(words), b = o.number(1 + o.below(words));
    if (a < b) std::swap(a, b);
    if (o.below(4) == 0) b = a;
    Record ra(a), rb(b);
    ASSERT_EQ(bn_sub(ra.get(), rb.get()), 0);
    EXPECT_EQ(ra.value(), a - b);
    EXPECT_TRUE(ra.sound());
    uint32_t x = o.word();
    Record rs(a);
    EXPECT_EQ(bn_sub_small(rs.get(), x), a < x ? 1u : 0u);
    if (a >= x) {
        EXPECT_EQ(rs.value(), a - x);
    }
    EXPECT_TRUE(rs.sound());
}

void checkShifts(Operands& o, uint64_t words) {
    mpz_class a = o.number(words);
    uint64_t bits = o.below(100);
    mpz_class shifted = a << bits;
    Record exact(a, wordsOf(shifted)), tight(a, wordsOf(shifted) - 1);
    ASSERT_EQ(bn_shl(exact.get(), bits), 0);
    EXPECT_EQ(exact.value(), shifted);
    EXPECT_TRUE(exact.sound());
    if (wordsOf(shifted) > words) {
        EXPECT_EQ(bn_shl(tight.get(), bits), -1);
    }
    Record one(a, words + 1);
    ASSERT_EQ(bn_shl1(one.get()), 0);
    EXPECT_EQ(one.value(), a << 1);
    EXPECT_TRUE(one.sound());

    // The word-array forms keep to their n words.
    mpz_class window = pow2(32 * words);
    std::vector<uint32_t> w = testing_support::toWords(a);
    bn_shl_words(w.data(), words, bits);
    EXPECT_EQ(toMpz(w.data(), words), shifted % window);
    w = testing_support::toWords(a);
    bn_shl1_words(w.data(), words);
    EXPECT_EQ(toMpz(w.data(), words), (a << 1) % window);
    w = testing_support::toWords(a);
    bn_shr1_words(w.data(), words);
    EXPECT_EQ(toMpz(w.data(), words), a >> 1);
    w = testing_support::toWords(a);
    bn_shift_right(w.data(), words, static_cast<unsigned>(bits));
    EXPECT_EQ(toMpz(w.data(), words), a >> bits);
}

void checkCompare(Operands& o, uint64_t words) {
    mpz_class a = o.number(words);
    mpz_class b = o.below(3) == 0 ? a : o.number(o.below(2) == 0 ? words : 1 + o.below(64));
    Record ra(a), rb(b);
    EXPECT_EQ(bn_lt(ra.get(), rb.get()), a < b ? 1 : 0);
    EXPECT_EQ(bn_eq(ra.get(), rb.get()), a == b ? 1 : 0);
    EXPECT_EQ(BigNum(toBigNum(a)) >= toBigNum(b), a >= b);
    if (wordsOf(b) == words) {
        EXPECT_EQ(bn_le_words(ra->digits, rb->digits, words), a <= b ? 1 : 0);
    }
    EXPECT_EQ(bn_top_bit(ra->digits, ra->used), mpz_sizeinbase(a.get_mpz_t(), 2) - 1);
}

void checkWordArithmetic(Operands& o, uint64_t words) {
    mpz_class a = o.number(words), b = o.number(1 + o.below(words));
    mpz_class window = pow2(32 * words);
    std::vector<uint32_t> w = testing_support::toWords(a);
    std::vector<uint32_t> wb = testing_support::toWords(b);
    uint32_t borrow = bn_sub_words(w.data(), words, wb.data(), wb.size());
    EXPECT_EQ(borrow, a < b ? 1u : 0u);
    EXPECT_EQ(toMpz(w.data(), words), ((a - b) % window + window) % window);
    uint32_t x = o.word();
    w = testing_support::toWords(a);
    uint32_t carry = bn_add_word_words(w.data(), words, x);
    EXPECT_EQ(toMpz(w.data(), words), (a + x) % window);
    EXPECT_EQ(carry, (a + x) >= window ? 1u : 0u);
    uint32_t m = o.word() | (o.below(2) == 0 ? 1u : 0x80000000u);
    EXPECT_EQ(bn_mod_small(w.data(), 0, m), 0u);
    w = testing_support::toWords(a);
    EXPECT_EQ(bn_mod_small(w.data(), words, m), mpz_class(a % m));
    uint32_t factor = o.word();
    w.push_back(0xAAAAAAAAu);
    bn_mul_word(w.data(), words, factor);
    EXPECT_EQ(toMpz(w.data(), words + 1), a * factor);
}

void checkMultiply(Operands& o, uint64_t words) {
    mpz_class a = o.number(words), b = o.number(1 + o.below(64));
    std::vector<uint32_t> wa = testing_support::toWords(a), wb = testing_support::toWords(b);
    std::vector<uint32_t> out(wa.size() + wb.size(), 0x55555555u);
    bn_mul_words(out.data(), wa.data(), wa.size(), wb.data(), wb.size());
    EXPECT_EQ(toMpz(out.data(), out.size()), a * b);
    EXPECT_EQ(toMpz(toBigNum(a) * toBigNum(b)), a * b);
}

void checkSplitTwos(Operands& o, uint64_t words) {
    mpz_class odd = o.odd(words);
    uint64_t twos = o.below(80);
    Record a(odd << twos);
    bn_t* out = nullptr;
    EXPECT_EQ(bn_split_twos(a.get(), &out), twos);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(toMpz(out->digits, out->used), odd);
    bn_free(out);
}

void checkDivision(Operands& o, uint64_t words) {
    mpz_class a = o.number(words), d = o.number(1 + o.below(words + 2));
    Record ra(a), rd(d), r(0, words), tmp(0, std::max(words, wordsOf(d)) + 1);
    Record q(o.number(words), words);  // whatever the quotient held before
    ASSERT_EQ(bn_divmod(ra.get(), rd.get(), r.get(), tmp.get(), q.get()), 0);
    EXPECT_EQ(q.value(), a / d);
    EXPECT_EQ(r.value(), a % d);
    EXPECT_TRUE(q.sound() && r.sound() && tmp.sound());

    Record checked(a), unchecked(a), t1(0, std::max(words, wordsOf(d)) + 1);
    Record t2(0, std::max(words, wordsOf(d)));  // no room for a doubling beyond a
    ASSERT_EQ(bn_mod(checked.get(), rd.get(), t1.get()), 0);
    EXPECT_EQ(checked.value(), a % d);
    ASSERT_EQ(bn_mod_unchecked(unchecked.get(), rd.get(), t2.get()), 0);
    EXPECT_EQ(unchecked.value(), a % d);
    EXPECT_TRUE(checked.sound() && unchecked.sound() && t1.sound());
}

// Records sized as the exponentiation's size tests ask, no more.
mpz_class modExp(const mpz_class& base, const mpz_class& exp, const mpz_class& mod) {
    uint64_t w = std::max(wordsOf(mod), wordsOf(base));
    Record rb(base), re(exp), rm(mod), t1(0, 2 * w + 1), t2(0, 2 * w + 1), r(0, wordsOf(mod) + w);
    int rc = bn_mod_exp(rb.get(), re.get(), rm.get(), t1.get(), t2.get(), r.get());
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(r.sound() && t1.sound() && t2.sound());
    return r.value();
}

mpz_class gmpPowm(const mpz_class& base, const mpz_class& exp, const mpz_class& mod) {
    mpz_class r;
    mpz_powm(r.get_mpz_t(), base.get_mpz_t(), exp.get_mpz_t(), mod.get_mpz_t());
    return exp == 0 ? mpz_class(1) : r;
}

void checkModExpOdd(Operands& o, uint64_t words) {
    mpz_class mod = o.odd(words);
    mpz_class base = o.number(1 + o.below(words + 2));  // now and then wider than mod
    uint64_t expWords = o.below(5) == 0 ? o.below(3) : 1 + o.below(std::min<uint64_t>(words, 6));
    mpz_class exp = o.number(expWords);
    EXPECT_EQ(modExp(base, exp, mod), gmpPowm(base, exp, mod));
    Record rb(base), re(exp), rm(mod);
    bn_t* fresh = bn_mod_exp_new(rb.get(), re.get(), rm.get());
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(toMpz(fresh->digits, fresh->used), gmpPowm(base, exp, mod));
    bn_free(fresh);
    EXPECT_EQ(toMpz(security::base_power_modulo(toBigNum(base), toBigNum(exp), toBigNum(mod))),
              gmpPowm(base, exp, mod));
}

void checkModExpFullExponent(Operands& o, uint64_t words) {
    mpz_class mod = o.odd(words), base = o.number(words), exp = o.number(words);
    EXPECT_EQ(modExp(base, exp, mod), gmpPowm(base, exp, mod));
}

void checkModExpEven(Operands& o, uint64_t words) {
    mpz_class mod = o.even(words);
    mpz_class base = o.number(1 + o.below(words + 1));
    mpz_class exp = o.number(1);
    EXPECT_EQ(modExp(base, exp, mod), gmpPowm(base, exp, mod));
}

void checkOperators(Operands& o, uint64_t words) {
    mpz_class a = o.number(words), b = o.number(1 + o.below(64));
    BigNum x = toBigNum(a), y = toBigNum(b);
    mpz_class big = std::max(a, b), small = std::min(a, b);
    EXPECT_EQ(toMpz(toBigNum(big) - toBigNum(small)), big - small);
    BigNum sum = x;
    sum += y;
    EXPECT_EQ(toMpz(sum), a + b);
    BigNum rem = x;
    rem %= y;
    EXPECT_EQ(toMpz(rem), a % b);
    EXPECT_EQ(toMpz(x % y), a % b);
    EXPECT_EQ(toMpz(x / y), a / b);
    EXPECT_EQ(toMpz(y / x), b / a);
    unsigned bits = static_cast<unsigned>(o.below(200));
    EXPECT_EQ(toMpz(x << bits), a << bits);
    EXPECT_EQ(toMpz(x >> bits), a >> bits);
    EXPECT_EQ(toMpz(x), a);  // the operands stay as they were
    EXPECT_EQ(toMpz(y), b);
    BigNum self = x;
    self %= self;
    EXPECT_TRUE(self.isZero());
}

void checkGcdAndInverse(Operands& o, uint64_t words) {
    mpz_class a = o.number(words), b = o.number(1 + o.below(words));
    mpz_class g;
    mpz_gcd(g.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());
    EXPECT_EQ(toMpz(security::gcd(toBigNum(a), toBigNum(b))), g);
    mpz_class m = o.number(words) + 2, e = o.number(1 + o.below(words)) % m;
    mpz_gcd(g.get_mpz_t(), e.get_mpz_t(), m.get_mpz_t());
    if (g != 1 || e == 0) return;
    mpz_class inverse;
    mpz_invert(inverse.get_mpz_t(), e.get_mpz_t(), m.get_mpz_t());
    EXPECT_EQ(toMpz(security::modInverse(toBigNum(e), toBigNum(m))), inverse);
}

std::string caseName(const ::testing::TestParamInfo<GmpCase>& info) {
    std::string name;
    for (const char* p = info.param.label; *p != '\0'; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(
    RecordsAndOperators, AgreesWithGmp,
    ::testing::Values(GmpCase{"Addition", checkAdd}, GmpCase{"Subtraction", checkSub},
                      GmpCase{"Shifts", checkShifts}, GmpCase{"Comparisons", checkCompare},
                      GmpCase{"WordArithmetic", checkWordArithmetic},
                      GmpCase{"Multiplication", checkMultiply},
                      GmpCase{"SplitTwos", checkSplitTwos},
                      GmpCase{"DivisionAndReduction", checkDivision},
                      GmpCase{"ModExpOddModulus", checkModExpOdd, 2},
                      GmpCase{"ModExpFullExponent", checkModExpFullExponent, 1, 9},
                      GmpCase{"ModExpEvenModulus", checkModExpEven, 1, 3},
                      GmpCase{"BigNumOperators", checkOperators},
                      GmpCase{"GcdAndInverse", checkGcdAndInverse, 2}),
    caseName);

// ---- BigNum operators: edge cases ----

TEST(BigNumOperators, EdgeCases) {
    EXPECT_EQ((BigNum(100) / BigNum(7)).toString(), "14");
    BigNum hundred(100);
    hundred %= BigNum(7);
    EXPECT_EQ(hundred.toString(), "2");
    EXPECT_EQ((BigNum(100) % BigNum(7)).toString(), "2");
    EXPECT_EQ((BigNum(7) - BigNum(7)).size(), 0u);
    EXPECT_TRUE(BigNum(7) >= BigNum(7));
    EXPECT_FALSE(BigNum(6) >= BigNum(7));
    EXPECT_EQ((BigNum(1) << 64).toString(), "18446744073709551616");
    EXPECT_EQ(((BigNum(1) << 64) >> 63).toString(), "2");
    EXPECT_EQ((BigNum(5) >> 3).size(), 0u);
    EXPECT_EQ((BigNum(3) / BigNum(5)).size(), 0u);
    EXPECT_EQ((BigNum() * BigNum(5)).size(), 0u);
    // The difference is sized to a.
    BigNum a = BigNum(1) << 100;
    EXPECT_EQ((a - BigNum(1)).capacity(), a.size());
}

TEST(BigNumOperators, ZeroDivisorIsRefused) {
    using Op = std::function<void()>;
    const Op ops[] = {[] { (void)(BigNum(5) / BigNum()); }, [] { (void)(BigNum(5) % BigNum()); },
                      [] {
                          BigNum n(5);
                          n %= BigNum();
                      }};
    for (const Op& op : ops) {
        try {
            op();
            ADD_FAILURE() << "no error";
        } catch (const error::ENumeric& e) {
            EXPECT_EQ(e.text(), "Division by zero in BigNum");
        }
    }
}

TEST(BigNumOperatorsDeathTest, NegativeDifferenceIsAnAssertion) {
    EXPECT_DEATH((void)(BigNum(5) - BigNum(7)), "Assertion failed: Subtraction error in BigNum");
    EXPECT_DEATH((void)(BigNum(5) - (BigNum(1) << 40)),
                 "Assertion failed: Subtraction error in BigNum");
}

TEST(BigNumRecords, ViewsKeepCopiesApart) {
    BigNum a(41);
    BigNum b = a;
    bn_t r = b.writableRecord(4);
    EXPECT_NE(r.digits, a.data());
    EXPECT_GE(r.alloc, 4u);
    bn_add_word_words(r.digits, r.alloc, 1);
    b.commit(r);
    EXPECT_EQ(a.toString(), "41");
    EXPECT_EQ(b.toString(), "42");
    bn_t view = a.record();
    EXPECT_EQ(view.digits, a.data());
    EXPECT_EQ(view.used, 1u);
}

}  // namespace
