/*
 * Encodes one value into a new byte vector through the appending sink.
 */
#include "protocol/string_io.h"

namespace protocol {

std::vector<uint8_t> encode(const BerValue& value, bool legacy) {
    std::vector<uint8_t> octets;
    StringIo sink(&octets);
    value.write(sink, legacy);
    return octets;
}

}  // namespace protocol
