// Filled messages of the client protocol for the tests: one of every
// top-level message of the query, object, time-series and grid tables, and
// one envelope per request and response alternative.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "protocol/gui_protocol.h"

namespace protocol::test {

struct GuiSample {
    std::string name;
    std::unique_ptr<BerValue> message;
};

// A property of every value alternative, in alternative order.
std::vector<Owned<Property>> everyProperty();
// An interval of every alternative, in alternative order.
std::vector<Owned<DataInterval>> everyInterval();
// A small forest: an object with properties, tags and two children, one of
// which has a child of its own.
Owned<Object> objectTree();
// A select pattern of two levels with a condition and a tagged node.
Owned<PathPattern> patternTree();

std::unique_ptr<Request> request(int32_t reqId, BerValue* alternative);
std::unique_ptr<Response> response(int32_t reqId, BerValue* alternative);

// Every top-level message and envelope alternative, filled.
std::vector<GuiSample> guiSamples();

// The text of the EBer that decoding raises, without the reader's context,
// or "" when none.
std::string decodeText(const BerProtocol& protocol, const std::vector<uint8_t>& octets,
                       bool legacy = false);

}  // namespace protocol::test
