// The agent's version record in its configuration dialogue: the version
// the agent reports is kept on its agent status, and an upgrade the server
// sent is settled: the build it sent runs now (success), another build
// runs (a failure, reported once per sent build), or a failure reported
// before is forgotten once the library has nothing newer to offer.
#pragma once

#include <cstdint>

#include "queues/event.h"
#include "server/socketio/ber_protocol_state.h"

// The version the agent's configuration request reports.
struct agent_configure_helper_t : BerProtocolState::arg_base_t {
    uint32_t packageId = 0;
    uint32_t majorVersion = 0;
    uint32_t minorVersion = 0;
    uint32_t buildNumber = 0;
    uint32_t agentCaps = 0;
};

int agentConfigure5(BerProtocolState& state, BerProtocolState::arg_base_t* arg);
int agentConfigure5post(BerProtocolState& state, const queues::event& reply,
                        BerProtocolState::arg_base_t* arg);
// The configuration's next step: its answer.
int agentConfigure6prepre(BerProtocolState& state, BerProtocolState::arg_base_t* arg);
