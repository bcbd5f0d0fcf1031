// Creating agents' checks through the database server's create handler, in
// this process, on the real classes, as the whole server's ramp makes them:
// per agent a node in one domain, its agent-check group and 50 active
// integer checks, each create a TQL_CREATE through ev_tql_create (creates
// grouped under one journal flush, as the server's loop groups them) and
// the turn's subscription work after it, under the front end's one
// subscription to every node's agent checks, whose patches are caught
// instead of sent (counted: one for each check and its group).
//
//   BM_CreateAgents/<agents>  16 agents made over a database that already
//                             holds <agents> agents (0, then 1100: 55,000
//                             checks, more objects than the cache
//                             holds, made before the clock runs):
//                             checks_per_s
//
// Target: at 1100 agents at least 90% of the rate at 0: the cost of a create
// must not grow with the number of objects.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "common/class_names.h"
#include "common/logging.h"
#include "common/units.h"
#include "queues/messages.h"
#include "server/database/dbcache/object_cache.h"
#include "server/database/dbcache/standard_layouts.h"
#include "server/database/dbms/subscription_update.h"
#include "server/database/dbms/tql_requests.h"
#include "server/database/mdb/object_ref.h"
#include "server/socketio/agent_checks.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/schemas/world.h"

namespace {

constexpr int kChecksPerAgent = 50;
constexpr int kAgentsTimed = 16;
constexpr queues::queue_t kFrontEnd = 5;
constexpr int64_t kSubscriptionSerial = 1;
constexpr uint32_t kActive = 502;
constexpr uint32_t kCheckType = 513;
constexpr uint32_t kAgentId = 520;
constexpr uint32_t kUnit = 2300;
constexpr uint32_t kAgentType = 0x10012;
constexpr uint32_t kIntegerCheck = 0;
constexpr uint32_t kAgentChecksGroup = 1;

struct World {
    schematest::NodeId domain;
    int agents = 0;
    uint64_t patches = 0;
    uint64_t refused = 0;
    std::string unit;
};

World& world() {
    static World* w = [] {
        auto* out = new World;
        setLogMask(0);
        out->domain = schematest::openSchemaWorld();
        // The server's default cache: 50,000 handlers, a quarter of them
        // for those entered once.
        dbcache::setCacheLimits(12500, 25000, 37500);
        tsdb::time_series_layout_t continuous;
        continuous.data_type = 1;
        continuous.levels.push_back({});
        continuous.levels.back().entries = 100;
        dbcache::standardLayouts().continuous = continuous;
        out->unit = units::Unit(std::string("ms")).toBlob();
        dbms::setMessageSink([out](const queues::event& e) {
            if (e.type == queues::RETURN_TQL_SELECT_PATCH) ++out->patches;
            if (e.type == queues::RETURN_TQL_CREATE &&
                static_cast<const queues::event_of<queues::RETURN_TQL_CREATE>&>(e).payload.status !=
                    0)
                ++out->refused;
        });
        queues::event_of<queues::TQL_SELECT> subscribe(kFrontEnd, kSubscriptionSerial,
                                                       socketio::agentChecksSelect("agentchecks"));
        dbms::ev_tql_select(subscribe);
        dbms::setGroupedCreates(true);
        return out;
    }();
    return *w;
}

// One create as the server's loop handles it: the handler, the turn's
// subscription work, and the group's flush when it is full.
tql::id_t create(const tql::id_t& parent, uint32_t classNumber, tql::property_vector values) {
    dbms::Tql_Create_Data r;
    r.parent_id = parent;
    r.new_id = mdb::toId(dbtest::freshId());
    r.class_ = classNumber;
    r.properties = std::move(values);
    queues::event_of<queues::TQL_CREATE> e(kFrontEnd, 2, std::move(r));
    dbms::ev_tql_create(e);
    dbms::tqlPeriodicUpdate(kFrontEnd, "");
    if (dbms::heldCreateAnswers() >= 256) dbms::releaseCreateAnswers();
    return e.payload.new_id;
}

void addAgent(World& w) {
    const std::string name = "agent" + std::to_string(w.agents++);
    const tql::id_t node = create(mdb::toId(w.domain), classid::Node,
                                  schematest::values({schematest::text(schematest::kName, name)}));
    tql::id_t checks = node;
    checks.push_back(kAgentChecksGroup);
    const tql::id_t group =
        create(checks, classid::CheckGroup,
               schematest::values({schematest::text(kAgentId, "load"),
                                   schematest::text(schematest::kName, "load")}));
    for (int k = 0; k < kChecksPerAgent; ++k) {
        const std::string id = "c" + std::to_string(k);
        create(
            group, classid::Check,
            schematest::values(
                {schematest::text(kAgentId, id), schematest::text(schematest::kName, id),
                 schematest::enumeration(kCheckType, kIntegerCheck, kAgentType),
                 schematest::flag(kActive, true),
                 tql::property_blob_t::create(kUnit, tql::blob_t(w.unit.begin(), w.unit.end()))}));
    }
}

void BM_CreateAgents(benchmark::State& state) {
    World& w = world();
    while (w.agents < state.range(0)) addAgent(w);
    dbms::releaseCreateAnswers();
    const uint64_t patches = w.patches;
    for (auto _ : state) addAgent(w);
    dbms::releaseCreateAnswers();
    const uint64_t checks = uint64_t(state.iterations()) * kChecksPerAgent;
    if (w.refused != 0) throw std::runtime_error("a create was refused");
    // A patch for each check and one for its group, which matches too.
    if (w.patches - patches != checks + uint64_t(state.iterations()))
        throw std::runtime_error("a patch is missing");
    state.counters["checks_per_s"] =
        benchmark::Counter(double(checks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CreateAgents)
    ->Arg(0)
    ->Arg(1100)
    ->ArgName("agents")
    ->Iterations(kAgentsTimed)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
