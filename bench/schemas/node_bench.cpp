// The status of nodes and domains as the web interface reads it:
//
//   NodeSelect        TQL_SELECT of one node with kChecks network checks
//                     (statuses and run times of their own, a check-in
//                     time) and its two computed children, NodeSummary and
//                     StatusInfo, every property, through the request
//                     handler a client's select reaches, the reply caught
//                     instead of sent: selects_per_s
//   DomainStatusInfo  the StatusInfo of a domain holding kNodes nodes
//                     (kSubdomains sub-domains of kNodes / kSubdomains
//                     nodes) of kChecks network checks each, plus each
//                     node's own check-in state, every status chosen, the
//                     handlers warm in the cache; in turns with SQLite 3
//                     computing the same per-status node counts and the
//                     worst level of each kind with GROUP BY over the same
//                     rows in an in-memory table with a covering index, in
//                     the same run: ours_us and sqlite_us per computation
//                     and their ratio (target: ours within 5 times SQLite's
//                     time). Both give the same counts (checked once, before
//                     the clock runs).
//
//   DomainStatusInfoDefaultCache
//                     the same with the default buffer cache
//                     (dbms_buffer_blocks 4099), which holds about a fifth
//                     of the world's blocks: most blocks are read from the
//                     file and laid over with the committed journal entries
//                     not yet applied to it, the last second of the world's
//                     creation
//
// The world takes some 150 MB of blocks, more than the default buffer cache
// holds. It is made with the default cache; the other runs then set the
// largest, so that warm means every block cached. A cache never gives back
// the blocks it holds, so the run with the default cache comes first.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/dbcache/turns.h"
#include "bench/mdb/bench_dir.h"
#include "bench/mdb/sqlite_check.h"
#include "common/class_names.h"
#include "common/logging.h"
#include "queues/messages.h"
#include "server/database/dbcache/check_states.h"
#include "server/database/dbcache/object_cache.h"
#include "server/database/dbcache/standard_layouts.h"
#include "server/database/dbms/tql_requests.h"
#include "server/database/mdb/buffer_cache.h"
#include "server/database/mdb/storage.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/mdb/test_db.h"
#include "tests/server/database/schemas/world.h"

namespace {

using mdb::NodeId;
using mdbbench::check;

constexpr uint32_t kNodes = 10000;
constexpr uint32_t kSubdomains = 10;
constexpr uint32_t kChecks = 20;
constexpr uint32_t kJournalBlocks = 2048;
constexpr uint32_t kMapBlocks = 8;
// The database server's queue, the sender of the replies.
constexpr queues::queue_t kDbmsQueue = 2;

constexpr uint32_t kRemoteName = 509;
constexpr uint32_t kRemoteType = 507;
constexpr uint32_t kServiceType = 0x10004;
constexpr uint32_t kCheckin = 1400;
constexpr uint32_t kSystem = 1401;
constexpr uint32_t kNetwork = 1402;
constexpr uint32_t kCountOK = 105;
constexpr uint32_t kCountWarn = 106;
constexpr uint32_t kCountAlert = 107;
constexpr int32_t kWarning = 12;
constexpr int32_t kAlert = 13;
// The status table's kind of a network check and of a node's check-in.
constexpr int32_t kNetworkKind = 0;
constexpr int32_t kCheckinKind = 2;
constexpr int64_t kCheckedIn = 1700000000;

// The chosen status of check c of node n: every value of the OK range
// spread over the checks, one check in warning on two nodes of ten and in
// alert on one of ten; the node's own check-in state warns on one node of
// seven.
int32_t checkStatus(uint32_t n, uint32_t c) {
    static constexpr std::array<int32_t, 12> kOk = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0};
    if (c == 0 && (n % 10 == 7 || n % 10 == 8)) return kWarning;
    if (c == 1 && n % 10 == 9) return kAlert;
    return kOk[(n + c) % kOk.size()];
}
int32_t checkinStatus(uint32_t n) { return n % 7 == 3 ? kWarning : 1; }

