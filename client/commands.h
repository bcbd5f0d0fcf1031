// How the agent starts the administrator's programs (custom checks and agent
// actions): a definition gives one command line, which is split into words
// by the rules of the Windows C run-time (blanks separate, double quotes
// group, backslashes escape only before a quote) and run without a shell, so
// that nothing in it expands. A program named without "/" is taken from the
// agent's own directory when it is there, else looked up on PATH.
//
// The program sees PATH and HOME as the agent has them, LANG=C and the
// agent's TZ, nothing else of the agent's environment; it reads its standard
// input from the null device and gets no other descriptor of the agent's
// than those its request names.
#pragma once

#include <string>
#include <vector>

#include "platform/spawn.h"

namespace agent {

// "PATH=...", "HOME=..." (each when the agent has it), "LANG=C", and "TZ=..."
// when the agent has it.
std::vector<std::string> command_environment();

// The start of a command line: its words, the environment above, and the
// null device as standard input, output and error (the caller replaces the
// outputs it wants to read). The null device's descriptors are closed with
// the object, after the start.
class command_start {
  public:
    explicit command_start(const std::string& command_line);
    ~command_start();
    command_start(const command_start&) = delete;
    command_start& operator=(const command_start&) = delete;

    // False (errno set) when the null device could not be opened.
    bool ready() const { return input_ >= 0 && output_ >= 0; }
    platform::SpawnRequest request;

  private:
    int input_ = -1;
    int output_ = -1;
};

// Starts the request's program as the command line names it; 0 or the
// errno of the failure.
int start_command(command_start& start, platform::ChildProcess& child);

}  // namespace agent
