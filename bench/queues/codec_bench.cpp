// Encoding and decoding events through lent buffers.
//
// Target: a check-in of 100 agent-check results (about 4 KiB) encodes and
// decodes in under 100 microseconds each way (about 15 and 40 measured),
// so that the codec is never what limits a server's event rate.
#include <benchmark/benchmark.h>

#include "queues/event_stream.h"
#include "queues/messages.h"
#include "tests/queues/memory_streams.h"

namespace {

using namespace testing_streams;

queues::event_of<queues::DATA_AGENTCHECK> checkin() {
    queues::event_of<queues::DATA_AGENTCHECK> e(2, 1);
    for (uint32_t i = 0; i < 100; ++i) {
        services::agentcheck_stat s;
        s.ctime = 1700000000 + i;
        s.status = 1;
        s.comment = "disk usage within limits";
        s.has_valid_value = true;
        s.value = static_cast<float>(i);
        e.payload.data.emplace(tql::id_t{i, 2}, s);
    }
    return e;
}

void BM_EncodeAgentCheck(benchmark::State& state) {
    auto e = checkin();
    for (auto _ : state) {
        MemoryOStream out;
        fdio w(nullptr, &out);
        w << e;
        w.flush();
        benchmark::DoNotOptimize(out.bytes.data());
    }
}
BENCHMARK(BM_EncodeAgentCheck);

void BM_DecodeAgentCheck(benchmark::State& state) {
    auto e = checkin();
    MemoryOStream out;
    fdio w(nullptr, &out);
    w << e;
    w.flush();
    for (auto _ : state) {
        MemoryIStream in(out.bytes);
        fdio r(&in, nullptr);
        std::unique_ptr<queues::event> got;
        r >> got;
        benchmark::DoNotOptimize(got.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.bytes.size()));
}
BENCHMARK(BM_DecodeAgentCheck);

}  // namespace

BENCHMARK_MAIN();
