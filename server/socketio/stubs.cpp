// Stand-ins for the later stages of the front end until they exist: the
// states after the wants end the connection, the start-up hooks of the
// agent stages do nothing, the domain exports only refresh the hierarchy
// manager, and the grid call transport holds nothing and takes no part.
#include "common/logging.h"
#include "protocol/grid_protocol.h"
#include "queues/messages.h"
#include "server/socketio/grid_hooks.h"
#include "server/socketio/handlers.h"
#include "server/socketio/hierarchy.h"

int negot_got_wants_responst(BerProtocolState& state, protocol::BerValue&) {
    state.enterState("negot_got_wants_responst", false);
    return BerProtocolState::ABORT;
}

int negot_wants_got_master(BerProtocolState& state, const queues::event&,
                           BerProtocolState::arg_base_t*) {
    state.enterState("negot_wants_got_master", false);
    return BerProtocolState::ABORT;
}

int negot_wants_got_agentid(BerProtocolState& state, const queues::event&,
                            BerProtocolState::arg_base_t*) {
    state.enterState("negot_wants_got_agentid", false);
    return BerProtocolState::ABORT;
}

int sendUnknownAgentNack(BerProtocolState&) { return BerProtocolState::ABORT; }

int gridLinkHandshakeResponse(BerProtocolState& state, const protocol::WantsLinkHandshake&) {
    state.enterState("gridLinkHandshakeResponse", false);
    return BerProtocolState::ABORT;
}

int gridOutboundInitHandshake(BerProtocolState& state) {
    state.enterState("gridOutboundInitHandshake", false);
    return BerProtocolState::ABORT;
}

namespace socketio {

void startAgentConfRateLimiter() {}
void buildOldAgentTables() {}
void subscribeAgentChecks(const std::string&) {}

void rebuildDomainExports(const tql::select_result_t& result) {
    hierarchyManager().rebuild(result);
}

void rpcClientCallRequest(const queues::event&) {}
void rpcHandlerRegister(const queues::event&) {}
void rpcHandlerUnregister(const queues::event&) {}
void rpcProcedureCallReply(const queues::event&) {}
void rpcProcedureCallFailed(const queues::event&) {}
void rpcMessageForward(const queues::event&) {}

}  // namespace socketio

namespace grpc {

bool dispatchRpcReply(const queues::event&) { return false; }

}  // namespace grpc

RPCgetVersion::RPCgetVersion(int32_t, uint32_t, const std::string&) {}

bool RPCgetVersion::start() { return true; }

bool RPCgetVersion::handleEvent(const queues::event&) {
    throw error::EFatal("RPCgetVersion::next() called");
}

std::string RPCgetVersion::result() const {
    protocol::RPCRET_getVersion version;
    version.version = 1;
    return protocol::encodeGridMessage(version);
}
