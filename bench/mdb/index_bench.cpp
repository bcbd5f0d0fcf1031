// The node-id index beside SQLite's B-tree, in the same run and directory:
// 1,000,000 inserts of random keys (transactions of 1000, asynchronous ends;
// SQLite in WAL mode with synchronous=NORMAL and a cache that holds the
// whole table), then point lookups of random present keys and range scans
// of 100 consecutive entries from a random key.
//
// Targets: lookups and scans at least as fast as SQLite's. The directory is
// $KELVUN_BENCH_DIR, else a fresh one under the temporary directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/mdb/bench_dir.h"
#include "bench/mdb/sqlite_check.h"
#include "server/database/mdb/format.h"
#include "server/database/mdb/index.h"
#include "server/database/mdb/storage.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kBlock = 8192;
constexpr uint32_t kJournalBlocks = 8192;  // 64 MiB
constexpr uint32_t kEntries = 1000000;
// Must divide kEntries: both fill loops run j up to i + kBatch with no check against the end of
// keys. 1000000 / 1000 gives 1000 full transactions.
constexpr uint32_t kBatch = 1000;
// Has to agree with the LIMIT 100 in the SQLite scan statement, since both scan benchmarks count
// their items with it.
constexpr int kScanLength = 100;

using mdbbench::BenchDir;

// Index blocks handed out in order behind the data start; marks in memory.
class BenchBlocks final : public mdb::IndexBlockSource {
  public:
    explicit BenchBlocks(mdb::Engine& e) : engine_(e) {}
    // Walks up from the largest of near, the data start and next_ to the first block whose mark is
    // 0. Blocks beyond marks_ read as 0, so the search ends there at the latest. With the data
    // start at 8194, marks on 8194 and 8195, and near and next_ at or below 8196, it returns 8196.
    // The block is not marked here; moving next_ past it is what keeps the following call from
    // returning it again.
    uint32_t allocateFreshBlock(uint32_t near) override {
        for (uint32_t b = std::max({near, engine_.file.dataStart(), next_});; ++b)
            if (blockMark(b) == 0) {
                engine_.file.ensureBlock(b);
                next_ = b + 1;
                return b;
            }
    }
    uint8_t blockMark(uint32_t n) override { return n < marks_.size() ? marks_[n] : 0; }
    void setBlockMark(uint32_t n, uint8_t m) override {
        // The blocks between the old end and n are filled with 0, so they still count as free.
        if (n >= marks_.size()) marks_.resize(n + 1);
        marks_[n] = m;
        // A cleared block below next_ would otherwise be passed over by later searches.
        if (m == 0) next_ = std::min(next_, n);
    }
    // One past the highest block number ever given to setBlockMark, even with mark 0; marks_ never
    // shrinks.
    uint32_t blockLimit() override { return uint32_t(marks_.size()); }

  private:
    mdb::Engine& engine_;
    std::vector<uint8_t> marks_;
    uint32_t next_ = 0;
};

using mdbbench::check;
void exec(sqlite3* db, const char* sql) {
    check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql);
}

// Puts the first word in the upper 32 bits, so SQLite sorts by first word, then by second: {1, 5}
// becomes 4294967301. The order holds while the first word is below 2^31; here it is below 64, so
// no key turns negative.
int64_t asInteger(mdb::NodeId k) { return int64_t((uint64_t(k.first) << 32) | k.second); }

// Both stores filled once with the same keys; the fill times are kept.
struct World {
    World() {
        std::mt19937_64 rng(7);
        keys.resize(kEntries);
        // The product wraps modulo 2^32, but the multiplier is odd, so different i never give the
        // same second word: i = 2 gives 5308871522 - 4294967296 = 1013904226.
        for (uint32_t i = 0; i < kEntries; ++i)
            keys[i] = {uint32_t(rng() % 64), i * 2654435761u};  // distinct second words
        buildMdb();
        buildSqlite();
        // Only after both fills, which need the same insertion order. From here on, walking keys
        // from the front visits present keys at random, and a key's position no longer equals the
        // value stored with it.
        std::shuffle(keys.begin(), keys.end(), rng);
    }
    // The statements go before the connection, because sqlite3_close refuses to close while
    // prepared statements remain.
    ~World() {
        if (lookup) sqlite3_finalize(lookup);
        if (scan) sqlite3_finalize(scan);
        if (db) sqlite3_close(db);
    }

