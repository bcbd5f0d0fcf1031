// Select evaluation over a tree of 10^5 fake objects (a domain, 1000 nodes,
// 99 checks below each, every check with a value 0 to 9), beside SQLite 3
// running the same patterns over the same tree held as a table
// obj(id INTEGER PRIMARY KEY, parent, class, value) with an index on
// parent, by a recursive CTE with the same conditions, in the same run:
//
//   walk        domain -> nodes -> checks with value 3 (10^4 of them), the
//               ordinary walk; the counter "considered" is the objects the
//               engine looked at per select, items/s the objects considered
//               per second; beside the CTE stepping its rows;
//   id          domain -> nodes -> the check of one identifier, without and
//               with the resolver's obvious matches (an identifier
//               equality), beside the CTE with the identifier condition;
//   noteChange  change detection for one check against 1, 100 and 10^4
//               watched selects (patch subscriptions, so that they stay).
//
// Targets: the walk at least as fast as the CTE; with obvious matches at
// least 10 times fewer objects considered for the identifier pattern.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/database/tqlengine/id_resolver.h"
#include "server/database/tqlengine/result_node.h"
#include "server/database/tqlengine/select.h"
#include "server/database/tqlengine/update_watcher.h"
#include "tests/server/database/tqlengine/fake_tree.h"

namespace {

using tqltest::idIs;
using tqltest::intIs;
using tqltest::Step;
using tqltest::TreeObject;

constexpr uint32_t kNodes = 1000;
constexpr uint32_t kChecksPerNode = 99;
constexpr uint32_t kValue = 1000;
constexpr uint32_t kDomain = 3, kNode = 4, kCheck = 1;

// The tree, registered as the engine's resolver, and the same rows in an
// in-memory SQLite database.
class World {
  public:
    World() {
        TreeObject& domain = tree.add(nullptr, kDomain);
        for (uint32_t n = 0; n < kNodes; ++n) {
            TreeObject& node = tree.add(&domain, kNode);
            for (uint32_t c = 0; c < kChecksPerNode; ++c)
                tree.add(&node, kCheck).setInt(kValue, static_cast<int32_t>(c % 10));
        }
        tqlengine::clearIdResolvers();
        tqlengine::registerIdResolver(&tree.resolver);
        if (sqlite3_open(":memory:", &db_) != SQLITE_OK) throw std::runtime_error("sqlite open");
        exec(
            "CREATE TABLE obj(id INTEGER PRIMARY KEY, parent INTEGER, class INTEGER, "
            "value INTEGER)");
        exec("BEGIN");
        sqlite3_stmt* insert = prepare("INSERT INTO obj VALUES (?1, ?2, ?3, ?4)");
        for (const auto& o : tree.objects()) {
            sqlite3_bind_int64(insert, 1, o->id()[1]);
            if (o->parent != nullptr)
                sqlite3_bind_int64(insert, 2, o->parent->id()[1]);
            else
                sqlite3_bind_null(insert, 2);
            sqlite3_bind_int(insert, 3, static_cast<int>(o->classNumber()));
            auto v = o->properties.find(kValue);
            if (v != o->properties.end())
                sqlite3_bind_int(insert, 4,
                                 static_cast<const tql::property_int_t&>(*v->second).value);
            else
                sqlite3_bind_null(insert, 4);
            if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error("sqlite insert");
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        exec("COMMIT");
        exec("CREATE INDEX obj_parent ON obj(parent)");
    }
    ~World() {
        sqlite3_close(db_);
        tqlengine::clearIdResolvers();
    }

    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
        return s;
    }
    void exec(const char* sql) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
    }

    tqltest::FakeTree tree;

  private:
    sqlite3* db_ = nullptr;
};

World& world() {
    static World w;
    return w;
}

// The check in the middle of the tree.
tql::id_t middleCheck() {
    return world().tree.objects()[kNodes / 2 * (kChecksPerNode + 1) + 7]->id();
}

