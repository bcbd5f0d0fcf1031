// The database server's start-up and its cost per message:
//   BM_StartEmpty               kelvun-dbms from its spawn to INIT_OK on a
//                               database the creation tool just made (the
//                               root and four empty index builds)
//   BM_StartRebuilding/N        the same on N objects below the root with
//                               all four secondary indexes missing:
//                               objects_per_s is N over the start's time;
//                               sqlite_rows_per_s is SQLite creating the
//                               four matching indexes on the same N rows,
//                               and ratio the first over the second
//   BM_RoundTrip                a metric request and its answer between
//                               this process and the server, per second
//   BM_DispatchOverhead         the dispatcher's own work around a handler
//                               that does nothing (target: below 2 us)
//
// The benchmark process plays the daemon: it owns the message pool, starts
// kelvun-dbms from the build tree, answers its configuration and server
// variable requests and waits for its INIT_OK. The index builds walk the
// object tree once per index and commit one transaction per entry, while
// SQLite sorts; the ratio is reported without a target.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/mdb/bench_dir.h"
#include "queues/messages.h"
#include "server/database/dbms/dispatcher.h"
#include "tests/server/database/dbms/dbms_harness.h"
#include "tests/server/scheduler/scheduler_pool.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// The daemon's side around one run of the server. A server that ends
// while it is waited for ends the benchmark with an error that carries its
// exit code and what it wrote to standard error, instead of a wait for ever.
class Server {
  public:
    explicit Server(const std::string& db) {
        config_.dbms_odb_file_path = db;
        config_.dbms_buffer_blocks = 4099;
        config_.host_name = "bench";
        config_.dbms_cache_size = 1000;
        config_.dbms_cache_kin = 250;
        config_.dbms_cache_kout = 500;
        // An empty layout description beside the database: no class layouts.
        config_.layout_conf_path = db + ".layout.conf";
        std::ofstream(config_.layout_conf_path).flush();
    }
    ~Server() {
        if (started_ && !ended()) stop();
    }

    // Spawns the server and waits for its INIT_OK; the failure, empty when
    // it came.
    std::string start() {
        if (pool_.start(testsupport::PoolDaemon::kStderrFile, "kelvun-dbms") != 0)
            return "kelvun-dbms could not be started";
        started_ = true;
        while (!initialized_)
            if (!step()) return failure("before INIT_OK");
        return {};
    }
    void stop() {
        pool_.queue().send(queues::event_of<queues::SYS_EXIT>(2, 0));
        while (step()) {
        }
        started_ = false;
    }
    // One metric request and its answer; the failure, empty when it came.
    std::string roundTrip() {
        queues::event_of<queues::GET_METRIC> ask(2, ++serial_);
        ask.payload.id = {"event", "time"};
        pool_.queue().send(ask);
        answered_ = false;
        while (!answered_)
            if (!step()) return failure("before its answer");
        return {};
    }

  private:
    bool ended() {
        int code = platform::kStillActive;
        return pool_.child().exitCode(code) == 0 && code != platform::kStillActive;
    }
    std::string failure(const char* when) {
        int code = -1;
        (void)pool_.child().exitCode(code);
        return "kelvun-dbms ended with exit code " + std::to_string(code) + " " + when + ": " +
               pool_.stderrText(1);
    }

    // One turn of the daemon's loop; false once the server has ended and
    // nothing it sent is left to read.
    bool step() {
        pool_.tick.deadline = utime_add(utime_now(), utime(0, 5000));
        if (pool_.wait() != scheduler::test::SchedulerPool::kQueue) return !ended();
        std::unique_ptr<queues::event> e = pool_.queue().receive();
        if (!e) return true;
        switch (e->type) {
            case queues::REQUEST_SERVER_CONFIGURATION:
                pool_.queue().send(queues::event_of<queues::SERVER_CONFIGURATION>(
                    e->dest, e->inresponse, config_));
                break;
            case queues::REQUEST_SERVER_VARIABLE_FIELDS:
                pool_.queue().send(queues::event_of<queues::RETURN_SERVER_VARIABLE_FIELDS>(
                    e->dest, e->inresponse, control::Server_Variable_Fields{}));
                break;
            case queues::INIT_OK:
                initialized_ = true;
                break;
            case queues::RETURN_METRIC_TIMING:
                answered_ = true;
                break;
            default:
                break;
        }
        return true;
    }

    scheduler::test::SchedulerPool pool_{"kelvun-dbms-bench", 16 << 20, 1 << 20};
    control::Server_Configuration_Fields config_;
    bool started_ = false;
    bool initialized_ = false;
    bool answered_ = false;
    int32_t serial_ = 0;
};