    void buildMdb() {
        fs::path path = dir.path / "index.odb";
        // Block 0 is the header, 1 to 8192 the journal, 8193 the map, so the data starts at 8194.
        uint32_t dataStart = 1 + kJournalBlocks + 1;
        {
            std::vector<uint8_t> img(uint64_t(dataStart + 1) * kBlock);
            mdb::format::HeaderLayout layout;
            layout.blockSize = kBlock;
            layout.journalType = mdb::format::kJournalInternal;
            layout.journalFirstBlock = 1;
            layout.journalBlockCount = kJournalBlocks;
            layout.mapStart = 1 + kJournalBlocks;
            layout.dataStart = dataStart;
            if (!mdb::format::initHeader(img.data(), layout)) throw std::runtime_error("header");
            mdb::format::initJournalHeader(img.data() + kBlock);
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || ::write(fd, img.data(), img.size()) != ssize_t(img.size()))
                throw std::runtime_error("cannot write " + path.string());
            ::close(fd);
        }
        engine = std::make_unique<mdb::Engine>();
        engine->cache.setCapacity(16384);
        engine->open(path);
        blocks = std::make_unique<BenchBlocks>(*engine);
        store = std::make_unique<mdb::IndexStore>(*engine, *blocks);
        auto& t = engine->transactions;
        // The two index roots, the first two data blocks, are entered in the header within a
        // transaction of their own, ended synchronously, before initIndexes runs. The benchmarks
        // use index 0 only.
        t.beginTransaction();
        engine->file.setIndexCount(2);
        uint32_t d = engine->file.descriptorLength();
        mdb::format::put32(engine->file.header() + mdb::format::indexRootAt(d, 0), dataStart);
        mdb::format::put32(engine->file.header() + mdb::format::indexRootAt(d, 1), dataStart + 1);
        engine->journalHeader();
        t.endTransaction(false);
        store->initIndexes();

        auto start = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < kEntries; i += kBatch) {
            t.beginTransaction();
            for (uint32_t j = i; j < i + kBatch; ++j) store->uniquePut(0, keys[j], {j, 16}, false);
            t.endTransaction(true);
        }
        // Taken before the checkpoint, so the fill time covers the transactions alone.
        mdbFill = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        engine->journal.checkpoint();
    }

    void buildSqlite() {
        fs::path path = dir.path / "index.sqlite";
        check(sqlite3_open(path.c_str(), &db), db, "open");
        exec(db, "PRAGMA journal_mode=WAL");
        exec(db, "PRAGMA synchronous=NORMAL");
        // A negative size is in KiB: 256 MiB.
        exec(db, "PRAGMA cache_size=-262144");
        // WITHOUT ROWID stores the rows in a B-tree keyed by k itself; otherwise k would be an
        // alias of the rowid.
        exec(db, "CREATE TABLE t(k INTEGER PRIMARY KEY, v INTEGER) WITHOUT ROWID");
        sqlite3_stmt* ins;
        check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &ins, nullptr), db, "ins");
        auto start = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < kEntries; i += kBatch) {
            exec(db, "BEGIN");
            for (uint32_t j = i; j < i + kBatch; ++j) {
                sqlite3_bind_int64(ins, 1, asInteger(keys[j]));
                sqlite3_bind_int64(ins, 2, j);
                check(sqlite3_step(ins), db, "insert");
                // A statement that has been stepped accepts new bindings only after a reset.
                sqlite3_reset(ins);
            }
            exec(db, "COMMIT");
        }
        sqliteFill =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        sqlite3_finalize(ins);
        // Prepared once and kept, so that the benchmarks do not time the SQL compiler.
        check(sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k = ?", -1, &lookup, nullptr), db,
              "lookup");
        check(sqlite3_prepare_v2(db, "SELECT k, v FROM t WHERE k > ? ORDER BY k LIMIT 100", -1,
                                 &scan, nullptr),
              db, "scan");
    }

    // Declared first and so destroyed last: the directory is removed only after the engine and the
    // SQLite connection are gone.
    BenchDir dir{"kelvun-index-bench"};
    std::vector<mdb::NodeId> keys;
    // Stands before blocks, which holds a reference to it and must be destroyed earlier.
    std::unique_ptr<mdb::Engine> engine;
    std::unique_ptr<BenchBlocks> blocks;
    std::unique_ptr<mdb::IndexStore> store;
    sqlite3* db = nullptr;
    sqlite3_stmt* lookup = nullptr;
    sqlite3_stmt* scan = nullptr;
    double mdbFill = 0;
    double sqliteFill = 0;
};

