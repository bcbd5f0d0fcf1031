// The class schemas' speed: findProperty on a 60-row table beside
// std::lower_bound over a plain sorted vector of the same 60 keys (target:
// within 1.5 times of it); loading an inheritance level through the id
// index, once on a fresh chain and once more on a chain that holds it; and
// the start-up's registration and finalisation of a synthetic table of 84
// classes and 900 rows, beside building a std::map of the same rows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/nodetype_schema.h"
#include "server/database/dbcache/pflag.h"
#include "server/database/dbcache/schema_init.h"
#include "tests/server/database/dbcache/fixture.h"

namespace {

using dbcache::pflag::noInherit;
using dbcache::pflag::primaryKey;

// --- findProperty -----------------------------------------------------------

constexpr uint32_t kRows = 60;

// Numbers 100, 103, ... with every tenth property specialised for
// subtypes 0 to 2; the lookups run over every (number, subtype) once, in a
// shuffled order.
struct LookupTable {
    LookupTable() : schema(9, 1) {
        for (uint32_t i = 0; schema.properties().size() < kRows; ++i) {
            uint32_t number = 100 + 3 * i;
            if (i % 10 == 9 && schema.properties().size() + 3 <= kRows) {
                for (int32_t s = 0; s <= 2; ++s)
                    schema.addProperty(std::make_unique<dbtest::TextProperty>(number, 0), s);
            } else {
                schema.addProperty(std::make_unique<dbtest::TextProperty>(number, 0));
            }
        }
        for (const dbcache::PropertyEntry& e : schema.properties()) {
            lookups.push_back({e.number, e.subtype});
            keys.push_back((uint64_t(e.number) << 32) | uint32_t(e.subtype));
        }
        std::shuffle(lookups.begin(), lookups.end(), std::mt19937(7));
    }
    dbcache::NodetypeSchema schema;
    std::vector<std::pair<uint32_t, int32_t>> lookups;
    std::vector<uint64_t> keys;  // sorted, as the table is
};

LookupTable& lookupTable() {
    static LookupTable t;
    return t;
}

void BM_FindProperty(benchmark::State& state) {
    LookupTable& t = lookupTable();
    size_t i = 0;
    for (auto _ : state) {
        const auto& [number, subtype] = t.lookups[i];
        benchmark::DoNotOptimize(t.schema.findProperty(number, subtype));
        if (++i == t.lookups.size()) i = 0;
    }
}
BENCHMARK(BM_FindProperty);

void BM_LowerBoundPlainVector(benchmark::State& state) {
    LookupTable& t = lookupTable();
    size_t i = 0;
    for (auto _ : state) {
        const auto& [number, subtype] = t.lookups[i];
        uint64_t key = (uint64_t(number) << 32) | uint32_t(subtype);
        benchmark::DoNotOptimize(std::lower_bound(t.keys.begin(), t.keys.end(), key));
        if (++i == t.lookups.size()) i = 0;
    }
}
BENCHMARK(BM_LowerBoundPlainVector);

// --- chain levels -----------------------------------------------------------

// A check inheriting from a check config, both stored once.
struct StoredPair {
    StoredPair() {
        dbtest::openFixtureDatabase();
        mdb::NodeId parent = dbtest::freshId();
        dbtest::Record(parent, {1, 1}, dbtest::kCheckConfigType)
            .text(dbtest::kComment, "x")
            .store();
        child = dbtest::Record(dbtest::freshId(), {1, 1}, dbtest::kCheckType)
                    .reference(dbtest::kInherits, parent)
                    .store();
    }
    mdb::ObjectRef child;
};

StoredPair& storedPair() {
    static StoredPair p;
    return p;
}

void BM_ChainLevelZeroOnly(benchmark::State& state) {
    mdb::ObjectRef ref = storedPair().child;
    for (auto _ : state) {
        dbcache::InheritanceChain chain(ref);
        benchmark::DoNotOptimize(&chain.level(0));
    }
}
BENCHMARK(BM_ChainLevelZeroOnly)->Unit(benchmark::kMicrosecond);

void BM_ChainLevelCold(benchmark::State& state) {
    mdb::ObjectRef ref = storedPair().child;
    for (auto _ : state) {
        dbcache::InheritanceChain chain(ref);
        benchmark::DoNotOptimize(&chain.level(1));
    }
}
BENCHMARK(BM_ChainLevelCold)->Unit(benchmark::kMicrosecond);

void BM_ChainLevelWarm(benchmark::State& state) {
    dbcache::InheritanceChain chain(storedPair().child);
    chain.level(1);
    for (auto _ : state) benchmark::DoNotOptimize(&chain.level(1));
}
BENCHMARK(BM_ChainLevelWarm)->Unit(benchmark::kMicrosecond);

// --- start-up ---------------------------------------------------------------

constexpr dbcache::node_type_t kClasses = 84;
constexpr dbcache::node_type_t kInheriting = 60;  // the rest are their templates

// A row of one class, for every subtype.
struct SynthRow {
    uint32_t number;
    uint32_t flags;
    uint32_t target;  // the class an `inherits` row may point to
};

// 60 classes of 10 rows (name, inherits, 8 inheritable), each inheriting
// from one of 24 template classes of 12 or 13 rows: 900 rows.
std::vector<std::vector<SynthRow>> synthTable() {
    std::vector<std::vector<SynthRow>> table(kClasses);
    for (dbcache::node_type_t c = 0; c < kClasses; ++c) {
        std::vector<SynthRow>& rows = table[size_t(c)];
        rows.push_back({51, primaryKey | noInherit, 0});
        if (c < kInheriting) {
            rows.push_back({59, noInherit, uint32_t(kInheriting + c % (kClasses - kInheriting))});
            for (uint32_t k = 0; k < 8; ++k) rows.push_back({1000 + k, 0, 0});
        } else {
            uint32_t regular = (c - kInheriting) % 2 == 0 ? 12 : 11;
            for (uint32_t k = 0; k < regular; ++k) rows.push_back({1000 + k, 0, 0});
        }
    }
    return table;
}

size_t rowCount(const std::vector<std::vector<SynthRow>>& table) {
    size_t n = 0;
    for (const auto& rows : table) n += rows.size();
    return n;
}

void BM_RegisterAndFinalize(benchmark::State& state) {
    const auto table = synthTable();
    for (auto _ : state) {
        dbcache::clearClassSchemas();
        for (dbcache::node_type_t c = 0; c < kClasses; ++c) {
            auto schema = std::make_unique<dbcache::NodetypeSchema>(c, uint32_t(c));
            for (const SynthRow& r : table[size_t(c)]) {
                if (r.number == 59)
                    schema->addProperty(std::make_unique<dbtest::ReferenceProperty>(
                        r.number, r.flags, std::set<uint32_t>{r.target}));
                else
                    schema->addProperty(std::make_unique<dbtest::TextProperty>(r.number, r.flags));
            }
            dbcache::registerNodetype(std::move(schema));
        }
        dbcache::finalizeSchemas();
    }
    dbcache::clearClassSchemas();
    state.counters["rows"] = double(rowCount(table));
}
BENCHMARK(BM_RegisterAndFinalize)->Unit(benchmark::kMicrosecond);

void BM_StdMapOfTheRows(benchmark::State& state) {
    const auto table = synthTable();
    for (auto _ : state) {
        std::map<std::tuple<dbcache::node_type_t, uint32_t, int32_t>, const SynthRow*> rows;
        for (dbcache::node_type_t c = 0; c < kClasses; ++c)
            for (const SynthRow& r : table[size_t(c)])
                rows.emplace(std::tuple(c, r.number, -1), &r);
        benchmark::DoNotOptimize(rows.size());
    }
    state.counters["rows"] = double(rowCount(table));
}
BENCHMARK(BM_StdMapOfTheRows)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
