// The identifier resolver, the mark index, the cascading delete and the
// children listing beside SQLite 3, in the same run, over the same rows:
// a domain of 100 nodes with 100 checks each (one check in ten marked
// active), and a table t(id INTEGER PRIMARY KEY, parent, type, name,
// active) with an index on parent holding the same objects. The object
// database has a journal of 16 MiB; SQLite runs in WAL mode with
// synchronous=NORMAL and exclusive locking (one process owns the file).
//
//   resolve warm   resolve of a cached object's id, beside a prepared
//                  SELECT ... WHERE rowid = ? reading its columns;
//   resolve cold   the same with the handler evicted before (off the
//                  clock): index lookup, record load, handler build;
//   mark walk      markTraversal of the domain per marked member found,
//                  beside SQLite's full recursive scan of the same subtree
//                  for its active rows;
//   cascade        a 10^4-object subtree deleted by the background
//                  cascade, one object per step with its own asynchronous
//                  commit, beside SQLite deleting the same tree leaves
//                  first by the same walk, one row per transaction (WAL
//                  commits without a flush, as the asynchronous end); the
//                  one-statement recursive delete for information;
//   children       the children listing of a node, per child, beside
//                  SELECT ... WHERE parent = ? over the same rows.
//
// Targets: warm resolve at least 5 times as fast as SQLite's select; cold
// resolve within 2 times of it; the cascade within 2 times of SQLite's
// leaves-first delete.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/dbcache/turns.h"
#include "bench/mdb/bench_dir.h"
#include "bench/mdb/sqlite_check.h"
#include "common/class_names.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/mark_index.h"
#include "server/database/dbcache/object_cache.h"
#include "server/database/dbcache/prop_update.h"
#include "server/database/mdb/storage.h"
#include "tests/server/database/dbcache/fixture.h"

