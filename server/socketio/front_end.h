// The front end's process-wide state that its connections read: the main
// loop's clock, the selector every connection waits in, the process's copy
// of the server configuration and the debug-log bit of the front end.
//
// The main loop owns the turn: it stores the current time after every wait,
// and the connections read that one time, so that every decision of one
// turn (expiry, state stamps) sees the same second.
#pragma once

#include <cstdint>
#include <string>

#include "common/utime.h"
#include "io/priority_selector.h"
#include "queues/server_configuration.h"

class ProtocolState;

namespace socketio {

// The debug lines of the front end ("log_socketio_debug").
constexpr uint32_t LOG_SOCKETIO_DEBUG = 0x1;
bool debugEnabled();
// Sends the line with the debug category; callers test debugEnabled before
// they compose it.
void logDebug(const std::string& text);

// The main loop's current time in whole seconds since 1970; 0 until stored.
int64_t currentTime();
void storeCurrentTime(int64_t seconds);
// Stores the system clock's seconds.
void storeCurrentTime();

// Seconds and microseconds for the timing of state transitions and of
// check-ins: the system clock, unless a test put its own clock in.
utime preciseTime();
using PreciseClock = utime (*)();
// Null restores the system clock.
void setPreciseClock(PreciseClock clock);

// The front end's selector: the listen socket at priority 0, the queue to
// the siblings at 1, every selectable a connection waits on at 2, the
// package rescan at 3.
using FrontEndSelector = io::PrioritySelector<ProtocolState*>;
FrontEndSelector& selector();
constexpr unsigned CONNECTION_PRIORITY = 2;

// The process's copy of the server configuration, filled at start-up.
control::Server_Configuration_Fields& configuration();

// The most check-in results that may be in flight before agents are turned
// away: socketio_max_inflight thousands.
uint64_t inflightLimit();

}  // namespace socketio
