// The status lines of a graphical view (1.3.14.1) beside a plain walk of the
// same answers, in the same run:
//
//   StatusLines500  graphicalViewData over a recorded view of 500 nodes
//                   whose objects lie in ten domains of 50 nodes: the
//                   view's select, the status select, each node's object
//                   found in the tree, its status, colour and word, and the
//                   lines written, beside
//   PlainLines500   the same two answers read, the tree walked once into a
//                   map by id, and the same lines written with snprintf
//                                                  target <= 3 x baseline
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unordered_map>

#include "bench/cgi/page_script.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_requests.h"
#include "cgi/runtime.h"
#include "cgi/sitemap.h"
#include "cgi/style.h"
#include "cgi/views/graphical_view_display.h"
#include "cgi/widgets/content.h"
#include "cgi/widgets/page.h"
#include "protocol/messages_query.h"
#include "tests/cgi/memory_peer.h"
#include "tests/cgi/object_builder.h"

namespace {

// Times two ways of writing the status lines of one view, both fed by the same pair of prepared
// answers. Script::queue() lays out the view's answer and then the status answer under the next
// two serials, so a round has to send its view select first and its status select second. The two
// answers fit together through nodeId(): the view's entries name nodes that hang in the status
// tree. Queueing is done with the timer paused, and both benchmarks report the size of their text
// as a counter.
constexpr int kDomains = 10;
constexpr int kNodesPerDomain = 50;
constexpr int kEntries = kDomains * kNodesPerDomain;
// Shared by the writing of "worst" in statusReply and its reading in PlainLines500, which must
// name the same type.
constexpr uint32_t kStatusType = 0x10005;

// Starting at 10000 keeps the nodes, 1.10000 to 1.10499, apart from the domains, 1.500 to 1.509.
std::string nodeId(int n) { return "1." + std::to_string(10000 + n); }

protocol::SelectResp* viewReply() {
    test::O view("GraphicalView", "1.20");
    view.version("4")
        .text("longLabel", "Map")
        .boolean("showPopupOnAlert", true)
        .boolean("showPopupOnWarning", true)
        .boolean("showPopupOnDowntime", false)
        .boolean("showPopupOnUnknown", false)
        .boolean("showPopupOnOK", false);
    for (int n = 0; n < kEntries; ++n) {
        test::O node("GraphicalViewNode", "1.20." + std::to_string(n));
        // The coordinates form a grid of 50 columns and 10 rows, 10 units apart: node 123 lies at
        // x = 10 * 23 = 230 and y = 10 * 2 = 20.
        node.ref("entry", nodeId(n))
            .enumeration("viewType", 0x1001D, 1)
            .null("nodeClasses", 8)
            .unsignedValue("xCoordinate", static_cast<uint32_t>(10 * (n % 50)))
            .unsignedValue("yCoordinate", static_cast<uint32_t>(10 * (n / 50)))
            .boolean("showLabel", true)
            .text("label", "");
        view.child(std::move(node));
    }
    auto* reply = new protocol::SelectResp;
    reply->objects.emplace_back(view.take());
    return reply;
}

// The tree is the top domain 1.2, ten domains, their nodes, and one StatusInfo under each node.
// PlainLines500 takes the first child of a node as its status, so nothing may be put ahead of it.
protocol::SelectResp* statusReply() {
    test::O top("Domain", "1.2");
    top.text("treeLabel", "Main").text("longLabel", "Main");
    for (int d = 0; d < kDomains; ++d) {
        test::O domain("Domain", "1." + std::to_string(500 + d));
        domain.text("treeLabel", "D" + std::to_string(d))
            .text("longLabel", "D" + std::to_string(d));
        for (int k = 0; k < kNodesPerDomain; ++k) {
            // Numbers run on across the domains: d = 2 and k = 23 give node 123, the same n as in
            // viewReply.
            const int n = d * kNodesPerDomain + k;
            test::O node("Node", nodeId(n));
            node.text("treeLabel", "n" + std::to_string(n))
                .text("longLabel", "n" + std::to_string(n));
            test::O info("StatusInfo");
            // The remainder runs through 0 to 13, the full index range of kColors and kWords; node
            // 123 gets 11.
            info.enumeration("worst", kStatusType, static_cast<uint32_t>(n % 14));
            node.child(std::move(info));
            domain.child(std::move(node));
        }
        top.child(std::move(domain));
    }
    auto* reply = new protocol::SelectResp;
    reply->objects.emplace_back(top.take());
    return reply;
}

struct Script : benchpage::ScriptedSession {
    void queue() {
        peer.answer(serial++, viewReply());
        peer.answer(serial++, statusReply());
    }
};

// One session serves both benchmarks, so the serials run on from one to the other instead of
// starting again.
Script& script() {
    static Script s;
    return s;
}

void StatusLines500(benchmark::State& state) {
    const cgi::pagepath path = cgi::pagepath::fromQuery("path=1.3.14.1&view=1.20");
    size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        script().queue();
        state.ResumeTiming();
        try {
            // The finished text arrives as a thrown ReplaceContent, not as a return value, so the
            // catch below is the normal way out.
            cgi::views::graphicalViewData(path, true);
        } catch (const cgi::ReplaceContent& answer) {
            // The cast is unchecked and relies on the widget being a BodyRaw. Without a throw,
            // bytes would keep the value of the round before, or 0 in the first.
            bytes = static_cast<cgi::BodyRaw*>(answer.widget)->text().size();
        }
        benchmark::DoNotOptimize(bytes);
        state.PauseTiming();
        script().peer.sent();
        state.ResumeTiming();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(StatusLines500)->Unit(benchmark::kMillisecond);

// Indexed by the status number, in step with kWords: 12 is yellow and Warning, 13 is red and
// Alert.
const char* const kColors[] = {"grey", "green", "green", "green", "grey", "grey",   "grey",
                               "grey", "grey",  "grey",  "grey",  "grey", "yellow", "red"};
const char* const kWords[] = {"Unknown", "OK",       "Downtime", "OK",       "Downtime",
                              "Unknown", "Downtime", "Downtime", "Downtime", "Downtime",
                              "Unknown", "Unknown",  "Warning",  "Alert"};

// Walks the tree depth first, a parent ahead of its children. emplace leaves an existing entry
// alone, so the first object met under an id is kept. The map borrows its pointers from the tree
// and may be used only while that tree exists.
void index(std::unordered_map<std::string, const tqlquery::Object*>& byId,
           const tqlquery::Object& object) {
    byId.emplace(object.id(), &object);
    for (const auto& child : object.children()) index(byId, *child);
}

void PlainLines500(benchmark::State& state) {
    comquery::Session& session = *script().peer.session;
    size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        script().queue();
        state.ResumeTiming();
        auto* view = new tqlquery::Select("1.20", ".$! > GraphicalViewNode!", 0u);
        session.send(*view);
        session.await(*view);
        // The set opens with the top domain's id, so each entry can be added with a leading comma
        // and no special first case: "1.2","1.10000","1.10001" and so on.
        std::string text = ".*[treeLabel, longLabel] > .$[treeLabel, longLabel] { id in { \"1.2\"";
        for (const auto& node : view->find_result("1.20").children()) {
            text += ",\"" + node->get_object("entry") + "\"";
        }
        text += " } } > (StatusInfo! | ScoreInfo! | CheckSummary! | ActionConnection)";
        auto* status = new tqlquery::Select("1.2", text, 0u);
        session.send(*status);
        session.await(*status);
        std::unordered_map<std::string, const tqlquery::Object*> byId;
        index(byId, status->find_result("1.2"));
        std::string answer = "i id color status shortstatus x y\n";
        // snprintf cuts off what does not fit; the lines here stay under 50 characters.
        char line[160];
        int n = 0;
        for (const auto& node : view->find_result("1.20").children()) {
            // Counted ahead of the lookup, so a node keeps its position in the view as its number
            // even when an earlier entry was not found and got no line.
            ++n;
            const std::string entry = node->get_object("entry");
            const auto found = byId.find(entry);
            if (found == byId.end()) continue;
            // Needs a child under the found object and a value from 0 to 13, since s goes
            // unchecked into both tables; statusReply provides both.
            const auto s = found->second->children().front()->get_enum("worst", kStatusType);
            // Node 123 of the view is the 124th child and gives "124 1.10123 grey 11 Unknown 230
            // 20".
            std::snprintf(line, sizeof line, "%d %s %s %u %s %u %u\n", n, entry.c_str(), kColors[s],
                          s, kWords[s], node->get_unsigned("xCoordinate"),
                          node->get_unsigned("yCoordinate"));
            answer += line;
        }
        bytes = answer.size();
        benchmark::DoNotOptimize(answer);
        // Released after the lines are written, because byId and the loops above read objects held
        // by these two selects.
        view->release();
        status->release();
        state.PauseTiming();
        script().peer.sent();
        state.ResumeTiming();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(PlainLines500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
