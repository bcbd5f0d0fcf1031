// The report e-mail of an instance with 20 graphs, each a day of 60-s
// samples, over a database link of the benchmark's own:
//   BM_DrawGraphs  the 20 graphs drawn alone: their series added to a graph
//                  of the report period, drawn and written as PNG
//   BM_ComposeMail the whole message written: plain text, HTML page,
//                  pictures and the 20 graphs as PNG parts in base64
//                  (target: within 1.5x of BM_DrawGraphs)
#include <benchmark/benchmark.h>

#include <fstream>
#include <ostream>
#include <streambuf>

#include "bench/mdb/bench_dir.h"
#include "common/class_names.h"
#include "common/logging.h"
#include "render/grapher/gd_canvas.h"
#include "server/report/report_mail.h"

namespace {

constexpr int kGraphs = 20;
constexpr int64_t kStart = 1767225600;
// The ids need only differ from each other and from those of the graphs, which Store numbers from
// 100 to 119.
const tql::id_t kReport{1, 5}, kInstance{1, 6}, kFolder{1, 7};

// Swallows the message without storing it, so that composing and encoding are measured but not the
// output. Having no buffer area, it receives single characters in overflow and blocks in xsputn,
// and both report success, so the stream never enters a failed state.
class NullBuffer : public std::streambuf {
  protected:
    // Returning c means success unless c is EOF. The stream passes characters as unsigned values,
    // so a byte 0xff arrives as 255 and is not mistaken for EOF.
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

tql::property_ptr text(uint32_t p, const std::string& v) {
    return tql::property_string_t::create(p, v);
}

// The instance, its folder and the folder's graphs, answered by class.
struct Store {
    // Stands in for the database with two callbacks: link.select answers for objects and
    // source.getData for samples. Since source points to the link member and getData captures
    // this, a Store must stay where it was built and not be copied or moved.
    tqlutil::dbms_link link;
    reporter::ResultSource source;
    tsdb::interval_vector day;

