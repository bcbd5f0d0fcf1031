// Ingest through the real kelvun-tsdb beside SQLite and librrd, in the same
// run and directory.
//
// The benchmark process plays the daemon (sibling 0 of a message pool of
// its own) and the requester: it starts kelvun-tsdb from the build tree on
// a fresh time-series file, creates the series with the default layout of
// value checks ({10080, 60}, {2880, 900}, {2880, 1800}, {8640, 3600},
// {8640, 10800}), and then, per batch, sends one PUT_DATA append of 10
// one-minute intervals for every series without waiting, and one GET_DATA
// whose answer acknowledges the batch (the server takes one message after
// the other).
//
// - SQLite (WAL, synchronous=NORMAL) inserts the same rows, one
//   transaction per batch, into one table keyed by series and start.
// - librrd: one RRD per series of the same step and archives (AVERAGE, 1,
//   15, 30, 60 and 180 steps per row); each batch's values of a series in
//   one rrd_update_r call.
// - Empty PUT_DATA messages (no intervals) show the messenger's own rate.
// - Check-ins: 50 series of one value each a minute, as 50 PUT_DATA or as
//   the one PUT_DATA of operation PUT_AppendSeries that the front end
//   sends, each check-in acknowledged before the next.
//
// Targets: records per second at least SQLite's and at least librrd's. The
// argument is the number of series, 10k (the default layout takes 0.9 MiB
// of file per series: about 9.5 GiB); each run is 30 batches, after one
// start of the server. The directory is $KELVUN_BENCH_DIR, else a fresh one
// under the temporary directory.
#include <benchmark/benchmark.h>
#include <rrd.h>
#include <signal.h>
#include <sqlite3.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/mdb/bench_dir.h"
#include "bench/mdb/sqlite_check.h"
#include "queues/messages.h"
#include "server/tsdb/store/empty_store.h"
#include "tests/server/scheduler/scheduler_pool.h"

namespace {

constexpr int kTsdb = 20;
constexpr int kPerBatch = 10;
constexpr uint32_t kCheckinSeries = 50;
constexpr uint32_t kStep = 60;
constexpr uint32_t kStart = 1700000000;

struct Level {
    uint32_t records;
    uint32_t resolution;
};
constexpr Level kLayout[] = {{10080, 60}, {2880, 900}, {2880, 1800}, {8640, 3600}, {8640, 10800}};

class Server {
  public:
    explicit Server(const std::string& dir, uint32_t series) {
        signal(SIGPIPE, SIG_IGN);
        const std::string file = dir + "/tsdb.db";
        tsdb::createEmptyStore(file, {8192, 3, series}, kStart);
        config_.dbms_tsdb_file_path = file;
        config_.tsdb_buffer_entries = 64;
        config_.tsdb_buffer_write_min = 16;
        config_.tsdb_buffer_age_max = 600;
        config_.tsdb_buffer_flush_batch = 8;
        if (pool_.start(-1, "kelvun-tsdb") != 0) throw std::runtime_error("cannot start");
        for (;;) {
            std::unique_ptr<queues::event> e = next();
            if (!e) throw std::runtime_error("no INIT_OK");
            if (e->type == queues::INIT_OK) break;
        }
        for (uint32_t s = 0; s < series; ++s) {
            queues::event_of<queues::CREATE_TIMESERIES> c(kTsdb, ++serial_);
            c.payload.data_type = 1;
            for (const Level& l : kLayout) c.payload.levels.push_back({l.records, l.resolution});
            pool_.queue().send(c);
            std::unique_ptr<queues::event> r = next();
            if (!r || r->type != queues::RETURN_CREATE_TIMESERIES)
                throw std::runtime_error("no series");
            ids.push_back(
                static_cast<queues::event_of<queues::RETURN_CREATE_TIMESERIES>&>(*r).payload);
        }
    }

