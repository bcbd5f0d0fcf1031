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

#include "bench/alert/composer_world.h"
#include "common/class_names.h"
#include "common/logging.h"
#include "common/units.h"
#include "common/utime.h"
#include "server/alert/composer.h"
#include "server/alert/script_environment.h"
#include "server/alert/sms_body.h"
#include "server/alert/trees.h"
#include "server/tsdb/store/empty_store.h"
#include "tql/property_helpers.h"
#include "tql/subscriber.h"

namespace {

namespace cp = alert::cprop;
constexpr int kChecks = 50;
constexpr int kMessages = 1000;

// One minute above the warning limit in each check's series.
std::vector<std::unique_ptr<tsdb::data_interval_continuous_t>> lastMinute() {
    std::vector<std::unique_ptr<tsdb::data_interval_continuous_t>> minute;
    auto i = std::make_unique<tsdb::data_interval_continuous_t>();
    i->start = utime_now().sec - 60;
    i->end = i->start + 60;
    i->min = i->avg = i->max = 95;
    i->ngood = 1;
    minute.push_back(std::move(i));
    return minute;
}

// An SMS path.
tql::property_vector smsPath() {
    tql::property_vector p;
    addEnumProperty(p, 1200, 1, 0x10001);
    appendStringProperty(p, cp::destination, "5551234@sms.example.invalid");
    return p;
}

struct World : alertbench::ComposerWorld {
    World() : ComposerWorld(kChecks, lastMinute, smsPath()) {}
};

World& world() {
    static World w;
    return w;
}

const tql::id_t& checkOf(World& w, int k) { return w.checkOf(k); }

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
