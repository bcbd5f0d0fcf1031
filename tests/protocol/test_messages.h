// Message classes of the tests, generated from test_messages.def.
#pragma once

#include "protocol/ber_message.h"

namespace protocol {

// The definitions are expanded twice under this macro: first as forward names, so that the list
// traits can mention TResult and TPattern, then as full declarations, which can use the finished
// list types. Keep the lists between the two includes.
#define BER_DEFINITIONS "tests/protocol/test_messages.def"
#include "protocol/ber_generate_forward.h"

struct ListOfTResultTraits {
    using Element = list_element::Object<TResult>;
    static constexpr bool kSet = false;
    static constexpr const char* kName = "ListOfTResult";
};
using ListOfTResult = BerList<ListOfTResultTraits>;
struct ListOfTPatternTraits {
    using Element = list_element::Object<TPattern>;
    static constexpr bool kSet = false;
    static constexpr const char* kName = "ListOfTPattern";
};
using ListOfTPattern = BerList<ListOfTPatternTraits>;

#include "protocol/ber_generate_declare.h"
#undef BER_DEFINITIONS

using TestProtocol =
    MessageTable<TWants, TAck, TNumbers, TCheckin, TSelect, TDowntimeResp, THwScanResp>;

}  // namespace protocol
