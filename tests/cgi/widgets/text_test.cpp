// The text and decoration widgets: exact markup per widget and kind, and
// every text written escaped.
#include <gtest/gtest.h>

#include "cgi/widgets/text.h"
#include "tests/cgi/widgets/widget_test_support.h"

namespace {

using widgettest::body;
using widgettest::renderPass;

struct Case {
    cgi::content* widget;
    const char* expected;
};

void expectAll(const std::vector<Case>& cases) {
    // The expected markup doubles as the failure message, which tells which entry of a long list
    // went wrong.
    for (const Case& c : cases) EXPECT_EQ(body(c.widget), c.expected) << c.expected;
}

TEST(TextWidgets, TextFieldKindsIdsAndClasses) {
    // A plain text gets no element of its own until an id or class needs a span to sit on. The
    // number is the kind: 1 is a header, 2 a name, 4 a report node, 10 grey, 11 emphasis and 12 a
    // div. Classes added by the caller come before the kind's own, as in "hint header". A line
    // break in the text is written as a character reference, or as a BR once single-line mode is
    // off.
    expectAll({
        {new cgi::textfield("plain"), "plain\n"},
        {(new cgi::textfield("a"))->setId("t1"), "<span  id=\"t1\" >a</span>\n"},
        {(new cgi::textfield("a"))->addClass("x"), "<span  class=\"x \">a</span>\n"},
        {new cgi::textfield("h", 1), "<span class=\"header\">h</span>\n"},
        {(new cgi::textfield("h", 1))->addClass("hint"), "<span class=\"hint header\">h</span>\n"},
        {(new cgi::textfield("h", 2))->setId("n"), "<span  id=\"n\" class=\"name\">h</span>\n"},
        {new cgi::textfield("n", 4), "<span  class=\"reportnode\">n</span>\n"},
        {new cgi::textfield("g", 10), "<span class=\"grey\">g</span>\n"},
        {new cgi::textfield("e", 11), "<em>e</em>\n"},
        {(new cgi::textfield("d", 12))->addClass("c"), "<div class=\"c \">d</div>\n"},
        {new cgi::textfield("a\nb"), "a&#10;b\n"},
        {(new cgi::textfield("a\nb"))->setSingleLine(false), "a<BR>\nb\n"},
    });
}

TEST(TextWidgets, ParagraphHeadingColourListAndSmallWidgets) {
    auto* list = new cgi::ulist;
    // The line ends are part of the contract: NewLine closes its line while LineBreak does not.
    // List items have no closing tag. The progress bar uses its number twice, as the label and as
    // the width of the inner table.
    expectAll({
        {new cgi::Paragraph("p"), "<p>\n  p\n</p>\n"},
        {(new cgi::Paragraph(new cgi::nbsp))->setClass("c"), "<p class=\"c\">\n  &nbsp;\n</p>\n"},
        {new cgi::headerfield("T<1>", 2), "<h2>T&lt;1&gt;</h2>\n"},
        {new cgi::headerfield("T", 3, new cgi::nbsp), "<h3>T\n  &nbsp;\n</h3>\n"},
        {new cgi::textcolor(new cgi::nbsp, 4), "<font color=\"#999999\">\n  &nbsp;\n</font>\n"},
        {new cgi::textcolor(new cgi::nbsp, 0), "<font color=\"#FF0000\">\n  &nbsp;\n</font>\n"},
        {list, "<ul>\n</ul>\n"},
        {(new cgi::ulist)->add(new cgi::nbsp), "<ul>\n<li>\n  &nbsp;\n</ul>\n"},
        {new cgi::nbsp, "&nbsp;\n"},
        {new cgi::NewLine, "<br/>\n"},
        {new cgi::LineBreak, "<br>"},
        {new cgi::spacer(24, 24), "<img  src=\"spacer.gif\" width=\"24\" height=\"24\">\n"},
        {new cgi::ColorBox("#ff0000"),
         "<div class=\"box\" style=\"background-color: #ff0000\"></div>\n"},
        {new cgi::progressbar(40),
         "<table class=\"progress\" width=\"100%\"><tr><td width=\"1%\"><b>40%</b></td>"
         "<td width=\"99%\"><table bgcolor=\"blue\" border=\"0\" width=\"40%\"><tr>"
         "<td align=\"center\">&nbsp;</td></tr></table></td></tr></table>\n"},
    });
}

TEST(TextWidgets, LeavesWriteNothingOutsideTheBodyPass) {
    // The same objects go through both passes, so rendering one must not use it up.
    cgi::content* leaves[] = {new cgi::textfield("a"), new cgi::nbsp, new cgi::spacer(1, 1),
                              new cgi::KVMLText("<b>x</b>"), new cgi::ConfinedText("a", 5, false, 0)};
    for (cgi::content* leaf : leaves) {
        EXPECT_EQ(renderPass(leaf, cgi::kHeadPass), "");
        EXPECT_EQ(renderPass(leaf, cgi::kHiddenPass), "");
    }
}

TEST(TextWidgets, ConfinedTextCutsAtTheMaximum) {
    const std::string twenty = "abcdefghijklmnopqrst";
    // The maximum includes the three dots: 13 leaves ten characters of the text, and 5 leaves two,
    // as in "lo...". The flag keeps the end instead of the start. The full text goes into a title
    // only if something was cut, so "Up" has none. The kind numbers differ in part from those of
    // textfield: 2 gives the class header here, while 11 is an em in both. In the last entry six
    // two-byte characters are cut to two plus dots.
    expectAll({
        {new cgi::ConfinedText(twenty, 13, false, 0),
         "<span title=\"abcdefghijklmnopqrst\">abcdefghij...</span>\n"},
        {new cgi::ConfinedText(twenty, 13, true, 9),
         "<span class=\"small\" title=\"abcdefghijklmnopqrst\">...klmnopqrst</span>\n"},
        {new cgi::ConfinedText("Up", 13, false, 9), "<span class=\"small\">Up</span>\n"},
        {new cgi::ConfinedText("a<b", 13, false, 0), "a&lt;b\n"},
        {new cgi::ConfinedText("long text", 5, false, 2),
         "<span class=\"header\" title=\"long text\">lo...</span>\n"},
        {new cgi::ConfinedText("long text", 5, false, 11), "<em title=\"long text\">lo...</em>\n"},
        // Characters, not bytes: a cut never splits a code point.
        {new cgi::ConfinedText("\xc3\xa4\xc3\xb6\xc3\xbc\xc3\xa4\xc3\xb6\xc3\xbc", 5, false, 0),
         "<span title=\"\xc3\xa4\xc3\xb6\xc3\xbc\xc3\xa4\xc3\xb6\xc3\xbc\">\xc3\xa4\xc3\xb6...</span>\n"},
    });
}

TEST(TextWidgets, KvmlTextConvertsOrShowsTheParseError) {
    EXPECT_EQ(body(new cgi::KVMLText("<b>bold</b>")), "<b>bold</b>\n");
    // The error message quotes the faulty source, so that source has to be escaped as well.
    const std::string broken = body(new cgi::KVMLText("<b>open <script>"));
    EXPECT_EQ(broken.rfind("Parse error: ", 0), 0u) << broken;
    EXPECT_EQ(broken.find("<script>"), std::string::npos) << broken;
    EXPECT_NE(broken.find("&lt;script&gt;"), std::string::npos) << broken;
}

TEST(TextWidgets, MarkupInTextsIsWrittenEscaped) {
    const std::string evil = "<img src=x onerror=alert(1)>\"'&";
    // The text has 31 characters, so a maximum of 8 cuts it and 80 does not. The cut one still
    // carries the whole text in its title, which puts the escaping of attributes to the test too.
    cgi::content* widgets[] = {
        new cgi::textfield(evil),         new cgi::textfield(evil, 3),
        new cgi::Paragraph(evil),         new cgi::headerfield(evil, 1),
        new cgi::ConfinedText(evil, 8, false, 0), new cgi::ConfinedText(evil, 80, false, 1),
        new cgi::ColorBox(evil),
    };
    // None of these widgets writes an image or an apostrophe of its own, so any hit comes from the
    // text.
    for (cgi::content* w : widgets) {
        const std::string out = body(w);
        EXPECT_EQ(out.find("<img"), std::string::npos) << out;
        EXPECT_EQ(out.find("'"), std::string::npos) << out;
    }
}

}  // namespace
