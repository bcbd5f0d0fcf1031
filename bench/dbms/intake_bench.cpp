// Check result intake of the database server, end to end between this
// process and the real server (with the fixture classes) beside the fake
// time-series server and the fake alarm process:
//   BM_RemcheckIntake    DATA_REMCHECK on 100 network checks, every result
//                        appended to the check's series and changing its
//                        state (target: 20,000 results/s on one core, and
//                        within 3x of BM_EmptyIntake)
//   BM_AgentcheckIntake  DATA_AGENTCHECK of 10 agent checks each
//   BM_EmptyIntake       CHECKIN_ABORT, whose handler does nothing, over
//                        the same path
//   BM_CheckinComplete   the round trip of one CHECKIN_COMPLETE
// The intake runs send windows of 256 messages closed by a CHECKIN_START,
// whose answer shows that the server has taken the window; each reports
// messages_per_s.
#include <benchmark/benchmark.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "queues/messages.h"
#include "server/database/mdb/object.h"
#include "tests/server/database/dbms/dbms_harness.h"
#include "tests/server/database/dbms/fixture_classes.h"

namespace {

constexpr int kWindow = 256;
constexpr int kChecks = 100;
const tql::id_t kNode{1, 10};

tql::id_t netCheck(int i) { return {1, uint32_t(100 + i)}; }
tql::id_t agentCheck(int i) { return {1, uint32_t(1000 + i)}; }

struct Intake {
    Intake() {
        dbmstest::createEmptyDatabase(d.dbPath(), 1024);
        {
            dbmstest::OpenedDatabase db(d.dbPath());
            db.storeObject({1, 10}, {0, 1}, dbmstest::kFixtureNodeType, "node");
            mdb::PropertySomething32<unsigned int, 1> frequency(dbmstest::kFrequency, 60);
            for (int i = 0; i < kChecks; ++i) {
                mdb::PropertySomething32<unsigned int, 9> series(dbmstest::kTsdbIndex,
                                                                 uint32_t(500 + i));
                const tql::id_t id = netCheck(i);
                db.storeObject({id[0], id[1]}, {1, 10}, dbmstest::kFixtureNetCheckType,
                               "ping" + std::to_string(i), {&series, &frequency});
            }
            for (int i = 0; i < 10; ++i) {
                const tql::id_t id = agentCheck(i);
                db.storeObject({id[0], id[1]}, {1, 10}, dbmstest::kFixtureAgentCheckType,
                               "disk" + std::to_string(i), {&frequency});
            }
        }
        d.program = "kelvun-dbms-fixture";
        d.startAlarm();
        d.start();
        if (!d.waitInitialized()) throw std::runtime_error("kelvun-dbms-fixture did not start");
        d.tsdbMode("quiet");
    }
    ~Intake() { d.stop(); }

    // One window of messages made by make(i), then the fence.
    void window(const std::function<void(int)>& make) {
        for (int i = 0; i < kWindow; ++i) make(i);
        const int32_t fence = ++serial;
        d.send(queues::event_of<queues::CHECKIN_START>(dbmstest::kDbms, fence,
                                                       ::dbms::Checkin_Start_Data{kNode}));
        if (!d.take(dbmstest::kDbms, queues::RETURN_CHECKIN_START))
            throw std::runtime_error("no fence answer");
        d.received.clear();
        d.recorded.clear();
    }
    void run(benchmark::State& state, const std::function<void(int)>& make) {
        int64_t messages = 0;
        for (auto _ : state) {
            window(make);
            messages += kWindow;
        }
        state.counters["messages_per_s"] =
            benchmark::Counter(double(messages), benchmark::Counter::kIsRate);
    }

    dbmstest::FakeDaemon d;
    int32_t serial = 0;
    int64_t sent = 0;
};

void BM_RemcheckIntake(benchmark::State& state) {
    Intake in;
    in.run(state, [&](int) {
        services::remcheck_stat s;
        s.ctime = 1000 + in.sent;
        // Good and failed in turn per check, so every result changes a state.
        s.result = (in.sent / kChecks) % 2 == 0 ? 0 : 5;
        s.replytime = 20;
        s.attempts = 1;
        in.d.send(queues::event_of<queues::DATA_REMCHECK>(
            dbmstest::kDbms, 0, ::dbms::Data_RemCheck_Data{netCheck(int(in.sent % kChecks)), s}));
        ++in.sent;
    });
}

void BM_AgentcheckIntake(benchmark::State& state) {
    Intake in;
    in.run(state, [&](int) {
        ::dbms::Data_AgentCheck_Data data;
        for (int i = 0; i < 10; ++i)
            data.data[agentCheck(i)] =
                services::agentcheck_stat{1000 + in.sent, int32_t(in.sent % 2), "ok", true, 1.5f};
        in.d.send(queues::event_of<queues::DATA_AGENTCHECK>(dbmstest::kDbms, 0, std::move(data)));
        ++in.sent;
    });
}

void BM_EmptyIntake(benchmark::State& state) {
    Intake in;
    in.run(state, [&](int) {
        in.d.send(queues::event_of<queues::CHECKIN_ABORT>(dbmstest::kDbms, 0,
                                                          ::dbms::Checkin_Abort_Data{kNode}));
    });
}

void BM_CheckinComplete(benchmark::State& state) {
    Intake in;
    for (auto _ : state) {
        in.d.send(queues::event_of<queues::CHECKIN_COMPLETE>(
            dbmstest::kDbms, ++in.serial, ::dbms::Checkin_Complete_Data{kNode, 1000 + in.sent++}));
        if (!in.d.take(dbmstest::kDbms, queues::RETURN_CHECKIN_COMPLETE))
            throw std::runtime_error("no answer");
        in.d.received.clear();
        in.d.recorded.clear();
    }
}

}  // namespace

BENCHMARK(BM_RemcheckIntake)->UseRealTime();
BENCHMARK(BM_AgentcheckIntake)->UseRealTime();
BENCHMARK(BM_EmptyIntake)->UseRealTime();
BENCHMARK(BM_CheckinComplete)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
