// The agent's self-upgrade: when a check-in offers a new agent and the
// settings allow it, a thread of its own downloads it beside the agent's
// executable as "upgrade", the agent tells the process that started it and
// ends, so that this parent (the launcher) can put the new program in place.
//
// The parent hands the agent one pipe in each direction as inherited
// descriptors ("--parent-pipes R W"); one octet each way says what happens:
// the agent sends 1 once "upgrade" is in place and 2 after its first
// acknowledged check-in; the parent sends 0 to stop it (or, with an upgrade
// in place, to let it go ahead with the upgrade exit). Other octets are
// ignored; a parent pipe that breaks stops the agent.
//
// The download goes to a private 0600 file beside the executable, never the
// current directory; it is synced, renamed "upgrade" and the directory
// synced, so that the launcher finds either the whole new program or none.
#pragma once

#include <atomic>

#include "client/server_connection.h"

namespace agent {

struct upgrade_flags {
    std::atomic<bool> stop{false};
    std::atomic<bool> ready{false};
    // "--upgrade-failed" of the command line.
    bool failed = false;
    // The parent's descriptors; -1 when there is no parent.
    int parent_read = -1;
    int parent_write = -1;
};

upgrade_flags& upgrade_state();

// Recognises "--parent-pipes R W" (R and W decimal descriptors, atoi) and
// "--upgrade-failed" at argv[index]; moves index past what it consumed and
// says whether it did. "--parent-pipes" with fewer than two values is not
// consumed (the caller's usage error).
bool parse_upgrade_option(int argc, char** argv, int& index);

// Starts the download thread unless one runs: "Server has an upgrade,
// downloading ...". The thread talks to the session's current server with
// copies of the session's settings; it shares only the variables store.
void start_upgrade_download(agent_session& session);

// After each wait of the main loop: takes the ended download thread's
// result; on success "Download complete", the ready flag and octet 1 to the
// parent; else "Download failed".
void poll_upgrade_download();

// Octet 2 to the parent, once per run; a failed write is tried again at the
// next call.
void signal_parent_started();

// The parent-pipe reader, run on a thread of its own by the start-up steps:
// reads octets until a 0 (stop unless an upgrade is ready) or the pipe's end
// (stop), then wakes the agent through signal_ev.
void parent_pipe_reader();

// Whether the main loop should leave its cycle.
bool upgrade_or_stop();

// Logs "Attempting automatic upgrade" and exits with 0.
[[noreturn]] void upgrade_exit();

}  // namespace agent
