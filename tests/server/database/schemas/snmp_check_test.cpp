// SNMP checks: what they take from the MIB object they read (subtype,
// unit, state labels and colours) together with the explanations of their
// results, their names below the groups of tables and rows, the refusals
// of their requests, their series, and deletes that only the SNMP checker
// and the grid synchronisation carry out.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/class_names.h"
#include "common/text.h"
#include "common/units.h"
#include "server/database/dbcache/check_explanations.h"
#include "server/database/dbcache/mib_objects.h"
#include "server/database/dbcache/request_state.h"
#include "server/database/mdb/property.h"
#include "server/database/tqlengine/update_watcher.h"
#include "tests/param_names.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/schemas/snmp_fixture.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {
namespace {

constexpr uint32_t kIsContinuous = 68;
constexpr uint32_t kForecastEnabled = 400;
constexpr uint32_t kFrequency = 501;
constexpr uint32_t kActive = 502;
constexpr uint32_t kWarnIfAbove = 510;
constexpr uint32_t kAlertIfAbove = 511;
constexpr uint32_t kWarnIfBelow = 515;
constexpr uint32_t kAlertIfBelow = 516;
constexpr uint32_t kMibObject = 530;
constexpr uint32_t kStateColors = 554;
constexpr uint32_t kSupportsMultiCheck = 560;
constexpr uint32_t kSnmpId = 600;
constexpr uint32_t kPlotMin = 326;
constexpr uint32_t kPlotMax = 327;
constexpr uint32_t kLabel = 2100;
constexpr uint32_t kSnmpType = 2500;
constexpr uint32_t kTsdbIndex = 2600;
constexpr uint32_t kTsdbForecast = 2602;
constexpr uint32_t kStateAction = 2700;
constexpr uint32_t kStateLabel = 2800;
constexpr uint32_t kPreferredBinary = 3011;
constexpr uint32_t kStateActionType = 0x10002;
// 4294967295 as text, which is how the series index of a check without a series is shown.
const std::string kNoSeries = std::to_string(0xFFFFFFFFu);

tql::property_ptr real(uint32_t id, double value) {
    return tql::property_real_t::create(id, value);
}

// A missing property and one of another type give different words, so a failed comparison tells
// which of the two happened.
std::string dotted(const tql::property_map& map, uint32_t id) {
    auto found = map.find(id);
    if (found == map.end()) return "absent";
    auto* oid = dynamic_cast<const tql::property_oid_t*>(found->second.get());
    if (oid == nullptr) return "not an identifier";
    return oidToString(oid->value);
}

// A check in a group of its own MIB object in the node (tagged, which a
// group of a whole table entry needs).
NodeId checkOn(const SnmpNode& world, const std::string& mib, tql::property_vector more = {}) {
    // The group and the check read the same MIB object; the group has no instance and carries the
    // tag "all".
    NodeId group = snmpGroup(world, world.node, mib, {}, "all");
    return snmpCheck(world, group, mib, std::move(more));
}

// One row holds a MIB object, what is set on its check, a result to explain, and what must be
// shown for both.
struct MibCase {
    const char* label;
    const char* mibObject;
    // State actions set after the create: (value, action).
    std::vector<std::pair<uint32_t, uint32_t>> actions;
    // In the rows below, 0 goes with measurements, 1 with named values and 2 with times. The
    // object without a known type and the table entry also give 0.
    int32_t subtype;
    const char* unit;  // the label, or "absent"
    bool continuous;
    const char* stateLabels;  // stateLabel0 to stateLabel3
    // One character for each value counted from 0: a dot for a value without a label, g for good,
    // y for action 1 and r for action 2. With labels for 1 to 3 and the actions {2, 1} and {3, 2}
    // this gives ".gyr". The text ends at the highest labelled value, so ifAdminStatus has only
    // three characters.
    const char* stateColors;
    // What the schema answers for the data type of the series: 5 for measurements, 3 for named
    // values and 2 for times. The layout types in SeriesCase are numbered differently.
    int32_t dataType;
    dbcache::SnmpCheckResult result;
    const char* resultText;
    const char* explanation;
};

class SnmpCheckMib : public ::testing::TestWithParam<MibCase> {};

TEST_P(SnmpCheckMib, ShowsTheMibObjectAndExplainsTheResult) {
    const MibCase& c = GetParam();
    SnmpNode world = openSnmpNode();
    NodeId check = checkOn(world, c.mibObject, values({flag(kActive, true)}));
    tql::property_vector actions;
    // The action of a value has its own property, found by adding the value to the base id: the
    // pair {2, 1} sets property 2702 to action 1.
    for (auto [value, action] : c.actions)
        actions.push_back(enumeration(kStateAction + value, action, kStateActionType));
    // Rows without actions skip the update, so their checks are seen just as the create left them.
    if (!actions.empty()) update(check, std::move(actions));

    EXPECT_EQ(objectOf(handlerOf(check)).subtype(), c.subtype);
    tql::property_map all = encodeAll(check);
    EXPECT_EQ(unitOf(all), c.unit);
    EXPECT_EQ(shown(all, kIsContinuous), c.continuous ? "true" : "false");
    // The four labels are joined into one text, so a label that moved to a neighbouring value
    // shows up in a single comparison.
    EXPECT_EQ(shown(all, kStateLabel) + "/" + shown(all, kStateLabel + 1) + "/" +
                  shown(all, kStateLabel + 2) + "/" + shown(all, kStateLabel + 3),
              c.stateLabels);
    EXPECT_EQ(shown(all, kStateColors), c.stateColors);
    EXPECT_EQ(shown(all, kName), c.mibObject);
    EXPECT_EQ(all.at(kSnmpType)->type(), tql::property_enum_t::code_);
    // 65544 is 0x10008, the enumeration type that the value belongs to; the type is tested here,
    // not the value.
    EXPECT_EQ(static_cast<const tql::property_enum_t&>(*all.at(kSnmpType)).enum_type, 65544u);
    EXPECT_EQ(shown(all, kSupportsMultiCheck), "true");
    // 0xa0000 is 0x80000 and 0x20000 together, so this property carries one flag more than the one
    // tested next.
    EXPECT_EQ(flagsOf(all, kSupportsMultiCheck), 0xa0000u);
    EXPECT_EQ(flagsOf(all, kIsContinuous), 0x80000u);
    dbcache::ObjectHandler& object = objectOf(handlerOf(check));
    EXPECT_EQ(object.schema()->tsdbGetDataType(object, kTsdbIndex), c.dataType);

    // The result is handed in directly and no thresholds are set, so the wording follows from the
    // status in the result. For named values it follows from the state and its action: state 2
    // with action 1 reads "down" and "Warning", with action 2 "Alert", and without an action
    // "State is fine".
    const dbcache::Explanation texts = dbcache::explainSnmpResult(*handlerOf(check), &c.result);
    EXPECT_EQ(texts.result, c.resultText);
    EXPECT_EQ(texts.explanation, c.explanation);
}

// Named values come in the mask, one bit per value, so 1u << 2 is the state labelled 2; the other
// rows leave the mask 0 and use value. Numbers are scaled by 1024 for units of data: 1e8 / 1048576
// is about 95.4, shown as "95.4 Mib/s". Times are split up: 90061 is 86400 + 3600 + 60 + 1
// seconds, shown as "1 days, 1h 1m" with the last second dropped.
dbcache::SnmpCheckResult result(uint32_t mask, double value, int32_t status) {
    return {.mask = mask, .value = value, .status = status, .time = 100};
}

// The joined text of a check that offers none of the four labels, as compared in
// ShowsTheMibObjectAndExplainsTheResult.
const char* const kNoStateLabels = "absent/absent/absent/absent";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Snmp, SnmpCheckMib,
    ::testing::Values(
        MibCase{"counter of bytes", "ifInOctets", {}, 0, "B/s", true, kNoStateLabels, "absent",
                5, result(0, 2048, 2), "2.00 KiB/s", "The rate is too high"},
        MibCase{"counter without unit", "ifInErrors", {}, 0, "1/s", true, kNoStateLabels,
                "absent", 5, result(0, 5, 0), "5.00 1/s", "The rate is fine"},
        MibCase{"reading", "ifSpeed", {}, 0, "b/s", true, kNoStateLabels, "absent",
                5, result(0, 1e8, 0), "95.4 Mib/s", "The reading is fine"},
        MibCase{"time ticks", "sysUpTime", {}, 2, "s", false, kNoStateLabels, "absent",
                2, result(0, 90061, 4), "1 days, 1h 1m", "The uptime is way too high"},
        MibCase{"time value", "ifLastChange", {}, 2, "s", false, kNoStateLabels, "absent",
                2, result(0, 1500, 1), "25m 0s", "The uptime is too low"},
        MibCase{"named value that warns", "ifOperStatus", {{2, 1}, {3, 2}}, 1, "absent", false,
                "absent/up/down/testing", ".gyr", 3, result(1u << 2, 0, 0), "down", "Warning"},
        MibCase{"named value that alerts", "ifOperStatus", {{2, 1}, {3, 2}}, 1, "absent", false,
                "absent/up/down/testing", ".gyr", 3, result(1u << 3, 0, 0), "testing", "Alert"},
        MibCase{"named value left good", "ifOperStatus", {}, 1, "absent", false,
                "absent/up/down/testing", ".ggg", 3, result(1u << 1, 0, 0), "up", "State is fine"},
        MibCase{"value beyond the states", "ifAdminStatus", {{2, 2}}, 1, "absent", false,
                "absent/up/down/absent", ".gr", 3, result(1u << 2, 0, 0), "down", "Alert"},
        MibCase{"table entry", "ifEntry", {}, 0, "", true, kNoStateLabels, "absent",
                5, result(0, 5, 0), "", ""},
        MibCase{"type beyond the known ones", "ifOddKind", {}, 0, "", true, kNoStateLabels,
                "absent", 5, result(0, 5, 0), "", ""}),
    testnames::ByLabel());
