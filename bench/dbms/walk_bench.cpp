// The walks and the mark-list build of the database server over one tree
// in this process's own database: 10,000 domains below the root, each with
// its plans, one plan in ten inheriting from a plan of its domain.
//   BM_NextIdWalk         GET_NEXT_ID from the empty id until the empty
//                         answer, through the handler, the replies caught
//   BM_SqliteNextIdWalk   SQLite doing the same step per object: the next
//                         rowid, then the ancestors by parent-id lookups
//                         (target: the walk within 3x)
//   BM_BuildMarkIndex     the inheritsMark list threaded afresh through the
//                         whole tree (target: 100,000 objects per second and
//                         within 3x of SQLite's pass)
//   BM_SqliteMarkPass     SQLite walking the same tree with a recursive CTE
//                         and updating the members' rows in one transaction
//   BM_ConvertTo321       both mark lists built and verified, as the
//                         conversion of a format-10 database runs it
// Each run reports objects_per_s.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "bench/mdb/sqlite_check.h"
#include "common/logging.h"
#include "queues/messages.h"
#include "server/database/dbcache/mark_index.h"
#include "server/database/dbms/format_conversions.h"
#include "server/database/dbms/id_walks.h"
#include "server/database/dbms/tql_requests.h"
#include "server/database/mdb/storage.h"
#include "server/database/schemas/classes.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/mdb/test_db.h"

namespace {

using mdb::NodeId;

constexpr int kDomains = 10000;
constexpr int kPlansPerDomain = 99;
constexpr int kObjects = kDomains * (kPlansPerDomain + 1);
constexpr dbcache::node_type_t kDomainType = 1;
constexpr dbcache::node_type_t kPlanType = 22;
constexpr uint32_t kName = 51;
constexpr uint32_t kInherits = 59;

// This process's own database with the server's classes and the tree;
// objects made at start (the root) come on top.
void openTree() {
    static bool opened = false;
    if (opened) return;
    opened = true;
    setLogMask(0);
    // A file large enough for the tree, removed when the process ends.
    static mdbtest::TempDir dir;
    mdbtest::DbShape shape;
    shape.journalBlocks = 4096;
    shape.mapBlocks = 16;
    const std::string path = dir.file("walk.odb");
    mdbtest::createDatabaseFiles(path, shape);
    dbtest::openDatabaseFile(path, true);
    dbtest::openHandlerWorld(schemas::classFactories());
    for (int d = 0; d < kDomains; ++d) {
        // Ten domains with their plans to a transaction.
        if (d % 10 == 0) mdb::beginTransaction();
        const NodeId domain = dbtest::freshId();
        dbtest::Record(domain, dbcache::kRootId, kDomainType)
            .text(kName, "d" + std::to_string(d))
            .store();
        NodeId base;
        for (int p = 0; p < kPlansPerDomain; ++p) {
            const NodeId plan = dbtest::freshId();
            dbtest::Record r(plan, domain, kPlanType);
            r.text(kName, "p" + std::to_string(p));
            if (p == 0) base = plan;
            if (p % 10 == 9) r.reference(kInherits, base);
            r.store();
        }
        if (d % 10 == 9) mdb::endTransaction(true);
    }
    mdb::checkpoint();
}

// The journal applied, as after the recovery at a start.
void cleanJournal(benchmark::State& state) {
    state.PauseTiming();
    mdb::checkpoint();
    state.ResumeTiming();
}

void BM_NextIdWalk(benchmark::State& state) {
    openTree();
    tql::id_t last;
    size_t steps = 0;
    bool over = false;
    dbms::setMessageSink([&](const queues::event& e) {
        const auto& r = static_cast<const queues::event_of<queues::RETURN_ID>&>(e).payload;
        over = r.id_trace.empty();
        if (!over) last = r.id_trace.back().id;
    });
    for (auto _ : state) {
        last = {};
        over = false;
        while (!over) {
            queues::event_of<queues::GET_NEXT_ID> e(2, 1, dbms::Get_Next_ID_Data{last});
            dbms::ev_get_next_id(e);
            ++steps;
        }
    }
    dbms::setMessageSink({});
    if (steps < size_t(kObjects)) throw std::runtime_error("the walk missed objects");
    state.counters["objects_per_s"] =
        benchmark::Counter(double(steps), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NextIdWalk)->Unit(benchmark::kMillisecond)->Iterations(3);

using mdbbench::check;

// The same tree as rows (rowid, parent, class, inherits, mark), the root 1.
sqlite3* sqliteTree() {
    sqlite3* db = nullptr;
    check(sqlite3_open(":memory:", &db), db);
    check(sqlite3_exec(db,
                       "CREATE TABLE objects (id INTEGER PRIMARY KEY, parent INTEGER, class "
                       "INTEGER, inherits INTEGER, mark INTEGER); CREATE INDEX by_parent ON "
                       "objects(parent); BEGIN; INSERT INTO objects VALUES (1, 0, 3, NULL, NULL)",
                       nullptr, nullptr, nullptr),
          db);
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO objects VALUES (?, ?, ?, ?, NULL)", -1, &insert,
                             nullptr),
          db);
    int64_t id = 1;
    for (int d = 0; d < kDomains; ++d) {
        const int64_t domain = ++id;
        sqlite3_bind_int64(insert, 1, domain);
        sqlite3_bind_int64(insert, 2, 1);
        sqlite3_bind_int(insert, 3, 3);
        sqlite3_bind_null(insert, 4);
        check(sqlite3_step(insert), db);
        sqlite3_reset(insert);
        const int64_t base = id + 1;
        for (int p = 0; p < kPlansPerDomain; ++p) {
            sqlite3_bind_int64(insert, 1, ++id);
            sqlite3_bind_int64(insert, 2, domain);
            sqlite3_bind_int(insert, 3, 33);
            if (p % 10 == 9)
                sqlite3_bind_int64(insert, 4, base);
            else
                sqlite3_bind_null(insert, 4);
            check(sqlite3_step(insert), db);
            sqlite3_reset(insert);
        }
    }
    sqlite3_finalize(insert);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    return db;
}

