/*
 * Expands one generator header four times, with BER_DEFINITIONS naming a different row file each
 * time; the #undef after each pass frees the macro for the next.
 */
#include "protocol/messages_agent.h"

namespace protocol {

#define BER_DEFINITIONS "protocol/messages_checkin.def"
#include "protocol/ber_generate_define.h"
#undef BER_DEFINITIONS
#define BER_DEFINITIONS "protocol/messages_downtime.def"
#include "protocol/ber_generate_define.h"
#undef BER_DEFINITIONS
#define BER_DEFINITIONS "protocol/messages_logcheck.def"
#include "protocol/ber_generate_define.h"
#undef BER_DEFINITIONS
#define BER_DEFINITIONS "protocol/messages_config.def"
#include "protocol/ber_generate_define.h"
#undef BER_DEFINITIONS

}  // namespace protocol
