// getVersion calls from one station to another: two real kelvun-socketio
// programs linked over loopback, each under a daemon of the benchmark's own
// that stands for its router (handing every received message back as an
// RPC envelope) and, on the calling side, for the calling process. A call
// is the request, the reply and the acknowledgement across the link, each
// secured, plus the sibling hops of the caller, the router relays and the
// serving program's own handler. Beside it, in the same run, a baseline:
// the routers bounce an empty payload between the stations with cleartext
// sends three times, as a call crosses the link, with no envelope, cipher
// or transport state. Target: within 2x of the baseline's time per call.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "tests/server/socketio/two_stations.h"

namespace {

using gridtest::kGidA;
using gridtest::kGidB;
using sockettest::FrontEndDaemon;
using sockettest::kRouter;

// The stations, linked and routed once for the whole run.
class Stations final : public gridtest::CallsBetweenStations {
  public:
    void TestBody() override {}
    bool open() {
        SetUp();
        if (::testing::Test::HasFatalFailure()) return false;
        learnCookie();
        return !::testing::Test::HasFatalFailure();
    }
    // One getVersion call, complete when the reply reached the caller and
    // the acknowledgement reached the serving station.
    bool getVersion(int32_t serial) {
        forget();
        call(serial, 0, versionArgs());
        return relayUntil([&] { return replyTo(serial) != nullptr && relayedB >= 2; });
    }
    // Three cleartext hops: A to B, B to A, A to B.
    bool bounce() {
        forget();
        FrontEndDaemon* sides[] = {&a, &b, &a};
        for (int hop = 0; hop < 3; ++hop) {
            FrontEndDaemon* from = sides[hop];
            FrontEndDaemon* to = hop == 1 ? &a : &b;
            queues::event_of<queues::GRIDCLEARTEXTSEND> send(
                0, 0, skiogrid::GridCleartextSend_Data{from == &a ? kGidB : kGidA, ""});
            from->sendAs(kRouter, send);
            const std::size_t arrived = to->sentTo(kRouter, queues::GRIDNSINCOMING).size();
            if (!bothUntil(
                    [&] { return to->sentTo(kRouter, queues::GRIDNSINCOMING).size() > arrived; }))
                return false;
        }
        return true;
    }

  private:
    // What the daemons recorded of earlier calls.
    void forget() {
        a.sent.clear();
        b.sent.clear();
        a.logs.clear();
        b.logs.clear();
        relayedA = 0;
        relayedB = 0;
    }
};

// Destroyed at exit, which ends the programs.
Stations& stations() {
    static Stations s;
    static const bool opened = s.open();
    if (!opened) {
        std::fprintf(stderr, "the stations did not link\n");
        std::exit(1);
    }
    return s;
}

void BM_GetVersionCall(benchmark::State& state) {
    Stations& s = stations();
    int32_t serial = 1000;
    for (auto _ : state) {
        if (!s.getVersion(++serial)) {
            state.SkipWithError("call not answered");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetVersionCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ThreeCleartextHopsBaseline(benchmark::State& state) {
    Stations& s = stations();
    for (auto _ : state) {
        if (!s.bounce()) {
            state.SkipWithError("payload lost");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThreeCleartextHopsBaseline)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