    // One batch: every series' PUT_DATA, then the acknowledgement.
    void batch(uint32_t first, int perSeries) {
        for (uint32_t id : ids) {
            queues::event_of<queues::PUT_DATA> p(kTsdb, 0);
            p.payload.orig_requester = {-1};
            p.payload.handle = id;
            p.payload.operation = 2;
            p.payload.data_type = 5;
            for (int i = 0; i < perSeries; ++i) {
                auto v = std::make_unique<tsdb::data_interval_continuous_t>();
                v->start = int64_t(first) + int64_t(kStep) * i;
                v->end = v->start + kStep;
                v->min = v->avg = v->max = float(i);
                v->ngood = 1;
                p.payload.data.emplace_back(std::move(v));
            }
            pool_.queue().send(p);
        }
        awaitRead();
    }

    // One agent check-in: a value for every series (continuous), sent as
    // one PUT_DATA per series or as one PUT_DATA carrying them all, then
    // the acknowledgement.
    void checkin(uint32_t time, bool asBatch) {
        queues::event_of<queues::PUT_DATA> all(kTsdb, 0);
        all.payload.orig_requester = {-1};
        all.payload.operation = tsdb::PUT_AppendSeries;
        for (uint32_t id : ids) {
            tsdb::put_series_t one;
            one.handle = id;
            one.data_type = 5;
            auto v = std::make_unique<tsdb::data_interval_continuous_t>();
            v->start = v->end = time;
            v->min = v->avg = v->max = float(id);
            v->ngood = 1;
            one.data.emplace_back(std::move(v));
            if (asBatch) {
                all.payload.series.push_back(std::move(one));
                continue;
            }
            queues::event_of<queues::PUT_DATA> p(kTsdb, 0);
            p.payload.orig_requester = {-1};
            p.payload.handle = one.handle;
            p.payload.operation = 2;
            p.payload.data_type = one.data_type;
            p.payload.data = std::move(one.data);
            pool_.queue().send(p);
        }
        if (asBatch) pool_.queue().send(all);
        awaitRead();
    }

    std::vector<uint32_t> ids;

  private:
    // The acknowledgement: a read of the last series, which kelvun-tsdb
    // answers only once everything sent before it is taken.
    void awaitRead() {
        queues::event_of<queues::GET_DATA> g(kTsdb, ++serial_);
        g.payload.handle = ids.back();
        g.payload.data_type = 5;
        g.payload.raw = true;
        pool_.queue().send(g);
        std::unique_ptr<queues::event> r = next();
        if (!r || r->type != queues::RETURN_GET_DATA) throw std::runtime_error("no answer");
    }

    // The next event other than log lines and the configuration request.
    std::unique_ptr<queues::event> next() {
        for (;;) {
            pool_.tick.deadline = utime_add(utime_now(), utime(120, 0));
            if (pool_.wait() == scheduler::test::SchedulerPool::kTick) return nullptr;
            std::unique_ptr<queues::event> e = pool_.queue().receive();
            if (!e || e->type == queues::SYSTEM_LOG_REQUEST || e->type == queues::SUPPORTS_METRICS)
                continue;
            if (e->type == queues::REQUEST_SERVER_CONFIGURATION) {
                pool_.queue().send(queues::event_of<queues::SERVER_CONFIGURATION>(
                    e->dest, e->inresponse, config_));
                continue;
            }
            return e;
        }
    }

