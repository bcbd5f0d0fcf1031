// Helper threads. Only the connector of the event loop starts one; it never
// touches a selector and ends on its own.
#pragma once

#include <functional>

namespace platform {

// Starts a detached thread running body, with every asynchronous signal
// blocked in it so that only the main thread takes signals. Returns 0, or
// the error code of the failed start.
int startDetachedThread(std::function<void()> body);

// Tests: makes every later start fail with err (0 turns it off).
void failThreadStartsForTesting(int err);

}  // namespace platform
