// The agent's start-up and shutdown steps around its waits: the event
// signal_ev that the parent-pipe reader sets to wake the agent, the reader
// thread itself, the command socket's place in the wait set, and the crash
// handler.
//
// The parent pipes and the command socket are the work of the agent's
// program; these steps take what they need of them as parts, so that the
// order of the steps and their texts live here once.
#pragma once

#include <atomic>
#include <functional>
#include <optional>

#include "client/wait_sets.h"

namespace agent {

struct os_arch_parts {
    // "--down": no command socket is set up or released.
    bool down_mode = false;
    // The "--upgrade-failed" flag of the command line; logged and cleared.
    bool* upgrade_failed = nullptr;
    // The parent-pipe reader, run on a thread of its own; none: no thread.
    std::function<void()> parent_pipe_reader;
    // Sets up the command socket and adds its handle to the wait set; the
    // handle (g_pipe_event), none when there is none.
    std::function<std::optional<wait_handle>()> setup_command_pipe;
    // Closes the command socket and its handle, after the handle has left the
    // wait set.
    std::function<void()> close_command_pipe;
    // Set by a SIGTERM or SIGINT, which then wakes the agent through
    // signal_ev: the agent ends as on its parent's stop. None: the signals
    // keep what they do.
    std::atomic<bool>* stop = nullptr;
};

// Called once when the main loop begins:
// 1. logs "init_os_arch_specific (win32)" at level 0;
// 2. creates signal_ev (auto-reset, not signalled) and starts the parent-pipe
//    reader;
// 3. adds signal_ev to the wake-up set ("add_wakeup_event() failed") and the
//    wait set ("add_wait_event() failed"), failures at level 2;
// 4. unless in down mode, sets up the command socket;
// 5. with the upgrade-failed flag set, logs "Upgrade failed, using latest
//    working version" at level 2 and clears it;
// 6. with a stop flag, takes SIGTERM and SIGINT (a second one ends the
//    agent at once, as before).
void init_os_arch_specific(os_arch_parts parts);

// Called before the agent exits (also on the fatal path):
// 0. gives SIGTERM and SIGINT back their default;
// 1. waits without limit for the parent-pipe reader to end, unless a signal
//    stopped the agent (the parent may not have stopped it);
// 2. takes signal_ev out of the wake-up set ("del_wakeup_event() failed for
//    signal_ev") and the wait set ("del_wait_event() failed for signal_ev"),
//    failures at level 2, and closes it;
// 3. unless in down mode, takes the command socket's handle out of the wait
//    set ("del_wait_event() failed for g_pipe_event", level 2) and closes the
//    socket.
// Nothing when the start-up steps have not run.
void release_os_arch_specific();

// The event that wakes the agent's waits; invalid before the start-up steps.
wait_handle signal_ev();

// Takes the download thread's handle out of the wake-up set
// ("del_wakeup_event failed") and the wait set ("del_wait_event failed"),
// failures at level 2, closes it and forgets it.
void remove_download_thread(wait_handle& thread);

// The first step of the agent's main function: the crash handler, whose
// report goes to the system log and to the agent's log at level 0.
void install_crash_handler();

}  // namespace agent
