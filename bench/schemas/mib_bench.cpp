// What the SNMP check schemas ask of the MIB object cache:
//
//   CachedLookups  lookups of MIB objects already in the cache, over kObjects
//                  objects with kValues enumeration values each, in a fixed
//                  shuffled order, in turns with a bare std::map::find over
//                  the same ids in the same run: lookup_ns and map_ns per
//                  lookup and their ratio (target: within 2 times the map,
//                  under 200 ns), and the heap bytes one cache entry takes
//                  (bytes_per_entry, measured over filling the whole cache)
//   AccumulationSummary  the CheckSummary of a check accumulation encoded in
//                  full, its GET_DATA answered with one sum by the object
//                  model's in-process port, so that the time is what the
//                  summary adds to the round trip: summary_us (target: under
//                  50 us)
//   GetDataRoundTrip  GET_DATA from the database server's synchronous
//                  request (its deadline timer armed) to the stand-in
//                  time-series server and back, kGetData per command of the
//                  probe program: getdata_us per round trip, the share a
//                  real summary spends waiting for the time-series server
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/logging.h"
#include "common/units.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/mib_objects.h"
#include "server/database/dbcache/object_cache.h"
#include "server/database/schemas/classes.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/dbms/dbms_harness.h"
#include "tests/server/database/schemas/stand_in_check.h"
#include "tests/server/database/schemas/world.h"

namespace {

using mdb::NodeId;

constexpr uint32_t kObjects = 2000;
constexpr uint32_t kValues = 4;
constexpr uint32_t kTurn = 4096;
constexpr uint32_t kJournalBlocks = 2048;
constexpr uint32_t kSummaries = 1000;
constexpr uint32_t kGetData = 200;

struct World {
    World() {
        setLogMask(0);
        dbtest::openFixtureDatabase(kJournalBlocks);
        dbtest::openHandlerWorld(schemas::classFactories());
        dbcache::setCacheLimits(1u << 20, 1u << 20, 1u << 20);
        NodeId domain =
            create(dbcache::kRootId, classid::Domain, {tql::property_string_t::create(51, "mibs")});
        const std::string unit = units::Unit("B").toBlob();
        for (uint32_t i = 0; i < kObjects; ++i) {
            NodeId object =
                create(domain, classid::MibObject,
                       {tql::property_oid_t::create(600, {1, 3, 6, 1, 2, 1, 2, 2, 1, 8, i}),
                        tql::property_string_t::create(51, "ifOperStatus" + std::to_string(i)),
                        tql::property_string_t::create(1800, "The current operational state"),
                        tql::property_blob_t::create(2300, tql::blob_t(unit.begin(), unit.end())),
                        tql::property_ptr(new tql::property_enum_t(2500, 12, 0x10008))});
            for (uint32_t v = 0; v < kValues; ++v)
                create(object, classid::MibTypeEnum,
                       {tql::property_int_t::create(2000, int32_t(v)),
                        tql::property_string_t::create(1700, "state" + std::to_string(v))});
            ids.push_back(object);
        }
        std::shuffle(ids.begin(), ids.end(), std::mt19937(7));
        const size_t before = mallinfo2().uordblks;
        for (NodeId id : ids) dbcache::mibObjectInfo(id);
        bytesPerEntry = double(mallinfo2().uordblks - before) / kObjects;
        for (NodeId id : ids) bare.emplace(id, dbcache::mibObjectInfo(id));
    }

    NodeId create(NodeId parent, uint32_t tqlClass, tql::property_vector given) {
        NodeId id = dbtest::freshId();
        dbtest::resolver().getHandler(parent)->tqlCreate(mdb::toId(id), tqlClass, {13, ++version},
                                                         given, 0);
        return id;
    }

    std::vector<NodeId> ids;
    std::map<NodeId, dbcache::MibObjectInfo> bare;
    double bytesPerEntry = 0;
    int64_t version = 0;
};

World& world() {
    static World w;
    return w;
}

void CachedLookups(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    World& w = world();
    double oursSeconds = 0, mapSeconds = 0;
    uint32_t k = 0;
    int64_t sink = 0;
    for (auto _ : state) {
        auto t0 = clock::now();
        for (uint32_t i = 0; i < kTurn; ++i)
            sink += dbcache::mibObjectInfo(w.ids[(k + i) % kObjects]).snmpType;
        auto t1 = clock::now();
        for (uint32_t i = 0; i < kTurn; ++i)
            sink += w.bare.find(w.ids[(k + i) % kObjects])->second.snmpType;
        auto t2 = clock::now();
        k += kTurn;
        oursSeconds += std::chrono::duration<double>(t1 - t0).count();
        mapSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    benchmark::DoNotOptimize(sink);
    const double n = double(state.iterations()) * kTurn;
    state.counters["lookup_ns"] = oursSeconds / n * 1e9;
    state.counters["map_ns"] = mapSeconds / n * 1e9;
    state.counters["ratio"] = oursSeconds / mapSeconds;
    state.counters["bytes_per_entry"] = w.bytesPerEntry;
}

void AccumulationSummary(benchmark::State& state) {
    world();
    NodeId check = schematest::openStandInCheck();
    NodeId accumulation = schematest::create(
        check, classid::CheckAccumulation,
        schematest::values({schematest::enumeration(307, 5, 0x10019), schematest::flag(651, true),
                            tql::property_real_t::create(511, 100),
                            tql::property_real_t::create(510, 50)}));
    auto sum = std::make_unique<tsdb::data_interval_continuous_t>();
    sum->start = 1000;
    sum->end = 1300;
    sum->avg = 70;
    dbtest::FakeServerPort& port = dbtest::serverPort();
    port.dataAnswer.data.clear();
    port.dataAnswer.data.push_back(tsdb::interval_ptr(std::move(sum)));
    tql::select_node_t step;
    step.class_ = classid::CheckSummary;
    step.flags = 2;
    double seconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < kSummaries; ++i) {
            tqlengine::TqlObjectHandlerList children;
            schematest::handlerOf(accumulation)->tqlChildrenHandlres(children, step);
            tql::property_map summary;
            children.front()->tqlEncode(step, summary);
            benchmark::DoNotOptimize(summary);
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        port.dataRequests.clear();
    }
    port.dataAnswer = {};
    state.counters["summary_us"] = seconds / double(state.iterations() * kSummaries) * 1e6;
}

void GetDataRoundTrip(benchmark::State& state) {
    dbmstest::FakeDaemon d;
    d.startTsdb();
    d.spawn(dbmstest::kDbms, std::string(KELVUN_BIN_DIR) + "/kelvun-dbms-probe", {}, false);
    if (!d.waitLog("probe running")) throw std::runtime_error("the probe did not start");
    size_t results = 0;
    double seconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        d.command(dbmstest::kDbms, "getdata 1000 " + std::to_string(kGetData));
        const bool answered = d.runUntil([&] {
            size_t n = 0;
            for (const std::string& line : d.lines()) n += line.rfind("result: ", 0) == 0;
            return n > results;
        });
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!answered) throw std::runtime_error("no getdata answer");
        ++results;
    }
    state.counters["getdata_us"] = seconds / double(state.iterations() * kGetData) * 1e6;
    d.command(dbmstest::kDbms, "exit");
    d.exitCode();
}

}  // namespace

BENCHMARK(CachedLookups)->Unit(benchmark::kMicrosecond);
BENCHMARK(AccumulationSummary)->Unit(benchmark::kMillisecond);
BENCHMARK(GetDataRoundTrip)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
