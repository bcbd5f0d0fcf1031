// Inserting records into a series' levels beside what the disk itself
// allows and beside librrd, in the same run and the same directory:
//
// - Ours: insert_record of one 60 s continuous sample after the other into
//   a three-level series until its whole span was filled ten times over, so
//   that every level aggregates and the last one discards. A commit follows
//   1000 inserts since the last commit, as the server's periodic commit
//   does; a refused insert commits and retries, as the write buffers do.
// - Limit: 28-byte pwrites at increasing offsets of a file of real blocks,
//   with an fdatasync pair wherever our run committed (a commit flushes
//   twice).
// - librrd: the same samples into an RRD of the same step and archives, 1000
//   values per rrd_update_r call, each call followed by an fdatasync of the
//   RRD file (the durability of ours).
//
// Targets: ours within 2 times the limit and at least librrd's rate. The
// worst single insert is reported with and without the commit its refusal
// waits for. The directory is $KELVUN_BENCH_DIR, else a fresh one under the
// temporary directory (not tmpfs: the limit is the disk's).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <rrd.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/mdb/bench_dir.h"
#include "server/tsdb/store/empty_store.h"
#include "server/tsdb/store/levels.h"
#include "server/tsdb/store/series.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kBlock = 8192;
constexpr uint32_t kStep = 60;
constexpr uint32_t kCommitEvery = 1000;
constexpr uint32_t kRrdBatch = 1000;
constexpr uint32_t kStart = 1700000000;

// {records, resolution}: four weeks of minutes, then records below 10
// minutes and below an hour. A refused first level frees 5 % of its ring,
// about 2000 records, so refusals commit no more often than the clock.
struct Level {
    uint32_t records;
    uint32_t resolution;
    uint32_t rrdSteps;  // primary steps per row of the matching archive
};
constexpr Level kLevels[] = {{40320, 60, 1}, {2000, 600, 10}, {500, 3600, 60}};

// The samples one pass of the whole series spans: the first level's
// records, then each coarse record of the next levels (spans below the
// next resolution: 9 minutes, then 6 of those).
uint64_t seriesSpan() { return 40320 + 2000 * 9 + 500 * 54; }

const fs::path& benchDir() {
    static mdbbench::BenchDir dir("kelvun-level-bench");
    return dir.path;
}

void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

std::string rrdError() {
    const char* e = rrd_get_error();
    return e != nullptr ? e : "";
}

float valueAt(uint64_t i) { return float(50 + 40 * std::sin(double(i) / 500)); }

using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Our store: one series, samples inserted in order.
class Ours {
  public:
    Ours() {
        path_ = benchDir() / "levels.tsdb";
        fs::remove(path_);
        tsdb::createEmptyStore(path_.string(), tsdb::EmptyStoreLayout{kBlock, 3, 10}, 0);
        store_.open(path_.string());
        tsdb::time_series_layout_t layout;
        layout.data_type = tsdb::kContinuous;
        for (const Level& l : kLevels) layout.levels.push_back({l.records, l.resolution});
        id_ = tsdb::allocate_described_ts(store_, layout);
    }

    // Samples [from, to); the commits made are added to commitsAt.
    void run(uint64_t from, uint64_t to, bool last) {
        auto t0 = Clock::now();
        for (uint64_t i = from; i < to; ++i) {
            float v = valueAt(i);
            tsdb::continuous_record_t r{uint32_t(kStart + i * kStep), kStep, 1, 0, v, v, v};
            auto a = Clock::now();
            bool ok = tsdb::insert_record<tsdb::kContinuous>(store_, id_, r);
            worstInsert = std::max(worstInsert, seconds(a, Clock::now()));
            while (!ok) {
                ++refusals;
                commit(i);
                auto b = Clock::now();
                ok = tsdb::insert_record<tsdb::kContinuous>(store_, id_, r);
                worstInsert = std::max(worstInsert, seconds(b, Clock::now()));
            }
            worstWithRetry = std::max(worstWithRetry, seconds(a, Clock::now()));
            if (++sinceCommit_ == kCommitEvery) commit(i + 1);
        }
        if (last) commit(to);
        time += seconds(t0, Clock::now());
    }

    double time = 0;
    double worstInsert = 0;           // one insert_record call, cascades included
    double worstWithRetry = 0;        // the same with the commits its refusals waited for
    std::vector<uint64_t> commitsAt;  // the sample before which each commit ran
    uint64_t refusals = 0;

  private:
    void commit(uint64_t i) {
        store_.commit();
        commitsAt.push_back(i);
        sinceCommit_ = 0;
    }

    fs::path path_;
    tsdb::Store store_;
    uint32_t id_ = 0;
    uint32_t sinceCommit_ = 0;
};

