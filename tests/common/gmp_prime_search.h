// The prime search of bn_find_prime done with GMP: the candidate that
// bn_rand_range makes from the same random bytes, moved to k·step + 1, then
// upward by step; residues modulo the table primes kept up to date as the
// sieve; the rounds and witness sizes of bn_find_prime with mpz_powm. Given
// a source in the same state it meets the same candidates and, but for a
// composite passing every round, the same prime: the oracle of the search
// tests and the twin of the search benchmark.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <vector>

#include "common/primes.h"
#include "common/random_source.h"
#include "platform/random.h"

namespace testing_support {

// One Miller-Rabin round of n (odd, above 2) with the witness w.
inline bool gmpMillerRabinRound(const mpz_class& n, const mpz_class& w) {
    mpz_class m = n - 1, d = m, y;
    unsigned long s = mpz_scan1(m.get_mpz_t(), 0);
    d >>= s;
    mpz_powm(y.get_mpz_t(), w.get_mpz_t(), d.get_mpz_t(), n.get_mpz_t());
    if (y == 1 || y == m) return true;
    for (unsigned long i = 1; i < s; ++i) {
        mpz_powm_ui(y.get_mpz_t(), y.get_mpz_t(), 2, n.get_mpz_t());
        if (y == 1) return false;
        if (y == m) return true;
    }
    return false;
}

inline mpz_class gmpFindPrime(const mpz_class& lower, const mpz_class& upper, const mpz_class& step,
                              security::RandomSource& source) {
    const std::size_t upperWords = (mpz_sizeinbase(upper.get_mpz_t(), 2) + 31) / 32;
    const std::size_t primes = smallPrimeTable.size() - 1;
    std::vector<uint32_t> stepResidue(primes), residue(primes);
    for (std::size_t i = 0; i < primes; ++i) {
        stepResidue[i] = static_cast<uint32_t>(mpz_fdiv_ui(step.get_mpz_t(), smallPrimeTable[i]));
    }
    std::vector<uint8_t> bytes(4 * upperWords);
    for (;;) {
        source.fill(bytes.data(), bytes.size());
        mpz_class x;
        mpz_import(x.get_mpz_t(), bytes.size(), -1, 1, 0, 0, bytes.data());
        x = lower + x % (upper - lower);
        x |= 1;
        x = x - x % step + 1;
        if (x < lower) continue;
        for (std::size_t i = 0; i < primes; ++i) {
            residue[i] = static_cast<uint32_t>(mpz_fdiv_ui(x.get_mpz_t(), smallPrimeTable[i]));
        }
        for (; x <= upper; x += step) {
            bool candidate = x > 1;
            if (x <= 8191) {
                candidate = candidate && mpz_probab_prime_p(x.get_mpz_t(), 1) != 0;
            } else {
                for (std::size_t i = 0; i < primes && candidate; ++i) candidate = residue[i] != 0;
            }
            for (std::size_t i = 0; i < primes; ++i) {
                uint32_t r = residue[i] + stepResidue[i];
                residue[i] = r >= smallPrimeTable[i] ? r - smallPrimeTable[i] : r;
            }
            const std::size_t words = (mpz_sizeinbase(x.get_mpz_t(), 2) + 31) / 32;
            const int rounds = bn_prime_rounds(words);
            const std::size_t witnessBytes = bn_witness_bytes(words);
            for (int r = 0; candidate && r < rounds; ++r) {
                uint8_t raw[9];
                mpz_class w;
                do {
                    platform::randomBytes(raw, witnessBytes);
                    mpz_import(w.get_mpz_t(), witnessBytes, -1, 1, 0, 0, raw);
                } while (w == 0 || w >= x);
                candidate = gmpMillerRabinRound(x, w);
            }
            if (candidate) return x;
        }
    }
}

}  // namespace testing_support
