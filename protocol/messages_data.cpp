/*
 * Runs the shared definition generator over the time-series rows.
 */
#include "protocol/messages_data.h"

namespace protocol {

#define BER_DEFINITIONS "protocol/messages_data.def"
#include "protocol/ber_generate_define.h"
#undef BER_DEFINITIONS

}  // namespace protocol
