// Marking from subscription updates: 100,000 RETURN_TQL_SIMPLE_SUBSCRIBE
// events of the object subscription, received through the child queue and
// marked through the frame's handle_event, beside a loop that only takes
// and deletes the same events from the same child queue (BM_TakeOnly), in
// the same run.
//
// The benchmark process owns the message pool (sibling 0); a copy of this
// program runs as sibling 3 and, on each request, sends the 100,000 events
// (paths root Domain / Domain / one of 1,000 Nodes / Check) to queue 0.
// Reported: events per second of each loop. Target: marking takes at most
// twice the time of taking alone.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/logging.h"
#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "platform/process_init.h"
#include "queues/childqueue.h"
#include "queues/messages.h"
#include "server/nodeclass/frame.h"
#include "tests/support/pool_daemon.h"

namespace {

constexpr int kEvents = 100000;
constexpr int kNodes = 1000;
constexpr int kFlooder = 3;
// The object subscription's serial in the frame below: the third request.
constexpr int32_t kObjectSerial = 4;

using Update = queues::event_of<queues::RETURN_TQL_SIMPLE_SUBSCRIBE>;

tql::path_entry_t entry(uint32_t a, uint32_t b, uint32_t cls) {
    tql::path_entry_t e;
    e.id = tql::id_t{a, b};
    e.class_ = static_cast<int32_t>(cls);
    return e;
}

// Sibling 3: on each GET_PSEUDO_RANDOM from queue 0, that many updates.
int flooder() {
    platform::initProcess();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    io::SiblingMessenger sm(kFlooder, "smem");
    queues::childqueue q(sm);
    q.send(queues::event_of<queues::INIT_OK>(0, 0));
    for (;;) {
        io::waitReady(&q.front());
        std::unique_ptr<queues::event> e = q.receive();
        if (!e) {
            if (q.deadPeer(0)) return 0;
            continue;
        }
        if (e->type != queues::GET_PSEUDO_RANDOM) continue;
        const int n =
            static_cast<const queues::event_of<queues::GET_PSEUDO_RANDOM>&>(*e).payload.bytes;
        for (int i = 0; i < n; ++i) {
            Update u(0, kObjectSerial);
            u.payload.operation = 1;
            u.payload.obj_path = {entry(0, 1, 3), entry(2, 1, 3),
                                  entry(4, static_cast<uint32_t>(i % kNodes), 4),
                                  entry(1, static_cast<uint32_t>(i), 1)};
            q.send(u);
        }
    }
}

class Pool : public testsupport::PoolDaemon {
  public:
    Pool() : PoolDaemon("kelvun-mark-bench", 32 << 20, 8 << 20) {
        spawn(kFlooder, std::filesystem::read_symlink("/proc/self/exe").string(), {},
              {"KV_MARK_FLOOD=1"});
        // The flooder is up once its INIT_OK has come.
        tick.deadline = utime_never;
        for (bool up = false; !up;) {
            if (wait() != kQueue) continue;
            std::unique_ptr<queues::event> e = queue().receive();
            up = e != nullptr && e->type == queues::INIT_OK;
        }
    }

    // Asks for the events and hands each to handle.
    template <typename Handle>
    void flood(Handle&& handle) {
        queues::event_of<queues::GET_PSEUDO_RANDOM> ask(kFlooder, 0);
        ask.payload.bytes = kEvents;
        queue().send(ask);
        int got = 0;
        tick.deadline = utime_never;
        while (got < kEvents) {
            if (wait() != kQueue) continue;
            if (std::unique_ptr<queues::event> e = queue().receive()) {
                handle(*e);
                ++got;
            }
        }
    }
};

Pool& pool() {
    static Pool p;
    return p;
}

void BM_MarkThroughHandleEvent(benchmark::State& state) {
    nodeclass::Engine engine{nodeclass::db_link{}};
    int32_t serial = 1;
    nodeclass::Frame frame(engine,
                           nodeclass::Frame::Link{[](const queues::event&) {},
                                                  [&] { return ++serial; }, [](int32_t) {}, [] {}},
                           nodeclass::markOnlyRuns());
    frame.subscribe();
    for (auto _ : state) {
        pool().flood([&](const queues::event& e) { frame.handle_event(e); });
        state.PauseTiming();
        if (frame.nodes_to_reconsider().size() != kNodes) state.SkipWithError("marks missing");
        frame.nodes_to_reconsider().clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_MarkThroughHandleEvent)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TakeOnly(benchmark::State& state) {
    int64_t taken = 0;
    for (auto _ : state) {
        pool().flood([&](const queues::event& e) { taken += e.type; });
    }
    benchmark::DoNotOptimize(taken);
    state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_TakeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (::getenv("KV_MARK_FLOOD") != nullptr) return flooder();
    setLogMask(0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
