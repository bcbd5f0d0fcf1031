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
#include <utility>
#include <vector>

#include "common/identifiers.h"
#include "common/utime.h"

namespace alarmlogic {

// The alarm's clock: the system's, or a test's.
using Clock = utime (*)();
void setClock(Clock clock);
utime alarmNow();
// Within one message, pass or time-out the clock is read once: every
// keeper it reaches sees the same now.
class NowScope {
  public:
    NowScope();
    ~NowScope();
    NowScope(const NowScope&) = delete;
    NowScope& operator=(const NowScope&) = delete;

  private:
    bool outer_;
};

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

  private:
    friend class TouchedSet;
    // This owner's place in the touched set; npos when not marked.
    std::size_t touchedSlot_ = static_cast<std::size_t>(-1);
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
// An owner knows its own place: marking costs no lookup.
class TouchedSet {
  public:
    void insert(EventTrackerOwner* owner);
    void erase(EventTrackerOwner* owner);
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    bool contains(const EventTrackerOwner* owner) const {
        return owner->touchedSlot_ != static_cast<std::size_t>(-1);
    }
    // Takes the earliest marked owner out; null when none is left.
    EventTrackerOwner* takeFirst();

  private:
    std::vector<EventTrackerOwner*> order_;
    std::size_t first_ = 0;
    std::size_t count_ = 0;
};

struct TrackerState {
    TimerMap boundaryTimers;
    TouchedSet touched;
};
TrackerState& trackers();

// Re-arms every touched owner, owners touched meanwhile included.
void processTouched();

}  // namespace alarmlogic
