// Payload records that the front end exchanges with its siblings: the two
// halves of a Diffie-Hellman key agreement, grid-link orders and reports,
// routing-table entries and grid RPC calls.
#pragma once

#include <cstdint>
#include <string>

#include "queues/record.h"
#include "queues/socketio_payloads.def"

namespace socketio {
using GridLinkShutdown_Data = GridLinkInitiate_Data;
using GridLinkActivity_Data = GridLinkInitiate_Data;
using RoutingTableRemove_NHL_Data = RoutingTableAdd_NHL_Data;
using RoutingTableRemove_CM_Data = RoutingTableAdd_CM_Data;
using RPC_ProcedureCallReply_Data = RPC_ClientCallReply_Data;
using RPC_HandlerUnregister_Data = RPC_HandlerRegister_Data;
}  // namespace socketio