// clang-format on

TEST(SnmpCheck, ReadsAMibObjectThatIsNotThereAsAnEmptyOneWithoutCachingIt) {
    SnmpNode world = openSnmpNode();
    NodeId group = snmpGroup(world, world.node, "ifEntry", {4}, "eth3");
    // The reference is a fresh id under which no MIB object was stored, so the check is made with
    // create and not with snmpCheck, which goes by the name of an object.
    NodeId check = create(group, classid::Check, values({object(kMibObject, dbtest::freshId())}));
    // Counted after the create, so that only what the reads below add could make a difference.
    const size_t cached = dbcache::mibObjectInfoCount();
    EXPECT_EQ(objectOf(handlerOf(check)).subtype(), 0);
    tql::property_map all = encodeAll(check);
    EXPECT_EQ(shown(all, kName), "");
    EXPECT_EQ(shown(all, kSiblingName), "");
    // The name is empty but the group's tag is still added, which leaves the brackets alone.
    EXPECT_EQ(shown(all, kLongLabel), "[eth3]");
    EXPECT_EQ(static_cast<const tql::property_enum_t&>(*all.at(kSnmpType)).value, 10u);
    // The reads above had to look up the absent object; an empty entry kept for it would raise the
    // count.
    EXPECT_EQ(dbcache::mibObjectInfoCount(), cached);
}

