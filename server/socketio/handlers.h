// The handlers and hooks of the protocol's later stages that the core
// starts or calls: the first state of an accepted connection, the first
// state of an outgoing grid link, and the removal of a link from the link
// table when its connection goes.
#pragma once

#include "protocol/ber_value.h"
#include "server/socketio/ber_protocol_state.h"

// The peer's first message, its wants.
int negot_got_wants(BerProtocolState& state, protocol::BerValue& message);
// An outgoing link's first act once connected: its handshake.
int gridOutboundInitHandshake(BerProtocolState& state);

namespace socketio {

// The link of a connection that is destroyed leaves the link table.
void releaseLinkState(link_state& link);

}  // namespace socketio
