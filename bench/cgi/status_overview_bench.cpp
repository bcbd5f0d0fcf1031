// The status overview of a large domain beside the parsing of its replies,
// in the same run:
//
//   OverviewPage    page 1.1 of a domain of 500 nodes, each with its status
//                   object, from canned replies on a scripted session: the
//                   two selects, the rows and the written HTML, beside
//   ParseReplies    the same two replies sent, read and decoded into result
//                   objects alone                  target <= 3 x baseline
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "bench/cgi/page_script.h"
#include "cgi/query_requests.h"
#include "cgi/runtime.h"
#include "cgi/sitemap.h"
#include "cgi/status/overview.h"
#include "cgi/style.h"
#include "protocol/messages_query.h"
#include "tests/cgi/memory_peer.h"
#include "tests/cgi/object_builder.h"

namespace {

// Each pass asks a scripted session for a domain tree and works on the canned replies, once as a
// rendered page and once as decoded objects alone. The tree comes from domainReply, which the
// Script template takes as its argument. One static Script serves both benchmarks, so its session
// state carries over from one to the next. Queueing the replies and the closing call to
// peer.sent() happen with the clock stopped, leaving only the request, the decoding and the page
// work in the measured time.
constexpr int kNodes = 500;

test::O domainReply() {
    test::O main("Domain", "1.2");
    main.text("treeLabel", "Main").text("name", "Main");
    for (int i = 0; i < kNodes; ++i) {
        const std::string id = "1." + std::to_string(1000 + i);
        test::O node("Node", id);
        node.text("treeLabel", "node-" + std::to_string(i)).text("name", "node" + std::to_string(i));
        node.text("label", "Node " + std::to_string(i)).text("infoUrl", "http://info.example/" + id);
        node.ids("nodeClasses", {});
        if (i % 10 == 0) node.text("comment", "Rack " + std::to_string(i / 10));
        test::O status("StatusInfo", "");
        // The network state cycles through 1 to 13, so node 12 gets 13 and node 13 starts again at
        // 1; checkin and system stay the same for all nodes.
        status.enumeration("network", 0x10005, 1 + i % 13)
            .enumeration("checkin", 0x10005, 1)
            .enumeration("system", 0x10005, 12);
        // The status has to be complete before this move, and the node before the next one, since
        // neither builder is used again after it is handed to its parent.
        node.child(std::move(status));
        main.child(std::move(node));
    }
    test::O status("StatusInfo", "");
    status.enumeration("network", 0x10005, 1).enumeration("checkin", 0x10005, 1);
    status.enumeration("system", 0x10005, 1);
    main.child(std::move(status));
    return main;
}

using Script = benchpage::Script<domainReply>;

Script& script() {
    static Script s;
    return s;
}

void OverviewPage(benchmark::State& state) {
    const cgi::pagepath current = cgi::pagepath::fromQuery("path=1.1");
    for (auto _ : state) {
        state.PauseTiming();
        script().queue();
        state.ResumeTiming();
        cgi::content* page = cgi::status::status_overview(current);
        std::ostringstream out;
        cgi::RenderState render{cgi::kBodyPass, 0, false, 0};
        // Just the body pass is rendered, into a stream made anew for each pass so that the text
        // doesn't pile up.
        page->render(out, render, cgi::kNormalStyle);
        benchmark::DoNotOptimize(out.str().size());
        state.PauseTiming();
        script().peer.sent();
        state.ResumeTiming();
    }
}
BENCHMARK(OverviewPage)->Unit(benchmark::kMillisecond);

void ParseReplies(benchmark::State& state) {
    comquery::Session& session = *script().peer.session;
    // The query text is built once, ahead of the loop, so composing it doesn't count towards the
    // baseline.
    const std::string query = cgi::status::overview_query(cgi::pagepath::fromQuery("path=1.1"), "1.2");
    for (auto _ : state) {
        state.PauseTiming();
        script().queue();
        state.ResumeTiming();
        auto* overview = new tqlquery::Select("1.2", query, 0u);
        auto* classes = new tqlquery::Select("1.1", "Domain* > NodeClass", 0u);
        // Both selects go out before either reply is awaited.
        session.send(*overview);
        session.send(*classes);
        session.await(*overview);
        session.await(*classes);
        // The results are read before release(), which gives up this function's hold on the
        // selects.
        benchmark::DoNotOptimize(overview->results().size());
        overview->release();
        classes->release();
        state.PauseTiming();
        script().peer.sent();
        state.ResumeTiming();
    }
}
BENCHMARK(ParseReplies)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
