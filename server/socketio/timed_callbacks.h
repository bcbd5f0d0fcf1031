// The front end's timed callbacks: work that falls due at a time of the
// system clock (a retransmission of a grid call, the refill of a rate
// limiter, a leak of the configuration guard). Each is entered with its due
// time and run once, at the end of the first turn of the main loop that
// finds it due; callbacks due at the same time run in the order they were
// entered. The main loop bounds its wait by the earliest due time, so a
// callback also runs on an otherwise idle loop.
//
// One table per process, used by the main loop's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/utime.h"

namespace socketio {

// Owned by the table until it has run.
using TimedCallback = std::function<void()>;

// Enters the callback after every entry with the same due time; returns its
// sequence number (a process-wide count of insertions, starting at 1).
uint64_t scheduleCallback(const utime& due, TimedCallback callback);

// Reads the system clock once, then runs and removes, earliest first, every
// callback whose due time is not after that time. A callback may schedule
// others; one that is due by then runs in the same call. An exception of a
// callback reaches the caller, the callback already removed.
void runDueCallbacks();
// The same with the time given.
void runDueCallbacks(const utime& now);

// The earliest due time, utime_never when the table is empty.
utime nextCallbackDue();
std::size_t timedCallbackCount();

}  // namespace socketio
