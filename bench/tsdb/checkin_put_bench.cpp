// One agent check-in of 50 results on its way from the front end into the
// time-series server's write buffers, in one process: the PUT_DATA events
// built as the front end builds them, written to and read from the event
// stream over memory, and taken by the PUT_DATA handler over a store of 50
// series of the value checks' default layout ({10080, 60}, {2880, 900},
// {2880, 1800}, {8640, 3600}, {8640, 10800}). The series mix continuous,
// enumeration and incident data as a check-in does. The check-in's serial
// is on its last PUT_DATA, answered by the handler.
//
// - Singles: one PUT_DATA per series, as the database server's relay
//   sends them (and the front end did before it sent a batch).
// - Batch: one PUT_DATA of operation PUT_AppendSeries carrying the 50
//   series, as the front end sends a check-in.
//
// Each iteration is one check-in, one minute after the last. No journal:
// the records it takes are the same in every form. The directory is
// $KELVUN_BENCH_DIR, else a fresh one under the temporary directory.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/mdb/bench_dir.h"
#include "queues/event_stream.h"
#include "queues/messages.h"
#include "server/tsdb/requests.h"
#include "server/tsdb/store/empty_store.h"
#include "server/tsdb/store/series.h"
#include "server/tsdb/store/store.h"
#include "server/tsdb/store/write_buffers.h"
#include "tests/queues/memory_streams.h"

namespace {

constexpr int kSeries = 50;
constexpr uint32_t kStart = 1700000000;
constexpr uint32_t kStep = 60;
constexpr queues::queue_t kFrontEnd = 4;
constexpr int32_t kSerial = 77;

// The data type of PUT_DATA of series n: continuous, enumeration,
// continuous, incident.
int32_t dataTypeOf(int n) {
    constexpr int32_t kTypes[] = {5, 3, 5, 4};
    return kTypes[n % 4];
}
uint32_t storeTypeOf(int32_t dataType) {
    return dataType == 3 ? tsdb::kEnum : dataType == 4 ? tsdb::kIncident : tsdb::kContinuous;
}

tsdb::interval_ptr intervalOf(int32_t dataType, int64_t t, int n) {
    if (dataType == 3) {
        auto i = std::make_unique<tsdb::data_interval_enum_t>();
        i->start = i->end = t;
        i->mask = 1u << (n % 8);
        i->ngood = 1;
        return tsdb::interval_ptr(std::move(i));
    }
    if (dataType == 4) {
        auto i = std::make_unique<tsdb::data_interval_incident_t>();
        i->itime = t;
        i->sev = 1;
        i->msg = "line " + std::to_string(n) + " of the log";
        return tsdb::interval_ptr(std::move(i));
    }
    auto i = std::make_unique<tsdb::data_interval_continuous_t>();
    i->start = i->end = t;
    i->min = i->avg = i->max = float(n);
    i->ngood = 1;
    return tsdb::interval_ptr(std::move(i));
}

struct Fixture {
    Fixture() : dir("kelvun-tsdb-checkin") {
        const std::string path = (dir.path / "tsdb.db").string();
        tsdb::createEmptyStore(path, {8192, 3, kSeries}, kStart);
        store = std::make_unique<tsdb::Store>();
        store->open(path);
        buffers =
            std::make_unique<tsdb::WriteBuffers>(*store, tsdb::BufferSettings{64, 16, 600, 8});
        context = std::make_unique<tsdb::RequestContext>(tsdb::RequestContext{*store, *buffers});
        for (int n = 0; n < kSeries; ++n) {
            tsdb::time_series_layout_t layout;
            layout.data_type = storeTypeOf(dataTypeOf(n));
            layout.levels = {{10080, 60}, {2880, 900}, {2880, 1800}, {8640, 3600}, {8640, 10800}};
            ids.push_back(tsdb::allocate_described_ts(*store, layout));
        }
    }
    ~Fixture() {
        context.reset();
        buffers.reset();
        store.reset();
    }
    mdbbench::BenchDir dir;
    std::unique_ptr<tsdb::Store> store;
    std::unique_ptr<tsdb::WriteBuffers> buffers;
    std::unique_ptr<tsdb::RequestContext> context;
    std::vector<uint32_t> ids;
    int64_t time = kStart;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

tsdb::Put_Data_Data appendOf(uint32_t id, int32_t dataType, int64_t t, int n) {
    tsdb::Put_Data_Data put;
    put.orig_requester.value = -1;
    put.handle = id;
    put.operation = 2;
    put.data_type = dataType;
    put.data.push_back(intervalOf(dataType, t, n));
    return put;
}

// Writes the events, reads them back and hands each to the handler; the
// answers to the serial are counted.
void takeCheckin(Fixture& f, const std::vector<std::unique_ptr<queues::event>>& sent,
                 benchmark::State& state) {
    testing_streams::MemoryOStream out(65536);
    {
        fdio w(nullptr, &out);
        for (const auto& e : sent) w << *e;
        w.flush();
    }
    testing_streams::MemoryIStream in(std::move(out.bytes));
    fdio r(&in, nullptr);
    int answers = 0;
    const tsdb::ReplySink reply = [&](const queues::event& a) {
        if (a.inresponse == kSerial && !a.exception) ++answers;
    };
    for (std::size_t k = 0; k < sent.size(); ++k) {
        std::unique_ptr<queues::event> e;
        r >> e;
        tsdb::ev_put_data(*f.context, *e, reply);
    }
    if (answers != 1) state.SkipWithError("the check-in was not answered once");
}

void BM_CheckinAsSingles(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        f.time += kStep;
        std::vector<std::unique_ptr<queues::event>> sent;
        for (int n = 0; n < kSeries; ++n) {
            auto e = std::make_unique<queues::event_of<queues::PUT_DATA>>(
                kFrontEnd, n + 1 == kSeries ? kSerial : 0);
            e->payload = appendOf(f.ids[n], dataTypeOf(n), f.time, n);
            sent.push_back(std::move(e));
        }
        takeCheckin(f, sent, state);
    }
    state.SetItemsProcessed(state.iterations() * kSeries);
}
BENCHMARK(BM_CheckinAsSingles)->Unit(benchmark::kMicrosecond);

void BM_CheckinAsBatch(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        f.time += kStep;
        std::vector<std::unique_ptr<queues::event>> sent;
        auto e = std::make_unique<queues::event_of<queues::PUT_DATA>>(kFrontEnd, kSerial);
        e->payload.orig_requester.value = -1;
        e->payload.operation = tsdb::PUT_AppendSeries;
        e->payload.series.reserve(kSeries);
        for (int n = 0; n < kSeries; ++n) {
            tsdb::Put_Data_Data one = appendOf(f.ids[n], dataTypeOf(n), f.time, n);
            e->payload.series.push_back({one.handle, one.data_type, std::move(one.data)});
        }
        sent.push_back(std::move(e));
        takeCheckin(f, sent, state);
    }
    state.SetItemsProcessed(state.iterations() * kSeries);
}
BENCHMARK(BM_CheckinAsBatch)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
