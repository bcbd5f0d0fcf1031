// Small device trees for the agent's tests: groups and devnodes added by
// name, and a look-up by path.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/device_tree.h"

namespace agenttest {

inline agent::devtree& topGroup(agent::devtree_list& tree, const std::string& name) {
    return *agent::find_or_create_top(tree, name, name);
}

inline agent::devtree& childGroup(agent::devtree& parent, const std::string& name) {
    return *agent::find_or_create_child(parent, name, name);
}

inline agent::devnode& addNode(agent::devtree& group, const std::string& id,
                               int32_t type = agent::kIntegerContinuous) {
    std::unique_ptr<agent::devnode> node = agent::alloc_devnode();
    node->id = id;
    node->type = type;
    node->group = &group;
    group.devnodes.push_back(std::move(node));
    return *group.devnodes.back();
}

// A result queued at the given time.
inline agent::resnode resultAt(int64_t time, int32_t value = 0) {
    agent::resnode r = agent::alloc_resnode();
    r.time = time;
    r.value = value;
    return r;
}

}  // namespace agenttest