std::unique_ptr<tql::select_node_t> walkPattern() {
    return Step(kDomain)
        .next(Step(kNode).next(Step(kCheck).want(kValue).where(intIs(kValue, 3))))
        .take();
}

std::unique_ptr<tql::select_node_t> idPattern() {
    return Step(kDomain)
        .next(Step(kNode).next(Step(kCheck).want(kValue).where(idIs(middleCheck()))))
        .take();
}

void runSelect(benchmark::State& state, const tql::select_node_t& pattern, bool obvious) {
    World& w = world();
    w.tree.useResolver = obvious;
    std::set<tql::id_t> roots{{1, 1}};
    uint64_t considered = 0;
    for (auto _ : state) {
        tqlengine::select_statistics.reset();
        tqlengine::ResultList results;
        tqlengine::selectRoots(results, roots, &pattern, 0, false);
        benchmark::DoNotOptimize(results.data());
        considered += tqlengine::select_statistics.considered;
    }
    state.SetItemsProcessed(static_cast<int64_t>(considered));
    state.counters["considered"] =
        benchmark::Counter(static_cast<double>(considered), benchmark::Counter::kAvgIterations);
}

void BM_SelectWalk(benchmark::State& state) { runSelect(state, *walkPattern(), false); }
BENCHMARK(BM_SelectWalk)->Unit(benchmark::kMillisecond);

void BM_SelectById(benchmark::State& state) { runSelect(state, *idPattern(), state.range(0) != 0); }
BENCHMARK(BM_SelectById)->ArgName("obvious")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The same steps as the patterns: the domain, its nodes, their checks with
// the condition.
constexpr const char* kCte =
    "WITH RECURSIVE t(id, depth) AS ("
    " SELECT id, 0 FROM obj WHERE id = ?1 AND class = 3"
    " UNION ALL"
    " SELECT o.id, t.depth + 1 FROM t JOIN obj o ON o.parent = t.id"
    "  WHERE (t.depth = 0 AND o.class = 4) OR (t.depth = 1 AND o.class = 1 AND %s))"
    " SELECT t.id, obj.value FROM t JOIN obj ON obj.id = t.id";

void runCte(benchmark::State& state, const std::string& condition, int64_t bound) {
    World& w = world();
    char sql[1024];
    std::snprintf(sql, sizeof sql, kCte, condition.c_str());
    sqlite3_stmt* s = w.prepare(sql);
    int64_t rows = 0;
    for (auto _ : state) {
        sqlite3_bind_int64(s, 1, 1);
        if (bound >= 0) sqlite3_bind_int64(s, 2, bound);
        while (sqlite3_step(s) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_int64(s, 1));
            ++rows;
        }
        sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    state.counters["rows"] =
        benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kAvgIterations);
    state.SetLabel(std::string("SQLite ") + sqlite3_libversion());
}

void BM_SqliteWalk(benchmark::State& state) { runCte(state, "o.value = 3", -1); }
BENCHMARK(BM_SqliteWalk)->Unit(benchmark::kMillisecond);

void BM_SqliteById(benchmark::State& state) {
    runCte(state, "o.id = ?2", static_cast<int64_t>(middleCheck()[1]));
}
BENCHMARK(BM_SqliteById)->Unit(benchmark::kMicrosecond);

void BM_NoteChange(benchmark::State& state) {
    World& w = world();
    auto pattern = walkPattern();
    for (int32_t id = 1; id <= state.range(0); ++id)
        tqlengine::registerWatchedSelect(id, {{1, 1}}, *pattern, true);
    TreeObject& check = *w.tree.find(middleCheck());
    check.takeReference();
    {
        tqlengine::TqlUpdateWatcher watch(&check, true);
        for (auto _ : state) tqlengine::noteChange(watch);
        watch.forget();
    }
    check.tqlRelease();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    tqlengine::watched_selects().clear();
    tqlengine::pending_patches().clear();
}
BENCHMARK(BM_NoteChange)
    ->ArgName("watched")
    ->Arg(1)
    ->Arg(100)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
