// Links, lamps, images, graphical-view items and applets.
#include <gtest/gtest.h>

#include "cgi/pagepath.h"
#include "cgi/widgets/image.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/text.h"
#include "tests/cgi/widgets/widget_test_support.h"

namespace {

using widgettest::body;
using widgettest::renderPass;

// Renders links, lamps, images, graphical-view entries, bubbles and applets, and compares them
// with exact strings or telling fragments. Most checks go through body, with the PDA style where
// the markup differs, while renderPass covers the hidden and head passes. The posting-link test
// calls render itself on several links joined into one page, since their hidden fields depend on
// one another. Lamps check their numbers on construction, before any rendering. The constant is
// the shared link target, which shows up as index.cgi?path=1.2.
const cgi::pagepath kTarget("1.2", cgi::pagepath());

TEST(Links, PlainHelpToolAndAppletLinks) {
    auto* help = (new cgi::HelpLink(kTarget, "Help"))->setId("h1");
    // A plain link puts its child on an indented line of its own, while the help, tool and applet
    // links write it inline. The applet link opens its window by script and returns false, so the
    // browser does not follow the address as well; the address still serves browsers without
    // script. In the last row the ampersand of the foreign address is escaped once.
    const struct {
        cgi::content* widget;
        const char* expected;
    } cases[] = {
        {new cgi::link(kTarget, new cgi::textfield("x")),
         "<a href=\"index.cgi?path=1.2\">\n  x\n</a>\n"},
        {new cgi::link(kTarget, new cgi::textfield("x"), "_top", "menu"),
         "<a href=\"index.cgi?path=1.2\" class=\"menu\" target=\"_top\">\n  x\n</a>\n"},
        {help, "<a  id=\"h1\" class=\"descrlink\" target=\"hw\" href=\"index.cgi?path=1.2\">Help</a>\n"},
        {new cgi::HelpLink(kTarget, new cgi::textfield("c")),
         "<a class=\"descrlink\" target=\"hw\" href=\"index.cgi?path=1.2\">c</a>\n"},
        {new cgi::ToolLink(kTarget, new cgi::textfield("t")),
         "<a class=\"toollink\" target=\"tw\" href=\"index.cgi?path=1.2\">t</a>\n"},
        {new cgi::PersistentAppletLink(kTarget, new cgi::textfield("p")),
         "<a class=\"toollink\" target=\"pw\" href=\"index.cgi?path=1.2\" onclick=\"pappletwin = "
         "newWindow('index.cgi?path=1.2','persistwindow','width=10,top=0,left=0,resizable,"
         "scrollbars,height=10');pappletwin.blur(); return false;\">p</a>\n"},
        {new cgi::FragmentNamedAnchor("focus"), "<a name=\"focus\"></a>\n"},
        {new cgi::OtherLink("http://a/?b=1&c", new cgi::textfield("o"), "_blank"),
         "<a  href=\"http://a/?b=1&amp;c\"  target=\"_blank\" >o</a>\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(body(c.widget), c.expected);
}

TEST(Links, NewWindowLinkWritesScriptAndFallback) {
    // The numbers change on their way into openWin: the size 340, 480 is written as 480, 340, and
    // the last constructor argument is inverted, so 1 is written as 0 and, further down, 0 as 1.
    auto* opener = (new cgi::newlink(kTarget, new cgi::textfield("it's"), 1))->setWindowSize(340, 480);
    // The link is written twice: by the script for browsers that run it, and inside noscript as an
    // ordinary link to a blank window.
    EXPECT_EQ(body(opener),
              "<script language=\"JavaScript\">\n<!--\n"
              "document.writeln('<a href=\\\"javascript:openWin(\\'index.cgi?path=1.2\\',0,480,340);"
              "\\\">it&#39;s</a>');\n//-->\n</script>\n"
              "<noscript>\n<a href=\"index.cgi?path=1.2\" target=\"_blank\">\n  it&#39;s\n</a>\n"
              "</noscript>\n");
    auto* unsized = new cgi::newlink(kTarget, new cgi::textfield("x"), 0);
    // Without setWindowSize both sizes are written as -1.
    EXPECT_NE(body(unsized).find("openWin(\\'index.cgi?path=1.2\\',1,-1,-1);"), std::string::npos);
    // Markup with quotes from the child stays inside the script literal.
    auto* quoted = new cgi::newlink(kTarget, new cgi::link(kTarget, new cgi::textfield("q"), "", "c"), 1);
    const std::string out = body(quoted);
    // The child's double quotes get a backslash, and so does the slash of its closing tag. The
    // script reads both as the bare characters, so the string does not end early.
    EXPECT_NE(out.find("<a href=\\\"index.cgi?path=1.2\\\" class=\\\"c\\\">q<\\/a></a>');"),
              std::string::npos)
        << out;
}

TEST(Links, MouseOverLinksAndImages) {
    // The constructors take a pointer, and this local copy stays alive through the whole test.
    cgi::ImageDescriptor tab = cgi::images::summaryTab;
    auto* plain = new cgi::MouseOverLink(kTarget, &tab, "Summary");
    EXPECT_EQ(body(plain),
              "<a href=\"index.cgi?path=1.2\"><img border=\"0\" class=\"tb\" src=\"summary.png\" "
              "height=\"17\" width=\"90\" title=\"\"  alt=\"Summary\"></a>\n");
    auto* fixed = (new cgi::MouseOverLink(kTarget, &tab, "Summary"))->setStatic(true);
    // A static link shows the over picture from the start and has the class tbstatic instead of
    // tb.
    EXPECT_NE(body(fixed).find("class=\"tbstatic\" src=\"summary_over.png\""), std::string::npos);
    auto* text = (new cgi::MouseOverLink(kTarget, &tab, "Summary"))->setPdaTextLink();
    EXPECT_EQ(body(text, cgi::kPdaStyle),
              "<a href=\"index.cgi?path=1.2\" onmouseover=\"this.style.color='#000000';\" "
              "onmouseout=\"this.style.color='#444444';\">[Summary]</a>\n");
    auto* image = new cgi::MouseOverImage(&tab, "S");
    image->cssClass = "tb";
    // This id must not reach the output: the expected tag below has none.
    image->id = "never";
    EXPECT_EQ(body(image), "<img  class=\"tb\"  border=\"0\"  src=\"summary.png\" height=\"17\" "
                           "width=\"90\" border=\"0\" title=\"\" alt=\"S\">");
    // The same image becomes a bracketed text in the PDA style. It has no target, so a div carries
    // the colour handlers instead of a link.
    EXPECT_EQ(body(image->setPdaText(), cgi::kPdaStyle),
              "<div onmouseover=\"this.style.color='#000000';\" "
              "onmouseout=\"this.style.color='#444444';\">[S]</div>\n");
}

TEST(Links, PostingLinksWriteOneFieldPerForm) {
    cgi::resetPageRegistries();
    auto* page = new cgi::joined;
    // Two links post through form f1 and one through f2. The links of one form share a hidden
    // field, named after the form with link appended, so f1link may be written just once.
    page->add(new cgi::PostingLink(new cgi::textfield("a"), "f1", "v1"))
        ->add(new cgi::PostingLink(new cgi::textfield("b"), "f1", "v2"))
        ->add(new cgi::PostingLink(new cgi::textfield("c"), "f2", "it's"));
    cgi::presetStyle(cgi::kNormalStyle);
    std::ostringstream out;
    // One state and one stream go through the whole tree, so the three links are drawn as parts of
    // the same page.
    cgi::RenderState state{cgi::kBodyPass, 0, false, 0};
    page->render(out, state, cgi::kNormalStyle);
    const std::string text = out.str();
    EXPECT_EQ(text.find("<input type=\"hidden\" name=\"f1link\"  id=\"f1link\" value=\"\">\n"), 0u)
        << text;
    // The first name attribute starts at index 21 and ends before 40, so a search from 40 would
    // find a second field.
    EXPECT_EQ(text.find("name=\"f1link\"", 40), std::string::npos);
    EXPECT_NE(text.find("name=\"f2link\"  id=\"f2link\""), std::string::npos);
    // A click first stores the link's value in the shared field, then submits the form whose id is
    // f1. Returning false keeps the browser from following the # address.
    EXPECT_NE(text.find("<a href=\"#\" onclick=\"tmp=getById('f1link');tmp.value='v1';"
                        "tmp=getById('f1');tmp.submit(); return false;\">a</a>\n"),
              std::string::npos);
    // Here the script sits in an attribute, where the browser turns the entity back into an
    // apostrophe before running it. The backslash is needed to keep that apostrophe from ending
    // the string.
    EXPECT_NE(text.find("tmp.value='it\\&#39;s';"), std::string::npos) << text;
    auto* link = new cgi::PostingLink(new cgi::textfield("a"), "f1", "v");
    // The hidden copy is empty although the link was made with v; the value is filled in by a
    // click.
    EXPECT_EQ(renderPass(link, cgi::kHiddenPass), "<input type=\"hidden\" value=\"\" name=\"f1link\" >");
    EXPECT_EQ(renderPass(link, cgi::kHeadPass), "");
}

TEST(Links, LampsByStateVariantAndResultKind) {
    // The flag after the variant decides about the link: true wraps the picture and gives class
    // la, false ignores the target and gives lb. The alternative text is the name, a colon and the
    // state, or the state alone if the name is empty. Variant 2 is 24 pixels wide in the normal
    // style but has its own 16 pixel picture in the PDA style. A number wrapped in ResultKind is
    // read on another scale than a plain state, and its text ends with the number.
    const struct {
        cgi::content* widget;
        cgi::Style style;
        const char* expected;
    } cases[] = {
        {new cgi::lamp(12, "Disk", kTarget, 0, true), cgi::kNormalStyle,
         "<a href=\"index.cgi?path=1.2\"><img border=\"0\" src=\"warning_lamp_small.png\" "
         "height=\"16\" width=\"16\" border=\"0\" alt=\"Disk: Warning\" class=\"la\"></a>\n"},
        {new cgi::lamp(12, "", kTarget, 1, false), cgi::kNormalStyle,
         "<img border=\"0\" src=\"wwarning_lamp_small.png\" height=\"16\" width=\"16\" "
         "border=\"0\" alt=\"Warning\" class=\"lb\">\n"},
        {new cgi::lamp(13, 2), cgi::kPdaStyle,
         "<img border=\"0\" src=\"pda_error_lamp.png\" height=\"16\" width=\"16\" border=\"0\" "
         "alt=\"Alert\" class=\"lb\">\n"},
        {new cgi::lamp(13, 2), cgi::kNormalStyle,
         "<img border=\"0\" src=\"error_lamp.png\" height=\"24\" width=\"24\" border=\"0\" "
         "alt=\"Alert\" class=\"lb\">\n"},
        {new cgi::lamp(1, 0), cgi::kPdaStyle,
         "<img border=\"0\" src=\"ok_lamp_small.png\" height=\"16\" width=\"16\" border=\"0\" "
         "alt=\"OK\" class=\"lb\">\n"},
        {new cgi::lamp(cgi::ResultKind{2}, 0), cgi::kNormalStyle,
         "<img border=\"0\" src=\"warning_lamp_small.png\" height=\"16\" width=\"16\" border=\"0\" "
         "alt=\"Warning 2\" class=\"lb\">\n"},
        {new cgi::lamp(cgi::ResultKind{3}, 0), cgi::kNormalStyle,
         "<img border=\"0\" src=\"unknown_lamp_small.png\" height=\"16\" width=\"16\" border=\"0\" "
         "alt=\"Error!!! 3\" class=\"lb\">\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(body(c.widget, c.style), c.expected);
}

// A state comes from a server's answer: one the table does not know is the
// answer's inconsistency, which the request road turns into its error page.
// A variant is the page's own choice.
TEST(LinksDeathTest, ALampOutsideTheTable) {
    try {
        // The constructor itself throws, so a bad state is caught before any markup is written.
        cgi::lamp(14, 0);
        ADD_FAILURE() << "lamp state 14 drawn";
    } catch (const cgi::InconsistentAnswer& e) {
        EXPECT_EQ(e.description, "lamp state 14 outside the lamp table");
    }
    // The check covers the lower end too, so a negative state cannot be used as an index.
    EXPECT_THROW(cgi::lamp(-1, 0), cgi::InconsistentAnswer);
    // State 0 passes the state check, which leaves the variant as the reason for the abort. Unlike
    // the exception above, this cannot be caught and ends the process.
    EXPECT_DEATH(cgi::lamp(0, 99), "Assertion failed: lamp variant 99 outside the lamp table");
}

TEST(Images, IconsGenericImagesAndGraphicalViews) {
    // An empty text leaves out the alt attribute, while the empty title is still written.
    auto* bare = new cgi::image(cgi::images::treeNode, "");
    EXPECT_EQ(body(bare),
              "<img border=\"0\" title=\"\" src=\"tree_node.png\" height=\"24\" width=\"24\">");
    // Extra attributes come out sorted by name: group stands before init_collapsed, although it
    // was set second.
    auto* icon = (new cgi::image(cgi::images::treeNode, "Node"))
                     ->setAttribute("init_collapsed", "1")
                     ->setAttribute("group", "g");
    icon->id = "i";
    EXPECT_EQ(body(icon, cgi::kPdaStyle),
              "<img border=\"0\" title=\"\" alt=\"Node\"  id=\"i\"  group=\"g\" init_collapsed=\"1\" "
              "src=\"pda_tree_node.png\" height=\"16\" width=\"16\">");
    // With the text form switched on, the PDA output is the bracketed name alone, without the id
    // or the extra attributes.
    EXPECT_EQ(body(icon->setPdaText(), cgi::kPdaStyle), "[Node]");

    auto* graph = new cgi::GenericImage("graph.cgi?a=1&b=2", "graph");
    graph->setSize(200, 100);
    graph->setOnLoad("javascript:fetchZoomInfo(this)");
    EXPECT_EQ(body(graph), "<img border=\"0\" alt=\"graph\"  title=\"\" src=\"graph.cgi?a=1&amp;b=2\" "
                           "onload=\"javascript:fetchZoomInfo(this)\" >");
    // The size set above is missing from the normal output and appears in the PDA style. The first
    // 40 characters reach exactly to the end of the border attribute.
    EXPECT_EQ(body(graph, cgi::kPdaStyle).substr(0, 40), "<img width='200' height='100' border=\"0\"");
    auto* background = new cgi::GraphicalViewImage("bg.png", "");
    // A zero counts as not set, so just the height is written. Unlike the graph, this image writes
    // its size in the normal style as well.
    background->setSize(0, 50);
    EXPECT_EQ(body(background), "<img height='50' border=\"0\" title=\"\" src=\"bg.png\">");

    auto* entry = new cgi::GraphicalViewEntry(10, 20, true, new cgi::textfield("n"));
    // The click handler looks the entry up by this id, so it has to be set before rendering. The
    // position arguments are left, then top: 10 and 20 here.
    entry->id = "e1";
    EXPECT_EQ(body(entry),
              "<a onclick=\"graphicalViewEntryShow(getById('e1'))\" href=\"#\"><div id=\"e1\"  "
              "style=\"position:absolute; top: 20px; left: 10px;\">\n <div class=\"unselectable\">"
              "n\n </div>\n</div>\n</a>\n");
    // With false as the third argument the entry is not clickable, and the surrounding link is
    // left out.
    auto* still = new cgi::GraphicalViewEntry(1, 2, false, new cgi::nbsp);
    EXPECT_EQ(body(still).find("<a"), std::string::npos);
    EXPECT_EQ(renderPass(entry, cgi::kHeadPass), "");
}

TEST(Images, BubblesStackByTheirTop) {
    // The z-index follows the top position but is at least 1: top 0 gives 1, and top 250 below
    // gives 250. A bubble further down therefore covers one above it.
    auto* top = new cgi::GrayBubble("b0", 5, 0, new cgi::nbsp);
    const std::string out = body(top);
    EXPECT_EQ(out.substr(0, 100),
              "<div id=\"b0\"  class=\"graybubble\" style=\"top: 0px; left: 5px; z-index: 1; "
              "visibility: hidden;\">\n <div");
    // The close box hides the bubble by its id, so the id must be unique within the page.
    EXPECT_NE(out.find("       <div class=\"close\" onclick=\"bubbleHide(getById('b0'))\">"
                       "<img src=\"cross.png\"></div>&nbsp;\n      </td></tr></table>\n"),
              std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 30), "</div><!-- GrayBubble end -->\n");
    EXPECT_NE(body(new cgi::GrayBubble("b", 0, 250, new cgi::nbsp)).find("z-index: 250;"),
              std::string::npos);
}

TEST(Images, AppletsKeepTheFirstValueOfAnAttribute) {
    // An empty archive name leaves the attribute out instead of writing it empty.
    EXPECT_EQ(body(new cgi::Applet("Launch", 1, 1, "")),
              "<applet code=\"Launch\" width=\"1\" height=\"1\" codebase=\".\">\n</applet>\n");
    // The first value of a repeated name stays, so the id other is dropped. The output is sorted
    // by name, which puts id before name.
    auto* applet = (new cgi::Applet("Launch", 1, 1, "toolapplet.jar"))
                       ->addAttribute("name", "lapplet")
                       ->addAttribute("id", "lapplet")
                       ->addAttribute("id", "other");
    EXPECT_EQ(body(applet), "<applet code=\"Launch\" width=\"1\" height=\"1\" codebase=\".\" "
                            "archive=\"toolapplet.jar\" id=\"lapplet\" name=\"lapplet\">\n</applet>\n");
}

TEST(Links, TextsAndValuesAreEscaped) {
    const std::string evil = "<img src=x onerror=alert(1)>\"'&";
    auto* image = new cgi::image(cgi::images::treeNode, evil);
    image->cssClass = evil;
    cgi::content* widgets[] = {
        new cgi::link(kTarget, new cgi::textfield(evil), evil, evil),
        new cgi::HelpLink(kTarget, evil),
        new cgi::MouseOverLink(kTarget, &cgi::images::okButton, evil),
        (new cgi::MouseOverLink(kTarget, &cgi::images::okButton, evil))->setPdaTextLink(),
        new cgi::MouseOverImage(&cgi::images::okButton, evil),
        new cgi::OtherLink(evil, new cgi::textfield(evil), evil),
        new cgi::PostingLink(new cgi::textfield(evil), evil, evil),
        new cgi::FragmentNamedAnchor(evil),
        new cgi::lamp(1, evil, kTarget, 0, true),
        image, image->setPdaText(),
        new cgi::GenericImage(evil, evil),
        new cgi::Applet(evil, 1, 1, evil),
    };
    for (cgi::content* w : widgets) {
        for (const std::string& out : {body(w), body(w, cgi::kPdaStyle)}) {
            // These widgets write image tags of their own, so the search is for the start of the
            // injected tag, not for just any image.
            EXPECT_EQ(out.find("<img src=x"), std::string::npos) << out;
            // Some of these widgets use single quotes in their own handlers, so a lone quote
            // proves nothing. The search is for the double and single quote side by side, as they
            // stand in the raw text.
            EXPECT_EQ(out.find("\"'"), std::string::npos) << out;
        }
    }
}

}  // namespace
