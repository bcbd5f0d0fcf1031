// The reconfiguration of kelvun-snmp's check table from a result tree of
// 10,000 checks (100 nodes named by dotted addresses, so resolving them asks
// no resolver, with 100 gauge checks each), beside a deep copy of the same
// tree in the same run: the walk, the extraction of every check's settings
// and the merge into the running table, against the cost of merely copying
// what the database sent.
//
// Reported: per-iteration times of both.
//
// Target: a reconfiguration within 5x of the deep copy.
//
// And the runs of 5000 Get checks against Debian's snmpd on loopback at a
// packet spacing of 100 microseconds, through the checker's own loop (the
// spacing timer, the request map, the time-outs, the evaluation of every
// reply), beside a plain loop in the same run that sends the same requests,
// encoded once beforehand, at the same spacing on the same kind of
// selector and reads the replies.
//
// Reported: packets_per_s of both.
//
// Target: the checker's packet rate at least 0.9 of the plain loop's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/logging.h"
#include "common/property.h"
#include "queues/childqueue.h"
#include "queues/event_stream.h"
#include "io/priority_selector.h"
#include "io/timer.h"
#include "io/udp_socket.h"
#include "server/snmp/check_runs.h"
#include "server/snmp/check_table.h"
#include "server/snmp/snmp_checker.h"
#include "server/snmp/snmp_metrics.h"
#include "server/snmp/wire/snmp_codec.h"
#include "tests/queues/event_bytes.h"
#include "tests/queues/memory_streams.h"
#include "tests/support/snmpd_agent.h"

