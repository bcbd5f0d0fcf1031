// The whole running life of the web server: one thread, one selector, one
// listening port. Accepts clients up to max_connections, reads each request
// until its header is complete, hands it to a web object and drives that
// object until the answer is sent, writes one access line per request,
// keeps connections alive as the response says and closes those that stay
// silent for time_out. Writes "-- MARK --" every tick_time and rotates the
// log file every log_rotate_time.
#pragma once

#include <functional>
#include <string>

#include "io/signal.h"

namespace websrv {

// Runs until the stop signal is set (true) or until an error the loop cannot
// recover from has been logged (false). started is called once the server
// listens.
bool connectionLoop(io::Signal& stop, const std::function<void()>& started = {});

// Writes a line that a client's request caused (of sharer, its client's
// sharer: sharerOf) under the running loop's per-sharer cap of such lines;
// at once when no loop runs.
void logForClient(int level, const std::string& sharer, const std::string& text);

// The request target of an access line, with the values of passwords and
// session ids in its query left out.
std::string maskedTarget(const std::string& target);

// Any text of a request (an error's words about its request line) with the
// values of the same secret names left out wherever they stand as name=value.
std::string maskedSecrets(const std::string& text);

}  // namespace websrv
