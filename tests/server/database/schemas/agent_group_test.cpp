// Agent check groups: their names and paths, their keys, and the
// ready-made checks of the proc and /forward groups.
#include <gtest/gtest.h>

#include <string>

#include "common/class_names.h"
#include "server/database/dbcache/check_templates.h"
#include "server/database/dbcache/name_list.h"
#include "tests/server/database/schemas/check_parents.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {
namespace {

constexpr uint32_t kAgentId = 520;
constexpr uint32_t kCheckNameFormat = 602;

// The ready-made checks a group lists among its checks.
size_t processTemplates(const tqlengine::TqlObjectHandlerList& children) {
    size_t n = 0;
    // The cast gives null for a handler of another type, so the comparison adds 1 for a ready-made
    // check and 0 for a stored one.
    for (const tqlengine::TqlObjectHandlerRef& h : children)
        n += dynamic_cast<dbcache::TqlProcessPresenceTemplateHandler*>(h.get()) != nullptr;
    return n;
}
size_t forwardTemplates(const tqlengine::TqlObjectHandlerList& children) {
    size_t n = 0;
    for (const tqlengine::TqlObjectHandlerRef& h : children)
        n += dynamic_cast<dbcache::TqlForwardLogTemplateHandler*>(h.get()) != nullptr;
    return n;
}

// Asks the group's handler for its children with a step limited to the Check class. That class
// matters: the last test makes the same call with CheckGroup and must get no ready-made check.
tqlengine::TqlObjectHandlerList checksOf(NodeId group) {
    tql::select_node_t step;
    step.class_ = classid::Check;
    tqlengine::TqlObjectHandlerList out;
    handlerOf(group)->tqlChildrenHandlres(out, step);
    return out;
}

TEST(AgentCheckGroup, IsNamedByItsAgentIdAndThePathOfGroupNames) {
    CheckParents p = openCheckParents();
    NodeId disk = agentGroup(p, kNoGroup, "disk", "Disks");
    tql::property_map all = encodeAll(disk);
    EXPECT_EQ(shown(all, kSiblingName), "disk");
    EXPECT_EQ(shown(all, kTreeLabel), "Disks");
    EXPECT_EQ(shown(all, kLongLabel), "Disks");
    EXPECT_EQ(shown(all, kIsArray), "false");

    NodeId a = agentGroup(p, kNoGroup, "a", "A");
    NodeId b = agentGroup(p, a, "b", "B");
    NodeId c = agentGroup(p, b, "c", "C");
    // The long label joins the group names from the outermost down, while a tree label such as
    // "Disks" above stands alone.
    EXPECT_EQ(shown(encode(c, {kLongLabel}), kLongLabel), "A - B - C");
    // Encoding holds just what was asked for, so a request for the long label brings no sibling
    // name with it.
    EXPECT_EQ(shown(encode(c, {kLongLabel}), kSiblingName), "absent");

    // The new group differs from b in its name but shares its agent id and parent. It still
    // collides, so the id and not the name is the key, and the refusal carries the id of the
    // existing group.
    EXPECT_EQ(refusalOfCreate(a, classid::CheckGroup,
                              values({text(kAgentId, "b"), text(kName, "other")})),
              "4 EXISTS{" + idText(b) + "} Duplicate value given for primary key");
}

TEST(AgentCheckGroup, GivesItsChecksTheNamesAndTheFormatAboveThem) {
    CheckParents p = openCheckParents();
    NodeId a = agentGroup(p, kNoGroup, "a", "A");
    update(a, values({text(kCheckNameFormat, "%0r@%0l")}));
    NodeId b = agentGroup(p, a, "b", "B");
    // The empty text is stored on the inner group on purpose: it must count as unset, not as a
    // format that hides the one of the group above.
    update(b, values({text(kCheckNameFormat, "")}));
    std::vector<std::string> names;
    std::string format;
    dbcache::get_name_list_and_format(names, format, *handlerOf(b));
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(format, "%0r@%0l") << "an empty format keeps the one above";
    // The same two variables are passed again while they still hold A, B and the format of a, so
    // this also checks that the call replaces old contents instead of adding to them.
    dbcache::get_name_list_and_format(names, format, *handlerOf(p.node));
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(format, dbcache::kDefaultNameFormat);
    EXPECT_THROW(dbcache::get_name_list_and_format(names, format, *handlerOf(p.domain)),
                 error::EFatal);
}

TEST(AgentCheckGroup, OffersTheReadyMadeChecksOnlyWhereTheyBelong) {
    CheckParents p = openCheckParents();
    NodeId proc = agentGroup(p, kNoGroup, "proc", "Processes");
    NodeId log = agentGroup(p, kNoGroup, "log", "Logs");
    NodeId forward = agentGroup(p, log, "/forward", "Forwarded");
    // Groups named proc and /forward are made again below "other". Their names match but their
    // places do not: proc belongs directly below the agent, /forward below log.
    NodeId other = agentGroup(p, kNoGroup, "other", "Other");
    NodeId nestedProc = agentGroup(p, other, "proc", "Processes");
    NodeId strayForward = agentGroup(p, other, "/forward", "Forwarded");

    tqlengine::TqlObjectHandlerList below = checksOf(proc);
    EXPECT_EQ(processTemplates(below), 1u);
    EXPECT_EQ(forwardTemplates(below), 0u);
    // Stops the test before below[0] would index an empty list. The ready-made check is no stored
    // node, and the first entry answers with the id of its group.
    ASSERT_FALSE(below.empty());
    EXPECT_EQ(below[0]->id(), mdb::toId(proc));
    below = checksOf(forward);
    EXPECT_EQ(forwardTemplates(below), 1u);
    EXPECT_EQ(processTemplates(below), 0u);
    for (NodeId none : {log, other, nestedProc, strayForward}) {
        below = checksOf(none);
        EXPECT_EQ(processTemplates(below) + forwardTemplates(below), 0u) << idText(none);
    }
    tql::select_node_t groups;
    groups.class_ = classid::CheckGroup;
    tqlengine::TqlObjectHandlerList out;
    handlerOf(proc)->tqlChildrenHandlres(out, groups);
    EXPECT_EQ(processTemplates(out), 0u) << "only a listing of checks";
}

}  // namespace
}  // namespace schematest
