// The alert list of a large domain beside a plain table of the same rows,
// in the same run:
//
//   AlertListPage  page 1.6 of a domain with 50 sub-domains of 40 nodes of
//                  10 checks in alert each, from canned answers on a
//                  scripted session: the resolver's three passes (the
//                  domain, its 50 sub-domains, their 2000 nodes), the
//                  20000 rows with their check boxes and links, and the
//                  written HTML, beside
//   PlainTable     a cgi::tabular of the same 20000 rows of four texts,
//                  each in one link, built and written
//                                                  target <= 3 x baseline
#include <benchmark/benchmark.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cgi/admin/alert_list.h"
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

// 50 x 40 x 10 makes 20000 checks. The ids, both benchmarks' loops and the final count check all
// derive from these three, so changing one keeps them consistent.
constexpr int kDomains = 50;
constexpr int kNodes = 40;
constexpr int kChecks = 10;
constexpr uint32_t kStatus = 0x10005;

// Sub-domain ids run from 1.100 to 1.149, clear of the top domain's 1.2.
std::string domainId(int d) { return "1." + std::to_string(100 + d); }
std::string nodeId(int d, int n) { return "2." + std::to_string(d * kNodes + n); }
// Numbers checks consecutively across all nodes so that no id repeats: domain 2, node 3 is 2.83,
// and its check 4 is (2 * 40 + 3) * 10 + 4, so 3.834.
std::string checkId(int d, int n, int c) {
    return "3." + std::to_string((d * kNodes + n) * kChecks + c);
}

test::O statusInfo(uint32_t alerts, uint32_t worst, uint32_t checkin) {
    test::O info("StatusInfo", "");
    info.unsignedValue("countAlert", alerts).unsignedValue("countWarn", 0);
    info.enumeration("worst", kStatus, worst).enumeration("checkin", kStatus, checkin);
    info.enumeration("system", kStatus, 13).enumeration("network", kStatus, 1);
    return info;
}

// Appends one encoded response directly behind the previous ones. The serial is baked into the
// octets, so answers must be added in the order in which the requests are numbered. The response
// takes over the body allocated here.
void add(std::vector<uint8_t>& bytes, int32_t serial, test::O&& root) {
    protocol::Response response;
    response.reqId = serial;
    auto* body = new protocol::SelectResp;
    body->objects.push_back(root.take());
    response.resp.reset(body);
    const std::vector<uint8_t> octets = protocol::encode(response, false);
    bytes.insert(bytes.end(), octets.begin(), octets.end());
}

// Every answer of one page, in the order the resolver asks: the session's
// domain, its domain select, the sub-domains, then the nodes.
const std::vector<uint8_t>& answers() {
    // Built once, on the first call, which falls into a paused stretch of the benchmark; later
    // iterations only copy the octets. Serial 0 is the session's domain, 1 the domain select, 2 to
    // 51 the sub-domains and 52 to 2051 the nodes.
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> out;
        int32_t serial = 0;
        add(out, serial++, std::move(test::O("Domain", "1.2").text("name", "Top").text("treeLabel", "Top")));
        test::O top("Domain", "1.2");
        for (int d = 0; d < kDomains; ++d) {
            test::O sub("Domain", domainId(d));
            sub.text("name", "site" + std::to_string(d)).text("treeLabel", "site" + std::to_string(d));
            sub.child(statusInfo(kNodes / 2, 13, 13));
            top.child(std::move(sub));
        }
        add(out, serial++, std::move(top));
        for (int d = 0; d < kDomains; ++d) {
            test::O sub("Domain", domainId(d));
            for (int n = 0; n < kNodes; ++n) {
                test::O node("Node", nodeId(d, n));
                const std::string name = "host" + std::to_string(n);
                node.text("name", name).text("label", name).text("treeLabel", name).ids("nodeClasses", {});
                // The summary names the same ids that the node's own answer below carries as Check
                // objects: node 2.83 lists 3.830 to 3.839.
                std::list<std::string> bad;
                for (int c = 0; c < kChecks; ++c) bad.push_back(checkId(d, n, c));
                test::O summary("NodeSummary", "");
                summary.ids("badChecks", bad).time("lastCheckin", 1000);
                node.child(std::move(summary));
                node.child(statusInfo(kChecks, 13, 1));
                sub.child(std::move(node));
            }
            add(out, serial++, std::move(sub));
        }
        // Must walk domains and nodes in the same order as the loop above, since the serial alone
        // ties an answer to its request: domain 2, node 3 gets 52 + 83 = 135.
        for (int d = 0; d < kDomains; ++d) {
            for (int n = 0; n < kNodes; ++n) {
                test::O node("Node", nodeId(d, n));
                for (int c = 0; c < kChecks; ++c) {
                    test::O check("Check", checkId(d, n, c));
                    const std::string label = "check" + std::to_string(c);
                    check.text("longLabel", label).text("treeLabel", label);
                    check.child(std::move(test::O("ScoreInfo", "").enumeration("status", kStatus, 13)));
                    check.child(std::move(test::O("CheckSummary", "").text("result", "timeout")));
                    node.child(std::move(check));
                }
                add(out, serial++, std::move(node));
            }
        }
        return out;
    }();
    return bytes;
}

