// An agent's configuration dialogue: the rate guard's decision, the
// rebuild of the node's host information, then the merge of the reported
// checks (one database operation per reply), the version record, and the
// answer with the clearing of the reconfiguration flags.
#pragma once

#include <cstddef>

#include "protocol/messages_agent.h"
#include "queues/tqlutil.h"

namespace socketio {

// Replaces the node's "agent" host-information group with the request's
// lines: a line without a value opens a sub-group, the others are lines of
// the current sub-group (of the agent group before the first heading).
// Failures are logged; the dialogue goes on. Lines past kMaxHostInfoLines,
// or past kMaxHostInfoText bytes of labels and values together, are skipped
// with one log line.
constexpr std::size_t kMaxHostInfoLines = 1000;
constexpr std::size_t kMaxHostInfoText = 128 * 1024;
void rebuildHostInformation(const tql::id_t& node,
                            const decltype(protocol::ConfigureReq::hostInfo)& lines,
                            tqlutil::dbms_link& link);

}  // namespace socketio
