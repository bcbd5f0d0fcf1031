// Payload records of the grid-message and endpoint-security events: opaque
// grid messages to and from other stations, endpoint secrets of links and
// notices about a peer's endpoint security.
#pragma once

#include <cstdint>
#include <string>

#include "queues/grid_payloads.def"
#include "queues/record.h"

namespace skiogrid {
using GridSendMessage_Data = GridCleartextSend_Data;
}  // namespace skiogrid
