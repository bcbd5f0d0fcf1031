// Select requests and patch fan-out of the database server:
//   BM_SelectOverMessenger   TQL_SELECT of 10^3 domains below the root and
//                            its RETURN_TQL_SELECT between this process and
//                            the real kelvun-dbms (target: within 2x of the
//                            in-process figure)
//   BM_SelectInProcess       the same request through its handler on the
//                            same classes in this process's own database,
//                            the reply caught instead of sent
//   BM_SqliteSelect          SQLite stepping the equivalent query over an
//                            indexed in-memory table of the same rows
//                            (target: the in-process select within 3x)
//   BM_PatchFanOut           one domain renamed under 100 subscribers that
//                            take patches: patches_per_s
// Each run reports objects_per_s (selected objects per second).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "bench/mdb/sqlite_check.h"
#include "common/logging.h"
#include "queues/messages.h"
#include "server/database/dbms/subscription_update.h"
#include "server/database/dbms/tql_requests.h"
#include "server/database/schemas/classes.h"
#include "server/database/tqlengine/subscriptions.h"
#include "server/database/tqlengine/update_watcher.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/dbms/dbms_harness.h"

namespace {

// The SQL of BM_SqliteSelect spells this class and the root id out as literals, so a change here
// has to be made there too.
constexpr uint32_t kDomain = 3;
constexpr uint32_t kName = 51;
// The rates multiply iterations by this number instead of counting the objects in a reply, so
// every setup has to create exactly this many.
constexpr int kObjects = 1000;
const tql::id_t kRoot{0, 1};

// The outer step matches the root and asks for no properties; the inner one matches the domains
// below it and asks for their names. A reply therefore holds one top-level result with the domains
// as its children.
std::unique_ptr<tql::select_node_t> domainsPattern() {
    auto top = tql::select_node_t::create(kDomain, 0);
    top->addNext(tql::select_node_t::createWithProperties(kDomain, {kName}, 0));
    return top;
}

dbms::Tql_Select_Data domainsRequest(int32_t flags = 0) {
    dbms::Tql_Select_Data r;
    r.root_ids = {kRoot};
    r.pattern = domainsPattern();
    r.flags = flags;
    r.min_eval_interval = 0;
    return r;
}

dbms::Tql_Create_Data domainCreate(const std::string& name) {
    dbms::Tql_Create_Data r;
    r.parent_id = kRoot;
    r.class_ = kDomain;
    r.properties.push_back(tql::property_string_t::create(kName, name));
    return r;
}

void BM_SelectOverMessenger(benchmark::State& state) {
    dbmstest::FakeDaemon d;
    // The database file has to exist before the server is started on it.
    dbmstest::createEmptyDatabase(d.dbPath(), 1024);
    d.start();
    if (!d.waitInitialized()) throw std::runtime_error("kelvun-dbms did not start");
    int32_t serial = 1;
    for (int i = 0; i < kObjects; ++i) {
        d.send(queues::event_of<queues::TQL_CREATE>(dbmstest::kDbms, ++serial,
                                                    domainCreate("d" + std::to_string(i))));
        // Waiting for each reply before the next create means all domains exist when the timed
        // loop begins.
        if (!d.take(dbmstest::kDbms, queues::RETURN_TQL_CREATE))
            throw std::runtime_error("no create reply");
    }
    const dbms::Tql_Select_Data request = domainsRequest();
    for (auto _ : state) {
        d.send(queues::event_of<queues::TQL_SELECT>(dbmstest::kDbms, ++serial, request));
        auto reply = d.take(dbmstest::kDbms, queues::RETURN_TQL_SELECT);
        if (!reply) throw std::runtime_error("no select reply");
        benchmark::DoNotOptimize(reply);
    }
    state.counters["objects_per_s"] =
        benchmark::Counter(double(state.iterations()) * kObjects, benchmark::Counter::kIsRate);
    d.stop();
}
// The select runs in the other process, so this process's CPU time would leave most of the work
// out; wall time covers the whole round trip.
BENCHMARK(BM_SelectOverMessenger)->Unit(benchmark::kMillisecond)->UseRealTime();

// This process's own database with the class tables and 10^3 domains.
void openDomains() {
    // BM_SelectInProcess and BM_PatchFanOut both call this, each possibly several times, and work
    // on the one database that the first call fills.
    static bool opened = false;
    if (opened) return;
    opened = true;
    setLogMask(0);
    dbtest::openHandlerWorld(schemas::classFactories());
    for (int i = 0; i < kObjects; ++i)
        tqlengine::createUnder(kRoot, mdb::toId(dbtest::freshId()), kDomain, {1, int64_t(i + 1)},
                               {tql::property_string_t::create(kName, "d" + std::to_string(i))}, 0);
}

void BM_SelectInProcess(benchmark::State& state) {
    openDomains();
    size_t results = 0;
    dbms::setMessageSink([&results](const queues::event& e) {
        results +=
            static_cast<const queues::event_of<queues::RETURN_TQL_SELECT>&>(e).payload.res.size();
    });
    for (auto _ : state) {
        // The request and its pattern are built anew in each pass, so their construction is timed
        // here, while BM_SelectOverMessenger builds them once beforehand.
        queues::event_of<queues::TQL_SELECT> e(dbmstest::kDbms, 1, domainsRequest());
        dbms::ev_tql_select(e);
    }
    dbms::setMessageSink({});
    // The sink counts top-level results, one root per reply, so the sum has to equal the
    // iterations and not the number of domains.
    if (results != size_t(state.iterations())) throw std::runtime_error("select found nothing");
    state.counters["objects_per_s"] =
        benchmark::Counter(double(state.iterations()) * kObjects, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SelectInProcess)->Unit(benchmark::kMillisecond);

using mdbbench::check;

void BM_SqliteSelect(benchmark::State& state) {
    sqlite3* db = nullptr;
    check(sqlite3_open(":memory:", &db), db);
    check(sqlite3_exec(db,
                       "CREATE TABLE objects (block INTEGER, offset INTEGER, parent_block INTEGER, "
                       "parent_offset INTEGER, class INTEGER, name TEXT, PRIMARY KEY(block, "
                       "offset)); CREATE INDEX by_parent ON objects(parent_block, parent_offset)",
                       nullptr, nullptr, nullptr),
          db);
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO objects VALUES (1, ?, 0, 1, 3, ?)", -1, &insert,
                             nullptr),
          db);
    for (int i = 0; i < kObjects; ++i) {
        // Offsets fall as names rise: d0 gets 1000000 and d999 gets 999001. The rows thus go in
        // against the order the query asks for.
        sqlite3_bind_int(insert, 1, 1000000 - i);
        const std::string name = "d" + std::to_string(i);
        // The binding outlasts name, which is destroyed at the end of each pass, so SQLite is told
        // to take its own copy.
        sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        check(sqlite3_step(insert), db);
        // A statement that has been stepped must be reset before new values can be bound to it.
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* select = nullptr;
    // Prepared once ahead of the loop, so the timing covers stepping and reading but not parsing
    // or planning the SQL.
    check(sqlite3_prepare_v2(db,
                             "SELECT block, offset, class, name FROM objects WHERE parent_block = "
                             "0 AND parent_offset = 1 AND class = 3 ORDER BY block, offset",
                             -1, &select, nullptr),
          db);
    for (auto _ : state) {
        int rows = 0;
        while (sqlite3_step(select) == SQLITE_ROW) {
            // Columns count from zero, so this fetches the name, the property that the TQL selects
            // return as well.
            benchmark::DoNotOptimize(sqlite3_column_text(select, 3));
            ++rows;
        }
        sqlite3_reset(select);
        if (rows != kObjects) throw std::runtime_error("wrong row count");
    }
    // Statements are finalized before the close, since sqlite3_close refuses a connection that
    // still has open ones.
    sqlite3_finalize(select);
    sqlite3_close(db);
    state.counters["objects_per_s"] =
        benchmark::Counter(double(state.iterations()) * kObjects, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SqliteSelect)->Unit(benchmark::kMillisecond);

void BM_PatchFanOut(benchmark::State& state) {
    constexpr int kSubscribers = 100;
    openDomains();
    uint64_t patches = 0;
    dbms::setMessageSink([&patches](const queues::event& e) {
        patches += e.type == queues::RETURN_TQL_SELECT_PATCH;
    });
    // Registers the subscribers under the numbers 1 to 100; the cleanup at the end forgets the
    // same numbers, so the two loops have to agree.
    for (int i = 0; i < kSubscribers; ++i) {
        queues::event_of<queues::TQL_SELECT> e(5, i + 1, domainsRequest(1 | 16));
        dbms::ev_tql_select(e);
    }
    // Each call of this function gets its own prefix, such as changed1- and then changed2-, and
    // each pass appends its number, so every rename sets a name the domain did not have before.
    static int runs = 0;
    const std::string prefix = "changed" + std::to_string(++runs) + "-";
    const tql::id_t changed = mdb::toId(dbtest::freshId());
    tqlengine::createUnder(kRoot, changed, kDomain, {2, 1},
                           {tql::property_string_t::create(kName, prefix)}, 0);
    // Sends out whatever the creation of the domain caused, so that the reset of the counter below
    // leaves only patches from the timed renames.
    dbms::tqlPeriodicUpdate(5, "");
    patches = 0;
    int64_t n = 0;
    for (auto _ : state) {
        // The old version has to continue from the one before: creation set {2, 1}, the first pass
        // goes from {2, 1} to {2, 2}, the second from {2, 2} to {2, 3}.
        tqlengine::updateById(changed, {2, n + 1}, {2, n + 2},
                              {tql::property_string_t::create(kName, prefix + std::to_string(n))},
                              0);
        ++n;
        // Runs inside the loop so that each rename is sent out on its own; two renames before one
        // update could not be told apart in the count.
        dbms::tqlPeriodicUpdate(5, "");
    }
    // Each rename has to reach every subscriber exactly once: 50 iterations must give 5000
    // patches, no more and no fewer.
    if (patches != uint64_t(state.iterations()) * kSubscribers)
        throw std::runtime_error("patches missing");
    // Subscriptions outlive this function, which the library calls again, so they are dropped here
    // to let the next call start with its own 100 only.
    for (int i = 1; i <= kSubscribers; ++i) tqlengine::forgetSubscription(i);
    tqlengine::subscription_requests().clear();
    dbms::setMessageSink({});
    state.counters["patches_per_s"] =
        benchmark::Counter(double(patches), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PatchFanOut)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
