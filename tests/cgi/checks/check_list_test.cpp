// The two views of a node's check configuration: the flat check list with
// its rows, marks, links and template rows, and the check state tree with
// its way down, entry kinds and passes.
#include "cgi/checks/check_list.h"

#include <gtest/gtest.h>

#include "cgi/checks/check_tree.h"
#include "cgi/runtime.h"
#include "cgi/style.h"
#include "cgi/widgets/boxes.h"
#include "cgi/widgets/option_tree.h"
#include "cgi/widgets/table.h"
#include "common/errors.h"
#include "tests/cgi/checks/check_pages_support.h"
#include "tests/cgi/widgets/widget_test_support.h"

namespace {

using checkstest::check;
using checkstest::contains;
using checkstest::hrefs;
using checkstest::rowsOf;
using checkstest::templateOf;
using test::O;
using widgettest::body;

//   root group 1
//     check 2 "disk"/"b", every mark, an accumulation 2.1 and its template 2.2
//     check 3 "disk"/"a", no frequency, no marks
//     group 5 "sub": check 6 "cpu" (class check unknown, overridden), template 7 "Memory"
//     multi-check 8 "multi" of a class outside the hierarchy
//     template check 10 "Swap", template multi-check 11 "Multi new"
O nodeChecks() {
    // Checks 2 and 3 share the name "disk" and differ in the third argument, "b" against "a". The
    // rows sort by it, so check 3 becomes row 2 and check 2 row 3, although check 2 is added
    // first.
    O disk = check("2", "disk", "b", true);
    disk.unsignedValue("frequency", 60)
        .ref("inherits", "9.1")
        .ids("dependsOn", {"4"})
        .child(O("CheckAccumulation", "2.1")
                   .text("treeLabel", "sum")
                   .null("inherits", 7)
                   .boolean("anyOverridden", false))
        .child(templateOf("CheckAccumulation", "2.2", "", "new sum"));
    O plain = check("3", "disk", "a");
    // The set is present but empty, which must draw no dependency mark. Check 2 names check 4 in
    // the same property and gets one.
    plain.ids("dependsOn", {});
    O cpu = check("6", "cpu", "cpu", true);
    // Both the overridden flag and a class check reference are given, so the missing overridden
    // mark in row 1 can only come from 9.9 not being found among the class checks.
    cpu.ref("inherits", "9.9").unsignedValue("frequency", 5);
    O multi("MultiCheck", "8");
    multi.text("longLabel", "multi")
        .text("treeLabel", "m")
        .ref("inherits", "9.2")
        .boolean("anyOverridden", false);
    // The children go in out of display order on purpose: group 5 follows two checks here, yet its
    // check 6 must be row 1, and its template 7 must come before the root's own templates 10 and
    // 11.
    O root("CheckGroup", "1");
    root.text("treeLabel", "root")
        .child(disk)
        .child(plain)
        .child(O("CheckGroup", "5")
                   .text("treeLabel", "sub")
                   .child(cpu)
                   .child(templateOf("Check", "7", "1mem", "Memory")))
        .child(multi)
        .child(templateOf("Check", "10", "1swap", "Swap"))
        .child(templateOf("MultiCheck", "11", "1m", "Multi new"));
    return root;
}

// Each test draws a tree of objects through check_list_table and then searches the markup or its
// rows. GoogleTest builds a new fixture per test, so changes to the marks world do not carry over,
// while the preset style is shared and has to be set again.
class CheckList : public ::testing::Test {
  protected:
    void SetUp() override {
        cgi::presetStyle(cgi::kNormalStyle);
        // Check 2 is the only check in conflict, so the conflict mark is expected in row 3 of the
        // list.
        world.conflicts = {"2"};
    }
    // The style is needed twice: preset before the widgets are built, and passed on to the step
    // that turns them into markup. Giving the two different styles would test a mixture no page
    // produces.
    std::string render(tqlquery::Object& root, const cgi::Style& style = cgi::kNormalStyle) {
        cgi::presetStyle(style);
        // ACTIONS here and LEFT below are plain marker words that let a test recognise the two
        // parts of the bottom row.
        auto* box = new cgi::MultiSelectionActionBox(new cgi::textfield("ACTIONS", 0));
        return body(check_list_table(page, root, world.marks(), checkstest::selection(),
                                     new cgi::textfield("LEFT", 0), box),
                    style);
    }