TEST(SnmpCheck, OffersAStateActionOnlyForTheNamedValues) {
    SnmpNode world = openSnmpNode();
    NodeId check = checkOn(world, "ifAdminStatus");
    tql::property_map all = encodeAll(check);
    // This object labels the values 1 and 2 only, so the properties on either side, for 0 and 3,
    // must not be offered.
    EXPECT_EQ(shown(all, kStateAction), "absent");
    // 65538 is kStateActionType in decimal, and 0 is the action of a state for which none was set.
    EXPECT_EQ(shown(all, kStateAction + 1), "enum(65538, 0)");
    EXPECT_EQ(shown(all, kStateAction + 2), "enum(65538, 0)");
    EXPECT_EQ(shown(all, kStateAction + 3), "absent");
    // Thresholds are for numbers and times; a check of named values does not offer them.
    EXPECT_EQ(shown(all, kWarnIfBelow), "absent");
    // A measurement has none at all.
    EXPECT_EQ(shown(encodeAll(checkOn(world, "ifInOctets")), kStateAction + 1), "absent");
}

// The masks hold one bit per value. In the row "both", alert has bits 2 and 3 and warn has bits 1
// and 3: value 1 only warns and is y, value 2 only alerts and is r, and value 3 is in both and is
// r, so alert wins. This gives ".yrr" after the dot for value 0.
TEST(SnmpCheck, ColoursUnsetStatesFromTheOlderMasks) {
    SnmpNode world = openSnmpNode();
    NodeId group = snmpGroup(world, world.node, "ifOperStatus", {}, "");
    struct Masks {
        const char* label;
        std::optional<uint32_t> alert;
        std::optional<uint32_t> warn;
        const char* colors;
    };
    for (const Masks& m : {Masks{"alert only", 1u << 2, {}, ".grg"},
                           Masks{"both", 1u << 2 | 1u << 3, 1u << 1 | 1u << 3, ".yrr"},
                           Masks{"none", {}, {}, ".ggg"}}) {
        SCOPED_TRACE(m.label);
        NodeId stored = dbtest::freshId();
        // The record is stored directly, so that it holds the masks and no state actions; the
        // colours can then come only from the masks.
        dbtest::Record record(stored, group, 14);
        record.reference(kMibObject, world.mib.at("ifOperStatus"));
        // A mask that is not given is left out of the record, not stored as 0, so the row "none"
        // covers a record without either property.
        if (m.alert) record.unsignedValue(526, *m.alert);
        if (m.warn) record.unsignedValue(527, *m.warn);
        record.store();
        EXPECT_EQ(shown(encode(stored, {kStateColors}), kStateColors), m.colors);
    }
}

