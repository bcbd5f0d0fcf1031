// Report results as the report generator writes them, and the question a
// report graph asks the time-series server:
//
//   RowsBesideSqlite  report result rows created below folders of a report
//                     instance (a new folder every kTurn rows, so that the
//                     check of the shared order key meets as many siblings
//                     as a folder of a real report holds), each committed
//                     on its own without waiting for the disk, in turns with
//                     SQLite 3 inserting the same rows into a table with the
//                     same unique (parent, order) index, one transaction per
//                     row, WAL with synchronous=NORMAL, in the same run and
//                     directory: rows_per_s of each side and their ratio
//                     (target: ours within 1.5 times SQLite's time)
//   DescribeRoundTrip DESCRIBE_TIMESERIES from the database server's
//                     synchronous request (its deadline timer armed) to the
//                     stand-in time-series server and back, kDescribes per
//                     command of the probe program: describe_us per round
//                     trip
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "bench/dbcache/turns.h"
#include "bench/mdb/bench_dir.h"
#include "bench/mdb/sqlite_check.h"
#include "common/class_names.h"
#include "common/logging.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/object_cache.h"
#include "server/database/dbcache/standard_layouts.h"
#include "server/database/schemas/classes.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/dbms/dbms_harness.h"

namespace {

using mdb::NodeId;

constexpr uint32_t kName = 51;
constexpr uint32_t kText = 1700;
constexpr uint32_t kOrder = 2200;
constexpr uint32_t kTurn = 32;
constexpr uint32_t kJournalBlocks = 2048;
constexpr uint32_t kDescribes = 200;

using mdbbench::check;

int64_t key(NodeId id) { return int64_t((uint64_t(id.first) << 32) | id.second); }

class Sqlite {
  public:
    explicit Sqlite(const std::string& path) {
        check(sqlite3_open(path.c_str(), &db_), db_, "open");
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=NORMAL");
        exec("PRAGMA locking_mode=EXCLUSIVE");
        exec(
            "CREATE TABLE rows(id INTEGER PRIMARY KEY, parent INTEGER, ord INTEGER, name TEXT, "
            "text TEXT, version INTEGER)");
        exec("CREATE INDEX rows_parent ON rows(parent)");
        exec("CREATE UNIQUE INDEX rows_order ON rows(parent, ord)");
        check(sqlite3_prepare_v2(db_, "INSERT INTO rows VALUES(?, ?, ?, ?, ?, ?)", -1, &insert_,
                                 nullptr),
              db_, "prepare");
    }
    ~Sqlite() {
        sqlite3_finalize(insert_);
        sqlite3_close(db_);
    }
    Sqlite(const Sqlite&) = delete;
    Sqlite& operator=(const Sqlite&) = delete;

    void insert(NodeId id, NodeId parent, uint32_t order, const std::string& name,
                const std::string& text, int64_t version) {
        sqlite3_bind_int64(insert_, 1, key(id));
        sqlite3_bind_int64(insert_, 2, key(parent));
        sqlite3_bind_int64(insert_, 3, order);
        sqlite3_bind_text(insert_, 4, name.c_str(), int(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert_, 5, text.c_str(), int(text.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert_, 6, version);
        check(sqlite3_step(insert_), db_, "insert");
        sqlite3_reset(insert_);
    }

  private:
    void exec(const char* sql) {
        check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), db_, sql);
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
};

struct World {
    World() : dir("kelvun-report-bench"), sqlite((dir.path / "rows.sqlite").string()) {
        setLogMask(0);
        dbtest::openFixtureDatabase(kJournalBlocks);
        dbtest::openHandlerWorld(schemas::classFactories());
        tsdb::time_series_layout_t incident;
        incident.data_type = 4;
        incident.levels.push_back({});
        dbcache::standardLayouts().incident = incident;
        dbcache::setCacheLimits(1u << 20, 1u << 20, 1u << 20);
        NodeId domain = create(dbcache::kRootId, classid::Domain,
                               {tql::property_string_t::create(kName, "reports")});
        NodeId report = create(domain, classid::Report,
                               {tql::property_string_t::create(kName, "weekly"),
                                tql::property_ptr(new tql::property_enum_t(500, 1, 0x1001E)),
                                tql::property_ptr(new tql::property_enum_t(320, 0, 0x10011))});
        instance = create(
            report, classid::ReportInstance,
            {tql::property_date_t::create(320, 1), tql::property_string_t::create(kName, "run"),
             tql::property_object_t::create(304, {mdb::toId(report), {}}),
             tql::property_date_t::create(305, 0), tql::property_date_t::create(306, 1),
             tql::property_date_t::create(328, 5)});
    }

