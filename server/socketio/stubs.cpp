// Stand-ins for the later stages of the front end until they exist: the
// requests that the dispatcher hands to a query state end the connection.
#include "common/logging.h"
#include "protocol/grid_protocol.h"
#include "queues/messages.h"
#include "server/socketio/grid_hooks.h"
#include "server/socketio/handlers.h"

namespace {

// A request of a later stage: its state name, and the connection ends.
int notServedYet(BerProtocolState& state, const char* name) {
    state.enterState(name, false);
    return BerProtocolState::ABORT;
}

}  // namespace

int async_tql_request(BerProtocolState& state, protocol::BerValue&) {
    return notServedYet(state, "async_tql_request");
}
