/*
 * Expands the grid row file through the shared definition generator.
 */
#include "protocol/messages_grid.h"

namespace protocol {

#define BER_DEFINITIONS "protocol/messages_grid.def"
#include "protocol/ber_generate_define.h"
#undef BER_DEFINITIONS

}  // namespace protocol
