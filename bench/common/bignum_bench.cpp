// Key arithmetic beside GMP in the same run: the modular power at 512 and
// 1024 bits beside mpz_powm, and the 512-bit prime search beside a twin that
// meets the same seeded candidates, sieves them alike and runs its
// Miller-Rabin rounds with mpz_powm. Also the time of a 1024-bit group.
#include <benchmark/benchmark.h>
#include <gmpxx.h>

#include <cstdint>

#include "common/bignum.h"
#include "common/key_generation.h"
#include "tests/common/gmp_oracle.h"
#include "tests/common/gmp_prime_search.h"
#include "tests/common/seeded_source.h"

namespace {

using security::BigNum;
using testing_support::gmpFindPrime;
using testing_support::SeededSource;
using testing_support::toBigNum;
using testing_support::toMpz;

// An odd modulus, base and exponent of `bits` bits from a fixed seed.
struct PowerOperands {
    mpz_class base, exponent, modulus;
    explicit PowerOperands(int bits) {
        gmp_randclass random(gmp_randinit_mt);
        random.seed(1234);
        modulus = random.get_z_bits(bits) | (mpz_class(1) << (bits - 1)) | 1;
        base = random.get_z_bits(bits) % modulus;
        exponent = random.get_z_bits(bits) | (mpz_class(1) << (bits - 1));
    }
};

void BM_BasePowerModulo(benchmark::State& state) {
    PowerOperands o(static_cast<int>(state.range(0)));
    BigNum base = toBigNum(o.base), exponent = toBigNum(o.exponent), modulus = toBigNum(o.modulus);
    for (auto _ : state) {
        BigNum r = security::base_power_modulo(base, exponent, modulus);
        benchmark::DoNotOptimize(r);
    }
}

void BM_GmpPowm(benchmark::State& state) {
    PowerOperands o(static_cast<int>(state.range(0)));
    mpz_class r;
    for (auto _ : state) {
        mpz_powm(r.get_mpz_t(), o.base.get_mpz_t(), o.exponent.get_mpz_t(), o.modulus.get_mpz_t());
        benchmark::DoNotOptimize(r);
    }
}

constexpr int kSearchBits = 512;

// The searches of one iteration: each a fresh seed, the same in both.
constexpr uint64_t kSearches = 8;

void BM_FindPrimeInRange(benchmark::State& state) {
    const BigNum lower = BigNum(1) << (kSearchBits - 1), upper = BigNum(1) << kSearchBits;
    uint64_t seed = 0;
    for (auto _ : state) {
        for (uint64_t i = 0; i < kSearches; ++i) {
            SeededSource source(++seed);
            BigNum p;
            security::findPrimeInRange(p, lower, upper, BigNum(2), source);
            benchmark::DoNotOptimize(p);
        }
    }
}

void BM_GmpPrimeSearch(benchmark::State& state) {
    const mpz_class lower = mpz_class(1) << (kSearchBits - 1), upper = mpz_class(1) << kSearchBits;
    uint64_t seed = 0;
    for (auto _ : state) {
        for (uint64_t i = 0; i < kSearches; ++i) {
            SeededSource source(++seed);
            mpz_class p = gmpFindPrime(lower, upper, 2, source);
            benchmark::DoNotOptimize(p);
        }
    }
}

// Both searches meet the same primes: otherwise the comparison is void.
void BM_PrimeSearchesAgree(benchmark::State& state) {
    const BigNum lower = BigNum(1) << (kSearchBits - 1), upper = BigNum(1) << kSearchBits;
    for (auto _ : state) {
        for (uint64_t seed = 1; seed <= kSearches; ++seed) {
            SeededSource ours(seed), twin(seed);
            BigNum p;
            security::findPrimeInRange(p, lower, upper, BigNum(2), ours);
            if (toMpz(p) != gmpFindPrime(toMpz(lower), toMpz(upper), 2, twin)) {
                state.SkipWithError("the two searches found different primes");
                return;
            }
        }
    }
}

void BM_GenerateGroup1024(benchmark::State& state) {
    uint64_t seed = 100;
    for (auto _ : state) {
        SeededSource source(++seed);
        BigNum N, G;
        security::generateGroupParameters(1024, N, G, source);
        benchmark::DoNotOptimize(N);
    }
}

BENCHMARK(BM_BasePowerModulo)->Arg(512)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GmpPowm)->Arg(512)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindPrimeInRange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GmpPrimeSearch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrimeSearchesAgree)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenerateGroup1024)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
