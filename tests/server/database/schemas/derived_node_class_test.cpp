// Checks that inherit through derived node classes: a base class whose
// check configurations leave most settings open, a class derived from it
// whose configurations inherit from the base's, and a class derived from
// that one. A check below a node of any of the three classes reads the
// same values for the settings no class sets (the check's own defaults),
// each class's own settings where it gives them, and the references
// translated to the counterparts below its node, all marked inherited;
// creating it, re-basing it and updating it with inherit requests pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/class_names.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {
namespace {

constexpr uint32_t kInheritsFrom = 57;
constexpr uint32_t kDependsOn = 109;
constexpr uint32_t kActive = 502;
constexpr uint32_t kAlertStrategy = 503;
constexpr uint32_t kGoodScore = 504;
constexpr uint32_t kWarnScore = 505;
constexpr uint32_t kAlertScore = 506;
constexpr uint32_t kCheckType = 513;
constexpr uint32_t kAgentId = 520;
constexpr uint32_t kAcknowledgeAlerts = 536;
constexpr uint32_t kLabel = 2100;
constexpr uint32_t kNodeClasses = 227;
constexpr uint32_t kTag = 1600;
constexpr uint32_t kForAll = 3554;
constexpr uint32_t kAlertStrategyType = 0x1000C;
constexpr uint32_t kAgentType = 0x10012;
constexpr uint32_t kBooleanCheck = 3;
constexpr int32_t kAgentChecks = 1;
constexpr uint32_t kInherited = 0x80000000;

// A value that asks for the property to be taken from the parent, as the
// node class engine sends the settings a configuration leaves open.
tql::property_ptr inheritRequest(tql::property_ptr value) {
    value->is_null = true;
    value->modifiers = int32_t(uint32_t(value->modifiers) | kInherited);
    return value;
}

tql::property_ptr cleared(tql::property_ptr value) {
    value->is_null = true;
    return value;
}

NodeId groupConfig(NodeId parent, const std::string& tag) {
    return create(parent, classid::NodeClassCheckGroupConfig,
                  values({text(kTag, tag), flag(kForAll, false)}));
}

// A node class derived from parent (when given) with the configurations
// of the checks cpu and load in its agent checks' group web.
struct NodeClass {
    NodeId nodeClass, cpu, load;
};

NodeClass nodeClass(NodeId domain, const NodeClass* parent, tql::property_vector cpuOwn,
                    tql::property_vector loadOwn) {
    NodeClass c;
    c.nodeClass = create(domain, classid::NodeClass,
                         values({text(kName, freshName("class")),
                                 parent ? objects(kInheritsFrom, {parent->nodeClass})
                                        : objects(kInheritsFrom, {})}));
    NodeId nodeConfig = create(c.nodeClass, classid::NodeClassNodeConfig, values({}));
    NodeId web = groupConfig(groupConfig(nodeConfig, "agentchecks"), "web");
    auto config = [&](const std::string& tag, std::optional<NodeId> from,
                      tql::property_vector own) {
        tql::property_vector given = values(
            {text(kTag, tag), flag(kForAll, false), text(kTreeLabel, tag), text(kLongLabel, tag)});
        // A configuration of its own must name its dependencies.
        given.push_back(from ? object(kInherits, *from) : objects(kDependsOn, {}));
        for (tql::property_ptr& v : own) given.push_back(std::move(v));
        return create(web, classid::NodeClassCheckConfig, std::move(given));
    };
    c.cpu = config("cpu", parent ? std::optional(parent->cpu) : std::nullopt, std::move(cpuOwn));
    c.load =
        config("load", parent ? std::optional(parent->load) : std::nullopt, std::move(loadOwn));
    return c;
}

tql::property_vector agentCheckValues(const std::string& agentId) {
    return values({text(kAgentId, agentId), text(kName, agentId),
                   enumeration(kCheckType, kBooleanCheck, kAgentType), flag(kActive, false)});
}

// A node of the class with its group web.
struct Node {
    NodeId node, web;
};

Node nodeOf(NodeId domain, const NodeClass& c) {
    Node n;
    n.node = create(domain, classid::Node,
                    values({text(kName, freshName("node")), objects(kNodeClasses, {c.nodeClass})}));
    n.web = dbtest::freshId();
    handlerOf(n.node)
        ->subHandler(kAgentChecks, 0)
        ->tqlCreate(mdb::toId(n.web), classid::CheckGroup, {11, 777777},
                    values({text(kAgentId, "web"), text(kName, "Web")}), 0);
    return n;
}

// The refusal's text goes to the test's output before it passes on.
template <class Call>
auto reported(Call&& call) {
    try {
        return call();
    } catch (const error::Exception& e) {
        ADD_FAILURE() << "refused: " << e.text();
        throw;
    }
}

NodeId inheritingCheck(NodeId group, const std::string& agentId, NodeId from) {
    tql::property_vector given = agentCheckValues(agentId);
    given.push_back(object(kInherits, from));
    return reported([&] { return create(group, classid::Check, std::move(given)); });
}

// The settings of the cpu check that the test reads.
const std::vector<uint32_t> kSettings = {kLabel,      kGoodScore,     kWarnScore,
                                         kAlertScore, kAlertStrategy, kAcknowledgeAlerts};

class DerivedNodeClass : public ::testing::Test {
  protected:
    void SetUp() override {
        domain_ = openSchemaWorld();
        reported([&] { build(); });
    }
    void build() {
        // The base sets the label and the good score, and load depends on
        // cpu; everything else is left open.
        base_ = nodeClass(domain_, nullptr,
                          values({text(kLabel, "base cpu"), integer(kGoodScore, -3)}), {});
        update(base_.load, values({objects(kDependsOn, {base_.cpu})}));
        derived_ = nodeClass(domain_, &base_, values({integer(kWarnScore, 9)}), {});
        second_ = nodeClass(domain_, &derived_, values({integer(kAlertScore, 30)}), {});
    }

