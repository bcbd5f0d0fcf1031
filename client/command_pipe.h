// The agent's command socket: a running agent listens on the Unix stream
// socket "Kelvun-agent-command" in its private run directory for one-line
// commands from a second copy of the program (the "--down" mode), and the
// socket keeps a second agent from running.
//
// The run directory is $RUNTIME_DIRECTORY, else /run/kelvun-agent for root,
// else $XDG_RUNTIME_DIR/kelvun-agent, else (no login session) the user's
// own ${TMPDIR:-/tmp}/kelvun-agent-<uid>; it is made 0700 and must belong to
// the agent's user. One agent holds the lock file "Kelvun-agent-command.lock"
// there for its life; the next one cannot take it and stops. A socket file
// left by an agent that died is removed before the socket is bound.
//
// A request is the client's text up to its write shutdown (at most 1024
// octets); the reply is the agent's text up to its close. A peer whose user
// is neither root nor the agent's gets "FAILURE not permitted" before the
// agent does anything on its behalf. Failure replies of the transport begin
// with "FAILURE ", those of the command with "FAILED ".
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "client/server_connection.h"
#include "client/wait_sets.h"

namespace agent {

constexpr const char* kCommandSocketName = "Kelvun-agent-command";
constexpr std::size_t kCommandSize = 1024;

// The run directory as the environment names it.
std::string agent_run_directory();

// Creates the run directory, takes the lock, binds and listens (backlog 1);
// the listening socket is the handle that the wait set watches (readable
// while a client waits), added at its remembered position. A second agent,
// or a directory that cannot be had, stops the agent with "CreateNamedPipe
// failed". The session prepares the server connections of the commands.
std::optional<wait_handle> setup_command_named_pipe(agent_session& session);
// Closes the socket, removes its file and lets go of the lock.
void close_command_pipe();

// The main loop's idle wait: wait_for_objects, and when the command socket
// ended it, one client served. The position of the member that ended it.
int wait_for_object(int seconds);

// Serves one waiting client, if any.
void handle_named_pipe();

// The client side: sends the command to the running agent and puts its reply
// (at most capacity - 1 octets and a 0) into reply. False when no agent
// could be reached (the reply then says so); true when the reply, possibly
// a failure text, came from the agent or from a busy agent.
bool send_command(const std::string& command, char* reply, std::size_t capacity);

}  // namespace agent
