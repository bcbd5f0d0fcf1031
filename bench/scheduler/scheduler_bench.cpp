// The event scheduler under load: 100,000 events scheduled with the real
// kelvun-scheduler and fired back, beside a bare timerfd loop over the same
// due times, measured in the same run.
//
// The benchmark process plays the daemon: it owns the message pool
// (sibling 0), starts kelvun-scheduler from the build tree as sibling 1,
// answers its configuration request and then sends it 100,000
// SCHEDULE_EVENT_ABSOLUTE requests, each for an event back to queue 0. Due
// times: event i is due at T0 + i * step, T0 lying far enough ahead that
// every request is in the table before the first is due. The argument is
// the step in microseconds: 10 spreads the events over one second (100,000
// events/s offered), 0 makes them all due at once (a burst).
//
// Reported for each run:
//   scheduled_per_s  requests taken into the table per second (until a
//                    metric request sent after the last one is answered)
//   events_per_s     events fired per second, from the first due time to
//                    the last delivery
//   median_us, p99_us  time from an event's due time to its arrival back in
//                    the benchmark process
// The bare loop keeps the same due times in a sorted array, arms one
// timerfd (absolute, CLOCK_REALTIME) at the earliest and takes every due
// entry at each expiry: the floor for any timer-driven loop on this
// machine.
//
// Targets: the scheduler takes at least 100,000 requests/s; spread at
// 100,000 events/s it keeps up (events_per_s at least 95,000) with a median
// due-to-delivery time of at most 2 ms and a 99th percentile of at most
// 5 ms; a burst of 100,000 is fired at 200,000 events/s or more.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "io/timer.h"
#include "platform/spawn.h"
#include "queues/childqueue.h"
#include "queues/messages.h"
#include "tests/server/scheduler/scheduler_pool.h"

extern char** environ;

namespace {

constexpr int kEvents = 100000;
constexpr int kScheduler = 1;
// How far ahead of the start the first event is due.
const utime kLead(2, 0);

using Entropy = queues::event_of<queues::RETURN_PURE_ENTROPY>;

double toUs(const utime& d) { return d.sec * 1e6 + d.usec; }

struct Figures {
    std::vector<double> latencies;
    double events_per_s = 0;
};

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

void report(benchmark::State& state, Figures& f) {
    state.counters["events_per_s"] = f.events_per_s;
    state.counters["median_us"] = percentile(f.latencies, 0.5);
    state.counters["p99_us"] = percentile(f.latencies, 0.99);
}

std::vector<utime> dueTimes(const utime& t0, int stepUs) {
    std::vector<utime> due;
    due.reserve(kEvents);
    for (int i = 0; i < kEvents; ++i) {
        int64_t us = int64_t{i} * stepUs;
        due.push_back(utime_add(
            t0, utime(static_cast<int32_t>(us / 1000000), static_cast<int32_t>(us % 1000000))));
    }
    return due;
}

// ---- the scheduler side ----

class Side {
  public:
    bool start() {
        signal(SIGPIPE, SIG_IGN);
        if (pool_.start() != 0) return false;
        bool up = false;
        while (!up) {
            std::unique_ptr<queues::event> e = next(utime_add(utime_now(), utime(10, 0)));
            if (!e) return false;
            up = e->type == queues::INIT_OK;
        }
        return true;
    }

    // The next event other than log lines and configuration requests, or
    // null after the deadline.
    std::unique_ptr<queues::event> next(const utime& deadline) {
        for (;;) {
            pool_.tick.deadline = deadline;
            if (pool_.wait() == scheduler::test::SchedulerPool::kTick) return nullptr;
            std::unique_ptr<queues::event> e = pool_.queue().receive();
            if (!e) continue;
            if (e->type == queues::SYSTEM_LOG_REQUEST) {
                ++logLines;
                continue;
            }
            if (e->type == queues::REQUEST_SERVER_CONFIGURATION) {
                pool_.queue().send(queues::event_of<queues::SERVER_CONFIGURATION>(
                    e->dest, e->inresponse, control::Server_Configuration_Fields{}));
                continue;
            }
            if (e->type == queues::SUPPORTS_METRICS) continue;
            return e;
        }
    }

