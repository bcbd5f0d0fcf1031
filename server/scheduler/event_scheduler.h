// The event scheduler of kelvun-scheduler: other server programs hand it an
// event with a due time (SCHEDULE_EVENT_ABSOLUTE) or a delay
// (SCHEDULE_EVENT_RELATIVE); it keeps a copy and sends it, unchanged, to the
// queue named in the event's own header once the time has come.
//
// The pending table is ordered by due time; entries with equal due times
// keep the order in which their requests arrived. Times are UTC wall-clock
// time values, so a change of the system clock moves every pending event.
// Nothing is kept on disk: what is pending when the program ends is dropped.
//
// EventScheduler is the table and its handlers without the event loop: the
// program's loop (scheduler_main) arms its timer at nextDue(), calls
// deliverDueEvents when the timer is ready, dumpSchedule when the signal
// "SchedulerQueue" is set, and readcommand for every event of its queue.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "common/utime.h"
#include "queues/childqueue.h"
#include "queues/event.h"

namespace scheduler {

// Strict ordering of time values: seconds first, then microseconds.
struct TimeLess {
    bool operator()(const utime& a, const utime& b) const {
        return a.sec != b.sec ? a.sec < b.sec : a.usec < b.usec;
    }
};

// A normalised difference {s, us} in whole milliseconds, rounded to the
// nearest; differences of more than 100000 seconds count as 100000000.
int64_t roundedMs(const utime& difference);

// A request's time value as a sender may write it, with any microseconds:
// they are carried into or borrowed from the seconds, so that they lie in
// 0..999999 (-1 us is {-1, 999999}); seconds beyond their range stop at its
// ends, {INT32_MAX, 0} and {INT32_MIN, 0}.
utime normalisedTime(const utime& t);

class EventScheduler {
  public:
    // Sends one due event to the queue in its header.
    using Sender = std::function<void(const queues::event&)>;
    // Starts the messenger's shutdown handshake.
    using Shutdown = std::function<void()>;
    using Clock = std::function<utime()>;

    EventScheduler(Sender send, Shutdown shutdown, Clock now = utime_now);

    // Acts on one received event: metric requests go to the metrics
    // handler, SYS_EXIT starts the shutdown, the two requests schedule their
    // event at their normalised time, an exception reply is logged. Any
    // other type raises error::EFatal "readcommand(): met unexpected
    // message: " + type name.
    void handle(const queues::event& e);

    // Enters a copy of ev under due, after the entries with the same due
    // time; a due time already past is logged with its lateness.
    void scheduleEvent(const utime& due, const queues::event& ev);
    // Sends every entry due now (or less than half a millisecond from now),
    // then reports the change between idle and busy (category 8).
    void deliverDueEvents();
    // Logs the pending table in order.
    void dumpSchedule() const;

    // The due time of the first entry, or utime_never when there is none.
    utime nextDue() const;
    std::size_t size() const { return pending_.size(); }
    bool idle() const { return idle_; }

  private:
    Sender send_;
    Shutdown shutdown_;
    Clock now_;
    std::multimap<utime, std::unique_ptr<queues::event>, TimeLess> pending_;
    // Whether "Scheduler idle" was the last state reported.
    bool idle_ = false;
};

// Handles one event of the queue. False only when none was pending and the
// stream from the daemon has ended.
bool readcommand(queues::childqueue& q, EventScheduler& s);

// The program: messenger as sibling 1, configuration, INIT_OK, the event
// loop until the daemon's stream ends, the end of the handshake. The exit
// code: 0, or 1 after an exception ("Caught: " and its text on standard
// error).
int scheduler_main();

}  // namespace scheduler
