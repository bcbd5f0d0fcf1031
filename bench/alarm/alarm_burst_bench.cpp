// The alarm's status evaluation under a burst: 100 nodes of 100 checks
// each, one IMMEDIATE_STATES message turning every check to the alert state
// and one turning it back, each followed by the main loop's pass that
// reports the 10,000 changes (an incident line, a status change for the
// alert process and the status for the database, per check). Beside it, in
// the same run, the bare cost of sending the same 60,000 messages through
// the same queue: the floor for any program that reports those changes.
//
// Both go through one child queue whose stream discards what it is given:
// every message is encoded as it would be for the messenger, and neither
// side waits for a reader.
//
// Reported:
//   alarm_ms   one burst to alert and back, the two passes included
//   bare_ms    sending the 60,000 messages alone
//   ratio      alarm_ms / bare_ms
// Target: ratio at most 2.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/logging.h"
#include "common/property.h"
#include "queues/event_stream.h"
#include "queues/messages.h"
#include "server/alarm/alarm_main.h"
#include "server/alarm/keepers.h"
#include "tql/subscriber.h"

namespace {

constexpr uint32_t kNodes = 100;
constexpr uint32_t kChecksPerNode = 100;

class DiscardOStream : public io::OStream {
  public:
    std::string name() const override { return "DiscardOStream"; }
    bool isReady() override { return true; }
    std::size_t writeBegin(char*& p) override {
        p = area_;
        return sizeof area_;
    }
    void writeCommit(std::size_t n) override { bytes += n; }
    void close() override {}
    std::size_t bytes = 0;

  private:
    char area_[65536];
};

class NoInput : public io::IStream {
  public:
    std::string name() const override { return "NoInput"; }
    bool isReady() override { return false; }
    std::size_t readBegin(const char*&) override { return 0; }
    void readCommit(std::size_t) override {}
    void close() override {}
};

tql::id_t nodeId(uint32_t n) { return tql::id_t{1, 1000 + n}; }
tql::id_t checkId(uint32_t n, uint32_t c) { return tql::id_t{2, n * kChecksPerNode + c}; }

template <class P, class V>
void set(tql::select_result_t& r, uint32_t prop, V v) {
    r.properties[prop] = tql::property_ptr(std::make_unique<P>(prop, v));
}

std::unique_ptr<tql::select_result_t> tree() {
    auto root = std::make_unique<tql::select_result_t>();
    root->class_ = classid::Domain;
    root->id = tql::rootDomainId();
    for (uint32_t n = 0; n < kNodes; ++n) {
        auto node = std::make_unique<tql::select_result_t>();
        node->class_ = classid::Node;
        node->id = nodeId(n);
        for (uint32_t c = 0; c < kChecksPerNode; ++c) {
            auto check = std::make_unique<tql::select_result_t>();
            check->class_ = classid::Check;
            check->id = checkId(n, c);
            set<tql::property_boolean_t>(*check, alarmlogic::kActive, true);
            set<tql::property_string_t>(*check, alarmlogic::kLongLabel,
                                        std::string("Disk usage on /var"));
            set<tql::property_int_t>(*check, alarmlogic::kAlertStrategy, 0);
            node->children.emplace_back(std::move(check));
        }
        root->children.emplace_back(std::move(node));
    }
    return root;
}

queues::event_of<queues::IMMEDIATE_STATES> allTo(int32_t state) {
    queues::event_of<queues::IMMEDIATE_STATES> e(2, 0);
    for (uint32_t n = 0; n < kNodes; ++n)
        for (uint32_t c = 0; c < kChecksPerNode; ++c)
            e.payload.states.push_back(alarms::Immediate_State_Data{checkId(n, c), state});
    return e;
}

// The messages one pass sends for a check changing from old to now.
void sendBare(queues::childqueue& q, uint32_t n, uint32_t c, int32_t old, int32_t now,
              const std::string& text) {
    const tql::id_t check = checkId(n, c), node = nodeId(n);
    q.send(queues::event_of<queues::PUT_INCIDENTLOG>(
        2, 0, dbms::Put_IncidentLog_Data{1700000000, node, text, now == 13 ? 4 : 1}));
    q.send(queues::event_of<queues::OBJECT_STATUS_CHANGE>(
        6, 0, alert::Object_Status_Change_Data{check, node, old, now, tql::id_t(), ""}));
    q.send(queues::event_of<queues::SET_STATUS>(
        2, 0, alarms::Set_Status_Data{check, now, 1700000000, now == 13 ? 1700000000 : 0}));
}

void BM_AlarmBurst(benchmark::State& state) {
    setLogMask(0);
    NoInput in;
    DiscardOStream out;
    fdio link(&in, &out);
    queues::childqueue q(link);
    queues::setParentQueue(&q);
    double alarmSeconds = 0, bareSeconds = 0;
    {
        alarmlogic::AlarmProcess process(q);
        process.subscribe();
        queues::event_of<queues::RETURN_TQL_SELECT> reply(2, q.serial());
        reply.payload.res.emplace_back(tree());
        process.dispatch(reply);
        auto good = allTo(0);
        process.dispatch(good);
        process.pass();
        const auto toAlert = allTo(3), toGood = allTo(0);
        using Clock = std::chrono::steady_clock;
        for (auto _ : state) {
            auto a = toAlert;
            auto b = toGood;
            const auto t0 = Clock::now();
            process.dispatch(a);
            process.pass();
            process.dispatch(b);
            process.pass();
            const auto t1 = Clock::now();
            for (uint32_t n = 0; n < kNodes; ++n)
                for (uint32_t c = 0; c < kChecksPerNode; ++c)
                    sendBare(q, n, c, 1, 13, "Disk usage on /var Reached ALERT level");
            for (uint32_t n = 0; n < kNodes; ++n)
                for (uint32_t c = 0; c < kChecksPerNode; ++c)
                    sendBare(q, n, c, 13, 1, "Disk usage on /var Left alert level");
            const auto t2 = Clock::now();
            alarmSeconds += std::chrono::duration<double>(t1 - t0).count();
            bareSeconds += std::chrono::duration<double>(t2 - t1).count();
            state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        }
    }
    queues::setParentQueue(nullptr);
    setLogMask(~0u);
    const double iterations = static_cast<double>(state.iterations());
    state.counters["alarm_ms"] = alarmSeconds * 1000 / iterations;
    state.counters["bare_ms"] = bareSeconds * 1000 / iterations;
    state.counters["ratio"] = bareSeconds > 0 ? alarmSeconds / bareSeconds : 0;
}

BENCHMARK(BM_AlarmBurst)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
