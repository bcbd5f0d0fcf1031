// The protocol states of a station link: the handshake of both sides and
// the main state of an established link.
//
// Outbound: gridOutboundInitHandshake (once connected) -> gridOIGotLinkConfig
// -> gridOIGotConfigSendInitial -> gridExpectOffer -> gridMainMachine.
// Inbound: gridLinkHandshakeResponse (from the wants) -> gridLHRdbreply ->
// gridMainMachine. Each side reads its own station's keys and the link's
// configuration from the database, presents its public keys, and checks
// the keys the peer presented on this connection against those the
// database holds for that station: new keys are stored, changed ones are
// refused. The link itself stays unenciphered; payloads flagged as secured
// carry the endpoint security of the two stations' routers.
//
// An established link forwards keep-alives, its activity and the grid
// messages for this station from the peer station to the router; a
// message from any other source is dropped.
#pragma once

#include <cstdint>
#include <memory>

#include "common/key_generation.h"
#include "common/line_gate.h"
#include "common/select_tree.h"
#include "protocol/ber_value.h"
#include "queues/event.h"
#include "queues/tql_payloads.h"
#include "server/socketio/ber_protocol_state.h"

namespace socketio {

// What a link connection keeps during its handshake, and the peer's GID
// for as long as it lives.
struct LinkHandshakeData final : BerProtocolState::arg_base_t {
    uint32_t localGid = 0;
    uint32_t peerGid = 0;
    // This station's keys; zero while not computed.
    security::RsaKeyPair signature;
    security::RsaKeyPair encryption;
    // The public keys the peer presented on this connection (inbound).
    security::RsaKeyPair presentedSignature;
    security::RsaKeyPair presentedEncryption;
    // The GridConfig object with the link's and the peer station's
    // configuration; released once the link is established.
    std::unique_ptr<tql::select_result_t> pending;
};

// The connection's handshake record; made on first use.
LinkHandshakeData& handshakeOf(BerProtocolState& state);

// The selections of the handshake, from the root domain: this station's
// GridConfig (its gid and keys named, the private exponents among them)
// with the link configuration; the GridConfig with the peer's station
// configuration; and the GridConfig with both for an incoming link.
dbms::Tql_Select_Data linkConfigSelect(const tql::id_t& link);
dbms::Tql_Select_Data stationConfigSelect(uint32_t peerGid);
dbms::Tql_Select_Data incomingLinkSelect(uint32_t peerGid);

// Whether the peer's presented keys are acceptable: equal to those stored
// for the station, or (none stored) long enough with exponents of at least
// 3, and then written to the station's configuration synchronously. A
// refusal is logged as the source's.
bool checkPeerKeys(const tql::select_result_t* pending, uint32_t peerGid,
                   const security::RsaKeyPair& signature, const security::RsaKeyPair& encryption,
                   const logging::LineSource& source);

}  // namespace socketio

int gridOIGotLinkConfig(BerProtocolState& state, const queues::event& reply,
                        BerProtocolState::arg_base_t* arg);
int gridOIGotConfigSendInitial(BerProtocolState& state, const queues::event& reply,
                               BerProtocolState::arg_base_t* arg);
int gridExpectOffer(BerProtocolState& state, protocol::BerValue& message);
int gridLHRdbreply(BerProtocolState& state, const queues::event& reply,
                   BerProtocolState::arg_base_t* arg);
int gridMainMachine(BerProtocolState& state, protocol::BerValue& message);
