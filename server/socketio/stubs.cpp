// Stand-ins for the later stages of the front end until they exist: the
// requests that the dispatcher hands to a configuration or query state end
// the connection, and so does the configuration's answer; the start-up
// hooks of the agent stages and the rate limiter's refund do nothing.
#include "common/logging.h"
#include "protocol/grid_protocol.h"
#include "queues/messages.h"
#include "server/socketio/agent_version.h"
#include "server/socketio/grid_hooks.h"
#include "server/socketio/handlers.h"

namespace {

// A request of a later stage: its state name, and the connection ends.
int notServedYet(BerProtocolState& state, const char* name) {
    state.enterState(name, false);
    return BerProtocolState::ABORT;
}

}  // namespace

int agentConfigure(BerProtocolState& state, protocol::BerValue&) {
    return notServedYet(state, "agentConfigure");
}
int agentConfigure6prepre(BerProtocolState& state, BerProtocolState::arg_base_t*) {
    state.enterState("agentConfigure6prepre", false);
    return BerProtocolState::ABORT;
}
int async_tql_request(BerProtocolState& state, protocol::BerValue&) {
    return notServedYet(state, "async_tql_request");
}

namespace socketio {

void startAgentConfRateLimiter() {}
void buildOldAgentTables() {}
void refundAgentConfiguration(const tql::id_t&) {}

}  // namespace socketio
