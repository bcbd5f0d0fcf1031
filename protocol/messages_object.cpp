/*
 * Expands the rows of messages_object.def into definitions for their classes.
 */
#include "protocol/messages_object.h"

namespace protocol {

#define BER_DEFINITIONS "protocol/messages_object.def"
#include "protocol/ber_generate_define.h"
#undef BER_DEFINITIONS

}  // namespace protocol
