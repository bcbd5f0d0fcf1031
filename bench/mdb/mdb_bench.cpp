// The storage engine beside SQLite, in the same run and the same directory:
// small transactions (one 200-byte update) per second with asynchronous
// and synchronous ends (SQLite in WAL mode with synchronous=NORMAL and
// FULL), the time to recover a 64 MiB journal (beside SQLite's
// recovery of a 64 MiB write-ahead log), and misses of the buffer cache
// behind commits not yet applied. The "Turns" benchmarks run both in
// turns within one loop and report their ratio.
//
// Targets: asynchronous commits at least as fast as SQLite's; synchronous
// ones within 1.5 times SQLite's time. The directory is $KELVUN_BENCH_DIR,
// else a fresh one under the temporary directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/mdb/bench_dir.h"
#include "bench/mdb/sqlite_check.h"
#include "server/database/mdb/format.h"
#include "server/database/mdb/storage.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kBlock = 8192;
constexpr uint32_t kAreaBlocks = 1024;  // 8 MiB of data
constexpr uint32_t kRows = kAreaBlocks * kBlock / 256;

using mdbbench::BenchDir;

const fs::path& benchDir() {
    static BenchDir dir("kelvun-mdb-bench");
    return dir.path;
}

void writeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) ||
        ::fsync(fd) != 0)
        throw std::runtime_error("cannot write " + path.string());
    ::close(fd);
}

// A block file with an internal journal of journalBlocks blocks and the data
// area right behind it.
uint32_t createDatabase(const fs::path& path, uint32_t journalBlocks) {
    uint32_t dataStart = 1 + journalBlocks + 1;
    std::vector<uint8_t> img(uint64_t(dataStart + kAreaBlocks) * kBlock);
    mdb::format::HeaderLayout layout;
    layout.blockSize = kBlock;
    layout.journalType = mdb::format::kJournalInternal;
    layout.journalFirstBlock = 1;
    layout.journalBlockCount = journalBlocks;
    layout.mapStart = 1 + journalBlocks;
    layout.dataStart = dataStart;
    if (!mdb::format::initHeader(img.data(), layout)) throw std::runtime_error("header");
    mdb::format::initJournalHeader(img.data() + kBlock);
    writeFile(path, img);
    return dataStart;
}

void mdbCommits(benchmark::State& state, bool synchronous) {
    fs::path path = benchDir() / (synchronous ? "commit-sync.odb" : "commit-async.odb");
    uint32_t dataStart = createDatabase(path, 2048);  // 16 MiB journal
    {
        mdb::Engine engine;
        engine.open(path);
        std::vector<uint8_t> value(200, 0x5A);
        std::mt19937 rng(1);
        for (auto _ : state) {
            uint64_t row = rng() % kRows;
            value[0] = uint8_t(row);
            engine.transactions.beginTransaction();
            engine.transactions.journalWrite(value.data(), value.size(),
                                             uint64_t(dataStart) * kBlock + row * 256);
            engine.transactions.endTransaction(!synchronous);
        }
        state.SetItemsProcessed(state.iterations());
        state.counters["flips"] = double(engine.journal.metrics().flips);
    }
    fs::remove(path);
}

void BM_MdbCommitAsync(benchmark::State& state) { mdbCommits(state, false); }
void BM_MdbCommitSync(benchmark::State& state) { mdbCommits(state, true); }

using mdbbench::check;

void exec(sqlite3* db, const char* sql) {
    check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql);
}

// A table of kRows rows of 200 bytes, the same 8 MiB as the engine's area.
sqlite3* openSqlite(const fs::path& path, const char* synchronous, bool fill) {
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db), db, "open");
    exec(db, "PRAGMA journal_mode=WAL");
    exec(db, (std::string("PRAGMA synchronous=") + synchronous).c_str());
    if (!fill) return db;
    exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)");
    exec(db, "BEGIN");
    sqlite3_stmt* ins;
    check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &ins, nullptr), db, "prepare");
    std::vector<uint8_t> value(200, 0x33);
    for (uint32_t i = 0; i < kRows; ++i) {
        sqlite3_bind_int64(ins, 1, i);
        sqlite3_bind_blob(ins, 2, value.data(), int(value.size()), SQLITE_STATIC);
        check(sqlite3_step(ins), db, "insert");
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    exec(db, "COMMIT");
    exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    return db;
}

