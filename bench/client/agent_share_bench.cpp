// The agent's shared digest and number text beside their yardsticks in the
// same run: md5_update over 1 MiB beside libcrypto's MD5, and the decimal
// text of a 2048-bit number (BigNum::toString) beside GMP's mpz_get_str.
//
// Targets: md5_update within 1.5 times libcrypto's time; the decimal text
// within 50 times GMP's (a division by 10^9 per step, where GMP divides and
// conquers).
#include <benchmark/benchmark.h>
#include <gmp.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "agentwire/md5_calls.h"
#include "common/bignum.h"

namespace {

constexpr std::size_t kMiB = 1 << 20;

std::vector<uint8_t> buffer(std::size_t n) {
    std::vector<uint8_t> data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    return data;
}

void BM_Md5Update(benchmark::State& state) {
    const std::vector<uint8_t> data = buffer(kMiB);
    uint8_t digest[16];
    for (auto _ : state) {
        agent::md5_context context;
        agent::md5_init(context);
        agent::md5_update(context, data.data(), data.size());
        agent::md5_final(digest, context);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}

void BM_Md5Libcrypto(benchmark::State& state) {
    const std::vector<uint8_t> data = buffer(kMiB);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    for (auto _ : state) {
        EVP_DigestInit_ex(context, EVP_md5(), nullptr);
        EVP_DigestUpdate(context, data.data(), data.size());
        EVP_DigestFinal_ex(context, digest, &length);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(context);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}

// The same 2048-bit number for both sides.
std::vector<uint8_t> number_bytes() {
    std::vector<uint8_t> bytes = buffer(256);
    bytes[0] |= 0x80;
    return bytes;
}

void BM_DecimalText(benchmark::State& state) {
    const std::vector<uint8_t> bytes = number_bytes();
    security::BigNum n;
    n.setBytes(bytes.data(), bytes.size());
    for (auto _ : state) {
        std::string text = n.toString();
        benchmark::DoNotOptimize(text);
    }
}

void BM_GmpDecimalText(benchmark::State& state) {
    const std::vector<uint8_t> bytes = number_bytes();
    mpz_t n;
    mpz_init(n);
    mpz_import(n, bytes.size(), 1, 1, 1, 0, bytes.data());
    char out[700];
    for (auto _ : state) {
        mpz_get_str(out, 10, n);
        benchmark::DoNotOptimize(out);
    }
    mpz_clear(n);
}

// Both sides give the same text.
void BM_DecimalTextsAgree(benchmark::State& state) {
    const std::vector<uint8_t> bytes = number_bytes();
    security::BigNum own;
    own.setBytes(bytes.data(), bytes.size());
    mpz_t n;
    mpz_init(n);
    mpz_import(n, bytes.size(), 1, 1, 1, 0, bytes.data());
    char out[700];
    for (auto _ : state) mpz_get_str(out, 10, n);
    mpz_clear(n);
    if (own.toString() != out) state.SkipWithError("the decimal texts differ");
}

BENCHMARK(BM_Md5Update)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Md5Libcrypto)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecimalText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GmpDecimalText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecimalTextsAgree)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
