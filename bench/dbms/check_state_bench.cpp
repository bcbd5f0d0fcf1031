// Check states and the time-series bridge of the database server:
//   BM_NetResultStates       set_net_result on 1000 stored checks, each
//                            result changing the state, so that every
//                            update builds an IMMEDIATE_STATE for the alarm
//                            process (counted by the port, not sent):
//                            states_per_s
//   BM_DirectGetData         GET_DATA from this process to the fake
//                            time-series server and its answer
//   BM_RelayedGetData        TSDB_GET_DATA through the real server to the
//                            same fake and back (two more messenger hops);
//                            target: within 2.5x of the direct round trip
//   BM_RelayedGetDataWindow  the same with 32 requests in flight:
//                            requests_per_s
//   BM_CallbackTable         10^6 requests through the table of pending
//                            callbacks, a third answered, a third failed,
//                            a third never answered: the heap the table
//                            holds then (table_bytes, entries) and after
//                            their deadline (bytes_after_deadline, which
//                            must be 0: the table stays bounded)
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "queues/messages.h"
#include "server/database/dbcache/check_states.h"
#include "server/database/dbms/tsdb_bridge.h"
#include "server/database/mdb/object.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/dbms/dbms_harness.h"
#include "tests/server/database/dbms/fixture_classes.h"

namespace {

// Counts the notices to the alarm process instead of keeping them.
class CountingPort : public dbtest::FakeServerPort {
  public:
    void notifyAlarm(const queues::event&) override { ++notices; }
    uint64_t notices = 0;
};

void BM_NetResultStates(benchmark::State& state) {
    dbtest::openHandlerWorld(dbmstest::fixtureServerClasses());
    dbcache::clearCheckStates();
    const mdb::NodeId node = dbtest::freshId();
    dbtest::Record(node, dbcache::kRootId, dbmstest::kFixtureNodeType).text(51, "n").store();
    std::vector<tql::id_t> checks;
    for (int i = 0; i < 1000; ++i) {
        const mdb::NodeId id = dbtest::freshId();
        dbtest::Record(id, node, dbmstest::kFixtureNetCheckType)
            .text(51, "c" + std::to_string(i))
            .store();
        checks.push_back(mdb::toId(id));
    }
    CountingPort port;
    dbcache::setServerPort(&port);
    int64_t n = 0;
    for (auto _ : state) {
        const tql::id_t& id = checks[size_t(n) % checks.size()];
        // 0 and 3 in turn: good, then a failure, so the state changes.
        dbcache::set_net_result(id, n, (n / int64_t(checks.size())) % 2 == 0 ? 3 : 0, 20);
        ++n;
    }
    dbcache::setServerPort(&dbtest::serverPort());
    if (port.notices + checks.size() < uint64_t(n)) throw std::runtime_error("a state was lost");
    state.counters["states_per_s"] =
        benchmark::Counter(double(port.notices), benchmark::Counter::kIsRate);
    dbcache::clearCheckStates();
}

const tql::id_t kCheck{1, 11};

// The real server with one check whose series is 500, beside the fake
// time-series server, which no longer copies what it gets.
struct Relay {
    Relay() {
        dbmstest::createEmptyDatabase(d.dbPath());
        {
            dbmstest::OpenedDatabase db(d.dbPath());
            db.storeObject({1, 10}, {0, 1}, dbmstest::kFixtureNodeType, "node");
            mdb::PropertySomething32<unsigned int, 9> series(dbmstest::kTsdbIndex, 500);
            db.storeObject({1, 11}, {1, 10}, dbmstest::kFixtureNetCheckType, "ping", {&series});
        }
        d.program = "kelvun-dbms-fixture";
        d.start();
        if (!d.waitInitialized()) throw std::runtime_error("kelvun-dbms-fixture did not start");
        d.tsdbMode("quiet");
    }
    ~Relay() { d.stop(); }
    void clear() {
        d.received.clear();
        d.recorded.clear();
    }
    dbmstest::FakeDaemon d;
    int32_t serial = 0;
};

queues::event_of<queues::TSDB_GET_DATA> relayedGet(int32_t serial) {
    queues::event_of<queues::TSDB_GET_DATA> get(dbmstest::kDbms, serial);
    get.payload.id = kCheck;
    get.payload.index_property = dbmstest::kTsdbIndex;
    return get;
}

void BM_DirectGetData(benchmark::State& state) {
    Relay r;
    tsdb::Get_Data_Data get;
    get.handle = 500;
    get.data_type = 3;
    for (auto _ : state) {
        r.d.send(queues::event_of<queues::GET_DATA>(dbmstest::kTsdb, ++r.serial, get));
        if (!r.d.take(dbmstest::kTsdb, queues::RETURN_GET_DATA))
            throw std::runtime_error("no answer");
        r.d.recorded.clear();
    }
}

void BM_RelayedGetData(benchmark::State& state) {
    Relay r;
    for (auto _ : state) {
        r.d.send(relayedGet(++r.serial));
        if (!r.d.take(dbmstest::kDbms, queues::RETURN_TSDB_GET_DATA))
            throw std::runtime_error("no answer");
        r.d.recorded.clear();
    }
}

void BM_RelayedGetDataWindow(benchmark::State& state) {
    Relay r;
    constexpr int kWindow = 32;
    int64_t answered = 0;
    for (auto _ : state) {
        for (int i = 0; i < kWindow; ++i) r.d.send(relayedGet(++r.serial));
        int got = 0;
        r.d.runUntil([&] {
            for (const auto& e : r.d.received)
                if (e->type == queues::RETURN_TSDB_GET_DATA) ++got;
            r.clear();
            return got == kWindow;
        });
        if (got != kWindow) throw std::runtime_error("answers missing");
        answered += got;
    }
    state.counters["requests_per_s"] =
        benchmark::Counter(double(answered), benchmark::Counter::kIsRate);
}

class Waiting : public AsyncTsdbCallback {
  public:
    void reply(const queues::event&) override {}
    void error(const std::string&) override {}
};

size_t heapInUse() { return mallinfo2().uordblks; }

void BM_CallbackTable(benchmark::State& state) {
    constexpr int32_t kRequests = 1000000;
    for (auto _ : state) {
        const size_t before = heapInUse();
        size_t held = 0;
        size_t entries = 0;
        {
            dbms::PendingTsdbCallbacks table;
            int32_t serial = 0;
            const queues::event_of<queues::RETURN_GET_DATA> answer(20, 0);
            for (int32_t i = 0; i < kRequests; ++i) {
                serial = serial == 0x7fffffff ? 1 : serial + 1;
                table.add(serial, new Waiting, queues::RETURN_GET_DATA, utime{1030, 0});
                if (i % 3 == 0) {
                    queues::event_of<queues::RETURN_GET_DATA> a(20, serial);
                    table.deliver(a);
                } else if (i % 3 == 1) {
                    table.deliver(queues::exevent(20, serial, "failed"));
                }
            }
            entries = table.size();
            held = heapInUse() - before;
            table.expire(utime{1031, 0});
            if (table.size() != 0) throw std::runtime_error("entries left after the deadline");
            state.counters["bytes_after_deadline"] = double(heapInUse() - before);
        }
        state.counters["table_bytes"] = double(held);
        state.counters["entries"] = double(entries);
    }
}

}  // namespace

BENCHMARK(BM_NetResultStates);
BENCHMARK(BM_DirectGetData)->UseRealTime();
BENCHMARK(BM_RelayedGetData)->UseRealTime();
BENCHMARK(BM_RelayedGetDataWindow)->UseRealTime();
BENCHMARK(BM_CallbackTable)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
