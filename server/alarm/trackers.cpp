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

}  // namespace

void setClock(Clock clock) { clockSlot() = clock; }

utime alarmNow() {
    Clock c = clockSlot();
    return c != nullptr ? c() : utime_now();
}

utime addSeconds(const utime& t, double seconds) {
    if (isNever(t)) return utime_never;
    const double at = utime2double(t) + seconds;
    if (!(at < static_cast<double>(INT32_MAX))) return utime_never;
    if (at <= 0) return utime();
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
    if (utime_equal(due, due_)) return;
    auto& timers = trackers().boundaryTimers;
    if (!isNever(due_)) timers.erase(place_);
    due_ = due;
    if (!isNever(due_)) place_ = timers.emplace(timeKey(due_), this);
}

void TouchedSet::insert(EventTrackerOwner* owner) {
    if (seq_.count(owner) != 0) return;
    seq_.emplace(owner, next_);
    order_.emplace(next_++, owner);
}

void TouchedSet::erase(EventTrackerOwner* owner) {
    auto it = seq_.find(owner);
    if (it == seq_.end()) return;
    order_.erase(it->second);
    seq_.erase(it);
}

EventTrackerOwner* TouchedSet::takeFirst() {
    auto it = order_.begin();
    EventTrackerOwner* owner = it->second;
    order_.erase(it);
    seq_.erase(owner);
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
