// AES-128-ECB throughput beside libcrypto's in the same run.
//
// The comparison that matters is with libcrypto's software path, so unless
// OPENSSL_ia32cap is already set the benchmark re-runs itself with the
// AES-NI capability bit cleared (libcrypto reads the variable when it is
// loaded, before main). Set OPENSSL_ia32cap yourself to compare otherwise.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "tql/aes.h"

namespace {

const char* const kKey = "2b7e151628aed2a6abf7158809cf4f3c";

void BM_Aes128Ecb_Own(benchmark::State& state) {
    std::vector<uint8_t> data(size_t(state.range(0)), 0x5A);
    AesKeySchedule schedule;
    AesChainState chain;
    aesSetupKey(&schedule, AES_DIR_ENCRYPT, 128, kKey);
    aesSetupChain(&chain, AES_MODE_ECB, nullptr);
    for (auto _ : state) {
        aesEncryptBlocks(&chain, &schedule, data.data(), int64_t(data.size()) * 8, data.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Aes128EcbDecrypt_Own(benchmark::State& state) {
    std::vector<uint8_t> data(size_t(state.range(0)), 0x5A);
    AesKeySchedule schedule;
    AesChainState chain;
    aesSetupKey(&schedule, AES_DIR_DECRYPT, 128, kKey);
    aesSetupChain(&chain, AES_MODE_ECB, nullptr);
    for (auto _ : state) {
        aesDecryptBlocks(&chain, &schedule, data.data(), int64_t(data.size()) * 8, data.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// One block at a time through the cipher interface, as the crypto streams
// use it.
void BM_AESCipherBlocks_Own(benchmark::State& state) {
    std::vector<uint8_t> data(size_t(state.range(0)), 0x5A);
    crypto::AESCipher cipher(kKey, crypto::AESCipher::MODE_ECB);
    crypto::BlockCipher& block = cipher;
    for (auto _ : state) {
        for (size_t i = 0; i < data.size(); i += 16) block.encryptBlock(&data[i], &data[i]);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Aes128Ecb_Libcrypto(benchmark::State& state) {
    std::vector<uint8_t> data(size_t(state.range(0)), 0x5A);
    uint8_t key[16];
    for (int i = 0; i < 16; ++i) key[i] = uint8_t(i);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int len = 0;
    for (auto _ : state) {
        EVP_EncryptUpdate(ctx, data.data(), &len, data.data(), int(data.size()));
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    state.SetLabel(getenv("OPENSSL_ia32cap")
                       ? std::string("OPENSSL_ia32cap=") + getenv("OPENSSL_ia32cap")
                       : std::string("default capabilities"));
}

BENCHMARK(BM_Aes128Ecb_Own)->Arg(4096);
BENCHMARK(BM_Aes128EcbDecrypt_Own)->Arg(4096);
BENCHMARK(BM_AESCipherBlocks_Own)->Arg(4096);
BENCHMARK(BM_Aes128Ecb_Libcrypto)->Arg(4096);

}  // namespace

int main(int argc, char** argv) {
    if (getenv("OPENSSL_ia32cap") == nullptr) {
        // Bit 57 of the first capability word is AES-NI.
        setenv("OPENSSL_ia32cap", "~0x200000000000000", 1);
        execv("/proc/self/exe", argv);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