struct NameCase {
    const char* label;
    const char* groupMib;
    // The components that pick the row. They are added to the identifier of the check's MIB
    // object, so {3, 1} turns an identifier ending in 10 into one ending in 10.3.1.
    std::vector<uint32_t> instance;
    const char* tag;
    const char* checkMib;
    const char* checkLabel;
    // The identifier of the check's MIB object without row, tag or label, so it is the same in row
    // 3 and in the whole table entry.
    const char* siblingName;
    // The name of the MIB object, or the label followed by that name in parentheses when a label
    // is set.
    const char* treeLabel;
    // Like the tree label, but with the group's tag in brackets right after the object's name: "In
    // (ifInOctets[eth0])". The rows show the tag only below groups of ifEntry; the tags "sys" and
    // "t" of the scalar's own group and of the table do not appear.
    const char* longLabel;
    // A scalar in its own group gets the instance 0, as SNMP requires, unless its identifier is
    // already filed with that 0. Put in row 3, the same scalar ends in 3.3: its own 3 and then the
    // row.
    const char* snmpId;
};

class SnmpCheckNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(SnmpCheckNames, TakeTheTagAndRowOfTheirGroup) {
    const NameCase& c = GetParam();
    SnmpNode world = openSnmpNode();
    NodeId group = snmpGroup(world, world.node, c.groupMib, c.instance, c.tag);
    NodeId check = snmpCheck(world, group, c.checkMib, values({text(kLabel, c.checkLabel)}));
    tql::property_map names = encode(check, {kSiblingName, kTreeLabel, kLongLabel, kSnmpId});
    EXPECT_EQ(shown(names, kSiblingName), c.siblingName);
    EXPECT_EQ(shown(names, kTreeLabel), c.treeLabel);
    EXPECT_EQ(shown(names, kLongLabel), c.longLabel);
    EXPECT_EQ(dotted(names, kSnmpId), c.snmpId);
    // All four are checked for the same flags, and the id is printed since the comparison alone
    // does not tell which one failed.
    for (uint32_t id : {kSiblingName, kTreeLabel, kLongLabel, kSnmpId})
        EXPECT_EQ(flagsOf(names, id), 0x80000u) << id;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Snmp, SnmpCheckNames,
    ::testing::Values(
        NameCase{"row", "ifEntry", {3}, "eth0", "ifInOctets", "", "1.3.6.1.2.1.2.2.1.10",
                 "ifInOctets", "ifInOctets[eth0]", "1.3.6.1.2.1.2.2.1.10.3"},
        NameCase{"labelled in a row", "ifEntry", {3}, "eth0", "ifInOctets", "In",
                 "1.3.6.1.2.1.2.2.1.10", "In (ifInOctets)", "In (ifInOctets[eth0])",
                 "1.3.6.1.2.1.2.2.1.10.3"},
        NameCase{"row without tag", "ifEntry", {3, 1}, "", "ifInOctets", "",
                 "1.3.6.1.2.1.2.2.1.10", "ifInOctets", "ifInOctets", "1.3.6.1.2.1.2.2.1.10.3.1"},
        NameCase{"whole table entry", "ifEntry", {}, "all", "ifInOctets", "",
                 "1.3.6.1.2.1.2.2.1.10", "ifInOctets", "ifInOctets[all]", "1.3.6.1.2.1.2.2.1.10"},
        NameCase{"scalar", "sysUpTime", {}, "sys", "sysUpTime", "Up", "1.3.6.1.2.1.2.2.1.3",
                 "Up (sysUpTime)", "Up (sysUpTime)", "1.3.6.1.2.1.2.2.1.3.0"},
        NameCase{"scalar filed with its instance", "sysInstance", {}, "", "sysInstance", "",
                 "1.3.6.1.2.1.2.2.1.0", "sysInstance", "sysInstance", "1.3.6.1.2.1.2.2.1.0"},
        NameCase{"scalar in a row", "ifEntry", {3}, "eth0", "sysUpTime", "", "1.3.6.1.2.1.2.2.1.3",
                 "sysUpTime", "sysUpTime[eth0]", "1.3.6.1.2.1.2.2.1.3.3"},
        NameCase{"table", "ifTable", {}, "t", "ifInOctets", "", "1.3.6.1.2.1.2.2.1.10",
                 "ifInOctets", "ifInOctets", "1.3.6.1.2.1.2.2.1.10"}),
    testnames::ByLabel());
