// The clients refused at the maximum, held unread a moment before they are
// closed. Closed at once, a crowd that connects again at once would keep the
// listener's queue full, and the system would drop the next client's connect
// there.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>

#include "common/utime.h"
#include "io/selectable.h"
#include "io/timer.h"
#include "websrv/connection.h"

namespace websrv {

class HeldRefusals {
  public:
    // now is the clock the releases are counted on.
    explicit HeldRefusals(std::function<utime()> now = utime_now);

    // Holds c until its release, within the second after half a second
    // from now, those held together let go at different moments; at most
    // room of them at once: those due
    // soonest are closed first to make room for it, and c itself is closed
    // at once when room is none.
    void hold(std::unique_ptr<connection_t> c, std::size_t room);
    // Closes those whose release has come.
    void releaseDue();
    void clear();
    bool empty() const { return held_.empty(); }
    std::size_t size() const { return held_.size(); }

    // Due at the soonest release while any is held: the loop waits for it
    // beside its other timers.
    io::Timer timer;

  private:
    struct Before {
        bool operator()(const utime& a, const utime& b) const { return io::utimeBefore(a, b); }
    };
    void rearm();

    std::function<utime()> now_;
    // The slot of the second the next refused client is let go at.
    int nextSlot_ = 0;
    std::multimap<utime, std::unique_ptr<connection_t>, Before> held_;
};

}  // namespace websrv
