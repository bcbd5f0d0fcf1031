// Reading a series through the GET_DATA handler beside SQLite holding the
// same samples, in the same run and directory:
//
// - One series of seven days of 60 s samples in the levels {2016, 300},
//   {720, 3600}, {365, 86400}: the write buffers merge the samples into
//   5-minute records of the first level, which spans the seven days.
// - SQLite (WAL) holds the same records as the store, one row each (the
//   2016 five-minute records of the first level), keyed by their start.
// - Grouped: the last 24 hours in 50 buckets, our handler with its range
//   extraction and grouping beside SQLite's GROUP BY over the same rows.
// - Newest: the newest value from the write buffer's cache beside SQLite's
//   ORDER BY timestart DESC LIMIT 1. The miss (a cold cache reads the whole
//   first level) is reported too.
//
// Target: each of ours at most SQLite's time, warm cache. The directory is
// $KELVUN_BENCH_DIR, else a fresh one under the temporary directory.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/mdb/bench_dir.h"
#include "bench/mdb/sqlite_check.h"
#include "queues/messages.h"
#include "server/tsdb/requests.h"
#include "server/tsdb/store/empty_store.h"
#include "server/tsdb/store/extraction.h"
#include "server/tsdb/store/series.h"
#include "server/tsdb/store/store.h"
#include "server/tsdb/store/write_buffers.h"

namespace {

constexpr uint32_t kStart = 1700000000;
constexpr uint32_t kSamples = 7 * 1440;
constexpr uint32_t kStep = 60;
constexpr int64_t kEnd = int64_t(kStart) + int64_t(kSamples) * kStep;

using mdbbench::check;

float valueAt(uint32_t i) { return float(i % 97); }

struct Fixture {
    Fixture() : dir("kelvun-tsdb-query") {
        const std::string path = (dir.path / "tsdb.db").string();
        tsdb::createEmptyStore(path, {8192, 3, 10}, kStart);
        store = std::make_unique<tsdb::Store>();
        store->open(path);
        buffers =
            std::make_unique<tsdb::WriteBuffers>(*store, tsdb::BufferSettings{64, 16, 600, 8});
        tsdb::time_series_layout_t layout;
        layout.data_type = tsdb::kContinuous;
        layout.levels = {{2016, 300}, {720, 3600}, {365, 86400}};
        id = tsdb::allocate_described_ts(*store, layout);
        for (uint32_t i = 0; i < kSamples; ++i) {
            const float v = valueAt(i);
            buffers->buffer_insert<tsdb::kContinuous>(id,
                                                      {kStart + i * kStep, kStep, 1, 0, v, v, v});
        }
        buffers->buffer_flush_series(id);
        store->commit();

        check(sqlite3_open((dir.path / "samples.sqlite").c_str(), &db), db);
        check(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), db);
        check(sqlite3_exec(db,
                           "CREATE TABLE samples (timestart INTEGER PRIMARY KEY, duration INTEGER, "
                           "ngood INTEGER, nbad INTEGER, min REAL, max REAL, avg REAL)",
                           nullptr, nullptr, nullptr),
              db);
        std::vector<tsdb::continuous_record_t> records;
        tsdb::extract_range<tsdb::kContinuous>(*store, *buffers, records, id, kStart, kEnd);
        check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
        sqlite3_stmt* ins = nullptr;
        check(sqlite3_prepare_v2(db, "INSERT INTO samples VALUES (?, ?, ?, ?, ?, ?, ?)", -1, &ins,
                                 nullptr),
              db);
        for (const tsdb::continuous_record_t& r : records) {
            sqlite3_bind_int64(ins, 1, r.timestart);
            sqlite3_bind_int64(ins, 2, r.duration);
            sqlite3_bind_int64(ins, 3, r.ngood);
            sqlite3_bind_int64(ins, 4, r.nbad);
            sqlite3_bind_double(ins, 5, r.min);
            sqlite3_bind_double(ins, 6, r.max);
            sqlite3_bind_double(ins, 7, r.avg);
            check(sqlite3_step(ins), db);
            sqlite3_reset(ins);
        }
        rows = records.size();
        sqlite3_finalize(ins);
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    }
    ~Fixture() {
        sqlite3_close(db);
        buffers.reset();
        store.reset();
    }

