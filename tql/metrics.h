// Metric kinds beside the registry's counters and timings (common/meter.h):
// a gauge whose value is read through a callback whenever it is asked for,
// so that it follows a count kept elsewhere (the length of a connection
// list, say) without any update call, and a timing of durations recorded in
// milliseconds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/meter.h"

namespace meter {

class IntegerGaugeCallback : public Metric {
  public:
    using Callback = std::function<uint64_t()>;

    // parent null: the root group. The gauge keeps its own copy of the
    // callback.
    IntegerGaugeCallback(Group* parent, std::string name, std::string unit, std::string description,
                         Callback callback);

    int32_t type() const override { return INTEGER_GAUGE; }
    // The callback's value now; what the callback raises reaches the caller.
    void report(Answer& answer, Instance* instance) override;

  private:
    Callback callback_;
};

// A timing whose owner samples durations in whole milliseconds; its unit is
// "ms".
class MilliSecondTiming : public Timing {
  public:
    using Timing::sample;
    using Timing::Timing;
    // A duration (utime_diff of two moments): its seconds times 1000 plus
    // its microseconds rounded, (us + 500) / 1000.
    void sample(const utime& duration) {
        sample(static_cast<uint64_t>(static_cast<int64_t>(duration.sec) * 1000 +
                                     (duration.usec + 500) / 1000));
    }
};

}  // namespace meter
