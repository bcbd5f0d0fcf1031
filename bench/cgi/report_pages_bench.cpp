// The report pages' folder writer and value list reader beside plain
// loops over the same data, in the same run:
//
//   FolderRenderer   a recorded folder of 2,000 result items (named rows,
//                    one in five with a comment) written by the result
//                    viewer into its table and rendered, beside
//   PlainEscapes     the same names, texts and comments escaped into one
//                    string
//                                                  target <= 3 x baseline
//   DecodeList       10,000 encoded entries (with escaped full stops and
//                    backslashes) read back into a list, beside
//   PlainSplit       the same bytes split at every full stop
//                                                  target <= 2 x baseline
#include <benchmark/benchmark.h>

#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "cgi/reports/report_viewer.h"
#include "cgi/reports/value_list.h"
#include "cgi/runtime.h"
#include "cgi/sitemap.h"
#include "cgi/style.h"
#include "cgi/widgets/content.h"
#include "common/text_parse.h"
#include "render/kvml/kvml.h"
#include "tests/cgi/object_builder.h"

namespace {

constexpr int kItems = 2000;
constexpr int kEntries = 10000;

struct Folder {
    Folder() {
        cgi::setKeptParameterHook(cgi::sitemap_keep_parameters);
        cgi::presetStyle(cgi::kNormalStyle);
        test::O r("ReportInstance", "1.50");
        r.time("startTime", 1000).time("duration", 3600).time("generated", 9000);
        instance = std::make_unique<tqlquery::Object>(r.message());
        test::O f("ReportResultFolder", "1.51");
        f.text("name", "Europe & <Sales>").enumeration("folderType", 0x10015, 2);
        for (int i = 0; i < kItems; ++i) {
            test::O row("ReportResultRow", "1.51." + std::to_string(i));
            row.text("name", "Check \"" + std::to_string(i) + "\" <uptime>")
                .text("text", std::to_string(90 + i % 10) + ".5% & more")
                .unsignedValue("order", static_cast<uint32_t>(i))
                .null("originNode", 7);
            if (i % 5 == 0) row.text("comment", "Seen by ops <" + std::to_string(i) + ">");
            f.child(std::move(row));
        }
        folder = std::make_unique<tqlquery::Object>(f.message());
    }
    std::unique_ptr<tqlquery::Object> instance;
    std::unique_ptr<tqlquery::Object> folder;
};

Folder& recorded() {
    static Folder f;
    return f;
}

void FolderRenderer(benchmark::State& state) {
    Folder& f = recorded();
    const cgi::pagepath path =
        cgi::pagepath::fromQuery("path=1.1.8.1&report=1.40&reportresult=1.50");
    for (auto _ : state) {
        auto* viewer = new cgi::ReportDisplayer(path);
        viewer->showFolder(*viewer, *f.instance, *f.folder);
        std::ostringstream out;
        cgi::RenderState render;
        viewer->render(out, render, cgi::style());
        benchmark::DoNotOptimize(out.str().size());
    }
}
// Widgets live in the page's pool to the end of the process: a bounded
// number of pages.
BENCHMARK(FolderRenderer)->Unit(benchmark::kMillisecond)->Iterations(40);

void PlainEscapes(benchmark::State& state) {
    Folder& f = recorded();
    for (auto _ : state) {
        std::string out;
        for (const auto& row : f.folder->children()) {
            out += kvml::escapeHtml(row->get_text("name"));
            out += kvml::escapeHtml(row->get_text("text"));
            if (row->has("comment")) out += kvml::escapeHtml(row->get_text("comment"));
        }
        benchmark::DoNotOptimize(out.size());
    }
}
BENCHMARK(PlainEscapes)->Unit(benchmark::kMillisecond)->Iterations(40);

const std::string& encodedEntries() {
    static const std::string text = [] {
        std::list<std::string> values;
        for (int i = 0; i < kEntries; ++i)
            values.push_back("group" + std::to_string(i % 7) + ".check\\" + std::to_string(i));
        return encode_list(values);
    }();
    return text;
}

void DecodeList(benchmark::State& state) {
    const std::string& text = encodedEntries();
    for (auto _ : state) {
        std::list<std::string> out;
        decode_list(text, out);
        benchmark::DoNotOptimize(out.size());
    }
}
BENCHMARK(DecodeList)->Unit(benchmark::kMicrosecond);

void PlainSplit(benchmark::State& state) {
    const std::string& text = encodedEntries();
    for (auto _ : state) {
        std::vector<std::string> out;
        splitToVector(out, text, '.', false);
        benchmark::DoNotOptimize(out.size());
    }
}
BENCHMARK(PlainSplit)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
