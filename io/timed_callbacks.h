// Timed callbacks of a program's event loop: work that falls due at a time
// of the system clock (a retransmission, a supervision run, the refill of a
// rate limiter). Each is entered with its due time and run once, at the end
// of the first turn of the main loop that finds it due; callbacks due at the
// same time run in the order they were entered. The main loop bounds its
// wait by the earliest due time, so a callback also runs on an otherwise
// idle loop. An entry may be cancelled by its handle until it has run. The
// count lines of the process's log gates (common/line_gate.h) fall due the
// same way: runDueCallbacks writes those that are due, and nextCallbackDue
// counts their time.
//
// One table per process, used by the main loop's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/utime.h"

namespace io {

// Owned by the table until it has run or is cancelled.
using TimedCallback = std::function<void()>;

// The handle of an entry; never 0, which callers keep for "no timer".
using TimerHandle = uint64_t;
constexpr TimerHandle kNoTimer = 0;

// Enters the callback after every entry with the same due time; returns its
// handle (a process-wide count of insertions, starting at 1).
TimerHandle scheduleCallback(const utime& due, TimedCallback callback);

// Removes the entry unrun and destroys its callback; false when the handle
// names no pending entry (it ran, was cancelled, or never was).
bool cancelCallback(TimerHandle handle);

// Reads the system clock once, then runs and removes, earliest first, every
// callback whose due time is not after that time. A callback may schedule
// or cancel others; one that is due by then runs in the same call. An
// exception of a callback reaches the caller, the callback already removed.
void runDueCallbacks();
// The same with the time given.
void runDueCallbacks(const utime& now);

// The earliest due time of an entry or a count line, utime_never when there
// is none.
utime nextCallbackDue();
std::size_t timedCallbackCount();

// Removes every entry unrun (a test's fresh start).
void clearTimedCallbacks();

}  // namespace io
