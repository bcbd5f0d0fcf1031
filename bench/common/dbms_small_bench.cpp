// Small library pieces of the database server beside what the C library
// does for the same job, in the same run: IPv4 address texts both ways
// (parseIPv4 beside inet_pton, formatIPv4 beside inet_ntop), value texts
// with units (Unit::format beside a plain snprintf "%g"), and the encoding
// and decoding of one stored property entry of every stored value class,
// by type code (time per entry).
//
// Each comparison runs both sides in turns within one loop, a batch of each
// at a time, and reports the time per call of each and their ratio, which a
// loaded machine disturbs far less than separate runs.
//
// Targets: the address texts within 1.5 times the C library's time;
// Unit::format within 3 times snprintf's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/ipv4.h"
#include "common/units.h"
#include "server/database/mdb/property.h"

namespace {

constexpr size_t kAddresses = 256;

std::vector<uint32_t> addresses() {
    std::mt19937 random(7);
    std::vector<uint32_t> out(kAddresses);
    for (uint32_t& a : out) a = random();
    return out;
}

std::vector<std::string> addressTexts() {
    std::vector<std::string> out;
    for (uint32_t a : addresses()) out.push_back(formatIPv4(a));
    return out;
}

// Values of every magnitude that the formatter distinguishes.
const double kValues[] = {0.00042, 0.005, 0.042, 0.5, 4.2, 42, 420, 4200, 42000, 4.2e6, -5, 0};
constexpr size_t kValueCount = std::size(kValues);

// Runs own(i) and libc(i) in turns, kBatch of each per iteration, and
// reports the time per call of each and their ratio.
constexpr size_t kBatch = 256;

template <class Own, class Libc>
void inTurns(benchmark::State& state, Own own, Libc libc) {
    using clock = std::chrono::steady_clock;
    double ownSeconds = 0, libcSeconds = 0;
    for (auto _ : state) {
        auto t0 = clock::now();
        for (size_t i = 0; i < kBatch; ++i) own(i);
        auto t1 = clock::now();
        for (size_t i = 0; i < kBatch; ++i) libc(i);
        auto t2 = clock::now();
        ownSeconds += std::chrono::duration<double>(t1 - t0).count();
        libcSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    double n = double(state.iterations()) * kBatch;
    state.counters["own_ns"] = ownSeconds / n * 1e9;
    state.counters["libc_ns"] = libcSeconds / n * 1e9;
    state.counters["ratio"] = ownSeconds / libcSeconds;
}

void BM_TurnsIpv4Parse(benchmark::State& state) {
    const auto texts = addressTexts();
    inTurns(
        state, [&](size_t i) { benchmark::DoNotOptimize(parseIPv4(texts[i % kAddresses])); },
        [&](size_t i) {
            in_addr a;
            benchmark::DoNotOptimize(::inet_pton(AF_INET, texts[i % kAddresses].c_str(), &a));
            benchmark::DoNotOptimize(a);
        });
}

void BM_TurnsIpv4Format(benchmark::State& state) {
    const auto list = addresses();
    inTurns(
        state, [&](size_t i) { benchmark::DoNotOptimize(formatIPv4(list[i % kAddresses])); },
        [&](size_t i) {
            in_addr a;
            a.s_addr = htonl(list[i % kAddresses]);
            char text[INET_ADDRSTRLEN];
            benchmark::DoNotOptimize(::inet_ntop(AF_INET, &a, text, sizeof text));
        });
}

void turnsUnitFormat(benchmark::State& state, const units::Unit& unit, double scale) {
    inTurns(
        state,
        [&](size_t i) {
            benchmark::DoNotOptimize(
                units::Unit::format(unit, kValues[i % kValueCount] * scale, unit));
        },
        [&](size_t i) {
            char text[128];
            benchmark::DoNotOptimize(
                std::snprintf(text, sizeof text, "%g", kValues[i % kValueCount] * scale));
            benchmark::DoNotOptimize(text);
        });
}

void BM_TurnsUnitFormatVolts(benchmark::State& state) {
    turnsUnitFormat(state, units::Unit(uint8_t{10}), 1);
}

void BM_TurnsUnitFormatBytesPerSecond(benchmark::State& state) {
    units::Unit rate(uint8_t{9});
    rate.divideByType(1);
    turnsUnitFormat(state, rate, 1000);
}

// One stored value of each class, with a value of ordinary size.
struct Sample {
    const char* name;
    std::unique_ptr<mdb::Property> (*make)();
};

template <class P, class... A>
std::unique_ptr<mdb::Property> make(A... args) {
    return std::make_unique<P>(41, args...);
}

security::BigNum bigSample() {
    const uint8_t bytes[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x11};
    security::BigNum n;
    n.setBytes(bytes, sizeof bytes);
    return n;
}

const Sample kSamples[] = {
    {"1_u32", [] { return make<mdb::PropertySomething32<unsigned int, 1>>(7u); }},
    {"2_i32", [] { return make<mdb::PropertySomething32<int, 2>>(-7); }},
    {"3_string", [] { return make<mdb::PropertyString>(std::string("a check name")); }},
    {"4_node_id",
     [] {
         return make<mdb::PropertyNodeId>(mdb::NodeId{0, 4711});
     }},
    {"5_enum", [] { return make<mdb::PropertyEnum<uint32_t>>(3u); }},
    {"6_bool", [] { return make<mdb::PropertyBool>(true); }},
    {"6_double", [] { return make<mdb::PropertyDouble>(3.25); }},
    {"7_date", [] { return make<mdb::PropertySomething32<int64_t, 7>>(int64_t{1700000000}); }},
    {"7_bignum", [] { return make<mdb::PropertyBigNum>(bigSample()); }},
    {"8_count", [] { return make<mdb::PropertySomething32<common::count_t, 8>>(12u); }},
    {"9_block", [] { return make<mdb::PropertySomething32<unsigned int, 9>>(99u); }},
    {"10_version",
     [] {
         return make<mdb::PropertyVersion>(tql::version_t{12, 345});
     }},
    {"11_u64", [] { return make<mdb::PropertySomething64<uint64_t, 11>>(uint64_t{1} << 40); }},
    {"13_blob", [] { return make<mdb::PropertyBlob>(std::vector<uint8_t>(40, 0x5A)); }},
    {"14_mark_index",
     [] {
         auto p = std::make_unique<mdb::PropertyMarkIndex>(41);
         p->flag = true;
         p->prev = {0, 1};
         p->next = {0, 4711};
         p->last = {0, 4712};
         return std::unique_ptr<mdb::Property>(std::move(p));
     }},
    {"257_snmp_oid",
     [] {
         return make<mdb::PropertySnmpOid>(std::vector<uint32_t>{1, 3, 6, 1, 4, 1, 9});
     }},
    {"259_string_list",
     [] {
         return make<mdb::PropertyList<mdb::PropertyString>>(
             std::vector<std::string>{"first", "second", "third"});
     }},
    {"260_node_id_list",
     [] {
         return make<mdb::PropertyList<mdb::PropertyNodeId>>(
             std::vector<mdb::NodeId>{{0, 1}, {0, 2}, {0, 3}});
     }},
};

void BM_StoredEncode(benchmark::State& state) {
    auto p = kSamples[state.range(0)].make();
    std::vector<uint8_t> entry(p->entrySize());
    state.SetLabel(kSamples[state.range(0)].name);
    for (auto _ : state) {
        p->encodeValue(entry.data());
        benchmark::DoNotOptimize(entry.data());
        benchmark::ClobberMemory();
    }
}

void BM_StoredDecode(benchmark::State& state) {
    auto p = kSamples[state.range(0)].make();
    std::vector<uint8_t> entry(p->entrySize());
    p->encodeValue(entry.data());
    auto back = kSamples[state.range(0)].make();
    state.SetLabel(kSamples[state.range(0)].name);
    for (auto _ : state) {
        back->decodeValue(entry.data(), uint32_t(entry.size()));
        benchmark::DoNotOptimize(back.get());
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_TurnsIpv4Parse);
BENCHMARK(BM_TurnsIpv4Format);
BENCHMARK(BM_TurnsUnitFormatVolts);
BENCHMARK(BM_TurnsUnitFormatBytesPerSecond);
BENCHMARK(BM_StoredEncode)->DenseRange(0, int(std::size(kSamples)) - 1);
BENCHMARK(BM_StoredDecode)->DenseRange(0, int(std::size(kSamples)) - 1);

}  // namespace

BENCHMARK_MAIN();
