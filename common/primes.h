// The prime search beneath the station keys and the Diffie-Hellman group
// built on it, at the level of digit-array records (common/bignum.h): a
// table of the small primes, a trial-division sieve, Miller-Rabin rounds
// chosen by the candidate's size, and the search along an arithmetic
// progression. Every function returns 0 (or its answer) or a negative code
// from the record layer; none throws, except what the random source raises.
// The BigNum forms are in common/key_generation.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/bignum.h"

// The 1028 primes from 2 to 8191 in increasing order, then 0.
extern const std::array<uint32_t, 1029> smallPrimeTable;

// 1 when no table prime divides n, or n is itself a table prime; 0
// otherwise. A number up to 8191 is tried against the primes below it, so 0
// and 1 also give 1; a larger one against the whole table, so a product of
// primes above 8191 gives 1.
int bn_sieve(const bn_t* n);

// Miller-Rabin rounds for a candidate of `words` 32-bit words: 4 from 32
// words (1024 bits) up, 7 from 16, 14 from 4, 20 below.
int bn_prime_rounds(uint64_t words);
// Bytes of a witness for a candidate of `words` words: min(words / 8 + 1, 9).
std::size_t bn_witness_bytes(uint64_t words);

// 1 when n passes one Miller-Rabin round with the witness a (n = 2 always,
// without a witness); 0 when n is composite, even, below 2, or a number
// could not be allocated. It allocates its numbers on every call.
int bn_miller_rabin(const bn_t* n, const bn_t* a);

// out = lower + (R mod (upper - lower)) for R of 4 bytes per word of upper
// from the source (lower <= upper). -1 when out has fewer allocated words
// than upper uses or a temporary is too small; -2 when lower = upper.
int bn_rand_range(const bn_t* lower, const bn_t* upper, bn_t* tmp1, bn_t* tmp2, bn_t* out,
                  security::RandomSource& source);

// out = a probable prime p with lower <= p <= upper and p = k·step + 1, for
// an even step: random starts from bn_rand_range, then upward by step; the
// sieve first, then the rounds of bn_prime_rounds with witnesses of
// bn_witness_bytes from the kernel's generator. The candidates come from
// the source. Negative codes of the functions it calls are returned at once.
int bn_find_prime(const bn_t* lower, const bn_t* upper, const bn_t* step, bn_t* tmp1, bn_t* tmp2,
                  bn_t* out, security::RandomSource& source);

// A Diffie-Hellman group of `bits` bits: Q a probable prime in
// [2^(bits/2), 2^(bits/2+1)], P one in [2^(bits-1), 2^bits] with P = 1 mod
// 2Q; N = P and G = 2^((P-1)/Q) mod P, so that G^Q mod P = 1 (G is not
// tested against 1). t0 ... t5 are work space (2·(bits/32) + 2 words each
// will do, N and G 2·(bits/32)); Q is left in t5.
int bn_gen_group(uint32_t bits, bn_t* t0, bn_t* t1, bn_t* t2, bn_t* t3, bn_t* t4, bn_t* t5, bn_t* N,
                 bn_t* G, security::RandomSource& source);
