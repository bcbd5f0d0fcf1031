// The handlers and hooks of the protocol's stages that the core and the
// frame start or call: the first state of an accepted connection and the
// states that follow its wants (an agent's identification, key agreement,
// hallmark and challenges, and the request dispatcher with the requests it
// hands on), the first state of an outgoing grid link, the removal of a link from the link table
// when its connection goes, and the start-up and hierarchy hooks of the agent and client stages.
#pragma once

#include <string>

#include "common/select_tree.h"
#include "protocol/ber_value.h"
#include "protocol/messages_login.h"
#include "queues/event.h"
#include "server/socketio/ber_protocol_state.h"

struct negot_wants_helper_t;

// The peer's first message, its wants.
int negot_got_wants(BerProtocolState& state, protocol::BerValue& message);

// The agent's identification: the database's answers to the two lookups
// of its node (by its name within its domain, and by the node's id with
// its key state), the refusal of an agent that is not configured, and the
// peer's answer to the offers.
int negot_wants_got_agentid(BerProtocolState& state, const queues::event& reply,
                            BerProtocolState::arg_base_t* arg);
int negot_wants_got_master(BerProtocolState& state, const queues::event& reply,
                           BerProtocolState::arg_base_t* arg);
int sendUnknownAgentNack(BerProtocolState& state, const negot_wants_helper_t& helper);
int negot_got_wants_responst(BerProtocolState& state, protocol::BerValue& message);

// The choice of authentication and the agreement of a master key with the
// key service's two answers, the agent's public value, and the store of
// the key on the node.
int auth_initial(BerProtocolState& state, BerProtocolState::arg_base_t* arg);
int auth_calc_Yy(BerProtocolState& state, const queues::event& reply,
                 BerProtocolState::arg_base_t* arg);
int auth_recv_X(BerProtocolState& state, protocol::BerValue& message);
int auth_calc_k(BerProtocolState& state, const queues::event& reply,
                BerProtocolState::arg_base_t* arg);
int authStoreMasterKeyPre(BerProtocolState& state, const queues::event& reply,
                          BerProtocolState::arg_base_t* arg);
int authStoreMasterKey(BerProtocolState& state, const queues::event& reply,
                       BerProtocolState::arg_base_t* arg);
int authStoreMasterKeyPost(BerProtocolState& state, const queues::event& reply,
                           BerProtocolState::arg_base_t* arg);

// The hallmark from the master key, the ciphers, and the two challenges.
int auth_hallmark_negot(BerProtocolState& state, BerProtocolState::arg_base_t* arg);
int auth_challenge(BerProtocolState& state, BerProtocolState::arg_base_t* arg);
int auth_await_challenge_response(BerProtocolState& state, protocol::BerValue& message);
int authHallmarkCommmit(BerProtocolState& state, BerProtocolState::arg_base_t* arg);
int authHallmarkSet(BerProtocolState& state, const queues::event& reply,
                    BerProtocolState::arg_base_t* arg);
int auth_await_agent_challenge(BerProtocolState& state, protocol::BerValue& message);

// The resting state of every negotiated connection, which hands each
// request to its state, and the small requests it serves itself.
int main_machine(BerProtocolState& state, protocol::BerValue& message);
int agentServerTimeReq(BerProtocolState& state, protocol::BerValue& message);
int agentHWScan(BerProtocolState& state, protocol::BerValue& message);
int agentUpgrade(BerProtocolState& state, protocol::BerValue& message);
int agentUpgrade2(BerProtocolState& state, const queues::event& reply,
                  BerProtocolState::arg_base_t* arg);

// The requests of the later stages: an agent's check-in, configuration
// and downtime, a client's session and query-language requests.
int agentCheckin(BerProtocolState& state, protocol::BerValue& message);
int agentConfigure(BerProtocolState& state, protocol::BerValue& message);
int agentDowntimeReq(BerProtocolState& state, protocol::BerValue& message);
int async_new_session_id(BerProtocolState& state, protocol::BerValue& message);
int async_reopen_session(BerProtocolState& state, protocol::BerValue& message);
int async_free_session_id(BerProtocolState& state, protocol::BerValue& message);
int async_tql_request(BerProtocolState& state, protocol::BerValue& message);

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
// A configuration the server asked for is not held back by the rate
// limiter.
void refundAgentConfiguration(const tql::id_t& node);

// A new hierarchy result, before the domain tree is rebuilt from it: the
// process's hierarchy manager and the table of domain exports.
void rebuildDomainExports(const tql::select_result_t& result);

}  // namespace socketio
