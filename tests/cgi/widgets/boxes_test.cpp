// Action boxes, view boxes, alert tables, divs and the option tree.
#include <gtest/gtest.h>

#include "cgi/pagepath.h"
#include "cgi/widgets/boxes.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/option_tree.h"
#include "cgi/widgets/text.h"
#include "tests/cgi/markup_text.h"
#include "tests/cgi/widgets/widget_test_support.h"

namespace {

using widgettest::body;
using widgettest::renderPass;

using cgitest::count;

TEST(Boxes, ActionBoxRowsAndTopRow) {
    auto* box = new cgi::MultiSelectionActionBox(new cgi::textfield("buttons"));
    const std::string full = body(box);
    EXPECT_EQ(count(full, "<tr>"), 3u);
    EXPECT_NE(full.find("<td valign=\"middle\" align=\"center\">buttons</td>"), std::string::npos);
    box->setTopRow(false);
    const std::string open = body(box);
    EXPECT_EQ(count(open, "<tr>"), 2u);
    EXPECT_EQ(open.find("selection_tl.png"), std::string::npos);
    EXPECT_NE(body(new cgi::MultiSelectionActionBox(nullptr))
                  .find("<td valign=\"middle\" align=\"center\"></td>"),
              std::string::npos);
}

TEST(Boxes, ViewBoxColoursAndAlertScripts) {
    struct Case {
        cgi::ViewBox* box;
        const char* colour;
        const char* script;
    };
    const Case cases[] = {
        {new cgi::ViewBox(13, new cgi::textfield("t"), nullptr), "red",
         "\tnewalertstate.push(\"v1\");\n\tnewalertstate.push(2);\n"},
        {new cgi::ViewBox(12, new cgi::textfield("t"), nullptr), "yellow",
         "\tnewalertstate.push(\"v1\");\n\tnewalertstate.push(1);\n"},
        {new cgi::ViewBox(11, new cgi::textfield("t"), nullptr), "#ffffff",
         "\tnewalertstate.push(\"v1\");\n\tnewalertstate.push(0);\n"},
        {new cgi::ViewBox(new cgi::textfield("t"), nullptr), "#ffffff",
         "\tnewalertstate.push(\"v1\");\n\tnewalertstate.push(0);\n"},
    };
    for (const Case& c : cases) {
        c.box->add(new cgi::nbsp);
        c.box->setAlertId("v1");
        const std::string out = body(c.box);
        EXPECT_NE(out.find(std::string("<tr><td align=\"center\" bgcolor=\"") + c.colour + "\">"),
                  std::string::npos)
            << out;
        EXPECT_EQ(c.box->alertStateScript(), c.script);
    }
    auto* lampBox = new cgi::ViewBox(13, new cgi::textfield("Disk"), new cgi::textfield("extra"));
    const std::string out = body(lampBox);
    EXPECT_NE(out.find("<img align=\"center\" src=\"error_lamp_small.png\" height=\"16\" width=\"16\" "
                       "border=\"0\" alt=\"Status: Alert\">"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("<td width=\"0\">  extra\n</td>"), std::string::npos) << out;
    EXPECT_EQ((new cgi::ViewBox(12, new cgi::nbsp, nullptr))->alertStateScript(),
              "// missing alert id but state 1\n");
    auto* side = (new cgi::ViewBox(new cgi::textfield("t"), nullptr))->addSideItem(new cgi::textfield("s"));
    EXPECT_NE(body(side).find("<table class=\"tab\" border=\"0\" width=\"0%\" cellpadding=\"0\" "
                              "cellspacing=\"0\"><tr><td>s</td></tr></table>"),
              std::string::npos);
}

TEST(Boxes, AlertTableRowsLinesAndFooter) {
    auto* empty = new cgi::AlertTable(false);
    empty->row(2);
    empty->setActions(new cgi::MultiSelectionActionBox(nullptr), new cgi::nbsp);
    EXPECT_EQ(body(empty), "<table border='0'>\n<tr><td id='alertlistingallfine'>Everything is "
                           "fine</td></tr>\n</table>\n");
    EXPECT_NE(body(new cgi::AlertTable(true)).find("Nothing to show"), std::string::npos);

    auto* table = new cgi::AlertTable(false);
    cgi::AlertTable::Row& alerts = table->row(0);
    alerts.id = "alert";
    alerts.setTitle(new cgi::textfield("Alerts"))->setState(new cgi::textfield("A"));
    auto& first = alerts.addLine();
    alerts.addTextCell(first, "node");
    first.push_back(nullptr);
    alerts.addTextCell(first, "");
    first.push_back(new cgi::textfield("box"));
    cgi::AlertTable::Row& warnings = table->row(1);
    warnings.id = "warn";
    auto& w1 = warnings.addLine();
    warnings.addTextCell(w1, "x");
    w1.push_back(new cgi::textfield("box"));
    auto& w2 = warnings.addLine();
    warnings.addTextCell(w2, "");
    w2.push_back(new cgi::textfield("box"));
    auto* actions = new cgi::MultiSelectionActionBox(new cgi::textfield("buttons"));
    table->setActions(actions, new cgi::textfield("all"));
    const std::string out = body(table);
    EXPECT_EQ(out.rfind("<table class='alerttable' >\n<tr><td rowspan=\"2\" id=\"atstatealert\">A</td>"
                        "<td id='attitlealert' colspan='4'>Alerts</td></tr>\n<tr id=\"atheadalert\">"
                        "<td class=\"hascont last\">node</td><td class=\" last\">&nbsp;</td>"
                        "<td class=\"hascont last\"></td><td width=\"1\" style=\"text-align: center\" "
                        "class=\"s \">box</td></tr>\n",
                        0),
              0u)
        << out;
    EXPECT_NE(out.find("<tr><td class='alerttableblank' colspan='3'></td></tr><tr>\n<td rowspan=\"3\" "
                       "id=\"atstatewarn\"></td>"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("<tr id=\"atheadwarn\"><td class=\"hascont\">x</td>"), std::string::npos);
    EXPECT_NE(out.find("<tr><td class=\"hascont last\"></td>"), std::string::npos);
    EXPECT_NE(out.find("<tr class='selbox'><td colspan='2'></td><td>Select all: all</td><td "
                       "class='alertlistactions' colspan='3'><table class=\"roundedbox\""),
              std::string::npos)
        << out;
    EXPECT_FALSE(actions->topRow());
    EXPECT_EQ(out.substr(out.size() - 9), "</table>\n");
}

TEST(Boxes, DivWrapsItsWidgetTwoLevelsDown) {
    auto* d = new cgi::div(new cgi::nbsp);
    d->id = "b-bubble-content";
    EXPECT_EQ(body(d), "  <div id=\"b-bubble-content\" >\n    &nbsp;\n  </div>\n");
}

cgi::optiontree::Options options(const char* selectClass) {
    return {{new cgi::textfield("v"), "", "", 0}, {new cgi::textfield("x"), "", selectClass, 0}};
}

cgi::optiontree* tree(int pathNodes, int children, const char* selectClass) {
    cgi::optiontree::Options columns = {{new cgi::textfield("Value"), "10%", "", 0},
                                        {new cgi::textfield("Sel"), "", "s", 0}};
    auto* t = new cgi::optiontree(new cgi::textfield("Tree"), columns);
    for (int i = 0; i < pathNodes; ++i) {
        t->add_image_node(new cgi::textfield("node" + std::to_string(i)), options(selectClass),
                          cgi::images::treeNode, "n", "");
    }
    for (int i = 0; i < children; ++i) {
        t->add_image_child(new cgi::textfield("child" + std::to_string(i)), options(selectClass),
                           cgi::images::treeNode, "c", i == 0 ? "tip" : "");
    }
    return t;
}

TEST(OptionTree, RowIdsBranchesAndSpans) {
    const std::string out = body(tree(3, 2, "s"));
    for (int r = 0; r < 5; ++r) {
        EXPECT_NE(out.find("<tr id=\"optree" + std::to_string(r) + "\">"), std::string::npos) << r;
    }
    // The third path row: one blank cell, a branch, the label over 2 columns.
    EXPECT_NE(out.find("<tr id=\"optree2\"><td width=\"0\">&nbsp;</td><td width=\"0\"><img "
                       "src=\"tree_parent.png\" height=\"24\" width=\"24\" border=\"0\" alt=\"-\">"
                       "</td><td width=\"0\">"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("<td colspan=\"2\" width=\"100%\" nowrap=\"nowrap\">node2"), std::string::npos);
    EXPECT_NE(out.find("colspan=\"5\">"), std::string::npos);  // heading over the tree columns
    EXPECT_NE(out.find("<td width=\"0\">&nbsp;</td><td width=\"0\">&nbsp;</td><td width=\"0\"><img "
                       "src=\"tree_child.png\" height=\"24\" width=\"24\" border=\"0\" alt=\"|\">"),
              std::string::npos);
    EXPECT_NE(out.find("src=\"tree_parent.png\" height=\"24\" width=\"24\" border=\"0\" alt=\"+\">"),
              std::string::npos);
    EXPECT_NE(out.find("<span class=\"hastooltip\">"), std::string::npos);
    // Path rows: " sl" for the class "s" only; child rows for any "s..." class.
    const std::string wide = body(tree(1, 1, "sx"));
    EXPECT_NE(wide.find("</td><td class=\"sx\">&nbsp;</td><td nowrap=\"nowrap\" class=\"sx sr\">x"),
              std::string::npos)
        << wide;
    EXPECT_NE(wide.find("<td class=\"sx sl\">&nbsp;</td><td nowrap=\"nowrap\" class=\"sx sr\">x"),
              std::string::npos)
        << wide;
    EXPECT_EQ(body(tree(1, 0, "s")).find(" width="), body(tree(1, 0, "s")).find(" width=\"0\""));
    EXPECT_NE(body(tree(1, 0, "s"), cgi::kPdaStyle).find("style=\"border-top: 1px solid white\" "
                                                         "width=\"225\" cellpadding='0'"),
              std::string::npos);
}

TEST(OptionTree, NestedTreeDrawsNoCornersAndFooterBendsIntoTheBox) {
    cgi::presetStyle(cgi::kNormalStyle);
    std::ostringstream nested;
    cgi::RenderState state{cgi::kBodyPass, 0, false, 1};
    tree(1, 1, "s")->render(nested, state, cgi::kNormalStyle);
    EXPECT_EQ(nested.str().find("lefttopbg"), std::string::npos);
    EXPECT_EQ(state.tableDepth, 1);

    auto* t = tree(1, 2, "s");
    auto* box = new cgi::MultiSelectionActionBox(new cgi::textfield("buttons"));
    t->setActionBox(box)->setFooter(new cgi::textfield("footer"));
    const std::string out = body(t);
    EXPECT_NE(out.find("<tr><td colspan=\"3\"></td><td colspan=\"3\" valign=\"bottom\" align=\"right\" "
                       "class=\"optiontreemultiselectpretop\">"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("<td class=\"s\" colspan=\"2\"></td></tr>"), std::string::npos);
    EXPECT_NE(out.find("<tr><td colspan=\"3\">footer</td><td colspan=\"5\"><table class=\"roundedbox\""),
              std::string::npos);
    EXPECT_EQ(out.find("selection_tl.png\" height=\"4\" width=\"4\" border=\"0\"></td><td valign=\"bottom\" "
                       "class=\"sel_tm\"><img  src=\"selection_1x1.png\" height=\"1\" width=\"1\" "
                       "border=\"0\"></td><td valign=\"top\" align=\"right\" width=\"4\" height=\"4\">"
                       "<img  src=\"selection_tr.png\""),
              std::string::npos);
    EXPECT_TRUE(box->topRow());
}

TEST(OptionTreeDeathTest, OptionCountMustMatchTheColumns) {
    cgi::optiontree t(nullptr, {{new cgi::nbsp, "", "", 0}});
    EXPECT_DEATH(t.add_node(nullptr, {}, new cgi::nbsp), "Assertion failed: Number of options differ in add_node");
    EXPECT_DEATH(t.add_child(nullptr, {}, new cgi::nbsp), "Assertion failed: Number of options differ in add_child");
}

}  // namespace