// n objects below the root, in commits of a thousand.
void fill(const std::string& db, uint32_t n) {
    // A million objects and their six indexes take some 20,000 blocks.
    dbmstest::createEmptyDatabase(db, 4096, 4);
    dbmstest::OpenedDatabase d(db);
    for (uint32_t i = 0; i < n; ++i) {
        if (i % 1000 == 0) d.engine().transactions.beginTransaction();
        d.storeObject({1, 100 + i}, {0, 1}, 1, "o");
        if (i % 1000 == 999 || i + 1 == n) d.engine().transactions.endTransaction(true);
    }
}

void sqliteExec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string text = err != nullptr ? err : "?";
        sqlite3_free(err);
        throw std::runtime_error(text);
    }
}

// Seconds SQLite takes to create the four indexes on n rows of the same
// shape.
double sqliteIndexes(const std::string& path, uint32_t n) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
    sqliteExec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    sqliteExec(db,
               "CREATE TABLE objects(id INTEGER PRIMARY KEY, parent INTEGER, active INTEGER,"
               " inherits INTEGER, master INTEGER, alert INTEGER, name TEXT)");
    sqliteExec(db, "BEGIN");
    sqlite3_stmt* put = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO objects VALUES(?, 1, 1, NULL, NULL, NULL, 'o')", -1, &put,
                       nullptr);
    for (uint32_t i = 0; i < n; ++i) {
        sqlite3_bind_int64(put, 1, (int64_t{1} << 32) | (100 + i));
        sqlite3_step(put);
        sqlite3_reset(put);
    }
    sqlite3_finalize(put);
    sqliteExec(db, "COMMIT");
    const auto start = Clock::now();
    sqliteExec(db, "CREATE INDEX active_parent ON objects(parent) WHERE active");
    sqliteExec(db, "CREATE INDEX inherits ON objects(inherits)");
    sqliteExec(db, "CREATE INDEX master ON objects(master)");
    sqliteExec(db, "CREATE INDEX alert ON objects(alert)");
    const double s = seconds(start, Clock::now());
    sqlite3_close(db);
    return s;
}

void BM_StartEmpty(benchmark::State& state) {
    mdbbench::BenchDir dir("kelvun-dbms-start");
    const std::string db = (dir.path / "main.odb").string();
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(db);
        dbmstest::createEmptyDatabase(db);
        Server s(db);
        state.ResumeTiming();
        if (const std::string failed = s.start(); !failed.empty()) {
            state.SkipWithError(failed.c_str());
            break;
        }
        state.PauseTiming();
        s.stop();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartEmpty)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_StartRebuilding(benchmark::State& state) {
    const auto n = uint32_t(state.range(0));
    mdbbench::BenchDir dir("kelvun-dbms-rebuild");
    const std::string db = (dir.path / "main.odb").string();
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(db);
        fill(db, n);
        Server s(db);
        state.ResumeTiming();
        const auto start = Clock::now();
        if (const std::string failed = s.start(); !failed.empty()) {
            state.SkipWithError(failed.c_str());
            return;
        }
        total += seconds(start, Clock::now());
        state.PauseTiming();
        s.stop();
        state.ResumeTiming();
    }
    const double ours = double(n) * double(state.iterations()) / total;
    const double sqlite = double(n) / sqliteIndexes((dir.path / "rows.sqlite").string(), n);
    state.counters["objects_per_s"] = ours;
    state.counters["sqlite_rows_per_s"] = sqlite;
    state.counters["ratio"] = ours / sqlite;
}
BENCHMARK(BM_StartRebuilding)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_RoundTrip(benchmark::State& state) {
    mdbbench::BenchDir dir("kelvun-dbms-trip");
    const std::string db = (dir.path / "main.odb").string();
    dbmstest::createEmptyDatabase(db);
    Server s(db);
    if (const std::string failed = s.start(); !failed.empty()) {
        state.SkipWithError(failed.c_str());
        return;
    }
    for (auto _ : state) {
        if (const std::string failed = s.roundTrip(); !failed.empty()) {
            state.SkipWithError(failed.c_str());
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_RoundTrip)->UseRealTime();

void nothing(queues::event&) {}

void BM_DispatchOverhead(benchmark::State& state) {
    dbms::DispatchTable table{};
    table[queues::TQL_SELECT] = dbms::DispatchRow{nothing, nullptr, true};
    dbms::Dispatcher::Services services;
    services.send = [](const queues::event&) {};
    services.transactionActive = [] { return false; };
    services.abortTransactions = [] {};
    services.referencedObjects = [] { return uint64_t{0}; };
    dbms::EventTrace trace;
    dbms::EventTiming timing;
    dbms::Dispatcher d(table, services, trace, timing);
    queues::event_of<queues::TQL_SELECT> e(5, 1);
    for (auto _ : state) d.dispatchEvent(e);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_DispatchOverhead);

}  // namespace

BENCHMARK_MAIN();
