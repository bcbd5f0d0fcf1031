// The message class of the enciphered-connection test, generated from
// crypto_test_messages.def.
#pragma once

#include "protocol/ber_message.h"

namespace protocol {

#define BER_DEFINITIONS "tests/tql/crypto_test_messages.def"
#include "protocol/ber_generate_declare.h"
#include "protocol/ber_generate_forward.h"
#undef BER_DEFINITIONS

using CipherTestProtocol = MessageTable<CipherTestText>;

}  // namespace protocol
