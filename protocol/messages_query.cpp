/*
 * Expands the rows of messages_query.def into definitions for their classes.
 */
#include "protocol/messages_query.h"

namespace protocol {

#define BER_DEFINITIONS "protocol/messages_query.def"
#include "protocol/ber_generate_define.h"
#undef BER_DEFINITIONS

}  // namespace protocol
