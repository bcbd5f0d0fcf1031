// The front end's process-wide objects that exist before its main routine
// runs: its time constants, the run cookie of the grid call transport, the
// check-in timing, the connection gauges that main puts up around its loop,
// the in-flight count of check-in results and the housekeeping timer.
#pragma once

#include <cstdint>
#include <functional>

#include "common/meter.h"
#include "common/utime.h"
#include "io/timer.h"
#include "tql/metrics.h"

namespace frontend {

// What each time constant is for.
enum class Interval { housekeeping, halfDay, gridRequestShort, gridRequestLong };

struct TimeConstant {
    Interval use;
    int32_t seconds;
};

// The table the constants come from.
inline constexpr TimeConstant TIME_CONSTANTS[] = {
    {Interval::housekeeping, 600},
    {Interval::halfDay, 43200},
    {Interval::gridRequestShort, 10},
    {Interval::gridRequestLong, 60},
};

// The value of one constant, as a time span.
const utime& interval(Interval use);

// Differs from run to run: seconds plus microseconds of the clock at start.
uint32_t runCookie();

// "checkin" / "transact": one sample per check-in the database acknowledged.
// Made on first use; the front end's start-up calls it before publishing its
// metrics, so that the group is listed from the start.
meter::MilliSecondTiming& checkinTransact();
// The check-in's duration in whole milliseconds, rounded to the nearest.
void sampleCheckin(const utime& duration);

// Check-in result data points passed on and not yet seen finished.
extern uint32_t inflightResults;

// "conn" with the gauges "cur" (the number of connections, read through the
// callback) and "inflight" (inflightResults); made by main before its loop.
class ConnectionMetrics {
  public:
    explicit ConnectionMetrics(std::function<uint64_t()> connectionCount);

    meter::Group group;
    meter::IntegerGaugeCallback cur;
    meter::IntegerGaugeCallback inflight;
};

// Without deadline until main arms it (now + the housekeeping interval).
io::Timer& housekeepingTimer();

}  // namespace frontend
