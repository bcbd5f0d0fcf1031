// Agent checks: the labels made from the names of their groups, and the
// life of a check through the object model with its series in the fake
// kelvun-tsdb.
//
//   NameListFormat      the default format over four names: one label per
//                       iteration
//   ActivateDeactivate  one activation and one deactivation of a check:
//                       a series made and deleted through the server port
//   EditActive          two description edits of an active check, the
//                       same writes without series, for the split
//   CreateInactive      creating an inactive check below a group (no
//                       series), last: the groups it fills stay
//
// The counter port_us_per_op is the time the two series requests spend in
// the server port per iteration; the rest is the object model's.
//
// Target: formatting under 2 us per label.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/logging.h"
#include "common/units.h"
#include "server/database/dbcache/name_list.h"
#include "server/database/dbcache/standard_layouts.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/schemas/check_parents.h"
#include "tests/server/database/schemas/world.h"

namespace {

using clock = std::chrono::steady_clock;
using schematest::NodeId;

constexpr uint32_t kActive = 502;
constexpr uint32_t kCheckType = 513;
constexpr uint32_t kAgentId = 520;
constexpr uint32_t kDescriptionGood = 521;
constexpr uint32_t kUnit = 2300;
constexpr uint32_t kAgentType = 0x10012;

// The fake kelvun-tsdb, timed.
class TimedPort : public dbtest::FakeServerPort {
  public:
    uint32_t createTimeseries(const tsdb::time_series_layout_t& layout) override {
        const auto start = clock::now();
        uint32_t series = FakeServerPort::createTimeseries(layout);
        spent += clock::now() - start;
        createdLayouts.clear();
        return series;
    }
    void deleteTimeseries(uint32_t series) override {
        const auto start = clock::now();
        FakeServerPort::deleteTimeseries(series);
        spent += clock::now() - start;
        syncDeletedSeries.clear();
    }
    clock::duration spent{};
};

tql::property_vector check(const std::string& agentId, bool active) {
    const std::string unit = units::Unit(std::string("ms")).toBlob();
    return schematest::values(
        {schematest::text(kAgentId, agentId), schematest::text(schematest::kName, agentId),
         schematest::enumeration(kCheckType, 0, kAgentType), schematest::flag(kActive, active),
         tql::property_blob_t::create(kUnit, tql::blob_t(unit.begin(), unit.end()))});
}

struct World {
    schematest::CheckParents parents;
    // The two checks of the lifecycle benchmarks, alone in their group.
    NodeId toggled;
    NodeId edited;
    TimedPort port;
};

// New checks go into groups of at most this many, so that the key check
// among siblings stays as a node's would.
constexpr int kChecksPerGroup = 20;

World& world() {
    static World* w = [] {
        auto* out = new World;
        out->parents = schematest::openCheckParents();
        tsdb::time_series_layout_t continuous;
        continuous.data_type = 1;
        continuous.levels.push_back({});
        continuous.levels.back().entries = 100;
        dbcache::standardLayouts().continuous = continuous;
        NodeId group = schematest::agentGroup(out->parents, schematest::kNoGroup, "g", "G");
        dbcache::setServerPort(&out->port);
        out->toggled = schematest::create(group, classid::Check, check("toggled", false));
        out->edited = schematest::create(group, classid::Check, check("edited", true));
        return out;
    }();
    return *w;
}

void NameListFormat(benchmark::State& state) {
    const std::vector<std::string> names = {"Disks", "C:", "Partitions", "free space"};
    std::string out;
    for (auto _ : state) {
        dbcache::formatNameList(out, dbcache::kDefaultNameFormat, names);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(NameListFormat);

void ActivateDeactivate(benchmark::State& state) {
    World& w = world();
    const NodeId id = w.toggled;
    w.port.spent = {};
    for (auto _ : state) {
        schematest::update(id, schematest::values({schematest::flag(kActive, true)}));
        schematest::update(id, schematest::values({schematest::flag(kActive, false)}));
    }
    state.counters["port_us_per_op"] =
        std::chrono::duration<double, std::micro>(w.port.spent).count() /
        double(state.iterations());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ActivateDeactivate);

void EditActive(benchmark::State& state) {
    World& w = world();
    const NodeId id = w.edited;
    for (auto _ : state) {
        schematest::update(id, schematest::values({schematest::text(kDescriptionGood, "a")}));
        schematest::update(id, schematest::values({schematest::text(kDescriptionGood, "b")}));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EditActive);

void CreateInactive(benchmark::State& state) {
    World& w = world();
    static int n = 0;
    static NodeId group;
    for (auto _ : state) {
        if (n % kChecksPerGroup == 0) {
            state.PauseTiming();
            group = schematest::agentGroup(w.parents, schematest::kNoGroup, "g" + std::to_string(n),
                                           "G");
            state.ResumeTiming();
        }
        schematest::create(group, classid::Check, check("c" + std::to_string(++n), false));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CreateInactive);

}  // namespace

BENCHMARK_MAIN();
