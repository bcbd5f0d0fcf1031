// Encoding and decoding the largest grid values (a getNext result of 1024
// entries, a call request with 16 KiB of arguments) beside OpenSSL's BER
// primitives over the same octets, measured in the same run: the walk with
// ASN1_get_object copies each primitive's contents into a string, as
// decoding must; the writer puts the same TLVs with ASN1_put_object and
// ASN1_put_eoc into a string of the final size. Counters x_walk and
// x_writer give our time per message over OpenSSL's. On some AMD
// processors glibc's rep-movsb copy of 16 KiB is several times slower for
// some buffer addresses than for others, which can make either side of the
// 16 KiB figures look slow; GLIBC_TUNABLES=glibc.cpu.x86_rep_movsb_threshold=1000000
// takes that path out of both.
#include <benchmark/benchmark.h>
#include <openssl/asn1.h>

#include <chrono>
#include <cstring>
#include <string>

#include "protocol/grid_protocol.h"

namespace protocol {
namespace {

RPCRET_getNext makeGetNext() {
    RPCRET_getNext m;
    auto* list = new GetNextSuccessList();
    for (int i = 0; i < 1024; ++i) {
        Owned<GetNextSuccess> e(new GetNextSuccess());
        e->id = "1.2." + std::to_string(34567 + i);
        e->version = "12.1." + std::to_string(100 + i % 900);
        list->entries.push_back(std::move(e));
    }
    m.result.reset(list);
    return m;
}

RPC_CallRequest makeCall() {
    RPC_CallRequest m;
    m.function = 4;
    m.args.assign(16384, '\x5A');
    m.channel = 77;
    m.cookie = 0x12345678;
    return m;
}

// ---------------------------------------------------------------------------
// OpenSSL's side.

// Every TLV of the value at p, primitive contents copied into strings.
void walkValue(const unsigned char*& p, const unsigned char* end) {
    long length = 0;
    int tag = 0;
    int xclass = 0;
    const int ret = ASN1_get_object(&p, &length, &tag, &xclass, end - p);
    if (ret & 0x80) std::abort();
    if (!(ret & V_ASN1_CONSTRUCTED)) {
        std::string contents(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
        benchmark::DoNotOptimize(contents.data());
        p += length;
        return;
    }
    while (!(p[0] == 0 && p[1] == 0)) walkValue(p, end);
    p += 2;
}

void walk(const std::string& octets) {
    const auto* p = reinterpret_cast<const unsigned char*>(octets.data());
    walkValue(p, p + octets.size());
}

void putConstructed(unsigned char*& p, int tag, int xclass) {
    ASN1_put_object(&p, 2, 0, tag, xclass);
}

void putPrimitive(unsigned char*& p, int tag, const void* data, std::size_t length) {
    ASN1_put_object(&p, 0, static_cast<int>(length), tag, V_ASN1_UNIVERSAL);
    std::memcpy(p, data, length);
    p += length;
}

// Minimal INTEGER contents of an unsigned value, as the encoder writes them.
void putUnsigned(unsigned char*& p, uint32_t value) {
    unsigned char octets[5];
    std::size_t n = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto octet = static_cast<unsigned char>(value >> shift);
        if (n == 0 && octet == 0 && shift > 0) continue;
        if (n == 0 && (octet & 0x80)) octets[n++] = 0;
        octets[n++] = octet;
    }
    putPrimitive(p, V_ASN1_INTEGER, octets, n);
}

std::string writeGetNext(const RPCRET_getNext& m, std::size_t size) {
    std::string out(size, '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    putConstructed(p, 5, V_ASN1_APPLICATION);
    putConstructed(p, 0, V_ASN1_CONTEXT_SPECIFIC);
    putConstructed(p, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
    for (const auto& e : static_cast<const GetNextSuccessList&>(*m.result).entries) {
        putConstructed(p, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
        putPrimitive(p, V_ASN1_OCTET_STRING, e->id.data(), e->id.size());
        putPrimitive(p, V_ASN1_OCTET_STRING, e->version.data(), e->version.size());
        ASN1_put_eoc(&p);
    }
    ASN1_put_eoc(&p);
    ASN1_put_eoc(&p);
    ASN1_put_eoc(&p);
    return out;
}

std::string writeCall(const RPC_CallRequest& m, std::size_t size) {
    std::string out(size, '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    putConstructed(p, 9, V_ASN1_APPLICATION);
    putUnsigned(p, static_cast<uint32_t>(m.function));
    putPrimitive(p, V_ASN1_OCTET_STRING, m.args.data(), m.args.size());
    putUnsigned(p, m.channel);
    putUnsigned(p, m.cookie);
    ASN1_put_eoc(&p);
    return out;
}

// ---------------------------------------------------------------------------
// Measurements.

// Ours and OpenSSL's in turns, a batch each per iteration, so that both
// see the same machine; the reported time is ours.
template <typename O, typename T>
void measure(benchmark::State& state, std::size_t bytes, const char* counter, O&& ours,
             T&& theirs) {
    using Clock = std::chrono::steady_clock;
    constexpr int kBatch = 8;
    Clock::duration oursSpent{};
    Clock::duration theirsSpent{};
    for (auto _ : state) {
        const auto a = Clock::now();
        for (int i = 0; i < kBatch; ++i) ours();
        const auto b = Clock::now();
        for (int i = 0; i < kBatch; ++i) theirs();
        const auto c = Clock::now();
        oursSpent += b - a;
        theirsSpent += c - b;
        state.SetIterationTime(std::chrono::duration<double>(b - a).count() / kBatch);
    }
    const double n = static_cast<double>(state.iterations()) * kBatch;
    const double oursNanos = std::chrono::duration<double, std::nano>(oursSpent).count() / n;
    const double theirsNanos = std::chrono::duration<double, std::nano>(theirsSpent).count() / n;
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["ours_ns"] = oursNanos;
    state.counters["openssl_ns"] = theirsNanos;
    state.counters[counter] = oursNanos / theirsNanos;
}

template <typename M, typename W>
void encodeBench(benchmark::State& state, const M& m, W writer) {
    const std::string octets = encodeGridMessage(m);
    if (writer(m, octets.size()) != octets) {
        state.SkipWithError("OpenSSL's TLVs differ from the encoding");
        return;
    }
    measure(
        state, octets.size(), "x_writer",
        [&] {
            std::string out = encodeGridMessage(m);
            benchmark::DoNotOptimize(out.data());
        },
        [&] {
            std::string out = writer(m, octets.size());
            benchmark::DoNotOptimize(out.data());
        });
}

template <typename M>
void decodeBench(benchmark::State& state, const M& m, const BerProtocol& protocol) {
    const std::string octets = encodeGridMessage(m);
    measure(
        state, octets.size(), "x_walk",
        [&] {
            auto back = decodeGridMessage(octets, protocol);
            if (!back) std::abort();
            benchmark::DoNotOptimize(back.get());
        },
        [&] { walk(octets); });
}

void BM_EncodeGetNext1024(benchmark::State& state) {
    encodeBench(state, makeGetNext(), writeGetNext);
}
BENCHMARK(BM_EncodeGetNext1024)->UseManualTime();

void BM_DecodeGetNext1024(benchmark::State& state) {
    decodeBench(state, makeGetNext(), gridrpcProtocol::instance());
}
BENCHMARK(BM_DecodeGetNext1024)->UseManualTime();

void BM_EncodeCallRequest16KiB(benchmark::State& state) {
    encodeBench(state, makeCall(), writeCall);
}
BENCHMARK(BM_EncodeCallRequest16KiB)->UseManualTime();

void BM_DecodeCallRequest16KiB(benchmark::State& state) {
    decodeBench(state, makeCall(), gridProtocol::instance());
}
BENCHMARK(BM_DecodeCallRequest16KiB)->UseManualTime();

}  // namespace
}  // namespace protocol

BENCHMARK_MAIN();
