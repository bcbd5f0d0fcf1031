// Table widgets: column counts, row kinds, group scripts and the splitter
// rows.
#include <gtest/gtest.h>

#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "tests/cgi/widgets/widget_test_support.h"

namespace {

using widgettest::body;
using widgettest::renderPass;

TEST(Tables, EmptyTablesWriteNothingInAnyPass) {
    auto* none = new cgi::tabular(false, "");
    // This table has rows but no cells, which must count as empty just like a table without rows.
    auto* emptyRows = new cgi::tabular(false, "");
    emptyRows->addLine(new cgi::tabline);
    emptyRows->addLine(new cgi::tabline);
    for (cgi::tabular* t : {none, emptyRows}) {
        for (int32_t pass : {cgi::kHeadPass, cgi::kBodyPass, cgi::kHiddenPass}) {
            EXPECT_EQ(renderPass(t, pass), "");
        }
    }
}

TEST(Tables, NewLineNeverStacksEmptyRowsAndAddLineReplacesOne) {
    cgi::tabular table(false, "");
    // The second newLine() finds the last row still empty and leaves it in place, so there is one
    // row.
    table.newLine();
    table.newLine();
    EXPECT_EQ(table.rows().size(), 1u);
    auto* full = new cgi::fullline(new cgi::nbsp, false);
    // The empty row is replaced, not followed. The pointer comparison below also shows that the
    // table keeps the very object it was given.
    table.addLine(full);
    ASSERT_EQ(table.rows().size(), 1u);
    EXPECT_EQ(table.rows().front(), full);
    // A null line is ignored and leaves the row count alone.
    table.addLine(nullptr);
    EXPECT_EQ(table.rows().size(), 1u);
    // The last row is now a full-width one, so newLine() really opens a second row and the text
    // goes there.
    table.newLine();
    table.addText("x");
    EXPECT_EQ(table.rows().size(), 2u);
}

TEST(Tables, BodyMarkupOfRowsAndCells) {
    auto* table = new cgi::tabular(false, "100%");
    table->id = "t";
    // The alignment packs two values: the low two bits are horizontal (1 right, 2 left) and the
    // next two vertical (2 top). So 2 | (2 << 2) = 10 gives left and top. Width and class follow.
    table->addText("a<b", 2 | (2 << 2), "10%", "name");
    table->addText("b");
    // The align wrapper leaves no markup of its own; its value ends up on the td, as the expected
    // text shows.
    table->add(new cgi::align(new cgi::textfield("c"), 1));
    table->newLine();
    // A single cell in a row of a three-column table is stretched over all three, hence colspan 3
    // below.
    table->addText("lone");
    EXPECT_EQ(body(table),
              "<table border=\"0\" id=\"t\"  width=\"100%\"  cellspacing=\"4\" cellpadding=\"0\">\n"
              "  <tr>\n"
              "    <td width=\"10%\" align=\"left\" valign=\"top\" class=\"name\">\n"
              "      a&lt;b\n"
              "    </td>\n"
              "    <td>\n"
              "      b\n"
              "    </td>\n"
              "    <td align=\"right\">\n"
              "      c\n"
              "    </td>\n"
              "  </tr>\n"
              "  <tr>\n"
              "    <td colspan=\"3\">\n"
              "      lone\n"
              "    </td>\n"
              "  </tr>\n"
              "</table>\n");
}

TEST(Tables, SpacingBorderNowrapAndColspans) {
    auto* bordered = new cgi::tabular(true, "");
    bordered->addText("x");
    // A bordered table gets no spacing attributes, whereas a borderless one has cellspacing 4 and
    // cellpadding 0 unless told otherwise. The 19 characters are the whole opening tag with its
    // line end.
    EXPECT_EQ(body(bordered).substr(0, 19), "<table border=\"1\">\n");
    // A spacing of -1 leaves that attribute out; the padding of 2 is still written.
    auto* padded = (new cgi::tabular(false, ""))->setSpacing(-1, 2);
    padded->addText("x");
    EXPECT_EQ(body(padded).substr(0, 37), "<table border=\"0\" cellpadding=\"2\">\n  ");
    auto* row = new cgi::tabline;
    // The numbers are colspan 2, alignment 0 and nowrap 1. The handheld style drops the nowrap but
    // keeps the colspan.
    row->add(new cgi::nbsp, 2, 0, 1, "", "");
    auto* table = new cgi::tabular(false, "");
    table->addLine(row);
    EXPECT_NE(body(table).find("<td nowrap=\"nowrap\" colspan=\"2\">"), std::string::npos);
    EXPECT_NE(body(table, cgi::kPdaStyle).find("<td colspan=\"2\">"), std::string::npos);
    // Two cells of colspan 1 in a two-column table: no colspan.
    auto* two = new cgi::tabular(false, "");
    two->addText("a");
    two->addText("b");
    EXPECT_EQ(body(two).find("colspan"), std::string::npos);
}

TEST(Tables, HeaderRowsDrawCornersOnlyWhenOutermost) {
    // One header cell over two columns carries both corner images, which takes a small table
    // inside the cell.
    auto* single = new cgi::tabheader;
    single->add(new cgi::textfield("Title"), "");
    auto* table = new cgi::tabular(false, "");
    table->addLine(single);
    table->newLine();
    table->addText("a");
    table->addText("b");
    const std::string out = body(table);
    EXPECT_NE(out.find("<th valign=\"top\" colspan=\"2\"><table width=\"100%\" cellpadding=\"0\" "
                       "cellspacing=\"0\"><tr><th class='tabheader' align=\"left\" valign=\"top\">"
                       "<img  src=\"lefttopbg.png\" height=\"6\" width=\"6\" border=\"0\"></th>"
                       "<th class='tabheader' align=\"center\">Title</th><th class='tabheader' "
                       "align=\"right\" valign=\"top\"><img  src=\"righttopbg.png\" height=\"6\" "
                       "width=\"6\" border=\"0\"></th></tr></table></th>\n"),
              std::string::npos)
        << out;
    cgi::presetStyle(cgi::kNormalStyle);
    std::ostringstream nested;
    // Rendering directly instead of through body() lets the table depth start at 1, as if this
    // table stood inside another one. The corners must then be missing, and the depth must be back
    // at 1 afterwards or later tables would be taken for nested ones. The same table object is
    // rendered a second time here.
    cgi::RenderState state{cgi::kBodyPass, 0, false, 1};
    table->render(nested, state, cgi::kNormalStyle);
    EXPECT_EQ(nested.str().find("lefttopbg"), std::string::npos);
    EXPECT_NE(nested.str().find("<th valign=\"top\" colspan=\"2\">Title</th>"), std::string::npos);
    EXPECT_EQ(state.tableDepth, 1);

    // With three cells the corners are shared out: the first and the last cell each hold a small
    // table, while the middle one is a plain th. The cell's own class x comes after the built-in
    // ones.
    auto* three = new cgi::tabheader;
    three->add(new cgi::textfield("A"), "")->add(new cgi::textfield("B"), "x")->add(
        new cgi::textfield("C"), "");
    auto* wide = new cgi::tabular(false, "");
    wide->addLine(three);
    const std::string cells = body(wide);
    EXPECT_NE(cells.find("<th valign=\"top\" class=\"padded\"><table"), std::string::npos);
    EXPECT_NE(cells.find("<th valign=\"middle\" align=\"center\" nowrap=\"nowrap\" "
                         "class=\"leftbordered padded lpadded x\">B</th>"),
              std::string::npos);
    EXPECT_NE(cells.find("<th valign=\"top\" class=\"leftbordered lpadded\"><table"),
              std::string::npos);
}

TEST(Tables, FullWidthAndLabelRows) {
    auto* five = new cgi::tabular(false, "");
    auto* row = new cgi::tabline;
    // One cell with colspan 5 is enough to make this a five-column table, and the full-width row
    // below must span the same five.
    row->add(new cgi::nbsp, 5, 0, 0, "", "");
    five->addLine(row);
    five->addLine((new cgi::fullline(new cgi::textfield("wide"), false))->setClass("shaded"));
    EXPECT_NE(body(five).find("  <tr><td width=\"100%\" colspan=\"5\" align=\"center\" "
                              "valign=\"top\" class=\"shaded\">wide</td></tr>\n"),
              std::string::npos);
    // With the flag set, the full-width row becomes a th holding a table. As there is just one
    // column, no colspan is written.
    auto* one = new cgi::tabular(false, "");
    one->addLine(new cgi::fullline(new cgi::textfield("h"), true));
    EXPECT_NE(body(one).find("<tr><th width=\"100%\" class=\"blank\" align=\"left\" "
                             "valign=\"top\"><table border=\"0\""),
              std::string::npos);

    auto* labels = new cgi::tabular(false, "");
    // The label cell spans as many rows as there are items, here two. The first item shares the
    // label's row and the second gets a row without a label.
    labels->addLine((new cgi::headerline("Lbl"))->addItem(new cgi::nbsp)->addItem(new cgi::nbsp));
    EXPECT_EQ(body(labels, cgi::kPdaStyle),
              "<table border=\"0\" cellspacing=\"4\" cellpadding=\"0\">\n"
              "  <tr>\n"
              "    <td rowspan=\"2\" class=\"headerline\">Lbl</td>\n"
              "    <td colspan=\"1\">\n"
              "      &nbsp;\n"
              "    </td>\n"
              "  </tr>\n"
              "  <tr>\n"
              "    <td colspan=\"1\">\n"
              "      &nbsp;\n"
              "    </td>\n"
              "  </tr>\n"
              "</table>\n");
    // The normal style adds nowrap to the item cells, which the handheld markup above does not
    // have.
    EXPECT_NE(body(labels).find("<td colspan=\"1\" nowrap=\"nowrap\">"), std::string::npos);
}

TEST(Tables, RowsThatTakeNoCells) {
    cgi::tabular table(false, "");
    table.addLine(new cgi::headerline("x"));
    // A label row takes items but no cells. Adding a cell while it is the last row throws instead
    // of opening a new row, so callers need newLine() first.
    EXPECT_THROW(table.add(new cgi::nbsp), error::EFatal);
    cgi::tabular splitter(false, "");
    // In contrast to the label row, the splitter ignores the cell: no exception, and still one
    // row.
    splitter.addLine(new cgi::MultiSelectionActionBoxSplitter(1, 1, 1, 0, 0));
    splitter.add(new cgi::nbsp);  // dropped silently
    EXPECT_EQ(splitter.rows().size(), 1u);
}

TEST(TablesDeathTest, ProgrammingErrorsAbort) {
    // EXPECT_DEATH runs its statement in a child process, so the abort does not end the test
    // program. The expected text is matched against the child's error output.
    cgi::tabular full(false, "");
    full.addLine(new cgi::fullline(new cgi::nbsp, false));
    EXPECT_DEATH(full.add(new cgi::nbsp), "Assertion failed: add called on fullline");
    cgi::tabular grouped(false, "");
    grouped.addLine(new cgi::RowGroup);
    EXPECT_DEATH(grouped.add(new cgi::nbsp), "Assertion failed: add called on RowGroup");
    auto* header = new cgi::tabular(false, "");
    // The header row is accepted without cells and the abort comes only when the table is
    // rendered. The text row ensures that the table has something to render.
    header->addText("x");
    header->addLine(new cgi::tabheader);
    EXPECT_DEATH(body(header), "Assertion failed: Empty tabheader");
}

TEST(Tables, GroupScriptsNameFirstRowsAndCounts) {
    cgi::presetStyle(cgi::kNormalStyle);
    auto* table = new cgi::tabular(false, "");
    table->addText("r1");
    auto* group = new cgi::RowGroup;
    group->addText("r2");
    group->newLine();
    group->addText("r3");
    table->addLine(group);
    std::string probe;
    // Generated ids have the form i, number, d, and rows and groups without an id get theirs
    // during rendering. The probe uses up one number to learn where the count stands: if it is
    // i7d, the group's first row becomes i8d and the group i9d. Nothing may draw an id between the
    // probe and the head pass, or both predictions are off.
    cgi::ensureId(probe);
    const int n = std::stoi(probe.substr(1)) + 1;
    const std::string row = "i" + std::to_string(n) + "d";
    const std::string g = "i" + std::to_string(n + 1) + "d";
    EXPECT_EQ(renderPass(table, cgi::kHeadPass),
              "group_first[\"" + g + "\"] = \"" + row + "\";\ngroup_rows[\"" + g + "\"] = 2;\n");
    // The body writes the ids the head script named.
    const std::string out = body(table);
    // The row must keep in the body the id given to it in the head pass, since the script refers
    // to it by that name. The group's own id exists for the script alone and has no element in the
    // body.
    EXPECT_NE(out.find("<tr id=\"" + row + "\" >"), std::string::npos) << out;
    EXPECT_EQ(out.find(g), std::string::npos);

    auto* empty = new cgi::tabular(false, "");
    empty->addText("r");
    // A group without rows is still announced to the script, with null and 0, but leaves no trace
    // in the body.
    auto* none = new cgi::RowGroup;
    none->id = "G";
    empty->addLine(none);
    EXPECT_EQ(renderPass(empty, cgi::kHeadPass), "group_first[\"G\"] = null;\ngroup_rows[\"G\"] = 0;\n");
    EXPECT_EQ(body(empty).find("G"), std::string::npos);

    // Nested groups: the outer group's first row is the inner group's first.
    auto* nested = new cgi::tabular(false, "");
    auto* outer = new cgi::RowGroup;
    outer->id = "O";
    auto* inner = new cgi::RowGroup;
    inner->id = "I";
    auto* first = new cgi::tabline(new cgi::nbsp, 0);
    first->id = "R";
    inner->addLine(first);
    outer->addLine(inner);
    // A group accepts no cells itself, so after the inner group a new row must be opened before
    // text can be added.
    outer->newLine();
    outer->addText("after");
    nested->addLine(outer);
    const std::string script = renderPass(nested, cgi::kHeadPass);
    // Both groups start with row R, and the outer group is announced first.
    EXPECT_EQ(script.rfind("group_first[\"O\"] = \"R\";\ngroup_first[\"I\"] = \"R\";\n", 0), 0u);
    EXPECT_NE(script.find("group_rows[\"I\"] = 1;\n"), std::string::npos);
    // The outer count includes the rows of the inner group: R plus the row with "after" makes 2.
    EXPECT_NE(script.find("group_rows[\"O\"] = 2;\n"), std::string::npos);
}

TEST(Tables, SplitterRows) {
    cgi::presetStyle(cgi::kNormalStyle);
    // Two columns before the selection column and none after it make 3. The join row covers them
    // with colspans 2 + 1.
    cgi::MultiSelectionActionBoxSplitter splitter(2, 0, 1, 1, 0);
    EXPECT_EQ(splitter.columns(), 3u);
    std::ostringstream join;
    splitter.writeJoinRow(join);
    EXPECT_EQ(join.str(),
              "<tr class='selbox'><td colspan=\"2\" valign=\"bottom\" align=\"right\" "
              "class=\"optiontreemultiselectpretop\"><img  src=\"selection_opttree_bendleft.png\" "
              "height=\"3\" width=\"3\" border=\"0\"></td><td class=\"s lastsel\" colspan=\"1\">"
              "</td></tr>");
    std::ostringstream top;
    splitter.writeTopRow(top);
    EXPECT_EQ(top.str().rfind(
                  "<tr class='selbox'><td colspan=\"1\"></td><td colspan=\"1\" class=\"optiontreem", 0),
              0u);
    EXPECT_NE(top.str().find("<td class=\"s lastsel\" colspan=\"1\"></td></tr>"), std::string::npos);
    // Here three columns follow the selection column. It therefore loses the lastsel class, and
    // the three are split into an action box cell of colspan 2 and an empty cell of 1.
    cgi::MultiSelectionActionBoxSplitter both(1, 3, 1, 1, 1);
    std::ostringstream right;
    both.writeTopRow(right);
    EXPECT_NE(right.str().find("<td class=\"s\" colspan=\"1\"></td><td colspan=\"2\" "
                               "class=\"optiontreemultiselecttop\">"),
              std::string::npos);
    // The row must end with the leftover column, so only the tail of the output is compared.
    const std::string end = "</td><td colspan=\"1\"></td></tr>";
    EXPECT_EQ(right.str().substr(right.str().size() - end.size()), end);
}

TEST(Tables, AttributeTextsAreEscaped) {
    // This text is passed as width, class, cell text and label, so a single place that writes it
    // raw is enough to fail.
    const std::string evil = "<img src=x onerror=alert(1)>\"'&";
    auto* table = new cgi::tabular(false, evil);
    table->cssClass = evil;
    table->addText(evil, 0, evil, evil);
    table->addLine((new cgi::headerline(evil))->addItem(new cgi::nbsp));
    table->addLine((new cgi::fullline(new cgi::nbsp, false))->setClass(evil));
    auto* header = new cgi::tabheader;
    header->add(new cgi::nbsp, evil)->add(new cgi::nbsp, evil);
    table->addLine(header);
    const std::string out = body(table);
    // The toolkit writes its own images with two blanks after "<img", so the search with one blank
    // finds nothing but the test's text.
    EXPECT_EQ(out.find("<img src"), std::string::npos) << out;
    // The header's corner cells quote their class with apostrophes. The first apostrophe in the
    // output must be that one, so none from the text may come earlier. This needs the header row
    // to stay last in the table.
    EXPECT_EQ(out.find('\''), out.find("'tabheader'")) << out;
}

}  // namespace
