// A probe that the scheduler's tests run as the daemon's extra program
// (queue 22, KV_EXTRA_PROCESS): it starts as every server program does,
// says it depends on the scheduler, then carries out the plan in
// KV_TEST_PLAN and logs what comes back. Never installed.
//
// The plan is a list of steps separated by ";":
//   abs <ms> <text>   SCHEDULE_EVENT_ABSOLUTE, due <ms> (negative: before)
//                     after the plan began or its last wait ended, of a
//                     RETURN_PURE_ENTROPY <text> to the probe itself
//   at <s> <text>     the same, due at <s> seconds since 1970 (UTC)
//   rel <ms> <text>   SCHEDULE_EVENT_RELATIVE with a delay of <ms>
//   wait <n>          waits until <n> scheduled events have come back
//   me <text>         an exception reply with that text (may be empty) to
//                     the scheduler
//   bad               a RETURN_PURE_ENTROPY straight to the scheduler
//   sync              a metric request to the scheduler; its answer (logged
//                     as "probe synced") shows that the scheduler has handled
//                     every step before it
//   list              LIST_METRICS to the scheduler, the answer's type logged
// After the plan it logs "probe sent"; every scheduled event that comes back
// is logged as "probe got <text> on time", or "probe got <text> EARLY" when
// it came more than a millisecond before its due time (the scheduler may
// send up to half a millisecond early).
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/logging.h"
#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "io/timer.h"
#include "platform/process_init.h"
#include "queues/childqueue.h"
#include "queues/messages.h"
#include "queues/qdialog.h"
#include "tests/queues/orderly_end.h"

namespace {

constexpr queues::queue_t kProbe = 22;
constexpr queues::queue_t kScheduler = 1;

utime milliseconds(long ms) {
    return utime(static_cast<int32_t>(ms / 1000), static_cast<int32_t>(ms % 1000 * 1000));
}

// base + ms, for either sign of ms.
utime offset(const utime& base, long ms) {
    if (ms >= 0) return utime_add(base, milliseconds(ms));
    utime back = milliseconds(-ms);
    return utime_diff(base, back);
}

struct Probe {
    queues::childqueue& q;
    io::Selector<int>& loop;
    std::map<int32_t, std::pair<std::string, utime>> expected;
    int32_t serial = 100;
    int received = 0;
    bool done = false;

    void schedule(const std::string& kind, long amount, const std::string& text,
                  const utime& base) {
        queues::event_of<queues::RETURN_PURE_ENTROPY> ev(kProbe, ++serial, text);
        utime due;
        if (kind == "rel") {
            queues::event_of<queues::SCHEDULE_EVENT_RELATIVE> r(kScheduler, 0);
            r.payload.time = milliseconds(amount);
            r.payload.ev = deep_ptr<queues::event>(ev.clone());
            due = utime_add(utime_now(), r.payload.time);
            q.send(r);
        } else {
            due = kind == "at" ? utime(static_cast<int32_t>(amount), 0) : offset(base, amount);
            queues::event_of<queues::SCHEDULE_EVENT_ABSOLUTE> a(kScheduler, 0);
            a.payload.time.value = due;
            a.payload.ev = deep_ptr<queues::event>(ev.clone());
            q.send(a);
        }
        expected[serial] = {text, due};
    }

    // Handles one event of the queue.
    void take() {
        std::unique_ptr<queues::event> e = q.receive();
        if (!e) {
            if (q.deadPeer(0)) done = true;
            return;
        }
        const utime now = utime_now();
        if (e->type == queues::SYS_EXIT) {
            done = true;
            return;
        }
        if (e->type == queues::RETURN_PURE_ENTROPY && e->dest == kScheduler) {
            auto it = expected.find(e->inresponse);
            const auto& text =
                static_cast<queues::event_of<queues::RETURN_PURE_ENTROPY>&>(*e).payload;
            if (it == expected.end() || it->second.first != text) {
                log_message("probe got unknown " + text);
                return;
            }
            const utime early = utime_diff(it->second.second, now);
            bool isEarly = early.sec > 0 || (early.sec == 0 && early.usec > 1000);
            log_message("probe got " + text + (isEarly ? " EARLY" : " on time"));
            ++received;
            return;
        }
        log_message("probe other " + queues::eventTypeName(e->type) + " from " +
                    queues::queueName(e->dest));
    }

    void waitFor(int n) {
        while (received < n && !done) {
            loop.wait();
            take();
        }
    }

    void run(const std::string& plan) {
        utime base = utime_now();
        std::stringstream steps(plan);
        std::string step;
        while (std::getline(steps, step, ';')) {
            std::istringstream in(step);
            std::string kind;
            in >> kind;
            if (kind == "abs" || kind == "at" || kind == "rel") {
                long amount = 0;
                std::string text;
                in >> amount >> text;
                schedule(kind, amount, text, base);
            } else if (kind == "wait") {
                int n = 0;
                in >> n;
                waitFor(n);
                base = utime_now();
            } else if (kind == "me") {
                std::string text;
                in >> text;
                q.send(queues::exevent(kScheduler, 0, text));
            } else if (kind == "bad") {
                q.send(queues::event_of<queues::RETURN_PURE_ENTROPY>(kScheduler, 0, "bad"));
            } else if (kind == "sync") {
                queues::event_of<queues::GET_METRIC> request(kScheduler, 0);
                request.payload.id = {"queues", "noblockings"};
                queues::exchange(q, request, queues::RETURN_METRIC_UINT64, "scheduler gone");
                log_message("probe synced");
            } else if (kind == "list") {
                queues::event_of<queues::LIST_METRICS> request(kScheduler, 0);
                auto reply =
                    queues::exchange(q, request, queues::RETURN_LIST_METRICS, "scheduler gone");
                log_message("probe list " + queues::eventTypeName(reply->type));
            } else if (!kind.empty()) {
                log_message("probe cannot do " + kind);
            }
        }
        log_message("probe sent");
    }
};

}  // namespace

int main() {
    platform::initProcess();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    try {
        io::SiblingMessenger sm(kProbe, "smem");
        queues::childqueue q(sm);
        queues::setParentQueue(&q);
        control::Server_Configuration_Fields config;
        queues::getServerConfiguration(config);
        queues::event_of<queues::INIT_OK> init(0, 0);
        init.payload.depend_on.insert({kScheduler});
        q.send(init);

        io::Selector<int> loop;
        loop.add(&q.front(), 0);
        Probe probe{q, loop, {}};
        const char* plan = std::getenv("KV_TEST_PLAN");
        probe.run(plan == nullptr ? "" : plan);
        while (!probe.done) {
            loop.wait();
            probe.take();
        }
        loop.remove(&q.front());
        queues::setParentQueue(nullptr);
        if (q.deadPeer(0)) return 3;
        queuestest::shutDown(sm, q);
        return 0;
    } catch (const error::Exception& e) {
        queues::setParentQueue(nullptr);
        std::fprintf(stderr, "probe failed: %s\n", e.text().c_str());
        return 4;
    }
}
