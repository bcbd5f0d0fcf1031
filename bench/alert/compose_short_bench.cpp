// 1 000 SMS bodies and script environments for the checks of a fixture
// tree against the real kelvun-dbms, beside the bare round trips of the
// same requests in the same run (the target and recipient selects, the
// newest record of the check's series). Target: the composition takes at
// most 1.2 times the bare round trips.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/logging.h"
#include "common/units.h"
#include "common/utime.h"
#include "server/alert/composer.h"
#include "server/alert/script_environment.h"
#include "server/alert/sms_body.h"
#include "server/alert/trees.h"
#include "server/tsdb/store/empty_store.h"
#include "tests/server/database/dbms/dbms_harness.h"
#include "tql/property_helpers.h"
#include "tql/subscriber.h"

namespace {

namespace cp = alert::cprop;
constexpr int kChecks = 50;
constexpr int kMessages = 1000;

struct World {
    dbmstest::FakeDaemon d;
    int32_t serial = 0;
    tqlutil::dbms_link link;
    std::unique_ptr<alert::Composer> composer;
    tql::id_t node, path;
    std::vector<tql::id_t> checks;

    tql::id_t create(const tql::id_t& parent, uint32_t class_, tql::property_vector v) {
        return tqlutil::create(parent, class_, v, 0, link).new_id;
    }
    tql::id_t named(const tql::id_t& parent, uint32_t class_, const std::string& name,
                    tql::property_vector v = {}) {
        appendStringProperty(v, cp::name, name);
        return create(parent, class_, std::move(v));
    }
    tql::id_t agent(const tql::id_t& parent, uint32_t class_, const std::string& name,
                    tql::property_vector v = {}) {
        appendStringProperty(v, cp::agentId, name);
        return named(parent, class_, name, std::move(v));
    }

