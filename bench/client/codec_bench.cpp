// The agent's codec beside the server's message classes on the same octets,
// through memory: a check-in of 1000 results written from the agent's
// device tree (walking its groups and building each result's path) and the
// same CheckinReq encoded by the server's classes; a configuration answer of
// 500 continuous, real and enumeration checks read into the agent's device
// tree and decoded by the server's reader.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "client/agent_log.h"
#include "client/agent_messages.h"
#include "client/checkin.h"
#include "client/memory_stream.h"
#include "protocol/ber_parser.h"
#include "protocol/gui_protocol.h"
#include "protocol/string_io.h"

namespace {

// One result per devnode, so that each carries its comment and its server
// id, as every result of the server's classes does: 50 × 20 = 1000.
constexpr int kGroups = 50;
constexpr int kNodesPerGroup = 20;
// The allowance of 1000 in BM_AgentWritesCheckin is the product of these three constants, so a
// change to one of them has to be carried over there.
constexpr int kResultsPerNode = 1;

// A device tree of two-level groups whose devnodes hold queued results.
agent::devtree_list resultTree() {
    agent::devtree_list tree;
    for (int g = 0; g < kGroups; ++g) {
        auto top = std::make_unique<agent::devtree>();
        top->name = "group" + std::to_string(g);
        auto sub = std::make_unique<agent::devtree>();
        sub->name = "sub";
        // The raw pointer stays good when the unique_ptr is moved into the tree, since the group
        // itself doesn't move on the heap. The same holds for the group pointer of each devnode.
        // Following them upwards gives a result its path, such as group3, sub, device7.
        sub->parent = top.get();
        for (int n = 0; n < kNodesPerGroup; ++n) {
            auto node = agent::alloc_devnode();
            node->id = "device" + std::to_string(n);
            node->server_id = "12.1." + std::to_string(n);
            node->group = sub.get();
            for (int r = 0; r < kResultsPerNode; ++r) {
                agent::resnode result = agent::alloc_resnode();
                result.time = 1700000000 + r;
                // Device 7 gets 7 * 100 + 0 + 1 = 701. Time, value and comment must equal those in
                // serverCheckin, or the comparison of the octets fails.
                result.value = n * 100 + r + 1;
                result.comment = "value is fine";
                node->results.push_back(result);
            }
            sub->devnodes.push_back(std::move(node));
        }
        top->children.push_back(std::move(sub));
        tree.push_back(std::move(top));
    }
    return tree;
}

// The same results as the server's classes hold them.
protocol::CheckinReq serverCheckin() {
    // The loops run in the order in which resultTree nests its groups and devnodes, because the
    // two encodings are compared octet by octet.
    protocol::CheckinReq request;
    for (int g = 0; g < kGroups; ++g)
        for (int n = 0; n < kNodesPerGroup; ++n)
            for (int r = 0; r < kResultsPerNode; ++r) {
                auto result = std::make_unique<protocol::CheckResult>();
                result->checkTime = 1700000000 + r;
                result->comment = "value is fine";
                // The path is spelled out from the outermost group inwards, whereas the agent has
                // to derive it from its tree.
                result->path = {"group" + std::to_string(g), "sub", "device" + std::to_string(n)};
                result->value.reset(new protocol::BerIntegerTemplate<int32_t>(
                    n * 100 + r + 1, protocol::BE_INTEGER));
                result->objectId = "12.1." + std::to_string(n);
                request.results.emplace_back(std::move(result));
            }
    return request;
}

void BM_AgentWritesCheckin(benchmark::State& state) {
    agent::log_set_level(3);
    // From the second pass on the results keep the server times they first
    // went out with, as a check-in sent again does.
    agent::devtree_list tree = resultTree();
    agent::memory_stream io;
    for (auto _ : state) {
        // Clearing the stream in each pass leaves exactly one request in it after the loop, which
        // both the comparison and the byte count below rely on.
        io.output().clear();
        // Both counts are set afresh, so each pass starts with room for all 1000 results.
        uint32_t allowance = 1000;
        uint32_t past = allowance;
        agent::write_checkin_req_incomplete(io);
        agent::write_seq_begin(io);
        agent::checkin_write_devtree(io, tree, allowance, past, 0);
        // The two end-of-contents marks close the sequence first and then the request, in the
        // reverse order of their opening.
        agent::write_end_of_contents(io);
        agent::write_end_of_contents(io);
        benchmark::DoNotOptimize(io.output().data());
    }
    // Both sides make the same octets.
    const std::vector<uint8_t> server = protocol::encode(serverCheckin(), false);
    // The check runs after the timed loop and looks at the last pass alone. A difference marks the
    // benchmark as failed, since times for unequal output could not be compared.
    if (io.output() != std::string(server.begin(), server.end()))
        state.SkipWithError("the server encodes other octets");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * io.output().size()));
}
BENCHMARK(BM_AgentWritesCheckin);