namespace {

constexpr uint32_t kStation = 0x0a000001;

std::unique_ptr<tql::select_result_t> object(uint32_t class_, tql::id_t id) {
    auto n = std::make_unique<tql::select_result_t>();
    n->class_ = class_;
    n->id = std::move(id);
    return n;
}

const tql::select_result_t& tree() {
    static const std::unique_ptr<tql::select_result_t> root = [] {
        auto r = object(classid::Domain, tql::id_t{0, 1});
        uint32_t next = 10;
        for (uint32_t n = 0; n < 100; ++n) {
            auto node = object(classid::Node, tql::id_t{1, next++});
            node->properties[51] =
                tql::property_string_t::create(51, "10.0." + std::to_string(n / 250) + "." +
                                                       std::to_string(n % 250 + 1));
            node->properties[231] = tql::property_uint_t::create(231, 161);
            node->properties[213] = tql::property_string_t::create(213, "public");
            node->properties[226] = std::make_unique<tql::property_enum_t>(226, 2, 0);
            auto group = object(classid::CheckGroup, tql::id_t{1, next++});
            for (uint32_t c = 0; c < 100; ++c) {
                auto check = object(classid::Check, tql::id_t{1, next++});
                check->properties[502] = tql::property_boolean_t::create(502, true);
                check->properties[600] =
                    tql::property_oid_t::create(600, {1, 3, 6, 1, 2, 1, 2, 2, 1, 10, c + 1});
                check->properties[2500] = std::make_unique<tql::property_enum_t>(2500, 1, 0);
                check->properties[501] = tql::property_uint_t::create(501, 60);
                check->properties[511] = tql::property_real_t::create(511, 1e9);
                group->children.emplace_back(std::move(check));
            }
            node->children.emplace_back(std::move(group));
            r->children.emplace_back(std::move(node));
        }
        return r;
    }();
    return *root;
}

void BM_Reconfigure(benchmark::State& state) {
    testing_streams::MemoryIStream in("");
    testing_streams::MemoryOStream out;
    fdio link(&in, &out);
    queues::childqueue q(link);
    queues::setParentQueue(&q);
    setLogMask(0);
    snmp::CheckConfiguration config([](const utime&, std::unique_ptr<queues::event>) {});
    const tql::select_result_t& root = tree();
    config.reconfigure(&root, kStation, q);
    if (config.table().size() != 10000) state.SkipWithError("not every check was taken");
    for (auto _ : state) {
        config.reconfigure(&root, kStation, q);
        benchmark::DoNotOptimize(config.table().size());
    }
    queues::setParentQueue(nullptr);
}
BENCHMARK(BM_Reconfigure)->Unit(benchmark::kMillisecond);

void BM_DeepCopy(benchmark::State& state) {
    const tql::select_result_t& root = tree();
    for (auto _ : state) {
        tql::select_result_t copy(root);
        benchmark::DoNotOptimize(copy.children.size());
    }
}
BENCHMARK(BM_DeepCopy)->Unit(benchmark::kMillisecond);

// ---- check runs against snmpd ----

constexpr int kChecks = 5000;
constexpr uint32_t kSpacing = 100;
const char* const kCommunity = "kv-runs-bench";

testsupport::SnmpdAgent& agent() {
    static testsupport::SnmpdAgent a(std::string("rocommunity ") + kCommunity + " 127.0.0.1");
    return a;
}

// The queue to the other programs, in memory: what was fed is read, and
// what the checker sends is dropped.
// One node on loopback with kChecks gauge checks of sysUpTime.0.
std::unique_ptr<tql::select_result_t> runsTree(uint16_t port) {
    auto root = object(classid::Domain, tql::id_t{0, 1});
    auto node = object(classid::Node, tql::id_t{1, 2});
    node->properties[51] = tql::property_string_t::create(51, "127.0.0.1");
    node->properties[231] = tql::property_uint_t::create(231, port);
    node->properties[213] = tql::property_string_t::create(213, kCommunity);
    node->properties[226] = std::make_unique<tql::property_enum_t>(226, 2, 0);
    for (uint32_t c = 0; c < kChecks; ++c) {
        auto check = object(classid::Check, tql::id_t{1, 10 + c});
        check->properties[502] = tql::property_boolean_t::create(502, true);
        check->properties[600] = tql::property_oid_t::create(600, {1, 3, 6, 1, 2, 1, 1, 3, 0});
        check->properties[2500] = std::make_unique<tql::property_enum_t>(2500, 1, 0);
        check->properties[501] = tql::property_uint_t::create(501, 86400);
        node->children.emplace_back(std::move(check));
    }
    root->children.emplace_back(std::move(node));
    return root;
}

void BM_CheckRuns(benchmark::State& state) {
    if (agent().port() == 0) {
        state.SkipWithError(agent().error().c_str());
        return;
    }
    testing_streams::FeedIStream in;
    testing_streams::MemoryOStream out;
    fdio link(&in, &out);
    queues::childqueue q(link);
    queues::setParentQueue(&q);
    setLogMask(0);
    // The station's GID answers the checker's first question.
    queues::event_of<queues::RETURN_TQL_SELECT> gid(2, 2);
    auto gidRoot = object(classid::Domain, tql::rootDomainId());
    auto gridConfig = object(classid::GridConfig, tql::id_t{1, 7});
    gridConfig->properties[3400] = tql::property_gid_t::create(3400, kStation);
    gidRoot->children.emplace_back(std::move(gridConfig));
    gid.payload.res.emplace_back(std::move(gidRoot));
    in.feed(testing_streams::encodeEvent(gid));
    control::Server_Configuration_Fields config;
    config.snmp_reconfig_delay = 30;
    config.snmp_packet_spacing = kSpacing;
    config.snmp_timeout_initial = utime(0, 500000);
    config.snmp_timeout_max = utime(10, 0);
    config.snmp_max_retrans = 3;
    snmp::CheckRuns work;
    snmp::SnmpChecker checker(q, config, work);
    queues::event_of<queues::RETURN_TQL_SELECT> checks(2, checker.checkSelectId());
    checks.payload.res.emplace_back(runsTree(agent().port()));
    in.feed(testing_streams::encodeEvent(checks));
    checker.handleReady(&q.front());
    if (work.configuration().table().size() != kChecks) {
        state.SkipWithError("not every check was taken");
        return;
    }
    io::PrioritySelector<int> selector;
    selector.add(&checker.socket().receiver, 0, 0);
    selector.add(&checker.spacingTimer(), 1, 1);
    selector.add(&checker.timedEventTimer(), 3, 3);
    int64_t packets = 0;
    for (auto _ : state) {
        const uint64_t sentBefore = snmp::metrics().sent.value;
        for (const auto& [id, entry] : work.configuration().table())
            work.snmpCheck(checker, snmp::Snmp_Check_Data{id});
        while (work.requests().queued() > 0 || !work.requests().outstanding().empty()) {
            checker.timedEventTimer().deadline = utime_never;
            checker.spacingTimer().deadline = checker.spacingDeadline();
            checker.handleReady(selector.wait().first);
        }
        packets += static_cast<int64_t>(snmp::metrics().sent.value - sentBefore);
        out.bytes.clear();
    }
    selector.remove(&checker.timedEventTimer());
    selector.remove(&checker.spacingTimer());
    selector.remove(&checker.socket().receiver);
    if (snmp::metrics().checkTimeoutFinal.value != 0) state.SkipWithError("checks timed out");
    state.counters["packets_per_s"] =
        benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
    queues::setParentQueue(nullptr);
}

void BM_PlainRuns(benchmark::State& state) {
    if (agent().port() == 0) {
        state.SkipWithError(agent().error().c_str());
        return;
    }
    io::UDPClientSocket socket(snmp::kDatagramSize);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(agent().port());
    std::vector<std::vector<uint8_t>> requests;
    for (int i = 0; i < kChecks; ++i)
        requests.push_back(snmp::encodeRequest(false, 1000 + i, snmp::kVersion2c, kCommunity,
                                               {ObjId{1, 3, 6, 1, 2, 1, 1, 3, 0}}));
    io::Timer spacing;
    io::PrioritySelector<int> selector;
    selector.add(&socket.receiver, 0, 0);
    selector.add(&spacing, 1, 1);
    int64_t packets = 0;
    for (auto _ : state) {
        std::size_t next = 0;
        int replies = 0;
        spacing.deadline = utime_add(utime_now(), utime(0, kSpacing));
        while (replies < kChecks) {
            if (selector.wait().first == &socket.receiver) {
                const char* data = nullptr;
                const std::size_t n = socket.receiver.readBegin(data);
                benchmark::DoNotOptimize(data);
                socket.receiver.readCommit(n);
                ++replies;
                continue;
            }
            const auto& r = requests[next++];
            ::sendto(socket.descriptor(), r.data(), r.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to);
            ++packets;
            spacing.deadline = next < requests.size() ? utime_add(utime_now(), utime(0, kSpacing))
                                                      : utime_never;
        }
    }
    selector.remove(&spacing);
    selector.remove(&socket.receiver);
    state.counters["packets_per_s"] =
        benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_PlainRuns)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CheckRuns)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlainRuns)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CheckRuns)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
