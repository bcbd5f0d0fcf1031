// The configuration tree of a node class: sibling names from the tag, the
// Tag object and the for-all switch, the optional settings of check
// configurations with their threshold rules and secret password, and the
// accumulation and multi-check configurations.
#include <gtest/gtest.h>

#include <string>

#include "common/class_names.h"
#include "server/database/dbcache/mark_index.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {
namespace {

constexpr uint32_t kInheritsFrom = 57;
constexpr uint32_t kTag = 1600;
constexpr uint32_t kDependsOn = 109;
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
constexpr uint32_t kPort = 508;
constexpr uint32_t kCheckPassword = 535;
constexpr uint32_t kRemoteName = 509;
constexpr uint32_t kRangeMin = 548;
constexpr uint32_t kRangeMax = 549;
constexpr uint32_t kPeriod = 307;
constexpr uint32_t kRolling = 651;
constexpr uint32_t kAlertOneShot = 652;
constexpr uint32_t kAcknowledgeAlerts = 536;

tql::property_ptr real(uint32_t id, double v) { return tql::property_real_t::create(id, v); }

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

// The labels of a configuration are the engine's, stored with it, and so
// are its dependencies, which are not nullable.
NodeId makeCheckConfig(NodeId group, const std::string& tag,
                       std::initializer_list<tql::property_ptr> more = {}) {
    tql::property_vector given =
        values({text(kTag, tag), flag(kForAll, false), text(kTreeLabel, tag), text(kLongLabel, tag),
                objects(kDependsOn, {})});
    given.insert(given.end(), more.begin(), more.end());
    return create(group, classid::NodeClassCheckConfig, std::move(given));
}

TEST(NodeClassConfig, SiblingNamesLeadWithTheTagObject) {
    Tree t = makeTree();
    NodeId windows = create(t.group, classid::Tag, values({text(kName, "windows"), text(524, "")}));
    NodeId gone = dbtest::freshId();
    // The configurations in a group of their own, beside the groups.
    NodeId checks = create(t.nodeConfig, classid::NodeClassCheckGroupConfig,
                           values({text(kTag, "checks"), flag(kForAll, true)}));
    struct Case {
        const char* label;
        tql::property_vector given;
        const char* siblingName;
    };
    for (const Case& c : {
             Case{"a configuration", values({text(kTag, "load"), flag(kForAll, false)}), "1load"},
             Case{"below a tag",
                  values({text(kTag, "disk"), flag(kForAll, false), object(kTagId, windows)}),
                  "tag:windows:1disk"},
             Case{"every one below a tag",
                  values({text(kTag, "all"), flag(kForAll, true), object(kTagId, windows)}),
                  "tag:windows:*"},
             Case{"below a deleted tag",
                  values({text(kTag, "cpu"), flag(kForAll, false), object(kTagId, gone)}), "1cpu"},
         }) {
        SCOPED_TRACE(c.label);
        NodeId group = create(t.group, classid::NodeClassCheckGroupConfig, c.given);
        EXPECT_EQ(shown(encode(group, {kSiblingName}), kSiblingName), c.siblingName);
        tql::property_vector labelled = c.given;
        labelled.push_back(text(kTreeLabel, "l"));
        labelled.push_back(text(kLongLabel, "l"));
        labelled.push_back(objects(kDependsOn, {}));
        NodeId config = create(checks, classid::NodeClassCheckConfig, labelled);
        EXPECT_EQ(shown(encode(config, {kSiblingName}), kSiblingName), c.siblingName);
    }
}

TEST(NodeClassCheckConfig, LeavesEverySettingOpen) {
    Tree t = makeTree();
    tql::property_map all = encodeAll(makeCheckConfig(t.group, "load"));
    EXPECT_EQ(shown(all, kFinal), "false");
    EXPECT_EQ(shown(all, kMustHave), "false");
    EXPECT_EQ(shown(all, kHasConfiguration), "true");
    EXPECT_EQ(shown(all, kHasInherits), "false");
    for (uint32_t id : {kFrequency, kWarnIfAbove, kRemoteName, kPlotMax})
        EXPECT_EQ(shown(all, id), "(null)") << id;
    EXPECT_EQ(shown(all, kAlertGroup), "\"0.2\"");
    EXPECT_EQ(shown(all, kRangeMin), "0.000000");
    EXPECT_EQ(shown(all, kRangeMax), "0.000000");
    EXPECT_EQ(shown(all, kCheckPassword), "absent");
}

TEST(NodeClassCheckConfig, OrdersItsAbsoluteThresholdsOnly) {
    Tree t = makeTree();
    NodeId tag = create(t.group, classid::Tag, values({text(kName, "t"), text(524, "")}));
    struct Case {
        const char* label;
        tql::property_vector given;
        const char* refusal;
        // Below the Tag object, or with tagId (a part of the key) left null.
        bool tagged = true;
    };
    for (const Case& c : {
             Case{"alert above equal to warn above",
                  values({real(kAlertIfAbove, 90), real(kWarnIfAbove, 90)}),
                  "10 Cannot set 'alert if above (pct)' lower or equal to 'warn if above (pct)"},
             Case{"alert above over warn above",
                  values({real(kAlertIfAbove, 91), real(kWarnIfAbove, 90)}), "none"},
             Case{"percent thresholds out of order",
                  values({real(kAlertIfAbovePct, 10), real(kWarnIfAbovePct, 50)}), "none"},
             Case{"warn below and its percent twin",
                  values({real(kWarnIfBelow, 1), real(kWarnIfBelowPct, 1)}),
                  "10 Cannot set both warnIfBelow and warnIfBelowPct"},
             Case{"warn below under alert below",
                  values({real(kWarnIfBelow, 1), real(kAlertIfBelow, 2)}),
                  "10 Cannot set 'warn if below (pct)' lower or equal to 'alert if below (pct)"},
             Case{"plot max not over plot min", values({real(kPlotMin, 5), real(kPlotMax, 5)}),
                  "10 Plot max must be greater than min value"},
             Case{"plot max not over plot min without a tag object",
                  values({real(kPlotMin, 5), real(kPlotMax, 4)}),
                  "10 Plot max must be greater than min value", false},
             Case{"plot max over plot min without a tag object",
                  values({real(kPlotMin, 5), real(kPlotMax, 6)}), "none", false},
             Case{"frequency 0", values({number(kFrequency, 0)}), "10 Value for frequency too low"},
             Case{"33 attempts", values({number(kCheckAttempts, 33)}),
                  "10 Value for checkAttempts too high"},
             Case{"port 0", values({number(kPort, 0)}), "10 Value for port too low"},
             Case{"port 65536", values({number(kPort, 65536)}), "10 Value for port too high"},
             Case{"port 89626", values({number(kPort, 89626)}), "10 Value for port too high"},
             Case{"port 65535", values({number(kPort, 65535)}), "none"},

         }) {
        SCOPED_TRACE(c.label);
        NodeId config = c.tagged ? makeCheckConfig(t.group, freshName("c"), {object(kTagId, tag)})
                                 : makeCheckConfig(t.group, freshName("c"));
        EXPECT_EQ(refusalOfUpdate(config, c.given), c.refusal);
    }
    NodeId config = makeCheckConfig(t.group, "load");
    EXPECT_EQ(refusalOfUpdate(config, values({text(kTag, "cpu")})).substr(0, 34),
              "8 Cannot update const property tag");
    // Another for-all switch makes another key, but the tag stays unique.
    EXPECT_EQ(
        refusalOfCreate(t.group, classid::NodeClassCheckConfig,
                        values({text(kTag, "load"), flag(kForAll, true), text(kTreeLabel, "l"),
                                text(kLongLabel, "l"), objects(kDependsOn, {})})),
        "4 EXISTS{" + idText(config) + "} Duplicate value given for property tag");
}

TEST(NodeClassCheckConfig, KeepsItsPasswordASecret) {
    Tree t = makeTree();
    NodeId config = makeCheckConfig(t.group, "web", {text(kCheckPassword, "s3cret")});
    EXPECT_EQ(shown(encodeAll(config), kCheckPassword), "absent");
    EXPECT_EQ(shown(encode(config, {kCheckPassword}), kCheckPassword), "s3cret");
    update(config, values({nullText(kCheckPassword), number(kFrequency, 60)}));
    EXPECT_EQ(shown(encode(config, {kCheckPassword}), kCheckPassword), "s3cret");
}

TEST(NodeClassCheckAccumulationConfig, StartsMonthlyAndOrdersItsThresholds) {
    Tree t = makeTree();
    NodeId check = makeCheckConfig(t.group, "traffic");
    NodeId monthly = create(check, classid::NodeClassCheckAccumulationConfig,
                            values({text(kTag, "sum"), flag(kForAll, false),
                                    text(kTreeLabel, "sum"), text(kLongLabel, "sum")}));
    tql::property_map all = encodeAll(monthly);
    EXPECT_EQ(shown(all, kPeriod), "enum(65561, 3)");
    for (uint32_t id : {kRolling, kAlertOneShot, kAcknowledgeAlerts, kFinal, kMustHave})
        EXPECT_EQ(shown(all, id), "false") << id;
    EXPECT_EQ(shown(all, kSiblingName), "1sum");
    EXPECT_EQ(shown(all, kTagId), "(null)");
    EXPECT_EQ(shown(all, kRangeMax), "0.000000");
    EXPECT_EQ(shown(all, kAlertGroup), "\"0.2\"");
    NodeId every = create(check, classid::NodeClassCheckAccumulationConfig,
                          values({text(kTag, "any"), flag(kForAll, true), text(kTreeLabel, "any"),
                                  text(kLongLabel, "any")}));
    EXPECT_EQ(shown(encode(every, {kSiblingName}), kSiblingName), "*");
    EXPECT_EQ(refusalOfUpdate(monthly, values({real(kAlertIfAbove, 5), real(kWarnIfAbove, 5)})),
              "10 'Alert if above' must be greater than 'Warn if above'.");
    EXPECT_EQ(refusalOfUpdate(monthly, values({real(kAlertIfAbove, 5)})), "none");
    EXPECT_EQ(refusalOfUpdate(monthly, values({flag(kRolling, true)})).substr(0, 38),
              "8 Cannot update const property rolling");
}

// Action connections of a node class's check configurations stay on the
// active list as the class moves to another domain.
TEST(NodeClassCheckConfig, KeepsItsActionConnectionsListedAcrossAMove) {
    Tree t = makeTree();
    NodeId other = create(t.domain, classid::Domain, values({text(kName, freshName("d"))}));
    NodeId config = makeCheckConfig(t.group, "web");
    NodeId action =
        create(config, classid::ActionConnection, values({number(2200, 1), object(4200, config)}));
    const auto members = [](NodeId root) {
        tqlengine::TqlObjectHandlerList list;
        dbcache::markTraversal(list, 65, mdb::toId(root));
        return list.size();
    };
    EXPECT_NO_THROW(dbcache::verifyMarkIndexes());
    EXPECT_EQ(members(other), 0u);
    update(t.nodeClass, values({object(2, other)}));
    EXPECT_NO_THROW(dbcache::verifyMarkIndexes());
    EXPECT_EQ(members(other), 1u);
    update(action, values({flag(kActive, false)}));
    EXPECT_NO_THROW(dbcache::verifyMarkIndexes());
    EXPECT_EQ(members(other), 0u);
    remove(action);
    EXPECT_NO_THROW(dbcache::verifyMarkIndexes());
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
