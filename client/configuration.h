// The configuration exchange on an authenticated connection: the agent sends
// its version, its host information lines, the device tree of a hardware
// scan (or an empty one) and the check descriptions; the server answers
// with the agent's identifier, the check-in interval, the servers of its
// cluster and the configured device tree, which replaces the current one.
#pragma once

#include <span>

#include "client/agent_messages.h"
#include "agentwire/ber_io.h"
#include "agentwire/error_text.h"
#include "client/server_connection.h"

namespace agent {

// The 30 rows of the check-description table.
std::span<const check_description> check_descriptions();

// With a hardware scan when scan_wanted; the caller closes the connection
// on an error. A scan that finds nothing outside the fake-results mode ends
// the agent ("This agent is not able to monitor *anything* on this host").
error_text configure(ber_io& io, agent_session& session, bool scan_wanted);

}  // namespace agent
