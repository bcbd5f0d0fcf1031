// A check-in of 50 results, per result: the front end decodes the BER
// CheckinReq and turns its results into the payloads of the series, the
// newest check states and the immediate states (collectCheckResults over
// the live copy of the agent checks), beside protobuf decoding the same
// results and filling the same three maps from a table of the checks.
// The results mix integer, real, enumeration and log checks of one node.
// A third runs the whole of processCheckResults, the messages encoded, for
// one node of 640 in a copy of 32 000 checks, as a loaded server holds; a
// fourth does so for each node in turn, as check-ins of many agents come,
// and a fifth times the finding of their checks in the copy alone.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench/socketio/checkin.pb.h"
#include "common/class_names.h"
#include "common/logging.h"
#include "protocol/ber_parser.h"
#include "protocol/gui_protocol.h"
#include "protocol/string_io.h"
#include "server/socketio/agent_checks.h"
#include "tests/server/socketio/harness.h"

namespace {

constexpr int kResults = 50;
constexpr int32_t kSerial = 9001;
const tql::id_t kNode{4, 1};
// Check type by position: integer, real, enumeration, log.
constexpr uint32_t kTypes[] = {0, 7, 3, 6};

constexpr int kManyNodes = 640;
constexpr int kCheckingNode = 320;

uint32_t typeOf(int n) { return kTypes[n % 4]; }
// Check n of the node at that place.
std::string checkText(int n, int place = 0) {
    return "1." + std::to_string(place * kResults + n + 1);
}

// The live copy: nodes 4.1 on, each with one group of 50 checks, check n of
// node k as 1.(50 k + n + 1) with that series index + 100.
void fillCopy(int nodes = 1) {
    auto object = [](uint32_t class_, const tql::id_t& id) {
        auto o = std::make_unique<tql::select_result_t>();
        o->class_ = class_;
        o->id = id;
        return o;
    };
    auto root = object(classid::Domain, {0, 1});
    for (uint32_t k = 0; k < static_cast<uint32_t>(nodes); ++k) {
        auto node = object(classid::Node, {4, k + 1});
        auto group = object(classid::CheckGroup, {22, k + 1});
        for (int n = 0; n < kResults; ++n) {
            const uint32_t number = k * kResults + static_cast<uint32_t>(n);
            auto c = object(classid::Check, {1, number + 1});
            c->properties[513] =
                tql::property_ptr(std::make_unique<tql::property_enum_t>(513, typeOf(n), 0x10012));
            c->properties[2600] = tql::property_index_t::create(2600, 100 + number);
            group->children.emplace_back(std::move(c));
        }
        node->children.emplace_back(std::move(group));
        root->children.emplace_back(std::move(node));
    }
    socketio::agentData().setInResponse(kSerial);
    queues::event_of<queues::RETURN_TQL_SELECT> answer(4, kSerial);
    answer.payload.res.emplace_back(std::move(root));
    tql::IncrementalSubscriber::dispatch(answer);
}

std::string berCheckin(int place = 0) {
    protocol::CheckinReq request;
    for (int n = 0; n < kResults; ++n) {
        auto r = std::make_unique<protocol::CheckResult>();
        r->checkTime = 1700000000;
        r->comment = "value is fine";
        r->status = n % 3;
        r->path = {"group", "check" + std::to_string(n)};
        r->objectId = checkText(n, place);
        switch (typeOf(n)) {
            case 0:
            case 3:
                r->value.reset(new protocol::BerIntegerTemplate<int32_t>(n, protocol::BE_INTEGER));
                break;
            case 7:
                r->value.reset(new protocol::BerReal(n + 0.5, protocol::BE_REAL));
                break;
            default: {
                auto* text = new protocol::BerString(65536, protocol::BE_STRING_CURRENT);
                const std::string line = "line " + std::to_string(n) + " of the log";
                text->readBegin(line.size());
                text->readData(reinterpret_cast<const uint8_t*>(line.data()), line.size());
                text->readDone();
                r->value.reset(text);
            }
        }
        request.results.emplace_back(std::move(r));
    }
    const std::vector<uint8_t> octets = protocol::encode(request, false);
    return std::string(octets.begin(), octets.end());
}

std::string protobufCheckin() {
    kelvunbench::CheckinReq request;
    for (int n = 0; n < kResults; ++n) {
        kelvunbench::CheckResult* r = request.add_results();
        r->set_check_time(1700000000);
        r->set_comment("value is fine");
        r->set_status(n % 3);
        r->add_path("group");
        r->add_path("check" + std::to_string(n));
        r->set_object_id(checkText(n));
        switch (typeOf(n)) {
            case 0:
            case 3:
                r->set_integer_value(n);
                break;
            case 7:
                r->set_real_value(n + 0.5);
                break;
            default:
                r->set_text_value("line " + std::to_string(n) + " of the log");
        }
    }
    return request.SerializeAsString();
}

void BM_BerCheckinToPayloads(benchmark::State& state) {
    sockettest::FakeParent parent;
    // The front end's debug lines are off, as the server's log mask has them.
    setLogMask(0);
    fillCopy();
    const std::string octets = berCheckin();
    const protocol::guiProtocol gui;
    // One parser per connection, as the front end's reader keeps it.
    protocol::BerParser parser(gui);
    for (auto _ : state) {
        parser.parse(reinterpret_cast<const uint8_t*>(octets.data()), octets.size(),
                     protocol::BerParser::Stop::never);
        auto message = parser.takeMessage();
        const auto* request = dynamic_cast<const protocol::CheckinReq*>(message.get());
        if (request == nullptr) {
            state.SkipWithError("refused");
            break;
        }
        socketio::CheckResultBatches out;
        uint32_t stored = 0, discarded = 0;
        socketio::collectCheckResults(parent.queue(), stored, discarded, kNode, request->results,
                                      out);
        if (stored != kResults) state.SkipWithError("results discarded");
        benchmark::DoNotOptimize(out.series.size());
    }
    state.SetItemsProcessed(state.iterations() * kResults);
    parent.collect();
    if (!parent.logs.empty()) state.SkipWithError(parent.logs.front().text.c_str());
    socketio::agentData().setInResponse(0);
}
BENCHMARK(BM_BerCheckinToPayloads);

// One check-in of the node as the front end takes it: decoded, its results
// made checkTime newer than the first (each newer than the last, as an
// agent's are), turned into their messages and the request freed. False
// when the octets were refused.
bool checkInOnce(benchmark::State& state, protocol::BerParser& parser,
                 sockettest::FakeParent& parent, const tql::id_t& node, const std::string& octets,
                 int64_t checkTime) {
    parser.parse(reinterpret_cast<const uint8_t*>(octets.data()), octets.size(),
                 protocol::BerParser::Stop::never);
    auto message = parser.takeMessage();
    auto* request = dynamic_cast<protocol::CheckinReq*>(message.get());
    if (request == nullptr) {
        state.SkipWithError("refused");
        return false;
    }
    for (auto& result : request->results) result->checkTime += static_cast<int32_t>(checkTime);
    uint32_t stored = 0, discarded = 0;
    socketio::processCheckResults(parent.queue(), stored, discarded, node, request->results);
    message.reset();
    if (stored != kResults) state.SkipWithError("results discarded");
    return true;
}

// The check-in as the front end takes it among many checks: decoded,
// turned into its messages, the messages encoded and the request freed.
void BM_BerCheckinAmongManyChecks(benchmark::State& state) {
    sockettest::FakeParent parent;
    setLogMask(0);
    fillCopy(kManyNodes);
    const tql::id_t node{4, kCheckingNode + 1};
    const std::string octets = berCheckin(kCheckingNode);
    const protocol::guiProtocol gui;
    protocol::BerParser parser(gui);
    int64_t checkTime = 0;
    for (auto _ : state) {
        if (!checkInOnce(state, parser, parent, node, octets, ++checkTime)) break;
        state.PauseTiming();
        parent.collect();
        parent.events.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kResults);
    if (!parent.logs.empty()) state.SkipWithError(parent.logs.front().text.c_str());
    socketio::agentData().setInResponse(0);
}
BENCHMARK(BM_BerCheckinAmongManyChecks);

// Fills the caches with other data, as the rest of a loaded server's work
// fills them between two check-ins of one agent.
class CacheFiller {
  public:
    void fill() {
        ++stamp_;
        for (std::size_t i = 0; i < other_.size(); i += 8) other_[i] = stamp_;
        benchmark::ClobberMemory();
    }

