// The configuration tree of a node class: sibling names from the tag, the
// Tag object and the for-all switch, the optional settings of check
// configurations with their threshold rules and secret password, and the
// accumulation and multi-check configurations.
#include <gtest/gtest.h>

#include <string>

#include "common/class_names.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {
namespace {

constexpr uint32_t kInheritsFrom = 57;
constexpr uint32_t kTag = 1600;
constexpr uint32_t kForAll = 3554;
constexpr uint32_t kTagId = 3557;
constexpr uint32_t kFinal = 3553;
constexpr uint32_t kMustHave = 3556;
constexpr uint32_t kHasConfiguration = 3555;
constexpr uint32_t kFrequency = 501;
constexpr uint32_t kActive = 502;
constexpr uint32_t kAlertGroup = 203;
constexpr uint32_t kWarnIfAbove = 510;
constexpr uint32_t kAlertIfAbove = 511;
constexpr uint32_t kWarnIfBelow = 515;
constexpr uint32_t kAlertIfBelow = 516;
constexpr uint32_t kWarnIfAbovePct = 550;
constexpr uint32_t kAlertIfAbovePct = 551;
constexpr uint32_t kWarnIfBelowPct = 552;
constexpr uint32_t kPlotMin = 326;
constexpr uint32_t kPlotMax = 327;
constexpr uint32_t kCheckAttempts = 555;
constexpr uint32_t kCheckPassword = 535;
constexpr uint32_t kRemoteName = 509;
constexpr uint32_t kRangeMin = 548;
constexpr uint32_t kRangeMax = 549;
constexpr uint32_t kPeriod = 307;
constexpr uint32_t kRolling = 651;
constexpr uint32_t kAlertOneShot = 652;
constexpr uint32_t kAcknowledgeAlerts = 536;

// A node class with its node configuration and one group configuration.
struct Tree {
    NodeId domain;
    NodeId nodeClass;
    NodeId nodeConfig;
    NodeId group;
};

Tree makeTree() {
    Tree t;
    t.domain = openSchemaWorld();
    t.nodeClass = create(t.domain, classid::NodeClass,
                         values({text(kName, freshName("class")), objects(kInheritsFrom, {})}));
    t.nodeConfig = create(t.nodeClass, classid::NodeClassNodeConfig, values({}));
    t.group = create(t.nodeConfig, classid::NodeClassCheckGroupConfig,
                     values({text(kTag, "disks"), flag(kForAll, false)}));
    return t;
}

TEST(NodeClassConfig, SiblingNamesLeadWithTheTagObject) {
    Tree t = makeTree();
    NodeId windows = create(t.group, classid::Tag, values({text(kName, "windows"), text(524, "")}));
    NodeId gone = dbtest::freshId();
    struct Case {
        const char* label;
        tql::property_vector given;
        const char* siblingName;
    };
    for (const Case& c : {
             Case{"a group", values({text(kTag, "load"), flag(kForAll, false)}), "1load"},
             Case{"below a tag",
                  values({text(kTag, "load"), flag(kForAll, false), object(kTagId, windows)}),
                  "tag:windows:1load"},
             Case{"every group below a tag",
                  values({text(kTag, "all"), flag(kForAll, true), object(kTagId, windows)}),
                  "tag:windows:*"},
             Case{"below a deleted tag",
                  values({text(kTag, "cpu"), flag(kForAll, false), object(kTagId, gone)}), "1cpu"},
         }) {
        SCOPED_TRACE(c.label);
        NodeId group = create(t.group, classid::NodeClassCheckGroupConfig, c.given);
        EXPECT_EQ(shown(encode(group, {kSiblingName}), kSiblingName), c.siblingName);
    }
}

TEST(NodeClassMultiCheckConfig, IsAlwaysFinal) {
    Tree t = makeTree();
    NodeId cpu = create(t.group, classid::NodeClassMultiCheckConfig,
                        values({text(kTag, "cpu"), text(kName, "CPU"), text(kTreeLabel, "CPU"),
                                text(kLongLabel, "CPU")}));
    tql::property_map all = encodeAll(cpu);
    EXPECT_EQ(shown(all, kSiblingName), "1cpu");
    EXPECT_EQ(shown(all, kFinal), "true");
    EXPECT_EQ(flagsOf(all, kFinal), 0xa0000u);
    EXPECT_EQ(shown(all, kForAll), "false");
    EXPECT_EQ(shown(all, kTagId), "(null)");
    EXPECT_EQ(refusalOfUpdate(cpu, values({text(kName, "Other")})).substr(0, 35),
              "8 Cannot update const property name");
    EXPECT_EQ(refusalOfCreate(t.group, classid::NodeClassMultiCheckConfig,
                              values({text(kTag, "cpu"), text(kName, "Again"),
                                      text(kTreeLabel, "A"), text(kLongLabel, "A")}))
                  .substr(0, 9),
              "4 EXISTS{");
    EXPECT_EQ(refusalOfUpdate(cpu, values({flag(kActive, true)})), "none");
}

}  // namespace
}  // namespace schematest