    // Schedules the events; false when the scheduler is gone.
    bool schedule(const std::vector<utime>& due, double& perSecond) {
        const utime start = utime_now();
        for (int i = 0; i < kEvents; ++i) {
            queues::event_of<queues::SCHEDULE_EVENT_ABSOLUTE> r(kScheduler, 0);
            r.payload.time.value = due[static_cast<std::size_t>(i)];
            r.payload.ev = deep_ptr<queues::event>(std::make_unique<Entropy>(0, i, std::string()));
            pool_.queue().send(r);
        }
        // Answered only once every request before it has been taken.
        pool_.queue().send(queues::event_of<queues::LIST_METRICS>(kScheduler, -1));
        std::unique_ptr<queues::event> reply = next(utime_add(utime_now(), utime(60, 0)));
        if (!reply || reply->type != queues::RETURN_LIST_METRICS) return false;
        perSecond = kEvents / (toUs(utime_diff(utime_now(), start)) / 1e6);
        return true;
    }

    bool collect(const std::vector<utime>& due, Figures& f) {
        f.latencies.clear();
        f.latencies.reserve(kEvents);
        utime last{};
        for (int n = 0; n < kEvents; ++n) {
            std::unique_ptr<queues::event> e = next(utime_add(utime_now(), utime(60, 0)));
            if (!e || e->type != queues::RETURN_PURE_ENTROPY) return false;
            last = utime_now();
            const auto i = static_cast<std::size_t>(e->inresponse);
            f.latencies.push_back(toUs(utime_diff(last, due[i])));
        }
        f.events_per_s = kEvents / (toUs(utime_diff(last, due.front())) / 1e6);
        return true;
    }

    int logLines = 0;

  private:
    scheduler::test::SchedulerPool pool_{"kelvun-sched-bench", 64 << 20, 24 << 20};
};

Side& side() {
    static Side s;
    static bool ok = s.start();
    if (!ok) std::abort();
    return s;
}

void BM_Scheduler(benchmark::State& state) {
    Side& s = side();
    const int step = static_cast<int>(state.range(0));
    Figures f;
    double scheduled = 0;
    for (auto _ : state) {
        const int before = s.logLines;
        std::vector<utime> due = dueTimes(utime_add(utime_now(), kLead), step);
        if (!s.schedule(due, scheduled)) {
            state.SkipWithError("the scheduler did not take the requests");
            return;
        }
        if (!s.collect(due, f)) {
            state.SkipWithError("the scheduler did not send the events back");
            return;
        }
        // Each late request logs a line: the lead was too short.
        if (s.logLines != before) {
            state.SkipWithError("requests arrived after their due time");
            return;
        }
    }
    state.counters["scheduled_per_s"] = scheduled;
    report(state, f);
}

// ---- the bare timerfd loop ----

void BM_BareTimerfd(benchmark::State& state) {
    const int step = static_cast<int>(state.range(0));
    int tfd = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    epoll_ctl(ep, EPOLL_CTL_ADD, tfd, &ev);
    Figures f;
    for (auto _ : state) {
        // A short lead: nothing has to be sent anywhere first.
        std::vector<utime> due = dueTimes(utime_add(utime_now(), utime(0, 100000)), step);
        f.latencies.clear();
        f.latencies.reserve(kEvents);
        std::size_t next = 0;
        utime last{};
        while (next < due.size()) {
            itimerspec when{};
            when.it_value.tv_sec = due[next].sec;
            when.it_value.tv_nsec = static_cast<long>(due[next].usec) * 1000;
            timerfd_settime(tfd, TFD_TIMER_ABSTIME, &when, nullptr);
            epoll_event got;
            if (epoll_wait(ep, &got, 1, -1) != 1) continue;
            uint64_t expirations;
            if (read(tfd, &expirations, sizeof expirations) < 0) continue;
            const utime now = utime_now();
            while (next < due.size() && !io::utimeBefore(now, due[next])) {
                f.latencies.push_back(toUs(utime_diff(now, due[next])));
                ++next;
            }
            last = now;
        }
        f.events_per_s = kEvents / (toUs(utime_diff(last, due.front())) / 1e6);
    }
    close(ep);
    close(tfd);
    report(state, f);
}

BENCHMARK(BM_Scheduler)
    ->Arg(10)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BareTimerfd)
    ->Arg(10)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
