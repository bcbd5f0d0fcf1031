/*
 * Expands crypto_test_messages.def into message definitions, passing its path through the
 * BER_DEFINITIONS macro.
 */
#include "tests/tql/crypto_test_messages.h"

namespace protocol {

#define BER_DEFINITIONS "tests/tql/crypto_test_messages.def"
#include "protocol/ber_generate_define.h"
#undef BER_DEFINITIONS

}  // namespace protocol