// clang-format on

TEST(SnmpCheck, StartsInactiveWithTheDefaultsOfItsClass) {
    SnmpNode world = openSnmpNode();
    NodeId check = checkOn(world, "ifInOctets");
    tql::property_map all = encodeAll(check);
    struct Expected {
        uint32_t id;
        const char* value;
    };
    // "(null)" stands for a property that is offered but has no value, unlike "absent", which the
    // helper gives for one that is not offered at all. The pointer taken from kNoSeries stays
    // valid because that string lives as long as the program.
    for (const Expected& e :
         {Expected{kActive, "false"}, Expected{kFrequency, "30"}, Expected{kLabel, ""},
          Expected{503, "enum(65548, 1)"}, Expected{kAlertIfAbove, "(null)"},
          Expected{kPlotMax, "(null)"}, Expected{kForecastEnabled, "false"},
          Expected{kTsdbIndex, kNoSeries.c_str()}, Expected{kPreferredBinary, "(null)"},
          Expected{kHasInherits, "false"}})
        EXPECT_EQ(shown(all, e.id), e.value) << e.id;
    // Only a part of the text is looked for, and the whole of it is printed on failure.
    EXPECT_NE(shown(all, 203).find("0.2"), std::string::npos) << shown(all, 203);
    // Only a unit of data offers the binary choice.
    EXPECT_EQ(shown(encodeAll(checkOn(world, "ifInErrors")), kPreferredBinary), "absent");

    dbcache::TemplateEntries entries;
    // Asked for with the node as the other object, the check's schema must add no entry.
    objectOf(handlerOf(check)).schema()->templatesOf(entries, objectOf(handlerOf(world.node)));
    EXPECT_TRUE(entries.empty());
    // The test creates neither child, yet a step that asks for the class must give exactly one
    // handler of it. The list is new for each class, so the count is for that class alone.
    for (uint32_t child : {classid::CheckSummary, classid::ScoreInfo}) {
        tql::select_node_t step;
        step.class_ = child;
        tqlengine::TqlObjectHandlerList children;
        handlerOf(check)->tqlChildrenHandlres(children, step);
        // An assertion that ends the test, because the next line reads the first element.
        ASSERT_EQ(children.size(), 1u) << child;
        EXPECT_EQ(children[0]->classNumber(), child);
    }
}

