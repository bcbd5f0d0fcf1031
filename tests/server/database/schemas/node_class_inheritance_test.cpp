// A node class inherited by nodes: the checks, accumulations, multi-checks
// and expressions made below two nodes inherit from the configurations of
// one node class, and the references those configurations hold to one
// another come back, through a select of the query engine, as references
// to the corresponding objects below each node — the counterpart by its
// sibling name, every check of a group for a for-all configuration — while
// a reference into another node class is refused.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "server/database/dbcache/standard_layouts.h"
#include "server/database/tqlengine/result_node.h"
#include "server/database/tqlengine/select.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {
namespace {

constexpr uint32_t kInheritsFrom = 57;
constexpr uint32_t kDependsOn = 109;
constexpr uint32_t kActive = 502;
constexpr uint32_t kCheckType = 513;
constexpr uint32_t kAgentId = 520;
constexpr uint32_t kPeriod = 307;
constexpr uint32_t kRolling = 651;
constexpr uint32_t kNodeClasses = 227;
constexpr uint32_t kTag = 1600;
constexpr uint32_t kForAll = 3554;
constexpr uint32_t kCheck = 4101;
constexpr uint32_t kAgentType = 0x10012;
constexpr uint32_t kPeriodType = 0x10019;
constexpr uint32_t kBooleanCheck = 3;
constexpr int32_t kAgentChecks = 1;
constexpr uint32_t kInherited = 0x80000000;

tql::property_ptr inherits(NodeId from) { return object(kInherits, from); }

// A configuration group for one tag; the configuration of one check, or of
// every check of its group.
NodeId groupConfig(NodeId parent, const std::string& tag) {
    return create(parent, classid::NodeClassCheckGroupConfig,
                  values({text(kTag, tag), flag(kForAll, false)}));
}

NodeId checkConfig(NodeId group, const std::string& tag, bool forAll,
                   std::initializer_list<NodeId> dependsOn = {}) {
    return create(group, classid::NodeClassCheckConfig,
                  values({text(kTag, tag), flag(kForAll, forAll), text(kTreeLabel, tag),
                          text(kLongLabel, tag), objects(kDependsOn, dependsOn)}));
}

// A node class, its node configuration and the configuration of the
// node's group of agent checks, which the node class engine names after
// that group.
struct NodeClass {
    NodeId nodeClass;
    NodeId agentChecks;
};

NodeClass nodeClass(NodeId domain) {
    NodeClass c;
    c.nodeClass = create(domain, classid::NodeClass,
                         values({text(kName, freshName("class")), objects(kInheritsFrom, {})}));
    NodeId nodeConfig = create(c.nodeClass, classid::NodeClassNodeConfig, values({}));
    c.agentChecks = groupConfig(nodeConfig, "agentchecks");
    return c;
}

// Below the node class's agent checks, the group web holds:
//   cpu              with the monthly accumulation sum,
//   load             depending on cpu and on sum,
//   every            for every check of the group,
//   the multi-check  cpu with the series s over the expressions
//                    cpu (on the check cpu) and all (on every).
struct Templates {
    NodeClass owner;
    NodeId cpu, sum, load, every, multiCheck, series, cpuTerm, allTerm;
};

Templates templates(NodeId domain) {
    Templates t;
    t.owner = nodeClass(domain);
    NodeId web = groupConfig(t.owner.agentChecks, "web");
    t.cpu = checkConfig(web, "cpu", false);
    t.sum = create(t.cpu, classid::NodeClassCheckAccumulationConfig,
                   values({text(kTag, "Monthly:non-rolling"), flag(kForAll, false),
                           text(kTreeLabel, "sum"), text(kLongLabel, "sum")}));
    t.load = checkConfig(web, "load", false, {t.cpu, t.sum});
    t.every = checkConfig(web, "every", true);
    t.multiCheck = create(web, classid::NodeClassMultiCheckConfig,
                          values({text(kTag, "cpu"), text(kName, "CPU"), text(kTreeLabel, "CPU"),
                                  text(kLongLabel, "CPU")}));
    t.series = create(t.multiCheck, classid::Series, values({text(kName, "s")}));
    t.cpuTerm = create(t.series, classid::CheckExpression, values({object(kCheck, t.cpu)}));
    t.allTerm =
        create(t.series, classid::MultiCheckExpression, values({objects(kCheck, {t.every})}));
    return t;
}

// What the node class engine makes of the templates below one node.
struct Node {
    NodeId node, web, cpu, sum, load, disk, multiCheck, series, cpuTerm, allTerm;
};

NodeId agentCheck(NodeId group, const std::string& agentId, std::optional<NodeId> from) {
    tql::property_vector given =
        values({text(kAgentId, agentId), text(kName, agentId),
                enumeration(kCheckType, kBooleanCheck, kAgentType), flag(kActive, false)});
    if (from) given.push_back(inherits(*from));
    return create(group, classid::Check, std::move(given));
}

Node applied(NodeId domain, const Templates& t, const std::string& name) {
    Node n;
    n.node = create(domain, classid::Node,
                    values({text(kName, name), objects(kNodeClasses, {t.owner.nodeClass})}));
    n.web = dbtest::freshId();
    handlerOf(n.node)
        ->subHandler(kAgentChecks, 0)
        ->tqlCreate(mdb::toId(n.web), classid::CheckGroup, {11, 888888},
                    values({text(kAgentId, "web"), text(kName, "Web")}), 0);
    n.cpu = agentCheck(n.web, "cpu", t.cpu);
    n.sum = create(
        n.cpu, classid::CheckAccumulation,
        values({enumeration(kPeriod, 3, kPeriodType), flag(kRolling, false), inherits(t.sum)}));
    n.load = agentCheck(n.web, "load", t.load);
    // A check of the group that no configuration names.
    n.disk = agentCheck(n.web, "disk", std::nullopt);
    n.multiCheck =
        create(n.web, classid::MultiCheck, values({text(kName, "CPU"), inherits(t.multiCheck)}));
    n.series =
        create(n.multiCheck, classid::Series, values({text(kName, "s"), inherits(t.series)}));
    n.cpuTerm = create(n.series, classid::CheckExpression, values({inherits(t.cpuTerm)}));
    n.allTerm = create(n.series, classid::MultiCheckExpression, values({inherits(t.allTerm)}));
    return n;
}

// One object of a select's result: its references as the select gave
// them, and whether they were marked inherited.
struct Shown {
    std::set<NodeId> targets;
    bool inherited = false;
};

void collect(const tqlengine::ResultNode& node, uint32_t property, std::map<NodeId, Shown>& out) {
    auto at = node.properties.find(property);
    if (at != node.properties.end() && at->second && node.id.size() == 2) {
        Shown& s = out[mdb::toNodeId(node.id)];
        s.inherited = (uint32_t(at->second->modifiers) & kInherited) != 0;
        if (auto* set = dynamic_cast<const tql::property_object_set_t*>(at->second.get()))
            for (const tql::object_ref_t& ref : set->value) s.targets.insert(mdb::toNodeId(ref.id));
        if (auto* one = dynamic_cast<const tql::property_object_t*>(at->second.get()))
            if (!one->is_null) s.targets.insert(mdb::toNodeId(one->value.id));
    }
    for (const auto& [internal, child] : node.children)
        if (child) collect(*child, property, out);
}

// Everything below the node, selected with the one property.
std::map<NodeId, Shown> selectBelow(NodeId node, uint32_t property) {
    tql::select_node_t everything;
    everything.class_ = tqlengine::kAnyClass;
    everything.flags = tqlengine::kStepRecursive;
    everything.wanted_properties = {property};
    tqlengine::ResultList results;
    tqlengine::selectRoots(results, {mdb::toId(node)}, &everything, 0, false);
    std::map<NodeId, Shown> out;
    for (const tqlengine::ResultSlot& root : results)
        if (root) collect(*root, property, out);
    return out;
}

class NodeClassInheritance : public ::testing::Test {
  protected:
    void SetUp() override {
        domain_ = openSchemaWorld();
        // A monthly accumulation keeps its sums in a series of its own.
        tsdb::time_series_layout_t uptime;
        uptime.data_type = 3;
        uptime.levels.push_back({});
        uptime.levels.back().entries = 100;
        dbcache::standardLayouts().uptime = uptime;
        t_ = templates(domain_);
        first_ = applied(domain_, t_, "web1");
        second_ = applied(domain_, t_, "web2");
    }
    NodeId domain_;
    Templates t_;
    Node first_, second_;
};

TEST_F(NodeClassInheritance, ReferencesLeadToTheCounterpartsBelowEachNode) {
    struct Expected {
        const char* label;
        uint32_t property;
        NodeId Node::*object;
        std::vector<NodeId Node::*> targets;
    };
    const Expected expected[] = {
        // By sibling name through two levels of groups, and from a check to
        // an accumulation below another check.
        {"a check's dependencies", kDependsOn, &Node::load, {&Node::cpu, &Node::sum}},
        // A single reference from inside a multi-check to a check beside it.
        {"an expression's check", kCheck, &Node::cpuTerm, {&Node::cpu}},
        // A configuration for all checks stands for every check of the group.
        {"a multi-check expression's checks",
         kCheck,
         &Node::allTerm,
         {&Node::cpu, &Node::load, &Node::disk}},
        // The templates stored no dependencies for these.
        {"a check without dependencies", kDependsOn, &Node::cpu, {}},
    };
    for (const Node* node : {&first_, &second_}) {
        for (const Expected& e : expected) {
            SCOPED_TRACE(std::string(e.label) + " on " + idText(node->node));
            std::map<NodeId, Shown> shownBelow = selectBelow(node->node, e.property);
            ASSERT_EQ(shownBelow.count(node->*e.object), 1u);
            const Shown& s = shownBelow.at(node->*e.object);
            std::set<NodeId> targets;
            for (NodeId Node::*target : e.targets) targets.insert(node->*target);
            EXPECT_EQ(s.targets, targets);
            EXPECT_TRUE(s.inherited);
        }
    }
    // The templates keep their own references.
    EXPECT_EQ(shown(encode(t_.cpuTerm, {kCheck}), kCheck), "\"" + idText(t_.cpu) + "\"");
}

TEST_F(NodeClassInheritance, AReferenceIntoAnotherNodeClassIsRefusedAndNothingWritten) {
    NodeClass other = nodeClass(domain_);
    NodeId foreign = checkConfig(other.agentChecks, "cpu", false);
    NodeId db = groupConfig(t_.owner.agentChecks, "db");
    NodeId crossing = checkConfig(db, "cross", false, {t_.cpu, foreign});
    NodeId check = agentCheck(first_.web, "cross", std::nullopt);
    EXPECT_EQ(
        refusalOfUpdate(check, values({inherits(crossing)})),
        "10 Cross-nodeclass reference in " + idText(check) + " translating property dependsOn");
    tql::property_map kept = encode(check, {kInherits, kDependsOn});
    EXPECT_EQ(shown(kept, kInherits), "(null)");
    EXPECT_EQ(selectBelow(first_.node, kDependsOn).at(check).targets, std::set<NodeId>{});
}

}  // namespace
}  // namespace schematest