    checkstest::MarksWorld world;
    cgi::pagepath page{"1.2.2.4", cgi::pagepath()};
};

TEST_F(CheckList, RowsInGroupOrderWithTheirLinks) {
    auto root = nodeclasstest::object(nodeChecks());
    const std::vector<std::string> rows = rowsOf(render(*root));
    // Header, cpu (from the group), disk a, disk b, sum, multi, the three
    // template rows, then splitter and bottom rows.
    ASSERT_GE(rows.size(), 9u);
    EXPECT_TRUE(contains(rows[0], "Name") && contains(rows[0], "SELECTION"));
    EXPECT_TRUE(contains(rows[0], "class=\"shadedext\""));
    // The links of a row are compared as a whole list, so an extra, missing or reordered link
    // fails. The parameter chkgrp holds the id of the parent object: 5 for check 6, 1 for checks 2
    // and 3, and for accumulation 2.1 the id of its check, 2.
    const struct {
        std::size_t row;
        const char* label;
        std::vector<std::string> links;
    } expected[] = {
        {1,
         "cpu",
         {"index.cgi?path=1.2.2.4.2&check=6&chkgrp=5",
          "index.cgi?path=1.2.2.4.3&check=6&chkgrp=5"}},
        {2,
         "disk",
         {"index.cgi?path=1.2.2.4.2&check=3&chkgrp=1",
          "index.cgi?path=1.2.2.4.3&check=3&chkgrp=1"}},
        {3,
         "disk",
         {"index.cgi?path=1.2.6.9.2&csib=C1disk&nodeclass=5.1&ssel=.G1apps",
          "index.cgi?path=1.2.2.9", "index.cgi?path=1.2.2.4.10.3&selection=2",
          "index.cgi?path=1.2.2.4.2&check=2&chkgrp=1", "index.cgi?path=1.2.2.4.7&inchk=2",
          "index.cgi?path=1.2.2.4.3&check=2&chkgrp=1"}},
        {4,
         "sum",
         {"index.cgi?path=1.2.2.4.8&checkacc=2.1&chkgrp=2",
          "index.cgi?path=1.2.2.4.9&checkacc=2.1&chkgrp=2"}},
        {5,
         "multi",
         {"index.cgi?path=1.2.6.9.5&csib=M1multi&nodeclass=5.7&ssel=",
          "index.cgi?path=1.2.2.4.12&check=8&chkgrp=1",
          "index.cgi?path=1.2.2.4.13&check=8&chkgrp=1"}},
        {6, "Memory", {"index.cgi?path=1.2.2.4.1&chkgrp=5&template=1mem"}},
        {7, "Swap", {"index.cgi?path=1.2.2.4.1&chkgrp=1&template=1swap"}},
        {8, "Multi new", {"index.cgi?path=1.2.2.4.11&chkgrp=1&template=1m"}},
    };
    for (const auto& e : expected) {
        // The label alone cannot tell rows 2 and 3 apart, since both say "disk"; the ids in their
        // links do.
        EXPECT_TRUE(contains(rows[e.row], e.label)) << e.row << rows[e.row];
        EXPECT_EQ(hrefs(rows[e.row]), e.links) << e.row;
    }
    // Either form of the cell is accepted, with the number directly before the next tag or before
    // a line break.
    EXPECT_TRUE(contains(rows[3], ">60<") || contains(rows[3], "60\n")) << rows[3];
    // Checks and accumulations have selection boxes, multi-checks none.
    for (std::size_t row : {1u, 2u, 3u, 4u}) EXPECT_TRUE(contains(rows[row], "name=\"sel\""));
    // Row 5 is the multi-check, which therefore cannot be picked for the action box at the bottom.
    EXPECT_FALSE(contains(rows[5], "name=\"sel\""));
    EXPECT_TRUE(contains(rows[4], "tree_sigma.png") && contains(rows[4], "smallarrow.png"));
    EXPECT_TRUE(contains(rows.back(), "LEFT") && contains(rows.back(), "ACTIONS"));
}

// A login that may not change checks is offered none of the links that
// edit, delete or add to them (their pages are not found for it), nor the
// template rows whose add pages it could not save; the marks' links stay.
TEST_F(CheckList, ALoginThatMayNotChangeChecksGetsNoChangeLinks) {
    // The user is built as a message first and wrapped in an object. That object must stay alive
    // while the page is drawn, because only its address is handed to setCurrentUser.
    O user("User", "1.3");
    user.boolean("capChecks", false);
    tqlquery::Object reader(user.message());
    cgi::setCurrentUser(&reader, nullptr);
    auto root = nodeclasstest::object(nodeChecks());
    const std::string html = render(*root);
    const std::vector<std::string> rows = rowsOf(html);
    // The current user is global and points at a local object. It is cleared before the first
    // ASSERT, because a failing ASSERT returns at once and would leave later tests with a dangling
    // pointer.
    cgi::setCurrentUser(nullptr, nullptr);
    ASSERT_GE(rows.size(), 6u);
    // The closing & matters: without it the search for 1.2.2.4.1 would also match 1.2.2.4.10.3, a
    // link of row 3 that has to stay.
    for (const char* templ : {"path=1.2.2.4.1&", "path=1.2.2.4.11&", "Memory", "Swap", "Multi new"})
        EXPECT_FALSE(contains(html, templ)) << templ;
    // Check 6 has no mark that links, as its class check is unknown, so without the edit and
    // delete links its row has none left.
    EXPECT_TRUE(hrefs(rows[1]).empty()) << rows[1];
    // Of the six links this row has for a login with full rights, the first three remain; those to
    // 1.2.2.4.2, 1.2.2.4.7 and 1.2.2.4.3 are gone.
    EXPECT_EQ(hrefs(rows[3]),
              (std::vector<std::string>{
                  "index.cgi?path=1.2.6.9.2&csib=C1disk&nodeclass=5.1&ssel=.G1apps",
                  "index.cgi?path=1.2.2.9", "index.cgi?path=1.2.2.4.10.3&selection=2"}));
    // This covers the visible words as well as the addresses, so a link may not be replaced by
    // dead text with the same label.
    for (std::size_t row : {1u, 2u, 3u, 4u, 5u}) {
        EXPECT_FALSE(contains(rows[row], "[Edit]") || contains(rows[row], "[Delete]") ||
                     contains(rows[row], "[Add Cumul.]"))
            << rows[row];
    }
}

// The order is read from positions within the text of one row: a mark that starts at a smaller
// offset is drawn further left.
TEST_F(CheckList, MarksInTheirOrderAndOnlyWhereTheyApply) {
    auto root = nodeclasstest::object(nodeChecks());
    const std::vector<std::string> rows = rowsOf(render(*root));
    const std::string& disk = rows[3];
    const std::size_t classMark = disk.find("Click to edit this check for all Servers nodes");
    const std::size_t overridden = disk.find("alt=\"Overridden\"");
    const std::size_t conflict = disk.find("alt=\"Conflict\"");
    const std::size_t dependency = disk.find("alt=\"Dependency\"");
    ASSERT_NE(classMark, std::string::npos);
    EXPECT_LT(classMark, overridden);
    EXPECT_LT(overridden, conflict);
    EXPECT_LT(conflict, dependency);
    EXPECT_TRUE(contains(disk, "Click to override settings for this particular node"));
    // An unknown class check: neither the class nor the overridden mark,
    // but its edit link still overrides what a class made.
    EXPECT_FALSE(contains(rows[1], "Overridden"));
    EXPECT_FALSE(contains(rows[1], "1.2.6.9"));
    EXPECT_TRUE(contains(rows[1], "Click to override settings for this particular node"));
    // Check 3 is given no inherits reference in nodeChecks, so there are no class settings its
    // edit link could override.
    EXPECT_FALSE(contains(rows[2], "Click to override"));
    // A class outside the hierarchy: the mark without its tool tip.
    EXPECT_FALSE(contains(rows[5], "Click to edit this check for all"));
    EXPECT_TRUE(contains(rows[5], "tree_nodeclass.png"));
    // An empty dependency set and no marks: a bare space, no inner table.
    EXPECT_FALSE(contains(rows[2], "Dependency"));
    // The cell is drawn by itself here, since a search for a table in the whole list would find
    // the list's own markup.
    auto plain = nodeclasstest::object(check("3", "disk", "a"));
    const std::string cell = body(check_marks_cell(page, *plain, world.marks()));
    EXPECT_EQ(cell.find("<table"), std::string::npos);
    EXPECT_TRUE(contains(cell, "&nbsp;"));
}

TEST_F(CheckList, HandheldOverriddenMarkIsText) {
    auto root = nodeclasstest::object(nodeChecks());
    // The same objects as in the normal style now give the mark as bracketed text instead of an
    // image's alt text, and the accumulation icon under its pda_ name.
    const std::string html = render(*root, cgi::kPdaStyle);
    EXPECT_TRUE(contains(html, "[Overridden]"));
    EXPECT_TRUE(contains(html, "pda_tree_sigma.png"));
}

TEST_F(CheckList, ANodeWithoutChecksKeepsHeaderTemplatesAndBottom) {
    auto root = nodeclasstest::object(O("CheckGroup", "1")
                                          .text("treeLabel", "root")
                                          .child(templateOf("Check", "10", "1swap", "Swap")));
    // With no check present, the template row moves up to directly below the header, so Swap is
    // expected at index 1 and three rows are enough.
    const std::vector<std::string> rows = rowsOf(render(*root));
    ASSERT_GE(rows.size(), 3u);
    EXPECT_TRUE(contains(rows[1], "Swap"));
    EXPECT_TRUE(contains(rows.back(), "ACTIONS"));
}

TEST_F(CheckList, AMissingLabelEndsThePage) {
    // The check is built directly instead of through the check helper, so it has no labels at all.
    // Reading the missing property throws, and the exception must leave the drawing code instead
    // of giving a row without a name.
    auto root = nodeclasstest::object(
        O("CheckGroup", "1").child(O("Check", "2").boolean("anyOverridden", false)));
    EXPECT_THROW(render(*root), errors::objecterror);
}

TEST(CheckListTests, AccumulationChildrenAndOverriddenParts) {
    // Both children have the class CheckAccumulation and differ only in one being a template, so
    // the two functions must look at more than the class name.
    auto both = nodeclasstest::object(check("2", "disk", "b")
                                          .child(O("CheckAccumulation", "2.1"))
                                          .child(templateOf("CheckAccumulation", "2.2", "", "")));
    EXPECT_TRUE(has_accumulation(*both));
    EXPECT_TRUE(has_accumulation_template(*both));
    auto none = nodeclasstest::object(check("3", "disk", "a"));
    EXPECT_FALSE(has_accumulation(*none));
    EXPECT_FALSE(has_accumulation_template(*none));
    EXPECT_FALSE(check_overridden(*none));
    // Each part is tried alone on a check built like check 3, which was just seen not to be
    // overridden. One such child is therefore enough to make the whole check count as overridden.
    for (const char* part : {"LogCheckRule", "LogCheckRuleComment", "Plan"}) {
        auto withPart = nodeclasstest::object(check("4", "x", "x").child(O(part, "4.1")));
        EXPECT_TRUE(check_overridden(*withPart)) << part;
    }
}

// ---- the state tree ----

//   root 1 > group 5 "sub" (shown) with: sub-group 5.9, active check 6 with
//   an accumulation and a MIB object, inactive check 7, agent actions 8
//   (pending) and 8.1, multi-check 9, accumulation 5.5, templates.
O subTree() {
    // Check 6 carries both a real accumulation and a template of one. The first makes its name
    // link with inchk, the second gives the link that adds another.
    O active = check("6", "cpu", "cpu");
    active.boolean("active", true)
        .ref("mibObject", "77.1")
        .child(O("CheckAccumulation", "6.1").text("treeLabel", "load"))
        .child(templateOf("CheckAccumulation", "6.2", "", ""));
    O inactive = check("7", "disk", "disk");
    inactive.boolean("active", false);
    O pending = check("8", "reboot", "reboot");
    // Checks 8 and 8.1 have the same type value, so fire alone decides whether the action is drawn
    // as pending or as a link.
    pending.enumeration("checkType", 65554, 8).boolean("fire", true);
    O idle = check("8.1", "restart", "restart");
    idle.enumeration("checkType", 65554, 8).boolean("fire", false);
    O multi("MultiCheck", "9");
    multi.text("treeLabel", "mem");
    // Order and labels are chosen against the expected result. Sorting everything by label would
    // put "aaa sum" first and "zzz group" last, while the passes by kind must put the group first
    // and the sum after the checks.
    O root("CheckGroup", "1");
    root.text("treeLabel", "root")
        .child(O("CheckGroup", "5")
                   .text("treeLabel", "sub")
                   .child(templateOf("MultiCheck", "20", "1mnew", "a multi template"))
                   .child(templateOf("Check", "21", "1new", "a check template"))
                   .child(O("CheckAccumulation", "5.5").text("treeLabel", "aaa sum"))
                   .child(pending)
                   .child(multi)
                   .child(inactive)
                   .child(idle)
                   .child(active)
                   .child(O("CheckGroup", "5.9").text("treeLabel", "zzz group")));
    return root;
}

// The tests draw one level of the tree through check_tree, with a page that already carries
// parameters, so they can check which of them the links keep, replace or drop.
class CheckTree : public ::testing::Test {
  protected:
    void SetUp() override { cgi::presetStyle(cgi::kNormalStyle); }
    // The shown id may name a group or a check: most tests pass a group, and the one for an opened
    // check passes "6".
    std::string render(tqlquery::Object& root, const std::string& shown) {
        return body(check_tree(page, root, shown, world.marks(), checkstest::selection(),
                               new cgi::textfield("BUTTONS", 0),
                               new cgi::MultiSelectionActionBox(new cgi::textfield("BOX", 0))));
    }
    // A missing part is recorded with EXPECT because a fatal ASSERT cannot be used in a function
    // that returns a value. The test goes on with npos, so an order comparison that follows may
    // fail as well.
    static std::size_t at(const std::string& html, const std::string& part) {
        const std::size_t found = html.find(part);
        EXPECT_NE(found, std::string::npos) << part;
        return found;
    }

