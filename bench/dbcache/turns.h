// Two sides of a comparison run in turns within one benchmark loop: each
// turn runs `turn` operations of ours, then an untimed step (to undo what
// ours left behind, for example), then `turn` operations of theirs, so
// that both meet the same machine load and the clock is read rarely. The
// counters give each side's time per operation and their ratio.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

namespace dbcachebench {

struct Untimed {
    void operator()(uint32_t, uint32_t) const {}
};

// ours(k) and theirs(k) run the k-th operation (k counting from 0 over
// every turn); between(first, count) runs after ours' turn, off the clock.
template <class Ours, class Theirs, class Between = Untimed>
void turns(benchmark::State& state, uint32_t turn, Ours ours, Theirs theirs, Between between = {}) {
    using clock = std::chrono::steady_clock;
    double oursSeconds = 0, theirsSeconds = 0;
    uint32_t k = 0;
    for (auto _ : state) {
        auto t0 = clock::now();
        for (uint32_t i = 0; i < turn; ++i) ours(k + i);
        auto t1 = clock::now();
        between(k, turn);
        auto t2 = clock::now();
        for (uint32_t i = 0; i < turn; ++i) theirs(k + i);
        auto t3 = clock::now();
        k += turn;
        oursSeconds += std::chrono::duration<double>(t1 - t0).count();
        theirsSeconds += std::chrono::duration<double>(t3 - t2).count();
    }
    double n = double(state.iterations()) * turn;
    state.counters["ours_us"] = oursSeconds / n * 1e6;
    state.counters["sqlite_us"] = theirsSeconds / n * 1e6;
    state.counters["ratio"] = oursSeconds / theirsSeconds;
}

}  // namespace dbcachebench