// What a domain's status reports, from either side.
struct Counts {
    uint32_t ok = 0, warn = 0, alert = 0;
    int32_t network = 0, system = 0, checkin = 0;
    bool operator==(const Counts&) const = default;
    std::string text() const {
        return "ok " + std::to_string(ok) + " warn " + std::to_string(warn) + " alert " +
               std::to_string(alert) + " network " + std::to_string(network) + " system " +
               std::to_string(system) + " checkin " + std::to_string(checkin);
    }
};

// The same status rows, one per check and one per node's check-in: the
// node's worst status decides its count, as in the domain's summary.
class Sqlite {
  public:
    Sqlite() {
        check(sqlite3_open(":memory:", &db_), db_, "open");
        exec("CREATE TABLE states(node INTEGER, kind INTEGER, status INTEGER, active INTEGER)");
        exec("BEGIN");
        check(
            sqlite3_prepare_v2(db_, "INSERT INTO states VALUES(?, ?, ?, 1)", -1, &insert_, nullptr),
            db_, "prepare");
    }
    ~Sqlite() {
        sqlite3_finalize(insert_);
        sqlite3_finalize(select_);
        sqlite3_close(db_);
    }
    Sqlite(const Sqlite&) = delete;
    Sqlite& operator=(const Sqlite&) = delete;

    void insert(uint32_t node, int32_t kind, int32_t status) {
        sqlite3_bind_int64(insert_, 1, node);
        sqlite3_bind_int(insert_, 2, kind);
        sqlite3_bind_int(insert_, 3, status);
        check(sqlite3_step(insert_), db_, "insert");
        sqlite3_reset(insert_);
    }

    // Ends the loading: the index the grouping scans, and the question.
    void loaded() {
        exec("COMMIT");
        exec("CREATE INDEX states_node ON states(node, active, kind, status)");
        exec("ANALYZE");
        check(sqlite3_prepare_v2(
                  db_,
                  "SELECT CASE WHEN worst < 12 THEN 0 WHEN worst = 12 THEN 1 ELSE 2 END AS bucket, "
                  "COUNT(*), MAX(network), MAX(system), MAX(checkin) FROM ("
                  " SELECT MAX(status) AS worst,"
                  " MAX(CASE WHEN kind = 0 THEN status ELSE 0 END) AS network,"
                  " MAX(CASE WHEN kind = 1 THEN status ELSE 0 END) AS system,"
                  " MAX(CASE WHEN kind = 2 THEN status ELSE 0 END) AS checkin"
                  " FROM states WHERE active <> 0 GROUP BY node) "
                  "WHERE worst <= 13 GROUP BY bucket",
                  -1, &select_, nullptr),
              db_, "prepare");
    }

    Counts counts() {
        Counts c;
        int rc;
        while ((rc = sqlite3_step(select_)) == SQLITE_ROW) {
            const auto n = uint32_t(sqlite3_column_int64(select_, 1));
            switch (sqlite3_column_int(select_, 0)) {
                case 0:
                    c.ok = n;
                    break;
                case 1:
                    c.warn = n;
                    break;
                default:
                    c.alert = n;
                    break;
            }
            c.network = std::max(c.network, sqlite3_column_int(select_, 2));
            c.system = std::max(c.system, sqlite3_column_int(select_, 3));
            c.checkin = std::max(c.checkin, sqlite3_column_int(select_, 4));
        }
        check(rc, db_, "select");
        sqlite3_reset(select_);
        return c;
    }

  private:
    void exec(const char* sql) {
        check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), db_, sql);
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* select_ = nullptr;
};

// Service types with a default port.
constexpr std::array<uint32_t, 7> kServices = {1, 2, 3, 4, 5, 7, 8};

// A network check below the node's group of network checks, its status
// and state recorded as the alarm process's answers leave them.
NodeId netCheck(NodeId node, uint32_t c, int32_t status) {
    NodeId id = dbtest::freshId();
    schematest::handlerOf(node)->subHandler(0, 0)->tqlCreate(
        mdb::toId(id), classid::Check, {11, int64_t(id.second)},
        schematest::values(
            {schematest::text(kRemoteName, "host" + std::to_string(c)),
             schematest::enumeration(kRemoteType, kServices[c % kServices.size()], kServiceType)}),
        0);
    dbcache::put_check_stat(mdb::toId(id), status >= kWarning ? 2 : 0, false);
    dbcache::new_status(mdb::toId(id), status, 0, 0);
    return id;
}

