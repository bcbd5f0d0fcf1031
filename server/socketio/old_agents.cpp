/*
 * Translates group and check names, labels and units between old agents and the server, in both
 * directions. One shared table, keyed by the agent's group name, drives the way in;
 * buildOldAgentTables must fill it first, or convertOldAgentCheck throws for every check. The way
 * out turns server names back into what a given package of the agent understands, and
 * extractSpecialGroup uses these helpers to build the configuration groups sent to it. Data that
 * does not fit is mostly answered with old_agent_invariant.
 */
#include "server/socketio/old_agents.h"

#include "common/class_names.h"
#include "common/logging.h"
#include "common/text.h"
#include "server/socketio/agent_conf_answer.h"
#include "server/socketio/agent_requests.h"
#include "server/socketio/handlers.h"

namespace socketio {

namespace {

constexpr uint32_t kAgentId = 520;
// The agent-side checks of special groups run this often unless they say.
constexpr int32_t kSpecialFrequency = 3600;
constexpr int32_t kHighestOldType = 8;

std::map<std::string, OldAgentGroup>& table() {
    static std::map<std::string, OldAgentGroup> groups;
    return groups;
}

bool interfaceGroup(const std::string& name) { return name == "ifthrough" || name == "ifevents"; }

// An interface of a package-4 agent, written in parentheses.
bool packageFourInterface(const KeyPath& path, uint32_t packageId) {
    // The path must be exactly the interface group and the interface, as in {"ifthrough",
    // "(eth0)"}; the group alone does not count.
    return packageId == 4 && path.size() == 2 && interfaceGroup(path.front());
}

// Drops the first and last character whatever they are: "(eth0)" gives "eth0". The length test
// keeps size() - 2 from wrapping round and substr from throwing on an empty text.
std::string withoutEnds(const std::string& text) {
    return text.size() < 2 ? std::string() : text.substr(1, text.size() - 2);
}

// Looks up the last name of the path. The pointer leads into the shared table and stays valid as
// entries are added, since a std::map does not move its elements.
const OldAgentGroup* lastGroupEntry(const KeyPath& path) {
    if (path.empty()) return nullptr;
    auto it = table().find(path.back());
    return it == table().end() ? nullptr : &it->second;
}

// A missing property and a null one both give an empty text, so callers cannot tell them apart.
std::string agentIdOf(const tql::select_result_t& object) {
    std::string text;
    if (const tql::property_t* p = object.findProperty(kAgentId); p != nullptr && !p->is_null)
        p->getString(text);
    return text;
}

}  // namespace

// Repeated calls do nothing once the table has entries. Among rows with the same agent name the
// first wins, because emplace leaves an existing entry alone.
void buildOldAgentTables() {
    auto& groups = table();
    if (!groups.empty()) return;
#define OLD_AGENT_GROUP(agent, server, label, good, warning, alert) \
    groups.emplace(agent, OldAgentGroup{server, label, good, warning, alert, {}});
#include "server/socketio/old_agent_groups.def"
#undef OLD_AGENT_GROUP
    // This has to follow the rows above: if it created "mem" first, emplace would skip that row
    // and the entry would keep empty names and texts.
    groups["mem"].replacements = {
        {"page", "swap"}, {"mempages", "virt"}, {"cfree", "virt"}, {"pagesfree", "virt"}};
}

const std::map<std::string, OldAgentGroup>& oldAgentTable() { return table(); }

// A table entry wins over the interface rule, and a name that fits neither passes unchanged. With
// no entry for it, {"ifthrough", "(eth0)"} gives "eth0" for package 4 and "(eth0)" for any other.
std::string serverGroupName(const KeyPath& path, uint32_t packageId) {
    if (const OldAgentGroup* entry = lastGroupEntry(path)) return entry->serverGroup;
    if (packageFourInterface(path, packageId)) return withoutEnds(path.back());
    return path.empty() ? std::string() : path.back();
}

// Chooses in the same order as serverGroupName, but takes the parentheses off the label and not
// off the path's name.
std::string serverGroupLabel(const std::string& label, const KeyPath& path, uint32_t packageId) {
    if (const OldAgentGroup* entry = lastGroupEntry(path)) return entry->label;
    if (packageFourInterface(path, packageId)) return withoutEnds(label);
    return label;
}

// The entry is found by the first name of the path, not the last as for groups, so checks in a
// nested interface group use the entry of the group at the top. When this throws for a bad type,
// the record already holds its key, name and type.
void convertOldAgentCheck(ConfCheck& record, const protocol::Check& check, const KeyPath& path,
                          const logging::LineSource& source) {
    const std::string top = path.empty() ? std::string() : path.front();
    auto it = table().find(top);
    if (it == table().end())
        throw errors::old_agent_invariant("Unknown check from agent: parent:" + top +
                                          " checkid: " + check.id);
    const OldAgentGroup& entry = it->second;
    // In "mem", for example, "cfree" becomes "virt" and "page" becomes "swap". An unnamed check is
    // then named after this replaced key, not after the id the agent sent.
    auto replaced = entry.replacements.find(check.id);
    record.key = replaced == entry.replacements.end() ? check.id : replaced->second;
    record.name = check.name.empty() ? record.key : check.name;
    record.checkType = check.type;
    // The casts let one comparison refuse both ends: types 0 to 8 pass, and -1 turns into
    // 4294967295 and fails.
    if (static_cast<uint32_t>(check.type) > static_cast<uint32_t>(kHighestOldType))
        throw errors::old_agent_invariant("2.2 agent sent bad agent check type: type=" +
                                          std::to_string(check.type) + " agent id=" + record.key);
    // Unlike a bad type, an unknown unit does not reject the check: it keeps a default unit, and
    // the gate limits the log lines by source.
    try {
        record.unit = units::Unit(check.unit);
    } catch (const error::Exception&) {
        if (reportedCheckLines().pass(source))
            log_message("Agent22 sent unknown unit " + quoteEscaped(check.unit) +
                        " for check type: type=" + std::to_string(check.type) +
                        " agent id=" + record.key);
        record.unit = units::Unit();
    }
    record.descriptionGood = entry.good;
    record.descriptionWarn = entry.warning;
    record.descriptionAlert = entry.alert;
}

bool isSpecialGroupName(const std::string& agentId) {
    return agentId == "system" || interfaceGroup(agentId);
}

// Puts back the parentheses that serverGroupName takes off: {"ifthrough", "eth0"} gives "(eth0)"
// for package 4 and "eth0" otherwise.
std::string oldAgentGroupName(const KeyPath& path, uint32_t packageId) {
    if (path.empty()) return std::string();
    if (packageId == 4 && interfaceGroup(path.front())) return "(" + path.back() + ")";
    return path.back();
}

// Undoes the replacements of the "mem" entry. Several agent names share "virt" on the server, so
// the package number has to pick one: "virt" goes out as "cfree" to package 8 and stays "virt" for
// package 4. A new replacement needs its counterpart here.
std::string oldAgentCheckName(const std::string& agentId, const KeyPath& path, uint32_t packageId) {
    if (path.empty() || path.back() != "mem") return agentId;
    if (agentId == "swap" && packageId == 4) return "page";
    if (agentId == "virt") {
        if (packageId == 5 || packageId == 6) return "mempages";
        if (packageId == 7) return "pagesfree";
        if (packageId == 8) return "cfree";
    }
    return agentId;
}

// The server keeps these checks in the one group "system", while the agent expects them spread
// over several; "idle", for example, goes to "load". An id without a mapping throws rather than
// being sent to a wrong group.
std::string conv_special_group(const std::string& checkId, const KeyPath& path) {
    const std::string parent = path.empty() ? std::string() : path.back();
    if (parent != "system")
        throw errors::old_agent_invariant("conv_special_group: Called with strange parent: " +
                                          parent);
    if (checkId == "load" || checkId == "idle" || checkId == "srvutil") return "load";
    if (checkId == "uptime") return "uptime";
    if (checkId == "free_fh" || checkId == "alloc_fh" || checkId == "alloc_ino" ||
        checkId == "free_ino")
        return "handles";
    if (checkId == "cswitch") return "event";
    throw errors::old_agent_invariant("conv_special_group: Unknown check id: " + checkId);
}

// The elements are held by pointer, so the returned reference outlives later additions to the
// list. It comes from list.back() because group is empty after the move.
protocol::CheckConfGroup& findOrAddConfGroup(const std::string& name, ConfGroupList& list) {
    for (auto& group : list)
        if (group->id == name) return *group;
    auto group = std::make_unique<protocol::CheckConfGroup>();
    group->id = name;
    list.emplace_back(std::move(group));
    return *list.back();
}

// Groups are added to the list as the children are walked, so those made before an exception stay
// in it.
void extractSpecialGroup(const std::string& name, const tql::select_result_t& group,
                         ConfGroupList& list, const KeyPath& path, uint32_t packageId) {
    const ParasiteRules noRules;
    for (const auto& child : group.children) {
        if (child->class_ == classid::CheckGroup) {
            if (!interfaceGroup(name))
                throw errors::old_agent_invariant("Encountered group where no group should be");
            const std::string interface = agentIdOf(*child);
            // All interfaces share this one group, told apart by the prefix of their check ids. It
            // is made before the checks are looked at, so an interface without checks still leaves
            // the group in the list.
            protocol::CheckConfGroup& into = findOrAddConfGroup(name, list);
            for (const auto& check : child->children) {
                if (check->class_ != classid::Check)
                    throw errors::old_agent_invariant(
                        "Encountered non-check in ifthrough/ifevent group:" + agentIdOf(*check));
                // A check "in" of interface "eth0" becomes "(eth0)\in" for package 4 and "eth0\in"
                // for the others.
                const std::string id = packageId == 4 ? "(" + interface + ")\\" + agentIdOf(*check)
                                                      : interface + "\\" + agentIdOf(*check);
                into.checks.emplace_back(std::make_unique<protocol::CheckConf>(
                    buildCheckConf(id, *check, noRules, kSpecialFrequency)));
            }
        } else if (child->class_ == classid::Check) {
            const std::string agentId = agentIdOf(*child);
            // conv_special_group throws unless the path ends in "system", so a check lying
            // directly in an interface group is refused here. It also means that oldAgentCheckName
            // below returns the id unchanged.
            protocol::CheckConfGroup& into =
                findOrAddConfGroup(conv_special_group(agentId, path), list);
            into.checks.emplace_back(std::make_unique<protocol::CheckConf>(buildCheckConf(
                oldAgentCheckName(agentId, path, packageId), *child, noRules, kSpecialFrequency)));
        } else {
            throw errors::old_agent_invariant("Unknown class type on extractChecks!");
        }
    }
}

}  // namespace socketio
