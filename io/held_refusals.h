// The connections a server refuses, held unread a moment before they are
// closed. Closed at once, a crowd that connects again at once would keep the
// listener's queue full, and the system would drop the next client's connect
// there. Both servers hold theirs so, each its own kind of connection.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "common/utime.h"
#include "io/selectable.h"
#include "io/timer.h"

namespace io {

// When each refused connection is let go: at least half a second after its
// refusal, at one of the slots of the second after that, each in turn, so
// that a burst refused at once is let go over that second, a few at each
// slot, not all by one timer.
class ReleaseSlots {
  public:
    // The release of a connection refused at now.
    utime next(const utime& now);

  private:
    int nextSlot_ = 0;
};

template <typename Held>
class HeldRefusals {
  public:
    // now is the clock the releases are counted on.
    explicit HeldRefusals(std::function<utime()> now = utime_now) : now_(std::move(now)) {}

    // Holds c until its release; at most room of them at once: those due
    // soonest are closed first to make room for it, and c itself is closed
    // at once when room is none.
    void hold(std::unique_ptr<Held> c, std::size_t room) {
        while (!held_.empty() && held_.size() >= room) held_.erase(held_.begin());
        if (held_.size() >= room) return;
        held_.emplace(slots_.next(now_()), std::move(c));
        rearm();
    }
    // Closes those whose release has come.
    void releaseDue() {
        const utime now = now_();
        while (!held_.empty() && !utimeBefore(now, held_.begin()->first))
            held_.erase(held_.begin());
        rearm();
    }
    void clear() {
        held_.clear();
        rearm();
    }
    bool empty() const { return held_.empty(); }
    std::size_t size() const { return held_.size(); }

    // Due at the soonest release while any is held: the loop waits for it
    // beside its other timers.
    Timer timer;

  private:
    struct Before {
        bool operator()(const utime& a, const utime& b) const { return utimeBefore(a, b); }
    };
    void rearm() { timer.deadline = held_.empty() ? utime_never : held_.begin()->first; }

    std::function<utime()> now_;
    ReleaseSlots slots_;
    std::multimap<utime, std::unique_ptr<Held>, Before> held_;
};

}  // namespace io
