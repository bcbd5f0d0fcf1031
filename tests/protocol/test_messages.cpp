/*
 * Expands the test message definitions into their implementation and gives the two list types
 * their full names.
 */
#include "tests/protocol/test_messages.h"

namespace protocol {

#define BER_DEFINITIONS "tests/protocol/test_messages.def"
#include "protocol/ber_generate_define.h"
#undef BER_DEFINITIONS

KELVUN_TYPE_NAME(ListOfTResult, "class protocol::ListOfTResult");
KELVUN_TYPE_NAME(ListOfTPattern, "class protocol::ListOfTPattern");

}  // namespace protocol
