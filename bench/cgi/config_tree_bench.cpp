// The configuration tree of a large domain beside a plain table of the same
// rows, in the same run:
//
//   ConfigTreePage  page 1.2 of a domain with 2000 children (nodes, users,
//                   groups and reports) from canned replies on a scripted
//                   session: both selects, the rows with their check boxes
//                   and links, and the written HTML, beside
//   PlainTable      a cgi::tabular of the same 2000 labels, each row with
//                   its three links ("[Edit]", "[Copy]", "[Delete]"),
//                   built and written            target <= 3 x baseline
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "bench/cgi/page_script.h"
#include "cgi/config/config_pages.h"
#include "cgi/runtime.h"
#include "cgi/sitemap.h"
#include "cgi/style.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "protocol/messages_query.h"
#include "tests/cgi/memory_peer.h"
#include "tests/cgi/object_builder.h"

namespace {

constexpr int kChildren = 2000;

const char* kindOf(int i) {
    static const char* const kinds[] = {"Node", "Node", "User", "AlertGroup", "Report"};
    return kinds[i % 5];
}

std::string labelOf(int i) { return "child-" + std::to_string(i); }

test::O domainReply() {
    test::O main("Domain", "1.2");
    main.text("treeLabel", "Main");
    for (int i = 0; i < kChildren; ++i) {
        test::O child(kindOf(i), "1." + std::to_string(1000 + i));
        child.text("treeLabel", labelOf(i));
        if (std::string(kindOf(i)) == "Node") child.ids("nodeClasses", {}).ids("dependsOn", {});
        main.child(std::move(child));
    }
    return main;
}

using Script = benchpage::Script<domainReply>;

Script& script() {
    static Script s;
    return s;
}

std::size_t write(cgi::content* page) {
    std::ostringstream out;
    cgi::RenderState render{cgi::kBodyPass, 0, false, 0};
    page->render(out, render, cgi::kNormalStyle);
    return out.str().size();
}

void ConfigTreePage(benchmark::State& state) {
    const cgi::pagepath current = cgi::pagepath::fromQuery("path=1.2");
    for (auto _ : state) {
        state.PauseTiming();
        script().queue();
        state.ResumeTiming();
        benchmark::DoNotOptimize(write(config::configuration_tree(current)));
        state.PauseTiming();
        script().peer.sent();
        state.ResumeTiming();
    }
}
BENCHMARK(ConfigTreePage)->Unit(benchmark::kMillisecond);

void PlainTable(benchmark::State& state) {
    const cgi::pagepath current = cgi::pagepath::fromQuery("path=1.2");
    for (auto _ : state) {
        auto* table = new cgi::tabular(false, "");
        for (int i = 0; i < kChildren; ++i) {
            const std::string id = "1." + std::to_string(1000 + i);
            table->newLine();
            table->add(new cgi::textfield(labelOf(i)));
            auto* links = new cgi::joined();
            const std::pair<const char*, const char*> actions[] = {
                {"1.2.2.4", "[Edit]"}, {"1.2.2.5", "[Copy]"}, {"1.2.2.3", "[Delete]"}};
            for (const auto& [page, label] : actions) {
                cgi::pagepath target(page, current);
                target.setParameter("node", id);
                links->add(new cgi::link(target, new cgi::textfield(label)));
            }
            table->add(links);
        }
        benchmark::DoNotOptimize(write(table));
    }
}
BENCHMARK(PlainTable)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