    NodeId create(NodeId parent, uint32_t tqlClass, tql::property_vector given) {
        NodeId id = dbtest::freshId();
        dbtest::resolver().getHandler(parent)->tqlCreate(mdb::toId(id), tqlClass, {13, ++version},
                                                         given, 0);
        return id;
    }

    // The next kTurn rows of either side go below a new folder.
    void newFolder() {
        folder = create(instance, classid::ReportResultFolder,
                        {tql::property_uint_t::create(kOrder, ++folders),
                         tql::property_ptr(new tql::property_enum_t(340, 0, 0x10015)),
                         tql::property_string_t::create(kName, "section")});
        sqliteFolder = dbtest::freshId();
    }

    mdbbench::BenchDir dir;
    Sqlite sqlite;
    NodeId instance;
    NodeId folder;
    NodeId sqliteFolder;
    uint32_t folders = 0;
    int64_t version = 0;
};

World& world() {
    static World w;
    return w;
}

void RowsBesideSqlite(benchmark::State& state) {
    World& w = world();
    const std::string text = "99.95 % available, 2 incidents";
    auto ours = [&](uint32_t k) {
        w.create(w.folder, classid::ReportResultRow,
                 {tql::property_uint_t::create(kOrder, k % kTurn),
                  tql::property_string_t::create(kName, "node " + std::to_string(k)),
                  tql::property_string_t::create(kText, text)});
    };
    auto theirs = [&](uint32_t k) {
        w.sqlite.insert(dbtest::freshId(), w.sqliteFolder, k % kTurn, "node " + std::to_string(k),
                        text, ++w.version);
    };
    w.newFolder();
    // Each turn's rows fill one new folder of either side.
    dbcachebench::turns(state, kTurn, ours, theirs, [&](uint32_t, uint32_t) { w.newFolder(); });
    state.counters["rows_per_s"] = 1e6 / state.counters["ours_us"];
    state.counters["sqlite_rows_per_s"] = 1e6 / state.counters["sqlite_us"];
}

void DescribeRoundTrip(benchmark::State& state) {
    dbmstest::FakeDaemon d;
    d.startTsdb();
    d.spawn(dbmstest::kDbms, std::string(KELVUN_BIN_DIR) + "/kelvun-dbms-probe", {}, false);
    if (!d.waitLog("probe running")) throw std::runtime_error("the probe did not start");
    d.command(dbmstest::kDbms, "create");
    if (!d.waitLog("result: create 1000")) throw std::runtime_error("no series to describe");
    size_t results = 1;
    double seconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        d.command(dbmstest::kDbms, "describe 1000 " + std::to_string(kDescribes));
        const bool answered = d.runUntil([&] {
            size_t n = 0;
            for (const std::string& line : d.lines()) n += line.rfind("result: ", 0) == 0;
            return n > results;
        });
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!answered) throw std::runtime_error("no describe answer");
        ++results;
    }
    state.counters["describe_us"] = seconds / double(state.iterations() * kDescribes) * 1e6;
    d.command(dbmstest::kDbms, "exit");
    d.exitCode();
}

}  // namespace

BENCHMARK(RowsBesideSqlite)->Unit(benchmark::kMicrosecond);
BENCHMARK(DescribeRoundTrip)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
