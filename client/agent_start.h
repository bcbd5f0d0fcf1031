// The start of the agent's program: its command line, the settings it
// overrides or, given whole, replaces, the choice of the server list and the
// host identifier from the variables, and the answer of the down mode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/agent_conf.h"
#include "client/device_checks.h"
#include "client/variables.h"

namespace agent {

struct command_line {
    enum class action { run, usage, version };
    action what = action::run;
    bool console = false;
    std::optional<std::string> name, servers, domain, port, level, variables, log_file;
    simulation_settings simulation;
    bool down = false;
    int32_t down_minutes = 0;
    bool quiet = false;
};

// The options, compared exactly; an option with a value takes the next
// argument. Any other argument, or a value option at the end, asks for the
// usage text; "-V" for the version. "--parent-pipes" and "--upgrade-failed"
// go to the upgrade's parser.
command_line parse_command_line(int argc, char** argv);

// "Usage:  %s  [-v][-V] ..." with the program in place of %s.
std::string usage_text(const std::string& program);
// "\n Kelvun Agent : <version>\n\n".
std::string version_text();

// The settings from the command line alone, when it gives -c, -s, -d, -t
// and -m: port from -p (0 or none: 3241), level from -l (0 or none: 1), the
// log file from -m, everything else zero or empty.
std::optional<agent_conf> settings_from_command_line(const command_line& line);

// The command line's overrides of the registry's settings, each logged.
void apply_overrides(const command_line& line, agent_conf& conf);

// The server list in use: server_list_cluster while server_list_conf equals
// the configured list, else the configured list (stored as
// server_list_conf). The host identifier: host_id while name_conf equals the
// configured name (empty when none), else none (the name stored as
// name_conf). Fails only when a variable cannot be stored.
error_text choose_servers_and_identity(agent_conf& conf, variable_store& vars);

// The down mode's answer: an answer below 4 characters becomes "Too short
// message from server received"; success only when it begins with "OK ".
bool down_answer_ok(std::string& answer);

}  // namespace agent
