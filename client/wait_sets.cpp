#include "client/wait_sets.h"

#include "client/agent_log.h"
#include "platform/spawn.h"

namespace agent {

int wait_for_objects(int seconds) {
    // Children the agent let go of (its actions) are reaped here, before and
    // after every idle wait, so that none stays a zombie.
    platform::reapOrphans();
    int signalled = wait_set_members(seconds);
    if (signalled < 0) {
        log(3, "wait_for_objects WAIT_FAILED");
        signalled = 0;
    }
    platform::reapOrphans();
    return signalled;
}

}  // namespace agent
