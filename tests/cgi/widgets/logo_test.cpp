// The page frame: menu entries and their classes, tool groups, the handheld
// tab row and the frame switched off.
#include <gtest/gtest.h>

#include "cgi/pagepath.h"
#include "cgi/widgets/logo.h"
#include "cgi/widgets/text.h"
#include "tests/cgi/widgets/widget_test_support.h"

namespace {

using widgettest::body;
using widgettest::renderPass;

// Builds a page frame with a two-level menu and checks the HTML it renders in the normal and
// handheld styles by looking for literal fragments in it. The menu tests all start from framed(),
// so the labels, paths, keys and selections set here reappear in their expected strings. A test
// that needs tools or no frame changes the returned object before passing it to body(). The last
// test renders the login frame instead, around a single text field.
cgi::logo* framed() {
    auto* logo = new cgi::logo("http://product.example/", "http://maker.example/");
    const cgi::pagepath root;
    // The sub entries and their selection go in through the returned reference before the next
    // addMenuEntry call, so nothing here relies on it staying valid after the menu grows.
    auto& overview = logo->addMenuEntry("Overview", root, 0, 0);
    overview.addSubEntry("Domain tree", root, 0, 'o');
    overview.addSubEntry("Alert list", cgi::pagepath("1.2", root), 1, 'a');
    // The sub menu keeps a selection of its own: 1 marks "Alert list" here, while 0 on the frame
    // marks "Overview", and both appear selected in one rendering.
    overview.setSelected(1);
    logo->addMenuEntry("Configure", cgi::pagepath("1.5", root), 1, 'c');
    logo->addMenuEntry("Views", cgi::pagepath("1.3", root), 2, 'v');
    logo->addMenuEntry("Logout <b>\"'&", cgi::pagepath("1.4", root), 3, 0);
    logo->setSelected(0);
    logo->add(new cgi::textfield("the content"));
    return logo;
}

TEST(PageFrame, MenuEntriesCarryTheirLevelAndSelection) {
    const std::string out = body(framed());
    // One unbroken literal also fixes order and adjacency: the sub entries stand between their
    // parent and "Configure". The first entry of a level has an inline border style, later ones a
    // bare div, and a key of 0 leaves out accesskey.
    EXPECT_NE(out.find("<a href=\"index.cgi?path=1\" class=\"menu0 sel\"><div style=\"border-top: "
                       "none; border-bottom: 1px dotted #dddddd\">Overview</div></a>"
                       "<a href=\"index.cgi?path=1\" accesskey=\"o\" class=\"menu1 unsel\"><div "
                       "style=\"border-top: none; \">Domain tree</div></a>"
                       "<a href=\"index.cgi?path=1.2\" accesskey=\"a\" class=\"menu1 sel\"><div>"
                       "Alert list</div></a>"
                       "<a href=\"index.cgi?path=1.5\" accesskey=\"c\" class=\"menu0 unsel\"><div>"
                       "Configure</div></a>"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("onmouseover"), std::string::npos);
    EXPECT_NE(out.find(">Logout &lt;b&gt;&quot;&#39;&amp;</div>"), std::string::npos);
    EXPECT_NE(out.find("href=\"http://product.example/\" target=\"_blank\" alt=\"Kelvun Homepage\""),
              std::string::npos);
    EXPECT_NE(out.find("the content"), std::string::npos);
    // Changes a copy, so the shared normal style stays as it is for the other tests.
    cgi::Style msie = cgi::kNormalStyle;
    msie.msie = 1;
    EXPECT_NE(body(framed(), msie).find(" class=\"menu0 unsel\" onmouseover=\"javascript:this."
                                        "className='menu0 unsel over'\" onmouseout=\"javascript:"
                                        "this.className='menu0 unsel'\""),
              std::string::npos);
}

TEST(PageFrame, ToolGroupsByStyle) {
    auto* logo = framed();
    logo->addMenuItem(new cgi::textfield("upper tool"), true);
    logo->addMenuItem(new cgi::textfield("lower tool"), false);
    // A null item must be tolerated: both renderings below still show the lower tool.
    logo->addMenuItem(nullptr, false);
    const std::string normal = body(logo);
    EXPECT_NE(normal.find("upper tool"), std::string::npos);
    // A missing lower tool would give npos, the largest value, and pass here, but then fail the
    // next comparison.
    EXPECT_LT(normal.find("upper tool"), normal.find("lower tool"));
    EXPECT_LT(normal.find("lower tool"), normal.find("the content"));
    const std::string pda = body(logo, cgi::kPdaStyle);
    EXPECT_EQ(pda.find("upper tool"), std::string::npos);
    EXPECT_NE(pda.find("lower tool"), std::string::npos);
}

TEST(PageFrame, HandheldTabRowAndChildren) {
    const std::string pda = body(framed(), cgi::kPdaStyle);
    EXPECT_NE(pda.find("<td><a href=\"index.cgi?path=1\" class='selectedtab'>[Overview]</a></td>"
                       "<td><a href=\"index.cgi?path=1.5\" class='deselectedtab'>[Configure]</a></td>"),
              std::string::npos)
        << pda;
    // The second row shows the sub entries, with their own selection in the tab classes.
    EXPECT_NE(pda.find("</a></td><td colspan='1'>&nbsp;</td></tr><tr><td colspan='6'>&gt; "
                       "<a href=\"index.cgi?path=1\" class='deselectedtab'>[Domain tree]</a>"
                       "<a href=\"index.cgi?path=1.2\" class='selectedtab'>[Alert list]</a></td></tr>"),
              std::string::npos)
        << pda;
    EXPECT_NE(pda.find("kelvun-logo-pda-small.png"), std::string::npos);
}

TEST(PageFrame, FrameOffShowsTheContentAlone) {
    auto* logo = framed();
    logo->setFrame(false);
    EXPECT_EQ(body(logo), "the content\n");
    // Without the frame, the handheld style still wraps the content in a centring table.
    EXPECT_EQ(body(logo, cgi::kPdaStyle),
              "<table border=\"0\" width=\"100%\" height=\"100%\"><tr><td align=\"center\" "
              "valign=\"top\">  the content\n</td></tr></table>\n");
}

TEST(PageFrame, LoginFrames) {
    auto* login = new cgi::loginlogo(new cgi::textfield("form"));
    EXPECT_NE(body(login).find("<img src=\"login-top.png\" height=\"130\" width=\"712\" border=\"0\""),
              std::string::npos);
    EXPECT_EQ(body(login, cgi::kPdaStyle),
              "<table border=\"0\"><tr><td align='center'><img  src=\"kelvun-logo-pda.png\" "
              "height=\"42\" width=\"180\" border=\"0\"></td></tr><tr><td><br>  form\n"
              "</td></tr></table>\n");
}

}  // namespace
