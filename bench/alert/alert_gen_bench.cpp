// HTML alert mails with three graphs each for 100 checks against the real
// kelvun-dbms and kelvun-tsdb, beside the bare TSDB_GET_DATA round trips of
// the same windows plus the draws of the same graphs in the same run.
// Target: the mails take at most 1.3 times that sum.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/logging.h"
#include "common/periods.h"
#include "common/resource.h"
#include "common/units.h"
#include "common/utime.h"
#include "render/grapher/gd_canvas.h"
#include "render/grapher/series_records.h"
#include "server/alert/alert_gen.h"
#include "server/alert/check_values.h"
#include "server/alert/composer.h"
#include "server/alert/trees.h"
#include "server/tsdb/store/empty_store.h"
#include "tests/server/database/dbms/dbms_harness.h"
#include "tql/property_helpers.h"
#include "tql/subscriber.h"

namespace {

namespace cp = alert::cprop;
constexpr int kChecks = 100;
constexpr int kDay = 5, kWeek = 4, kMonth = 3;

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
        // The lamps and icons the mails embed: small stand-in files.
        resource::resources().setDirectory(d.dir());
        for (int i = 1; i < resource::kResourceCount; ++i)
            if (const char* f = resource::fileName(i)) std::ofstream(d.dir() + "/" + f) << "img";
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
        composer->getData = [this](const dbms::TSDB_Get_Data_Data& r) {
            return d.request<queues::RETURN_TSDB_GET_DATA, queues::TSDB_GET_DATA>(++serial, r);
        };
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
            // A day of five-minute intervals.
            const int64_t first = utime_now().sec - 86400;
            for (int k = 0; k < 288; ++k) {
                auto i = std::make_unique<tsdb::data_interval_continuous_t>();
                i->start = first + 300 * k;
                i->end = i->start + 300;
                i->min = i->avg = i->max = float(50 + (k * 7) % 50);
                i->ngood = 1;
                put.payload.data.emplace_back(std::move(i));
            }
            d.send(put);
            if (d.reply<queues::RETURN_TSDB_PUT_DATA>(serial).status != 0)
                throw std::runtime_error("series not stored");
        }
        tql::property_vector u;
        appendStringProperty(u, 900, "Anna");
        appendStringProperty(u, 901, "secret");
        const tql::id_t user = named(customers, classid::User, "anna", std::move(u));
        tql::property_vector p;
        addEnumProperty(p, 1200, 0, 0x10001);
        appendStringProperty(p, cp::destination, "anna@example.invalid");
        addEnumProperty(p, cp::graphInterval1, kDay, 0x10019);
        addEnumProperty(p, cp::graphInterval2, kWeek, 0x10019);
        addEnumProperty(p, cp::graphInterval3, kMonth, 0x10019);
        addBooleanProperty(p, cp::includeActions, false);
        addBooleanProperty(p, cp::includeSummary, false);
        path = create(user, classid::AlertPath, std::move(p));
        if (path.empty() || checks.back().empty()) throw std::runtime_error("objects not made");
    }
};

World& world() {
    try {
        static World w;
        return w;
    } catch (const error::Exception& e) {
        throw std::runtime_error(e.text());
    }
}

const tql::id_t& checkOf(World& w, int k) { return w.checks[static_cast<size_t>(k % kChecks)]; }

void BM_HtmlMailsWithThreeGraphs(benchmark::State& state) {
    World& w = world();
    size_t bytes = 0;
    for (auto _ : state) {
        for (int k = 0; k < kChecks; ++k) {
            alert::NotificationEntry e;
            e.kind = 0;
            e.status = 0;  // the checks keep their first status
            e.object = checkOf(w, k);
            e.node = w.node;
            e.path = w.path;
            std::string subject, text, html;
            alert::ImageMap images;
            if (!alert::alert_gen(subject, text, html, images, e, 0, true, *w.composer))
                throw std::runtime_error("mail not made");
            if (images.count("graph3") == 0) throw std::runtime_error("graphs missing");
            bytes += html.size() + images.at("graph1").size();
        }
    }
    state.counters["bytes"] = double(bytes);
}

// The same windows read and drawn: for each check the three periods up to
// now, each one TSDB_GET_DATA and one draw of its series into a PNG.
void BM_BareReadsAndDraws(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        for (int k = 0; k < kChecks; ++k) {
            const int64_t now = utime_now().sec;
            for (int32_t period : {kDay, kWeek, kMonth}) {
                dbms::TSDB_Get_Data_Data r;
                r.id = checkOf(w, k);
                r.index_property = cp::tsdbIndex;
                r.start = now - period2time(period);
                r.end = now;
                r.count = 200;
                const dbms::Return_TSDB_Get_Data_Data reply = w.composer->getData(r);
                alert::IntervalList list;
                for (const auto& i : reply.data) list.push_back(i.get());
                std::vector<alert::ContinuousRecordA> records;
                alert::toContinuousRecords(list, records);
                grapher::Graph graph(grapher::Graph::CARTESIAN, r.start, r.end);
                grapher::DataSeries main;
                main.unit = units::Unit("%");
                grapher::findContiguous(main, records);
                graph.addContinuousGroup().push_back(grapher::ContinuousSeries{main, {}, ""});
                grapher::GDCanvasFactory factory;
                graph.draw(factory, TimeZone(TimeZone::OWN_ZONE), nullptr);
                benchmark::DoNotOptimize(factory.getGDCanvas()->pngData());
            }
        }
    }
}

BENCHMARK(BM_BareReadsAndDraws)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_HtmlMailsWithThreeGraphs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_BareReadsAndDraws)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_HtmlMailsWithThreeGraphs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
