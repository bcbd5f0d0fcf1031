// The messages of an agent after it authenticated: check-in, registration
// and check configuration, downtime requests, hardware-scan notices, and the
// configuration of advanced log checks.
//
// CheckinReq carries CheckResult values, answered by CheckinResp with the
// agent actions to run. ConfigureReq registers the agent with its host
// information (HostInfoLine) and, after a host scan, its tree of CheckGroup
// and Check values; ConfigureResp answers with the servers of the cluster
// and a mirrored tree of CheckConfGroup and CheckConf values, each with one
// of the evaluations ContinuousConf, EnumConf, LogConf, RealContinuousConf
// or AdvLogConf (rules, Rule). DowntimeReq / DowntimeResp and HWScanReq /
// HWScanResp are the small exchanges; their tags are high (DowntimeReq 7E,
// DowntimeResp 7F 1F, HWScanReq 7F 20, HWScanResp 7F 21).
//
// Check values, thresholds and range ends (CheckValue) are untagged: the
// primitive tag picks INTEGER, NULL, REAL or the form's string. The classes
// are the rows of messages_checkin.def, messages_config.def,
// messages_downtime.def and messages_logcheck.def.
#pragma once

#include "protocol/ber_message.h"

namespace protocol {

#define BER_DEFINITIONS "protocol/messages_checkin.def"
#include "protocol/ber_generate_forward.h"
#undef BER_DEFINITIONS
#define BER_DEFINITIONS "protocol/messages_downtime.def"
#include "protocol/ber_generate_forward.h"
#undef BER_DEFINITIONS
#define BER_DEFINITIONS "protocol/messages_logcheck.def"
#include "protocol/ber_generate_forward.h"
#undef BER_DEFINITIONS
#define BER_DEFINITIONS "protocol/messages_config.def"
#include "protocol/ber_generate_forward.h"
#undef BER_DEFINITIONS

#define BER_DEFINITIONS "protocol/messages_checkin.def"
#include "protocol/ber_generate_declare.h"
#undef BER_DEFINITIONS
#define BER_DEFINITIONS "protocol/messages_downtime.def"
#include "protocol/ber_generate_declare.h"
#undef BER_DEFINITIONS
#define BER_DEFINITIONS "protocol/messages_logcheck.def"
#include "protocol/ber_generate_declare.h"
#undef BER_DEFINITIONS
#define BER_DEFINITIONS "protocol/messages_config.def"
#include "protocol/ber_generate_declare.h"
#undef BER_DEFINITIONS

}  // namespace protocol