// A node below parent with its checks and its check-in state.
NodeId node(NodeId parent, uint32_t n, Sqlite* sqlite) {
    NodeId id = schematest::create(
        parent, classid::Node,
        schematest::values({schematest::text(schematest::kName, "n" + std::to_string(n))}));
    for (uint32_t c = 0; c < kChecks; ++c) {
        netCheck(id, c, checkStatus(n, c));
        if (sqlite != nullptr) sqlite->insert(n, kNetworkKind, checkStatus(n, c));
    }
    dbcache::put_check_stat(mdb::toId(id), 0, false);
    dbcache::new_status(mdb::toId(id), checkinStatus(n), 0, 0);
    if (sqlite != nullptr) sqlite->insert(n, kCheckinKind, checkinStatus(n));
    return id;
}

// The database of the run: a server's journal, and room for the world's
// quarter of a million objects (each map block maps a block's worth of
// blocks).
void openDatabase(const mdbbench::BenchDir& dir) {
    mdbtest::DbShape shape;
    shape.journalBlocks = kJournalBlocks;
    shape.mapBlocks = kMapBlocks;
    const std::string path = (dir.path / "main.odb").string();
    mdbtest::createDatabaseFiles(path, shape);
    dbtest::openDatabaseFile(path, true);
    mdb::setBufferCacheCapacity(mdb::BufferCache::kDefaultCapacity);
}

// A warm cache: the buffer cache holds every block of the world, as the
// largest setting of dbms_buffer_blocks lets a server's.
void warmCache() { mdb::setBufferCacheCapacity(mdb::BufferCache::kMaxCapacity); }

struct World {
    World() : dir("kelvun-node-bench") {
        setLogMask(0);
        openDatabase(dir);
        NodeId top = schematest::openSchemaWorld();
        dbcache::clearCheckStates();
        tsdb::time_series_layout_t continuous;
        continuous.data_type = 1;
        continuous.levels.push_back({});
        continuous.levels.back().entries = 100;
        dbcache::standardLayouts().continuous = continuous;
        // Every handler of the world stays in the cache.
        dbcache::setCacheLimits(1u << 22, 1u << 22, 1u << 22);

        NodeId alone = schematest::create(
            top, classid::Domain, schematest::values({schematest::text(schematest::kName, "one")}));
        shown = node(alone, 0, nullptr);
        dbcache::checkin_times()[mdb::toId(shown)] = kCheckedIn;
        std::vector<tql::id_t> checks;
        auto [from, to] = dbcache::check_states().equal_range(mdb::toId(shown));
        for (auto i = from; i != to; ++i)
            if (i->second.column == kNetworkKind) checks.push_back(i->second.id);
        for (size_t c = 0; c < checks.size(); ++c)
            dbcache::set_net_result(checks[c], kCheckedIn - int64_t(c), 0, 12);

        domain =
            schematest::create(top, classid::Domain,
                               schematest::values({schematest::text(schematest::kName, "many")}));
        for (uint32_t s = 0; s < kSubdomains; ++s) {
            NodeId sub = schematest::create(domain, classid::Domain,
                                            schematest::values({schematest::text(
                                                schematest::kName, "sub" + std::to_string(s))}));
            for (uint32_t n = s * (kNodes / kSubdomains); n < (s + 1) * (kNodes / kSubdomains);
                 ++n) {
                node(sub, n, &sqlite);
                // The stand-in time-series server keeps what it was asked.
                dbtest::serverPort().createdLayouts.clear();
                dbtest::serverPort().createdSeries.clear();
            }
        }
        sqlite.loaded();
    }

    mdbbench::BenchDir dir;
    NodeId shown;
    NodeId domain;
    Sqlite sqlite;
};

World& world() {
    static World w;
    return w;
}

