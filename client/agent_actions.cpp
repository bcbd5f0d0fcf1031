#include "client/agent_actions.h"

#include <cerrno>
#include <optional>

#include "client/agent_log.h"
#include "client/commands.h"
#include "client/definition_file.h"
#include "common/errors.h"
#include "platform/spawn.h"

namespace agent {

namespace {

agent_action_list& definitions() {
    static agent_action_list list;
    return list;
}

}  // namespace

error_text read_agent_actions(const std::string& path, agent_action_list& list) {
    std::optional<agent_action> pending;
    bool has_command = false;
    definition_reader reader;
    reader.bad_header = "Expected \"[actioname]\", got \"%s\"";
    reader.empty_name = "Action without a name found";
    reader.begin = [&](const std::string& name) {
        pending = agent_action{name, {}};
        has_command = false;
    };
    reader.key = [&](std::string_view key, std::string_view value) -> error_text {
        if (key != "execfile" && key != "command") return std::nullopt;
        if (value.empty()) return "Executable name expected";
        pending->command = std::string(value);
        has_command = true;
        return std::nullopt;
    };
    reader.end = [&]() -> error_text {
        if (!has_command) return "No executeable is given for action";
        log(0, "AgentAction \"%s\" found", pending->name.c_str());
        list.insert(list.begin(), std::move(*pending));
        return std::nullopt;
    };
    return read_definition_file(path, reader);
}

agent_action_list& agent_actions() { return definitions(); }

error_text action_scan(devtree& root, check_context& context) {
    agent_action_list& list = definitions();
    list.clear();
    if (context.conf != nullptr && context.conf->actions_conf) {
        if (error_text e = read_agent_actions(*context.conf->actions_conf, list)) {
            log(3, "Cannot read AgentActions: %s", e->c_str());
            list.clear();
        }
    }
    std::vector<std::unique_ptr<devnode>> nodes;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        std::unique_ptr<devnode> node = alloc_devnode();
        node->id = it->name;
        node->name = it->name;
        node->comment = "";
        node->unit = "";
        node->type = kAgentAction;
        node->description = 0;
        nodes.push_back(std::move(node));
    }
    return offer_devnodes(root, "action", "AgentActions", "AgentAction %0r", std::move(nodes));
}

check_outcome action_execute(devnode& node, resnode* result, check_context&) {
    const agent_action* action = nullptr;
    for (const agent_action& candidate : definitions()) {
        if (candidate.name == node.id) {
            action = &candidate;
            break;
        }
    }
    if (action == nullptr)
        return check_outcome::failed(
            format_message("Cannot find AgentAction with the name \"%s\"", node.id.c_str()));
    log(1, "Executing AgentAction %s", action->name.c_str());
    resnode scratch;
    resnode& filled = result != nullptr ? *result : scratch;
    if (error_text e = run_agent_action(action->name, action->command)) {
        log(2, "AgentAction %s failed with error: %s", action->name.c_str(), e->c_str());
        filled.value = 0;
        filled.comment = std::move(*e);
    } else {
        filled.value = 1;
        filled.comment = "Success";
    }
    return check_outcome::done();
}

error_text run_agent_action(const std::string& name, const std::string& command) {
    command_start start(command);
    int e = start.ready() ? 0 : errno;
    if (e == 0) {
        start.request.newSession = true;
        platform::ChildProcess child;
        e = start_command(start, child);
        // Let go at once: the child runs on, and the orphan list reaps it.
    }
    if (e != 0)
        return format_message("AgentAction \"%s\", failed executing \"%s\": %s", name.c_str(),
                              command.c_str(), system_message(e));
    return std::nullopt;
}

}  // namespace agent
