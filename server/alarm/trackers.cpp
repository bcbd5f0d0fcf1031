/*
 * Keeps the alarm's timers in one map ordered by due time and re-arms them in batches. Marked
 * owners queue in a TouchedSet; processTouched takes them out one by one and calls process(), and
 * a tracker moves in the map through set(). Clock, cached time and tracker state are
 * function-local statics shared without a lock.
 */
#include "server/alarm/trackers.h"

#include <cmath>

#include "common/logging.h"

namespace alarmlogic {

namespace {

constexpr uint32_t kDebug = 32;

Clock& clockSlot() {
    static Clock clock = nullptr;
    return clock;
}

struct CachedNow {
    bool set = false;
    utime now;
};

CachedNow& cachedNow() {
    static CachedNow cached;
    return cached;
}

utime readClock() {
    Clock c = clockSlot();
    return c != nullptr ? c() : utime_now();
}

}  // namespace

void setClock(Clock clock) { clockSlot() = clock; }

utime alarmNow() {
    const CachedNow& cached = cachedNow();
    return cached.set ? cached.now : readClock();
}

// Only the outermost scope reads the clock and later drops the cached time; a nested one finds it
// set and leaves it alone.
NowScope::NowScope() : outer_(!cachedNow().set) {
    if (!outer_) return;
    cachedNow().now = readClock();
    cachedNow().set = true;
}

NowScope::~NowScope() {
    if (outer_) cachedNow().set = false;
}

utime addSeconds(const utime& t, double seconds) {
    if (isNever(t)) return utime_never;
    const double at = utime2double(t) + seconds;
    // The negated test sends NaN to never, as well as sums too large for int32_t.
    if (!(at < static_cast<double>(INT32_MAX))) return utime_never;
    if (at <= 0) return utime();
    // For t at 10 s 250000 us plus 0.5, at is 10.75: whole is 10 and usec 750000.
    const double whole = std::floor(at);
    auto usec = static_cast<int32_t>((at - whole) * 1e6);
    if (usec > 999999) usec = 999999;
    return utime(static_cast<int32_t>(whole), usec);
}

TrackerState& trackers() {
    static TrackerState state;
    return state;
}

EventTrackerOwner::~EventTrackerOwner() { trackers().touched.erase(this); }

void EventTrackerOwner::markTouched() { trackers().touched.insert(this); }

void EventTracker::set(const utime& due) {
    if (due.sec == due_.sec && due.usec == due_.usec) return;
    auto& timers = trackers().boundaryTimers;
    // place_ is valid only while due_ is not never, so the old entry goes out before due_ changes.
    if (!isNever(due_)) timers.erase(place_);
    due_ = due;
    if (!isNever(due_)) place_ = timers.emplace(timeKey(due_), this);
}

void TouchedSet::insert(EventTrackerOwner* owner) {
    if (owner->touchedSlot_ != static_cast<std::size_t>(-1)) return;
    owner->touchedSlot_ = order_.size();
    order_.push_back(owner);
    ++count_;
}

void TouchedSet::erase(EventTrackerOwner* owner) {
    if (owner->touchedSlot_ == static_cast<std::size_t>(-1)) return;
    // The slot is nulled, not removed, so the places stored in other owners stay right; takeFirst
    // skips it.
    order_[owner->touchedSlot_] = nullptr;
    owner->touchedSlot_ = static_cast<std::size_t>(-1);
    --count_;
}

EventTrackerOwner* TouchedSet::takeFirst() {
    while (first_ < order_.size() && order_[first_] == nullptr) ++first_;
    if (first_ == order_.size()) {
        order_.clear();
        first_ = 0;
        return nullptr;
    }
    EventTrackerOwner* owner = order_[first_];
    order_[first_++] = nullptr;
    // Released before process() runs, so an owner marked again meanwhile gets a new place at the
    // end.
    owner->touchedSlot_ = static_cast<std::size_t>(-1);
    if (--count_ == 0) {
        order_.clear();
        first_ = 0;
    }
    return owner;
}

void processTouched() {
    auto& touched = trackers().touched;
    while (!touched.empty()) {
        EventTrackerOwner* owner = touched.takeFirst();
        if (logEnabled(kDebug)) log_message("ETO processing touched", kDebug);
        owner->process();
        if (logEnabled(kDebug)) log_message("ETO done processing touched", kDebug);
    }
}

}  // namespace alarmlogic
