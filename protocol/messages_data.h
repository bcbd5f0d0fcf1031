// The time-series messages of the client protocol: GetDataReq /
// GetDataResp (the intervals of a span), GetLastDataReq / GetLastDataResp
// (the newest interval) and PutDataReq / PutDataResp (a batch to store),
// carried as alternatives of a Request and a Response (gui_protocol.h).
//
// Every interval is a DataInterval, a sequence holding one alternative: the
// kind of measurement. An enum interval, start 86400, end 86460, mask 5,
// ngood 2, nbad 1, in the current form:
//
//   30 80  A4 80  02 03 01 51 80  02 03 01 51 BC  02 01 05  02 01 02  02 01 01
//   00 00  00 00
//
// (20 80 64 80 in front in the legacy form). The classes are the rows of
// messages_data.def.
#pragma once

#include <cstdint>
#include <iterator>

#include "protocol/ber_message.h"

namespace protocol {

#define BER_DEFINITIONS "protocol/messages_data.def"
#include "protocol/ber_generate_declare.h"
#include "protocol/ber_generate_forward.h"
#undef BER_DEFINITIONS

// The kinds of time series (dataType), with the names under which they are
// shown, and the interval alternative each carries: 0 and 1 have no
// producer, 2 and 6 carry DataIntervalSawtooth, 3 DataIntervalEnum, 4
// DataIntervalIncident, 5 DataIntervalContinuous.
inline constexpr const char* kDataTypeNames[] = {
    "rawDEPRECATED", "continuousDEPRECATED", "sawtooth",     "enum",
    "incidents",     "continuous",           "accumulation",
};

// The name of a data type, or null for a code that names none.
constexpr const char* dataTypeName(int32_t code) {
    return code >= 0 && code < static_cast<int32_t>(std::size(kDataTypeNames))
               ? kDataTypeNames[code]
               : nullptr;
}

}  // namespace protocol
