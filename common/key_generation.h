// The key material of the station key services on security::BigNum: prime
// search, Diffie-Hellman groups, RSA key pairs, greatest common divisors,
// modular inverses and powers. Each wrapper sizes the temporaries once,
// lends the numbers' words to the record layer (common/primes.h,
// common/bignum.h) and turns its negative codes into error::ENumeric.
#pragma once

#include <cstdint>

#include "common/bignum.h"

namespace security {

class RandomSource;

// An RSA key pair: modulus, public and private exponent.
struct RsaKeyPair {
    BigNum n;
    BigNum e;
    BigNum d;
};

// result = a probable prime p with lower <= p <= upper and p = k·step + 1
// (step even), candidates from the source. A failure raises "Prime
// generation failed: error <code>".
void findPrimeInRange(BigNum& result, const BigNum& lower, const BigNum& upper, const BigNum& step,
                      RandomSource& source);

// A Diffie-Hellman group of `bits` bits (N = P, G = 2^((P-1)/Q) mod P; see
// bn_gen_group). A failure raises "Failed generating N and G, err=<code>".
void generateGroupParameters(uint32_t bits, BigNum& N, BigNum& G, RandomSource& source);

// p and q probable primes in [2^(bits/2-1), 2^(bits/2)] until n = p·q has
// exactly `bits` bits; e a 20-bit random number of at least 3 coprime to
// (p-1)(q-1), drawn again until its inverse d is at least 2^(3·bits/4). An
// odd bit count is the assertion failure "RSA key pairs need an even bit
// count, not <bits>": n could never reach it.
void generateRsaKeyPair(RsaKeyPair& pair, uint32_t bits, RandomSource& source);

// The greatest common divisor.
BigNum gcd(const BigNum& a, const BigNum& b);

// Replaces a and b by Bezout coefficients with their signs (true for
// negative): on return (±a)·A + (±b)·B = 1 for the inputs A and B. A zero a
// raises error::ENumeric "Cannot run find gcd with left 0", a zero b (also
// where the inputs are not coprime) "Cannot run find gcd with right 0". An a
// of 1 is returned unchanged.
void extendedGcd(BigNum& a, bool& aNegative, BigNum& b, bool& bNegative);

// e^-1 mod m, in 0 ... m - 1, for e coprime to m.
BigNum modInverse(const BigNum& e, const BigNum& m);

// base^power mod modulus; a failure (a zero modulus gives -2) raises "Got
// error <code> from base_power_modulo".
BigNum base_power_modulo(const BigNum& base, const BigNum& power, const BigNum& modulus);

}  // namespace security