    checkstest::MarksWorld world;
    // Links take over these parameters and write them in name order, not in the order set here.
    // Setting chkgrp again replaces the 5, so the link of the sub-group reads autoexpand=yes,
    // chkgrp=5.9, node=3.
    cgi::pagepath page = cgi::pagepath("1.2.2.4", cgi::pagepath())
                             .setParameter("node", "3")
                             .setParameter("chkgrp", "5")
                             .setParameter("autoexpand", "yes");
};

TEST_F(CheckTree, EntriesInTheirPassesAndKinds) {
    auto root = nodeclasstest::object(subTree());
    const std::string html = render(*root, "5");
    // Way down: the root as a link that drops autoexpand and inchk.
    EXPECT_TRUE(contains(html, "index.cgi?path=1.2.2.4&amp;chkgrp=1&amp;node=3\""));
    // Sub-groups first, then checks, actions and multi-checks in one label
    // order, accumulations, template checks, template multi-checks.
    const std::size_t group = at(html, "zzz group");
    const std::size_t cpu = at(html, ">cpu<");
    const std::size_t disk = at(html, "disk");
    const std::size_t mem = at(html, "mem");
    const std::size_t reboot = at(html, "reboot");
    const std::size_t sum = at(html, "aaa sum");
    const std::size_t checkTemplate = at(html, "a check template");
    const std::size_t multiTemplate = at(html, "a multi template");
    // The run cpu, disk, mem, reboot is alphabetical but mixes checks, a multi-check and an
    // action, which shows that these kinds are sorted together and not one after the other.
    EXPECT_LT(group, cpu);
    EXPECT_LT(cpu, disk);
    EXPECT_LT(disk, mem);
    EXPECT_LT(mem, reboot);
    EXPECT_LT(reboot, sum);
    EXPECT_LT(sum, checkTemplate);
    EXPECT_LT(checkTemplate, multiTemplate);

    const std::vector<std::string> links = hrefs(html);
    // A link has to match in full, so a surplus parameter or another order counts as absent. hrefs
    // returns plain & signs, whereas searches in the raw markup need &amp;.
    const auto has = [&links](const std::string& link) {
        return std::find(links.begin(), links.end(), link) != links.end();
    };
    // Opening a sub-group keeps autoexpand, unlike the link back up to the root checked above.
    EXPECT_TRUE(has("index.cgi?path=1.2.2.4&autoexpand=yes&chkgrp=5.9&node=3"));
    // A check with a configured accumulation opens with inchk.
    EXPECT_TRUE(has("index.cgi?path=1.2.2.4&autoexpand=yes&chkgrp=5&inchk=6&node=3"));
    EXPECT_TRUE(has("index.cgi?path=1.2.2.4.7&autoexpand=yes&chkgrp=5&inchk=6&node=3"));
    EXPECT_TRUE(has("index.cgi?path=1.99&autoexpand=yes&chkgrp=5&mib_object=77.1&node=3"));
    // The inactive check is added with activate=yes.
    EXPECT_TRUE(
        has("index.cgi?path=1.2.2.4.2&activate=yes&autoexpand=yes&check=7&chkgrp=5&node=3"));
    // An idle agent action links, a pending one is grey text.
    EXPECT_TRUE(has("index.cgi?path=1.2.2.4.6&autoexpand=yes&check=8.1&chkgrp=5&node=3"));
    // The pending action 8 must not offer the page that would start it again; only the idle 8.1
    // does.
    EXPECT_FALSE(has("index.cgi?path=1.2.2.4.6&autoexpand=yes&check=8&chkgrp=5&node=3"));
    EXPECT_TRUE(contains(html, "color=\"#999999\"") || contains(html, "999999"));
    EXPECT_TRUE(has("index.cgi?path=1.2.2.4.8&autoexpand=yes&checkacc=5.5&chkgrp=5&node=3"));
    EXPECT_TRUE(has("index.cgi?path=1.2.2.4.1&autoexpand=yes&chkgrp=5&node=3&template=1new"));
    EXPECT_TRUE(has("index.cgi?path=1.2.2.4.11&autoexpand=yes&chkgrp=5&node=3&template=1mnew"));
    EXPECT_TRUE(contains(html, "alt=\"New Check\"") && contains(html, "alt=\"New MultiCheck\""));
    // The two searches are independent: "Inactive" has a small a, so it cannot satisfy the search
    // for "Active".
    EXPECT_TRUE(contains(html, "Inactive") && contains(html, "Active"));
    // Template accumulations give no entry.
    EXPECT_FALSE(has("index.cgi?path=1.2.2.4.8&autoexpand=yes&checkacc=6.2&chkgrp=5&node=3"));
}

TEST_F(CheckTree, SelectionBoxesOfGroupsAndChecks) {
    auto root = nodeclasstest::object(subTree());
    // The selection is kept in a variable because its groups and checks boxes are asked after
    // drawing whether any entry joined them. The null buttons and action box below also show that
    // the tree can be drawn without them.
    check_selection_t selection = checkstest::selection();
    const std::string html =
        body(check_tree(page, *root, "5", world.marks(), selection, nullptr, nullptr));
    EXPECT_TRUE(selection.groups->hasMembers());
    EXPECT_TRUE(selection.checks->hasMembers());
    // The sub-group, the active check and the accumulation; not the inactive
    // check, the actions or the multi-check.
    std::size_t boxes = 0;
    // The search restarts one character after each hit and ends at npos. The closing quote in the
    // pattern keeps out longer names that merely begin with sel.
    for (std::size_t p = html.find("name=\"sel\""); p != std::string::npos;
         p = html.find("name=\"sel\"", p + 1)) {
        ++boxes;
    }
    EXPECT_EQ(boxes, 3u);
}

TEST_F(CheckTree, AnOpenedCheckListsItsAccumulations) {
    O active = check("6", "cpu", "cpu");
    active.boolean("active", true).child(O("CheckAccumulation", "6.1").text("treeLabel", "load"));
    auto root = nodeclasstest::object(
        O("CheckGroup", "1")
            .text("treeLabel", "root")
            .child(O("CheckGroup", "5").text("treeLabel", "sub").child(active)));
    // The id shown is that of the check, so the way down runs from the root through group 5 to
    // check 6, and the entries are the check's children.
    const std::string html = render(*root, "6");
    EXPECT_TRUE(contains(html, "load"));
    // The quote at the end pins the end of the address. The chkgrp value is still the page's group
    // 5, not the check whose accumulation is listed.
    EXPECT_TRUE(contains(html,
                         "index.cgi?path=1.2.2.4.8&amp;autoexpand=yes&amp;checkacc=6.1&amp;"
                         "chkgrp=5&amp;node=3\""));
}

TEST_F(CheckTree, TheRootShownHasNoLevelsAbove) {
    auto root = nodeclasstest::object(O("CheckGroup", "1")
                                          .text("treeLabel", "root")
                                          .child(O("CheckGroup", "5").text("treeLabel", "x")));
    const std::string html = render(*root, "1");
    // This fragment is the tail of the link to the root that appears when group 5 is shown. It
    // must be missing when the root itself is shown, while the link to its child remains.
    EXPECT_EQ(html.find("chkgrp=1&amp;node=3\""), std::string::npos);
    EXPECT_TRUE(contains(html, "chkgrp=5"));
}

TEST_F(CheckTree, AWayDownOfAnotherShapeEndsThePage) {
    // Group 5 exists, but the root has a second child. The way down does not search for the id: it
    // expects a single child at each level above the shown object, so the caller must select only
    // that branch.
    auto root = nodeclasstest::object(O("CheckGroup", "1")
                                          .text("treeLabel", "root")
                                          .child(O("CheckGroup", "5").text("treeLabel", "a"))
                                          .child(O("CheckGroup", "6").text("treeLabel", "b")));
    try {
        (void)render(*root, "5");
        // Reached only when nothing was thrown, which would mean that the second branch was
        // silently ignored.
        FAIL();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), "Not exactly 1 child in check_tree()");
    }
    // The opposite case has no child at all: the root is not the object asked for and there is
    // nothing below it to go down to, so 7 cannot be reached.
    auto leaf = nodeclasstest::object(O("CheckGroup", "1").text("treeLabel", "root"));
    EXPECT_THROW((void)render(*leaf, "7"), error::EFatal);
}

TEST_F(CheckTree, ALoginThatMayNotChangeChecksGetsNoChangeLinks) {
    O user("User", "1.3");
    user.boolean("capChecks", false);
    tqlquery::Object reader(user.message());
    cgi::setCurrentUser(&reader, nullptr);
    auto root = nodeclasstest::object(subTree());
    const std::string html = render(*root, "5");
    // Cleared before the checks, as the reader object lives only as long as this test.
    cgi::setCurrentUser(nullptr, nullptr);
    for (const char* text : {"[Edit]", "[Delete]", "[Add Cumul.]", "[Add]", "path=1.2.2.4.1&amp;",
                             "path=1.2.2.4.11&amp;", "a check template", "a multi template"})
        EXPECT_FALSE(contains(html, text)) << text;
    // The entries themselves must still be listed, so a login without the right can read the tree
    // and loses only the ways to change it.
    EXPECT_TRUE(contains(html, ">cpu<") && contains(html, "aaa sum") && contains(html, "mem"));
}

}  // namespace