    World() {
        setLogMask(0);
        dbmstest::createEmptyDatabase(d.dbPath(), 4096, 4);
        d.config.log_mask = 0;
        d.tsdbProgram = "kelvun-tsdb";
        tsdb::createEmptyStore(d.config.dbms_tsdb_file_path, {1024, 2, 64}, 0x5eed);
        d.config.tsdb_buffer_entries = 64;
        d.config.tsdb_buffer_write_min = 16;
        d.config.tsdb_buffer_age_max = 600;
        d.config.tsdb_buffer_flush_batch = 8;
        d.start();
        if (!d.waitInitialized()) throw std::runtime_error("kelvun-dbms did not start");
        link.select = [this](const dbms::Tql_Select_Data& s) {
            return d.request<queues::RETURN_TQL_SELECT, queues::TQL_SELECT>(++serial, s);
        };
        link.create = [this](const dbms::Tql_Create_Data& c) {
            return d.request<queues::RETURN_TQL_CREATE, queues::TQL_CREATE>(++serial, c);
        };
        link.update = [this](const dbms::Tql_Update_Data& u) {
            return d.request<queues::RETURN_TQL_UPDATE, queues::TQL_UPDATE>(++serial, u);
        };
        composer = std::make_unique<alert::Composer>(link);
        composer->latest = [this](const dbms::TSDB_Get_Latest_Data_Record_Data& r) {
            return d.request<queues::RETURN_TSDB_GET_LATEST_DATA_RECORD,
                             queues::TSDB_GET_LATEST_DATA_RECORD>(++serial, r);
        };
        composer->version = "v.bench";
        composer->webinterfaceUrl = "http://kv/index.cgi";

        const tql::id_t root = tql::rootDomainId();
        const tql::id_t customers = named(root, classid::Domain, "Customers");
        const tql::id_t site = named(customers, classid::Domain, "Site1");
        tql::property_vector n;
        appendStringProperty(n, cp::label, "web01");
        n.emplace_back(tql::property_uint_t::create(cp::checkinFrequency, 60));
        node = named(site, classid::Node, "web01.example.com", std::move(n));
        // The agent checks of the node sit in its "agentchecks" group.
        auto groups = tql::select_node_t::create(classid::Node, 0);
        groups->addNext(
            tql::select_node_t::createWithProperties(classid::CheckGroup, {cp::siblingName}, 0));
        auto found = tqlutil::selectOne(node, std::move(groups), 0, link);
        tql::id_t agentGroup;
        if (found)
            for (const auto& g : found->children)
                if (alert::stringOr(*g, cp::siblingName) == "agentchecks") agentGroup = g->id;
        const tql::id_t outer = agent(agentGroup, classid::CheckGroup, "disk");
        const tql::id_t inner = agent(outer, classid::CheckGroup, "usage");
        const std::string unit = units::Unit("%").toBlob();
        for (int c = 0; c < kChecks; ++c) {
            tql::property_vector v;
            v.emplace_back(std::make_unique<tql::property_enum_t>(cp::checkType, 0, 0x10012));
            v.emplace_back(
                tql::property_blob_t::create(cp::unit, tql::blob_t(unit.begin(), unit.end())));
            addBooleanProperty(v, cp::active, true);
            checks.push_back(
                agent(inner, classid::Check, "check" + std::to_string(c), std::move(v)));
            auto made = tqlutil::getObject(checks.back(), classid::Check, link);
            if (!made) throw std::runtime_error("check not made");
            tql::property_vector limits;
            limits.emplace_back(tql::property_real_t::create(cp::warnIfAbove, 90));
            limits.emplace_back(tql::property_real_t::create(cp::alertIfAbove, 99));
            tqlutil::update(checks.back(), made->version, limits, 0, link);
            queues::event_of<queues::TSDB_PUT_DATA> put(dbmstest::kDbms, ++serial);
            put.payload.id = checks.back();
            put.payload.index_property = cp::tsdbIndex;
            put.payload.data_type = 5;
            auto i = std::make_unique<tsdb::data_interval_continuous_t>();
            i->start = utime_now().sec - 60;
            i->end = i->start + 60;
            i->min = i->avg = i->max = 95;
            i->ngood = 1;
            put.payload.data.emplace_back(std::move(i));
            d.send(put);
            if (d.reply<queues::RETURN_TSDB_PUT_DATA>(serial).status != 0)
                throw std::runtime_error("series not stored");
        }
        tql::property_vector u;
        appendStringProperty(u, 900, "Anna");
        appendStringProperty(u, 901, "secret");
        const tql::id_t user = named(customers, classid::User, "anna", std::move(u));
        tql::property_vector p;
        addEnumProperty(p, 1200, 1, 0x10001);
        appendStringProperty(p, cp::destination, "5551234@sms.example.invalid");
        path = create(user, classid::AlertPath, std::move(p));
        if (path.empty() || checks.back().empty()) throw std::runtime_error("objects not made");
    }
};

World& world() {
    static World w;
    return w;
}

const tql::id_t& checkOf(World& w, int k) { return w.checks[static_cast<size_t>(k % kChecks)]; }

void BM_SmsBodiesAndEnvironments(benchmark::State& state) {
    World& w = world();
    size_t bytes = 0;
    for (auto _ : state) {
        for (int k = 0; k < kMessages; ++k) {
            const tql::id_t& id = checkOf(w, k);
            auto target =
                tqlutil::selectOne(tql::rootDomainId(), alert::select_target(id), 0, w.link);
            auto rcpt =
                tqlutil::selectOne(tql::rootDomainId(), alert::select_recipient(w.path), 0, w.link);
            if (!target || !rcpt) throw std::runtime_error("trees not found");
            std::string text;
            alert::generate_sms_body(text, 0, *alert::findById(id, *target), *target, *rcpt, 138,
                                     true, *w.composer);
            alert::NotificationEntry e;
            e.kind = 0;
            e.status = 12;
            e.object = id;
            e.node = w.node;
            e.path = w.path;
            alert::Environment env;
            if (!alert::custom_alert_gen(env, e, *w.composer) ||
                env.count("KV_RESULT_PREF_VALUE") == 0)
                throw std::runtime_error("environment not made");
            if (text.find("Warn at: ") == std::string::npos) throw std::runtime_error("no value");
            bytes += text.size() + env.size();
        }
    }
    state.counters["bytes"] = double(bytes);
}

// The same requests: each message selects both trees and reads the newest
// value once for the body and once for the environment, which fetches the
// trees again.
void BM_BareRoundTrips(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        for (int k = 0; k < kMessages; ++k) {
            const tql::id_t& id = checkOf(w, k);
            for (int twice = 0; twice < 2; ++twice) {
                benchmark::DoNotOptimize(
                    tqlutil::selectOne(tql::rootDomainId(), alert::select_target(id), 0, w.link));
                benchmark::DoNotOptimize(tqlutil::selectOne(
                    tql::rootDomainId(), alert::select_recipient(w.path), 0, w.link));
                dbms::TSDB_Get_Latest_Data_Record_Data r;
                r.id = id;
                r.index_property = cp::tsdbIndex;
                benchmark::DoNotOptimize(w.composer->latest(r));
            }
        }
    }
}

BENCHMARK(BM_BareRoundTrips)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SmsBodiesAndEnvironments)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_BareRoundTrips)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SmsBodiesAndEnvironments)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
