#include "server/scheduler/event_scheduler.h"

#include <string>
#include <utility>

#include "common/errors.h"
#include "common/logging.h"
#include "queues/messages.h"
#include "queues/metric_requests.h"

namespace scheduler {

namespace {

// The idle and busy lines.
constexpr uint32_t kSchedulerDebug = 0x8;
// A difference of more than this many seconds is reported as the cap.
constexpr int32_t kLongestReported = 100000;
constexpr int64_t kReportCap = 100000000;

const std::string kDumpRule(44, '-');

}  // namespace

int64_t roundedMs(const utime& d) {
    if (d.sec > kLongestReported) return kReportCap;
    return int64_t{d.sec} * 1000 + (d.usec + 500) / 1000;
}

utime normalisedTime(const utime& t) {
    int64_t sec = int64_t{t.sec} + t.usec / 1000000;
    int32_t usec = t.usec % 1000000;
    if (usec < 0) {
        usec += 1000000;
        --sec;
    }
    if (sec > INT32_MAX) return utime_never;
    if (sec < INT32_MIN) return utime(INT32_MIN, 0);
    return utime(static_cast<int32_t>(sec), usec);
}

EventScheduler::EventScheduler(Sender send, Shutdown shutdown, Clock now)
    : send_(std::move(send)), shutdown_(std::move(shutdown)), now_(std::move(now)) {}

void EventScheduler::handle(const queues::event& e) {
    if (meter::handleMetricRequest(e)) return;
    switch (e.type) {
        case queues::SYS_EXIT:
            log_message("Initiating shutdown", 0);
            shutdown_();
            return;
        case queues::SCHEDULE_EVENT_ABSOLUTE: {
            const auto& m =
                static_cast<const queues::event_of<queues::SCHEDULE_EVENT_ABSOLUTE>&>(e);
            // The time comes from another program: the time helpers below
            // take only normalised values, and a bad one must not end the
            // scheduler.
            scheduleEvent(normalisedTime(m.payload.time.value), *m.payload.ev);
            return;
        }
        case queues::SCHEDULE_EVENT_RELATIVE: {
            const auto& m =
                static_cast<const queues::event_of<queues::SCHEDULE_EVENT_RELATIVE>&>(e);
            scheduleEvent(utime_add(now_(), normalisedTime(m.payload.time)), *m.payload.ev);
            return;
        }
        case queues::MESSAGE_EXCEPTION: {
            log_message("ME: from " + queues::queueName(e.dest), 0);
            const auto& m = static_cast<const queues::exevent&>(e);
            if (!m.text.empty()) log_message("ME: \"" + m.text + "\"", 0);
            return;
        }
        default:
            throw error::EFatal("readcommand(): met unexpected message: " +
                                queues::eventTypeName(e.type));
    }
}

void EventScheduler::scheduleEvent(const utime& due, const queues::event& ev) {
    // An equal key goes after the entries already there.
    pending_.emplace(due, ev.clone());
    const utime now = now_();
    if (TimeLess{}(due, now)) {
        log_message("Got " + queues::eventTypeName(ev.type) + " to " + queues::queueName(ev.dest) +
                        " scheduled " + std::to_string(roundedMs(utime_diff(now, due))) +
                        " milliseconds before now... (in Ex)",
                    0);
    }
}

void EventScheduler::deliverDueEvents() {
    const utime now = now_();
    while (!pending_.empty()) {
        auto first = pending_.begin();
        const utime d = utime_diff(first->first, now);
        if (d.sec > kLongestReported || (d.sec >= 0 && roundedMs(d) > 0)) break;
        std::unique_ptr<queues::event> ev = std::move(first->second);
        pending_.erase(first);
        send_(*ev);
    }
    if (pending_.empty()) {
        if (!idle_) {
            if (logEnabled(kSchedulerDebug)) log_message("Scheduler idle", kSchedulerDebug);
            idle_ = true;
        }
        return;
    }
    if (idle_) {
        if (logEnabled(kSchedulerDebug)) {
            const utime d = utime_diff(pending_.begin()->first, now);
            const int64_t next = d.sec < 0 ? 0 : roundedMs(d);
            log_message("Scheduler busy, next event in " + std::to_string(next) + "ms",
                        kSchedulerDebug);
        }
        idle_ = false;
    }
}

void EventScheduler::dumpSchedule() const {
    log_message("Scheduled events dump:", 0);
    log_message(kDumpRule, 0);
    for (const auto& [due, ev] : pending_) {
        log_message(utime2str(due, "%a %b %d %H:%M:%S %Y", false) + ": " +
                        queues::eventTypeName(ev->type) + " for " + queues::queueName(ev->dest),
                    0);
    }
    log_message(kDumpRule, 0);
}

utime EventScheduler::nextDue() const {
    return pending_.empty() ? utime_never : pending_.begin()->first;
}

bool readcommand(queues::childqueue& q, EventScheduler& s) {
    std::unique_ptr<queues::event> e = q.receive();
    if (!e) return !q.deadPeer(0);
    s.handle(*e);
    return true;
}

}  // namespace scheduler
