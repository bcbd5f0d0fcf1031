// A timer on a clock that its owner chooses, so that a test can step the
// time of the time-outs it checks. The selector sleeps by the system clock:
// the deadline it is shown is the time still left on the owner's clock,
// counted from the system's now, so that a clock standing still holds the
// timer back for as long as it stands, and a clock stepped past the
// deadline makes the timer due at the next wait. On the system clock it is
// a plain Timer.
#pragma once

#include <functional>

#include "io/timer.h"

namespace io {

class ClockTimer : public Timer {
  public:
    using Clock = std::function<utime()>;
    explicit ClockTimer(Clock clock, const utime& at = utime_never)
        : Timer(at), clock_(std::move(clock)) {}

    std::string name() const override { return "ClockTimer"; }
    bool isReady() override;
    bool getDeadline(utime& out) const override;

    utime now() const { return clock_(); }

  private:
    Clock clock_;
};

}  // namespace io
