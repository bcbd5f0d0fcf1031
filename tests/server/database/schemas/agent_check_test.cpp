// Agent checks: the subtype each check type gives, their names and state
// labels, the order of their thresholds, and what activation, deactivation
// and deletion do to their series, their state and the node's agent.
#include <gtest/gtest.h>

#include <string>

#include "common/class_names.h"
#include "common/units.h"
#include "server/database/dbcache/check_states.h"
#include "server/database/dbcache/enumerations.h"
#include "server/database/dbcache/standard_layouts.h"
#include "server/database/tqlengine/update_watcher.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/schemas/check_parents.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {
namespace {

constexpr uint32_t kIsContinuous = 68;
constexpr uint32_t kForecastEnabled = 400;
constexpr uint32_t kFrequency = 501;
constexpr uint32_t kActive = 502;
constexpr uint32_t kWarnIfAbove = 510;
constexpr uint32_t kAlertIfAbove = 511;
constexpr uint32_t kCheckType = 513;
constexpr uint32_t kWarnIfBelow = 515;
constexpr uint32_t kAgentId = 520;
constexpr uint32_t kDescriptionGood = 521;
constexpr uint32_t kNoStates = 525;
constexpr uint32_t kExecuteAction = 528;
constexpr uint32_t kFire = 529;
constexpr uint32_t kAcknowledgeAlerts = 536;
constexpr uint32_t kSeparatorRegex = 539;
constexpr uint32_t kSeparatorInclusion = 540;
constexpr uint32_t kRangeMin = 548;
constexpr uint32_t kRangeMax = 549;
constexpr uint32_t kWarnIfAbovePct = 550;
constexpr uint32_t kStateColors = 554;
constexpr uint32_t kParasitePattern = 558;
constexpr uint32_t kSupportsMultiCheck = 560;
constexpr uint32_t kPlotMin = 326;
constexpr uint32_t kPlotMax = 327;
constexpr uint32_t kPreferredBinary = 3011;
constexpr uint32_t kLabel = 2100;
constexpr uint32_t kUnit = 2300;
constexpr uint32_t kTsdbIndex = 2600;
constexpr uint32_t kTsdbForecast = 2602;
// The first of a row of ids: the action of state n is kStateAction + n, and its label is
// kStateLabel + n.
constexpr uint32_t kStateAction = 2700;
constexpr uint32_t kStateLabel = 2800;
constexpr uint32_t kAgentType = 0x10012;
constexpr uint32_t kStateActionType = 0x10002;

tql::property_ptr real(uint32_t id, double value) {
    return tql::property_real_t::create(id, value);
}

// A unit travels as a blob made by units::Unit, not as its text.
tql::property_ptr unit(const std::string& text) {
    std::string blob = units::Unit(text).toBlob();
    return tql::property_blob_t::create(kUnit, tql::blob_t(blob.begin(), blob.end()));
}

// A new check; the measurements and uptime checks need their unit.
tql::property_vector check(const std::string& agentId, uint32_t type, bool active = false) {
    // The agent id serves as the name too, so a test can find either in the labels.
    tql::property_vector v =
        values({text(kAgentId, agentId), text(kName, agentId),
                enumeration(kCheckType, type, kAgentType), flag(kActive, active)});
    // The unit has to stay the last property: a test swaps it for another through back().
    if (type == 0 || type == 4 || type == 7) v.push_back(unit("ms"));
    return v;
}

// The series the fake kelvun-tsdb holds: made and not deleted.
size_t liveSeries() {
    // Deletions are recorded in two lists, and both must be taken off. Tests compare the result
    // with a count taken earlier in the same test, never with a fixed number.
    const dbtest::FakeServerPort& port = dbtest::serverPort();
    return port.createdSeries.size() - port.syncDeletedSeries.size() - port.deletedSeries.size();
}

// Gives -1 for a check without an entry in the state index, which none of the expected states
// equals.
int32_t stateOf(NodeId id) {
    auto at = dbcache::state_index().find(mdb::toId(id));
    return at == dbcache::state_index().end() ? -1 : at->second->second.state;
}

void remove(NodeId id) {
    // No reference may be held across the delete, which destroys the handler.
    const tql::version_t version = handlerOf(id)->tqlVersion();
    tqlengine::deleteById(mdb::toId(id), version, {11, 999999}, 0);
}

bool exists(NodeId id) { return bool(tqlengine::resolveId(mdb::toId(id))); }

class AgentCheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        p_ = openCheckParents();
        tsdb::time_series_layout_t continuous;
        // One level of 100 entries serves for continuous and uptime series alike. The tests here
        // count series and do not look at their shape.
        continuous.data_type = 1;
        continuous.levels.push_back({});
        continuous.levels.back().entries = 100;
        dbcache::standardLayouts().continuous = continuous;
        dbcache::standardLayouts().uptime = continuous;
        // The group most checks are created in. Its label G is the first part of their long
        // labels.
        group_ = agentGroup(p_, kNoGroup, "g", "G");
    }
    CheckParents p_;
    NodeId group_;
};

