// Both format conversions of a start of the real kelvun-dbms on a prepared
// old database of 10^5 objects: 1000 domains below the root, each with 89
// plans (one in ten inheriting), ten views and one record of no class.
//   BM_StartConverting/F   from the spawn to INIT_OK on the database at
//                          format F (10: both conversions, 11: the 3.4
//                          conversion alone, 12: none), the copy of the
//                          prepared file made outside the timing;
//                          objects_per_s is the objects over that time
// The views' series come from kelvun-fake-tsdb, one synchronous request
// each. The difference to the run at 12 is the conversions' own time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "server/database/mdb/object.h"
#include "server/database/mdb/property.h"
#include "tests/server/database/dbms/dbms_harness.h"

namespace {

using mdb::NodeId;
using Clock = std::chrono::steady_clock;

constexpr int kDomains = 1000;
constexpr int kPlans = 89;
constexpr int kViews = 10;
constexpr int kObjects = kDomains * (1 + kPlans + kViews);

void store(dbmstest::OpenedDatabase& db, NodeId id, NodeId parent, int32_t nodeType,
           const std::string& name, NodeId inherits = {}) {
    mdb::SerializationCache& c = db.engine().serializationCache;
    c.reset();
    mdb::PropertyNodeId(0, id).serialize(c);
    mdb::PropertySomething32<unsigned int, 1>(1, 5).serialize(c);
    mdb::PropertyNodeId(2, parent).serialize(c);
    mdb::PropertyEnum<int32_t>(3, nodeType).serialize(c);
    mdb::PropertyString(51, name).serialize(c);
    if (inherits != NodeId{}) mdb::PropertyNodeId(59, inherits).serialize(c);
    mdb::storeSerialized(mdb::ObjectRef{}, db.engine());
}

// The prepared database, made once: its path.
const std::string& prepared() {
    static dbmstest::FakeDaemon maker;
    static std::string path;
    if (!path.empty()) return path;
    path = maker.path("old.odb");
    maker.config.dbms_odb_file_path = path;
    dbmstest::createEmptyDatabase(path, 4096, 8);
    maker.start();
    if (!maker.waitInitialized()) throw std::runtime_error("kelvun-dbms did not start");
    maker.stop();
    dbmstest::OpenedDatabase db(path);
    uint32_t next = 100;
    for (int d = 0; d < kDomains; ++d) {
        db.engine().transactions.beginTransaction();
        const NodeId domain{1, next++};
        store(db, domain, {0, 1}, 1, "d" + std::to_string(d));
        const NodeId base{1, next};
        for (int p = 0; p < kPlans; ++p)
            store(db, {1, next++}, domain, 22, "p" + std::to_string(p),
                  p % 10 == 9 ? base : NodeId{});
        for (int v = 0; v < kViews; ++v) store(db, {1, next++}, domain, 3, "v" + std::to_string(v));
        db.engine().transactions.endTransaction(true);
    }
    return path;
}

void BM_StartConverting(benchmark::State& state) {
    const std::string& source = prepared();
    for (auto _ : state) {
        dbmstest::FakeDaemon d;
        std::filesystem::copy_file(source, d.dbPath());
        {
            dbmstest::OpenedDatabase db(d.dbPath());
            db.setDatabaseInfo(20, uint32_t(state.range(0)));
        }
        const Clock::time_point start = Clock::now();
        d.start();
        if (!d.waitInitialized()) throw std::runtime_error(d.stderrText());
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        d.stop();
    }
    state.counters["objects_per_s"] =
        benchmark::Counter(double(state.iterations()) * kObjects, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StartConverting)
    ->Arg(10)
    ->Arg(11)
    ->Arg(12)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