void sqliteCommits(benchmark::State& state, const char* synchronous) {
    fs::path path = benchDir() / (std::string("commit-") + synchronous + ".sqlite");
    fs::remove(path);
    sqlite3* db = openSqlite(path, synchronous, true);
    sqlite3_stmt *begin, *update, *commit;
    check(sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr), db, "prepare");
    check(sqlite3_prepare_v2(db, "UPDATE t SET v = ? WHERE id = ?", -1, &update, nullptr), db,
          "prepare");
    check(sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr), db, "prepare");
    std::vector<uint8_t> value(200, 0x5A);
    std::mt19937 rng(1);
    for (auto _ : state) {
        uint64_t row = rng() % kRows;
        value[0] = uint8_t(row);
        check(sqlite3_step(begin), db, "begin");
        sqlite3_reset(begin);
        sqlite3_bind_blob(update, 1, value.data(), int(value.size()), SQLITE_STATIC);
        sqlite3_bind_int64(update, 2, int64_t(row));
        check(sqlite3_step(update), db, "update");
        sqlite3_reset(update);
        check(sqlite3_step(commit), db, "commit");
        sqlite3_reset(commit);
    }
    state.SetItemsProcessed(state.iterations());
    sqlite3_finalize(begin);
    sqlite3_finalize(update);
    sqlite3_finalize(commit);
    sqlite3_close(db);
    fs::remove(path);
    fs::remove(path.string() + "-wal");
    fs::remove(path.string() + "-shm");
}

void BM_SqliteCommitAsync(benchmark::State& state) { sqliteCommits(state, "NORMAL"); }
void BM_SqliteCommitSync(benchmark::State& state) { sqliteCommits(state, "FULL"); }

// A 64 MiB journal whose half in use is filled with committed transactions
// that never reached the block file, as a crash leaves it. Each iteration
// opens the database, which replays them and flushes the block file.
void BM_MdbRecovery64MiB(benchmark::State& state) {
    fs::path path = benchDir() / "recovery.odb";
    uint32_t dataStart = createDatabase(path, 8192);  // 64 MiB
    uint64_t journalAt = kBlock;
    uint64_t replayed = 0;
    {
        int64_t frozen = 1000;
        mdb::Engine engine(mdb::posixFileOpener(), [&] { return frozen; });
        engine.open(path);
        std::vector<uint8_t> value(200, 0x5A);
        std::mt19937 rng(1);
        uint64_t half = engine.journal.length() / 2;
        uint32_t start = engine.journal.position();
        // Stop just before the fill policy would checkpoint.
        while (engine.journal.journalFree() * 100 > half * 26) {
            uint64_t row = rng() % kRows;
            engine.transactions.beginTransaction();
            engine.transactions.journalWrite(value.data(), value.size(),
                                             uint64_t(dataStart) * kBlock + row * 256);
            engine.transactions.endTransaction(true);
        }
        replayed = engine.journal.position() - start;
        engine.file.syncJournal();
    }
    std::vector<uint8_t> header(mdb::format::kJournalHeaderSize);
    {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (::pread(fd, header.data(), header.size(), off_t(journalAt)) != ssize_t(header.size()))
            throw std::runtime_error("pread");
        ::close(fd);
    }
    std::unique_ptr<mdb::Engine> engine;
    for (auto _ : state) {
        state.PauseTiming();
        engine.reset();
        // Put the index records back: the same replay again.
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (::pwrite(fd, header.data(), header.size(), off_t(journalAt)) != ssize_t(header.size()))
            throw std::runtime_error("pwrite");
        ::close(fd);
        state.ResumeTiming();
        engine = std::make_unique<mdb::Engine>();
        engine->open(path);
        benchmark::DoNotOptimize(engine->journal.serial());
    }
    engine.reset();
    state.counters["replayed_MiB"] = double(replayed) / (1 << 20);
    fs::remove(path);
}

// SQLite's counterpart: a 64 MiB write-ahead log left by a connection that
// never closed; the first read of a new connection rebuilds its index from
// the log.
void BM_SqliteWalRecovery64MiB(benchmark::State& state) {
    fs::path path = benchDir() / "recovery.sqlite";
    fs::path copy = benchDir() / "recovery-copy.sqlite";
    fs::remove(path);
    sqlite3* db = openSqlite(path, "NORMAL", true);
    exec(db, "PRAGMA wal_autocheckpoint=0");
    sqlite3_stmt* update;
    check(sqlite3_prepare_v2(db, "UPDATE t SET v = ? WHERE id = ?", -1, &update, nullptr), db,
          "prepare");
    std::vector<uint8_t> value(200, 0x5A);
    std::mt19937 rng(1);
    while (fs::file_size(path.string() + "-wal") < (64u << 20)) {
        exec(db, "BEGIN");
        for (int i = 0; i < 50; ++i) {
            sqlite3_bind_blob(update, 1, value.data(), int(value.size()), SQLITE_STATIC);
            sqlite3_bind_int64(update, 2, int64_t(rng() % kRows));
            check(sqlite3_step(update), db, "update");
            sqlite3_reset(update);
        }
        exec(db, "COMMIT");
    }
    sqlite3_finalize(update);
    sqlite3* c = nullptr;
    for (auto _ : state) {
        state.PauseTiming();
        if (c != nullptr) sqlite3_close(c);
        fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
        fs::copy_file(path.string() + "-wal", copy.string() + "-wal",
                      fs::copy_options::overwrite_existing);
        fs::remove(copy.string() + "-shm");
        state.ResumeTiming();
        c = openSqlite(copy, "NORMAL", false);
        exec(c, "SELECT count(*) FROM t WHERE id = 1");
    }
    sqlite3_close(c);
    sqlite3_close(db);
    for (const auto& p : {path, copy})
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(p.string() + suffix);
}

