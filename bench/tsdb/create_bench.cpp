// Creating series in a time-series file that already holds many: each
// create allocates three levels and a check ID and commits, as the server
// does for every new series. A commit that wrote whole chains, or copied
// them whole into the next replica, would cost more with every series in
// the file; one that writes and copies only the blocks it changed costs the
// same at any size.
//
// BM_CreateSeries/N/G times series N + 1 to N + 1,000 (the store is filled to
// N series first, without a commit per series), G of them to a commit (1:
// each its own, as a create that arrives alone; more: the creates that
// arrive together at the server share one), and reports ms_per_series
// and the bytes the process wrote per series (KiB_per_series, from
// /proc/self/io). Target: series 32,001 to 33,000 within 1.5 times series 1 to 1,000.
//
// BM_CreateBesideBuffers/N times 1,000 creates, each with its own commit, in
// a store whose N series all hold records in their write buffers, with the
// buffers' journal kept as kelvun-tsdb keeps it (its work before each
// commit's block 0 and after it). A commit's journal work that grew with
// every buffered series would make each create cost more with N. Target:
// N = 40,000 within 1.5 times N = 10,000.
//
// The directory is $KELVUN_BENCH_DIR, else a fresh one under the temporary
// directory (not tmpfs: the commits' flushes are the disk's).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/mdb/bench_dir.h"
#include "server/tsdb/store/empty_store.h"
#include "server/tsdb/store/journal.h"
#include "server/tsdb/store/series.h"
#include "server/tsdb/store/store.h"
#include "server/tsdb/store/write_buffers.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kBatch = 1000;

const fs::path& benchDir() {
    static mdbbench::BenchDir dir("kelvun-tsdb-create");
    return dir.path;
}

// Three levels of one dblock each (292 records of 28 bytes in 8 KiB).
tsdb::time_series_layout_t layout() {
    tsdb::time_series_layout_t l;
    l.data_type = 1;
    l.levels = {{292, 60}, {292, 3600}, {292, 86400}};
    return l;
}

// The levels and check ID that allocate_described_ts makes, without its
// commit: filling a store with many series takes one commit at the end.
void addUncommitted(tsdb::Store& store) {
    uint32_t next = 0;
    for (uint32_t resolution : {86400u, 3600u, 60u})
        next = tsdb::allocate_level(store, 1, resolution, next);
    tsdb::CheckChain& checks = store.checks();
    int64_t id = checks.firstFree();
    if (id < 0) {
        checks.grow(1);
        id = checks.firstFree();
    }
    if (id < 0) throw std::runtime_error("no check ID");
    checks.setEntry(uint64_t(id), {1, next});
}

// Bytes this process has handed to write calls so far.
uint64_t bytesWritten() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "wchar:") return value;
    return 0;
}

// Takes the series made away again, committed, so that the next round
// starts from the same store.
void releaseAll(tsdb::Store& store, const std::vector<uint32_t>& made) {
    for (uint32_t id : made) {
        tsdb::CheckEntry c = store.checks().entry(id);
        store.releaseLevelList(c.firstLblock);
        store.releaseCheckId(id);
    }
    store.commit();
}

void BM_CreateSeries(benchmark::State& state) {
    const uint32_t existing = uint32_t(state.range(0));
    const uint32_t group = uint32_t(state.range(1));
    const auto durability =
        group == 1 ? tsdb::Store::Durability::committed : tsdb::Store::Durability::withNextCommit;
    fs::path path = benchDir() / ("create-" + std::to_string(existing) + ".tsdb");
    fs::remove(path);
    tsdb::createEmptyStore(path.string(), tsdb::EmptyStoreLayout{8192, 3, 10}, 0);
    tsdb::Store store;
    store.open(path.string());
    for (uint32_t i = 0; i < existing; ++i) addUncommitted(store);
    store.commit();
    const tsdb::time_series_layout_t l = layout();
    std::vector<uint32_t> made;
    double seconds = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        made.clear();
        const uint64_t before = bytesWritten();
        auto t0 = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < kBatch; ++i) {
            made.push_back(tsdb::allocate_described_ts(store, l, durability));
            if (group > 1 && (i + 1) % group == 0) store.commit();
        }
        if (group > 1) store.commit();
        auto t1 = std::chrono::steady_clock::now();
        bytes += bytesWritten() - before;
        seconds += std::chrono::duration<double>(t1 - t0).count();
        // Back to `existing` series for the next round.
        state.PauseTiming();
        releaseAll(store, made);
        state.ResumeTiming();
    }
    const double n = double(state.iterations()) * kBatch;
    state.counters["ms_per_series"] = seconds / n * 1e3;
    state.counters["series_per_s"] = n / seconds;
    state.counters["KiB_per_series"] = double(bytes) / n / 1024;
    fs::remove(path);
}

void BM_CreateBesideBuffers(benchmark::State& state) {
    const uint32_t buffered = uint32_t(state.range(0));
    // Records a buffered series holds: its ring and its newest, as a
    // series checked every minute holds them before they go to the file.
    constexpr uint32_t kHeld = 5;
    fs::path path = benchDir() / ("buffered-" + std::to_string(buffered) + ".tsdb");
    const std::string journalPath = path.string() + ".journal";
    fs::remove(path);
    fs::remove(journalPath);
    tsdb::createEmptyStore(path.string(), tsdb::EmptyStoreLayout{8192, 3, 10}, 0);
    tsdb::Store store;
    store.open(path.string());
    tsdb::Journal journal(journalPath);
    tsdb::WriteBuffers buffers(store, tsdb::BufferSettings{16, 16, 1u << 30, 16});
    store.setCommitListener(
        {[&](uint64_t mark) { journal.prepare(buffers, mark); }, [&] { journal.commit(); }, {}, {}});
    buffers.setJournal(&journal);
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < buffered; ++i) addUncommitted(store);
    store.commit();
    for (uint32_t id = 0; id < store.checks().capacity(); ++id)
        if (tsdb::check_id_allocated(store, id)) ids.push_back(id);
    for (uint32_t id : ids)
        for (uint32_t k = 0; k < kHeld; ++k) {
            tsdb::continuous_record_t r;
            r.timestart = 1700000000 + 60 * k;
            r.duration = 60;
            r.ngood = 1;
            r.min = r.max = r.avg = float(k);
            buffers.buffer_insert<tsdb::kContinuous>(id, r);
        }
    store.commit();
    const tsdb::time_series_layout_t l = layout();
    std::vector<uint32_t> made;
    double seconds = 0;
    for (auto _ : state) {
        made.clear();
        auto t0 = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < kBatch; ++i)
            made.push_back(
                tsdb::allocate_described_ts(store, l, tsdb::Store::Durability::committed));
        auto t1 = std::chrono::steady_clock::now();
        seconds += std::chrono::duration<double>(t1 - t0).count();
        state.PauseTiming();
        releaseAll(store, made);
        state.ResumeTiming();
    }
    const double n = double(state.iterations()) * kBatch;
    state.counters["ms_per_create"] = seconds / n * 1e3;
    state.counters["creates_per_s"] = n / seconds;
    state.counters["journal_KiB"] = double(fs::file_size(journalPath)) / 1024;
    store.setCommitListener({});
    fs::remove(path);
    fs::remove(journalPath);
}

}  // namespace

BENCHMARK(BM_CreateBesideBuffers)
    ->Arg(10000)
    ->Arg(40000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_CreateSeries)
    ->Args({0, 1})
    ->Args({32000, 1})
    ->Args({0, 64})
    ->Args({32000, 64})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