    control::Server_Configuration_Fields config_;
    scheduler::test::SchedulerPool pool_{"kelvun-tsdb-bench", 128 << 20, 32 << 20};
    int32_t serial_ = 1;
};

using mdbbench::check;

void BM_TsdbIngest(benchmark::State& state) {
    const uint32_t series = uint32_t(state.range(0));
    mdbbench::BenchDir dir("kelvun-tsdb-process");
    Server server(dir.path.string(), series);
    uint32_t first = kStart;
    for (auto _ : state) {
        server.batch(first, kPerBatch);
        first += kStep * kPerBatch;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * series * kPerBatch);
}
BENCHMARK(BM_TsdbIngest)->Arg(10000)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TsdbEmptyMessages(benchmark::State& state) {
    const uint32_t series = uint32_t(state.range(0));
    mdbbench::BenchDir dir("kelvun-tsdb-process");
    Server server(dir.path.string(), series);
    for (auto _ : state) server.batch(kStart, 0);
    state.SetItemsProcessed(int64_t(state.iterations()) * series);
}
BENCHMARK(BM_TsdbEmptyMessages)
    ->Arg(10000)
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Check-ins of 50 results, one a minute for each series, through the
// messenger: as 50 PUT_DATA (the database server's relay sends one per
// series) or as one (the front end's).
void BM_TsdbCheckins(benchmark::State& state) {
    const bool asBatch = state.range(0) != 0;
    mdbbench::BenchDir dir("kelvun-tsdb-process");
    Server server(dir.path.string(), kCheckinSeries);
    uint32_t time = kStart;
    for (auto _ : state) {
        server.checkin(time, asBatch);
        time += kStep;
    }
    state.SetLabel(asBatch ? "one PUT_DATA" : "a PUT_DATA per series");
    state.SetItemsProcessed(int64_t(state.iterations()) * kCheckinSeries);
}
BENCHMARK(BM_TsdbCheckins)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_SqliteIngest(benchmark::State& state) {
    const uint32_t series = uint32_t(state.range(0));
    mdbbench::BenchDir dir("kelvun-tsdb-sqlite");
    sqlite3* db = nullptr;
    check(sqlite3_open((dir.path / "samples.sqlite").c_str(), &db), db);
    check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr,
                       nullptr),
          db);
    check(sqlite3_exec(db,
                       "CREATE TABLE samples (series INTEGER, timestart INTEGER, duration INTEGER, "
                       "ngood INTEGER, nbad INTEGER, min REAL, max REAL, avg REAL, PRIMARY KEY "
                       "(series, timestart)) WITHOUT ROWID",
                       nullptr, nullptr, nullptr),
          db);
    sqlite3_stmt* ins = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO samples VALUES (?, ?, ?, 1, 0, ?, ?, ?)", -1, &ins,
                             nullptr),
          db);
    uint32_t first = kStart;
    for (auto _ : state) {
        check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
        for (uint32_t s = 0; s < series; ++s)
            for (int i = 0; i < kPerBatch; ++i) {
                sqlite3_bind_int(ins, 1, int(s));
                sqlite3_bind_int64(ins, 2, int64_t(first) + int64_t(kStep) * i);
                sqlite3_bind_int(ins, 3, kStep);
                for (int c = 4; c <= 6; ++c) sqlite3_bind_double(ins, c, i);
                check(sqlite3_step(ins), db);
                sqlite3_reset(ins);
            }
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
        first += kStep * kPerBatch;
    }
    sqlite3_finalize(ins);
    sqlite3_close(db);
    state.SetItemsProcessed(int64_t(state.iterations()) * series * kPerBatch);
}
BENCHMARK(BM_SqliteIngest)
    ->Arg(10000)
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RrdIngest(benchmark::State& state) {
    const uint32_t series = uint32_t(state.range(0));
    mdbbench::BenchDir dir("kelvun-tsdb-rrd");
    std::vector<std::string> files;
    const char* create[] = {"DS:v:GAUGE:120:U:U",      "RRA:AVERAGE:0.5:1:10080",
                            "RRA:AVERAGE:0.5:15:2880", "RRA:AVERAGE:0.5:30:2880",
                            "RRA:AVERAGE:0.5:60:8640", "RRA:AVERAGE:0.5:180:8640"};
    for (uint32_t s = 0; s < series; ++s) {
        files.push_back((dir.path / ("s" + std::to_string(s) + ".rrd")).string());
        if (rrd_create_r(files.back().c_str(), kStep, kStart - kStep, 6, create) != 0)
            throw std::runtime_error(rrd_get_error());
    }
    uint32_t first = kStart;
    std::vector<std::string> values(kPerBatch);
    std::vector<const char*> argv(kPerBatch);
    for (auto _ : state) {
        for (int i = 0; i < kPerBatch; ++i) {
            values[size_t(i)] =
                std::to_string(first + kStep * uint32_t(i + 1)) + ":" + std::to_string(i);
            argv[size_t(i)] = values[size_t(i)].c_str();
        }
        for (const std::string& f : files)
            if (rrd_update_r(f.c_str(), nullptr, kPerBatch, argv.data()) != 0)
                throw std::runtime_error(rrd_get_error());
        first += kStep * kPerBatch;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * series * kPerBatch);
}
BENCHMARK(BM_RrdIngest)->Arg(10000)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
