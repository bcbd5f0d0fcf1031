/*
 * Produces primes, Diffie-Hellman groups, RSA key pairs, modular inverses and modular powers on
 * top of the bn_ routines. The wrappers borrow records from BigNum values, run a routine, commit
 * the records and only then test the return code, so the caller's results are assigned on success
 * alone. generateRsaKeyPair joins the pieces: two prime searches, gcd to select e, and modInverse,
 * which rests on the recursive extendedGcd, for d.
 */
#include "common/key_generation.h"

#include <algorithm>
#include <string>

#include "common/errors.h"
#include "common/primes.h"
#include "common/random_source.h"
#include "common/syserror.h"

namespace security {

namespace {

BigNum powerOfTwo(uint64_t bit) {
    BigNum n;
    // Bit 512 lies in the seventeenth 32-bit word, hence the extra one.
    bn_t r = n.writableRecord(bit / 32 + 1);
    bn_set_pow2(&r, bit);
    n.commit(r);
    return n;
}

// a·b for the secret values of a key pair: bn_mul_words into a number's own
// array, which is wiped when it is freed (the general product works in a
// scratch vector that is not).
BigNum secretProduct(const BigNum& a, const BigNum& b) {
    BigNum product;
    // A product never needs more words than its factors have together.
    bn_t r = product.writableRecord(a.size() + b.size());
    if (!a.isZero() && !b.isZero()) {
        bn_mul_words(r.digits, a.data(), a.size(), b.data(), b.size());
        r.used = a.size() + b.size();
        bn_normalise(&r);
    }
    product.commit(r);
    return product;
}

}  // namespace

void findPrimeInRange(BigNum& result, const BigNum& lower, const BigNum& upper, const BigNum& step,
                      RandomSource& source) {
    std::size_t words = upper.size();
    BigNum prime, work1, work2;
    bn_t out = prime.writableRecord(words + 2);
    bn_t tmp1 = work1.writableRecord(words + 1);
    bn_t tmp2 = work2.writableRecord(words + 2);
    bn_t rl = lower.record(), ru = upper.record(), rs = step.record();
    int rc = bn_find_prime(&rl, &ru, &rs, &tmp1, &tmp2, &out, source);
    work1.commit(tmp1);
    work2.commit(tmp2);
    prime.commit(out);
    if (rc < 0) throw error::ENumeric("Prime generation failed: error " + std::to_string(rc));
    result = prime;
}

void generateGroupParameters(uint32_t bits, BigNum& N, BigNum& G, RandomSource& source) {
    std::size_t words = 2 * (bits / 32);
    BigNum work[6];
    bn_t t[6];
    for (int i = 0; i < 6; ++i) t[i] = work[i].writableRecord(words + 2);
    BigNum modulus, generator;
    bn_t rn = modulus.writableRecord(words);
    bn_t rg = generator.writableRecord(words);
    int rc = bn_gen_group(bits, &t[0], &t[1], &t[2], &t[3], &t[4], &t[5], &rn, &rg, source);
    for (int i = 0; i < 6; ++i) work[i].commit(t[i]);
    modulus.commit(rn);
    generator.commit(rg);
    if (rc < 0) throw error::ENumeric("Failed generating N and G, err=" + std::to_string(rc));
    N = modulus;
    G = generator;
}

void generateRsaKeyPair(RsaKeyPair& pair, uint32_t bits, RandomSource& source) {
    // With 1025 bits the primes would stay below 2^512 and their product below 2^1024, so the loop
    // below would never end.
    if (bits % 2 != 0) {
        error::assertFail("RSA key pairs need an even bit count, not " + std::to_string(bits));
    }
    const BigNum upper = powerOfTwo(bits / 2);
    const BigNum lower = powerOfTwo(bits / 2 - 1);
    const BigNum one(1), two(2), three(3);
    BigNum p, q, n;
    do {
        findPrimeInRange(p, lower, upper, two, source);
        findPrimeInRange(q, lower, upper, two, source);
        // Two primes of half the length can give a product one bit short: for 8 bits, 11 * 11 =
        // 121 has 7 bits and both are drawn again, while 11 * 13 = 143 is kept.
        n = secretProduct(p, q);
    } while (n.bitLength() != bits);
    const BigNum phi = secretProduct(p - one, q - one);
    const uint32_t dBits = 3 * bits / 4;
    BigNum e, d;
    do {
        do {
            e.randomize(20, source);
        } while (e < three || gcd(phi, e) != one);
        // The inner loop has made e coprime to phi, without which modInverse would throw.
        d = modInverse(e, phi);
    } while ((d >> dBits).isZero());
    pair.n = n;
    pair.e = e;
    pair.d = d;
}

BigNum gcd(const BigNum& a, const BigNum& b) {
    BigNum x(a), y(b);
    while (!y.isZero()) {
        BigNum r = x % y;
        x = y;
        y = r;
    }
    return x;
}

// Both sign flags must be false on entry, since the end of the recursion leaves them as they came.
void extendedGcd(BigNum& a, bool& aNegative, BigNum& b, bool& bNegative) {
    if (a.isZero()) throw error::ENumeric("Cannot run find gcd with left 0");
    // Within the recursion a is 1 only when b is a remainder modulo 1, thus 0, and (1, 0) are
    // already the coefficients.
    if (a == BigNum(1)) return;
    if (b.isZero()) throw error::ENumeric("Cannot run find gcd with right 0");
    BigNum r = a % b;
    const BigNum l = a / b;
    BigNum bCopy(b);
    // (b, r) in the places of (a, b): the signs go crosswise.
    extendedGcd(bCopy, bNegative, r, aNegative);
    // The call gave x·B + y·r = 1, and r = A - l·B, so A gets y and B gets x - y·l. For 7 and 3, l
    // is 2 and the call gives x = 0, y = 1, hence 1·7 - 2·3 = 1.
    a = r;
    b = bCopy;
    const BigNum al = secretProduct(a, l);
    // Magnitudes are subtracted when x and y share a sign, flipping it if y·l is larger; with
    // opposite signs they add up.
    if (aNegative == bNegative) {
        if (b >= al) {
            b = b - al;
        } else {
            b = al - b;
            bNegative = !bNegative;
        }
    } else {
        b += al;
    }
}

BigNum modInverse(const BigNum& e, const BigNum& m) {
    BigNum x(m), y(e);
    bool xNegative = false, yNegative = false;
    extendedGcd(x, xNegative, y, yNegative);
    if (!yNegative) return y % m;
    // Subtraction must not go below zero, so m is doubled until it covers y, which leaves the
    // remainder unchanged. For e = 3 and m = 7, y is -2 and the result is 5, as 3·5 = 15 = 2·7 +
    // 1.
    BigNum multiple(m);
    while (multiple < y) multiple <<= 1;
    return (multiple - y) % m;
}

BigNum base_power_modulo(const BigNum& base, const BigNum& power, const BigNum& modulus) {
    std::size_t w = std::max(modulus.size(), base.size());
    BigNum work1, work2, result;
    bn_t t1 = work1.writableRecord(2 * w + 1);
    bn_t t2 = work2.writableRecord(2 * w + 1);
    bn_t out = result.writableRecord(modulus.size() + w);
    bn_t rb = base.record(), rp = power.record(), rm = modulus.record();
    int rc = bn_mod_exp(&rb, &rp, &rm, &t1, &t2, &out);
    work1.commit(t1);
    work2.commit(t2);
    result.commit(out);
    // Any nonzero code is a failure here, while the prime and group wrappers throw on negative
    // codes only.
    if (rc != 0) {
        throw error::ENumeric("Got error " + std::to_string(rc) + " from base_power_modulo");
    }
    return result;
}

}  // namespace security
