// The search page's hit list of a large answer beside decoding that answer,
// in the same run:
//
//   SearchHits   20000 nodes tagged as hits in 100 domains below the
//                session's domain: the hits collected with their domain
//                paths and sorted in the listing order, beside
//   BerDecode    the BER decoding of the same answer's bytes into its
//                message tree
//                                                  target <= 2 x baseline
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "cgi/admin/search_hits.h"
#include "cgi/result_object.h"
#include "cgi/runtime.h"
#include "protocol/ber_parser.h"
#include "protocol/gui_protocol.h"
#include "protocol/messages_query.h"
#include "tests/cgi/memory_peer.h"
#include "tests/cgi/object_builder.h"

namespace {

constexpr int kDomains = 100;
constexpr int kNodes = 200;

// Labels as a search for "web" finds them: mixed case, digit runs of
// several lengths, so that the order has work in both of its keys.
std::string label(int d, int n) {
    static const char* const kStems[] = {"web", "Web", "WEB", "webserver", "web-"};
    return kStems[(d + n) % 5] + std::to_string((n * 7919 + d * 31) % 1000) + "x" +
           std::to_string(d);
}

test::O answerTree() {
    test::O top("Domain", "1.2");
    top.text("treeLabel", "Top").text("name", "Top");
    for (int d = 0; d < kDomains; ++d) {
        test::O sub("Domain", "1." + std::to_string(100 + d));
        sub.text("treeLabel", "site" + std::to_string(d)).text("name", "site" + std::to_string(d));
        for (int n = 0; n < kNodes; ++n) {
            test::O node("Node", "2." + std::to_string(d * kNodes + n));
            const std::string text = label(d, n);
            node.tag(1).text("treeLabel", text).text("name", text).text("label", text);
            node.child(test::O("StatusInfo", ""));
            sub.child(std::move(node));
        }
        top.child(std::move(sub));
    }
    return top;
}

const std::vector<uint8_t>& answerBytes() {
    static const std::vector<uint8_t> bytes = [] {
        protocol::Response response;
        response.reqId = 1;
        auto* body = new protocol::SelectResp;
        body->objects.push_back(answerTree().take());
        response.resp.reset(body);
        return protocol::encode(response, false);
    }();
    return bytes;
}

void SearchHits(benchmark::State& state) {
    test::MemoryPeer peer;
    cgi::setRequestSession(peer.session.get());
    const tqlquery::Object root(*answerTree().take());
    std::size_t count = 0;
    for (auto _ : state) {
        admin::search_hits_t hits;
        admin::collect_search_hits(hits, root, "", "");
        hits.sort();
        count = hits.size();
        benchmark::DoNotOptimize(hits.front().object);
    }
    if (count != static_cast<std::size_t>(kDomains * kNodes)) state.SkipWithError("hits lost");
    cgi::setRequestSession(nullptr);
    state.counters["hits"] = static_cast<double>(count);
}
BENCHMARK(SearchHits)->Unit(benchmark::kMillisecond);

void BerDecode(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = answerBytes();
    protocol::guiProtocol wire;
    for (auto _ : state) {
        protocol::BerParser parser(wire);
        parser.parse(bytes.data(), bytes.size(), protocol::BerParser::Stop::never);
        std::unique_ptr<protocol::BerValue> message = parser.takeMessage();
        benchmark::DoNotOptimize(message.get());
    }
    state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BerDecode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