// Renders the body pass into memory and returns its length. Both benchmarks go through here, so
// the cost of the stream and of the string copy made by str() is in both times.
std::size_t write(cgi::content* page) {
    std::ostringstream out;
    cgi::RenderState render{cgi::kBodyPass, 0, false, 0};
    page->render(out, render, cgi::kNormalStyle);
    return out.str().size();
}

void AlertListPage(benchmark::State& state) {
    cgi::setKeptParameterHook(cgi::sitemap_keep_parameters);
    cgi::presetStyle(cgi::kNormalStyle);
    const cgi::pagepath current = cgi::pagepath::fromQuery("path=1.6&yellow=off&downtime=off");
    const NodeClassHierarchy hierarchy;
    std::size_t size = 0;
    for (auto _ : state) {
        // Connection setup and the copying of the canned octets stay out of the measured time. A
        // new peer is needed each iteration because the serials in the octets start at 0 again.
        state.PauseTiming();
        auto peer = std::make_unique<test::MemoryPeer>();
        cgi::setRequestSession(peer->session.get());
        const std::vector<uint8_t>& bytes = answers();
        // All answers are queued before the first request, so the resolver finds each one already
        // in memory.
        peer->stream().input.insert(peer->stream().input.end(), bytes.begin(), bytes.end());
        state.ResumeTiming();
        admin::AlertListResolver resolver(current, admin::kModeAlert, "1.2", hierarchy);
        size = write(resolver.render(current, 2));
        benchmark::DoNotOptimize(size);
        state.PauseTiming();
        // Guards the measurement: a page that lists fewer or more than 20000 alerts would be
        // timing different work.
        if (resolver.alerts().size() != static_cast<std::size_t>(kDomains * kNodes * kChecks)) {
            state.SkipWithError("not every check was listed");
        }
        // The global session pointer is cleared before the peer that owns the session goes. The
        // resolver is still alive here: it is destroyed at the end of the iteration, after timing
        // has resumed and with the session already gone.
        cgi::setRequestSession(nullptr);
        peer.reset();
        state.ResumeTiming();
    }
    state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(AlertListPage)->Unit(benchmark::kMillisecond);

void PlainTable(benchmark::State& state) {
    const cgi::pagepath current = cgi::pagepath::fromQuery("path=1.6");
    std::size_t size = 0;
    for (auto _ : state) {
        // Nothing is paused in this loop, so making the ids, texts and link targets counts towards
        // the baseline along with the table itself.
        auto* table = new cgi::tabular(false, "");
        for (int d = 0; d < kDomains; ++d) {
            for (int n = 0; n < kNodes; ++n) {
                for (int c = 0; c < kChecks; ++c) {
                    table->newLine();
                    // One target per row, shared by its four links, which gives 80000 links in
                    // all.
                    cgi::pagepath target("1.1.1.1", current);
                    target.setParameter("node", nodeId(d, n)).setParameter("check", checkId(d, n, c));
                    // The literal is wrapped in std::string because all elements of the braced
                    // list must have one type for the loop to deduce it. The list's strings live
                    // until the loop ends, so the reference stays valid.
                    for (const std::string& text :
                         {"host" + std::to_string(n), "check" + std::to_string(c),
                          std::string("timeout"), "site" + std::to_string(d)}) {
                        table->add(new cgi::link(target, new cgi::textfield(text)));
                    }
                }
            }
        }
        size = write(table);
        benchmark::DoNotOptimize(size);
    }
    // The HTML size of the last iteration, a plain number and not a rate, to set beside the other
    // benchmark's.
    state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(PlainTable)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