// Reads of blocks that the buffer cache does not hold while committed
// transactions wait for their apply (the clock stands still, so that none
// is applied): each miss reads its block from the file and lays over it the
// waiting entries that touch it. The argument is the number of waiting
// commits, of one 200-byte update each, spread over the data area.
void BM_MdbMissBehindCommits(benchmark::State& state) {
    fs::path path = benchDir() / "miss.odb";
    uint32_t dataStart = createDatabase(path, 2048);  // 16 MiB journal
    {
        int64_t frozen = 1000;
        mdb::Engine engine(mdb::posixFileOpener(), [&] { return frozen; });
        engine.open(path);
        std::vector<uint8_t> value(200, 0x5A);
        std::mt19937 rng(1);
        for (int64_t i = 0; i < state.range(0); ++i) {
            uint64_t row = rng() % kRows;
            value[0] = uint8_t(row);
            engine.transactions.beginTransaction();
            engine.transactions.journalWrite(value.data(), value.size(),
                                             uint64_t(dataStart) * kBlock + row * 256);
            engine.transactions.endTransaction(true);
        }
        if (engine.journal.metrics().flips != 1)
            throw std::runtime_error("the commits left the first half");
        engine.cache.setCapacity(mdb::BufferCache::kMinCapacity);
        uint32_t k = 0;
        for (auto _ : state) {
            benchmark::DoNotOptimize(engine.cache.get(dataStart + k % kAreaBlocks));
            ++k;
        }
        if (engine.cache.hits() != 0) throw std::runtime_error("a read hit the cache");
        state.SetItemsProcessed(state.iterations());
        state.counters["waiting"] =
            double(engine.journal.committed() - engine.journal.appliedCount());
    }
    fs::remove(path);
}

// Both engines in turns within one loop, so that the load of the machine
// weighs on both alike: mean wall-clock microseconds per commit of each and
// their ratio (the engine's time over SQLite's).
void sideBySide(benchmark::State& state, bool synchronous) {
    fs::path odb = benchDir() / "turns.odb";
    fs::path sql = benchDir() / "turns.sqlite";
    fs::remove(sql);
    uint32_t dataStart = createDatabase(odb, 2048);
    double mdbSeconds = 0;
    double sqliteSeconds = 0;
    {
        mdb::Engine engine;
        engine.open(odb);
        sqlite3* db = openSqlite(sql, synchronous ? "FULL" : "NORMAL", true);
        sqlite3_stmt *begin, *update, *commit;
        check(sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr), db, "prepare");
        check(sqlite3_prepare_v2(db, "UPDATE t SET v = ? WHERE id = ?", -1, &update, nullptr), db,
              "prepare");
        check(sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr), db, "prepare");
        std::vector<uint8_t> value(200, 0x5A);
        std::mt19937 rng(1);
        using clock = std::chrono::steady_clock;
        for (auto _ : state) {
            uint64_t row = rng() % kRows;
            value[0] = uint8_t(row);
            auto t0 = clock::now();
            engine.transactions.beginTransaction();
            engine.transactions.journalWrite(value.data(), value.size(),
                                             uint64_t(dataStart) * kBlock + row * 256);
            engine.transactions.endTransaction(!synchronous);
            auto t1 = clock::now();
            check(sqlite3_step(begin), db, "begin");
            sqlite3_reset(begin);
            sqlite3_bind_blob(update, 1, value.data(), int(value.size()), SQLITE_STATIC);
            sqlite3_bind_int64(update, 2, int64_t(row));
            check(sqlite3_step(update), db, "update");
            sqlite3_reset(update);
            check(sqlite3_step(commit), db, "commit");
            sqlite3_reset(commit);
            auto t2 = clock::now();
            mdbSeconds += std::chrono::duration<double>(t1 - t0).count();
            sqliteSeconds += std::chrono::duration<double>(t2 - t1).count();
        }
        sqlite3_finalize(begin);
        sqlite3_finalize(update);
        sqlite3_finalize(commit);
        sqlite3_close(db);
    }
    double n = double(state.iterations());
    state.counters["mdb_us"] = mdbSeconds / n * 1e6;
    state.counters["sqlite_us"] = sqliteSeconds / n * 1e6;
    state.counters["ratio"] = mdbSeconds / sqliteSeconds;
    fs::remove(odb);
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(sql.string() + suffix);
}

void BM_TurnsAsync(benchmark::State& state) { sideBySide(state, false); }
void BM_TurnsSync(benchmark::State& state) { sideBySide(state, true); }

// Wall-clock time: the synchronous ends wait for the disk, not the CPU.
BENCHMARK(BM_MdbCommitAsync)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SqliteCommitAsync)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_MdbCommitSync)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteCommitSync)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TurnsAsync)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_TurnsSync)->UseRealTime()->MinTime(3.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MdbMissBehindCommits)->Arg(100)->Arg(10000)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_MdbRecovery64MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SqliteWalRecovery64MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
