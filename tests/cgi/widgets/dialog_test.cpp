// Dialogs, message boxes, pop-up dialogs and tab bars.
#include <gtest/gtest.h>

#include "cgi/pagepath.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "tests/cgi/widgets/widget_test_support.h"

namespace {

using widgettest::body;
using widgettest::renderPass;

// Builds dialogs, message boxes, pop-up dialogs and tab bars, renders them to strings with body
// and looks for literal pieces of markup in the result. Some state lives outside the widgets: the
// link session puts the kvtoken into addresses, and the page registries hand out the pop-up
// numbers. A test that sets a session puts an empty one back at its end, and the pop-up test
// resets the registries before it counts. The constant here is the default path that the longer
// paths such as 1.2 are built on.
const cgi::pagepath kRoot;

TEST(Dialogs, DialogWritesTokenHiddenSubmitTitleAndButtons) {
    // With this session the form action and the cancel link carry kvtoken=tok, and the form gets a
    // hidden kvtoken field. The empty session at the end undoes this; otherwise later tests that
    // expect plain addresses such as index.cgi?path=1.3 would fail.
    cgi::setLinkSession({false, "", "", true, "tok"});
    auto* table = new cgi::tabular(false, "");
    table->addText("field");
    auto* box = (new cgi::dialog("Edit <node>", "d1"))->add(table);
    const std::string out = body(box);
    // Calling rfind with position 0 can match at index 0 alone, so this is a prefix test. It also
    // fixes the order: the 1 by 1 ok image comes before the child table, which makes it the form's
    // first submit button, the one browsers use when Enter is pressed.
    EXPECT_EQ(out.rfind("<form method=\"post\" action=\"index.cgi?path=1&amp;kvtoken=tok\" id=\"d1\" "
                        "name=\"dialog\">\n"
                        "<input type=\"hidden\" value=\"tok\" name=\"kvtoken\" >\n"
                        "<input type=\"image\" name=\"ok\" class=\"hiddensubmit\" border=\"0\"  "
                        "src=\"spacer.gif\" width=\"1\" height=\"1\" alt=\"OK\" >\n"
                        "<table border=\"0\">\n",
                        0),
              0u)
        << out;
    EXPECT_NE(out.find("<b>Edit &lt;node&gt;</b>"), std::string::npos);
    EXPECT_NE(out.find("<span class=\"dialogbutton\">\n<input type=\"image\" name=\"ok\""),
              std::string::npos);
    // The box has no cancel target yet, so no cancel picture is drawn. Setting one on the same box
    // and rendering again must show it, so the buttons are worked out at render time.
    EXPECT_EQ(out.find("cancel.png"), std::string::npos);
    box->setCancelTarget(cgi::pagepath("1.2", kRoot));
    EXPECT_NE(body(box).find("<a href=\"index.cgi?path=1.2&amp;kvtoken=tok\"><img border=\"0\" "
                             "class=\"tb\" src=\"cancel.png\""),
              std::string::npos);
    EXPECT_NE(body(box, cgi::kPdaStyle).find("<table border=\"0\" width='225'>"), std::string::npos);
    cgi::setLinkSession({});
}

TEST(Dialogs, MessageBoxRowsIconsAndButtons) {
    auto* box = new cgi::messagebox("Failed\nbadly", cgi::messagebox::error);
    // The icon cell spans one row per widget, here rowspan=3. The first widget shares the icon's
    // row.
    box->add(new cgi::textfield("one"))->add(new cgi::textfield("two"))->add(new cgi::textfield("three"));
    box->setPrimaryButton(kRoot, 3);
    const std::string out = body(box);
    EXPECT_NE(out.find("<tr><td rowspan=3><img src=\"error-icon.png\" height=\"80\" width=\"80\" "
                       "border=\"0\" alt=\"Error\"></td><td valign=\"center\">"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Failed<BR>\nbadly"), std::string::npos);
    // Rows are opened for the second and third widgets only.
    std::size_t rows = 0;
    // Restarting at at + 1 steps past the match just counted; restarting at the same position
    // would loop forever.
    for (std::size_t at = out.find("<tr><td valign=\"center\">"); at != std::string::npos;
         at = out.find("<tr><td valign=\"center\">", at + 1)) {
        ++rows;
    }
    EXPECT_EQ(rows, 2u);
    EXPECT_NE(out.find("<input type=\"image\"  src=\"back_to_login.png\" height=\"17\" width=\"82\" "
                       "border=\"0\" alt=\"Back to Login\" class=\"gb\" border=\"0\">"),
              std::string::npos)
        << out;
    // A box without widgets still writes its button row, and button number 0 leaves the cell
    // empty.
    auto* empty = (new cgi::messagebox("t", cgi::messagebox::info))->setPrimaryButton(kRoot, 0);
    EXPECT_NE(body(empty).find("<tr><td colspan=\"2\" align=\"center\">\n</td></tr>\n"),
              std::string::npos)
        << body(empty);
    auto* second = (new cgi::messagebox("t", 1))->setSecondaryButton(cgi::pagepath("1.3", kRoot), 5);
    EXPECT_NE(body(second).find("&nbsp;<a href=\"index.cgi?path=1.3\"><img border=\"0\" "
                                "src=\"cancel.png\""),
              std::string::npos);
    // The setter accepts the unknown number 7; the error comes when the box is rendered.
    auto* unknown = (new cgi::messagebox("t", 1))->setPrimaryButton(kRoot, 7);
    try {
        body(unknown);
        // Reached when body returns normally. Without it a missing exception would let the test
        // pass unnoticed.
        ADD_FAILURE() << "no error";
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), "Unknown button encountered");
    }
    EXPECT_NE(body((new cgi::messagebox("Wide", 0))->setWide(true))
                  .find("<tr><th class=\"messagebox\" colspan=\"2\">Wide\n"),
              std::string::npos);
}

TEST(Dialogs, PopupDialogsAreNumberedPerResponse) {
    cgi::resetPageRegistries();
    // The last argument is compared with the option's text, not its value: "1 week" selects the
    // option whose value is 7.
    auto* first = new cgi::popdialog("zoom", "Zoom", {{"1 day", "1"}, {"1 week", "7"}}, "1 week");
    auto* second = (new cgi::popdialog("n", "", {{"a", "a"}}, ""))->setEditBox("3");
    // Numbers are given out on construction, in order, so they are known before anything is
    // rendered. The form name popdialog0 and the submit script both use them.
    EXPECT_EQ(first->number(), 0);
    EXPECT_EQ(second->number(), 1);
    const std::string out = body(first);
    EXPECT_EQ(out.rfind("<form name=\"popdialog0\" id=\"popdialog0\" method=\"post\" "
                        "action=\"index.cgi?path=1\">\n",
                        0),
              0u);
    EXPECT_NE(out.find("<td valign=\"middle\">Zoom:&nbsp</td><td valign=\"middle\"><select "
                       "name=\"zoom\" onChange=\" window.document.popdialog0.submit(); return false; \">"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  <option selected=\"selected\" value=\"7\">1 week</option>\n"),
              std::string::npos);
    EXPECT_NE(body(second).find("x<input type=\"text\" value=\"3\" name=\"nEDIT\"  size=\"3\"></td>"),
              std::string::npos);
    // The hidden pass keeps the edit box alone, named after the dialog with EDIT appended: n
    // becomes nEDIT.
    EXPECT_EQ(renderPass(second, cgi::kHiddenPass),
              "<input type=\"hidden\" value=\"3\" name=\"nEDIT\" >");
    cgi::resetPageRegistries();
    // Without the reset above, this third dialog would get number 2.
    EXPECT_EQ((new cgi::popdialog("z", "", {}, ""))->number(), 0);
}

TEST(Dialogs, TabBarsAndViews) {
    auto* bar = new cgi::TabbedBar(0);
    for (int i = 0; i < 7; ++i) {
        bar->addTab(cgi::images::summaryTab, "Tab " + std::to_string(i),
                    cgi::pagepath("1." + std::to_string(i), kRoot), i, kRoot);
    }
    // A tab added without path or number takes the next position, here 7 after tabs 0 to 6, and is
    // drawn without a link.
    bar->addTab(cgi::images::summaryTab, "Off");
    bar->setSelected(2);
    const std::string normal = body(bar);
    // The selected tab is no link and shows its down image.
    EXPECT_NE(normal.find("<td align='center'><img name=\"vertbutton2\" border=\"0\" "
                          "src=\"summary_down.png\" height=\"17\" width=\"90\" title=\"\" alt=\"Tab 2\">"
                          "</td>"),
              std::string::npos)
        << normal;
    EXPECT_NE(normal.find("<td align='center'><a href=\"index.cgi?path=1.1\" class='deselectedtab'>"
                          "<img name=\"vertbutton1\""),
              std::string::npos);
    EXPECT_NE(normal.find("<td align='center'><img name=\"vertbutton7\" border=\"0\" src=\"summary.png\""),
              std::string::npos);

    auto* view = (new cgi::TabbedView(bar, new cgi::textfield("content"), "100%"))->setWidth("100%");
    const std::string pda = body(view, cgi::kPdaStyle);
    std::size_t breaks = 0;
    for (std::size_t at = pda.find("<tr></tr>"); at != std::string::npos; at = pda.find("<tr></tr>", at + 1)) {
        ++breaks;
    }
    EXPECT_EQ(breaks, 2u) << pda;  // tabs 0-2, 3-5 and 6-7
    // In the PDA style even the selected tab is a link; it is told apart by its class, not by a
    // different picture.
    EXPECT_NE(pda.find("<a href=\"index.cgi?path=1.2\" class='selectedtab'>[Tab 2]</a>"), std::string::npos);
    EXPECT_NE(pda.find("[Off]</td>"), std::string::npos);
    EXPECT_NE(pda.find("class=\"tabbedview\""), std::string::npos);

    auto* vertical = new cgi::TabbedBar(1);
    // The first path goes into the link written by script, the second into the noscript fallback.
    // The apostrophe becomes an entity with a backslash before it: the script string drops the
    // backslash and writes the entity into the page.
    vertical->addTab(cgi::images::summaryTab, "It's", cgi::pagepath("1.1", kRoot), 0,
                     cgi::pagepath("1.1.2", kRoot));
    const std::string script = body(vertical);
    EXPECT_NE(script.find("<script><!--\ndocument.write('<a href=\"index.cgi?path=1.1\"><img class=\"tb\" "
                          "border=\"0\" src=\"summary_down.png\" height=\"17\" width=\"90\"  "
                          "alt=\"It\\&#39;s\" ></a>');\n//--></script><noscript>\n"
                          "<a href=\"index.cgi?path=1.1.2\"><img class=\"tbdisabled\""),
              std::string::npos)
        << script;
}

TEST(DialogsDeathTest, NegativeTabNumberIsAnAssertion) {
    cgi::TabbedBar bar(0);
    // EXPECT_DEATH runs the call in a child process and matches the text against its error output,
    // so the abort does not end the test program.
    EXPECT_DEATH(bar.addTab(cgi::images::summaryTab, "x", kRoot, -1, kRoot),
                 "Assertion failed: Trying to add a title with a negative number");
}

}  // namespace