uint32_t unsignedOf(const tql::property_map& map, uint32_t id) {
    auto at = map.find(id);
    auto* value =
        at == map.end() ? nullptr : dynamic_cast<const tql::property_uint_t*>(at->second.get());
    if (value == nullptr) throw std::runtime_error("no count " + std::to_string(id));
    return value->value;
}

int32_t statusOf(const tql::property_map& map, uint32_t id) {
    auto at = map.find(id);
    auto* value =
        at == map.end() ? nullptr : dynamic_cast<const tql::property_enum_t*>(at->second.get());
    if (value == nullptr) throw std::runtime_error("no status " + std::to_string(id));
    return int32_t(value->value);
}

void NodeSelect(benchmark::State& state) {
    World& w = world();
    warmCache();
    dbms::Tql_Select_Data request;
    request.root_ids = {mdb::toId(w.shown)};
    request.pattern = tql::select_node_t::create(classid::Node, 2);
    request.pattern->addNext(tql::select_node_t::create(classid::NodeSummary, 2));
    request.pattern->addNext(tql::select_node_t::create(classid::StatusInfo, 2));
    request.min_eval_interval = 0;
    size_t objects = 0;
    dbms::setMessageSink([&objects](const queues::event& e) {
        const auto& reply = static_cast<const queues::event_of<queues::RETURN_TQL_SELECT>&>(e);
        for (const auto& root : reply.payload.res) objects += 1 + root->children.size();
    });
    for (auto _ : state) {
        queues::event_of<queues::TQL_SELECT> e(kDbmsQueue, 1, request);
        dbms::ev_tql_select(e);
    }
    dbms::setMessageSink({});
    if (objects != 3 * size_t(state.iterations()))
        throw std::runtime_error("the select missed the node or its children");
    state.counters["selects_per_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void domainStatusInfo(benchmark::State& state) {
    World& w = world();
    tql::select_node_t step;
    step.class_ = classid::StatusInfo;
    tql::select_node_t all;
    all.class_ = classid::StatusInfo;
    all.flags = 2;
    auto ours = [&] {
        tqlengine::TqlObjectHandlerList children;
        schematest::handlerOf(w.domain)->tqlChildrenHandlres(children, step);
        if (children.size() != 1) throw std::runtime_error("no status child");
        tql::property_map map;
        children.front()->tqlEncode(all, map);
        return map;
    };
    const tql::property_map map = ours();
    Counts mine;
    mine.ok = unsignedOf(map, kCountOK);
    mine.warn = unsignedOf(map, kCountWarn);
    mine.alert = unsignedOf(map, kCountAlert);
    mine.network = statusOf(map, kNetwork);
    mine.system = statusOf(map, kSystem);
    mine.checkin = statusOf(map, kCheckin);
    const Counts theirs = w.sqlite.counts();
    if (!(mine == theirs) || mine.ok + mine.warn + mine.alert != kNodes)
        throw std::runtime_error("the counts differ: ours " + mine.text() + ", SQLite's " +
                                 theirs.text());
    dbcachebench::turns(
        state, 1, [&](uint32_t) { benchmark::DoNotOptimize(ours()); },
        [&](uint32_t) { benchmark::DoNotOptimize(w.sqlite.counts()); });
    state.counters["ours_ms"] = state.counters["ours_us"] / 1000;
    state.counters["sqlite_ms"] = state.counters["sqlite_us"] / 1000;
}

void DomainStatusInfoDefaultCache(benchmark::State& state) {
    world();
    if (mdb::engine().cache.entries() > mdb::BufferCache::kDefaultCapacity) {
        state.SkipWithError("a warm run grew the buffer cache before");
        return;
    }
    const uint64_t misses = mdb::engine().cache.misses();
    domainStatusInfo(state);
    // Blocks read from the file per computation of ours.
    state.counters["misses"] =
        double(mdb::engine().cache.misses() - misses) / double(state.iterations());
}

void DomainStatusInfo(benchmark::State& state) {
    world();
    warmCache();
    domainStatusInfo(state);
}

BENCHMARK(DomainStatusInfoDefaultCache)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(NodeSelect)->Unit(benchmark::kMicrosecond);
BENCHMARK(DomainStatusInfo)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
