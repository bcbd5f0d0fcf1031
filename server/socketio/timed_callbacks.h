// The front end's timed callbacks (a retransmission of a grid call, the
// refill of a rate limiter, a leak of the configuration guard) are the
// event loop's timed callbacks of io/timed_callbacks.h.
#pragma once

#include "io/timed_callbacks.h"

namespace socketio {

using io::nextCallbackDue;
using io::runDueCallbacks;
using io::scheduleCallback;
using io::TimedCallback;
using io::timedCallbackCount;

}  // namespace socketio
