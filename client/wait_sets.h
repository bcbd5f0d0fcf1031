// The main loop's idle wait: the wait set of the lower library, with the
// agent's log for a failed wait and the reaping of the children it let go of.
#pragma once

#include "agentwire/wait_sets.h"

namespace agent {

// wait_set_members, except that a failed wait is logged at level 3 as
// "wait_for_objects WAIT_FAILED" and gives 0. Before and after, the
// children the agent let go of that have ended are reaped
// (platform/spawn.h).
int wait_for_objects(int seconds);

}  // namespace agent
