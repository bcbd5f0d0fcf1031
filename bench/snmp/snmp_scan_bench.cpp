// An SNMP scan by the real kelvun-snmp beside the real kelvun-dbms of a
// 500-row, four-column table that snmpsim serves on loopback at a packet
// spacing of 100 microseconds, from the checker's start to the scan object
// marked done; beside, in the same run, Debian's snmpwalk -v2c of the same
// subtree from the same agent, and the same database server creating as
// many objects as the scan made, one request after the other, for the
// test acting as a sibling.
//
// Reported: seconds of each.
//
// Target: the scan within 1.5x of the slower of the other two.
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <string>

#include "tests/server/snmp/program_world.h"

namespace {

using namespace snmpprogram;

constexpr int kRows = 500;

std::string records() {
    std::string r;
    for (uint32_t column : {1u, 2u, 8u, 10u})
        for (int row = 1; row <= kRows; ++row)
            r += "1.3.6.1.2.1.2.2.1." + std::to_string(column) + "." + std::to_string(row) +
                 (column == 2 ? "|4|eth" + std::to_string(row) : column == 10 ? "|65|1000" : "|2|1") +
                 "\n";
    return r;
}

testsupport::SnmpsimAgent& agent() {
    static testsupport::SnmpsimAgent a(kCommunity, records());
    return a;
}

// The checker's world, outside a test.
class World : public ProgramFixture {
  public:
    void TestBody() override {}
    using ProgramFixture::build;
    using ProgramFixture::d;
    using ProgramFixture::getObject;
    using ProgramFixture::snmpChecks;
    using ProgramFixture::startSnmp;
    void start() { SetUp(); }
    void stop() { TearDown(); }
};

void storeMib(Builder& build) {
    const ObjId table{1, 3, 6, 1, 2, 1, 2, 2};
    build.mibObject("ifTable", table, 8);
    build.mibObject("ifEntry", {1, 3, 6, 1, 2, 1, 2, 2, 1}, 9);
    build.mibObject("ifIndex", {1, 3, 6, 1, 2, 1, 2, 2, 1, 1}, 2, {}, table);
    build.mibObject("ifDescr", {1, 3, 6, 1, 2, 1, 2, 2, 1, 2}, 4, {}, table);
    build.mibObject("ifOperStatus", {1, 3, 6, 1, 2, 1, 2, 2, 1, 8}, 12, {{1, "up"}}, table);
    build.mibObject("ifInOctets", {1, 3, 6, 1, 2, 1, 2, 2, 1, 10}, 0, {}, table);
}

int objectsBelow(const tql::select_result_t& n) {
    int count = 0;
    for (const auto& child : n.children) count += 1 + objectsBelow(*child);
    return count;
}

int objectsMade = 0;

void BM_Scan(benchmark::State& state) {
    if (agent().port() == 0) {
        state.SkipWithError(agent().error().c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        World w;
        w.start();
        w.d.config.snmp_packet_spacing = 100;
        w.d.config.log_mask = 0;
        storeMib(w.build);
        const tql::id_t node = w.build.node("127.0.0.1", agent().port(), 2);
        std::vector<tql::property_ptr> v;
        v.push_back(tql::property_boolean_t::create(3350, false));
        const tql::id_t scan = w.build.create(node, classid::SnmpScan, std::move(v)).id;
        state.ResumeTiming();
        w.startSnmp();
        for (;;) {
            auto s = w.getObject(scan, classid::SnmpScan, {3350});
            const auto* done =
                s ? dynamic_cast<const tql::property_boolean_t*>(s->findProperty(3350)) : nullptr;
            if (done != nullptr && done->value) break;
        }
        state.PauseTiming();
        auto tree = w.snmpChecks(node);
        objectsMade = tree ? objectsBelow(*tree) : 0;
        w.stop();
        state.ResumeTiming();
    }
    state.counters["objects"] = objectsMade;
}

void BM_Snmpwalk(benchmark::State& state) {
    if (agent().port() == 0) {
        state.SkipWithError(agent().error().c_str());
        return;
    }
    const std::string target = "127.0.0.1:" + std::to_string(agent().port());
    for (auto _ : state) {
        pid_t pid = ::fork();
        if (pid == 0) {
            int out = ::open("/dev/null", O_WRONLY);
            ::dup2(out, 1);
            ::execl("/usr/bin/snmpwalk", "snmpwalk", "-v2c", "-c", kCommunity.c_str(), "-On",
                    target.c_str(), "1.3.6.1.2.1.2.2", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("snmpwalk failed");
    }
}

void BM_DirectCreates(benchmark::State& state) {
    const int count = objectsMade > 0 ? objectsMade : kRows * 4;
    for (auto _ : state) {
        state.PauseTiming();
        World w;
        w.start();
        const tql::id_t mib = w.build.mibObject("ifIndex", {1, 3, 6, 1, 2, 1, 2, 2, 1, 1}, 2);
        const tql::id_t node = w.build.node("127.0.0.1", 161, 2);
        const tql::id_t group = w.build.group(node, mib);
        state.ResumeTiming();
        for (int i = 0; i < count; ++i) {
            std::vector<tql::property_ptr> v;
            v.push_back(reference(530, mib));
            v.push_back(tql::property_boolean_t::create(502, false));
            w.build.create(group, classid::Check, std::move(v));
        }
        state.PauseTiming();
        w.stop();
        state.ResumeTiming();
    }
    state.counters["objects"] = count;
}

BENCHMARK(BM_Scan)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Snmpwalk)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DirectCreates)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