namespace {

using dbcache::kActiveMarkProperty;
using dbcache::kDeletionQueue;
using dbcache::kRootId;
using mdb::NodeId;
using tqlengine::TqlObjectHandlerRef;

constexpr uint32_t kNodes = 100;
constexpr uint32_t kChecksPerNode = 100;
constexpr uint32_t kMarkedEvery = 10;
// The doomed subtree: a domain, 100 nodes and 99 checks below each.
constexpr uint32_t kDoomedNodes = 100;
constexpr uint32_t kDoomedChecksPerNode = 99;
constexpr uint32_t kDoomed = 1 + kDoomedNodes * (1 + kDoomedChecksPerNode);
// Records stored per transaction while the trees are built.
constexpr uint32_t kBatch = 50;
constexpr uint32_t kTurn = 64;
// A journal of 16 MiB, as the storage engine's own benchmarks use.
constexpr uint32_t kJournalBlocks = 2048;

int64_t key(NodeId id) { return int64_t((uint64_t(id.first) << 32) | id.second); }

using mdbbench::check;

// A prepared statement, reset after every use.
class Statement {
  public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        check(sqlite3_prepare_v2(db, sql, -1, &s_, nullptr), db, sql);
    }
    ~Statement() { sqlite3_finalize(s_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    sqlite3_stmt* get() { return s_; }
    Statement& bind(int at, int64_t v) {
        sqlite3_bind_int64(s_, at, v);
        return *this;
    }
    bool step() {
        int rc = sqlite3_step(s_);
        check(rc, db_, "step");
        return rc == SQLITE_ROW;
    }
    void run() {
        while (step()) {
        }
        sqlite3_reset(s_);
    }
    void reset() { sqlite3_reset(s_); }

  private:
    sqlite3* db_;
    sqlite3_stmt* s_ = nullptr;
};

// Writes in asynchronous transactions of kBatch changes.
class Batches {
  public:
    Batches() { mdb::beginTransaction(); }
    ~Batches() { mdb::endTransaction(true); }
    Batches(const Batches&) = delete;
    Batches& operator=(const Batches&) = delete;
    void add(const dbtest::Record& record) {
        record.store();
        tick();
    }
    void tick() {
        if (++count_ % kBatch != 0) return;
        mdb::endTransaction(true);
        mdb::beginTransaction();
    }

  private:
    uint32_t count_ = 0;
};

struct Row {
    NodeId id, parent;
    dbcache::node_type_t type;
    bool active;
};

// Both databases with the same objects, the statements of SQLite's side
// prepared.
struct World {
    World() : dir("kelvun-resolver-bench") {
        setLogMask(1);
        dbtest::openFixtureDatabase(kJournalBlocks);
        dbtest::openHandlerWorld();
        dbcache::setCacheLimits(1u << 20, 1u << 20, 1u << 20);
        dbcache::idResolver().resumeCascadingDelete();
        openSqlite();
        domain = dbtest::freshId();
        std::vector<Row> rows{{domain, kRootId, dbtest::kDomainType, false}};
        for (uint32_t n = 0; n < kNodes; ++n) {
            NodeId node = dbtest::freshId();
            nodes.push_back(node);
            rows.push_back({node, domain, dbtest::kNodeType, false});
            for (uint32_t c = 0; c < kChecksPerNode; ++c) {
                NodeId id = dbtest::freshId();
                checks.push_back(id);
                rows.push_back({id, node, dbtest::kCheckType, c % kMarkedEvery == 0});
            }
        }
        store(rows);
        mark(rows);
    }
    ~World() {
        statements.clear();
        sqlite3_close(db);
    }

    void openSqlite() {
        std::string path = (dir.path / "objects.sqlite").string();
        check(sqlite3_open(path.c_str(), &db), db, "open");
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=NORMAL");
        // One process owns the file, as the server owns its database: no
        // file locks taken and dropped around every statement.
        exec("PRAGMA locking_mode=EXCLUSIVE");
        exec(
            "CREATE TABLE t(id INTEGER PRIMARY KEY, parent INTEGER, type INTEGER, name TEXT, "
            "active INTEGER)");
        exec("CREATE INDEX t_parent ON t(parent)");
        insert = prepare("INSERT INTO t VALUES(?, ?, ?, ?, ?)");
        byId = prepare("SELECT parent, type, name, active FROM t WHERE rowid = ?");
        byParent = prepare("SELECT id, type, name, active FROM t WHERE parent = ?");
        firstChild = prepare("SELECT id FROM t WHERE parent = ? LIMIT 1");
        deleteRow = prepare("DELETE FROM t WHERE id = ?");
        begin = prepare("BEGIN");
        commit = prepare("COMMIT");
        activeBelow = prepare(
            "WITH RECURSIVE sub(id) AS (VALUES(?) UNION ALL SELECT t.id FROM t JOIN sub ON "
            "t.parent = sub.id) SELECT t.id FROM t JOIN sub ON t.id = sub.id WHERE t.active = 1");
        deleteBelow = prepare(
            "DELETE FROM t WHERE id IN (WITH RECURSIVE sub(id) AS (VALUES(?) UNION ALL SELECT "
            "t.id FROM t JOIN sub ON t.parent = sub.id) SELECT id FROM sub)");
    }
    void exec(const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql); }
    Statement* prepare(const char* sql) {
        statements.push_back(std::make_unique<Statement>(db, sql));
        return statements.back().get();
    }

    // The rows into both databases.
    void store(const std::vector<Row>& rows) {
        storeOurs(rows);
        storeTheirs(rows);
    }
    static void storeOurs(const std::vector<Row>& rows) {
        Batches batches;
        for (const Row& r : rows)
            batches.add(dbtest::Record(r.id, r.parent, r.type)
                            .text(dbtest::kName, mdb::toString(r.id))
                            .flag(dbtest::kActive, r.active));
    }
    void storeTheirs(const std::vector<Row>& rows) {
        exec("BEGIN");
        for (const Row& r : rows) {
            std::string name = mdb::toString(r.id);
            insert->bind(1, key(r.id)).bind(2, key(r.parent)).bind(3, r.type);
            sqlite3_bind_text(insert->get(), 4, name.c_str(), int(name.size()), SQLITE_TRANSIENT);
            insert->bind(5, r.active ? 1 : 0).run();
        }
        exec("COMMIT");
    }

    // The active rows become marked members, as their updates would link
    // them.
    static void mark(const std::vector<Row>& rows) {
        auto marked = [](const dbcache::NodetypeSchema&, int32_t, const dbcache::ValueVector&) {
            return true;
        };
        Batches batches;
        for (const Row& r : rows) {
            if (!r.active) continue;
            TqlObjectHandlerRef held = dbcache::idResolver().getHandler(r.id);
            dbcache::ObjectHandler& h = *dbcache::asObjectHandler(held.get());
            std::optional<mdb::PropertyMarkIndex> m = dbcache::storedMark(h, kActiveMarkProperty);
            dbcache::updateMark(kActiveMarkProperty, marked, r.parent, r.parent, h, m, {});
            dbcache::PropUpdate::put(std::make_unique<mdb::PropertyMarkIndex>(*m)).commit(h);
            batches.tick();
        }
    }

    // A subtree below the deletion queue, its top first.
    static std::vector<Row> doomedTree() {
        NodeId top = dbtest::freshId();
        std::vector<Row> rows{{top, kDeletionQueue, dbtest::kDomainType, false}};
        for (uint32_t n = 0; n < kDoomedNodes; ++n) {
            NodeId node = dbtest::freshId();
            rows.push_back({node, top, dbtest::kNodeType, false});
            for (uint32_t c = 0; c < kDoomedChecksPerNode; ++c)
                rows.push_back({dbtest::freshId(), node, dbtest::kCheckType, false});
        }
        return rows;
    }

    // --- SQLite's side ---

    int64_t selectRow(NodeId id) {
        byId->bind(1, key(id));
        if (!byId->step()) throw std::runtime_error("no row");
        int64_t sum = sqlite3_column_int64(byId->get(), 0) + sqlite3_column_int64(byId->get(), 1) +
                      sqlite3_column_bytes(byId->get(), 2) + sqlite3_column_int64(byId->get(), 3);
        benchmark::DoNotOptimize(sqlite3_column_text(byId->get(), 2));
        byId->reset();
        return sum;
    }

    // The cascade's walk: push the first child of the top, or delete the
    // top in a transaction of its own and pop it.
    uint32_t deleteLeavesFirst() {
        uint32_t deleted = 0;
        std::vector<int64_t> stack{key(kDeletionQueue)};
        while (!stack.empty()) {
            firstChild->bind(1, stack.back());
            if (firstChild->step()) {
                int64_t child = sqlite3_column_int64(firstChild->get(), 0);
                firstChild->reset();
                stack.push_back(child);
                continue;
            }
            firstChild->reset();
            if (stack.size() > 1) {
                begin->run();
                deleteRow->bind(1, stack.back()).run();
                commit->run();
                ++deleted;
            }
            stack.pop_back();
        }
        return deleted;
    }

    mdbbench::BenchDir dir;
    sqlite3* db = nullptr;
    std::vector<std::unique_ptr<Statement>> statements;
    Statement *insert, *byId, *byParent, *firstChild, *deleteRow, *begin, *commit, *activeBelow,
        *deleteBelow;
    NodeId domain;
    std::vector<NodeId> nodes;
    std::vector<NodeId> checks;
};

World& world() {
    static World w;
    return w;
}

size_t resolveOne(World& w, uint32_t k) {
    TqlObjectHandlerRef h = dbcache::idResolver().resolve(mdb::toId(w.checks[k % w.checks.size()]));
    if (!h) throw std::runtime_error("not resolved");
    return h->classNumber();
}

void warmAll(World& w) {
    for (uint32_t k = 0; k < w.checks.size(); ++k) resolveOne(w, k);
}

void evict(World& w, uint32_t first, uint32_t count) {
    for (uint32_t k = first; k < first + count; ++k)
        if (dbcache::ObjectHandler* h = dbcache::cacheFindById(w.checks[k % w.checks.size()]))
            dbcache::cacheRemove(h->storageRef(), true);
}

void BM_ResolveWarm(benchmark::State& state) {
    World& w = world();
    warmAll(w);
    uint32_t k = 0;
    for (auto _ : state) benchmark::DoNotOptimize(resolveOne(w, k++));
}

void BM_SqliteSelectById(benchmark::State& state) {
    World& w = world();
    uint32_t k = 0;
    for (auto _ : state) benchmark::DoNotOptimize(w.selectRow(w.checks[k++ % w.checks.size()]));
}

void BM_TurnsResolveWarm(benchmark::State& state) {
    World& w = world();
    warmAll(w);
    dbcachebench::turns(
        state, kTurn, [&](uint32_t k) { benchmark::DoNotOptimize(resolveOne(w, k)); },
        [&](uint32_t k) { benchmark::DoNotOptimize(w.selectRow(w.checks[k % w.checks.size()])); });
}

void BM_TurnsResolveCold(benchmark::State& state) {
    World& w = world();
    evict(w, 0, uint32_t(w.checks.size()));
    dbcachebench::turns(
        state, kTurn, [&](uint32_t k) { benchmark::DoNotOptimize(resolveOne(w, k)); },
        [&](uint32_t k) { benchmark::DoNotOptimize(w.selectRow(w.checks[k % w.checks.size()])); },
        [&](uint32_t first, uint32_t count) { evict(w, first, count); });
}

void BM_MarkTraversal(benchmark::State& state) {
    World& w = world();
    size_t found = 0;
    for (auto _ : state) {
        tqlengine::TqlObjectHandlerList out;
        dbcache::markTraversal(out, kActiveMarkProperty, mdb::toId(w.domain));
        found += out.size();
    }
    state.SetItemsProcessed(int64_t(found));
}

void BM_SqliteActiveInSubtree(benchmark::State& state) {
    World& w = world();
    size_t found = 0;
    for (auto _ : state) {
        w.activeBelow->bind(1, key(w.domain));
        while (w.activeBelow->step()) ++found;
        w.activeBelow->reset();
    }
    state.SetItemsProcessed(int64_t(found));
}

void BM_Cascade(benchmark::State& state) {
    world();
    dbcache::DbcacheIdResolver& resolver = dbcache::idResolver();
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Row> rows = World::doomedTree();
        World::storeOurs(rows);
        TqlObjectHandlerRef top = resolver.getHandler(rows[0].id);
        state.ResumeTiming();
        resolver.erase(top.release(), {});
        while (resolver.hasWork()) resolver.doWork();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kDoomed);
}