struct SubtypeCase {
    uint32_t type;
    int32_t subtype;
};

// Walks through the types 0 to 15, then the first number beyond them, both from a client and from
// stored data. At the end it sets type 9 in a forward group against type 9 directly in the log
// group.
TEST_F(AgentCheckTest, TakesItsSubtypeFromItsTypeAndForGroupedLogsFromItsGroup) {
    const SubtypeCase cases[] = {{0, 0},  {1, 2},  {2, 2},  {3, 2}, {4, 6},  {5, 2},
                                 {6, 2},  {7, 1},  {8, 3},  {9, 4}, {10, 2}, {11, 2},
                                 {12, 2}, {13, 2}, {14, 2}, {15, 2}};
    for (const SubtypeCase& c : cases) {
        SCOPED_TRACE(c.type);
        // The agent id is the key within the group, so each type needs its own.
        NodeId id = create(group_, classid::Check, check("t" + std::to_string(c.type), c.type));
        EXPECT_EQ(objectOf(handlerOf(id)).subtype(), c.subtype);
    }
    EXPECT_EQ(refusalOfCreate(group_, classid::Check, check("t16", 16)),
              "10 Invalid value for property checkType");
    // A type beyond the table met in stored data fails the request, not the
    // server.
    NodeId stored = dbtest::freshId();
    // Stores the record directly, since a create with type 16 has just been refused.
    dbtest::Record(stored, group_, 11)
        .text(kAgentId, "t16")
        .text(kName, "t16")
        .value(std::make_unique<mdb::PropertyEnum<dbms::agent_type_t>>(kCheckType,
                                                                       dbms::agent_type_t(16)))
        .store();
    // Stays none if the encoding does not throw, and the comparison below then fails.
    std::string failure = "none";
    try {
        encode(stored, {kSiblingName});
    } catch (const errors::tql& e) {
        failure = std::to_string(e.code()) + " " + e.text();
    }
    EXPECT_EQ(failure, "14 AgentCheckSchema::getSubtype invariant");

    NodeId log = agentGroup(p_, kNoGroup, "log", "Logs");
    NodeId forward = agentGroup(p_, log, "/forward", "Forwarded");
    NodeId forwarded = create(forward, classid::Check, check("f", 9));
    // The same type 9 gives 5 here and 4 for the check directly below the log group: the parent
    // decides, not the properties given.
    EXPECT_EQ(objectOf(handlerOf(forwarded)).subtype(), 5);
    tql::property_map f = encodeAll(forwarded);
    EXPECT_EQ(shown(f, kParasitePattern), "'.*'");
    // A forwarded log has no frequency at all, while the plain log check below starts with 30.
    EXPECT_EQ(shown(f, kFrequency), "absent");
    EXPECT_EQ(shown(f, kAcknowledgeAlerts), "true");
    NodeId plain = create(log, classid::Check, check("l", 9));
    tql::property_map l = encodeAll(plain);
    EXPECT_EQ(objectOf(handlerOf(plain)).subtype(), 4);
    // The default separator, a line end with or without a carriage return, is set for the plain
    // log check although the create did not give it.
    EXPECT_EQ(shown(l, kSeparatorRegex), "\\r?\\n");
    EXPECT_EQ(shown(l, kSeparatorInclusion), "enum(65560, 2)");
    EXPECT_EQ(shown(l, kFrequency), "30");
    EXPECT_EQ(shown(l, kStateLabel), "absent");
}

