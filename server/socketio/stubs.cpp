// Stand-ins for the later stages of the protocol until they exist: the
// wants negotiation and the link handshake end the connection, and no link
// table holds a link yet.
#include "server/socketio/handlers.h"

int negot_got_wants(BerProtocolState& state, protocol::BerValue&) {
    state.enterState("negot_got_wants", false);
    return BerProtocolState::ABORT;
}

int gridOutboundInitHandshake(BerProtocolState& state) {
    state.enterState("gridOutboundInitHandshake", false);
    return BerProtocolState::ABORT;
}

namespace socketio {

void releaseLinkState(link_state&) {}

}  // namespace socketio
