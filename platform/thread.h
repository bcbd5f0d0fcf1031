// Helper threads: detached ones (the event loop's connector), which never
// touch a selector and end on their own, and joined ones, which their owner
// ends and waits for.
#pragma once

#include <functional>
#include <thread>

namespace platform {

// Starts a detached thread running body, with every asynchronous signal
// blocked in it so that only the main thread takes signals. Returns 0, or
// the error code of the failed start.
int startDetachedThread(std::function<void()> body);

// The same, the thread handed back to be joined; err is set and the thread
// left empty when it cannot start.
std::thread startThread(std::function<void()> body, int& err);

// Tests: makes every later start fail with err (0 turns it off).
void failThreadStartsForTesting(int err);

}  // namespace platform
