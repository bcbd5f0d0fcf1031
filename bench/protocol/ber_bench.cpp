// Encoding and decoding an agent's check-in (protocol::CheckinReq, read by
// the client protocol's own factory), beside a plain memcpy of the same
// octets measured in the same run: the x_memcpy counter is the ratio.
// Target: decoding within 500 times the memcpy. scripts/bench-ratios runs it
// pinned to one CPU and takes the median of many repetitions.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "protocol/ber_message.h"
#include "protocol/ber_parser.h"
#include "protocol/gui_protocol.h"
#include "protocol/messages_agent.h"
#include "protocol/string_io.h"

namespace protocol {

namespace {

// 40 results, as an agent with a few dozen checks sends them.
CheckinReq makeCheckin() {
    CheckinReq checkin;
    for (int i = 0; i < 40; ++i) {
        auto r = std::make_unique<CheckResult>();
        r->checkTime = 1766000000 + i;
        r->comment = i % 5 == 0 ? "Connection refused" : "";
        r->status = i % 4;
        r->path = {"host", "group" + std::to_string(i / 8), "check" + std::to_string(i)};
        if (i % 3 == 0) r->value.reset(new BerIntegerTemplate<int32_t>(i * 1000, BE_INTEGER));
        if (i % 3 == 1) r->value.reset(new BerReal(i * 0.25, BE_REAL));
        if (i % 3 == 2) r->value.reset(new BerNull(BE_NULL, true));
        r->objectId = "1.42." + std::to_string(1000 + i);
        checkin.results.emplace_back(std::move(r));
    }
    return checkin;
}

// Nanoseconds of one memcpy of n octets, measured here and now.
double memcpyNanos(const std::vector<uint8_t>& octets) {
    std::vector<uint8_t> target(octets.size());
    constexpr int kRounds = 200000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        std::memcpy(target.data(), octets.data(), octets.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(end - start).count() / kRounds;
}

void report(benchmark::State& state, std::size_t bytes, double copyNanos,
            std::chrono::steady_clock::duration spent) {
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    const double perMessage =
        std::chrono::duration<double, std::nano>(spent).count() / state.iterations();
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["memcpy_ns"] = copyNanos;
    state.counters["x_memcpy"] = perMessage / copyNanos;
}

void BM_EncodeCheckin(benchmark::State& state) {
    const CheckinReq checkin = makeCheckin();
    std::vector<uint8_t> octets = encode(checkin, false);
    const double copyNanos = memcpyNanos(octets);
    std::vector<uint8_t> buffer;
    buffer.reserve(octets.size());
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        buffer.clear();
        StringIo io(&buffer);
        checkin.write(io, false);
        benchmark::DoNotOptimize(buffer.data());
    }
    report(state, octets.size(), copyNanos, std::chrono::steady_clock::now() - start);
}
BENCHMARK(BM_EncodeCheckin);

void BM_DecodeCheckin(benchmark::State& state) {
    const std::vector<uint8_t> octets = encode(makeCheckin(), false);
    const double copyNanos = memcpyNanos(octets);
    const guiProtocol protocol;
    // One parser for all messages, as a connection's reader keeps it.
    BerParser parser(protocol);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        parser.parse(octets.data(), octets.size(), BerParser::Stop::whileMessageWaits);
        auto message = parser.takeMessage();
        benchmark::DoNotOptimize(message.get());
    }
    report(state, octets.size(), copyNanos, std::chrono::steady_clock::now() - start);
}
BENCHMARK(BM_DecodeCheckin);

void BM_MemcpyCheckin(benchmark::State& state) {
    const std::vector<uint8_t> octets = encode(makeCheckin(), false);
    std::vector<uint8_t> target(octets.size());
    for (auto _ : state) {
        std::memcpy(target.data(), octets.data(), octets.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * octets.size()));
}
BENCHMARK(BM_MemcpyCheckin);

}  // namespace
}  // namespace protocol

BENCHMARK_MAIN();
