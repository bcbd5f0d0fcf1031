// The handlers and hooks of the protocol's later stages that the core and
// the frame start or call: the first state of an accepted connection and
// the states that follow its wants, the first state of an outgoing grid
// link, the removal of a link from the link table when its connection goes,
// and the start-up and hierarchy hooks of the agent and client stages.
#pragma once

#include <string>

#include "common/select_tree.h"
#include "protocol/ber_value.h"
#include "protocol/messages_login.h"
#include "queues/event.h"
#include "server/socketio/ber_protocol_state.h"

// The peer's first message, its wants.
int negot_got_wants(BerProtocolState& state, protocol::BerValue& message);
// A client's next message after the offers.
int negot_got_wants_responst(BerProtocolState& state, protocol::BerValue& message);
// The database's answers to the two lookups of an agent's node: by the
// node's id, and by its name within its domain.
int negot_wants_got_master(BerProtocolState& state, const queues::event& reply,
                           BerProtocolState::arg_base_t* arg);
int negot_wants_got_agentid(BerProtocolState& state, const queues::event& reply,
                            BerProtocolState::arg_base_t* arg);
// Refuses an agent whose domain path names no domain; the handler result.
int sendUnknownAgentNack(BerProtocolState& state);
// A station's request for a grid link on an accepted connection.
int gridLinkHandshakeResponse(BerProtocolState& state, const protocol::WantsLinkHandshake& wants);
// An outgoing link's first act once connected: its handshake.
int gridOutboundInitHandshake(BerProtocolState& state);

namespace socketio {

// The link of a connection that is destroyed leaves the link table.
void releaseLinkState(link_state& link);

// Start-up: the rate limiter of agent configurations (its burst and refill
// period from the configuration), the tables that format the values of old
// agents, and the subscription of the agents' checks.
void startAgentConfRateLimiter();
void buildOldAgentTables();
void subscribeAgentChecks(const std::string& name);

// A new hierarchy result, before the domain tree is rebuilt from it: the
// process's hierarchy manager and the table of domain exports.
void rebuildDomainExports(const tql::select_result_t& result);

}  // namespace socketio
