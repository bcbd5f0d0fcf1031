// The database server's event timing statistics: the time spent on every
// dispatched message, in microseconds, overall, per message type and per
// sending queue, and the time spent on subscription work per pair of
// queues (the queue whose update caused it, the queue it was done for).
// The metric group "event" reads them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/meter.h"
#include "queues/queue_names.h"

namespace dbms {

// count, minimum, maximum, total and sum of squares; an empty record has
// the largest minimum.
using TimingRecord = meter::TimingRecord;
void addSample(TimingRecord& r, uint64_t us);

// The size of the per-type table: message types 0 to 195 (196 is
// INVALID_TAIL).
inline constexpr std::size_t kDispatchSize = 196;

struct QueueTiming {
    TimingRecord handled;                                 // events received from the queue
    TimingRecord triggered;                               // subscription work its updates caused
    TimingRecord passive;                                 // subscription work done for it
    std::map<queues::queue_t, TimingRecord> subscribers;  // work for a second queue
};

class EventTiming {
  public:
    void recordEventTiming(uint64_t us, queues::queue_t queue, queues::event_t type);
    void recordSubscriptionTiming(uint64_t us, queues::queue_t cause, queues::queue_t doneFor);

    const TimingRecord& overall() const { return overall_; }
    const TimingRecord& ofType(queues::event_t type) const { return types_.at(size_t(type)); }
    // Null before the first message from the queue.
    const QueueTiming* ofQueue(queues::queue_t q) const;
    // The pair record, made empty when there is none yet (the queue's
    // record must exist).
    const TimingRecord& ofPair(queues::queue_t outer, queues::queue_t inner);
    // The queues that have a record, in number order.
    std::vector<queues::queue_t> queues() const;

  private:
    TimingRecord overall_;
    std::array<TimingRecord, kDispatchSize> types_{};
    std::map<queues::queue_t, QueueTiming> perQueue_;
};

// The process's statistics.
EventTiming& eventTiming();

// The metric lookups over a set of statistics (the process's by default),
// as the metric tree's tables call them with the path's instance names
// (innermost first): a "proc" instance without a record, a type name that
// is no message type or an unknown queue name raise meter::ENoSuchInstance;
// no instance at all is the assertion "get_proc_stat invoked without
// instance".
TimingRecord procTime(const EventTiming& t, const meter::InstanceStack& names, int which);
TimingRecord subscrTime(EventTiming& t, const meter::InstanceStack& names);
TimingRecord typeTime(const EventTiming& t, const meter::InstanceStack& names);
// The message type of a name (1 to 195), or -1.
queues::event_t typeNumber(const std::string& name);

}  // namespace dbms
