// The protocols that stations speak inside the payloads of grid messages.
//
// gridProtocol holds the routers' endpoint-secret negotiation and echo
// test and the envelopes of remote procedure calls (tags [APPLICATION 0]
// to [APPLICATION 14]); gridrpcProtocol holds the arguments and results of
// the procedures, which travel as octet strings inside RPC_CallRequest and
// RPC_CallReply: procedure n has its arguments at [APPLICATION 2n] and its
// result at [APPLICATION 2n+1] (no procedure 8). Both are the rows of
// grid_protocol.def.
//
// Messages are written in the current form; the readers take either form
// (strings OCTET STRING / IA5String, union alternatives [n] / [APPLICATION
// n], lists SEQUENCE / [UNIVERSAL 0]). RPC_CookieRequest{nonce 5}:
//
//   67 80  02 01 05  00 00
//
// and an RPCRET_getNext whose success list is empty:
//
//   65 80  A0 80  30 80 00 00  00 00  00 00
//
// Elements past a class's last one are skipped, whatever their tag, so a
// newer peer may append elements.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/ber_message.h"
#include "protocol/ber_protocol.h"

namespace protocol {

#define GRID_MESSAGE(Class)
#define GRIDRPC_PROCEDURE(number, name)
#define BER_DEFINITIONS "protocol/grid_protocol.def"
#include "protocol/ber_generate_declare.h"
#include "protocol/ber_generate_forward.h"

// The procedure numbers: the function of an RPC_CallRequest and the key of
// a serving process's handler.
#undef GRIDRPC_PROCEDURE
#define GRIDRPC_PROCEDURE(number, name) name = number,
enum class GridProcedure : int32_t {
#include BER_DEFINITIONS
};
#undef GRIDRPC_PROCEDURE
#undef GRID_MESSAGE
#undef BER_DEFINITIONS

// The factories. Neither has state; the legacy flag changes nothing, top-
// level tags being the same in both forms. A tag of no message raises EBer
// "Unknown tag <tag>".
class gridProtocol final : public BerProtocol {
  public:
    [[nodiscard]] std::unique_ptr<BerValue> create(int tag, bool legacy) const override;
    // The process-wide instance.
    static const gridProtocol& instance();
};

class gridrpcProtocol final : public BerProtocol {
  public:
    [[nodiscard]] std::unique_ptr<BerValue> create(int tag, bool legacy) const override;
    static const gridrpcProtocol& instance();
};

// The current-form octets of a message of either protocol. A message that
// cannot be encoded (a string or an integer beyond its limit, a union not
// set) raises EBer.
[[nodiscard]] std::string encodeGridMessage(const BerValue& message);

// The first complete top-level value of the octets, made by factory, or
// null when the octets end before one is complete or do not decode (the
// reason is not passed on). Octets after the value, such as the padding of
// a secured payload, are never looked at.
[[nodiscard]] std::unique_ptr<BerValue> decodeGridMessage(std::string_view octets,
                                                          const BerProtocol& factory);

}  // namespace protocol
