// The MultiCheck series model and the node-class check picker beside bare
// depth-first visits of the same result trees, in the same run.
//
//   ExtractChecks      the checks of a series of 1 000 nested expressions
//                      (sums of a sum and a check, down to the last check)
//   ExtractBareVisit   the baseline: one visit of the same expressions
//                      reading their class and their terms or check
//                                              target: Extract <= 4 x this
//   PickerNames        the tree labels of a node-class configuration of
//                      500 objects (50 groups of 9 checks and the groups)
//                      resolved on the class's three nodes: the node and
//                      tree selects sent and read from a scripted peer,
//                      then every configuration object named
//   PickerBareVisit    the baseline: the same two selects sent and read on
//                      the same peer, then one visit of the configuration
//                      and of every node's tree reading the same
//                      properties                 target: Names <= 4 x this
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "cgi/nodeclass/hierarchy.h"
#include "cgi/nodeclass/multicheck/nodeclass_names.h"
#include "cgi/nodeclass/multicheck/series.h"
#include "cgi/runtime.h"
#include "cgi/style.h"
#include "protocol/messages_query.h"
#include "tests/cgi/memory_peer.h"
#include "tests/cgi/nodeclass/nodeclass_fixtures.h"
#include "tests/cgi/object_builder.h"

namespace {

using test::O;

constexpr int kExpressions = 1000;
constexpr int kGroups = 50;
constexpr int kChecksPerGroup = 9;
constexpr int kNodes = 3;

std::string sub(const std::string& parent, int i) { return parent + "." + std::to_string(i); }

// Expressions 1..1000 below series 1.9: odd ones are sums of the next two,
// even ones single checks; the last odd one is a check as well.
std::unique_ptr<tqlquery::Object> nestedSeries() {
    O series("Series", "1.9");
    series.ref("expression", "1.9.1");
    for (int i = 1; i <= kExpressions; ++i) {
        const std::string id = sub("1.9", i);
        if (i % 2 == 1 && i + 2 <= kExpressions) {
            series.child(std::move(
                O("SumExpression", id).ids("terms", {sub("1.9", i + 1), sub("1.9", i + 2)})));
        } else {
            series.child(std::move(O("CheckExpression", id).ref("check", sub("1.5", i))));
        }
    }
    return nodeclasstest::object(series);
}

void BM_ExtractChecks(benchmark::State& state) {
    const auto object = nestedSeries();
    const multicheck::Series series(*object);
    for (auto _ : state) {
        multicheck::CheckIdSet checks;
        series.extractChecks(checks, *series.topExpression());
        benchmark::DoNotOptimize(checks);
    }
}
BENCHMARK(BM_ExtractChecks);

void BM_ExtractBareVisit(benchmark::State& state) {
    const auto object = nestedSeries();
    for (auto _ : state) {
        multicheck::CheckIdSet checks;
        std::list<std::string> terms;
        for (const auto& child : object->children()) {
            if (child->className() == "SumExpression") {
                child->get_objectset("terms", terms);
                benchmark::DoNotOptimize(terms);
            } else {
                checks.insert(child->get_object("check"));
            }
        }
        benchmark::DoNotOptimize(checks);
    }
}
BENCHMARK(BM_ExtractBareVisit);

// ---- the picker ----

O configuration() {
    O root("NodeClassNodeConfig", "1.1.60.1");
    for (int g = 0; g < kGroups; ++g) {
        O group("NodeClassCheckGroupConfig", sub("1.1.60.1", g));
        group.text("siblingName", "1group" + std::to_string(g));
        for (int c = 0; c < kChecksPerGroup; ++c) {
            group.child(std::move(O("NodeClassCheckConfig", sub(sub("1.1.60.1", g), c))
                                      .text("siblingName", "1check" + std::to_string(c))));
        }
        root.child(std::move(group));
    }
    return root;
}

// Only the last node holds the configured groups; the others hold groups
// of other names, so every row is tried on them first.
O node(int n) {
    O node("Node", sub("1.2", n));
    node.text("treeLabel", "node " + std::to_string(n));
    for (int g = 0; g < kGroups; ++g) {
        const std::string name = (n == kNodes ? "group" : "other") + std::to_string(g);
        O group("CheckGroup", sub(node.message().id, g));
        group.text("siblingName", name).text("treeLabel", name);
        for (int c = 0; c < kChecksPerGroup; ++c) {
            group.child(std::move(O("Check", sub(sub(node.message().id, g), c))
                                      .text("siblingName", "check" + std::to_string(c))
                                      .text("treeLabel", "check " + std::to_string(c))
                                      .boolean("isContinuous", true)));
        }
        node.child(std::move(group));
    }
    return node;
}

struct Picker {
    Picker() {
        cgi::presetStyle(cgi::kNormalStyle);
        cgi::setRequestSession(peer.session.get());
    }
    ~Picker() { cgi::setRequestSession(nullptr); }
    // The two answers of one round: the nodes below the session's domain,
    // then the nodes' trees.
    void queue() {
        auto* nodes = new protocol::SelectResp;
        O domain("Domain", "1.2");
        for (int n = 1; n <= kNodes; ++n) domain.child(std::move(O("Node", sub("1.2", n))));
        nodes->objects.emplace_back(domain.take());
        peer.answer(serial++, nodes);
        auto* trees = new protocol::SelectResp;
        for (int n = 1; n <= kNodes; ++n) trees->objects.emplace_back(node(n).take());
        peer.answer(serial++, trees);
    }
    test::MemoryPeer peer;
    int32_t serial = 0;
    nodeclasstest::Tree classes{
        O("Domain", "1.1").child(nodeclasstest::klass("1.1.60", "Servers"))};
    std::unique_ptr<tqlquery::Object> tree = nodeclasstest::object(configuration());
};

void BM_PickerNames(benchmark::State& state) {
    Picker p;
    const cgi::pagepath page;
    NodeClassHierarchy scratch;
    std::vector<const tqlquery::Object*> rows;
    for (const auto& group : p.tree->children()) {
        rows.push_back(group.get());
        for (const auto& check : group->children()) rows.push_back(check.get());
    }
    for (auto _ : state) {
        state.PauseTiming();
        p.queue();
        state.ResumeTiming();
        multicheck::NodeClassTreeNames names(*p.classes.root().children().front(),
                                             p.classes.hierarchy(), true);
        names.prepare(*p.tree);
        std::size_t labelled = 0;
        for (const tqlquery::Object* row : rows) {
            labelled += names.name(*row, page, scratch).label.size();
        }
        benchmark::DoNotOptimize(labelled);
        p.peer.sent();
    }
    state.counters["rows"] = static_cast<double>(rows.size());
}
BENCHMARK(BM_PickerNames)->Unit(benchmark::kMicrosecond);

std::size_t visit(const tqlquery::Object& object) {
    std::size_t n = object.get_string_opt("siblingName", "").size() +
                    object.get_string_opt("treeLabel", "").size() +
                    (object.get_bool_opt("isContinuous", false) ? 1 : 0);
    for (const auto& child : object.children()) n += visit(*child);
    return n;
}

void BM_PickerBareVisit(benchmark::State& state) {
    Picker p;
    std::string text;
    multicheck::addObjectQuery(text, *p.tree, false);
    std::vector<std::string> nodes;
    for (int n = 1; n <= kNodes; ++n) nodes.push_back(sub("1.2", n));
    for (auto _ : state) {
        state.PauseTiming();
        p.queue();
        state.ResumeTiming();
        OwnedSelect first = send_select("1.2", "Domain > Node");
        await_select(*first);
        OwnedSelect second = send_select(nodes, text);
        await_select(*second);
        std::size_t n = visit(*p.tree);
        for (const auto& [id, object] : second->results()) n += visit(*object);
        benchmark::DoNotOptimize(n);
        p.peer.sent();
    }
}
BENCHMARK(BM_PickerBareVisit)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