TEST_F(AgentCheckTest, StartsInactiveWithItsDefaultsAndBoundsItsFrequency) {
    NodeId id = create(group_, classid::Check, check("cpu", 0));
    tql::property_map all = encodeAll(id);
    EXPECT_EQ(shown(all, kActive), "false");
    EXPECT_EQ(shown(all, kFrequency), "30");
    EXPECT_EQ(shown(all, kIsContinuous), "true");
    EXPECT_EQ(shown(all, kSupportsMultiCheck), "true");
    EXPECT_EQ(flagsOf(all, kIsContinuous), 0xa0000u);
    // The range is 1 to 86400, both included; the values just outside it are tried first. Only the
    // code of the refusal is compared, so its text may change.
    EXPECT_EQ(refusalOfUpdate(id, values({number(kFrequency, 0)})).substr(0, 3), "10 ");
    EXPECT_EQ(refusalOfUpdate(id, values({number(kFrequency, 86401)})).substr(0, 3), "10 ");
    EXPECT_EQ(refusalOfUpdate(id, values({number(kFrequency, 86400)})), "none");
    // A different type does not help: the agent id alone decides whether two checks of a group are
    // the same.
    EXPECT_EQ(refusalOfCreate(group_, classid::Check, check("cpu", 7)),
              "4 EXISTS{" + idText(id) + "} Duplicate value given for primary key");
    tql::property_vector sameName = check("cpu2", 0);
    sameName.push_back(text(kName, "cpu"));
    // The name is not part of the key, so two checks of one group may share it.
    EXPECT_EQ(refusalOfCreate(group_, classid::Check, sameName), "none");

    EXPECT_EQ(shown(all, kPreferredBinary), "absent") << "milliseconds are no data";
    tql::property_vector rate = check("rate", 7);
    // Replaces the milliseconds check() put last. With an amount of data in the unit the property
    // exists and is null, where it was absent before.
    rate.back() = unit("kB/s");
    EXPECT_EQ(shown(encodeAll(create(group_, classid::Check, rate)), kPreferredBinary), "(null)");

    tql::select_node_t step;
    step.class_ = classid::CheckSummary;
    // The summary is not created by the test; the check offers it as its one child of that class.
    tqlengine::TqlObjectHandlerList children;
    handlerOf(id)->tqlChildrenHandlres(children, step);
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0]->classNumber(), classid::CheckSummary);

    NodeId action = create(group_, classid::Check, check("act", 8));
    tql::property_map a = encodeAll(action);
    EXPECT_EQ(shown(a, kSupportsMultiCheck), "false");
    EXPECT_EQ(shown(a, kIsContinuous), "false");
}

TEST_F(AgentCheckTest, NamesItselfByTheGroupsAboveAndItsLabel) {
    NodeId a = agentGroup(p_, group_, "a", "A");
    NodeId b = agentGroup(p_, a, "b", "B");
    NodeId cpu = create(b, classid::Check, check("cpu", 0));
    tql::property_map names = encode(cpu, {kSiblingName, kTreeLabel, kLongLabel});
    EXPECT_EQ(shown(names, kSiblingName), "cpu");
    EXPECT_EQ(shown(names, kTreeLabel), "cpu");
    // The labels of the groups from the top down, then the name of the check. Once a label is set
    // it goes in front, and the old text moves into parentheses.
    EXPECT_EQ(shown(names, kLongLabel), "G - A - B for cpu");
    update(cpu, values({text(kLabel, "Load")}));
    names = encode(cpu, {kTreeLabel, kLongLabel});
    EXPECT_EQ(shown(names, kTreeLabel), "Load (cpu)");
    EXPECT_EQ(shown(names, kLongLabel), "Load (G - A - B for cpu)");

    // A group's own format holds for the checks below it; one that cannot
    // be applied leaves the name, and the failure is logged.
    update(a, values({text(602, "%0r@%0l")}));
    EXPECT_EQ(shown(encode(cpu, {kLongLabel}), kLongLabel), "Load (cpu@G)");
    // Index 5 is beyond the four arguments, so the format cannot be applied. What remains is the
    // bare name, without even the label Load.
    update(a, values({text(602, "%5l")}));
    // Started just before the encoding, so that the one line expected can only come from it.
    dbtest::LogCapture log;
    EXPECT_EQ(shown(encode(cpu, {kLongLabel}), kLongLabel), "cpu");
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first,
              "AgentCheck format \"%5l\" with arguments \"G\", \"A\", \"B\", \"cpu\": "
              "Index out of bounds");
}

