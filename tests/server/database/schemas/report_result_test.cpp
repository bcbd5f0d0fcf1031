// The results of a generated report: one order among the ordered items of
// a parent whatever their class, the items that need an order, the
// sibling names, the graph's value rules, the colours older graphs keep
// under their unit, and the data type of a graph's series, given or
// described by the time-series server (answering, refusing, silent).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/units.h"
#include "server/database/dbcache/enumerations.h"
#include "server/database/dbcache/property_kinds.h"
#include "tests/param_names.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {
namespace {

// Property ids up to kAlertIfBelow. The last three constants are node types, needed where a test
// stores a record directly instead of creating it by class id.
constexpr uint32_t kOrder = 2200;
constexpr uint32_t kText = 1700;
constexpr uint32_t kDataType = 313;
constexpr uint32_t kUnit = 2300;
constexpr uint32_t kStateColors = 554;
constexpr uint32_t kTsdbIndex = 2600;
constexpr uint32_t kTsdbIncident = 2601;
constexpr uint32_t kPlotMin = 326;
constexpr uint32_t kPlotMax = 327;
constexpr uint32_t kWarnIfAbove = 510;
constexpr uint32_t kAlertIfAbove = 511;
constexpr uint32_t kWarnIfBelow = 515;
constexpr uint32_t kAlertIfBelow = 516;
constexpr int32_t kGraphType = 30;
constexpr int32_t kLogType = 31;
constexpr int32_t kResultType = 8;

tql::property_ptr real(uint32_t id, double value) {
    return tql::property_real_t::create(id, value);
}

// Builds the value a request carries for a unit: the text is parsed to a Unit and sent as that
// unit's blob, not as text. Older records may hold the bare text instead, which a test below
// reads.
tql::property_ptr unit(uint32_t id, const std::string& text) {
    const std::string blob = units::Unit(text).toBlob();
    return tql::property_blob_t::create(id, tql::blob_t(blob.begin(), blob.end()));
}

// A report instance below a report of the caller's domain.
NodeId makeInstance(NodeId domain) {
    // The report gets a fresh name, so several instances can be made below one domain without
    // their reports colliding.
    NodeId report = create(domain, classid::Report,
                           values({text(kName, freshName("report")), enumeration(500, 1, 0x1001E),
                                   enumeration(320, 0, 0x10011)}));
    // The report is named twice, as the parent of the instance and as the object in property 304.
    return create(report, classid::ReportInstance,
                  values({date(320, 1), text(kName, "run"), object(304, report), date(305, 0),
                          date(306, 1), date(328, 5)}));
}

// Gives no order, so the folder takes the default 0. A second call for the same instance would be
// refused as a duplicate key, so call it once for each instance.
NodeId makeFolder(NodeId instance) {
    return create(instance, classid::ReportResultFolder,
                  values({enumeration(340, 0, 0x10015), text(kName, "f")}));
}

// Creates an item with a given order and whatever else its class needs: a text has no name, a row
// needs its text and a folder its enumeration 340. The name is the same "item" each time, so
// siblings made here differ by order alone.
NodeId item(NodeId parent, uint32_t tqlClass, uint32_t order) {
    tql::property_vector given = values({number(kOrder, order)});
    if (tqlClass != classid::ReportText) given.push_back(text(kName, "item"));
    if (tqlClass == classid::ReportResultRow) given.push_back(text(kText, "t"));
    if (tqlClass == classid::ReportResultFolder) given.push_back(enumeration(340, 0, 0x10015));
    return create(parent, tqlClass, std::move(given));
}

TEST(ReportResultItems, ShareOneOrderBelowAParentWhateverTheirClass) {
    NodeId instance = makeInstance(openSchemaWorld());
    NodeId folder = makeFolder(instance);
    // Holds order 3 in this folder. The graph and the log tried next have other classes and other
    // names, and are still refused with the id of this row.
    NodeId row = item(folder, classid::ReportResultRow, 3);
    const std::string taken = "4 EXISTS{" + idText(row) + "} Duplicate value given for primary key";
    EXPECT_EQ(refusalOfCreate(folder, classid::ReportResultGraph,
                              values({number(kOrder, 3), text(kName, "g")})),
              taken);
    EXPECT_EQ(refusalOfCreate(folder, classid::ReportResultLog,
                              values({number(kOrder, 3), text(kName, "l")})),
              taken);
    // Order 4 is free, so the graph can be created. Moving it to 3 by an update then meets the
    // same refusal as creating it there.
    NodeId graph = item(folder, classid::ReportResultGraph, 4);
    EXPECT_EQ(refusalOfUpdate(graph, values({number(kOrder, 3)})), taken);
    // Below the instance: its folders and its texts.
    NodeId text3 = item(instance, classid::ReportText, 3);
    // Order 3 was free below the instance although the row has it in the folder, since orders are
    // counted for each parent. Now the text holds it, and a folder can't have it.
    EXPECT_EQ(refusalOfCreate(
                  instance, classid::ReportResultFolder,
                  values({number(kOrder, 3), enumeration(340, 0, 0x10015), text(kName, "f3")})),
              "4 EXISTS{" + idText(text3) + "} Duplicate value given for primary key");
    // A folder's default order is 0, the first one's.
    EXPECT_EQ(refusalOfCreate(instance, classid::ReportResultFolder,
                              values({enumeration(340, 0, 0x10015), text(kName, "again")})),
              "4 EXISTS{" + idText(folder) + "} Duplicate value given for primary key");
    // Plain results are keyed by their name alone.
    NodeId result =
        create(instance, classid::ReportResult,
               values({text(kName, "3"), text(kText, ""), integer(kDataType, 0), number(314, 0),
                       unit(kUnit, "ms"), enumeration(513, 0, 0x10012), object(341, instance)}));
    // The name "3" is accepted beside the text whose order is 3, so a plain result does not take
    // part in the shared order.
    EXPECT_EQ(shown(encode(result, {kSiblingName}), kSiblingName), "3");
}

struct OrderCase {
    const char* label;
    uint32_t tqlClass;
    // The refusal of one created without an order; its sibling name with
    // order 7.
    const char* refusal;
};

class OrderedItems : public ::testing::TestWithParam<OrderCase> {};

TEST_P(OrderedItems, NeedAnOrderAndAreNamedByIt) {
    const OrderCase& c = GetParam();
    NodeId instance = makeInstance(openSchemaWorld());
    // Texts lie directly below the instance, the other classes below a folder. For the folder case
    // this makes a folder inside a folder.
    NodeId parent = c.tqlClass == classid::ReportText ? instance : makeFolder(instance);
    // Holds everything the class needs except the order, so that a refusal can be put down to the
    // missing order.
    tql::property_vector unordered;
    if (c.tqlClass != classid::ReportText) unordered.push_back(text(kName, "x"));
    if (c.tqlClass == classid::ReportResultRow) unordered.push_back(text(kText, "t"));
    if (c.tqlClass == classid::ReportResultFolder)
        unordered.push_back(enumeration(340, 0, 0x10015));
    // The folder is the one class that passes, with the default order 0. It is free here because
    // the parent is new and empty.
    EXPECT_EQ(refusalOfCreate(parent, c.tqlClass, unordered), c.refusal);
    NodeId seven = item(parent, c.tqlClass, 7);
    tql::property_map names = encode(seven, {kSiblingName});
    // A graph shows its own name "item" as sibling name, the other four classes their order.
    EXPECT_EQ(shown(names, kSiblingName), c.tqlClass == classid::ReportResultGraph ? "item" : "7");
    EXPECT_EQ(flagsOf(names, kSiblingName), 0x80000u);
}

INSTANTIATE_TEST_SUITE_P(
    ReportResult, OrderedItems,
    ::testing::Values(
        OrderCase{"folder", classid::ReportResultFolder, "none"},
        OrderCase{"row", classid::ReportResultRow, "10 Null given for property order"},
        OrderCase{"graph", classid::ReportResultGraph, "10 Null given for property order"},
        OrderCase{"log", classid::ReportResultLog, "10 Null given for property order"},
        OrderCase{"text", classid::ReportText, "10 Null given for property order"}),
    [](const auto& info) { return testnames::fromLabel(info.param.label); });

// Both records are stored directly and each lacks the property its sibling name is taken from: the
// row has a name but no order, the result a text but no name. Reading gives an empty string, not a
// failure.
TEST(ReportResultItems, NameAStoredItemWithoutOrderOrNameEmpty) {
    NodeId instance = makeInstance(openSchemaWorld());
    NodeId folder = makeFolder(instance);
    NodeId row = dbtest::freshId();
    dbtest::Record(row, folder, 29).text(kName, "r").store();
    EXPECT_EQ(shown(encode(row, {kSiblingName}), kSiblingName), "");
    NodeId result = dbtest::freshId();
    dbtest::Record(result, instance, kResultType).text(kText, "t").store();
    EXPECT_EQ(shown(encode(result, {kSiblingName}), kSiblingName), "");
}

// The bounds to give a new graph, as pairs of property id and value, and the refusal expected,
// "none" if the graph is accepted.
struct RuleCase {
    const char* label;
    std::vector<std::pair<uint32_t, double>> given;
    const char* refusal;
};

class GraphRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(GraphRules, OrderTheBoundsOfAGraph) {
    NodeId folder = makeFolder(makeInstance(openSchemaWorld()));
    // The order and the name are what a graph needs in any case, so the bounds added next decide
    // the outcome.
    tql::property_vector given = values({number(kOrder, 1), text(kName, "g")});
    for (auto [id, value] : GetParam().given) given.push_back(real(id, value));
    EXPECT_EQ(refusalOfCreate(folder, classid::ReportResultGraph, given), GetParam().refusal);
}

// A rule applies when both of its bounds are given: a lone plot min or a lone alert passes. Equal
// bounds are refused too, as 10 and 10 for the plot range or 5 and 5 for alert above and warn
// below. The last case shows the full order: alert above 90, warn above 80, warn below 20, alert
// below 10, with the plot range apart from it.
INSTANTIATE_TEST_SUITE_P(
    ReportResultGraph, GraphRules,
    ::testing::Values(RuleCase{"plot range empty",
                               {{kPlotMin, 10}, {kPlotMax, 10}},
                               "10 Plot max must be greater than min value"},
                      RuleCase{"plot max missing", {{kPlotMin, 10}}, "none"},
                      RuleCase{
                          "warn below alert", {{kWarnIfAbove, 80}, {kAlertIfAbove, 90}}, "none"},
                      RuleCase{"alert below warn",
                               {{kWarnIfAbove, 90}, {kAlertIfAbove, 80}},
                               "10 'Alert if above' must be greater than 'Warn if above'."},
                      RuleCase{"only alert", {{kAlertIfAbove, 80}}, "none"},
                      RuleCase{"alert above under warn below",
                               {{kAlertIfAbove, 5}, {kWarnIfBelow, 5}},
                               "10 'Alert if above' must be greater than 'Warn if below'."},
                      RuleCase{"alert above under alert below",
                               {{kAlertIfAbove, 1}, {kAlertIfBelow, 2}},
                               "10 'Alert if above' must be greater than 'Alert if below'."},
                      RuleCase{"warn above under warn below",
                               {{kWarnIfAbove, 1}, {kWarnIfBelow, 2}},
                               "10 'Warn if above' must be greater than 'Warn if below'."},
                      RuleCase{"warn above under alert below",
                               {{kWarnIfAbove, 1}, {kAlertIfBelow, 2}},
                               "10 'Warn if above' must be greater than 'Alert if below'."},
                      RuleCase{"warn below under alert below",
                               {{kWarnIfBelow, 1}, {kAlertIfBelow, 2}},
                               "10 'Warn if below' must be greater than 'Alert if below'."},
                      RuleCase{"all in order",
                               {{kAlertIfAbove, 90},
                                {kWarnIfAbove, 80},
                                {kWarnIfBelow, 20},
                                {kAlertIfBelow, 10},
                                {kPlotMin, 0},
                                {kPlotMax, 100}},
                               "none"}),
    [](const auto& info) { return testnames::fromLabel(info.param.label); });

TEST(ReportResultGraph, ReadsColoursAndUnitsOfOlderRecords) {
    NodeId folder = makeFolder(makeInstance(openSchemaWorld()));
    NodeId colours = dbtest::freshId();
    // Written the older way, with the colours under kUnit and nothing under kStateColors. Reading
    // kStateColors must find them there.
    dbtest::Record(colours, folder, kGraphType)
        .unsignedValue(kOrder, 1)
        .text(kName, "old")
        .text(kUnit, "rrg")
        .store();
    EXPECT_EQ(shown(encode(colours, {kStateColors}), kStateColors), "rrg");
    NodeId own = dbtest::freshId();
    // A record with its own kStateColors gives that value, with no unit needed.
    dbtest::Record(own, folder, kGraphType)
        .unsignedValue(kOrder, 2)
        .text(kName, "new")
        .text(kStateColors, "gyr")
        .store();
    EXPECT_EQ(shown(encode(own, {kStateColors}), kStateColors), "gyr");
    // A unit stored as its text reads as the unit it names.
    NodeId unit = dbtest::freshId();
    // This record is a plain result, not a graph, so its kUnit is a real unit and not a set of
    // colours.
    dbtest::Record(unit, folder, kResultType).text(kName, "u").text(kUnit, "ms").store();
    tql::property_map map = encode(unit, {kUnit});
    // Reading must turn the stored text into a blob property. The cast gives null for another
    // kind, and the check after it stops the test before the pointer is used. The pointer belongs
    // to map, which has to stay alive.
    auto* blob = dynamic_cast<const tql::property_blob_t*>(map.at(kUnit).get());
    ASSERT_NE(blob, nullptr);
    EXPECT_FALSE(blob->is_null);
    EXPECT_FALSE(blob->value.empty());
}

// The data type a graph or log gives for a series, or the failure's text.
std::string dataTypeOf(NodeId id, uint32_t property) {
    // Turning the failure into text lets one string comparison cover both outcomes, and lets the
    // caller go on to restore the fake server.
    try {
        return std::to_string(handlerOf(id)->tsdbGetDataType(property));
    } catch (const error::Exception& e) {
        return e.text();
    }
}

// What the fake server says about the series and the data type expected from it. The dataType "id"
// is a marker for the message that holds the graph's id, which is not known until the test runs.
struct DescribeCase {
    const char* label;
    int32_t layoutKind;  // of series 77; -1: the server refuses, -2: silent
    const char* dataType;
};

class GraphSeries : public ::testing::TestWithParam<DescribeCase> {};

TEST_P(GraphSeries, TakeTheirDataTypeFromTheSeriesLayout) {
    const DescribeCase& c = GetParam();
    NodeId folder = makeFolder(makeInstance(openSchemaWorld()));
    NodeId graph = dbtest::freshId();
    // The graph has a series but no data type of its own, so the type has to come from the
    // server's description of series 77.
    dbtest::Record(graph, folder, kGraphType)
        .unsignedValue(kOrder, 1)
        .text(kName, "g")
        .series(kTsdbIndex, 77)
        .store();
    dbtest::FakeServerPort& tsdb = dbtest::serverPort();
    // For -1 and -2 this entry is set too, but the next two lines make the server refuse or keep
    // silent, so the layout is not what decides.
    tsdb.layouts[77].data_type = c.layoutKind;
    if (c.layoutKind == -1) tsdb.describeFailure = "no such series";
    if (c.layoutKind == -2) tsdb.silent = true;
    // Requests may already be in the list, so the test compares with this count and does not
    // expect an empty list.
    const size_t asked = tsdb.describedSeries.size();
    std::string got = dataTypeOf(graph, kTsdbIndex);
    // Both switches are put back before the checks, because a failed ASSERT leaves the test at
    // once and the fake server would stay refusing or silent for whoever uses it next.
    tsdb.describeFailure.clear();
    tsdb.silent = false;
    // Kind 9 matches no layout, and the message then gives the kind, the schema's name and the id
    // of the graph.
    EXPECT_EQ(got, std::string(c.dataType) == "id" ? "Unknown data type (9) in "
                                                     "ReportResultGraphSchema " +
                                                         idText(graph)
                                                   : std::string(c.dataType));
    // The silent case is left out, so nothing is said there about the recorded request. For the
    // others exactly one request must have gone out. The size is asserted first because back() on
    // an empty list is undefined.
    if (c.layoutKind != -2) {
        ASSERT_EQ(tsdb.describedSeries.size(), asked + 1);
        EXPECT_EQ(tsdb.describedSeries.back(), 77u);
    }
}

// Layout kinds and data types are numbered differently: kind 1 gives 5, kind 2 gives 3 and kind 3
// gives 2. An incident layout is a failure for a graph. The refusal passes on the server's own
// text, and silence ends in a timeout message.
INSTANTIATE_TEST_SUITE_P(
    ReportResultGraph, GraphSeries,
    ::testing::Values(DescribeCase{"continuous", 1, "5"}, DescribeCase{"state", 2, "3"},
                      DescribeCase{"uptime", 3, "2"},
                      DescribeCase{"incident", 4, "Incident in ReportResultGraphSchema"},
                      DescribeCase{"unknown", 9, "id"},
                      DescribeCase{"refused", -1, "no such series"},
                      DescribeCase{"silent", -2, "Timeout waiting for RETURN_DESCRIBE_TIMESERIES"}),
    [](const auto& info) { return testnames::fromLabel(info.param.label); });

TEST(ReportResultGraph, GivesItsOwnDataTypeWithoutAskingAndLogsAreIncidentLogs) {
    NodeId folder = makeFolder(makeInstance(openSchemaWorld()));
    dbtest::FakeServerPort& tsdb = dbtest::serverPort();
    const size_t asked = tsdb.describedSeries.size();
    NodeId graph = dbtest::freshId();
    // Has both a series and a stored data type of 7. The series alone would lead to a request, as
    // in the test above, so the unchanged count shows that the stored type is used first.
    dbtest::Record(graph, folder, kGraphType)
        .unsignedValue(kOrder, 1)
        .text(kName, "g")
        .series(kTsdbIndex, 78)
        .value(std::make_unique<dbcache::StoredSigned>(kDataType, 7))
        .store();
    EXPECT_EQ(dataTypeOf(graph, kTsdbIndex), "7");
    EXPECT_EQ(tsdb.describedSeries.size(), asked);
    NodeId unseries = dbtest::freshId();
    dbtest::Record(unseries, folder, kGraphType).unsignedValue(kOrder, 2).text(kName, "h").store();
    // With neither a data type nor a series there is nothing to ask about, and the failure names
    // the property.
    EXPECT_EQ(dataTypeOf(unseries, kTsdbIndex), "Request of null tsdb property tsdbIndex");
    // Order 3, because the two graphs hold 1 and 2 in this folder. The log is created without a
    // data type or a series and still answers 4.
    NodeId log = item(folder, classid::ReportResultLog, 3);
    EXPECT_EQ(dataTypeOf(log, kTsdbIncident), "4");
    // The count is still the one from the start, so neither the graph without a series nor the log
    // asked the server.
    EXPECT_EQ(tsdb.describedSeries.size(), asked);
}

}  // namespace
}  // namespace schematest
