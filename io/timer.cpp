/*
 * Counts a timer as ready from the exact instant of its deadline.
 */
#include "io/timer.h"

namespace io {

bool Timer::isReady() { return !utimeBefore(utime_now(), deadline); }

bool Timer::getDeadline(utime& out) const {
    out = deadline;
    return true;
}

}  // namespace io