    mdbbench::BenchDir dir;
    std::unique_ptr<tsdb::Store> store;
    std::unique_ptr<tsdb::WriteBuffers> buffers;
    uint32_t id = 0;
    size_t rows = 0;  // records in SQLite
    sqlite3* db = nullptr;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

queues::event_of<queues::GET_DATA> request(int64_t start, int64_t end, uint32_t count, bool raw) {
    queues::event_of<queues::GET_DATA> g(2, 1);
    g.payload.handle = fixture().id;
    g.payload.data_type = 5;
    g.payload.raw = raw;
    g.payload.start = start;
    g.payload.end = end;
    g.payload.count = count;
    return g;
}

// The intervals of one answer.
size_t answer(tsdb::RequestContext& c, const queues::event& e) {
    size_t n = 0;
    tsdb::ev_get_data(c, e, [&](const queues::event& r) {
        n = static_cast<const queues::event_of<queues::RETURN_GET_DATA>&>(r).payload.data.size();
    });
    return n;
}

void BM_GetData24hIn50Buckets(benchmark::State& state) {
    Fixture& f = fixture();
    tsdb::RequestContext c{*f.store, *f.buffers};
    const auto e = request(kEnd - 86400, kEnd, 50, false);
    size_t n = 0;
    for (auto _ : state) n = answer(c, e);
    state.counters["intervals"] = double(n);
}
BENCHMARK(BM_GetData24hIn50Buckets);

void BM_SqliteGroupBy24hIn50Buckets(benchmark::State& state) {
    Fixture& f = fixture();
    sqlite3_stmt* q = nullptr;
    check(sqlite3_prepare_v2(f.db,
                             "SELECT (timestart - ?1) / ?3 AS b, MIN(timestart), "
                             "MAX(timestart + duration), MIN(min), MAX(max), "
                             "SUM(avg * ngood) / SUM(ngood), SUM(ngood), SUM(nbad) FROM samples "
                             "WHERE timestart >= ?1 AND timestart < ?2 GROUP BY b ORDER BY b",
                             -1, &q, nullptr),
          f.db);
    size_t n = 0;
    for (auto _ : state) {
        sqlite3_bind_int64(q, 1, kEnd - 86400);
        sqlite3_bind_int64(q, 2, kEnd);
        sqlite3_bind_int64(q, 3, 86400 / 50);
        n = 0;
        while (sqlite3_step(q) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_double(q, 5));
            ++n;
        }
        sqlite3_reset(q);
    }
    sqlite3_finalize(q);
    state.counters["intervals"] = double(n);
    state.counters["rows"] = double(f.rows);
}
BENCHMARK(BM_SqliteGroupBy24hIn50Buckets);

void BM_NewestFromTheCache(benchmark::State& state) {
    Fixture& f = fixture();
    tsdb::RequestContext c{*f.store, *f.buffers};
    const auto e = request(0, 0, 1, true);
    for (auto _ : state) benchmark::DoNotOptimize(answer(c, e));
}
BENCHMARK(BM_NewestFromTheCache);

void BM_SqliteNewest(benchmark::State& state) {
    Fixture& f = fixture();
    sqlite3_stmt* q = nullptr;
    check(sqlite3_prepare_v2(f.db, "SELECT * FROM samples ORDER BY timestart DESC LIMIT 1", -1, &q,
                             nullptr),
          f.db);
    for (auto _ : state) {
        while (sqlite3_step(q) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_double(q, 6));
        sqlite3_reset(q);
    }
    sqlite3_finalize(q);
}
BENCHMARK(BM_SqliteNewest);

// A cold cache: the newest record is the last of the first level, read
// through the whole level.
void BM_NewestMissReadsTheFirstLevel(benchmark::State& state) {
    Fixture& f = fixture();
    const auto e = request(0, 0, 1, true);
    for (auto _ : state) {
        state.PauseTiming();
        tsdb::WriteBuffers cold(*f.store, f.buffers->settings());
        tsdb::RequestContext c{*f.store, cold};
        state.ResumeTiming();
        benchmark::DoNotOptimize(answer(c, e));
    }
}
BENCHMARK(BM_NewestMissReadsTheFirstLevel);

}  // namespace

BENCHMARK_MAIN();
