// A selectable that becomes ready when the clock reaches its deadline. It
// needs no handle: a selector never sleeps past the earliest deadline of its
// timers, and a timer is handed out only by a wait that timed out.
#pragma once

#include "common/utime.h"
#include "io/selectable.h"

namespace io {

class Timer : public virtual Selectable {
  public:
    explicit Timer(const utime& at = utime_never) : deadline(at) {}

    std::string name() const override { return "Timer"; }
    bool isReady() override;
    bool getDeadline(utime& out) const override;

    // Absolute. Re-arming is assigning a new value: every wait of a selector
    // looks at the deadlines of all its timers again.
    utime deadline;
};

}  // namespace io
