// Node-class guessing of one scanned node against 200 node classes of
// three rules each (HTTP reply-header patterns that do not match, so that
// every rule is evaluated), beside compiling and running the same 600
// expressions on the same reply string with regcomp and regexec alone
// (BM_BareMatching), in the same run. Reported: guesses per second of
// each loop. Target: guessing takes at most twice the time of the bare
// matching.
#include <benchmark/benchmark.h>
#include <regex.h>

#include <string>
#include <vector>

#include "common/logging.h"
#include "server/netscan/nodeclass_guess.h"

namespace {

constexpr int kClasses = 200;
constexpr int kRules = 3;
const tql::id_t kNode{4, 1};
const std::string kReply = "HTTP/1.1 200 OK\r\nServer: lighttpd/1.4.69\r\nContent-Type: text/html";

std::string pattern(int c, int r) {
    return "^Server: (vendor" + std::to_string(c) + "|product" + std::to_string(r) + ")/[0-9]+";
}

struct Evidence : netscan::ScanEvidence {
    tql::id_t domain{3, 5};
    netscan::TargetRecord record;
    const tql::id_t& targetDomain() const override { return domain; }
    const netscan::TargetRecord* nodeRecord(const tql::id_t&) const override { return &record; }
    netscan::snmp_agent_t snmpAgentOf(const tql::id_t&) const override { return {}; }
};

tql::select_result_t classTree() {
    tql::select_result_t target;
    target.class_ = 3;
    target.id = tql::id_t{3, 5};
    for (int c = 0; c < kClasses; ++c) {
        auto nodeClass = std::make_unique<tql::select_result_t>();
        nodeClass->class_ = 49;
        nodeClass->id = tql::id_t{49, static_cast<uint32_t>(c + 1)};
        nodeClass->properties[51] = tql::property_string_t::create(51, "class");
        nodeClass->properties[57] = tql::property_object_set_t::create(57, {});
        for (int r = 0; r < kRules; ++r) {
            auto rule = std::make_unique<tql::select_result_t>();
            rule->class_ = 46;
            rule->properties[3500] = std::make_unique<tql::property_enum_t>(3500, 3, 0x1001A);
            rule->properties[3501] = tql::property_string_t::create(3501, pattern(c, r));
            nodeClass->children.emplace_back(std::move(rule));
        }
        target.children.emplace_back(std::move(nodeClass));
    }
    return target;
}

void BM_Guessing(benchmark::State& state) {
    setLogMask(0);
    Evidence evidence;
    evidence.record.services[80] = {kReply};
    bool first = true;
    tqlutil::dbms_link link;
    link.select = [&](const dbms::Tql_Select_Data&) {
        dbms::Return_Tql_Select_Data reply;
        if (first) reply.res.emplace_back(std::make_unique<tql::select_result_t>(classTree()));
        first = false;
        return reply;
    };
    netscan::NodeClassGuesser guesser(evidence, link);
    tql::select_result_t node;
    node.class_ = 4;
    node.id = kNode;
    for (auto _ : state) benchmark::DoNotOptimize(guesser.match(node));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Guessing)->Unit(benchmark::kMillisecond);

void BM_BareMatching(benchmark::State& state) {
    std::vector<std::string> patterns;
    for (int c = 0; c < kClasses; ++c) {
        for (int r = 0; r < kRules; ++r) patterns.push_back(pattern(c, r));
    }
    for (auto _ : state) {
        int matches = 0;
        for (const std::string& p : patterns) {
            regex_t re;
            regcomp(&re, p.c_str(), REG_EXTENDED);
            regmatch_t m[1];
            matches += regexec(&re, kReply.c_str(), 1, m, 0) == 0;
            regfree(&re);
        }
        benchmark::DoNotOptimize(matches);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareMatching)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