// A label of 1024 bytes (the most a client's message carries) before the
// group names and the check's name: the labels are cut to that bound.
TEST_F(AgentCheckTest, CutsTheLabelsMadeOfALabelAtTheBoundToTheProtocolsBound) {
    NodeId cpu = create(group_, classid::Check, check("cpu", 0));
    // The single byte makes the length come out exactly: 1 + 341 * 3 = 1024, with the last
    // character whole. The labels then have no room for anything behind it.
    std::string label = "a";
    while (label.size() + 3 <= 1024) label += "\xE2\x82\xAC";
    update(cpu, values({text(kLabel, label)}));
    tql::property_map names = encode(cpu, {kTreeLabel, kLongLabel});
    for (uint32_t id : {kTreeLabel, kLongLabel}) {
        SCOPED_TRACE(id);
        const std::string got = shown(names, id);
        EXPECT_EQ(got, label);
    }
    label.resize(label.size() - 3);  // 1021 bytes: " (c" still fits
    update(cpu, values({text(kLabel, label)}));
    names = encode(cpu, {kTreeLabel});
    // Three bytes are free, and they take the first three of " (cpu)".
    EXPECT_EQ(shown(names, kTreeLabel), label + " (c");
}

TEST_F(AgentCheckTest, ListsTheStateLabelsAndColoursOfItsType) {
    NodeId raid = create(group_, classid::Check, check("raid", 2));
    // One letter for each state position, four for this type, including position 1, which has no
    // name.
    EXPECT_EQ(shown(encode(raid, {kStateColors}), kStateColors), "gggg") << "all Good at first";
    // Action 1 shows as y and action 2 as r; the positions left alone stay g.
    update(raid, values({enumeration(kStateAction + 2, 1, kStateActionType),
                         enumeration(kStateAction + 3, 2, kStateActionType)}));
    tql::property_map all = encodeAll(raid);
    EXPECT_EQ(shown(all, kStateLabel), "Array ok");
    // A gap in the states has an empty label, while a position behind the last state has no label
    // property at all.
    EXPECT_EQ(shown(all, kStateLabel + 1), "");
    EXPECT_EQ(shown(all, kStateLabel + 2), "Running degraded");
    EXPECT_EQ(shown(all, kStateLabel + 3), "Failed");
    EXPECT_EQ(shown(all, kStateLabel + 4), "absent");
    EXPECT_EQ(shown(all, kNoStates), "4");
    EXPECT_EQ(shown(all, kStateColors), "ggyr");
    EXPECT_EQ(shown(all, kStateAction + 1), "absent") << "position 1 names no state";
    EXPECT_EQ(shown(all, kStateAction + 4), "absent");

    NodeId log = create(group_, classid::Check, check("log", 6));
    tql::property_map l = encodeAll(log);
    EXPECT_EQ(shown(l, kStateAction), "absent");
    // A type without states reports zero of them and has no action properties either.
    EXPECT_EQ(shown(l, kNoStates), "0");

    // A record without state actions of its own shows none set.
    NodeId old = dbtest::freshId();
    dbtest::Record(old, group_, 11)
        .text(kAgentId, "old")
        .text(kName, "old")
        .value(std::make_unique<mdb::PropertyEnum<dbms::agent_type_t>>(kCheckType,
                                                                       dbms::agent_type_t(11)))
        .store();
    tql::property_map o = encode(old, {kStateColors, kNoStates, kStateLabel + 2});
    EXPECT_EQ(shown(o, kStateColors), "...");
    EXPECT_EQ(shown(o, kNoStates), "3");
    EXPECT_EQ(shown(o, kStateLabel + 2), "Not present");
}