    // The shown values of the settings of a cpu check.
    static std::vector<std::string> settingsOf(NodeId check) {
        tql::property_map map = encode(check, {kSettings.begin(), kSettings.end()});
        std::vector<std::string> shownSettings;
        for (uint32_t p : kSettings) shownSettings.push_back(shown(map, p));
        return shownSettings;
    }

    static void expectAllInherited(NodeId check) {
        tql::property_map map = encode(check, {kSettings.begin(), kSettings.end()});
        for (uint32_t p : kSettings) {
            SCOPED_TRACE(tql::propertyName(p));
            EXPECT_NE(flagsOf(map, p) & kInherited, 0u);
        }
    }

    NodeId domain_;
    NodeClass base_, derived_, second_;
};

TEST_F(DerivedNodeClass, ChecksInheritThroughEveryLevelOfTheClassChain) {
    struct Case {
        const char* label;
        const NodeClass* nodeClass;
        std::vector<std::string> settings;
    };
    // label, goodScore, warnScore, alertScore, alertStrategy,
    // acknowledgeAlerts: what no class sets is the check's default.
    Node probe = nodeOf(domain_, base_);
    const std::vector<std::string> defaults =
        settingsOf(create(probe.web, classid::Check, agentCheckValues("probe")));
    ASSERT_EQ(defaults.size(), 6u);
    const Case cases[] = {
        {"the base class", &base_, {"base cpu", "-3", "6", "20", defaults[4], defaults[5]}},
        {"a derived class", &derived_, {"base cpu", "-3", "9", "20", defaults[4], defaults[5]}},
        {"a class derived from a derived one",
         &second_,
         {"base cpu", "-3", "9", "30", defaults[4], defaults[5]}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const NodeClass& nodeClass = *c.nodeClass;
        Node node = nodeOf(domain_, nodeClass);
        NodeId cpu = inheritingCheck(node.web, "cpu", nodeClass.cpu);
        NodeId load = inheritingCheck(node.web, "load", nodeClass.load);
        EXPECT_EQ(settingsOf(cpu), c.settings);
        expectAllInherited(cpu);
        // The dependency on cpu, set in the base only, leads to this
        // node's cpu check.
        tql::property_map dependencies = encode(load, {kDependsOn});
        EXPECT_EQ(shown(dependencies, kDependsOn), "{\"" + idText(cpu) + "\"}");
        EXPECT_NE(flagsOf(dependencies, kDependsOn) & kInherited, 0u);
    }
}

TEST_F(DerivedNodeClass, ADerivedConfigurationShowsTheOpenSettingsAsInheritedNulls) {
    tql::property_map map = encode(second_.cpu, {kLabel, kAlertStrategy, kWarnScore});
    EXPECT_EQ(shown(map, kLabel), "base cpu");
    EXPECT_EQ(shown(map, kAlertStrategy), "(null)");
    EXPECT_EQ(shown(map, kWarnScore), "9");
    for (uint32_t p : {kLabel, kAlertStrategy, kWarnScore})
        EXPECT_NE(flagsOf(map, p) & kInherited, 0u);
}

TEST_F(DerivedNodeClass, UpdatesThatTakeSettingsFromADerivedConfigurationPass) {
    Node node = nodeOf(domain_, second_);
    const std::vector<std::string> expected =
        settingsOf(inheritingCheck(nodeOf(domain_, second_).web, "cpu", second_.cpu));

    // A check made by hand that is then based on the configuration.
    NodeId rebased = create(node.web, classid::Check, agentCheckValues("cpu"));
    reported([&] { update(rebased, values({object(kInherits, second_.cpu)})); });
    EXPECT_EQ(settingsOf(rebased), expected);
    expectAllInherited(rebased);

    // Settings of the check's own given back to the configuration, as the
    // node class engine asks for the ones a configuration leaves open.
    NodeId check = inheritingCheck(node.web, "other", second_.cpu);
    update(check, values({integer(kWarnScore, 1), text(kLabel, "own")}));
    reported([&] {
        update(check,
               values({inheritRequest(enumeration(kAlertStrategy, 0, kAlertStrategyType)),
                       inheritRequest(flag(kAcknowledgeAlerts, false)),
                       inheritRequest(integer(kWarnScore, 0)), inheritRequest(text(kLabel, ""))}));
    });
    EXPECT_EQ(settingsOf(check), expected);
    expectAllInherited(check);
}

TEST_F(DerivedNodeClass, ASettingClearedByADerivedClassItselfIsStillRefusedForTheCheck) {
    // The class's own null, unlike one it only took over from its base,
    // is handed to the check as it stands.
    update(derived_.cpu, values({cleared(integer(kGoodScore, 0))}));
    Node node = nodeOf(domain_, derived_);
    tql::property_vector given = agentCheckValues("cpu");
    given.push_back(object(kInherits, derived_.cpu));
    EXPECT_EQ(refusalOfCreate(node.web, classid::Check, std::move(given)),
              "10 Null given for property goodScore");
}

}  // namespace
}  // namespace schematest
