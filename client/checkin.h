// The check-in: one short connection on which the agent delivers the
// results its devnodes queued, up to a budget that grows while check-ins
// succeed, and learns whether the server took them, whether its
// configuration changed, whether an upgrade waits and which one-shot
// actions to run. Results leave their queues only once the server
// acknowledged them, so a failed check-in loses nothing.
//
// A text longer than its field is cut to the field's limit when it is
// written (a comment or path element to 128 bytes, a log text to 65536), so
// that one over-long result cannot fail every later check-in.
#pragma once

#include <cstdint>

#include "agentwire/ber_io.h"
#include "client/device_tree.h"
#include "agentwire/error_text.h"
#include "client/server_connection.h"

namespace agent {

constexpr uint32_t kBudgetStep = 50;

// Connects, authenticates, synchronises the time, sends the results and
// reads the answer; acknowledged is set only when the server's checkinAck
// was true and the sent results were removed. The budget grows by 50 after
// a success (unless the sum wraps) and is 50 again after a failure.
error_text check_in(agent_session& session, bool& acknowledged);

// Writes the queued results of the tree as CheckResult elements, oldest
// first in tree order, and lowers the allowance by the number written.
// Where the allowance runs out inside a devnode's queue, the results of the
// last one's server second follow it, so that one second of a check goes
// out in one check-in: all that went out before at that second, and new
// ones while `past` lasts (lowered by each). A result keeps
// the server time of its first send (see resnode::server_time); a new one
// goes out at its time on the server's clock, but after every second an
// earlier check-in brought of its check and never before what this one
// wrote of it. Each devnode notes how many it wrote.
error_text checkin_write_devtree(ber_io& io, devtree_list& tree, uint32_t& allowance,
                                 uint32_t& past, int64_t time_offset);

// Frees the results the last write of the tree wrote, from the head of
// each queue.
void remove_sent_results(devtree_list& tree);

// Drops every action that has run and has no queued result left, then every
// group left with neither devnodes nor child groups.
void prune_action_tree(devtree_list& tree);

// The queued results of the tree.
std::size_t count_results(const devtree_list& tree);

}  // namespace agent