void pwriteAll(int fd, const void* bytes, size_t length, uint64_t offset) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    for (size_t done = 0; done < length;) {
        ssize_t n = ::pwrite(fd, p + done, length - done, off_t(offset + done));
        check(n > 0, "pwrite");
        done += size_t(n);
    }
}

// 28-byte pwrites with our fdatasyncs.
class Limit {
  public:
    explicit Limit(uint64_t samples) {
        path_ = benchDir() / "limit.bin";
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        check(fd_ >= 0, "open limit file");
        // Real blocks under every offset, as the store's dblocks are.
        std::vector<uint8_t> zeros(1 << 20);
        uint64_t end = samples * 28;
        for (uint64_t at = 0; at < end; at += zeros.size())
            pwriteAll(fd_, zeros.data(), size_t(std::min<uint64_t>(zeros.size(), end - at)), at);
        check(::fsync(fd_) == 0, "fsync");
    }
    ~Limit() {
        ::close(fd_);
        fs::remove(path_);
    }

    void run(uint64_t from, uint64_t to, const std::vector<uint64_t>& commitsAt) {
        uint8_t record[28] = {1};
        auto t0 = Clock::now();
        for (uint64_t i = from; i <= to; ++i) {
            for (; next_ < commitsAt.size() && commitsAt[next_] == i; ++next_) {
                check(::fdatasync(fd_) == 0, "fdatasync");
                check(::fdatasync(fd_) == 0, "fdatasync");
            }
            if (i < to) pwriteAll(fd_, record, sizeof record, i * 28);
        }
        time += seconds(t0, Clock::now());
    }

    double time = 0;

  private:
    fs::path path_;
    int fd_ = -1;
    size_t next_ = 0;
};

class Rrd {
  public:
    Rrd() {
        path_ = benchDir() / "levels.rrd";
        fs::remove(path_);
        std::vector<std::string> defs = {"DS:value:GAUGE:" + std::to_string(2 * kStep) + ":U:U"};
        for (const Level& l : kLevels)
            defs.push_back("RRA:AVERAGE:0.5:" + std::to_string(l.rrdSteps) + ":" +
                           std::to_string(l.records));
        std::vector<const char*> argv;
        for (const std::string& d : defs) argv.push_back(d.c_str());
        rrd_clear_error();
        if (rrd_create_r(path_.c_str(), kStep, kStart, int(argv.size()), argv.data()) != 0)
            throw std::runtime_error("rrd_create_r: " + rrdError());
        fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
        check(fd_ >= 0, "open rrd");
    }
    ~Rrd() { ::close(fd_); }

    // One rrd_update_r call for [from, to) and its fdatasync.
    void run(uint64_t from, uint64_t to) {
        // The texts are made outside the timing: only the update is measured.
        values_.clear();
        for (uint64_t i = from; i < to; ++i)  // stamped with the end of the interval
            values_.push_back(std::to_string(kStart + (i + 1) * kStep) + ":" +
                              std::to_string(valueAt(i)));
        args_.clear();
        for (const std::string& v : values_) args_.push_back(v.c_str());
        auto t0 = Clock::now();
        if (rrd_update_r(path_.c_str(), nullptr, int(args_.size()), args_.data()) != 0)
            throw std::runtime_error("rrd_update_r: " + rrdError());
        check(::fdatasync(fd_) == 0, "fdatasync rrd");
        time += seconds(t0, Clock::now());
    }

    double time = 0;

  private:
    fs::path path_;
    int fd_ = -1;
    std::vector<std::string> values_;
    std::vector<const char*> args_;
};

// The three take turns, 1000 samples each, so that they share what the
// machine and its disk do meanwhile.
void BM_InsertRecordBesideLimitAndRrd(benchmark::State& state) {
    const uint64_t samples = 10 * seriesSpan();
    for (auto _ : state) {
        Ours ours;
        Limit limit(samples);
        Rrd rrd;
        for (uint64_t from = 0; from < samples; from += kRrdBatch) {
            uint64_t to = std::min<uint64_t>(samples, from + kRrdBatch);
            ours.run(from, to, to == samples);
            limit.run(from, to, ours.commitsAt);
            rrd.run(from, to);
        }
        double n = double(samples);
        state.counters["samples"] = n;
        state.counters["commits"] = double(ours.commitsAt.size());
        state.counters["refusals"] = double(ours.refusals);
        state.counters["ours_per_s"] = n / ours.time;
        state.counters["limit_per_s"] = n / limit.time;
        state.counters["rrd_per_s"] = n / rrd.time;
        state.counters["ours/limit"] = ours.time / limit.time;
        state.counters["rrd/ours"] = rrd.time / ours.time;
        state.counters["worst_insert_us"] = ours.worstInsert * 1e6;
        state.counters["worst_retry_us"] = ours.worstWithRetry * 1e6;
    }
}

// Wall-clock time: the flushes wait for the disk, not the CPU.
BENCHMARK(BM_InsertRecordBesideLimitAndRrd)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
