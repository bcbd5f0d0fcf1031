// The validating kinds, per check:
//
//   RegexCompile       regcomp and regfree of an extended expression, the
//                      C library alone: the baseline
//   RegexCheck         the kind's check of the same expression: the
//                      complexity bounds first, then regcomp and regfree;
//                      target: at most 10 % above the baseline for the
//                      typical expressions
//   RegexTurns         both in turns, their ratio
//   RegexBounds        the complexity bounds alone
//   DacCycle           the acyclic set's walk along a chain of stored
//                      objects back to the object (objects visited per
//                      second, by chain length)
//   ReferenceDomain    the reference check with the domain rule from an
//                      object that many domains deep (checks per second,
//                      by depth)
//   PatternParse       a pattern condition of about 1 KB (bytes per second)
#include <benchmark/benchmark.h>
#include <regex.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/regex_limits.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/pattern_condition.h"
#include "server/database/dbcache/reference_kinds.h"
#include "server/database/mdb/object.h"
#include "server/database/mdb/storage.h"
#include "tests/server/database/dbcache/fixture.h"

namespace {

// 0: short, 1: a longer alternation, 2: at the length limit with bounds
// at their limit.
std::string expression(int64_t which) {
    switch (which) {
        case 0:
            return "^(sshd|httpd|nginx)[0-9]*$";
        case 1:
            return "^(/usr/(s?bin|lib(exec)?)/)?(java|python[23]?|perl|ruby)( -[A-Za-z]+)*"
                   " .*(server|daemon|worker)-[0-9]{1,4}\\.(conf|ini|ya?ml)$";
        default: {
            std::string e;
            while (e.size() + 24 <= kMaxRegexLength) e += "(job[0-9]{1,255}x){2}|";
            e += "end";
            return e;
        }
    }
}

void compile(const std::string& e) {
    regex_t compiled;
    int rc = ::regcomp(&compiled, e.c_str(), REG_EXTENDED);
    if (rc == 0) ::regfree(&compiled);
    benchmark::DoNotOptimize(rc);
}

void RegexCompile(benchmark::State& state) {
    const std::string e = expression(state.range(0));
    for (auto _ : state) compile(e);
    state.SetLabel(std::to_string(e.size()) + " bytes");
}
BENCHMARK(RegexCompile)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void RegexCheck(benchmark::State& state) {
    const std::string e = expression(state.range(0));
    for (auto _ : state) {
        auto error = dbcache::regexError(e);
        if (error) throw std::logic_error("refused: " + *error);
        benchmark::DoNotOptimize(error);
    }
    state.SetLabel(std::to_string(e.size()) + " bytes");
}
BENCHMARK(RegexCheck)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// Both in turns within one loop, so that the machine's load falls on both
// alike: the check's time over the library's.
void RegexTurns(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const std::string e = expression(state.range(0));
    Clock::duration library{}, check{};
    for (auto _ : state) {
        Clock::time_point t0 = Clock::now();
        for (int i = 0; i < 16; ++i) compile(e);
        Clock::time_point t1 = Clock::now();
        for (int i = 0; i < 16; ++i) benchmark::DoNotOptimize(dbcache::regexError(e));
        Clock::time_point t2 = Clock::now();
        library += t1 - t0;
        check += t2 - t1;
    }
    state.counters["check/regcomp"] = double(check.count()) / double(library.count());
}
BENCHMARK(RegexTurns)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void RegexBounds(benchmark::State& state) {
    const std::string e = expression(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(regexTooComplex(e));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(e.size()));
}
BENCHMARK(RegexBounds)->Arg(0)->Arg(1)->Arg(2);

// --- the acyclic set -----------------------------------------------------------------

constexpr uint32_t kInheritsFrom = 57;

dbtest::NodeId storeWithEdge(std::vector<dbtest::NodeId> edges) {
    dbtest::NodeId id = dbtest::freshId();
    mdb::SerializationCache& c = mdb::engine().serializationCache;
    c.reset();
    c.add(mdb::PropertyNodeId(0, id));
    c.add(mdb::PropertyNodeId(dbtest::kParentId, dbcache::kRootId));
    c.add(mdb::PropertyEnum<dbtest::node_type_t>(3, dbtest::kCheckType));
    dbcache::StoredNodeIdSet list(kInheritsFrom);
    list.elements = std::move(edges);
    c.add(list);
    mdb::storeSerialized(mdb::ObjectRef{});
    return id;
}

void DacCycle(benchmark::State& state) {
    dbtest::openHandlerWorld();
    const auto length = uint32_t(state.range(0));
    dbtest::NodeId first = storeWithEdge({});
    dbtest::NodeId last = first;
    for (uint32_t i = 1; i < length; ++i) last = storeWithEdge({last});
    dbcache::PropertyDACEdgeSchema edge(kInheritsFrom, dbcache::pflag::nullable);
    tqlengine::TqlObjectHandlerRef h = dbtest::resolver().getHandler(first);
    auto* handler = dbcache::asObjectHandler(h.get());
    dbcache::InheritanceChain chain(handler->storageRef());
    for (auto _ : state) {
        dbcache::ValueSlot slot;
        slot.value = std::make_unique<dbcache::StoredNodeIdSet>(kInheritsFrom,
                                                                std::vector<mdb::NodeId>{last});
        try {
            edge.afterUpdate(*handler, chain, slot);
            throw std::logic_error("no cycle found");
        } catch (const errors::tql&) {
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * length);
}
BENCHMARK(DacCycle)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// --- the reference check with the domain rule -------------------------------------------

void ReferenceDomain(benchmark::State& state) {
    dbtest::openFixtureDatabase();
    dbtest::FixtureTree tree;
    const auto depth = uint32_t(state.range(0));
    dbtest::FixtureHandler* up = nullptr;
    for (uint32_t i = 1; i <= depth; ++i) up = tree.add(classid::Domain, {5, i}, up);
    dbtest::FixtureHandler* node = tree.add(classid::Node, {6, 1}, up);
    dbtest::FixtureHandler* referring = tree.add(classid::Check, {6, 2}, node);
    tree.add(classid::Node, {6, 3}, up);
    const std::set<uint32_t> nodes = {classid::Node};
    for (auto _ : state) {
        dbcache::ReferenceCheck check(nodes, true, *referring, 59);
        check.check({6, 3});
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(ReferenceDomain)->Arg(2)->Arg(8)->Arg(32);

// --- pattern conditions ---------------------------------------------------------------

void PatternParse(benchmark::State& state) {
    std::string text = "'.*'";
    while (text.size() < 1024) text += " and not ('sshd[0-9]+' or 'http(s)?d') or 'cron'";
    for (auto _ : state) {
        auto error = dbcache::patternConditionError(text);
        if (error) throw std::logic_error("refused: " + *error);
        benchmark::DoNotOptimize(error);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(PatternParse)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