struct RequestCase {
    const char* label;
    // With null, the group is still made, for ifInOctets, and only the check's own reference is
    // left out.
    const char* mibObject;  // null: a create without one
    // Given to the create, or to an update of a check made without them.
    tql::property_vector given;
    // True sends the values to a check that already exists, so the same rules are tried on both
    // ways in.
    bool update;
    // The code and the full text of the refusal, or "none" when the request must be taken.
    std::string refusal;
};

class SnmpCheckRequests : public ::testing::TestWithParam<RequestCase> {};

TEST_P(SnmpCheckRequests, AreRefusedOrTaken) {
    const RequestCase& c = GetParam();
    SnmpNode world = openSnmpNode();
    NodeId group = snmpGroup(world, world.node, c.mibObject ? c.mibObject : "ifInOctets", {}, "");
    if (c.mibObject == nullptr) {
        // The values go in as they are; snmpCheckValues would add the reference whose absence is
        // being tested.
        EXPECT_EQ(refusalOfCreate(group, classid::Check, c.given), c.refusal);
        return;
    }
    if (!c.update) {
        EXPECT_EQ(
            refusalOfCreate(group, classid::Check, snmpCheckValues(world, c.mibObject, c.given)),
            c.refusal);
        return;
    }
    // The check is first made without the values in question, so a refusal can come only from the
    // update.
    NodeId check = snmpCheck(world, group, c.mibObject);
    EXPECT_EQ(refusalOfUpdate(check, c.given), c.refusal);
}

// The thresholds must fall strictly from alert above through warn above and warn below to alert
// below. Each pair has its own row because a threshold between them may be unset: warn above 5
// with alert below 6 is refused although neither of the others is given. Equal values are refused
// too, also for the plot limits. A frequency of 86400 is the highest taken; 0 and 86401 are
// refused.
INSTANTIATE_TEST_SUITE_P(
    Snmp, SnmpCheckRequests,
    ::testing::Values(
        RequestCase{"no MIB object", nullptr, values({flag(kActive, true)}), false,
                    "10 Null given for property mibObject"},
        RequestCase{
            "thresholds in order", "ifInOctets",
            values({real(kAlertIfAbove, 100), real(kWarnIfAbove, 80), real(kWarnIfBelow, 20),
                    real(kAlertIfBelow, 10), real(kPlotMin, 0), real(kPlotMax, 1)}),
            false, "none"},
        RequestCase{"alert above equal to warn above", "ifInOctets",
                    values({real(kAlertIfAbove, 10), real(kWarnIfAbove, 10)}), false,
                    "10 'Alert if above' must be greater than 'Warn if above'."},
        RequestCase{"alert above under warn below", "ifInOctets",
                    values({real(kAlertIfAbove, 50), real(kWarnIfBelow, 60)}), true,
                    "10 'Alert if above' must be greater than 'Warn if below'."},
        RequestCase{"alert above equal to alert below", "ifInOctets",
                    values({real(kAlertIfAbove, 5), real(kAlertIfBelow, 5)}), false,
                    "10 'Alert if above' must be greater than 'Alert if below'."},
        RequestCase{"warn above equal to warn below", "ifInOctets",
                    values({real(kWarnIfAbove, 5), real(kWarnIfBelow, 5)}), true,
                    "10 'Warn if above' must be greater than 'Warn if below'."},
        RequestCase{"warn above under alert below", "ifInOctets",
                    values({real(kWarnIfAbove, 5), real(kAlertIfBelow, 6)}), false,
                    "10 'Warn if above' must be greater than 'Alert if below'."},
        RequestCase{"warn below equal to alert below", "ifInOctets",
                    values({real(kWarnIfBelow, 3), real(kAlertIfBelow, 3)}), true,
                    "10 'Warn if below' must be greater than 'Alert if below'."},
        RequestCase{"plot max equal to min", "ifInOctets",
                    values({real(kPlotMin, 10), real(kPlotMax, 10)}), false,
                    "10 Plot max must be greater than min value"},
        RequestCase{"uptime lower thresholds equal", "sysUpTime",
                    values({real(kWarnIfBelow, 10), real(kAlertIfBelow, 10)}), false,
                    "10 'Warn if below' must be greater than 'Alert if below'."},
        RequestCase{"uptime lower thresholds in order", "sysUpTime",
                    values({real(kWarnIfBelow, 20), real(kAlertIfBelow, 10)}), true, "none"},
        RequestCase{"uptime with an upper threshold", "sysUpTime", values({real(kAlertIfAbove, 5)}),
                    true, "7 Attempted update of unknown property \"alertIfAbove\""},
        RequestCase{"states with a threshold", "ifOperStatus", values({real(kWarnIfBelow, 1)}),
                    true, "7 Attempted update of unknown property \"warnIfBelow\""},
        RequestCase{"frequency zero", "ifInOctets", values({number(kFrequency, 0)}), true,
                    "10 Value for frequency too low"},
        RequestCase{"frequency of a day", "ifInOctets", values({number(kFrequency, 86400)}), true,
                    "none"},
        RequestCase{"frequency over a day", "ifInOctets", values({number(kFrequency, 86401)}), true,
                    "10 Value for frequency too high"}),
    testnames::ByLabel());

