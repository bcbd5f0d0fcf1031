// Ingest through the write buffers and extraction of a day beside SQLite, in
// the same run and the same directory:
//
// - Ingest: 10k series of two levels (512 records of 5 minutes, 256 of an
//   hour), one 60 s continuous sample per series per round, the series
//   interleaved, through buffer_insert with the default buffer settings; a
//   commit every 5000 samples, and one sweep per simulated second (every
//   10000 / 60 samples, the clock at the samples' time). SQLite (WAL,
//   synchronous=NORMAL) inserts the same samples as rows of one table keyed
//   (id, timestart), one transaction per 5000 rows. The two take turns, one
//   round each, for 1440 rounds (a day of minutes).
// - Extraction: the day of one random series, warm, by extract_range beside
//   the indexed range select of its rows, in turns; p50 and p90 of each.
//   Ours returns fewer, coarser records: the buffers merge four minutes
//   into each record below the first level's resolution of 300 s.
//
// Targets: ingest at least SQLite's rate; the extraction's p50 within 1.5
// times SQLite's. A run takes about ten minutes, most of it SQLite's inserts
// (each transaction of 5000 interleaved rows dirties about as many pages).
// The directory is $KELVUN_BENCH_DIR, else a fresh one under the temporary
// directory (not tmpfs: commits wait for the disk).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/mdb/bench_dir.h"
#include "bench/mdb/sqlite_check.h"
#include "server/tsdb/store/empty_store.h"
#include "server/tsdb/store/extraction.h"
#include "server/tsdb/store/series.h"
#include "server/tsdb/store/write_buffers.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kBlock = 8192;
constexpr uint32_t kSeries = 10000;
constexpr uint32_t kRounds = 1440;
constexpr uint32_t kStep = 60;
constexpr uint32_t kCommitEvery = 5000;
constexpr uint32_t kSweepEvery = kSeries / kStep;
constexpr uint32_t kStart = 1700000000;
constexpr uint32_t kExtractions = 2000;
// The daemon's defaults.
constexpr tsdb::BufferSettings kSettings{64, 16, 600, 8};

const fs::path& benchDir() {
    static mdbbench::BenchDir dir("kelvun-ingest-bench");
    return dir.path;
}

using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

float valueAt(uint32_t series, uint32_t round) {
    return float(50 + 40 * std::sin(double(round) / 50 + series));
}

class Ours {
  public:
    Ours() : buffers_(store_, kSettings, {}, [this] { return now_; }) {
        fs::path path = benchDir() / "ingest.tsdb";
        fs::remove(path);
        tsdb::createEmptyStore(path.string(), tsdb::EmptyStoreLayout{kBlock, 3, 10}, 0);
        store_.open(path.string());
        // The series as allocate_described_ts makes them, with one commit
        // for all of them instead of one each.
        tsdb::CheckChain& checks = store_.checks();
        while (checks.capacity() <= kSeries) checks.grow(1);
        for (uint32_t id = 1; id <= kSeries; ++id) {
            uint32_t last = tsdb::allocate_level(store_, 1, 3600, 0);
            uint32_t first = tsdb::allocate_level(store_, 2, 300, last);
            checks.setEntry(id, {tsdb::kContinuous, first});
        }
        store_.commit();
    }

    void round(uint32_t r) {
        const uint32_t ts = kStart + r * kStep;
        auto t0 = Clock::now();
        for (uint32_t i = 0; i < kSeries; ++i) {
            float v = valueAt(i, r);
            buffers_.buffer_insert<tsdb::kContinuous>(i + 1, {ts, kStep, 1, 0, v, v, v});
            if ((i + 1) % kSweepEvery == 0) {
                now_ = ts + i * kStep / kSeries;
                buffers_.buffer_sweep();
            }
            if (++samples_ % kCommitEvery == 0) {
                store_.commit();
                ++commits;
            }
        }
        time += seconds(t0, Clock::now());
    }

    size_t extract(uint32_t id, int64_t start, int64_t end) {
        out_.clear();
        tsdb::extract_range<tsdb::kContinuous>(store_, buffers_, out_, id, start, end);
        return out_.size();
    }

    double time = 0;
    uint64_t commits = 0;

  private:
    tsdb::Store store_;
    tsdb::WriteBuffers buffers_;
    int64_t now_ = kStart;
    uint64_t samples_ = 0;
    std::vector<tsdb::continuous_record_t> out_;
};

