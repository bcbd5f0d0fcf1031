// Filled messages of the two grid protocols with their octets in both
// forms, written out by hand: one or more of every top-level class and of
// every union alternative.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "protocol/grid_protocol.h"

namespace protocol::test {

struct GridSample {
    std::string label;
    const BerProtocol* protocol;
    std::unique_ptr<BerValue> message;
    std::vector<uint8_t> current;
    std::vector<uint8_t> legacy;
};

std::vector<GridSample> gridSamples();

// A big number from its big-endian magnitude.
security::BigNum bigNum(const std::vector<uint8_t>& magnitude);

}  // namespace protocol::test
