// The front end's wait with many connections that wait and a few that are
// ready, beside the same wait with only the ready few, in the same run.
//
// Every member sits at the connections' level of a priority selector; the
// ready ones stay ready, so each wait looks once at the operating system
// and hands one of them out. The idle members are what a silent connection
// is to the selector: a member that may rest on its socket's descriptor and
// is never ready. A wait that asked every member would cost what is
// registered; one that leaves resting members alone costs what is ready.
//
// BM_WaitIdleBesideFew/N/R: N idle members and 10 ready ones beside 10
// ready ones alone; reports both (ns per wait) and their ratio. R = 1: the
// idle members may rest (as the front end's connections do); R = 0: they
// are added without a descriptor and asked on every wait, which is what
// every wait cost before members could rest. Target: with 10,000 idle
// members that may rest, within 2 times the wait with 10.
//
// BM_RankedManyReady/N: N members ready at once beside 10 ready ones
// alone, all at the connections' level and resting each on a descriptor of
// its own;
// each hand-out sends the member to the back of the ready list (it stays
// ready), so the list stays N long. Reports ns per hand-out of both and
// their ratio. Target: with 1,000 ready members, within 2 times the
// hand-out with 10.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "io/priority_selector.h"

namespace {

constexpr unsigned kConnectionLevel = 2;
constexpr int kReady = 10;
constexpr int kBatch = 200;

struct Member : io::Selectable {
    explicit Member(bool r) : ready(r) {}
    std::string name() const override { return "member"; }
    bool isReady() override { return ready; }
    void prepareWait() override {}
    bool ready;
};

struct Loop {
    // Member i rests on fds[i % fds.size()].
    Loop(int ready, int idle, const std::vector<int>& fds) {
        for (int i = 0; i < ready; ++i) members.push_back(std::make_unique<Member>(true));
        for (int i = 0; i < idle; ++i) members.push_back(std::make_unique<Member>(false));
        for (std::size_t i = 0; i < members.size(); ++i)
            selector.add(members[i].get(), &value, kConnectionLevel, fds[i % fds.size()]);
    }
    ~Loop() {
        for (auto& m : members) selector.remove(m.get());
    }
    double batch() {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(selector.wait());
        auto t1 = std::chrono::steady_clock::now();
        return std::chrono::duration<double>(t1 - t0).count();
    }
    int value = 0;
    std::vector<std::unique_ptr<Member>> members;
    io::PrioritySelector<int*> selector;
};

// Times a batch of waits of each loop in turn, after one untimed batch of
// each, and reports the wait of each and their ratio.
void timeSideBySide(benchmark::State& state, Loop& few, Loop& many) {
    few.batch();
    many.batch();
    double fewSeconds = 0, manySeconds = 0;
    for (auto _ : state) {
        fewSeconds += few.batch();
        manySeconds += many.batch();
    }
    const double waits = double(state.iterations()) * kBatch;
    state.counters["ns_10"] = fewSeconds / waits * 1e9;
    state.counters["ns_many"] = manySeconds / waits * 1e9;
    state.counters["ratio"] = manySeconds / fewSeconds;
}

void BM_WaitIdleBesideFew(benchmark::State& state) {
    // The idle members' descriptor: a pipe that never carries anything, so
    // no transfer on it ever finishes.
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    {
        const int fd = state.range(1) != 0 ? p[0] : platform::kNullHandle;
        Loop few(kReady, 0, {fd});
        Loop many(kReady, int(state.range(0)), {fd});
        // The first waits find the idle members idle.
        timeSideBySide(state, few, many);
        state.counters["resting"] = double(many.selector.resting());
    }
    ::close(p[0]);
    ::close(p[1]);
}

void BM_RankedManyReady(benchmark::State& state) {
    // Every member rests on a descriptor of its own, as a connection does on
    // its socket: event descriptors that are never written.
    const int n = int(state.range(0));
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) {
            for (int f : fds) ::close(f);
            state.SkipWithError("eventfd");
            return;
        }
        fds.push_back(fd);
    }
    {
        Loop few(kReady, 0, std::vector<int>(fds.begin(), fds.begin() + kReady));
        Loop many(n, 0, fds);
        // The first waits find every member ready and queue it.
        timeSideBySide(state, few, many);
    }
    for (int f : fds) ::close(f);
}

}  // namespace

BENCHMARK(BM_WaitIdleBesideFew)->Args({10000, 1})->Args({10000, 0})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RankedManyReady)->Arg(1000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
