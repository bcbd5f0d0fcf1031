// Agent actions: programs the server can have the agent start on its host
// (to restart a service, say). The definitions come from the file named by
// the setting actions_conf (the line discipline of definition_file.h), one
// section per action with the key "execfile" or "command":
//
//   [restart_web]
//   command=/usr/sbin/service nginx restart
//
// Every scan offers one devnode of type 8 per definition in the group
// "action"; the server refers to actions by these names. An action is
// started (commands.h) in a session of its own and never waited for: it
// runs on independently, its exit code is not looked at, and it is reaped
// by the next start of a child or the next wait of the agent, so that no
// zombie remains.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/device_checks.h"
#include "agentwire/error_text.h"

namespace agent {

struct agent_action {
    std::string name;
    std::string command;
};

// The definitions, in reverse file order.
using agent_action_list = std::vector<agent_action>;

// Parses the file and puts each complete definition in front of the list
// ("AgentAction \"%s\" found", level 0). On an error the definitions of the
// sections completed before stay. Errors: those of read_definition_file
// with "Expected \"[actioname]\", got \"%s\"" and "Action without a name
// found", "Executable name expected" for an empty command and "No
// executeable is given for action".
error_text read_agent_actions(const std::string& path, agent_action_list& list);

// The agent's definitions, rebuilt at every scan.
agent_action_list& agent_actions();

// The scan of the "action" row: reads the file again ("Cannot read
// AgentActions: %s", level 3, leaves no definitions) and offers one devnode
// per definition, in file order, in the top-level group "action".
error_text action_scan(devtree& root, check_context& context);

// The check of the "action" row: starts the action named by the devnode's id
// ("Executing AgentAction %s", level 1). Its result: value 1 and "Success",
// or value 0 and the error ("AgentAction %s failed with error: %s", level 2);
// an unknown name is the error "Cannot find AgentAction with the name
// \"%s\"".
check_outcome action_execute(devnode& node, resnode* result, check_context& context);

// Starts the program without waiting for it; none, or "AgentAction \"%s\",
// failed executing \"%s\": %s" (name, command line, the system's text).
error_text run_agent_action(const std::string& name, const std::string& command);

}  // namespace agent
