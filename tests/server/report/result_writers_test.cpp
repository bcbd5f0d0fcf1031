/*
 * Checks which objects and properties the report writers ask the database to create, without a
 * database: a FakeLink keeps the creations in db.created in the order they were made, or refuses
 * them with a status and text set by the test. The tests call a writer and then look up properties
 * by id in what was kept, where a null from find() means that the property was not written.
 * LogCapture collects the log lines written while it exists, for the tests on refused creations
 * and property rows. The order numbers come from a count shared by the whole process, so tests may
 * compare them with each other but not with fixed values.
 */
#include "server/report/result_writers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/class_names.h"
#include "common/errors.h"
#include "fake_link.h"
#include "log_capture.h"

namespace {

using reporttest::Created;
using reporttest::FakeLink;

constexpr uint32_t kName = 51, kOrder = 2200, kOriginNode = 341, kFolderType = 340, kText = 1700,
                   kComment = 524;

// Meant for objects known to carry kOrder, since find() gives null for an absent property.
uint32_t orderOf(const Created& c) {
    uint32_t v = 0;
    c.find(kOrder)->getUint(v);
    return v;
}

TEST(ResultWriters, StoreTheirPropertiesAndOneGrowingOrder) {
    FakeLink db;
    const tql::id_t instance{5, 1};
    const tql::id_t node{4, 9};
    const tql::id_t folder =
        reporter::createResultFolder(db.link, instance, reporter::NRT_Node, "web1", node);
    reporter::createResultRow(db.link, folder, "Label", "text", tql::id_t{});
    reporter::createResultLog(db.link, folder, "log");
    // The text goes under the instance itself, between objects of the folder and those of another
    // report, and still takes the next order number.
    reporter::createReportText(db.link, instance, "<b>x</b>");
    // A second report of the same process continues the count.
    reporter::createResultFolder(db.link, tql::id_t{5, 2}, reporter::NRT_None, "again",
                                 tql::id_t{});
    ASSERT_EQ(db.created.size(), 5u);

    const Created& f = db.created[0];
    EXPECT_EQ(f.class_, classid::ReportResultFolder);
    EXPECT_EQ(f.parent, instance);
    // The text form gives the enum's type first and its value second.
    EXPECT_EQ(f.text(kFolderType), "enum(65557, 1)");
    EXPECT_EQ(f.text(kName), "web1");
    ASSERT_NE(f.find(kOriginNode), nullptr);
    tql::object_ref_t origin;
    f.find(kOriginNode)->getObject(origin);
    EXPECT_EQ(origin.id, node);

    const Created& row = db.created[1];
    EXPECT_EQ(row.class_, classid::ReportResultRow);
    EXPECT_EQ(row.parent, folder);
    EXPECT_EQ(row.text(kText), "text");
    // An empty origin id leaves the property out; no empty reference is stored.
    EXPECT_EQ(row.find(kOriginNode), nullptr);
    EXPECT_EQ(db.created[2].class_, classid::ReportResultLog);
    EXPECT_EQ(db.created[3].class_, classid::ReportText);
    // Markup is stored unchanged, so escaping is left to whoever shows the text.
    EXPECT_EQ(db.created[3].text(kComment), "<b>x</b>");
    EXPECT_EQ(db.created[4].find(kOriginNode), nullptr);

    // Five creations give four steps of exactly one, across different classes and two instances.
    for (std::size_t i = 1; i < db.created.size(); ++i)
        EXPECT_EQ(orderOf(db.created[i]), orderOf(db.created[i - 1]) + 1);
}

// One graph's limits and, for each, whether the writer is expected to store it.
struct LimitCase {
    const char* what;
    double alertAbove, warnAbove, plotMin, plotMax;
    bool alertAboveStored, warnAboveStored, plotMinStored, plotMaxStored;
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A negative number or NaN stands for no limit, while 0 is a value and is stored. A warning needs
// to lie below its alert: 100 under 150 is kept, 150 over 100 and 100 equal to 100 are dropped.
// With no alert to compare with, 150 is kept.
const LimitCase kLimits[] = {
    {"warning beyond its alert", 100, 150, 0, 10, true, false, true, true},
    {"warning below its alert", 150, 100, -5, 10, true, true, false, true},
    {"no alert", -1, 150, kNaN, -0.5, false, true, false, false},
    {"alert as NaN", kNaN, 150, 0, 0, false, true, true, true},
    {"equal thresholds", 100, 100, 1, 2, true, false, true, true},
    {"negative warning", 100, -3, 1, 2, true, false, true, true},
};

TEST(ResultGraph, StoresOnlyLimitsThatMakeSense) {
    for (const LimitCase& c : kLimits) {
        SCOPED_TRACE(c.what);
        FakeLink db;
        reporter::GraphSettings g;
        g.name = "cpu";
        g.alertIfAbove = c.alertAbove;
        g.warnIfAbove = c.warnAbove;
        g.plotMin = c.plotMin;
        g.plotMax = c.plotMax;
        reporter::createResultGraph(db.link, tql::id_t{39, 1}, g, tql::select_result_t{});
        ASSERT_EQ(db.created.size(), 1u);
        const Created& graph = db.created[0];
        // Here 511 holds the alert and 510 the warning above, 326 and 327 the ends of the plot
        // range. Comparing presence with the flag covers both directions.
        EXPECT_EQ(graph.find(511) != nullptr, c.alertAboveStored);
        EXPECT_EQ(graph.find(510) != nullptr, c.warnAboveStored);
        EXPECT_EQ(graph.find(326) != nullptr, c.plotMinStored);
        EXPECT_EQ(graph.find(327) != nullptr, c.plotMaxStored);
    }
    // Below the line the warning lies above its alert.
    FakeLink db;
    // For lower limits the comparison turns round: a warning has to lie above the alert. With the
    // alert at 10, a warning at 5 is dropped and one at 20 is kept.
    reporter::GraphSettings g;
    g.alertIfBelow = 10;
    g.warnIfBelow = 5;
    reporter::createResultGraph(db.link, tql::id_t{39, 1}, g, tql::select_result_t{});
    EXPECT_NE(db.created[0].find(516), nullptr);
    EXPECT_EQ(db.created[0].find(515), nullptr);
    // The same link is used again, so the second graph is found at index 1.
    g.warnIfBelow = 20;
    reporter::createResultGraph(db.link, tql::id_t{39, 1}, g, tql::select_result_t{});
    EXPECT_EQ(db.created[1].text(515), "20.000000");
}

// A non-empty stateColors decides the branch: the graph then takes state texts from the check and
// leaves out the unit properties. Empty, it does the reverse, even though the check still has its
// state texts.
TEST(ResultGraph, EnumeratedChecksCarryStatesOthersUnits) {
    tql::select_result_t check;
    check.properties[2800] = tql::property_ptr(tql::property_string_t::create(2800, "up"));
    check.properties[2831] = tql::property_ptr(tql::property_string_t::create(2831, "last"));
    FakeLink db;
    reporter::GraphSettings g;
    g.name = "state";
    g.stateColors = "00ff00,ff0000";
    g.unit = {1, 2};
    g.preferredBinary = true;
    g.showMinMax = true;
    reporter::createResultGraph(db.link, tql::id_t{39, 1}, g, check);
    const Created& states = db.created[0];
    EXPECT_EQ(states.text(554), "00ff00,ff0000");
    EXPECT_EQ(states.text(2800), "up");
    EXPECT_EQ(states.text(2831), "last");
    // The check has no 2801, and the writer must not invent one.
    EXPECT_EQ(states.find(2801), nullptr);
    EXPECT_EQ(states.find(2300), nullptr);
    EXPECT_EQ(states.find(3011), nullptr);
    EXPECT_EQ(states.text(3002), "true");
    // A flag that is off is written as false, not left out.
    EXPECT_EQ(states.text(3003), "false");

    // Nothing but the colors changes between the two calls, so every difference below follows from
    // them.
    g.stateColors.clear();
    reporter::createResultGraph(db.link, tql::id_t{39, 1}, g, check);
    const Created& units = db.created[1];
    EXPECT_EQ(units.find(554), nullptr);
    EXPECT_EQ(units.find(2800), nullptr);
    EXPECT_NE(units.find(2300), nullptr);
    EXPECT_EQ(units.find(3010), nullptr);
    EXPECT_EQ(units.text(3011), "true");
}

// The four result writers log one line and let the exception through, so a caller can neither miss
// the failure nor go on with an id that does not exist.
TEST(ResultWriters, ARefusedCreationIsLoggedWithItsParentAndPassedOn) {
    // Pairs a writer call with its exact log line. The call takes the link as an argument because
    // each case runs against a fresh one.
    struct Case {
        const char* text;
        std::function<void(tqlutil::dbms_link&)> write;
    };
    const tql::id_t parent{7, 42};
    // The lines are compared whole, so the space before 7.42 matters: the folder's line has it,
    // the other three do not. The end, "no , 4", is made of the refusal's text and status.
    const Case cases[] = {
        {"Caught exception during creation of ReportResultFolder with parent 7.42: no , 4",
         [&](tqlutil::dbms_link& l) {
             reporter::createResultFolder(l, parent, reporter::NRT_Check, "f", tql::id_t{});
         }},
        {"Caught exception during creation of ReportResultRow with parent7.42: no , 4",
         [&](tqlutil::dbms_link& l) {
             reporter::createResultRow(l, parent, "r", "t", tql::id_t{});
         }},
        {"Caught exception during creation of ReportResultLog with parent7.42: no , 4",
         [&](tqlutil::dbms_link& l) { reporter::createResultLog(l, parent, "l"); }},
        {"Caught exception during creation of ReportResultGraph with parent7.42: no , 4",
         [&](tqlutil::dbms_link& l) {
             reporter::createResultGraph(l, parent, reporter::GraphSettings{},
                                         tql::select_result_t{});
         }},
    };
    for (const Case& c : cases) {
        // A new capture for each case keeps the expected list down to a single line.
        reporttest::LogCapture log;
        FakeLink db;
        db.refuseStatus = 4;
        db.refuseText = "no";
        EXPECT_THROW(c.write(db.link), errors::tql);
        EXPECT_EQ(log.lines, std::vector<std::string>{c.text});
    }
    // createReportText differs from the others: the exception passes through without a log line.
    reporttest::LogCapture log;
    FakeLink db;
    db.refuseStatus = 4;
    EXPECT_THROW(reporter::createReportText(db.link, parent, "t"), errors::tql);
    EXPECT_TRUE(log.lines.empty());
}

TEST(PropertyRow, WritesPresentValuesOnly) {
    tql::select_result_t check;
    check.properties[kName] = tql::property_ptr(tql::property_string_t::create(kName, "ping"));
    check.properties[501] = tql::property_ptr(tql::property_uint_t::create(501, 300));
    // A property can be there and still be null. The row writer must treat it like a missing one,
    // which the comment property below covers.
    auto null = tql::property_string_t::create(1700, "");
    null->is_null = true;
    check.properties[1700] = tql::property_ptr(std::move(null));

    reporttest::LogCapture log;
    // Lets the messages on existing and missing properties through; they are part of what is
    // checked.
    setLogMask(0x1000);
    FakeLink db;
    const tql::id_t folder{39, 3};
    reporter::addPropertyRow(db.link, folder, "Label", check, kName, tql::id_t{4, 1});
    reporter::addPropertyRow(db.link, folder, "Check interval", check, 501, tql::id_t{});
    reporter::addPropertyRow(db.link, folder, "Text", check, 1700, tql::id_t{});
    reporter::addPropertyRow(db.link, folder, "Comment", check, kComment, tql::id_t{});
    // Put back before the assertions, because a failing ASSERT_EQ leaves the test at once and
    // would keep the narrowed mask for the tests after it.
    setLogMask(0xffffffffu);
    ASSERT_EQ(db.created.size(), 2u);
    EXPECT_EQ(db.created[0].text(kName), "Label");
    EXPECT_EQ(db.created[0].text(kText), "ping");
    EXPECT_NE(db.created[0].find(kOriginNode), nullptr);
    // The value is turned into text whatever its type: the number 300 becomes "300".
    EXPECT_EQ(db.created[1].text(kText), "300");
    // The log names the property and not the row's label, so "Check interval" appears as
    // "frequency".
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "Existing property name", "Existing property frequency",
                             "Non-existing property text", "Non-existing property comment"}));
}

// A number (501) and an absent property (2800) fail alike, with code 9 and the property's name in
// the message. Callers cannot tell the two apart by the code.
TEST(PropertyString, RefusesWhatIsNoString) {
    tql::select_result_t o;
    o.properties[kName] = tql::property_ptr(tql::property_string_t::create(kName, "x"));
    o.properties[501] = tql::property_ptr(tql::property_uint_t::create(501, 1));
    EXPECT_EQ(reporter::propertyString(o, kName), "x");
    for (uint32_t id : {501u, 2800u}) {
        try {
            reporter::propertyString(o, id);
            ADD_FAILURE() << id;
        } catch (const errors::tql& e) {
            EXPECT_EQ(e.code(), 9);
            EXPECT_EQ(e.message(),
                      "Type mismatch for decoding to string: " + tql::propertyName(id));
        }
    }
}

}  // namespace