World& world() {
    // Built by whichever benchmark asks first, before its timed loop, and shared by the rest.
    static World w;
    return w;
}

void BM_MdbInsert1M(benchmark::State& state) {
    World& w = world();
    // Inserts nothing: it reports the time kept by the fill. A fill of 2 s would show as 500000
    // inserts/s.
    for (auto _ : state) state.SetIterationTime(w.mdbFill);
    state.counters["inserts/s"] = kEntries / w.mdbFill;
}
void BM_SqliteInsert1M(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) state.SetIterationTime(w.sqliteFill);
    state.counters["inserts/s"] = kEntries / w.sqliteFill;
}

void BM_MdbLookup(benchmark::State& state) {
    World& w = world();
    size_t i = 0;
    uint64_t sum = 0;
    for (auto _ : state) {
        sum += w.store->uniqueLookup(0, w.keys[i]).block;
        if (++i == w.keys.size()) i = 0;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}

void BM_SqliteLookup(benchmark::State& state) {
    World& w = world();
    size_t i = 0;
    uint64_t sum = 0;
    for (auto _ : state) {
        sqlite3_bind_int64(w.lookup, 1, asInteger(w.keys[i]));
        check(sqlite3_step(w.lookup), w.db, "lookup");
        // The column has to be read before the reset, which ends the row.
        sum += uint64_t(sqlite3_column_int64(w.lookup, 0));
        sqlite3_reset(w.lookup);
        if (++i == w.keys.size()) i = 0;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}

void BM_MdbScan100(benchmark::State& state) {
    World& w = world();
    size_t i = 0;
    uint64_t sum = 0;
    for (auto _ : state) {
        mdb::FullIndexIterator it = w.store->uniqueFindAfter(0, w.keys[i]);
        // A start near the end of the index stops early at atEnd().
        for (int n = 0; n < kScanLength && !it.atEnd(); ++n, ++it) sum += it.value().block;
        if (++i == w.keys.size()) i = 0;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * kScanLength);
}

void BM_SqliteScan100(benchmark::State& state) {
    World& w = world();
    size_t i = 0;
    uint64_t sum = 0;
    for (auto _ : state) {
        sqlite3_bind_int64(w.scan, 1, asInteger(w.keys[i]));
        while (sqlite3_step(w.scan) == SQLITE_ROW) sum += uint64_t(sqlite3_column_int64(w.scan, 1));
        sqlite3_reset(w.scan);
        if (++i == w.keys.size()) i = 0;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * kScanLength);
}

}  // namespace

// Manual time makes the recorded fill count instead of the empty loop, and a second iteration
// would only repeat the same number.
BENCHMARK(BM_MdbInsert1M)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteInsert1M)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MdbLookup)->MinTime(1.0);
BENCHMARK(BM_SqliteLookup)->MinTime(1.0);
BENCHMARK(BM_MdbScan100)->MinTime(1.0);
BENCHMARK(BM_SqliteScan100)->MinTime(1.0);

BENCHMARK_MAIN();
