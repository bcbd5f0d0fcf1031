// The time-series store's commit and open beside what the disk itself
// allows, in the same run and the same directory:
//
// - Commit: every chain kind dirty in a store of 10k and 100k series of
//   three lblocks each, beside the physical limit: pwrite of the same bytes
//   (every run of the four working replicas and block 0) at the same offsets
//   of another file, with the commit's two fdatasync calls.
// - Open of the 100k store beside one sequential pread of each run of its
//   pointer blocks (page cache warm for both).
//
// Each benchmark runs the two in turns within one loop and reports both and
// their ratio. Targets: the commit within 1.3 times the limit; the open
// within 2 times the reads. The directory is $KELVUN_BENCH_DIR, else a fresh
// one under the temporary directory (not tmpfs: the limit is the disk's).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/mdb/bench_dir.h"
#include "server/tsdb/store/empty_store.h"
#include "server/tsdb/store/store.h"

namespace {

namespace fs = std::filesystem;
using tsdb::ChainKind;

constexpr uint32_t kBlock = 8192;
constexpr uint32_t kLevels = 3;

const fs::path& benchDir() {
    static mdbbench::BenchDir dir("kelvun-tsdb-bench");
    return dir.path;
}

void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

// A store of `series` series with three lblocks of one block each. The
// dblocks are never touched, so the file is left sparse there.
fs::path makeStore(uint32_t series) {
    static std::map<uint32_t, fs::path> made;
    auto it = made.find(series);
    if (it != made.end()) return it->second;
    fs::path path = benchDir() / ("commit-" + std::to_string(series) + ".tsdb");
    fs::remove(path);
    tsdb::createEmptyStore(path.string(), tsdb::EmptyStoreLayout{kBlock, 3, 10}, 0);
    uint64_t lblocks = uint64_t(series) * kLevels + 1;  // lblock 0 stays unused
    // Room for every replica's chains and for the dblocks.
    check(::truncate(path.c_str(), off_t((1280 + 8 * lblocks / 511 + 64 + lblocks) * kBlock)) == 0,
          "truncate");
    tsdb::Store store;
    store.open(path.string());
    auto growTo = [](tsdb::ChainBase& chain, uint64_t entries) {
        if (chain.capacity() < entries)
            chain.grow(
                uint32_t((entries - chain.capacity() + chain.perBlock() - 1) / chain.perBlock()));
    };
    growTo(store.lblocks(), lblocks);
    growTo(store.heads(), store.lblocks().capacity());
    growTo(store.tails(), store.lblocks().capacity());
    growTo(store.checks(), series);
    for (uint32_t c = 0; c < series; ++c) {
        uint32_t first = 1 + c * kLevels;
        for (uint32_t j = 0; j < kLevels; ++j) {
            uint32_t l = first + j;
            uint32_t block = store.bitmap().allocate(1);
            check(block != 0, "no room for an lblock");
            store.lblocks().setEntry(l, {block, 1, j + 1 < kLevels ? l + 1 : 0, 60u << (4 * j)});
            store.heads().setEntry(l, 28 * j);
            store.tails().setEntry(l, 28 * (j + 5));
        }
        store.checks().setEntry(c, {1, first});
    }
    // Every replica takes the whole content once.
    for (uint32_t round = 0; round < 3; ++round) {
        for (ChainKind kind : tsdb::format::kKindOrder)
            store.chain(kind, store.workingIndex(kind)).markDirty();
        store.commit();
    }
    made[series] = path;
    return path;
}

struct Run {
    uint64_t offset;
    size_t length;
};

// What a commit of all four working replicas writes, in its order.
std::vector<Run> commitWrites(tsdb::Store& store) {
    std::vector<Run> runs;
    for (ChainKind kind : tsdb::format::kCommitOrder)
        for (const tsdb::ChainElm& run : store.chain(kind, store.workingIndex(kind)).runs())
            runs.push_back({uint64_t(run.first) * kBlock, size_t(run.count) * kBlock});
    return runs;
}

// A file with real blocks wherever the runs are.
int limitFile(const std::vector<Run>& runs) {
    fs::path path = benchDir() / "limit.bin";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0, "open limit file");
    uint64_t end = kBlock;
    for (const Run& r : runs) end = std::max<uint64_t>(end, r.offset + r.length);
    std::vector<uint8_t> zeros(1 << 20);
    for (uint64_t at = 0; at < end; at += zeros.size())
        check(::pwrite(fd, zeros.data(), size_t(std::min<uint64_t>(zeros.size(), end - at)),
                       off_t(at)) > 0,
              "fill limit file");
    check(::fsync(fd) == 0, "fsync");
    return fd;
}

