/*
 * Runs the definition generator twice, first over the authentication rows, then over the session
 * rows.
 */
#include "protocol/messages_login.h"

namespace protocol {

#define BER_DEFINITIONS "protocol/messages_auth.def"
#include "protocol/ber_generate_define.h"
#undef BER_DEFINITIONS

#define BER_DEFINITIONS "protocol/messages_session.def"
#include "protocol/ber_generate_define.h"
#undef BER_DEFINITIONS

}  // namespace protocol
