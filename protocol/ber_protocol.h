// The message factory of a BER protocol: turns the tag of a received
// top-level value into an empty message object.
#pragma once

#include <memory>

#include "protocol/ber_value.h"

namespace protocol {

class BerProtocol {
  public:
    virtual ~BerProtocol();
    // A new message of the class for the internal tag, with the defaults of
    // its constructor. A tag of no message raises EBer "Unknown tag <tag>".
    [[nodiscard]] virtual std::unique_ptr<BerValue> create(int tag, bool legacy) const = 0;
    // True for a protocol whose top-level values may be primitive (a
    // datagram may hold a bare value); a message of any other protocol is
    // always constructed.
    virtual bool makesPrimitives() const { return false; }
};

[[noreturn]] void throwUnknownTag(int tag);

// True when the major numbers (bits 8 to 15) of two protocol versions agree.
constexpr bool sameMajorVersion(unsigned a, unsigned b) { return ((a ^ b) & 0xFF00u) == 0; }

}  // namespace protocol
