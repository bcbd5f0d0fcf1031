// Multi-checks, their series and expressions, and action connections: the
// labels a multi-check takes from its group, the template texts, the null
// sibling names of expressions, and the members of the activeMark list as
// objects are created, switched off and on, moved and deleted.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "server/database/dbcache/mark_index.h"
#include "server/database/dbcache/template_handler.h"
#include "server/database/schemas/table_schema.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/schemas/check_parents.h"
#include "tests/server/database/schemas/snmp_fixture.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {
namespace {

using schemas::Kind;
using schemas::Row;
using schemas::RowType;

constexpr uint32_t kActiveMark = 65;
constexpr uint32_t kActive = 502;
constexpr uint32_t kOrder = 2200;
constexpr uint32_t kActionId = 4200;
constexpr uint32_t kExpression = 4100;
constexpr uint32_t kCheckRef = 4101;
constexpr uint32_t kTerms = 4102;
constexpr uint32_t kTreeLabelPattern = 61;
constexpr uint32_t kSiblingNamePattern = 69;
constexpr uint32_t kFormat = 602;
constexpr uint32_t kTag = 1600;
// Multi-checks share one class but not one node type: the parent decides it. Below an agent group
// they get 70, below an SNMP group 72, and the holder of this file names 71 for them.
constexpr int32_t kAgentMultiCheckType = 70;
constexpr int32_t kSnmpMultiCheckType = 72;
constexpr int32_t kSeriesType = 73;

// A stand-in node that holds action connections and network multi-checks,
// which no class of the tables holds yet.
constexpr int32_t kHolderType = 9;
// The table that the holder's schema is built from. Its child rows state which classes may be
// created below the holder and the node type each takes there, so without them the creates in
// FollowsMultiChecksAndActionConnections would have no matching row. The end row closes the table.
constexpr Row kHolderRows[] = {
    Row{.type = RowType::klass,
        .id = classid::Node,
        .nodeType = kHolderType,
        .name = "FixtureHolderSchema"},
    Row{.type = RowType::prop, .id = kName, .kind = Kind::String, .flags = 0x400000},
    Row{.type = RowType::child, .id = classid::ActionConnection, .nodeType = 80},
    Row{.type = RowType::child, .id = classid::MultiCheck, .nodeType = 71},
    Row{.type = RowType::end},
};

std::unique_ptr<dbcache::NodetypeSchema> buildHolder() {
    return schemas::buildClass(std::span<const Row>(kHolderRows));
}

// Handed to openSchemaWorld by the one test that needs the holder; the other tests of this file
// work without it.
constexpr std::array<dbcache::ClassFactory, 1> kHolder = {&buildHolder};

// The objects on the activeMark list below a domain.
size_t marked(NodeId domain) {
    tqlengine::TqlObjectHandlerList members;
    dbcache::markTraversal(members, kActiveMark, mdb::toId(domain));
    return members.size();
}

// Works below agent groups, SNMP groups and the holder alike, since the class is the same and the
// parent settles the node type.
NodeId makeMultiCheck(NodeId parent, const std::string& name) {
    return create(parent, classid::MultiCheck, values({text(kName, name)}));
}

TEST(MultiCheck, AgentOnesAreLabelledThroughTheirGroups) {
    CheckParents parents = openCheckParents();
    NodeId unix = agentGroup(parents, kNoGroup, "u", "Unix");
    NodeId load = makeMultiCheck(unix, "load");
    tql::property_map all = encodeAll(load);
    EXPECT_EQ(shown(all, kSiblingName), "load");
    EXPECT_EQ(shown(all, kTreeLabel), "load");
    // The long label joins the text of the group and the name of the multi-check, "Unix" and
    // "load", while the tree label above stays the plain name.
    EXPECT_EQ(shown(all, kLongLabel), "Unix for load");
    EXPECT_EQ(shown(all, kHasInherits), "false");
    EXPECT_EQ(objectOf(handlerOf(load)).nodeType(), kAgentMultiCheckType);
    // A format the formatter cannot apply leaves the plain name.
    update(unix, values({text(kFormat, "%c")}));
    EXPECT_EQ(shown(encode(load, {kLongLabel}), kLongLabel), "load");
    // The name differs from "load" only in case and is still refused as a duplicate. The
    // comparison stops after nine characters because the id of the existing object follows.
    EXPECT_EQ(
        refusalOfCreate(unix, classid::MultiCheck, values({text(kName, "LOAD")})).substr(0, 9),
        "4 EXISTS{");
    // The first 37 characters end with the property name, so whatever the message says after it is
    // not part of the expectation.
    EXPECT_EQ(refusalOfUpdate(load, values({flag(kActive, false)})).substr(0, 37),
              "8 Cannot update const property active");
}

TEST(MultiCheck, SnmpOnesTakeTheTagOfTheirTableGroup) {
    SnmpNode world = openSnmpNode();
    struct Case {
        const char* label;
        const char* mibObject;
        std::vector<uint32_t> instance;
        const char* tag;
        const char* longLabel;
    };
    // The tag shows up only where the group stands for a table: tag eth0 gives cpu[eth0], and a
    // table group without an instance gives cpu[all]. An empty tag leaves no empty brackets
    // behind, and the scalar sysUpTime yields plain cpu although its group has the tag sys.
    for (const Case& c : {Case{"row", "ifEntry", {2}, "eth0", "cpu[eth0]"},
                          Case{"whole table entry", "ifEntry", {}, "all", "cpu[all]"},
                          Case{"row without tag", "ifEntry", {3}, "", "cpu"},
                          Case{"scalar", "sysUpTime", {}, "sys", "cpu"}}) {
        SCOPED_TRACE(c.label);
        NodeId group = snmpGroup(world, world.node, c.mibObject, c.instance, c.tag);
        snmpCheck(world, group, "ifInOctets");
        NodeId cpu = makeMultiCheck(group, "cpu");
        EXPECT_EQ(objectOf(handlerOf(cpu)).nodeType(), kSnmpMultiCheckType);
        tql::property_map names = encode(cpu, {kSiblingName, kTreeLabel, kLongLabel});
        // The tag belongs to the long label alone; the sibling name and the tree label stay cpu in
        // all four cases.
        EXPECT_EQ(shown(names, kSiblingName), "cpu");
        EXPECT_EQ(shown(names, kTreeLabel), "cpu");
        EXPECT_EQ(shown(names, kLongLabel), c.longLabel);
    }
}

TEST(MultiCheck, TemplatesNameThemselvesWhateverTheSelectAsks) {
    CheckParents parents = openCheckParents();
    NodeId unix = agentGroup(parents, kNoGroup, "u", "Unix");
    NodeId load = makeMultiCheck(unix, "load");
    struct Case {
        const char* label;
        int32_t nodeType;
        NodeId parent;
        const char* names;
    };
    // The two templates are offered at different levels: the one for a multi-check below the
    // group, the one for a series below a multi-check.
    for (const Case& c :
         {Case{"multi-check", kAgentMultiCheckType, unix,
               "$name/$name//Add MultiCheck/Add MultiCheck"},
          Case{"series", kSeriesType, load, "$name/$name//Add Series/Add Series"}}) {
        SCOPED_TRACE(c.label);
        dbcache::NodetypeSchema& schema = *dbcache::nodetypeSchema(c.nodeType);
        dbcache::TemplateEntries entries;
        schema.templatesOf(entries, objectOf(handlerOf(c.parent)));
        // The first entry is used right after this, so the test must stop here if the list is
        // empty.
        ASSERT_EQ(entries.size(), 1u);
        dbcache::TemplateHandler templ(schema, handlerOf(c.parent), 0, entries[0]);
        tql::property_map map;
        // The select is empty and asks for no property, yet the five texts compared below must be
        // in the map.
        schema.encodeTemplateComputed(templ, entries[0], tql::select_node_t{}, map);
        // Five properties are joined with slashes to compare them in one go. In $name/$name//Add
        // Series/Add Series the double slash is the empty sibling name, between the two patterns
        // and the two labels.
        EXPECT_EQ(shown(map, kTreeLabelPattern) + "/" + shown(map, kSiblingNamePattern) + "/" +
                      shown(map, kSiblingName) + "/" + shown(map, kTreeLabel) + "/" +
                      shown(map, kLongLabel),
                  c.names);
    }
}

TEST(Series, HoldsAnExpressionTreeWhoseExpressionsHaveNoSiblingName) {
    CheckParents parents = openCheckParents();
    NodeId unix = agentGroup(parents, kNoGroup, "u", "Unix");
    NodeId series =
        create(makeMultiCheck(unix, "load"), classid::Series, values({text(kName, "total")}));
    EXPECT_EQ(shown(encode(series, {kLongLabel}), kLongLabel), "total");
    // The single expression refers to one check as an object, and the multi-check expression
    // refers to a list under the same property id. The sum then names both through its terms,
    // although all three are created directly below the series.
    NodeId one =
        create(series, classid::CheckExpression, values({object(kCheckRef, parents.check)}));
    NodeId many = create(series, classid::MultiCheckExpression,
                         values({objects(kCheckRef, {parents.check})}));
    NodeId sum = create(series, classid::SumExpression, values({objects(kTerms, {one, many})}));
    for (NodeId expression : {one, many, sum}) {
        tql::property_map all = encodeAll(expression);
        // The sibling name is in the answer but null, while the tree label isn't in the answer at
        // all, even though everything was encoded.
        EXPECT_EQ(shown(all, kSiblingName), "(null)");
        EXPECT_EQ(flagsOf(all, kSiblingName), 0x80000u);
        EXPECT_EQ(shown(all, kTreeLabel), "absent");
        EXPECT_EQ(shown(all, kHasInherits), "false");
    }
    // A sum is accepted as the expression of the series. The next update offers the multi-check
    // expression, which exists below the same series, and is refused because of its class.
    update(series, values({object(kExpression, sum)}));
    EXPECT_EQ(refusalOfUpdate(series, values({object(kExpression, many)})),
              "10 expression points at the wrong class (MultiCheckExpression given, should be one "
              "of SumExpression, CheckExpression)");
    // Expressions have no sibling name, but they still have a key: a second expression for the
    // same check below the same series is refused as a duplicate.
    EXPECT_EQ(refusalOfCreate(series, classid::CheckExpression,
                              values({object(kCheckRef, parents.check)}))
                  .substr(0, 9),
              "4 EXISTS{");
}

TEST(ActiveMark, FollowsMultiChecksAndActionConnections) {
    NodeId domain = openSchemaWorld(kHolder);
    NodeId holder = dbtest::freshId();
    // The holder is stored as a record of its own node type instead of being created through a
    // request.
    dbtest::Record(holder, domain, kHolderType).text(kName, "h").store();
    NodeId multi = makeMultiCheck(holder, "traffic");
    // The action may name a check not stored (yet).
    NodeId action = create(holder, classid::ActionConnection,
                           values({number(kOrder, 1), object(kActionId, dbtest::freshId())}));
    tql::property_map all = encodeAll(action);
    // Active wasn't given, so a new connection starts switched on, which is why the first step
    // already counts two members.
    EXPECT_EQ(shown(all, kActive), "true");
    EXPECT_EQ(shown(all, kHasInherits), "false");
    EXPECT_EQ(shown(all, kSiblingName), "absent");
    // The change is a std::function because the lambdas capture the ids of this test. The steps
    // build on each other, so their order matters: the member counts run 2, 1, 2, 1, 0.
    struct Step {
        const char* label;
        std::function<void()> change;
        size_t members;
    };
    for (const Step& s : {
             Step{"created", [] {}, 2},
             Step{"switched off", [&] { update(action, values({flag(kActive, false)})); }, 1},
             Step{"switched on", [&] { update(action, values({flag(kActive, true)})); }, 2},
             Step{"connection deleted", [&] { remove(action); }, 1},
             Step{"multi-check deleted", [&] { remove(multi); }, 0},
         }) {
        SCOPED_TRACE(s.label);
        s.change();
        // The indexes are verified after the change and before the count, so an inconsistent index
        // is reported even when the number of members happens to be right.
        EXPECT_NO_THROW(dbcache::verifyMarkIndexes());
        EXPECT_EQ(marked(domain), s.members);
    }
}

}  // namespace
}  // namespace schematest
