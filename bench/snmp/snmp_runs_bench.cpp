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
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "common/class_names.h"
#include "common/logging.h"
#include "common/property.h"
#include "queues/childqueue.h"
#include "queues/event_stream.h"
#include "server/snmp/check_table.h"
#include "tests/queues/memory_streams.h"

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

}  // namespace

BENCHMARK_MAIN();