  private:
    std::vector<uint64_t> other_ = std::vector<uint64_t>(std::size_t{64} << 17);  // 64 MiB
    uint64_t stamp_ = 0;
};

// The same among many checks as a loaded server meets them: each check-in
// from another node of the 640, in an order that strides across the copy,
// the caches filled with other data before each.
void BM_BerCheckinAcrossNodes(benchmark::State& state) {
    sockettest::FakeParent parent;
    setLogMask(0);
    fillCopy(kManyNodes);
    std::vector<std::string> octets;
    for (int place = 0; place < kManyNodes; ++place) octets.push_back(berCheckin(place));
    std::vector<int64_t> checkTimes(kManyNodes, 0);
    const protocol::guiProtocol gui;
    protocol::BerParser parser(gui);
    // A stride prime to the node count visits every node before any again.
    constexpr int kStride = 263;
    int place = 0;
    CacheFiller filler;
    for (auto _ : state) {
        state.PauseTiming();
        filler.fill();
        state.ResumeTiming();
        place = (place + kStride) % kManyNodes;
        const tql::id_t node{4, static_cast<uint32_t>(place + 1)};
        const std::string& request = octets[static_cast<std::size_t>(place)];
        if (!checkInOnce(state, parser, parent, node, request,
                         ++checkTimes[static_cast<std::size_t>(place)]))
            break;
        state.PauseTiming();
        parent.collect();
        parent.events.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kResults);
    if (!parent.logs.empty()) state.SkipWithError(parent.logs.front().text.c_str());
    socketio::agentData().setInResponse(0);
}
// A fixed count: filling the caches takes far longer than what is timed.
BENCHMARK(BM_BerCheckinAcrossNodes)->Iterations(400);

// The look-up alone: the 50 checks of each node in turn found in the copy of
// 32 000, as processCheckResults finds the check of every result, the caches
// filled with other data before each node: what the look-up reads comes
// from memory.
void BM_CheckLookUpAcrossNodes(benchmark::State& state) {
    sockettest::FakeParent parent;
    setLogMask(0);
    fillCopy(kManyNodes);
    std::vector<std::vector<tql::id_t>> ids(kManyNodes);
    for (uint32_t k = 0; k < static_cast<uint32_t>(kManyNodes); ++k)
        for (uint32_t n = 0; n < static_cast<uint32_t>(kResults); ++n)
            ids[k].push_back(tql::id_t{1, k * kResults + n + 1});
    constexpr int kStride = 263;
    int place = 0;
    const socketio::AgentData& data = socketio::agentData();
    CacheFiller filler;
    for (auto _ : state) {
        state.PauseTiming();
        filler.fill();
        state.ResumeTiming();
        place = (place + kStride) % kManyNodes;
        for (const tql::id_t& id : ids[static_cast<std::size_t>(place)]) {
            auto* found = data.find(id);
            if (found == nullptr) state.SkipWithError("check not found");
            benchmark::DoNotOptimize(found);
        }
    }
    state.SetItemsProcessed(state.iterations() * kResults);
    socketio::agentData().setInResponse(0);
}
BENCHMARK(BM_CheckLookUpAcrossNodes)->Iterations(400);

// The yardstick: the checks' series index and type by id text, and the
// same three maps filled from the decoded results.
void BM_ProtobufCheckinToPayloads(benchmark::State& state) {
    const std::string octets = protobufCheckin();
    struct Check {
        tql::id_t id;
        int32_t index;
        uint32_t type;
    };
    std::unordered_map<std::string, Check> checks;
    for (int n = 0; n < kResults; ++n)
        checks[checkText(n)] = {{1, static_cast<uint32_t>(n + 1)}, 100 + n, typeOf(n)};
    for (auto _ : state) {
        kelvunbench::CheckinReq request;
        if (!request.ParseFromString(octets)) {
            state.SkipWithError("refused");
            break;
        }
        // The same three payloads, the series in an ordered map by index
        // and data type.
        struct {
            std::map<std::pair<int32_t, int32_t>, tsdb::Put_Data_Data> series;
            dbms::Data_AgentCheck_Data states;
            alarms::Immediate_States_Data immediate;
        } out;
        for (const kelvunbench::CheckResult& r : request.results()) {
            const Check& check = checks.at(r.object_id());
            const bool good = r.status() >= 0 && r.status() <= 2;
            services::agentcheck_stat entry;
            entry.ctime = r.check_time();
            entry.status = r.status();
            entry.comment = check.type == 6 ? r.text_value() : r.comment();
            const bool continuous = check.type == 0 || check.type == 7;
            const float value = r.has_real_value() ? static_cast<float>(r.real_value())
                                                   : static_cast<float>(r.integer_value());
            entry.has_valid_value = continuous && good;
            entry.value = entry.has_valid_value ? value : 0;
            out.states.data[check.id] = std::move(entry);
            const int32_t status = r.status();
            out.immediate.states.push_back({check.id, status == 0   ? 0
                                                      : status == 1 ? 2
                                                      : status == 2 ? 3
                                                                    : 1});
            auto& batch = out.series[{check.index, continuous ? 5 : check.type == 6 ? 4 : 3}];
            batch.handle = static_cast<uint32_t>(check.index);
            if (continuous) {
                auto interval = std::make_unique<tsdb::data_interval_continuous_t>();
                interval->start = interval->end = r.check_time();
                interval->min = interval->avg = interval->max = good ? value : 0;
                interval->ngood = good ? 1 : 0;
                interval->nbad = good ? 0 : 1;
                batch.data.emplace_back(std::move(interval));
            } else if (check.type == 6) {
                auto interval = std::make_unique<tsdb::data_interval_incident_t>();
                interval->msg = r.text_value();
                interval->itime = r.check_time();
                interval->sev = status == 0 ? 1 : status == 1 ? 2 : 4;
                batch.data.emplace_back(std::move(interval));
            } else {
                auto interval = std::make_unique<tsdb::data_interval_enum_t>();
                interval->start = interval->end = r.check_time();
                interval->mask = good ? uint32_t{1} << (r.integer_value() % 32) : 0;
                interval->ngood = good ? 1 : 0;
                interval->nbad = good ? 0 : 1;
                batch.data.emplace_back(std::move(interval));
            }
        }
        benchmark::DoNotOptimize(out.series.size());
    }
    state.SetItemsProcessed(state.iterations() * kResults);
}
BENCHMARK(BM_ProtobufCheckinToPayloads);

}  // namespace

BENCHMARK_MAIN();