class Sqlite {
  public:
    Sqlite() {
        fs::path path = benchDir() / "ingest.sqlite";
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
        check(sqlite3_open(path.c_str(), &db_), "open");
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=NORMAL");
        exec(
            "CREATE TABLE samples(id INTEGER, timestart INTEGER, duration INTEGER, ngood INTEGER, "
            "nbad INTEGER, min REAL, max REAL, avg REAL, PRIMARY KEY(id, timestart)) WITHOUT "
            "ROWID");
        check(sqlite3_prepare_v2(db_, "INSERT INTO samples VALUES(?, ?, ?, ?, ?, ?, ?, ?)", -1,
                                 &insert_, nullptr),
              "prepare insert");
        check(sqlite3_prepare_v2(db_,
                                 "SELECT timestart, duration, ngood, nbad, min, max, avg FROM "
                                 "samples WHERE id = ? AND timestart >= ? AND timestart < ? "
                                 "ORDER BY timestart",
                                 -1, &select_, nullptr),
              "prepare select");
    }
    ~Sqlite() {
        sqlite3_finalize(insert_);
        sqlite3_finalize(select_);
        sqlite3_close(db_);
    }

    void round(uint32_t r) {
        const uint32_t ts = kStart + r * kStep;
        auto t0 = Clock::now();
        for (uint32_t i = 0; i < kSeries; ++i) {
            if (rows_ % kCommitEvery == 0) exec("BEGIN");
            float v = valueAt(i, r);
            sqlite3_bind_int64(insert_, 1, i + 1);
            sqlite3_bind_int64(insert_, 2, ts);
            sqlite3_bind_int64(insert_, 3, kStep);
            sqlite3_bind_int64(insert_, 4, 1);
            sqlite3_bind_int64(insert_, 5, 0);
            for (int c = 6; c <= 8; ++c) sqlite3_bind_double(insert_, c, v);
            check(sqlite3_step(insert_), "insert");
            sqlite3_reset(insert_);
            if (++rows_ % kCommitEvery == 0) exec("COMMIT");
        }
        time += seconds(t0, Clock::now());
    }

    size_t extract(uint32_t id, int64_t start, int64_t end) {
        out_.clear();
        sqlite3_bind_int64(select_, 1, id);
        sqlite3_bind_int64(select_, 2, start);
        sqlite3_bind_int64(select_, 3, end);
        while (sqlite3_step(select_) == SQLITE_ROW) {
            out_.push_back({uint32_t(sqlite3_column_int64(select_, 0)),
                            uint32_t(sqlite3_column_int64(select_, 1)),
                            uint32_t(sqlite3_column_int64(select_, 2)),
                            uint32_t(sqlite3_column_int64(select_, 3)),
                            float(sqlite3_column_double(select_, 4)),
                            float(sqlite3_column_double(select_, 5)),
                            float(sqlite3_column_double(select_, 6))});
        }
        sqlite3_reset(select_);
        return out_.size();
    }

    double time = 0;

  private:
    void check(int rc, const char* what) { mdbbench::check(rc, db_, what); }
    void exec(const char* sql) { check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), sql); }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* select_ = nullptr;
    uint64_t rows_ = 0;
    std::vector<tsdb::continuous_record_t> out_;
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[size_t(p * double(v.size() - 1))];
}

void BM_IngestAndExtractBesideSqlite(benchmark::State& state) {
    for (auto _ : state) {
        Ours ours;
        Sqlite sqlite;
        for (uint32_t r = 0; r < kRounds; ++r) {
            ours.round(r);
            sqlite.round(r);
        }
        const double n = double(kSeries) * kRounds;
        state.counters["samples"] = n;
        state.counters["commits"] = double(ours.commits);
        state.counters["ours_per_s"] = n / ours.time;
        state.counters["sqlite_per_s"] = n / sqlite.time;
        state.counters["ours/sqlite_rate"] = sqlite.time / ours.time;

        const int64_t end = int64_t(kStart) + int64_t(kRounds) * kStep;
        const int64_t start = end - 86400;
        std::mt19937 rng(7);
        std::uniform_int_distribution<uint32_t> pick(1, kSeries);
        std::vector<uint32_t> ids(kExtractions);
        for (uint32_t& id : ids) id = pick(rng);
        // Warm: every series asked once before the timing.
        size_t oursRows = 0, sqliteRows = 0;
        for (uint32_t id : ids) {
            oursRows = ours.extract(id, start, end);
            sqliteRows = sqlite.extract(id, start, end);
        }
        std::vector<double> a, b;
        for (uint32_t id : ids) {
            auto t0 = Clock::now();
            ours.extract(id, start, end);
            auto t1 = Clock::now();
            sqlite.extract(id, start, end);
            auto t2 = Clock::now();
            a.push_back(seconds(t0, t1) * 1e6);
            b.push_back(seconds(t1, t2) * 1e6);
        }
        state.counters["ours_rows"] = double(oursRows);
        state.counters["sqlite_rows"] = double(sqliteRows);
        state.counters["ours_p50_us"] = percentile(a, 0.5);
        state.counters["ours_p90_us"] = percentile(a, 0.9);
        state.counters["sqlite_p50_us"] = percentile(b, 0.5);
        state.counters["sqlite_p90_us"] = percentile(b, 0.9);
        state.counters["ours/sqlite_p50"] = percentile(a, 0.5) / percentile(b, 0.5);
    }
}

// Wall-clock time: commits and checkpoints wait for the disk.
BENCHMARK(BM_IngestAndExtractBesideSqlite)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
