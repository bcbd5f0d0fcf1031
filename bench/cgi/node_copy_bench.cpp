// The copy of a node's configuration beside the bare round trips it costs,
// in the same run:
//
//   CopyNode200     page 1.2.2.5.1 copying a node with one check group and
//                   200 checks (a dozen properties each) to one new node
//                   against a scripted server: the tree select, then a
//                   look-up and a create per object, each awaited before
//                   the next is sent, and the result box, beside
//   BareRoundTrips  the same requests without the page: the tree select,
//                   then as many look-ups by sibling name and creates of
//                   the same properties as the copy sent (the server
//                   counts them), each sent and awaited in turn
//                                                  target <= 1.5 x baseline
#include <benchmark/benchmark.h>

#include <string>

#include "cgi/comquery.h"
#include "cgi/nodeconfig/node_copy.h"
#include "cgi/query_requests.h"
#include "cgi/request.h"
#include "cgi/runtime.h"
#include "cgi/sitemap.h"
#include "cgi/style.h"
#include "tests/cgi/nodeconfig/scripted_server.h"
#include "tql/value_codec.h"

namespace {

using nodeconfigtest::Seen;
using test::O;

constexpr int kChecks = 200;
const char* const kTreeQuery =
    "Node$! > (CheckGroup!* > Check!${active = true} > (LogCheckRule! | LogCheckRuleComment!    | "
    "CheckAccumulation! | Plan$! > .*!) | Plan$! > .*!)";

O sourceTree() {
    O group("CheckGroup", "1.31");
    group.text("siblingName", "netchecks").text("treeLabel", "Network checks");
    for (int i = 0; i < kChecks; ++i) {
        const std::string name = "check" + std::to_string(i);
        O check("Check", "1.31." + std::to_string(100 + i));
        check.text("siblingName", name)
            .text("treeLabel", name)
            .text("longLabel", "www1 " + name)
            .text("remoteName", "www1.example.org")
            .text("comment", "checks the service")
            .boolean("active", true)
            .integer("frequency", 300)
            .integer("port", 8000 + i)
            .integer("goodScore", 1)
            .integer("warnScore", 5)
            .integer("alertScore", 10)
            .typed("status", 2u | 0x80000u, 1u);
        group.child(std::move(check));
    }
    O node("Node", "1.30");
    node.text("name", "www1").text("longLabel", "www1").text("description", "web server");
    node.child(std::move(group));
    return node;
}

struct Peer {
    std::size_t selects = 0;
    std::size_t creates = 0;
    int next = 1;

    protocol::BerValue* answer(const Seen& seen) {
        if (seen.kind == "create") {
            ++creates;
            return nodeconfigtest::created("9." + std::to_string(next++));
        }
        ++selects;
        if (seen.roots.size() == 1 && seen.roots.front() == "1.30") {
            return nodeconfigtest::selectAnswer(sourceTree());
        }
        return nodeconfigtest::emptyAnswer();
    }
};

struct Fixture {
    Fixture() {
        cgi::setKeptParameterHook(cgi::sitemap_keep_parameters);
        cgi::presetStyle(cgi::kNormalStyle);
        cgi::setRequestSession(server.session.get());
        comquery::grantWrites(true);
        server.handler = [this](const Seen& seen) { return peer.answer(seen); };
        cgi::formFields().emplace("mode", "copy");
        cgi::formFields().emplace("new_dests", "www2");
    }
    nodeconfigtest::ScriptedServer server;
    Peer peer;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

std::size_t copySelects = 0;
std::size_t copyCreates = 0;

void CopyNode200(benchmark::State& state) {
    Fixture& f = fixture();
    const cgi::pagepath page = cgi::pagepath::fromQuery("path=1.2.2.5.1&node=1.30&domain=1.5");
    for (auto _ : state) {
        f.peer = Peer{};
        f.server.clear();
        cgi::content* body = nodeconfig::node_copy(page);
        benchmark::DoNotOptimize(body);
        copySelects = f.peer.selects;
        copyCreates = f.peer.creates;
    }
    state.counters["selects"] = static_cast<double>(copySelects);
    state.counters["creates"] = static_cast<double>(copyCreates);
}
BENCHMARK(CopyNode200)->Unit(benchmark::kMillisecond);

void BareRoundTrips(benchmark::State& state) {
    Fixture& f = fixture();
    comquery::Session& session = *f.server.session;
    const std::size_t selects = copySelects == 0 ? kChecks + 3 : copySelects;
    const std::size_t creates = copyCreates == 0 ? kChecks + 2 : copyCreates;
    // What the copy sends for one check: its copyable properties.
    tqlquery::PropertyList properties;
    {
        O check = sourceTree();
        const tqlquery::Object tree(check.message());
        for (const auto& [name, property] : tree.children().front()->children().front()->properties()) {
            if ((property.type & 0x80000u) == 0) properties.push_back(property);
        }
    }
    for (auto _ : state) {
        f.server.clear();
        auto* tree = new tqlquery::Select("1.30", kTreeQuery, 0u);
        session.send(*tree);
        session.await(*tree);
        tree->release();
        for (std::size_t i = 1; i < selects; ++i) {
            auto* select = new tqlquery::Select(
                "9.1", ". > Check[active]{siblingName = \"check" + std::to_string(i) + "\"}", 0u);
            session.send(*select);
            session.await(*select);
            select->release();
            if (i > creates) continue;
            auto* create = new tqlquery::Create("9.1", "Check", properties);
            session.send(*create);
            session.await(*create);
            create->release();
        }
    }
    state.counters["selects"] = static_cast<double>(selects);
    state.counters["creates"] = static_cast<double>(creates);
}
BENCHMARK(BareRoundTrips)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