void pwriteAll(int fd, const uint8_t* bytes, size_t length, uint64_t offset) {
    for (size_t done = 0; done < length;) {
        ssize_t n = ::pwrite(fd, bytes + done, length - done, off_t(offset + done));
        check(n > 0, "pwrite");
        done += size_t(n);
    }
}

using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

void BM_CommitAllDirtyBesideLimit(benchmark::State& state) {
    fs::path path = makeStore(uint32_t(state.range(0)));
    tsdb::Store store;
    store.open(path.string());
    std::vector<Run> runs = commitWrites(store);
    size_t largest = kBlock;
    uint64_t bytes = kBlock;
    for (const Run& r : runs) {
        largest = std::max(largest, r.length);
        bytes += r.length;
    }
    std::vector<uint8_t> buffer(largest, 0x5A);
    int fd = limitFile(runs);
    double storeSeconds = 0, limitSeconds = 0;
    uint32_t value = 0;
    for (auto _ : state) {
        store.heads().setEntry(1, ++value);
        for (ChainKind kind : tsdb::format::kKindOrder)
            store.chain(kind, store.workingIndex(kind)).markDirty();
        auto t0 = Clock::now();
        store.commit();
        auto t1 = Clock::now();
        for (const Run& r : runs) pwriteAll(fd, buffer.data(), r.length, r.offset);
        check(::fdatasync(fd) == 0, "fdatasync");
        pwriteAll(fd, buffer.data(), kBlock, 0);
        check(::fdatasync(fd) == 0, "fdatasync");
        auto t2 = Clock::now();
        storeSeconds += seconds(t0, t1);
        limitSeconds += seconds(t1, t2);
    }
    ::close(fd);
    double n = double(state.iterations());
    state.counters["commit_ms"] = storeSeconds / n * 1e3;
    state.counters["limit_ms"] = limitSeconds / n * 1e3;
    state.counters["ratio"] = storeSeconds / limitSeconds;
    state.counters["MiB"] = double(bytes) / (1 << 20);
}

void BM_OpenBesideReads(benchmark::State& state) {
    fs::path path = makeStore(uint32_t(state.range(0)));
    std::vector<Run> runs;
    {
        tsdb::Store store;
        store.open(path.string());
        for (uint32_t r = 0; r < store.replicas(); ++r)
            for (ChainKind kind : tsdb::format::kKindOrder)
                for (const tsdb::ChainElm& run : store.chain(kind, r).runs())
                    runs.push_back({uint64_t(run.first) * kBlock, size_t(run.count) * kBlock});
    }
    size_t largest = 0;
    uint64_t bytes = 0;
    for (const Run& r : runs) {
        largest = std::max(largest, r.length);
        bytes += r.length;
    }
    std::vector<uint8_t> buffer(largest);
    double openSeconds = 0, readSeconds = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        {
            tsdb::Store store;
            store.open(path.string());
            benchmark::DoNotOptimize(store.bitmap().allocatedCount());
        }
        auto t1 = Clock::now();
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        check(fd >= 0, "open");
        for (const Run& r : runs)
            for (size_t done = 0; done < r.length;) {
                ssize_t n =
                    ::pread(fd, buffer.data() + done, r.length - done, off_t(r.offset + done));
                check(n > 0, "pread");
                done += size_t(n);
            }
        ::close(fd);
        auto t2 = Clock::now();
        openSeconds += seconds(t0, t1);
        readSeconds += seconds(t1, t2);
    }
    double n = double(state.iterations());
    state.counters["open_ms"] = openSeconds / n * 1e3;
    state.counters["reads_ms"] = readSeconds / n * 1e3;
    state.counters["ratio"] = openSeconds / readSeconds;
    state.counters["MiB"] = double(bytes) / (1 << 20);
}

// Wall-clock time: the flushes wait for the disk, not the CPU.
BENCHMARK(BM_CommitAllDirtyBesideLimit)
    ->Arg(10000)
    ->Arg(100000)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenBesideReads)
    ->Arg(100000)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
