// Node-class icons (own, inherited, between unrelated parents), the class
// tree walk and the class tree of a node, the legend, and NodeClass tags.
#include "cgi/nodeclass/class_tree.h"

#include <gtest/gtest.h>

#include "cgi/nodeclass/nodeclass_tag.h"
#include "cgi/pagepath.h"
#include "cgi/widgets/logo.h"
#include "cgi/widgets/table.h"
#include "common/errors.h"
#include "tests/cgi/nodeclass/nodeclass_fixtures.h"
#include "tests/cgi/widgets/widget_test_support.h"

namespace {

using nodeclasstest::klass;
using nodeclasstest::Tree;
using test::O;
using widgettest::body;

//   Icon 5.1 (icon)   Other 5.2 (icon)    Plain 5.9
//   Child 5.3 < 5.1   Both 5.4 < 5.2, 5.1   Grand 5.5 < 5.3 (icon)   Deep 5.6 < 5.5
//   Loop 5.7 <-> 5.8
Tree icons() {
    // The trailing arguments of klass are autoPromote and hasIcon, so "false, true" gives a class
    // an icon without making it promote. Both names its parents with the larger id first; a lookup
    // that simply took the first parent listed would answer 5.2 and fail the expectation of 5.1.
    return Tree(O("Domain", "1")
                    .child(klass("5.1", "Icon", {}, false, true))
                    .child(klass("5.2", "Other", {}, false, true))
                    .child(klass("5.3", "Child", {"5.1"}))
                    .child(klass("5.4", "Both", {"5.2", "5.1"}))
                    .child(klass("5.5", "Grand", {"5.3"}, false, true))
                    .child(klass("5.6", "Deep", {"5.5"}))
                    .child(klass("5.7", "Loop", {"5.8"}))
                    .child(klass("5.8", "Pool", {"5.7"}))
                    .child(klass("5.9", "Plain")));
}

// Turns the null result for "no icon on the way up" into the text "none", so that the table can
// hold it next to real ids. The lookup uses at(), which throws for an id that icons() does not
// contain.
std::string iconOf(const Tree& tree, const std::string& id) {
    const tqlquery::Object* found =
        icon_class_of(*tree.hierarchy().classes.at(id), tree.hierarchy());
    return found == nullptr ? "none" : found->id();
}

TEST(NodeClassIcons, TheNearestAncestorWithAnIconStandsForAClass) {
    Tree tree = icons();
    const struct {
        const char* id;
        const char* icon;
    } cases[] = {
        {"5.1", "5.1"},   // its own
        {"5.3", "5.1"},   // its single parent's
        {"5.4", "5.1"},   // two unrelated parents with icons: the smaller id
        {"5.6", "5.5"},   // the parent's, not the grandparent's
        {"5.9", "none"},  // none on the way
        {"5.7", "none"},  // a cycle without icons ends
    };
    for (const auto& c : cases) EXPECT_EQ(iconOf(tree, c.id), c.icon) << c.id;

    // In a set, a class with an icon that lies above another one drops out.
    const tqlquery::Object* ofSet = icon_class_of_set({"5.2", "5.6"}, tree.hierarchy());
    // The assertion has to stop the test here, since the next line goes through the pointer.
    ASSERT_NE(ofSet, nullptr);
    // Deep (5.6) is represented by the icon of Grand (5.5). Other (5.2) is no ancestor of Grand,
    // so both candidates stay and the smaller id is expected.
    EXPECT_EQ(ofSet->id(), "5.2");
    const tqlquery::Object* covered = icon_class_of_set({"5.1", "5.6"}, tree.hierarchy());
    ASSERT_NE(covered, nullptr);
    // Here 5.1 lies above 5.5 by way of 5.3, so it drops out and 5.5 is left, although 5.1 is the
    // smaller id.
    EXPECT_EQ(covered->id(), "5.5");
    // Plain has no icon and 7.7 is not in the hierarchy. An unknown id must count as "no icon" and
    // not raise an error.
    EXPECT_EQ(icon_class_of_set({"5.9", "7.7"}, tree.hierarchy()), nullptr);
}

TEST(NodeClassIcons, IconWidgets) {
    cgi::setLinkSession(cgi::LinkSession{});
    cgi::presetStyle(cgi::kNormalStyle);
    Tree tree = icons();
    const std::string own = body(nodeclass_icon("5.3", tree.hierarchy()));
    // Child has no icon of its own, so the address must carry the id of its parent. The ampersand
    // is expected in its escaped form because it stands inside an attribute.
    EXPECT_NE(own.find("src=\"graphimage.cgi?icon_id=5.1&amp;icon_version=v\""), std::string::npos)
        << own;
    EXPECT_NE(own.find("alt=\"NodeClass\""), std::string::npos);
    // The style is given twice, as the preset before the widget is built and as the argument with
    // which it is rendered. Both have to agree for the handheld width to be tested.
    cgi::presetStyle(cgi::kPdaStyle);
    EXPECT_NE(body(nodeclass_icon("5.3", tree.hierarchy()), cgi::kPdaStyle).find("width='16'"),
              std::string::npos);
    cgi::presetStyle(cgi::kNormalStyle);
    // One class that exists without an icon and one id that is unknown: both end at the built-in
    // picture.
    for (const char* builtIn : {"5.9", "7.7"}) {
        const std::string plain = body(nodeclass_icon(builtIn, tree.hierarchy()));
        EXPECT_NE(plain.find("tree_nodeclass.png"), std::string::npos) << plain;
    }
}

TEST(NodeClassTree, EachClassOnceUnderTheParentReachedLastSortedByLabel) {
    Tree tree(O("Domain", "1")
                  .child(klass("5.1", "root b"))
                  .child(klass("5.2", "root a"))
                  .child(klass("5.3", "zeta", {"5.1"}))
                  .child(klass("5.4", "alpha", {"5.1"}))
                  .child(klass("5.5", "shared", {"5.2", "5.4"}))
                  .child(klass("5.6", "orphan", {"5.8"})));
    std::vector<std::string> seen;
    walk_nodeclass_tree_root({"5.1", "5.2", "5.3", "5.4", "5.5", "5.6"}, tree.hierarchy(),
                             [&seen](tqlquery::Object* c, const std::vector<bool>& flags) {
                                 // Writes a class as its label, a colon and one digit for each
                                 // flag. The number of digits is therefore the depth, and a root
                                 // has none.
                                 std::string line = c->get_text("longLabel") + ":";
                                 for (bool more : flags) line += more ? "1" : "0";
                                 seen.push_back(line);
                             });
    // "shared" waits for "alpha", its second parent; "orphan" hangs below a
    // class outside the set and is not shown.
    EXPECT_EQ(seen,
              (std::vector<std::string>{"root a:", "root b:", "alpha:1", "shared:10", "zeta:0"}));
}

TEST(NodeClassTree, ANodesClassIconLinksToItsMostSpecificClasses) {
    cgi::setLinkSession(cgi::LinkSession{});
    cgi::presetStyle(cgi::kNormalStyle);
    Tree tree(O("Domain", "1")
                  .child(klass("5.1", "Servers", {}, false, true))
                  .child(klass("5.2", "Web servers", {"5.1"}))
                  .child(klass("5.3", "Bare")));
    const cgi::pagepath current("1.2.2", cgi::pagepath());

    // The node is filed under 5.2 only; 5.1 comes in through inheritance.
    auto node = nodeclasstest::object(O("Node", "3.1").ids("nodeClasses", {"5.2"}));
    const std::string classed = body(nodeclass_tree(*node, current, tree.hierarchy(), "Classes"));
    EXPECT_NE(classed.find("path=1.1.11"), std::string::npos) << classed;
    EXPECT_NE(classed.find("nodeclasses=5.2"), std::string::npos) << classed;
    // The picture is borrowed from 5.1, but the link must filter by 5.2 alone. Icon id and link
    // target are chosen separately.
    EXPECT_EQ(classed.find("nodeclasses=5.1"), std::string::npos);
    EXPECT_NE(classed.find("filtermode=all"), std::string::npos);
    EXPECT_NE(classed.find("icon_id=5.1"), std::string::npos);
    EXPECT_NE(classed.find("alt=\"Node\""), std::string::npos);
    EXPECT_NE(classed.find("Web servers"), std::string::npos);
    EXPECT_NE(classed.find("Classes"), std::string::npos);

    // A class without any icon changes the picture to the plain node one and leaves the link in
    // place. Only a node without classes, tested below, loses the link.
    auto noIcon = nodeclasstest::object(O("Node", "3.2").ids("nodeClasses", {"5.3"}));
    const std::string bare = body(nodeclass_tree(*noIcon, current, tree.hierarchy(), ""));
    EXPECT_NE(bare.find("tree_node.png"), std::string::npos);
    EXPECT_NE(bare.find("path=1.1.11"), std::string::npos);

    auto classless = nodeclasstest::object(O("Node", "3.3").ids("nodeClasses", {}));
    const std::string plain = body(nodeclass_tree(*classless, current, tree.hierarchy(), "x"));
    EXPECT_NE(plain.find("tree_node.png"), std::string::npos);
    EXPECT_EQ(plain.find("<a "), std::string::npos) << plain;
}

TEST(NodeClassTree, ClassRowsAreIndentedByDepth) {
    cgi::presetStyle(cgi::kNormalStyle);
    Tree tree = icons();
    // The helper writes its row into the table it was given, so it is the table that gets
    // rendered.
    auto* table = new cgi::tabular(false, "");
    ClassHelper helper(table, tree.hierarchy());
    // The flags are made up and do not match the real depth of Deep, which is three levels below
    // Icon. The row must be indented by the two flags passed in, whether true or false.
    helper.addClassRow(tree.hierarchy().classes.at("5.6"), {true, false});
    const std::string html = body(table);
    std::size_t spacers = 0;
    for (std::size_t at = html.find("spacer"); at != std::string::npos;
         at = html.find("spacer", at + 1)) {
        ++spacers;
    }
    EXPECT_EQ(spacers, 2u) << html;
    EXPECT_NE(html.find("icon_id=5.5"), std::string::npos);
    EXPECT_NE(html.find("Deep"), std::string::npos);
}

TEST(NodeClassLegend, FourColoursInTheLeftGroupAndNoneOnHandhelds) {
    cgi::logo header("", "");
    // The legend function takes no arguments; what it adds is found in the logo that this global
    // points to.
    cgi::theLogo = &header;
    cgi::presetStyle(cgi::kPdaStyle);
    show_nodeclass_legend();
    const std::string pda = body(&header, cgi::kPdaStyle);
    // The handheld case has to run first, because both cases share one header and a legend added
    // in the normal style would already be in it.
    EXPECT_EQ(pda.find("Legend"), std::string::npos);

    cgi::presetStyle(cgi::kNormalStyle);
    show_nodeclass_legend();
    const std::string html = body(&header);
    for (const char* text : {"Legend", "#0A51DE", "#000000", "#999999", "#c80000",
                             "Present on all nodes in the class and expands on click.",
                             "Only present on some nodes in the class."}) {
        EXPECT_NE(html.find(text), std::string::npos) << text;
    }
    // The logo is a local object, so the global pointer must be cleared before it goes out of
    // scope.
    cgi::theLogo = nullptr;
}

TEST(NodeClassTags, ParsingAndFormatting) {
    // Read "GT12.5*" as kind G, T introducing the tag id 12.5, and mode *. Without a T the mode
    // follows the kind at once and the rest is the tag, as in "C0abc".
    const struct {
        const char* text;
        char kind;
        const char* tagId;
        char mode;
        const char* tag;
    } good[] = {
        {"G*", 'G', "", '*', ""},          {"C1", 'C', "", '1', ""},
        {"C0abc", 'C', "", '0', "abc"},    {"CT12*", 'C', "12", '*', ""},
        {"GT12.5*", 'G', "12.5", '*', ""}, {"C1a.b", 'C', "", '1', "a.b"},
    };
    for (const auto& c : good) {
        const nodeclass_tag_t tag(c.text);
        EXPECT_EQ(tag.kind, c.kind) << c.text;
        EXPECT_EQ(tag.tagId, c.tagId) << c.text;
        EXPECT_EQ(tag.mode, c.mode) << c.text;
        EXPECT_EQ(tag.tag, c.tag) << c.text;
        EXPECT_EQ(format_nodeclass_tag(tag), c.text);
    }
    for (const char* bad : {"CT12", "X", "", "C?"}) {
        try {
            // The braces matter: with parentheses this line would declare a function that takes a
            // string named bad.
            const nodeclass_tag_t tag{std::string(bad)};
            FAIL() << bad;
        } catch (const error::EParseError& e) {
            EXPECT_EQ(e.message(), std::string("Cannot parse NodeClass tag: ") + bad);
        }
    }
    // A tag id that is followed by no mode, or names no identifier, is a
    // malformed object id, as in any other link: the not-found page.
    const struct {
        const char* text;
        const char* message;
    } malformed[] = {
        {"CTx1", "Malformed object id: \"x\""},
        {"CT121disk", "Malformed object id: \"121d\""},
        {"GT1.2.3.4*", "Malformed object id: \"1.2.3.4\""},
    };
    // These messages quote the rejected id and not the whole tag. In "CT121disk" the 1 meant as
    // the mode is read as part of the id, which gives "121d".
    for (const auto& c : malformed) {
        try {
            const nodeclass_tag_t tag{std::string(c.text)};
            FAIL() << c.text;
        } catch (const error::EParseError& e) {
            EXPECT_EQ(e.message(), c.message) << c.text;
        }
    }
    // A tag id with mode 1 and a tag does not come back from its text.
    nodeclass_tag_t tied;
    tied.kind = 'C';
    tied.tagId = "12";
    tied.mode = '1';
    tied.tag = "disk";
    // The formatter still joins the parts without a separator and raises no error. The result is a
    // text that the table above expects the parser to refuse.
    EXPECT_EQ(format_nodeclass_tag(tied), "CT121disk");
}

}  // namespace
