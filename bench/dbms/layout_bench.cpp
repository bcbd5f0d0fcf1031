// The vocabulary of the database server:
//   BM_LayoutParse        reading a generated layout description of 1 MiB
//                         (lines_per_s, bytes_per_s; target: under 100 ms
//                         per read)
//   BM_MetaInfoSelect     TQL_SELECT below MetaInfo through its handler,
//                         the reply caught instead of sent, over the
//                         installed layout file: /0 every enumeration with
//                         its values, /1 every class layout down to the
//                         special values (selects_per_s, objects_per_s)
//   BM_GetDeleted         GET_DELETED of deleted-object records among 10^4
//                         (lookups_per_s)
//   BM_GetDeletedMasterId GET_DELETED_MASTERID of the same records
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/logging.h"
#include "queues/messages.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/object_handler.h"
#include "server/database/dbms/meta_requests.h"
#include "server/database/dbms/tql_requests.h"
#include "server/database/mdb/property.h"
#include "server/database/mdb/transaction.h"
#include "server/database/tqlengine/layout.h"
#include "tests/server/database/dbcache/fixture.h"

namespace {

// About 1 MiB of class definitions using every statement form.
std::string generatedLayout(size_t& lines) {
    std::string out;
    lines = 0;
    // Every line of the text goes through this lambda, so the count matches the newlines written
    // and lines_per_s can be derived from it.
    auto line = [&](const std::string& l) {
        out += l;
        out += '\n';
        ++lines;
    };
    // The size is tested only between classes, so the last class is always closed and the text
    // runs a little past 1 MiB. One class adds 46 lines: five up to the template, four groups of
    // ten and the closing brace.
    for (int c = 0; out.size() < 1024 * 1024; ++c) {
        const std::string n = std::to_string(c);
        line("# class " + n);
        line("class Class_" + n + " \"Class " + n + "\" {");
        line("    on_delete \"deleteObject" + n + "\"");
        line("    on_create \"createObject" + n + "\";");
        line("    template \"Linux\" { on_create \"createLinux\"; }");
        for (int g = 0; g < 4; ++g) {
            line("    group \"Group " + std::to_string(g) + "\" required_experience " +
                 std::to_string(g) + " {");
            for (int p = 0; p < 8; ++p) {
                const std::string k = std::to_string(p);
                // Entries 3 and 7 of each group become object references with special values. The
                // other six are named properties whose display text holds an escaped quote, so the
                // parser has to handle escapes too.
                if (p % 4 == 3)
                    line("        object { \"Domain\", \"owner" + k + "\" } \"Owner " + k +
                         "\" handler \"pick\" special { \"0\" \"none\" } special { \"1\" \"one\" "
                         "};");
                else
                    line("        \"property" + k + "\" \"Property \\\"" + k +
                         "\\\"\" unit \"s\" null \"never\" description \"What it is\" multiline;");
            }
            line("    }");
        }
        line("}");
    }
    return out;
}

void BM_LayoutParse(benchmark::State& state) {
    size_t lines = 0;
    const std::string text = generatedLayout(lines);
    int32_t line = 1;
    for (auto _ : state) {
        // The parsed list lives for one pass only, so freeing it is timed together with the
        // parsing.
        tqlengine::TqlObjectHandlerList classes = tqlengine::parseLayout(text, line);
        benchmark::DoNotOptimize(classes.data());
    }
    state.counters["lines_per_s"] =
        benchmark::Counter(double(state.iterations()) * double(lines), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_LayoutParse)->Unit(benchmark::kMillisecond);

// The benchmark library calls a benchmark function several times while it settles the iteration
// count, and once more for each argument. The static flag keeps the meta information to one build
// per process, outside the timed loops.
void buildOnce() {
    static bool built = false;
    if (built) return;
    built = true;
    setLogMask(0);
    dbms::buildMetaInformation(KELVUN_LAYOUT_FILE, "Reports");
}

std::unique_ptr<tql::select_node_t> step(uint32_t classNumber) {
    // Every property; keep the object when its next steps find nothing.
    return tql::select_node_t::create(classNumber, 2 | 4);
}

// Counts the node itself and everything below it: a leaf gives 1, and a node with two children of
// three leaves each gives 1 + 2 + 6 = 9.
size_t counted(const tql::select_result_t& r) {
    size_t n = 1;
    for (const auto& c : r.children) n += counted(*c);
    return n;
}

void BM_MetaInfoSelect(benchmark::State& state) {
    buildOnce();
    auto pattern = tql::select_node_t::create(16, 0);
    if (state.range(0) == 0) {
        auto enumeration = step(12);
        enumeration->addNext(step(18));
        pattern->addNext(std::move(enumeration));
    } else {
        // The pattern is built from the innermost step outwards, because addNext takes ownership:
        // once a step has been moved into its parent, the local pointer is empty and nothing more
        // can be added through it.
        auto property = step(25);
        property->addNext(step(26));
        auto group = step(24);
        group->addNext(std::move(property));
        auto layout = step(23);
        layout->addNext(std::move(group));
        // This second branch stands beside the group branch, so one layout step yields both
        // 23-24-25-26 and 23-73.
        layout->addNext(step(73));
        pattern->addNext(std::move(layout));
    }
    dbms::Tql_Select_Data request;
    request.root_ids = {tql::id_t{0, 1}};
    request.pattern = std::move(pattern);
    size_t objects = 0;
    // The cast takes any event for a RETURN_TQL_SELECT without looking at its type, so nothing
    // else may be sent while this sink is set. It also holds a reference to a local, which is why
    // it is removed right after the loop.
    dbms::setMessageSink([&objects](const queues::event& e) {
        for (const auto& r :
             static_cast<const queues::event_of<queues::RETURN_TQL_SELECT>&>(e).payload.res)
            objects += counted(*r);
    });
    for (auto _ : state) {
        queues::event_of<queues::TQL_SELECT> e(2, 1, request);
        dbms::ev_tql_select(e);
    }
    dbms::setMessageSink({});
    // Each result counts at least its own root. A hundred replies holding one bare root each add
    // up to 100 objects, so the total has to exceed the iterations to show that something was
    // found below the root.
    if (objects <= size_t(state.iterations())) throw std::runtime_error("select found nothing");
    state.counters["selects_per_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["objects_per_s"] =
        benchmark::Counter(double(objects), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MetaInfoSelect)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The lookups rely on this range: the records have ids 1.1000 to 1.10999 and master ids 9.0 to
// 9.9999, and each request is derived from an index below kRecords.
constexpr uint32_t kRecords = 10000;
const mdb::NodeId kMount{3, 1};

// Deleted-object records 1.(1000 + i) with master ids 9.i below kMount.
void storeDeletedRecords() {
    // Both lookup benchmarks and their repeated calls share these records, so the database is
    // opened and filled only by the first call.
    static bool stored = false;
    if (stored) return;
    stored = true;
    setLogMask(0);
    dbtest::openFixtureDatabase(1024);
    mdb::beginTransaction();
    for (uint32_t i = 0; i < kRecords; ++i) {
        dbtest::Record(mdb::NodeId{1, 1000 + i}, mdb::NodeId{0, 1}, dbcache::node_type_t(0))
            .value(std::make_unique<mdb::PropertyVersion>(dbcache::kVersionProperty,
                                                          tql::version_t{5, int64_t(i)}))
            .reference(dbcache::kMountPointProperty, kMount)
            .reference(dbcache::kMasterIdProperty, mdb::NodeId{9, i})
            .value(std::make_unique<mdb::PropertyVersion>(dbcache::kMasterVersionProperty,
                                                          tql::version_t{7, int64_t(i)}))
            .store();
        // Commits after every 500 records, so no transaction grows to all 10,000. The last record,
        // 9999, also meets the condition, which leaves an empty transaction for the final
        // endTransaction to close.
        if (i % 500 == 499) {
            mdb::endTransaction(true);
            mdb::beginTransaction();
        }
    }
    mdb::endTransaction(true);
}

// The timed loop shared by both lookups. Request fixes the event type, fill writes record i into
// the fresh payload, and handler answers through the sink; building the event is part of the
// measured time.
template <queues::event_t Request, class Fill>
void lookups(benchmark::State& state, Fill fill, void (*handler)(queues::event&)) {
    storeDeletedRecords();
    uint64_t answers = 0;
    dbms::setMessageSink([&answers](const queues::event& e) {
        if (e.type == queues::RETURN_DELETED) ++answers;
    });
    uint32_t i = 0;
    for (auto _ : state) {
        queues::event_of<Request> e(2, 1);
        fill(e.payload, i);
        handler(e);
        // The step shares no factor with 10,000, so the index visits every record once before any
        // repeats, and in scattered order: 0, 7919, 5838, 3757 and so on.
        i = (i + 7919) % kRecords;
    }
    dbms::setMessageSink({});
    // Requires exactly one RETURN_DELETED for each request, whichever of the two lookups is
    // running.
    if (answers != uint64_t(state.iterations())) throw std::runtime_error("lookups unanswered");
    state.counters["lookups_per_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_GetDeleted(benchmark::State& state) {
    lookups<queues::GET_DELETED>(
        state,
        [](dbms::Get_Deleted_Data& r, uint32_t i) {
            // Must follow the numbering in storeDeletedRecords: index 5 asks for 1.1005. The mount
            // point below repeats kMount, under which the records were stored.
            r.id = {1, 1000 + i};
            r.mountpoint = {3, 1};
        },
        dbms::ev_get_deleted);
}
BENCHMARK(BM_GetDeleted)->Unit(benchmark::kMicrosecond);

void BM_GetDeletedMasterId(benchmark::State& state) {
    lookups<queues::GET_DELETED_MASTERID>(
        state,
        [](dbms::Get_Deleted_MasterId_Data& r, uint32_t i) {
            // The same record is addressed by its master id here, so index 5 asks for 9.5 instead
            // of 1.1005.
            r.master_id = {9, i};
            r.mountpoint = {3, 1};
        },
        dbms::ev_get_deleted_masterid);
}
BENCHMARK(BM_GetDeletedMasterId)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