    Store() {
        // A day in steps of 60 s gives 1440 samples, each starting where the one before it ends.
        for (int64_t t = kStart; t < kStart + 86400; t += 60) {
            auto c = std::make_unique<tsdb::data_interval_continuous_t>();
            c->start = t;
            c->end = t + 60;
            c->min = 1;
            c->avg = static_cast<float>(2 + t % 5);
            c->max = 9;
            c->ngood = 1;
            day.emplace_back(std::move(c));
        }
        link.select = [](const dbms::Tql_Select_Data& s) {
            dbms::Return_Tql_Select_Data reply;
            auto o = std::make_unique<tql::select_result_t>();
            o->class_ = s.pattern->class_;
            // The reply is one object of the class asked for, under the first requested id, so
            // root_ids must not be empty. A class that no branch below handles comes back without
            // properties.
            o->id = s.root_ids.front();
            if (o->class_ == classid::ClusterInfo) {
                o->properties[1906] = text(1906, "Kelvun");
            } else if (o->class_ == classid::Report) {
                o->properties[51] = text(51, "daily");
            } else if (o->class_ == classid::ReportInstance) {
                o->properties[51] = text(51, "Daily servers");
                o->properties[305] = tql::property_date_t::create(305, kStart);
                o->properties[306] = tql::property_date_t::create(306, 86400);
                o->properties[2200] = tql::property_uint_t::create(2200, 3);
                // The folder is attached only if the pattern asks for something below the
                // instance; otherwise the reply holds the instance's own properties alone.
                if (!s.pattern->next.empty()) {
                    auto f = std::make_unique<tql::select_result_t>();
                    f->class_ = classid::ReportResultFolder;
                    f->id = kFolder;
                    f->properties[340] = std::make_unique<tql::property_enum_t>(340, 1, 0x10015);
                    f->properties[51] = text(51, "web1");
                    f->properties[2200] = tql::property_uint_t::create(2200, 1);
                    o->children.emplace_back(std::move(f));
                }
            } else if (o->class_ == classid::ReportResultFolder && s.pattern->next.size() > 1) {
                // Graphs are listed only for a pattern with more than one branch below the folder.
                // A narrower query gets the folder without children.
                for (int i = 0; i < kGraphs; ++i) {
                    auto g = std::make_unique<tql::select_result_t>();
                    g->class_ = classid::ReportResultGraph;
                    g->id = {1, static_cast<uint32_t>(100 + i)};
                    g->properties[51] = text(51, "Statistics");
                    g->properties[2200] = tql::property_uint_t::create(2200, 10 + i);
                    g->properties[3002] = tql::property_boolean_t::create(3002, true);
                    g->properties[3003] = tql::property_boolean_t::create(3003, false);
                    g->properties[3006] = tql::property_boolean_t::create(3006, false);
                    o->children.emplace_back(std::move(g));
                }
            }
            reply.res.emplace_back(std::move(o));
            return reply;
        };
        source.link = &link;
        // The request is not looked at: every graph gets the same whole day of samples, so all 20
        // cost the same to fetch.
        source.getData = [this](const dbms::TSDB_Get_Data_Data&) {
            dbms::Return_TSDB_Get_Data_Data reply;
            reply.data_type = 5;
            reply.data = day;
            return reply;
        };
    }
};

void BM_DrawGraphs(benchmark::State& state) {
    setLogMask(0);
    Store store;
    reporter::ServerReportInstance instance(store.source, kInstance);
    std::vector<std::unique_ptr<report::ReportFolderContent>> top, items;
    // Folder and graphs are looked up before the loop, which leaves adding the series, drawing and
    // encoding to be timed.
    instance.contents(top);
    // The cast is unchecked and relies on Store answering with a folder here, as the one in the
    // loop relies on graphs. An empty list makes at(0) throw.
    static_cast<report::ReportFolder&>(*top.at(0)).contents(items);
    size_t bytes = 0;
    for (auto _ : state) {
        for (auto& item : items) {
            grapher::Graph g(grapher::Graph::CARTESIAN, kStart, kStart + 86400);
            static_cast<report::ReportGraph&>(*item).addDatasetTo(g);
            grapher::GDCanvasFactory factory;
            g.draw(factory, TimeZone(0), nullptr);
            // Adding up the sizes gives each encoded picture a use, and DoNotOptimize keeps the
            // sum alive after the loop.
            bytes += factory.getGDCanvas()->pngData().size();
        }
    }
    benchmark::DoNotOptimize(bytes);
    // Each pass draws all 20 graphs, so 3 passes count as 60 before the division by time.
    state.counters["graphs_per_s"] =
        benchmark::Counter(double(state.iterations()) * kGraphs, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DrawGraphs)->Unit(benchmark::kMillisecond);

void BM_ComposeMail(benchmark::State& state) {
    setLogMask(0);
    Store store;
    control::Server_Configuration_Fields config;
    reporter::Generation incidents(store.link, config);
    // Records handed to append are dropped, so nothing is stored.
    incidents.append = [](const dbms::TSDB_Append_Data_Record_Data&) {};
    // The style sheet and the report logo the page shows.
    mdbbench::BenchDir dir("report-mail-bench");
    // Both streams are temporaries that close at the end of their statement, so the files are
    // complete on disk before any mail is composed.
    std::ofstream((dir.path / "kelvun.css").string()) << ".report { color: black; }\n";
    // The logo is the 8-byte PNG signature and 4000 filler bytes, 4008 in all: enough to be
    // attached, but not a picture that could be decoded.
    std::ofstream((dir.path / "report_logo.png").string(), std::ios::binary)
        << std::string("\x89PNG\r\n\x1a\n", 8) << std::string(4000, 'x');
    // Must be set before ReportMail is constructed with config.
    config.resource_directory = dir.path.string();
    reporter::ReportMail mail(store.link, store.source, config, incidents);
    NullBuffer null;
    std::ostream out(&null);
    // Takes the place of sending: the message is written in full to the null stream, and true with
    // no refusals added reports a delivery that succeeded. The lambda holds out by reference, so
    // out and its buffer must last as long as mail is used.
    mail.deliver = [&out](email::Message& m, std::vector<SmtpRefusal>&, bool&) {
        m.write(out);
        return true;
    };
    for (auto _ : state) mail.mail_report({"ops@example.org"}, kInstance, kReport);
    state.counters["graphs_per_s"] =
        benchmark::Counter(double(state.iterations()) * kGraphs, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ComposeMail)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
