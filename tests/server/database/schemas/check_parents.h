// Stand-ins for the classes that hold tags and log-check rules, for the
// tests of those classes: a node (class Node) with an agent status that
// notes reconfiguration requests, a check below it that takes log-check
// rules, rule comments and tagging rules, an array-capable check group that
// takes tags and tag matches, and a node-class check-group configuration
// that takes tags. The node's group 1 takes the agent check groups, as a
// node's does.
#pragma once

#include <string>

#include "server/database/mdb/object_ref.h"

namespace schematest {

inline constexpr uint32_t kIsArray = 56;
inline constexpr uint32_t kAgentReconfig = 216;

struct CheckParents {
    mdb::NodeId domain;
    mdb::NodeId node;
    mdb::NodeId agentStatus;
    mdb::NodeId check;
    mdb::NodeId group;
    mdb::NodeId classGroup;
};

// The schema world with the stand-in classes, and one object of each.
CheckParents openCheckParents();

// An agent check group below another (kNoGroup: in the node's group of
// agent checks).
inline constexpr mdb::NodeId kNoGroup{};
mdb::NodeId agentGroup(const CheckParents& parents, mdb::NodeId parent, const std::string& agentId,
                       const std::string& name);

// Whether the node's agent was asked to fetch its configuration since the
// last call (which clears the request).
bool takeReconfigRequest(const CheckParents& parents);

}  // namespace schematest
