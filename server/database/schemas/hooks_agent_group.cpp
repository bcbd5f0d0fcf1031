// The agent check groups: names from the agent's identifier and the path of
// group names, and the ready-made checks of the proc and /forward groups.
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/logging.h"
#include "server/database/dbcache/check_templates.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/name_list.h"
#include "server/database/dbcache/pflag.h"
#include "server/database/mdb/errors.h"
#include "server/database/schemas/hooks.h"
#include "server/database/tqlengine/child_class_filter.h"

namespace schemas {

namespace {

// Properties 52, 53 and 54 are computed below and sent only when a selection asks for them; 51 and
// 520 are the stored values they are made from.
constexpr uint32_t kName = 51;
constexpr uint32_t kSiblingName = 52;
constexpr uint32_t kTreeLabel = 53;
constexpr uint32_t kLongLabel = 54;
constexpr uint32_t kAgentId = 520;
// All the names, outermost first, joined by " - ".
constexpr const char* kPathFormat = "%c,0l, - ,0r,";

// Level 0 of the chain is the object's own record, so nothing inherited is read. A null value is
// not caught here and ends the encoding of the names.
std::string ownText(dbcache::InheritanceChain& chain, uint32_t id) {
    mdb::PropertyString value(id);
    value.load(chain.level(0));
    return value.value;
}

void addText(tql::property_map& result, uint32_t id, std::string text) {
    result[id] = tql::property_string_t::create(id, clipToProtocolText(std::move(text)),
                                                dbcache::pflag::computed);
}

}  // namespace

// With none of the three names asked for, it returns before any storage is read. Otherwise both
// own values are loaded, whichever name was wanted, because the group's name is also the fallback
// for the path label.
void encodeAgentGroupNames(dbcache::ObjectHandler& handler, dbcache::InheritanceChain& chain,
                           const tql::select_node_t& selection, tql::property_map& result) {
    const bool sibling = wants(selection, kSiblingName);
    const bool tree = wants(selection, kTreeLabel);
    const bool path = wants(selection, kLongLabel);
    if (!sibling && !tree && !path) return;
    const std::string agentId = ownText(chain, kAgentId);
    const std::string name = ownText(chain, kName);
    if (sibling) addText(result, kSiblingName, agentId);
    if (tree) addText(result, kTreeLabel, name);
    if (!path) return;
    std::vector<std::string> names;
    std::string format;
    dbcache::get_name_list_and_format(names, format, handler);
    std::string label;
    try {
        dbcache::formatNameList(label, kPathFormat, names);
    } catch (const errors::format& e) {
        // A failed format is only logged: the long label becomes the group's own name, so the
        // request still gets an answer.
        log_message(dbcache::nameFormatFailure(kPathFormat, names, e.text()), 0);
        label = name;
    }
    addText(result, kLongLabel, std::move(label));
}

// The result is false on both ways out; what the group offers is told by what was appended to out,
// at most one handler.
bool agentGroupTemplates(dbcache::ObjectHandler& handler, tqlengine::TqlObjectHandlerList& out,
                         const tql::select_node_t& step) {
    using Half = tqlengine::ChildClassFilter::Half;
    tqlengine::ChildClassFilter filter;
    filter.add(step);
    // Both halves are asked, since a step may admit checks as ordinary children, as templates or
    // as both. Only a step that admits neither ends here.
    if (!filter.contains(Half::ordinary, classid::Check) &&
        !filter.contains(Half::templates, classid::Check))
        return false;
    // The proc test comes first and needs both conditions, so a proc group outside a node group
    // still goes on to the forward test.
    if (dbcache::checkGroupAgentId(&handler) == "proc" && dbcache::inNodeGroup(handler))
        out.emplace_back(new dbcache::TqlProcessPresenceTemplateHandler(handler));
    else if (dbcache::isForwardGroup(&handler))
        out.emplace_back(new dbcache::TqlForwardLogTemplateHandler(handler));
    return false;
}

}  // namespace schemas
