// The first state of every accepted connection: the peer's wants. The
// first message names the protocol version the peer speaks and how it
// wants to authenticate: not at all (the web interface and the tools), by
// password (refused), by private key (agents), or as a grid link from
// another station. The state settles the version to offer, sorts the
// connection into client, agent or grid link, turns agents away while the
// server is near its connection limit or has too many check-in results in
// flight, and hands over: the offer to a client, the lookup of an agent's
// node in the database, or the link handshake.
//
// Versions carry the major number in bits 8 to 15: major 1 is offered 256,
// major 2 is offered 515 (a negative version of those majors is refused as
// too old), any other is offered 0 and left to the later states.
#pragma once

#include <memory>

#include "common/identifiers.h"
#include "protocol/messages_login.h"
#include "queues/tql_payloads.h"
#include "server/socketio/ber_protocol_state.h"

// What an agent's lookup hands to the state that takes the database's
// answer: the offers with the chosen version, the agent's wants, and the
// node id parsed from the agent's id text.
struct negot_wants_helper_t final : public BerProtocolState::arg_base_t {
    protocol::ServerOffers offers;
    protocol::ClientPrivateKey wants;
    tql::id_t nodeId;
};

namespace socketio {

// The offered version for a peer's version V, or -1 when V is refused.
int32_t offeredVersion(int32_t version);

// The two lookups of an agent's node: by its id (the node with its key
// properties and its agent status), and by its name below its domain.
dbms::Tql_Select_Data agentSelectById(const tql::id_t& nodeId);
dbms::Tql_Select_Data agentSelectByName(const tql::id_t& domainId, const std::string& name);

}  // namespace socketio