TEST(SnmpCheck, IsOnePerMibObjectInAGroup) {
    SnmpNode world = openSnmpNode();
    NodeId group = snmpGroup(world, world.node, "ifEntry", {2}, "eth1");
    NodeId first = snmpCheck(world, group, "ifInOctets");
    // Same group and same MIB object, with no other values given: the reference alone makes the
    // two checks duplicates.
    EXPECT_EQ(refusalOfCreate(group, classid::Check, snmpCheckValues(world, "ifInOctets")),
              "4 EXISTS{" + idText(first) + "} Duplicate value given for primary key");
    // A different object in the same row is no duplicate, so the group itself does not limit the
    // number of checks.
    EXPECT_EQ(refusalOfCreate(group, classid::Check, snmpCheckValues(world, "ifInErrors")), "none");
    // The expected text is 40 characters long, and the refusal is cut to that length, so whatever
    // follows the property's name is not compared.
    EXPECT_EQ(
        refusalOfUpdate(first, values({object(kMibObject, world.mib.at("ifSpeed"))})).substr(0, 40),
        "8 Cannot update const property mibObject");
}

// The series the fake kelvun-tsdb holds: made and not deleted.
size_t liveSeries() {
    const dbtest::FakeServerPort& port = dbtest::serverPort();
    // Series may be deleted in two ways, each with its own list, and the list of created ones
    // keeps its entries. Two made and one deleted either way leave 1. The tests compare against a
    // count taken at their start, not against 0.
    return port.createdSeries.size() - port.syncDeletedSeries.size() - port.deletedSeries.size();
}

struct SeriesCase {
    const char* label;
    const char* mibObject;
    // The data type in the layout sent with the create of the series: 1 for numbers, 2 for states
    // and 3 for times. It is not the number tsdbGetDataType gives, which is 5, 3 and 2 for the
    // same objects.
    int32_t layoutType;
    // Whether the check offers forecastEnabled; where it does not, setting it must be refused as
    // an unknown property.
    bool forecasts;
};

class SnmpCheckSeries : public ::testing::TestWithParam<SeriesCase> {};

