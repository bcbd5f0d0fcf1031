// An agent's check-in: its results go to the database, time-series and
// alarm servers, the database completes the check-in, and the agent is
// answered with whether its configuration changed, whether an upgrade
// waits for it and the actions it must run now.
//
// The results of a check-in count as in flight from the moment they are
// handed on until the database has completed the check-in (or the
// connection goes).
#pragma once

#include <cstdint>
#include <string>

#include "common/identifiers.h"
#include "common/select_tree.h"
#include "protocol/messages_agent.h"
#include "queues/messages.h"
#include "server/socketio/ber_protocol_state.h"

int agentCheckinAck(BerProtocolState& state, const queues::event& reply,
                    BerProtocolState::arg_base_t* arg);
int agentGotActions(BerProtocolState& state, const queues::event& reply,
                    BerProtocolState::arg_base_t* arg);

namespace socketio {

// The select of the node's fired actions: the checks marked to fire in
// the "action" groups of its agent-check group.
dbms::Tql_Select_Data firedActionsSelect(const tql::id_t& node);

// An action group from a CheckGroup result: its sub-groups by recursion,
// its checks as actions, whose ids go to fired in order. A child of
// another class raises EFatal.
protocol::ActionConfGroup extractActions(const tql::select_result_t& group, queues::id_list& fired);

// An upgrade sent at downloadedAt has not yet timed out at now: three
// hours pass first.
bool upgradeStillPending(int64_t now, int64_t downloadedAt);

// The node's long label for the upgrade notices, "<Unknown>" when it
// cannot be read; a refused lookup is logged.
std::string upgradeNodeName(const tql::id_t& node);

// A number of the agent status copy; 0 when it or the value is missing or
// null.
uint32_t agentStatusNumber(const BerProtocolState& state, uint32_t property);

}  // namespace socketio
