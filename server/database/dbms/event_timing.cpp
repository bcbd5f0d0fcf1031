/*
 * Collects durations into running records and looks them up by the names the metric tree uses. The
 * two record methods add one sample to several records at once, so the overall record covers both
 * handled messages and subscription work. The lookups at the end turn queue or type names into
 * numbers first, then read the record or raise ENoSuchInstance.
 */
#include "server/database/dbms/event_timing.h"

#include <unordered_map>

#include "common/errors.h"

namespace dbms {

namespace {

// The queue of a four-letter name, or -1.
queues::queue_t queueOfName(const std::string& name) {
    for (queues::queue_t q = 0; q < queues::QUEUE_TABLE_SIZE; ++q)
        if (queues::queueName(q) == name) return q;
    return -1;
}

// The instance at depth (0 innermost); the lookups need every level they
// read.
const std::string& instanceAt(const meter::InstanceStack& names, size_t depth) {
    if (names.names().size() <= depth) error::assertFail("get_proc_stat invoked without instance");
    return names.names()[depth];
}

}  // namespace

// Keeps sums only, no samples: 3 and 5 give count 2, total 8, sum of squares 34, minimum 3,
// maximum 5. The first sample sets the minimum because an empty record starts with the largest
// one.
void addSample(TimingRecord& r, uint64_t us) {
    ++r.count;
    r.total += us;
    r.sum_squares += us * us;
    if (us < r.minimum) r.minimum = us;
    if (us > r.maximum) r.maximum = us;
}

void EventTiming::recordEventTiming(uint64_t us, queues::queue_t queue, queues::event_t type) {
    addSample(overall_, us);
    addSample(perQueue_[queue].handled, us);
    // A type outside the table still counts in the overall and per-queue records.
    if (type >= 0 && size_t(type) < kDispatchSize) addSample(types_[size_t(type)], us);
}

void EventTiming::recordSubscriptionTiming(uint64_t us, queues::queue_t cause,
                                           queues::queue_t doneFor) {
    addSample(overall_, us);
    // This reference stays valid while the next lines may insert doneFor, because inserting into a
    // std::map moves no elements. When cause and doneFor are the same queue, one record gets both
    // samples.
    QueueTiming& from = perQueue_[cause];
    addSample(from.triggered, us);
    addSample(perQueue_[doneFor].passive, us);
    addSample(from.subscribers[doneFor], us);
}

const QueueTiming* EventTiming::ofQueue(queues::queue_t q) const {
    auto it = perQueue_.find(q);
    return it == perQueue_.end() ? nullptr : &it->second;
}

const TimingRecord& EventTiming::ofPair(queues::queue_t outer, queues::queue_t inner) {
    // at() throws for an outer queue without a record, while [] creates the inner one, which is
    // why this lookup is not const.
    return perQueue_.at(outer).subscribers[inner];
}

std::vector<queues::queue_t> EventTiming::queues() const {
    std::vector<queues::queue_t> out;
    for (const auto& [q, record] : perQueue_) out.push_back(q);
    return out;
}

EventTiming& eventTiming() {
    static EventTiming timing;
    return timing;
}

queues::event_t typeNumber(const std::string& name) {
    // Built once, on the first call, from the names of all message types.
    static const std::unordered_map<std::string, queues::event_t> numbers = [] {
        std::unordered_map<std::string, queues::event_t> m;
        for (queues::event_t t = queues::EVENT_TYPE_FIRST; t <= queues::EVENT_TYPE_LAST; ++t)
            m.emplace(queues::eventTypeName(t), t);
        return m;
    }();
    auto it = numbers.find(name);
    return it == numbers.end() ? -1 : it->second;
}

TimingRecord procTime(const EventTiming& t, const meter::InstanceStack& names, int which) {
    const QueueTiming* q = t.ofQueue(queueOfName(instanceAt(names, 0)));
    if (q == nullptr) throw meter::ENoSuchInstance();
    // Selector 0 is handled, 1 is triggered, and any other value is passive.
    switch (which) {
        case 0:
            return q->handled;
        case 1:
            return q->triggered;
        default:
            return q->passive;
    }
}

TimingRecord subscrTime(EventTiming& t, const meter::InstanceStack& names) {
    const queues::queue_t inner = queueOfName(instanceAt(names, 0));
    const queues::queue_t outer = queueOfName(instanceAt(names, 1));
    // The outer queue must be checked before ofPair, whose at() would throw a different exception.
    // The inner queue needs only a known name: a pair without samples yields an empty record.
    if (inner < 0 || t.ofQueue(outer) == nullptr) throw meter::ENoSuchInstance();
    return t.ofPair(outer, inner);
}

TimingRecord typeTime(const EventTiming& t, const meter::InstanceStack& names) {
    const queues::event_t type = typeNumber(instanceAt(names, 0));
    if (type < 0) throw meter::ENoSuchInstance();
    return t.ofType(type);
}

}  // namespace dbms
