// The class tables: building every class from its rows, registering and
// finalising them, and the cost of a table-built class's hooks on the
// paths of every request.
//
//   BuildClasses         every factory once: microseconds per registration
//                        (a class or one of its property rows) and the
//                        bytes one row takes
//   RegisterAndFinalise  the start-up's registration and finalisation of
//                        every class
//   UserBesideGeneric    creating a user and encoding all its properties,
//                        in turns with the same property table in a class
//                        that keeps every hook of the base (no names, no
//                        origin, no incident series)
//
// Target: the hooks add at most 20 % (ratio at most 1.2).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/logging.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/object_handler.h"
#include "server/database/dbcache/schema_init.h"
#include "server/database/dbcache/standard_layouts.h"
#include "server/database/schemas/classes.h"
#include "server/database/schemas/kinds.h"
#include "server/database/schemas/rows.h"
#include "tests/server/database/dbcache/fixture.h"

namespace {

using mdb::NodeId;

constexpr uint32_t kName = 51;
constexpr uint32_t kRealName = 900;
constexpr uint32_t kPassword = 901;
constexpr int32_t kUserType = 2;
// The generic class stands where views would, which domains take.
constexpr int32_t kGenericType = 3;
constexpr uint32_t kTurn = 32;
constexpr uint32_t kJournalBlocks = 2048;

size_t registrations() {
    size_t n = 0;
    for (const schemas::Row& row : schemas::classRows())
        n += row.type == schemas::RowType::klass || row.type == schemas::RowType::prop;
    return n;
}

using clock = std::chrono::steady_clock;

void perRegistration(benchmark::State& state, double seconds) {
    state.counters["us_per_registration"] =
        seconds / double(state.iterations()) / double(registrations()) * 1e6;
}

void BuildClasses(benchmark::State& state) {
    double seconds = 0;
    for (auto _ : state) {
        auto t0 = clock::now();
        for (dbcache::ClassFactory factory : schemas::classFactories())
            benchmark::DoNotOptimize(factory());
        seconds += std::chrono::duration<double>(clock::now() - t0).count();
    }
    perRegistration(state, seconds);
    state.counters["bytes_per_row"] = double(sizeof(schemas::Row));
    state.counters["rows"] = double(schemas::classRows().size());
}
BENCHMARK(BuildClasses);

void RegisterAndFinalise(benchmark::State& state) {
    double seconds = 0;
    for (auto _ : state) {
        auto t0 = clock::now();
        dbcache::clearClassSchemas();
        dbcache::initClassSchemas(schemas::classFactories());
        seconds += std::chrono::duration<double>(clock::now() - t0).count();
    }
    dbcache::clearClassSchemas();
    perRegistration(state, seconds);
}
BENCHMARK(RegisterAndFinalise);

// The user's property table under the base's hooks.
class GenericUser : public dbcache::NodetypeSchema {
  public:
    GenericUser() : NodetypeSchema(kGenericType, classid::View) {
        for (std::span<const schemas::Row> rows : schemas::classesByNodetype()) {
            if (rows.front().nodeType != kUserType) continue;
            for (const schemas::Row& row : rows)
                if (row.type == schemas::RowType::prop)
                    addProperty(schemas::makeProperty(row), row.subtype, row.marker == 1);
        }
    }
};

std::unique_ptr<dbcache::NodetypeSchema> genericUser() { return std::make_unique<GenericUser>(); }

// The server's classes with the generic one in the place of the view class,
// whose node type it takes.
const std::vector<dbcache::ClassFactory>& factories() {
    static const std::vector<dbcache::ClassFactory> all = [] {
        std::vector<dbcache::ClassFactory> out;
        for (dbcache::ClassFactory factory : schemas::classFactories())
            if (factory()->nodeType() != kGenericType) out.push_back(factory);
        out.push_back(&genericUser);
        return out;
    }();
    return all;
}

tql::version_t nextVersion() {
    static int64_t n = 0;
    return {13, ++n};
}

NodeId create(NodeId parent, uint32_t tqlClass, const tql::property_vector& given) {
    NodeId id = dbtest::freshId();
    dbtest::resolver().getHandler(parent)->tqlCreate(mdb::toId(id), tqlClass, nextVersion(), given,
                                                     0);
    return id;
}

tql::property_vector userValues(uint32_t k) {
    tql::property_vector v;
    v.push_back(tql::property_string_t::create(kName, "user" + std::to_string(k)));
    v.push_back(tql::property_string_t::create(kRealName, "Operations desk"));
    v.push_back(tql::property_string_t::create(kPassword, "5f4dcc3b5aa765d61d8327deb882cf99"));
    return v;
}

void createAndEncode(NodeId domain, uint32_t tqlClass, uint32_t k) {
    NodeId id = create(domain, tqlClass, userValues(k));
    tql::select_node_t step;
    step.flags = 2;
    tql::property_map map;
    dbtest::resolver().getHandler(id)->tqlEncode(step, map);
    benchmark::DoNotOptimize(map);
}

NodeId freshDomain(const char* stem) {
    static int n = 0;
    tql::property_vector v;
    v.push_back(tql::property_string_t::create(kName, stem + std::to_string(++n)));
    return create(dbcache::kRootId, classid::Domain, v);
}

void UserBesideGeneric(benchmark::State& state) {
    setLogMask(0);
    dbtest::openFixtureDatabase(kJournalBlocks);
    dbtest::openHandlerWorld(factories());
    tsdb::time_series_layout_t incident;
    incident.data_type = 4;
    incident.levels.push_back({});
    dbcache::standardLayouts().incident = incident;
    double oursSeconds = 0, genericSeconds = 0;
    uint32_t k = 0;
    for (auto _ : state) {
        // Each turn below domains of its own, so that the siblings every
        // create compares its key with stay as few.
        const NodeId users = freshDomain("users");
        const NodeId generic = freshDomain("generic");
        auto t0 = clock::now();
        for (uint32_t i = 0; i < kTurn; ++i) createAndEncode(users, classid::User, k + i);
        auto t1 = clock::now();
        for (uint32_t i = 0; i < kTurn; ++i) createAndEncode(generic, classid::View, k + i);
        auto t2 = clock::now();
        k += kTurn;
        oursSeconds += std::chrono::duration<double>(t1 - t0).count();
        genericSeconds += std::chrono::duration<double>(t2 - t1).count();
        dbtest::serverPort().createdSeries.clear();
        dbtest::serverPort().createdLayouts.clear();
    }
    double n = double(state.iterations()) * kTurn;
    state.counters["user_us"] = oursSeconds / n * 1e6;
    state.counters["generic_us"] = genericSeconds / n * 1e6;
    state.counters["ratio"] = oursSeconds / genericSeconds;
}
BENCHMARK(UserBesideGeneric);

}  // namespace

BENCHMARK_MAIN();