void BM_SqliteDeleteLeavesFirst(benchmark::State& state) {
    World& w = world();
    uint32_t deleted = 0;
    for (auto _ : state) {
        state.PauseTiming();
        w.storeTheirs(World::doomedTree());
        state.ResumeTiming();
        deleted += w.deleteLeavesFirst();
    }
    if (deleted != state.iterations() * kDoomed) state.SkipWithError("rows left behind");
    state.SetItemsProcessed(int64_t(deleted));
}

// For information: the whole subtree in one statement and one commit.
void BM_SqliteRecursiveDelete(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Row> rows = World::doomedTree();
        w.storeTheirs(rows);
        state.ResumeTiming();
        w.deleteBelow->bind(1, key(rows[0].id)).run();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kDoomed);
}

void BM_Children(benchmark::State& state) {
    World& w = world();
    warmAll(w);
    tql::select_node_t step;
    step.class_ = classid::Check;
    size_t listed = 0;
    uint32_t k = 0;
    for (auto _ : state) {
        tqlengine::TqlObjectHandlerList out;
        TqlObjectHandlerRef node = dbcache::idResolver().getHandler(w.nodes[k++ % kNodes]);
        node->tqlChildrenHandlres(out, step);
        listed += out.size();
    }
    state.SetItemsProcessed(int64_t(listed));
}

void BM_SqliteChildren(benchmark::State& state) {
    World& w = world();
    size_t listed = 0;
    uint32_t k = 0;
    for (auto _ : state) {
        w.byParent->bind(1, key(w.nodes[k++ % kNodes]));
        while (w.byParent->step()) {
            benchmark::DoNotOptimize(sqlite3_column_int64(w.byParent->get(), 0));
            benchmark::DoNotOptimize(sqlite3_column_text(w.byParent->get(), 2));
            ++listed;
        }
        w.byParent->reset();
    }
    state.SetItemsProcessed(int64_t(listed));
}

BENCHMARK(BM_ResolveWarm);
BENCHMARK(BM_SqliteSelectById);
BENCHMARK(BM_TurnsResolveWarm)->MinTime(1.0);
BENCHMARK(BM_TurnsResolveCold)->MinTime(1.0);
BENCHMARK(BM_MarkTraversal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteActiveInSubtree)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Cascade)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SqliteDeleteLeavesFirst)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SqliteRecursiveDelete)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Children)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteChildren)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