struct ThresholdStep {
    const char* label;
    tql::property_vector given;
    std::string refusal;
};

// The steps are applied to one check in turn, so each builds on what the accepted ones before it
// have set.
TEST_F(AgentCheckTest, RefusesThresholdsOutOfOrder) {
    NodeId id = create(group_, classid::Check, check("temp", 7));
    const ThresholdStep steps[] = {
        {"a percent range",
         values({real(kRangeMin, 0), real(kRangeMax, 200), real(kWarnIfAbovePct, 50)}), "none"},
        {"alert below the effective warning", values({real(kAlertIfAbove, 90)}),
         "10 Cannot set 'alert if above (pct)' lower or equal to 'warn if above (pct)"},
        {"alert equal to it", values({real(kAlertIfAbove, 100)}),
         "10 Cannot set 'alert if above (pct)' lower or equal to 'warn if above (pct)"},
        {"alert above it", values({real(kAlertIfAbove, 101)}), "none"},
        {"both of a twin", values({real(kWarnIfAbove, 5)}),
         "10 Cannot set both warnIfAbove and warnIfAbovePct"},
        {"a warning below above the alert", values({real(kWarnIfBelow, 150)}),
         "10 Cannot set 'alert if above (pct)' lower or equal to 'warn if below (pct)"},
        {"plot max over min", values({real(kPlotMin, 10), real(kPlotMax, 50)}), "none"},
    };
    for (const ThresholdStep& s : steps) {
        SCOPED_TRACE(s.label);
        EXPECT_EQ(refusalOfUpdate(id, s.given), s.refusal);
    }
    // The steps refused after 101 was accepted must not have changed it.
    EXPECT_EQ(shown(encode(id, {kAlertIfAbove}), kAlertIfAbove), "101.000000");
    EXPECT_EQ(refusalOfUpdate(id, values({real(kPlotMin, 10), real(kPlotMax, 10)})),
              "10 Plot max must be greater than min value");

    NodeId integer = create(group_, classid::Check, check("int", 0));
    // An alert at 1 passes beside a warning of 50 percent: without a range the percentage cannot
    // be turned into a value, so there is nothing to compare.
    EXPECT_EQ(refusalOfUpdate(integer, values({real(kWarnIfAbovePct, 50), real(kAlertIfAbove, 1)})),
              "none")
        << "a percent without its range has no effective value";
    EXPECT_EQ(refusalOfUpdate(integer, values({real(kPlotMin, 10), real(kPlotMax, 5)})),
              "10 Plot max must be greater than min value");
    NodeId uptime = create(group_, classid::Check, check("up", 4));
    // A check of type 4 does not know the percentage at all, so the update fails as one of an
    // unknown property and not on the order.
    EXPECT_EQ(refusalOfUpdate(uptime, values({real(kWarnIfAbovePct, 50)})),
              "7 Attempted update of unknown property \"warnIfAbovePct\"");
}

