#include "io/clock_timer.h"

namespace io {

bool ClockTimer::isReady() { return !utimeBefore(clock_(), deadline); }

bool ClockTimer::getDeadline(utime& out) const {
    if (utime_equal(deadline, utime_never)) {
        out = utime_never;
        return true;
    }
    const utime now = clock_();
    // Due on the owner's clock: due on the selector's as well.
    out = utimeBefore(now, deadline) ? utime_add(utime_now(), utime_diff(deadline, now))
                                     : utime{0, 0};
    return true;
}

}  // namespace io
