// A synchronous request and its reply between two sibling processes through
// the child queue, beside the messenger's raw round trip in the same run.
//
// The benchmark process is the parent (sibling 0); its peers are copies of
// this program. Sibling 1 sends back every 32 bytes it gets, straight on the
// messenger's streams (the raw round trip). Sibling 2 runs a child queue and
// answers every GET_PURE_ENTROPY with a RETURN_PURE_ENTROPY of 8 bytes (a
// 20-byte request, a 32-byte reply); the parent asks through its own child
// queue with queues::exchange, as qdialog does. Reported: requests per
// second and the median round trip; the queue run also gives its median
// against the raw one (vs_raw). Target: the queue layer adds at most 30 %
// to the raw round trip.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/io/peer_pool.h"
#include "io/exceptions.h"
#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "platform/spawn.h"
#include "queues/childqueue.h"
#include "queues/messages.h"
#include "queues/qdialog.h"

extern char** environ;

namespace {

constexpr std::size_t kRawSize = 32;
constexpr int kRawPeer = 1;
constexpr int kQueuePeer = 2;

// Writes size bytes as one message (or more, at the end of the area).
void sendBytes(io::OStream& out, const char* src, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        if (!out.isReady()) io::waitReady(&out);
        char* area = nullptr;
        std::size_t room = out.writeBegin(area);
        std::size_t k = std::min(room, size - done);
        std::memcpy(area, src + done, k);
        out.writeCommit(k);
        done += k;
    }
}

void receiveBytes(io::IStream& in, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        io::waitReady(&in);
        const char* data = nullptr;
        std::size_t n = std::min(in.readBegin(data), size - got);
        got += n;
        in.readCommit(n);
    }
}

// ---- the peers ----

int rawPeer() {
    io::SiblingMessenger sm(kRawPeer, "smem");
    io::SiblingMessenger::SiblingRef parent = sm.getSibling(0);
    char buf[kRawSize];
    for (;;) {
        std::size_t got = 0;
        while (got < kRawSize) {
            io::waitReady(&parent.istream());
            const char* data = nullptr;
            std::size_t n = std::min(parent.istream().readBegin(data), kRawSize - got);
            std::memcpy(buf + got, data, n);
            got += n;
            parent.istream().readCommit(n);
        }
        sendBytes(parent.ostream(), buf, kRawSize);
    }
}

int queuePeer() {
    io::SiblingMessenger sm(kQueuePeer, "smem");
    queues::childqueue q(sm);
    io::Selector<int> loop;
    loop.add(&q.front(), 0);
    for (;;) {
        loop.wait();
        std::unique_ptr<queues::event> e = q.receive();
        if (!e) {
            if (q.deadPeer(0)) return 0;
            continue;
        }
        if (e->type == queues::GET_PURE_ENTROPY)
            q.send(queues::event_of<queues::RETURN_PURE_ENTROPY>(e->dest, e->inresponse,
                                                                 std::string(8, 'r')));
    }
}

int runPeer(int id) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    signal(SIGPIPE, SIG_IGN);
    try {
        return id == kRawPeer ? rawPeer() : queuePeer();
    } catch (const error::Exception&) {
        return 0;
    }
}

// ---- the parent ----

struct Side {
    benchpeers::PeerPool pool;
    io::SiblingMessenger::SiblingRef raw;
    std::unique_ptr<queues::childqueue> q;

    bool start() {
        if (!pool.start("kelvun-dialog-bench", "--dialog-peer", {kRawPeer, kQueuePeer}))
            return false;
        raw = pool.sm->getSibling(kRawPeer);
        q = std::make_unique<queues::childqueue>(*pool.sm);
        return true;
    }
};

Side& side() {
    static Side s;
    static bool ok = s.start();
    if (!ok) std::abort();
    return s;
}

double rawMedianUs = 0;

double median(std::vector<double>& v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

using Clock = std::chrono::steady_clock;

void report(benchmark::State& state, std::vector<double>& samples) {
    state.SetItemsProcessed(state.iterations());
    state.counters["requests"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["median_us"] = median(samples);
}

void BM_MessengerRawRoundTrip(benchmark::State& state) {
    Side& s = side();
    char src[kRawSize];
    std::memset(src, 'q', sizeof src);
    std::vector<double> samples;
    samples.reserve(1 << 20);
    for (auto _ : state) {
        auto t0 = Clock::now();
        sendBytes(s.raw.ostream(), src, kRawSize);
        receiveBytes(s.raw.istream(), kRawSize);
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    report(state, samples);
    rawMedianUs = median(samples);
}

void BM_ChildQueueDialog(benchmark::State& state) {
    Side& s = side();
    std::vector<double> samples;
    samples.reserve(1 << 20);
    for (auto _ : state) {
        auto t0 = Clock::now();
        queues::event_of<queues::GET_PURE_ENTROPY> request(kQueuePeer, 0, 8);
        auto reply = queues::exchange(*s.q, request, queues::RETURN_PURE_ENTROPY, "peer gone");
        benchmark::DoNotOptimize(reply);
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    report(state, samples);
    if (rawMedianUs > 0) state.counters["vs_raw"] = median(samples) / rawMedianUs;
}

BENCHMARK(BM_MessengerRawRoundTrip)->MinTime(1.0);
BENCHMARK(BM_ChildQueueDialog)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--dialog-peer") == 0) return runPeer(std::atoi(argv[2]));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
