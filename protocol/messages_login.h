// The messages that open a connection of the client protocol, and the
// sessions of the web interface and the tools.
//
// Every connection starts with ClientWants (version and the authentication
// wanted), answered by ServerOffers with the matching alternative, or by
// NegotiateNack; the connecting side accepts with NegotiateAck:
//
//   ClientWants 515, ClientNoAuth (current)  60 80 02 02 02 03 A0 80 00 00 00 00
//   NegotiateAck                             62 80 00 00
//   ClientWants 256, ClientPrivateKey (legacy) begins 60 80 02 02 01 00 61 80,
//   which is how a peer of the legacy form is recognised.
//
// An agent then agrees a key (DiffieHellmannParameters, SporadicBignum) and
// answers challenges (AuthChallenge, AuthResponse); a station that links to
// another sends its identity and public keys in WantsLinkHandshake. The web
// interface and the tools log in with NewSession, answered by
// NewSessionResp, take a session up again with ReopenSession and end it
// with EndSession. The classes are the rows of messages_auth.def and
// messages_session.def.
#pragma once

#include "protocol/ber_message.h"

namespace protocol {

#define BER_DEFINITIONS "protocol/messages_auth.def"
#include "protocol/ber_generate_forward.h"
// (after the forward declarations)
#include "protocol/ber_generate_declare.h"
#undef BER_DEFINITIONS

#define BER_DEFINITIONS "protocol/messages_session.def"
#include "protocol/ber_generate_forward.h"
// (after the forward declarations)
#include "protocol/ber_generate_declare.h"
#undef BER_DEFINITIONS

}  // namespace protocol
