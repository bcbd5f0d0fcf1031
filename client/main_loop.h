// The agent's loops: registration, retried with a back-off and a turn to
// the next server after every failure, then scheduling, which runs each
// devnode when it is due and checks in at the interval the server gave,
// until the parent stops the agent or an upgrade is in place.
//
// Interval arithmetic uses I = the check-in interval, at least 10 seconds;
// an interval of -1 counts as 60. The back-off is 0 while the failure score
// is below the number of servers, else ((failures - servers + 2) x I) / 10
// plus a jitter below I / 5; the failure score starts at 1 and never exceeds
// the number of servers + 7.
#pragma once

#include <cstdint>
#include <functional>

#include "client/server_connection.h"

namespace agent {

// The effective interval I.
int32_t effective_interval(int32_t interval);

// The back-off delay in seconds (0 in the regression simulation); r is the
// jitter's pseudo-random source value.
int32_t backoff_delay(int32_t failures, int32_t servers, int32_t interval, bool regression,
                      uint32_t r);

// Whether a check-in is due: max(last check-in + I, hold until) lies before
// now (last check-in + 60 for an interval of -1).
bool checkin_due(int64_t last_checkin, int64_t hold_until, int32_t interval, int64_t now);

// What the loops do between their steps; the defaults are the real agent's.
struct loop_hooks {
    // The registration back-off (ended early by the wake-up set).
    std::function<void(int seconds)> sleep;
    // The scheduling loop's idle wait, which also serves the command socket.
    std::function<void(int seconds)> wait;
    // After each wait and registration attempt: the log's age, the download.
    std::function<void()> after_wait;
    // Whether the loops should end (a stop request or an upgrade in place).
    std::function<bool()> should_end;
    // After an acknowledged check-in: the parent learns that this agent works.
    std::function<void()> checked_in;
    // The jitter's source.
    std::function<uint32_t()> random;
    // The silence check of an advanced-log devnode at the time now.
    std::function<void(devnode&, int64_t now)> silence_check;
    // Moves an advanced-log devnode's next run earlier by its deadlines.
    void (*adjust_next_run)(devnode&) = nullptr;
};

// The process-wide run state of the loops.
struct agent_run {
    explicit agent_run(agent_session& s) : session(s) {}
    agent_session& session;
    int32_t failures = 1;
    int64_t last_checkin = 0;
    int64_t hold_until = 0;
    loop_hooks hooks;
};

enum class loop_end {
    stopped,         // a stop request or an upgrade in place
    simulation_done  // the regression simulation produced nothing more
};

// Fills the hooks left empty with the real agent's.
void default_hooks(loop_hooks& hooks);

// Registers (until success or the end), then schedules.
loop_end run_loops(agent_run& run);

// One registration attempt with its logging, rotation and back-off; whether
// it succeeded.
bool registration_attempt(agent_run& run);

}  // namespace agent
