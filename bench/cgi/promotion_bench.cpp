// The promotion of a node's checks into a node class beside the bare round
// trips it costs, in the same run:
//
//   Promote100      page 1.2.2.4.10.2 for 100 selected checks against a
//                   scripted server that links every check at its first
//                   poll (the pause between polls is 0 here): the selects,
//                   the configuration creates, the poll and the report,
//                   beside
//   BareRoundTrips  as many plain selects as the promotion sent (the
//                   server counts them), each sent and awaited in turn
//                                                  target <= 3 x baseline
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "cgi/comquery.h"
#include "cgi/nodeconfig/promotion.h"
#include "cgi/nodeconfig/selection_action.h"
#include "cgi/query_requests.h"
#include "cgi/request.h"
#include "cgi/runtime.h"
#include "cgi/sitemap.h"
#include "cgi/style.h"
#include "tests/cgi/nodeconfig/scripted_server.h"

namespace {

using nodeconfigtest::Seen;
using test::O;

// Sizes the form's selection and the scripted tree alike, and lets Engine::answer recognise the
// poll by its number of roots, so all three have to change together.
constexpr int kChecks = 100;

// Plays the server's side of one promotion: creates are remembered by tag, so that a later poll
// can link each check to the configuration made for it.
struct Engine {
    std::map<std::string, std::string> byTag;
    int next = 1;
    std::size_t requests = 0;

    protocol::BerValue* answer(const Seen& seen) {
        // Counts creates and updates as well as selects, so the baseline repeats the full number
        // of round trips.
        ++requests;
        if (seen.kind == "create") {
            // Ids run 8.1, 8.2 and so on in order of creation.
            const std::string id = "8." + std::to_string(next++);
            for (const protocol::Property* p : seen.properties) {
                if (p->name == "tag") byTag[test::dumpValue(p->data.get())] = id;
            }
            return nodeconfigtest::created(id);
        }
        if (seen.kind != "select") return nodeconfigtest::updated();
        const std::string root = seen.roots.empty() ? "" : seen.roots.front();
        // The node's own tree: one group whose checks carry the ids 1.30.100 to 1.30.199, the same
        // ones the fixture puts into the form.
        if (root == "1.30" && seen.roots.size() == 1) {
            O group("CheckGroup", "1.32");
            group.text("siblingName", "agentchecks");
            for (int i = 0; i < kChecks; ++i) {
                const std::string tag = "check" + std::to_string(i);
                O check("Check", "1.30." + std::to_string(100 + i));
                check.tag(0)
                    .text("siblingName", tag)
                    .text("treeLabel", tag)
                    .text("description", "d");
                group.child(std::move(check));
            }
            O node("Node", "1.30");
            node.child(std::move(group));
            return nodeconfigtest::selectAnswer(node);
        }
        if (root == "5.1") return nodeconfigtest::selectAnswer(O("NodeClass", "5.1"));
        // The poll is told from other selects by its 100 roots together with this class name in
        // its pattern.
        if (seen.roots.size() == static_cast<std::size_t>(kChecks) &&
            seen.pattern.find("LogCheckRuleComment") != std::string::npos) {
            std::vector<O> checks;
            for (int i = 0; i < kChecks; ++i) {
                O check("Check", "1.30." + std::to_string(100 + i));
                // A tag that no create carried yields an empty id here, since operator[] inserts
                // the missing entry.
                check.typed("inherits", 7u | 0x80000u, byTag["check" + std::to_string(i)]);
                checks.push_back(std::move(check));
            }
            return nodeconfigtest::selectAnswer(std::move(checks));
        }
        // Selects that match no case above end here, among them the baseline's, whose root
        // 1.30.100 is a check and not the node.
        return nodeconfigtest::emptyAnswer();
    }
};

struct Fixture {
    Fixture() {
        cgi::setKeptParameterHook(cgi::sitemap_keep_parameters);
        cgi::presetStyle(cgi::kNormalStyle);
        cgi::setRequestSession(server.session.get());
        comquery::grantWrites(true);
        // With a pause of 0 the measured time holds work and round trips, not sleep.
        nodeconfig::promotion_wait() = nodeconfig::promotion_wait_t{60, 0};
        // The handler keeps a pointer to this fixture, so the object must stay where it was built;
        // fixture() holds it as a static.
        server.handler = [this](const Seen& seen) { return engine.answer(seen); };
        cgi::formFields().emplace("class", "5.1");
        for (int i = 0; i < kChecks; ++i) {
            cgi::formFields().emplace("sel", "1.30." + std::to_string(100 + i));
        }
    }
    nodeconfigtest::ScriptedServer server;
    Engine engine;
};

// Built on the first call and shared by both benchmarks, so the session and form fields are set up
// once.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Carries the request count of the last promotion over to BareRoundTrips; stays 0 if Promote100
// has not run.
std::size_t promotionRequests = 0;

void Promote100(benchmark::State& state) {
    Fixture& f = fixture();
    const cgi::pagepath page = cgi::pagepath::fromQuery("path=1.2.2.4.10.2&node=1.30");
    for (auto _ : state) {
        // Assigned in place, so the handler still reaches it; ids, tags and count start afresh and
        // each round does the same work.
        f.engine = Engine{};
        f.server.clear();
        cgi::content* body = nodeconfig::node_check_selection_action(page);
        benchmark::DoNotOptimize(body);
        promotionRequests = f.engine.requests;
    }
    state.counters["requests"] = static_cast<double>(promotionRequests);
}
BENCHMARK(Promote100)->Unit(benchmark::kMillisecond);

void BareRoundTrips(benchmark::State& state) {
    Fixture& f = fixture();
    comquery::Session& session = *f.server.session;
    // The fixed count serves when the baseline runs alone, for example under a benchmark filter.
    const std::size_t count = promotionRequests == 0 ? 210 : promotionRequests;
    for (auto _ : state) {
        f.server.clear();
        for (std::size_t i = 0; i < count; ++i) {
            auto* select = new tqlquery::Select("1.30.100", ".[longLabel]", 0u);
            session.send(*select);
            // Awaited before the next is sent, so the round trips never overlap.
            session.await(*select);
            select->release();
        }
    }
    state.counters["requests"] = static_cast<double>(count);
}
// Registered after Promote100, because it needs the count that one leaves behind.
BENCHMARK(BareRoundTrips)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
