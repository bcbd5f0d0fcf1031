// CRC-32 and MD5 throughput beside zlib's crc32 and libcrypto's MD5, over
// the same buffers in the same run. The 16-octet size is the server scan's
// datagram: the byte-wise table within 2 times zlib's time there.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <vector>

#include "common/crc32.h"
#include "tql/md5.h"

namespace {

// Each benchmark fills its buffer once, outside the timed loop, then hashes all of it from a fresh
// state on each iteration, so start-up and finishing costs count, most visibly at small sizes. The
// fill depends only on the index (7, 138, 13, ...), which gives both sides of a comparison
// identical bytes. Throughput comes from iterations times buffer size.
std::vector<uint8_t> buffer(size_t n) {
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = uint8_t(i * 131 + 7);
    return data;
}

void BM_Crc32_Own(benchmark::State& state) {
    auto data = buffer(size_t(state.range(0)));
    for (auto _ : state) {
        security::Crc32 h;
        h.update(data.size(), data.data());
        benchmark::DoNotOptimize(h.value());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Crc32_Zlib(benchmark::State& state) {
    auto data = buffer(size_t(state.range(0)));
    for (auto _ : state) {
        // The 0 is zlib's starting value for a new CRC; the length must fit uInt, which 65536
        // does.
        benchmark::DoNotOptimize(::crc32(0L, data.data(), uInt(data.size())));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Md5_Own(benchmark::State& state) {
    auto data = buffer(size_t(state.range(0)));
    uint8_t digest[16];
    for (auto _ : state) {
        security::Md5 h;
        h.update(data.size(), data.data());
        h.final(digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Md5_Libcrypto(benchmark::State& state) {
    auto data = buffer(size_t(state.range(0)));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The context is allocated once, so the loop does not time its allocation.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const EVP_MD* md = EVP_md5();
    for (auto _ : state) {
        // A finalized context takes no more data until it is initialized again, hence the call on
        // each pass.
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, digest, &len);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Crc32_Own)->Arg(16)->Arg(64)->Arg(64 << 10);
BENCHMARK(BM_Crc32_Zlib)->Arg(16)->Arg(64)->Arg(64 << 10);
// Keep these sizes equal to the libcrypto line below, or results lose their counterpart.
BENCHMARK(BM_Md5_Own)->Arg(64)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_Md5_Libcrypto)->Arg(64)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
