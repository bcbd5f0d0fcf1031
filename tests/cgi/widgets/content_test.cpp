// The widget base: text helpers, attribute and image writers, ids, the
// passes of the wrappers and the render state's guards.
#include <gtest/gtest.h>

#include <stdexcept>

#include "cgi/runtime.h"
#include "cgi/widgets/content.h"
#include "cgi/widgets/text.h"
#include "tests/cgi/widgets/widget_test_support.h"

namespace {

using widgettest::body;
using widgettest::renderPass;

TEST(WidgetTextHelpers, IndentNewlineAndScriptLines) {
    EXPECT_EQ(cgi::indent({1, 3, false, 0}), "      ");
    EXPECT_EQ(cgi::indent({1, 3, true, 0}), "");
    EXPECT_EQ(cgi::newline({1, 3, false, 0}), "\n");
    EXPECT_EQ(cgi::newline({1, 3, true, 0}), "");
    EXPECT_EQ(cgi::scriptLine("a();"), "\ta();\n");
    EXPECT_EQ(cgi::scriptLine(""), "");
    EXPECT_EQ(cgi::tabs(3), "\t\t\t");
}

TEST(WidgetTextHelpers, QuoteScriptEscapesWhatBreaksALiteral) {
    EXPECT_EQ(cgi::quoteScript("a\"b\nc\\d\re\tf'g\x01"), "\"a\\\"b\\nc\\\\d\\re\\tf'g\x01\"");
    const std::string quoted = cgi::quoteScript("line1\nline2\"");
    EXPECT_EQ(quoted.find('\n'), std::string::npos);
    EXPECT_EQ(cgi::escapeScriptText("it's"), "it\\'s");
}

TEST(WidgetTextHelpers, WriteAttributeWritesNothingForAnEmptyValue) {
    std::ostringstream out;
    cgi::writeAttribute(out, "id", "");
    EXPECT_EQ(out.str(), "");
    cgi::writeAttribute(out, "title", "<a href='x'>\"&");
    EXPECT_EQ(out.str(), " title=\"&lt;a href=&#39;x&#39;&gt;&quot;&amp;\" ");
}

TEST(WidgetIds, EnsureIdNumbersEmptyIdsAndKeepsSetOnes) {
    std::string first;
    std::string second;
    cgi::ensureId(first);
    cgi::ensureId(second);
    ASSERT_EQ(first.front(), 'i');
    ASSERT_EQ(first.back(), 'd');
    const int n = std::stoi(first.substr(1));
    EXPECT_EQ(second, "i" + std::to_string(n + 1) + "d");
    std::string kept = first;
    cgi::ensureId(kept);
    EXPECT_EQ(kept, first);
}

TEST(WidgetRegistries, ResetHookClearsCountersButNotIds) {
    cgi::popupDialogCounter() = 4;
    cgi::checkBoxGroupCounter() = 2;
    cgi::postingLinkForms().push_back("f");
    std::string before;
    cgi::ensureId(before);
    cgi::runResetHooks();
    EXPECT_EQ(cgi::popupDialogCounter(), 0);
    EXPECT_EQ(cgi::checkBoxGroupCounter(), 0);
    EXPECT_TRUE(cgi::postingLinkForms().empty());
    std::string after;
    cgi::ensureId(after);
    EXPECT_NE(after, before);
}

// Image sources: which file and size a style and a variant choose.
const cgi::ImageDescriptor kButton{{"ok.png", "ok_over.png", "ok_disabled.png", nullptr, 17, 40},
                                   {}};
const cgi::ImageDescriptor kTree{{"tree_node.png", "tree_node_over.png", nullptr, nullptr, 24, 24},
                                 {"pda_tree_node.png", nullptr, nullptr, nullptr, 16, 16}};
const cgi::ImageDescriptor kNoSize{{"a.png", nullptr, nullptr, nullptr, 0, 0}, {}};

struct SourceCase {
    const cgi::ImageDescriptor* image;
    cgi::Style style;
    cgi::ImageVariant variant;
    const char* expected;
};

TEST(WidgetImages, SourceChoosesFileAndSizeByStyleAndVariant) {
    const SourceCase cases[] = {
        {&kButton, cgi::kNormalStyle, cgi::ImageVariant::normal,
         " src=\"ok.png\" height=\"17\" width=\"40\""},
        {&kButton, cgi::kNormalStyle, cgi::ImageVariant::over,
         " src=\"ok_over.png\" height=\"17\" width=\"40\""},
        {&kButton, cgi::kNormalStyle, cgi::ImageVariant::down,
         " src=\"ok.png\" height=\"17\" width=\"40\""},
        // No handheld part: the normal file and size for every variant.
        {&kButton, cgi::kPdaStyle, cgi::ImageVariant::over,
         " src=\"ok_over.png\" height=\"17\" width=\"40\""},
        {&kButton, cgi::kPdaStyle, cgi::ImageVariant::normal,
         " src=\"ok.png\" height=\"17\" width=\"40\""},
        // A handheld part without an over file: its normal file and size.
        {&kTree, cgi::kPdaStyle, cgi::ImageVariant::over,
         " src=\"pda_tree_node.png\" height=\"16\" width=\"16\""},
        {&kTree, cgi::kPdaStyle, cgi::ImageVariant::normal,
         " src=\"pda_tree_node.png\" height=\"16\" width=\"16\""},
        {&kTree, cgi::kNormalStyle, cgi::ImageVariant::over,
         " src=\"tree_node_over.png\" height=\"24\" width=\"24\""},
        {&kNoSize, cgi::kNormalStyle, cgi::ImageVariant::normal, " src=\"a.png\""},
    };
    for (const SourceCase& c : cases) {
        EXPECT_EQ(c.image->source(c.style, c.variant), c.expected) << c.expected;
    }
}

TEST(WidgetImages, ImageDirectoryPrefixesEverySource) {
    cgi::setImageDirectory("/img/");
    EXPECT_EQ(cgi::spacerSource(), " src=\"/img/spacer.gif\"");
    EXPECT_EQ(kNoSize.source(cgi::kNormalStyle, cgi::ImageVariant::normal), " src=\"/img/a.png\"");
    cgi::setImageDirectory("");
    EXPECT_EQ(cgi::spacerSource(), " src=\"spacer.gif\"");
}

TEST(WidgetCells, CellAlignmentBitsAndAlignChildren) {
    struct Case {
        int32_t bits;
        bool defaults;
        const char* expected;
    };
    const Case cases[] = {
        {0, false, ""},
        {0, true, " align=\"center\" valign=\"top\""},
        {1 | (1 << 2), false, " align=\"center\" valign=\"middle\""},
        {2 | (2 << 2), false, " align=\"left\" valign=\"top\""},
        {3 | (3 << 2), false, " align=\"right\" valign=\"bottom\""},
        {3 << 2, true, " align=\"center\" valign=\"bottom\""},
    };
    auto* text = new cgi::textfield("x");
    for (const Case& c : cases) {
        std::ostringstream out;
        EXPECT_EQ(cgi::writeCellAlignment(out, c.bits, text, c.defaults), text);
        EXPECT_EQ(out.str(), c.expected);
    }
    auto* right = new cgi::align(text, 1);
    std::ostringstream out;
    EXPECT_EQ(cgi::writeCellAlignment(out, 2 | (2 << 2), right, false), text);
    EXPECT_EQ(out.str(), " align=\"right\" valign=\"top\"");
}

// A widget that fails in the middle of rendering.
class Throwing : public cgi::content {
  public:
    void render(std::ostream&, cgi::RenderState&, const cgi::Style&) override {
        throw std::runtime_error("render failed");
    }
};

// Records the state it was rendered with.
class Probe : public cgi::content {
  public:
    void render(std::ostream& out, cgi::RenderState& state, const cgi::Style&) override {
        out << "[" << state.pass << "," << state.depth << "," << state.compact << ","
            << state.tableDepth << "]";
    }
};

TEST(WidgetState, GuardsRestoreTheStateWhenAChildThrows) {
    cgi::presetStyle(cgi::kNormalStyle);
    cgi::content* wrappers[] = {
        new cgi::align(new Throwing, 2),
        new cgi::NoBreak(new Throwing),
        new cgi::joined({new cgi::textfield("t"), new Throwing, nullptr}),
        new cgi::ToolTip(new Throwing, "tip"),
        new cgi::Paragraph(new Throwing),
        new cgi::textcolor(new Throwing, 1),
    };
    for (cgi::content* w : wrappers) {
        cgi::RenderState state{cgi::kBodyPass, 2, false, 1};
        std::ostringstream out;
        EXPECT_THROW(w->render(out, state, cgi::kNormalStyle), std::runtime_error);
        EXPECT_EQ(state.depth, 2);
        EXPECT_FALSE(state.compact);
        EXPECT_EQ(state.tableDepth, 1);
    }
}

TEST(WidgetWrappers, JoinedWithATextKeepsOneLineWithoutBlanks) {
    auto* line = new cgi::joined({new cgi::textfield("Node"), new cgi::nbsp, new cgi::NewLine,
                                  nullptr});
    EXPECT_EQ(renderPass(line, cgi::kBodyPass, cgi::kNormalStyle, 2), "    Node&nbsp;<br/>\n");
    auto* blocks = new cgi::joined({new cgi::nbsp, new cgi::NewLine, nullptr});
    EXPECT_EQ(renderPass(blocks, cgi::kBodyPass, cgi::kNormalStyle, 1), "  &nbsp;\n  <br/>\n");
    blocks->prepend(new cgi::LineBreak);
    EXPECT_EQ(body(blocks), "<br>&nbsp;\n<br/>\n");
}

TEST(WidgetWrappers, HiddenRendersItsChildAsAHiddenPassAtDepthZero) {
    auto* hidden = new cgi::Hidden(new Probe);
    EXPECT_EQ(renderPass(hidden, cgi::kHeadPass, cgi::kNormalStyle, 3), "");
    EXPECT_EQ(renderPass(hidden, cgi::kBodyPass, cgi::kNormalStyle, 3), "[2,0,0,0]");
    EXPECT_EQ(renderPass(hidden, cgi::kHiddenPass, cgi::kNormalStyle, 3), "[2,3,0,0]");
}

TEST(WidgetWrappers, AlignNoBreakWidthConstraintAndToolTip) {
    cgi::Style msie = cgi::kNormalStyle;
    msie.msie = 1;
    struct Case {
        cgi::content* widget;
        cgi::Style style;
        int32_t pass;
        const char* expected;
    };
    auto* tipped = new cgi::ToolTip(new cgi::textfield("x"), "a<b\nc");
    auto* constrained = new cgi::WidthConstraint(new cgi::nbsp, "6");
    constrained->cssClass = "wide";
    constrained->id = "w1";
    const Case cases[] = {
        {new cgi::align(new cgi::nbsp, 0), cgi::kNormalStyle, cgi::kBodyPass,
         "<div align=\"left\">\n  &nbsp;\n</div>\n"},
        {new cgi::aligntext("r", 1), cgi::kNormalStyle, cgi::kBodyPass,
         "<div align=\"right\">\n  r\n</div>\n"},
        {new cgi::align(new Probe, 2), cgi::kNormalStyle, cgi::kHeadPass, "[0,0,0,0]"},
        {new cgi::NoBreak(new cgi::nbsp), cgi::kNormalStyle, cgi::kBodyPass,
         "<nobr>&nbsp;</nobr>"},
        {constrained, cgi::kNormalStyle, cgi::kBodyPass,
         "<div class=\"widthconstraint6 wide\"  id=\"w1\" >\n&nbsp;\n</div>\n"},
        {tipped, cgi::kNormalStyle, cgi::kBodyPass,
         "<span class=\"hastooltip\">x</span><div class=\"tooltip\">a&lt;b<BR>\nc</div>\n"},
        {tipped, msie, cgi::kBodyPass,
         "<span class=\"hastooltip\">x</span><div class=\"tooltip\"><table><tr><td>"
         "a&lt;b<BR>\nc</td></tr></table></div>\n"},
        {tipped, cgi::kPdaStyle, cgi::kBodyPass, "x\n"},
        {new cgi::ToolTip(new Probe, new Probe), cgi::kNormalStyle, cgi::kHeadPass, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(renderPass(c.widget, c.pass, c.style), c.expected);
    }
}

}  // namespace
