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

#include "bench/alert/composer_world.h"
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
#include "tql/property_helpers.h"
#include "tql/subscriber.h"

namespace {

namespace cp = alert::cprop;
constexpr int kChecks = 100;
constexpr int kDay = 5, kWeek = 4, kMonth = 3;

// A day of five-minute intervals in each check's series.
std::vector<std::unique_ptr<tsdb::data_interval_continuous_t>> dayOfSamples() {
    std::vector<std::unique_ptr<tsdb::data_interval_continuous_t>> day;
    const int64_t first = utime_now().sec - 86400;
    for (int k = 0; k < 288; ++k) {
        auto i = std::make_unique<tsdb::data_interval_continuous_t>();
        i->start = first + 300 * k;
        i->end = i->start + 300;
        i->min = i->avg = i->max = float(50 + (k * 7) % 50);
        i->ngood = 1;
        day.push_back(std::move(i));
    }
    return day;
}

// An HTML mail path with the graphs of a day, a week and a month.
tql::property_vector mailPath() {
    tql::property_vector p;
    addEnumProperty(p, 1200, 0, 0x10001);
    appendStringProperty(p, cp::destination, "anna@example.invalid");
    addEnumProperty(p, cp::graphInterval1, kDay, 0x10019);
    addEnumProperty(p, cp::graphInterval2, kWeek, 0x10019);
    addEnumProperty(p, cp::graphInterval3, kMonth, 0x10019);
    addBooleanProperty(p, cp::includeActions, false);
    addBooleanProperty(p, cp::includeSummary, false);
    return p;
}

struct World : alertbench::ComposerWorld {
    World() : ComposerWorld(kChecks, dayOfSamples, mailPath()) {
        // The lamps and icons the mails embed: small stand-in files.
        resource::resources().setDirectory(d.dir());
        for (int i = 1; i < resource::kResourceCount; ++i)
            if (const char* f = resource::fileName(i)) std::ofstream(d.dir() + "/" + f) << "img";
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

const tql::id_t& checkOf(World& w, int k) { return w.checkOf(k); }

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