TEST_P(SnmpCheckSeries, AreHeldWhileTheCheckIsActive) {
    const SeriesCase& c = GetParam();
    SnmpNode world = openSnmpNode();
    dbtest::FakeServerPort& port = dbtest::serverPort();
    const size_t before = liveSeries();
    NodeId check = checkOn(world, c.mibObject);
    // A new check is inactive by default and must not take up a series yet.
    EXPECT_EQ(liveSeries(), before) << "inactive";
    update(check, values({flag(kActive, true)}));
    // Ends the test if no series was made, since the lines below read the last layout and the last
    // series of the port.
    ASSERT_EQ(liveSeries(), before + 1);
    EXPECT_EQ(port.createdLayouts.back().data_type, c.layoutType);
    // The check must remember the very index it was given, which is the last one created.
    EXPECT_EQ(shown(encode(check, {kTsdbIndex}), kTsdbIndex),
              std::to_string(port.createdSeries.back()));
    if (c.forecasts) {
        update(check, values({flag(kForecastEnabled, true)}));
        // The forecast gets a series of its own beside the measured one, and its index is kept in
        // a separate property.
        EXPECT_EQ(liveSeries(), before + 2);
        EXPECT_EQ(shown(encode(check, {kTsdbForecast}), kTsdbForecast),
                  std::to_string(port.createdSeries.back()));
    } else {
        EXPECT_EQ(refusalOfUpdate(check, values({flag(kForecastEnabled, true)})),
                  "7 Attempted update of unknown property \"forecastEnabled\"");
    }
    update(check, values({flag(kActive, false)}));
    // Deactivating gives up every series of the check, so a row with a forecast drops from before
    // + 2 straight back to before.
    EXPECT_EQ(liveSeries(), before);
    EXPECT_EQ(shown(encode(check, {kTsdbIndex}), kTsdbIndex), kNoSeries);
}

INSTANTIATE_TEST_SUITE_P(Snmp, SnmpCheckSeries,
                         ::testing::Values(SeriesCase{"number", "ifInOctets", 1, true},
                                           SeriesCase{"states", "ifOperStatus", 2, false},
                                           SeriesCase{"time", "sysUpTime", 3, false}),
                         testnames::ByLabel());

// Resolves the id afresh each time, so a deleted object is seen as gone.
bool exists(NodeId id) { return bool(tqlengine::resolveId(mdb::toId(id))); }

struct DeleteCase {
    const char* label;
    // The queue the request is taken to come from; -1 means that there is no sender.
    queues::queue_t sender;
    bool active;
    bool deleted;
};

class SnmpCheckDeletes : public ::testing::TestWithParam<DeleteCase> {
  protected:
    // Also resets the sender when the body ends early, so that it cannot decide over deletes in a
    // later test.
    void TearDown() override { dbcache::setRequestSender(-1); }
};

TEST_P(SnmpCheckDeletes, AreCarriedOutOnlyForTheirOwners) {
    const DeleteCase& c = GetParam();
    SnmpNode world = openSnmpNode();
    const size_t before = liveSeries();
    NodeId check = checkOn(world, "ifInOctets", values({flag(kActive, c.active)}));
    // The delete is given the version the check has now, read after the create and before the
    // sender is set.
    const tql::version_t version = handlerOf(check)->tqlVersion();
    dbcache::setRequestSender(c.sender);
    // A delete that is not carried out raises no error, so the caller cannot tell from the call;
    // the outcome has to be read from the check.
    EXPECT_NO_THROW(tqlengine::deleteById(mdb::toId(check), version, {11, 999999}, 0));
    dbcache::setRequestSender(-1);
    // Holds for both outcomes: a check that stays loses its series just like one that is deleted.
    EXPECT_EQ(liveSeries(), before);
    // Must end the test on a mismatch, because encoding a check that no longer exists would make
    // no sense.
    ASSERT_EQ(exists(check), !c.deleted);
    if (!c.deleted) {
        // What remains of a delete that was not carried out: the check is still there but
        // inactive, even when it was active before.
        EXPECT_EQ(shown(encode(check, {kActive}), kActive), "false");
    }
}

// Senders 7, 18 and 19 have their deletes carried out, whether the check is active or not; 4, 5
// and a missing sender only deactivate it.
INSTANTIATE_TEST_SUITE_P(Snmp, SnmpCheckDeletes,
                         ::testing::Values(DeleteCase{"user of an active check", 4, true, false},
                                           DeleteCase{"user of an inactive check", 4, false, false},
                                           DeleteCase{"no sender", -1, true, false},
                                           DeleteCase{"alarm server", 5, false, false},
                                           DeleteCase{"SNMP checker", 7, true, true},
                                           DeleteCase{"grid master", 18, false, true},
                                           DeleteCase{"grid satellite", 19, true, true}),
                         testnames::ByLabel());

}  // namespace
}  // namespace schematest