void BM_SqliteNextIdWalk(benchmark::State& state) {
    sqlite3* db = sqliteTree();
    sqlite3_stmt* next = nullptr;
    sqlite3_stmt* up = nullptr;
    check(sqlite3_prepare_v2(
              db, "SELECT id, parent, class FROM objects WHERE id > ? ORDER BY id LIMIT 1", -1,
              &next, nullptr),
          db);
    check(
        sqlite3_prepare_v2(db, "SELECT parent, class FROM objects WHERE id = ?", -1, &up, nullptr),
        db);
    size_t steps = 0;
    int64_t classes = 0;
    for (auto _ : state) {
        int64_t last = 0;
        for (;;) {
            sqlite3_bind_int64(next, 1, last);
            ++steps;
            if (sqlite3_step(next) != SQLITE_ROW) {
                sqlite3_reset(next);
                break;
            }
            last = sqlite3_column_int64(next, 0);
            int64_t parent = sqlite3_column_int64(next, 1);
            classes += sqlite3_column_int64(next, 2);
            sqlite3_reset(next);
            while (parent != 0) {
                sqlite3_bind_int64(up, 1, parent);
                if (sqlite3_step(up) != SQLITE_ROW) break;
                parent = sqlite3_column_int64(up, 0);
                classes += sqlite3_column_int64(up, 1);
                sqlite3_reset(up);
            }
            sqlite3_reset(up);
        }
    }
    benchmark::DoNotOptimize(classes);
    sqlite3_finalize(next);
    sqlite3_finalize(up);
    sqlite3_close(db);
    state.counters["objects_per_s"] =
        benchmark::Counter(double(steps), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SqliteNextIdWalk)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BuildMarkIndex(benchmark::State& state) {
    openTree();
    for (auto _ : state) {
        cleanJournal(state);
        dbcache::buildMarkIndex(dbcache::kInheritsMarkProperty);
    }
    state.counters["objects_per_s"] = benchmark::Counter(
        double(state.iterations()) * (kObjects + 1), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuildMarkIndex)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SqliteMarkPass(benchmark::State& state) {
    sqlite3* db = sqliteTree();
    // The members: marked objects and every ancestor of one, in one
    // recursive pass over the tree from the root.
    const char* pass =
        "BEGIN; WITH RECURSIVE tree(id, parent, marked) AS (SELECT id, parent, 0 FROM objects "
        "WHERE id = 1 UNION ALL SELECT o.id, o.parent, o.inherits IS NOT NULL FROM objects o JOIN "
        "tree t ON o.parent = t.id), members(id) AS (SELECT id FROM tree WHERE marked UNION "
        "SELECT t.parent FROM tree t JOIN members m ON t.id = m.id WHERE t.parent <> 0) UPDATE "
        "objects SET mark = 1 WHERE id IN (SELECT id FROM members); COMMIT";
    for (auto _ : state) check(sqlite3_exec(db, pass, nullptr, nullptr, nullptr), db);
    sqlite3_close(db);
    state.counters["objects_per_s"] = benchmark::Counter(
        double(state.iterations()) * (kObjects + 1), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SqliteMarkPass)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ConvertTo321(benchmark::State& state) {
    openTree();
    dbtest::LogCapture quiet;
    for (auto _ : state) {
        cleanJournal(state);
        dbms::convertTo321();
    }
    state.counters["objects_per_s"] = benchmark::Counter(
        double(state.iterations()) * (kObjects + 1), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConvertTo321)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
