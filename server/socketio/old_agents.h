// The translation between the names of 2.2 agents (protocol version 256)
// and the server's: the checks of the server's "system" group live in
// several agent groups, agents of package 4 write network interfaces in
// parentheses, some memory checks have other ids, and the texts of the
// check states come from the server's table. One table, built at start;
// the conversions are pure functions of their arguments and the table.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/select_tree.h"
#include "protocol/messages_agent.h"
#include "server/socketio/agent_conf_merge.h"

namespace errors {

// A rule of the 2.2 translation that the agent's or the stored names
// break; the dialogue logs it and ends.
class old_agent_invariant : public error::MessageException {
  public:
    explicit old_agent_invariant(std::string message) : MessageException(std::move(message)) {}
};

}  // namespace errors

namespace socketio {

// A key path: the group names from the top down to the group at hand.
using KeyPath = std::vector<std::string>;

struct OldAgentGroup {
    std::string serverGroup;
    std::string label;
    std::string good;
    std::string warning;
    std::string alert;
    // The agent's check id to the server's.
    std::map<std::string, std::string> replacements;
};

// The table by the agent's group name; built by buildOldAgentTables.
const std::map<std::string, OldAgentGroup>& oldAgentTable();

// Reporting direction: the server's key and label of the path's last
// group, and a reported check as the server stores it.
std::string serverGroupName(const KeyPath& path, uint32_t packageId);
std::string serverGroupLabel(const std::string& label, const KeyPath& path, uint32_t packageId);
// A unit it cannot read is logged as the source's fault of its checks.
void convertOldAgentCheck(ConfCheck& record, const protocol::Check& check, const KeyPath& path,
                          const logging::LineSource& source);

// Configuration direction.
bool isSpecialGroupName(const std::string& agentId);
std::string oldAgentGroupName(const KeyPath& path, uint32_t packageId);
std::string oldAgentCheckName(const std::string& agentId, const KeyPath& path, uint32_t packageId);
std::string conv_special_group(const std::string& checkId, const KeyPath& path);
using ConfGroupList = decltype(protocol::CheckConfGroup::groups);
protocol::CheckConfGroup& findOrAddConfGroup(const std::string& name, ConfGroupList& list);
// A "system", "ifthrough" or "ifevents" group as a whole into the agent's
// groups of the list.
void extractSpecialGroup(const std::string& name, const tql::select_result_t& group,
                         ConfGroupList& list, const KeyPath& path, uint32_t packageId);

}  // namespace socketio