// The request is built once, so only the encoding is timed, without the making of the result
// objects. Clearing the vector keeps its capacity, so later passes write into memory it already
// has.
void BM_ServerEncodesCheckin(benchmark::State& state) {
    const protocol::CheckinReq request = serverCheckin();
    std::vector<uint8_t> out;
    for (auto _ : state) {
        out.clear();
        protocol::StringIo io(&out);
        request.write(io, false);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_ServerEncodesCheckin);

// Returns a bare pointer that the caller must own; the callers here pass it straight to reset() of
// a threshold.
protocol::BerValue* integer(int32_t v) {
    return new protocol::BerIntegerTemplate<int32_t>(v, protocol::BE_INTEGER);
}
protocol::BerValue* real(double v) { return new protocol::BerReal(v, protocol::BE_REAL); }

// 500 checks in 10 groups: continuous, real and enumeration in turn.
std::string configurationOctets() {
    // Builds the octets that both configuration benchmarks read. The check ids and object ids
    // start again in each group, so "check0" occurs ten times and is unique only together with its
    // group.
    protocol::ConfigureResp resp;
    resp.id = "7.42";
    resp.checkinFrequency = 300;
    for (int g = 0; g < 10; ++g) {
        auto group = std::make_unique<protocol::CheckConfGroup>();
        group->id = "group" + std::to_string(g);
        for (int c = 0; c < 50; ++c) {
            auto check = std::make_unique<protocol::CheckConf>();
            check->frequency = 60;
            check->id = "check" + std::to_string(c);
            check->objectId = "12.1." + std::to_string(c);
            // Of the 50 checks in a group, 17 are continuous, 17 real and 16 enumerations: c = 0
            // is continuous, 1 real, 2 an enumeration, and c = 49 is real again.
            switch (c % 3) {
                case 0: {
                    auto conf = new protocol::ContinuousConf;
                    conf->alertIfAbove.reset(integer(95));
                    // One threshold of each continuous and real check is null, so both readers
                    // also meet that alternative and not just numbers.
                    conf->alertIfBelow.reset(new protocol::BerNull(protocol::BE_NULL, true));
                    conf->warnIfAbove.reset(integer(90));
                    conf->warnIfBelow.reset(integer(5));
                    check->conf.reset(conf);
                    break;
                }
                case 1: {
                    auto conf = new protocol::RealContinuousConf;
                    conf->alertIfAbove.reset(real(95.5));
                    conf->alertIfBelow.reset(real(1.25));
                    conf->warnIfAbove.reset(real(90.75));
                    conf->warnIfBelow.reset(new protocol::BerNull(protocol::BE_NULL, true));
                    check->conf.reset(conf);
                    break;
                }
                default: {
                    auto conf = new protocol::EnumConf;
                    conf->statuses = {0, 1, 2, 1, 0, 2};
                    check->conf.reset(conf);
                }
            }
            group->checks.emplace_back(std::move(check));
        }
        resp.groups.emplace_back(std::move(group));
    }
    const std::vector<uint8_t> octets = protocol::encode(resp, false);
    return std::string(octets.begin(), octets.end());
}

void BM_AgentReadsConfiguration(benchmark::State& state) {
    agent::log_set_level(3);
    const std::string octets = configurationOctets();
    agent::memory_stream io;
    for (auto _ : state) {
        // The input is set anew for each pass, as the reads below use it up.
        io.reset_input(octets);
        std::string id;
        int32_t frequency = 0;
        uint32_t tag = 0;
        bool indefinite = false;
        uint32_t length = 0;
        agent::read_configure_resp_incomplete(io, id, frequency, 0);
        // The empty server list.
        agent::read_tag(io, tag);
        // These reads follow the order of the octets, and read_devtree_list picks up where they
        // stop. The response is built with no servers, so there are no entries to step over;
        // filling that list in configurationOctets would need matching reads here.
        agent::read_length(io, length, indefinite);
        agent::read_tag(io, tag);
        agent::read_length(io, length, indefinite);
        agent::devtree_list tree;
        // A true result means that the list was not accepted.
        if (agent::read_devtree_list(io, tree, nullptr)) state.SkipWithError("refused");
        agent::skip_to_eol(io);
        benchmark::DoNotOptimize(tree.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * octets.size()));
}
BENCHMARK(BM_AgentReadsConfiguration);

void BM_ServerDecodesConfiguration(benchmark::State& state) {
    const std::string octets = configurationOctets();
    const protocol::guiProtocol gui;
    for (auto _ : state) {
        // A new parser for each pass keeps state from carrying over, while the protocol object is
        // shared by all of them.
        protocol::BerParser parser(gui);
        parser.parse(reinterpret_cast<const uint8_t*>(octets.data()), octets.size(),
                     protocol::BerParser::Stop::never);
        // The message is destroyed at the end of the pass with the clock running, as the agent's
        // tree is in the benchmark above, so both sides pay for freeing what they built.
        auto message = parser.takeMessage();
        if (!message) state.SkipWithError("refused");
        benchmark::DoNotOptimize(message.get());
    }
    // Both readers count the length of the same octets, so their rates can be compared directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * octets.size()));
}
BENCHMARK(BM_ServerDecodesConfiguration);

}  // namespace

BENCHMARK_MAIN();
