// The statuses of box views beside a plain walk of the same answers, in the
// same run:
//
//   ViewStatuses   the view list's work over a recorded answer of 20 views
//                  of 100 entries each (2,000 entries): the entries gathered
//                  into their map, the one status select of all their
//                  objects sent, read and folded into each view's status
//                  and its counts by state, beside
//   PlainWalk      the same two answers read, and the entries and the
//                  status objects walked once counting states
//                                                  target <= 3 x baseline
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "bench/cgi/page_script.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_requests.h"
#include "cgi/runtime.h"
#include "cgi/sitemap.h"
#include "cgi/style.h"
#include "cgi/views/view_entries.h"
#include "protocol/messages_query.h"
#include "tests/cgi/memory_peer.h"
#include "tests/cgi/object_builder.h"

namespace {

// Each pass sends two selects over a scripted session: one for the views with their entries, then
// one for the statuses of the nodes those entries name. Both canned answers take their node ids
// from nodeId over the same ranges, which is what lets the second answer match the first.
// Script::queue stages the pair with the clock stopped, and the benchmark must then send its
// selects in the same order. The one Script instance is shared, so its serial runs on through all
// passes of both benchmarks.
constexpr int kViews = 20;
constexpr int kEntriesPerView = 100;
constexpr uint32_t kStatusType = 0x10005;

// Gives each pair of view and entry its own id as long as entry stays below kEntriesPerView: view
// 3, entry 7 gives 10000 + 300 + 7, so "1.10307". The ids run from 1.10000 to 1.11999, clear of
// the views' own 1.100 to 1.119.
std::string nodeId(int view, int entry) {
    return "1." + std::to_string(10000 + view * kEntriesPerView + entry);
}

test::O viewsReply() {
    test::O domain("Domain", "1.2");
    domain.text("treeLabel", "Main");
    for (int v = 0; v < kViews; ++v) {
        test::O view("View", "1." + std::to_string(100 + v));
        view.text("longLabel", "View " + std::to_string(v)).ref("owner", "1.3");
        for (int e = 0; e < kEntriesPerView; ++e) {
            test::O entry("ViewEntry", "1." + std::to_string(100 + v) + "." + std::to_string(e));
            entry.ref("entry", nodeId(v, e)).enumeration("viewType", 0x1001D, 1).null("nodeClasses", 8);
            view.child(std::move(entry));
        }
        domain.child(std::move(view));
    }
    return domain;
}

protocol::SelectResp* statusReply() {
    auto* reply = new protocol::SelectResp;
    for (int v = 0; v < kViews; ++v) {
        for (int e = 0; e < kEntriesPerView; ++e) {
            test::O node("Node", nodeId(v, e));
            test::O info("StatusInfo");
            // The sum of both indices shifts the cycle of 13 states by one from view to view: view
            // 2, entry 12 gives 1 + 14 % 13 = 2, while view 0, entry 12 gives 13.
            info.enumeration("worst", kStatusType, static_cast<uint32_t>(1 + (v + e) % 13));
            node.child(std::move(info));
            reply->objects.emplace_back(node.take());
        }
    }
    return reply;
}

struct Script : benchpage::ScriptedSession {
    // Uses up two serial numbers per call, views first and statuses second, so it has to run once
    // before each pass, and a pass has to send exactly two selects to stay in step.
    void queue() {
        auto* views = new protocol::SelectResp;
        views->objects.emplace_back(viewsReply().take());
        peer.answer(serial++, views);
        peer.answer(serial++, statusReply());
    }
};

Script& script() {
    static Script s;
    return s;
}

constexpr const char* kViewQuery =
    "Domain*[treeLabel] > (View$! > ViewEntry[entry, viewType, nodeClasses])";

void ViewStatuses(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        script().queue();
        state.ResumeTiming();
        OwnedSelect views = send_select("1.2", kViewQuery);
        await_select(*views);
        cgi::views::ViewEntryMap entries;
        // The entries must be gathered first, because fetchEntryStatuses takes from this map which
        // objects to ask for.
        cgi::views::collectViewEntries(entries, views->find_result("1.2"));
        cgi::views::EntryStatusMap statuses;
        cgi::views::fetchEntryStatuses(statuses, entries);
        int32_t worst = 0, ok = 0, warning = 0, alert = 0;
        for (int v = 0; v < kViews; ++v) {
            const std::string id = "1." + std::to_string(100 + v);
            worst = std::max(worst, cgi::views::viewStatus(id, entries, statuses));
            // The three counters are not reset between views, so they end up as totals over all
            // 20.
            cgi::views::countViewBoxStates(id, entries, statuses, ok, warning, alert);
        }
        // Summing the worst state and the counts makes every result of the pass observable. The
        // maps and the select are destroyed at the end of the loop body, after the clock resumes,
        // so their teardown is timed too.
        benchmark::DoNotOptimize(worst + ok + warning + alert);
        state.PauseTiming();
        script().peer.sent();
        state.ResumeTiming();
    }
}
BENCHMARK(ViewStatuses)->Unit(benchmark::kMillisecond);

void PlainWalk(benchmark::State& state) {
    comquery::Session& session = *script().peer.session;
    for (auto _ : state) {
        state.PauseTiming();
        script().queue();
        state.ResumeTiming();
        auto* views = new tqlquery::Select("1.2", kViewQuery, 0u);
        session.send(*views);
        session.await(*views);
        // A first walk counts the entries that hold a reference, just to size the vector below. In
        // the recorded answer all of them do, so it reserves 2,000 places and the second walk
        // causes no regrowth.
        int32_t entries = 0;
        for (const auto& view : views->find_result("1.2").children()) {
            for (const auto& entry : view->children()) entries += entry->is_null("entry") ? 0 : 1;
        }
        std::vector<std::string> roots;
        roots.reserve(static_cast<size_t>(entries));
        for (const auto& view : views->find_result("1.2").children()) {
            for (const auto& entry : view->children()) roots.push_back(entry->get_object("entry"));
        }
        auto* status = new tqlquery::Select(roots, ". > (StatusInfo[worst] | ScoreInfo[status])", 0u);
        session.send(*status);
        session.await(*status);
        std::map<int32_t, int32_t> counts;
        for (const auto& [id, object] : status->results()) {
            for (const auto& child : object->children()) {
                // The select also admits ScoreInfo children, but the canned answer holds only
                // StatusInfo, so reading "worst" from each child works here. The map ends with 13
                // keys, one per state.
                ++counts[static_cast<int32_t>(child->get_enum("worst", kStatusType))];
            }
        }
        benchmark::DoNotOptimize(counts.size());
        // The walks reach their objects through the selects, so both are released only once the
        // counting is over. This happens with the clock running, as the teardown in ViewStatuses
        // does.
        views->release();
        status->release();
        state.PauseTiming();
        script().peer.sent();
        state.ResumeTiming();
    }
}
BENCHMARK(PlainWalk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
