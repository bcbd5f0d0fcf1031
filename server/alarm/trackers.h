// Timers of the alarm's keepers. A keeper that has something to do at a
// future time (a score crossing a threshold, the end of the grace time of an
// uninitialized object, a node's check-in deadline, a plan's next boundary)
// owns EventTrackers; every armed tracker sits in one time-ordered map, and
// the main loop waits for the earliest. Trackers are re-armed lazily: an
// owner whose inputs changed is only marked touched, and each touched owner
// re-arms its trackers once at the end of the pass.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>

#include "common/identifiers.h"
#include "common/utime.h"

namespace alarmlogic {

// The alarm's clock: the system's, or a test's.
using Clock = utime (*)();
void setClock(Clock clock);
utime alarmNow();

inline bool isNever(const utime& t) { return t.sec == INT32_MAX; }
// t plus a (possibly fractional) number of seconds; never past never.
utime addSeconds(const utime& t, double seconds);
// Seconds first, then microseconds.
inline std::pair<int32_t, int32_t> timeKey(const utime& t) { return {t.sec, t.usec}; }

class EventTracker;

class EventTrackerOwner {
  public:
    EventTrackerOwner() = default;
    EventTrackerOwner(const EventTrackerOwner&) = delete;
    EventTrackerOwner& operator=(const EventTrackerOwner&) = delete;
    // Also takes the owner out of the touched set.
    virtual ~EventTrackerOwner();
    virtual tql::id_t ownerId() const = 0;
    // Re-arms the owner's trackers.
    virtual void process() = 0;

    void markTouched();
};

// Equal due times keep the order in which they were armed.
using TimerMap = std::multimap<std::pair<int32_t, int32_t>, EventTracker*>;

class EventTracker {
  public:
    explicit EventTracker(EventTrackerOwner* owner) : owner_(owner) {}
    EventTracker(const EventTracker&) = delete;
    EventTracker& operator=(const EventTracker&) = delete;
    ~EventTracker() { set(utime_never); }

    // Nothing when unchanged; never disarms.
    void set(const utime& due);
    const utime& due() const { return due_; }
    EventTrackerOwner* owner() const { return owner_; }

  private:
    EventTrackerOwner* owner_;
    utime due_ = utime_never;
    TimerMap::iterator place_;
};

// The owners marked since the last re-arming, each once, in marking order.
class TouchedSet {
  public:
    void insert(EventTrackerOwner* owner);
    void erase(EventTrackerOwner* owner);
    bool empty() const { return order_.empty(); }
    std::size_t size() const { return order_.size(); }
    bool contains(EventTrackerOwner* owner) const { return seq_.count(owner) != 0; }
    // Takes the earliest marked owner out.
    EventTrackerOwner* takeFirst();

  private:
    uint64_t next_ = 0;
    std::map<uint64_t, EventTrackerOwner*> order_;
    std::unordered_map<EventTrackerOwner*, uint64_t> seq_;
};

struct TrackerState {
    TimerMap boundaryTimers;
    TouchedSet touched;
};
TrackerState& trackers();

// Re-arms every touched owner, owners touched meanwhile included.
void processTouched();

}  // namespace alarmlogic
