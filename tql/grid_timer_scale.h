// The factor on the grid programs' timer durations (keep-alives,
// retransmissions, supervision, the satellite's retries), so that tests can
// run the grid's timers quickly without changing their values.
#pragma once

namespace tql {

// The environment variable KELVUN_GRID_TIMER_SCALE when set to a positive
// number, else 1.
double gridTimerScale();

}  // namespace tql