TEST_F(AgentCheckTest, ActivationAllocatesAndDeactivationFreesItsSeries) {
    dbtest::FakeServerPort& port = dbtest::serverPort();
    // The port also holds series of earlier steps, so the test works with differences.
    const size_t before = liveSeries();
    NodeId id = create(group_, classid::Check, check("cpu", 0, true));
    EXPECT_EQ(liveSeries(), before + 1);
    // The check stores the number of the series just made, which ties the allocation to this node.
    EXPECT_EQ(shown(encode(id, {kTsdbIndex}), kTsdbIndex),
              std::to_string(port.createdSeries.back()));
    EXPECT_TRUE(takeReconfigRequest(p_)) << "created active";

    update(id, values({flag(kForecastEnabled, true)}));
    // The forecast has a series of its own next to that of the measurements, and deactivating the
    // check must free both.
    EXPECT_EQ(liveSeries(), before + 2);
    EXPECT_EQ(shown(encode(id, {kTsdbForecast}), kTsdbForecast),
              std::to_string(port.createdSeries.back()));
    EXPECT_TRUE(takeReconfigRequest(p_)) << "an active check's change";

    // Puts the check into state 3 first, so that the return to 1 can be seen.
    dbcache::put_check_stat(mdb::toId(id), 3, false);
    update(id, values({flag(kActive, false)}));
    EXPECT_EQ(liveSeries(), before);
    // 2^32 - 1, the largest 32-bit number, marks a check that has no series.
    EXPECT_EQ(shown(encode(id, {kTsdbIndex}), kTsdbIndex), "4294967295");
    EXPECT_EQ(stateOf(id), 1) << "the state starts afresh";
    EXPECT_TRUE(takeReconfigRequest(p_)) << "deactivated";

    update(id, values({text(kDescriptionGood, "fine")}));
    // False also shows that taking a request clears it: the one left by the deactivation was taken
    // just before.
    EXPECT_FALSE(takeReconfigRequest(p_)) << "an inactive check's change";
    NodeId quiet = create(group_, classid::Check, check("quiet", 0));
    EXPECT_FALSE(takeReconfigRequest(p_)) << "created inactive";
    EXPECT_EQ(liveSeries(), before);
    // State 0 differs from the starting state 1, so activation has something to reset and a notice
    // to send.
    dbcache::put_check_stat(mdb::toId(quiet), 0, false);
    const size_t notices = port.alarmNotices.size();
    update(quiet, values({flag(kActive, true)}));
    EXPECT_EQ(liveSeries(), before + 1);
    EXPECT_EQ(stateOf(quiet), 1);
    EXPECT_EQ(port.alarmNotices.size(), notices + 1) << "the reset is told";
    EXPECT_TRUE(takeReconfigRequest(p_)) << "activated";
}

TEST_F(AgentCheckTest, AnActionHasNoSeriesAndFiresWhenTold) {
    const size_t before = liveSeries();
    NodeId action = create(group_, classid::Check, check("restart", 8, true));
    // Although it is created active, an action measures nothing and gets no series.
    EXPECT_EQ(liveSeries(), before);
    EXPECT_EQ(shown(encode(action, {kFire}), kFire), "false");
    // The order to execute is written to one property and read back from another, which was false
    // until then.
    update(action, values({flag(kExecuteAction, true)}));
    EXPECT_EQ(shown(encode(action, {kFire}), kFire), "true");
}

TEST_F(AgentCheckTest, DeletingAnActiveCheckDeactivatesItAndASecondDeleteRemovesIt) {
    const size_t before = liveSeries();
    NodeId id = create(group_, classid::Check, check("cpu", 0, true));
    // Takes the request the creation left, so that the one expected below can only come from the
    // delete.
    takeReconfigRequest(p_);
    EXPECT_NO_THROW(remove(id));
    // Ends the test if the check is gone, as the encoding that follows needs it.
    ASSERT_TRUE(exists(id));
    EXPECT_EQ(shown(encode(id, {kActive}), kActive), "false");
    EXPECT_EQ(liveSeries(), before);
    EXPECT_TRUE(takeReconfigRequest(p_));
    // The check is inactive now, so this delete removes the node itself.
    remove(id);
    EXPECT_FALSE(exists(id));

    NodeId log = agentGroup(p_, kNoGroup, "log", "Logs");
    NodeId forward = agentGroup(p_, log, "/forward", "Forwarded");
    // Created active like the first check, yet one delete is enough here: the parent group makes
    // the difference.
    NodeId forwarded = create(forward, classid::Check, check("f", 9, true));
    remove(forwarded);
    EXPECT_FALSE(exists(forwarded)) << "the forward group deletes at once";
}

}  // namespace
}  // namespace schematest
