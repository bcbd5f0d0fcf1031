// Top-level messages of station links, grid synchronisation, the agent's
// clock and its self-upgrade.
//
// On a link between two stations only GridMessage (a payload for another
// station's router) and GSLKeepAlive travel; GSLNonce and GSLSignedNonce are
// in the message table but no program sends them. GridPropertyList and
// GridDataIntervalList never travel by themselves: grid synchronisation
// encodes them into strings inside its own messages. An agent compares its
// clock with ServerTimeReq / ServerTimeResp and fetches an upgrade package
// with UpgradeReq / UpgradeResp (UpgradeReq counts its optional trailing
// elements in fieldsRead). The classes are the rows of messages_grid.def.
#pragma once

#include "protocol/ber_message.h"
#include "protocol/messages_data.h"
#include "protocol/messages_object.h"

namespace protocol {

#define BER_DEFINITIONS "protocol/messages_grid.def"
#include "protocol/ber_generate_declare.h"
#include "protocol/ber_generate_forward.h"
#undef BER_DEFINITIONS

}  // namespace protocol
