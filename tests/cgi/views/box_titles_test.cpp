// Box titles, the boxes of views inside views and the grid table.
#include "cgi/views/box_titles.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "cgi/view_lookups.h"
#include "cgi/widgets/text.h"
#include "tests/cgi/views/views_fixture.h"

namespace {

using namespace cgi::views;
using statustest::count;
using statustest::has;
using viewstest::O;

// Checks the titles of view entries, the box drawn for a view inside a view, and the table made
// from a grid of boxes. The fixture builds the domain tree and the entries as local objects, so a
// title needs the server only to name node classes. Server answers are queued before the call that
// asks for them, and the tests then compare returned texts or rendered HTML.
class BoxTitles : public viewstest::ViewsTest {
  protected:
    // Root 1.1 > Domain 1.2 (Europe) > Domain 1.5 (Sales) > Node 1.30.
    static tqlquery::Object* tree() {
        // Built from the leaf up, since each finished object is moved into its parent. Only Sales
        // has a long label that differs from its tree label, which shows which of the two a title
        // uses.
        O node("Node", "1.30");
        node.text("longLabel", "web01").text("treeLabel", "web01");
        O sales("Domain", "1.5");
        sales.text("longLabel", "Sales dept").text("treeLabel", "Sales").child(std::move(node));
        O europe("Domain", "1.2");
        europe.text("longLabel", "Europe").text("treeLabel", "Europe").child(std::move(sales));
        O root("Domain", "1.1");
        root.text("longLabel", "Root").text("treeLabel", "Root").child(std::move(europe));
        return keep(root);
    }
    static tqlquery::Object* viewEntry(const std::string& target, const std::string& label,
                                       std::list<std::string> classes = {}) {
        O e("ViewEntry", "1.10.1");
        if (target.empty()) {
            e.null("entry", 7);
        } else {
            e.ref("entry", target);
        }
        if (label.empty()) {
            e.null("label", 6);
        } else {
            e.text("label", label);
        }
        if (!classes.empty()) e.ids("nodeClasses", classes);
        return keep(e);
    }
    // The objects live as long as the test's widgets.
    static tqlquery::Object* keep(const O& message) {
        // Static and never cleared. Each object sits behind its own unique_ptr, so earlier
        // pointers stay valid when the vector grows.
        static std::vector<std::unique_ptr<tqlquery::Object>> kept;
        kept.push_back(std::make_unique<tqlquery::Object>(message.message()));
        return kept.back().get();
    }
};

TEST_F(BoxTitles, ShortAndLongTitles) {
    const tqlquery::Object* names = tree();
    struct Case {
        std::string target, label;
        std::list<std::string> classes;
        std::string shortTitle, longTitle;
    };
    // A path leaves out the root, takes tree labels for parents and the long label for a domain
    // that is itself the target: 1.5 gives Europe.Sales dept. A label replaces the short title but
    // is only added in brackets to the long one, and a null entry ignores it. Classes do not keep
    // the order given: 1.51, 1.50 reads Web and Linux. Class 1.52 is not in the hierarchy and adds
    // an empty name, hence the two blanks before [x].
    const Case cases[] = {
        {"", "mine", {}, "(deleted)", "(deleted)"},
        {"1.30", "", {}, "web01 in Europe.Sales", "web01 in Europe.Sales"},
        {"1.30", "front", {}, "front", "web01 in Europe.Sales [front]"},
        {"1.5", "", {}, "Europe.Sales dept", "Europe.Sales dept"},
        {"1.99", "", {}, "Deleted object", "Deleted object"},
        {"1.1", "", {"1.50"}, "Web", "All nodes belonging to Web"},
        {"1.5",
         "",
         {"1.51", "1.50"},
         "Web and Linux",
         "All nodes within Europe.Sales dept belonging to both Web and Linux"},
        {"1.1",
         "x",
         {"1.52", "1.50", "1.51"},
         "x",
         "All nodes belonging to all of Web, Linux and  [x]"},
    };
    // Must be queued before the loop. Three cases carry classes, yet only one select is counted at
    // the end.
    hierarchy(nodeClass("1.50", "Web"), nodeClass("1.51", "Linux"));
    for (const Case& c : cases) {
        const BoxTitleTexts texts = boxTitleTexts(*viewEntry(c.target, c.label, c.classes), *names);
        EXPECT_EQ(texts.shortTitle, c.shortTitle) << c.target << " " << c.label;
        EXPECT_EQ(texts.longTitle, c.longTitle) << c.target << " " << c.label;
    }
    EXPECT_EQ(selects().size(), 1u);  // the hierarchy, once for the request
}

TEST_F(BoxTitles, TitlesAreFittedToThirtyCharacters) {
    const tqlquery::Object* names = tree();
    const std::string thirty(30, 'a');
    std::string out = render(viewBoxTitle(*viewEntry("1.30", thirty), *names));
    EXPECT_TRUE(has(out, ">" + thirty + "<")) << out;
    out = render(viewBoxTitle(*viewEntry("1.30", thirty + "b"), *names));
    // One letter too many costs four: 31 become 27 plus three dots, again 30 wide.
    EXPECT_TRUE(has(out, ">" + std::string(27, 'a') + "...<")) << out;
    EXPECT_TRUE(has(out, "ovviewbox")) << out;
    // Code points, not bytes: 31 two-byte letters are cut whole.
    std::string umlauts;
    for (int i = 0; i < 31; ++i) umlauts += "\xc3\xa4";
    out = render(viewBoxTitle(*viewEntry("1.30", umlauts), *names));
    // The 54 bytes are 27 letters of two bytes. A cut after 27 bytes would split the fourteenth
    // letter.
    EXPECT_TRUE(has(out, ">" + umlauts.substr(0, 54) + "...<")) << out;
    out = render(viewBoxTitle(*viewEntry("1.30", "ok"), *names));
    EXPECT_TRUE(has(out, ">ok" + std::string(28, ' ') + "<")) << out;
}

TEST_F(BoxTitles, AViewInsideAViewShowsItsCountsAndAlertLines) {
    const tqlquery::Object* names = tree();
    O view("View", "1.11");
    view.child(entry("1.11.1", "1.30", 1)).child(entry("1.11.2", "1.31", 1));
    // Answers are used in the order queued: first the inner view, then one answer with the
    // statuses of both nodes.
    answer(std::move(view));
    std::vector<O> statuses;
    statuses.push_back(withStatus("Node", "1.30", 12));
    statuses.push_back(withStatus("Node", "1.31", 1));
    answer(std::move(statuses));
    const tqlquery::Object* e = viewEntry("1.11", "Inner");
    // The startup script belongs to the shared page, so only the text added from here on is
    // compared.
    const size_t scriptBefore = cgi::thePage.startupScript().size();
    const cgi::pagepath path = cgi::pagepath::fromQuery("path=1.3.4&view=1.10");
    cgi::content* box = viewViewBox(*e, *names, path);
    ASSERT_NE(box, nullptr);
    const std::string out = render(box);
    EXPECT_TRUE(has(out, "path=1.3.4&amp;view=1.11")) << out;
    EXPECT_TRUE(statustest::inOrder(out, {"Boxes in OK state:", "1", "Boxes in warning state:", "1",
                                          "Boxes in alert state:", "0"}))
        << out;
    EXPECT_EQ(cgi::thePage.startupScript().substr(scriptBefore),
              "\tnewalertstate.push(\"view:1.11\");\n\tnewalertstate.push(1);\n");

    // The same view hidden by the state filter leaves no box.
    O again("View", "1.11");
    again.child(entry("1.11.1", "1.30", 1));
    answer(std::move(again));
    answer(withStatus("Node", "1.30", 12));
    // The one node left has the status counted as a warning above, and yellow=off hides it.
    // Callers must therefore expect a null box.
    EXPECT_EQ(viewViewBox(*e, *names, cgi::pagepath::fromQuery("path=1.3.4&yellow=off")), nullptr);
}

TEST(BoxGridTable, CompactDropsEmptyRowsAndUnusedColumns) {
    auto cells = [](cgi::content* table) {
        const std::string out = widgettest::body(table);
        return std::make_pair(static_cast<int>(count(out, "<tr")),
                              static_cast<int>(count(out, "<td")));
    };
    cgi::content* a = new cgi::textfield("A", 0);
    cgi::content* b = new cgi::textfield("B", 0);
    ViewBoxGrid full(3, false);
    full.add(a);
    // A null box keeps its place in the row. Three adds fill the first row and open an empty
    // second one, which gives 2 rows of 3 cells.
    full.add(nullptr);
    full.add(b);
    // Rows: [A, -, B] and an empty last row filled with blanks.
    EXPECT_EQ(cells(boxGridTable(full, false)), std::make_pair(2, 6));
    // Compact: the middle column and the empty last row go.
    EXPECT_EQ(cells(boxGridTable(full, true)), std::make_pair(1, 2));

    ViewBoxGrid shortLast(3, false);
    shortLast.add(a);
    shortLast.add(nullptr);
    shortLast.add(nullptr);
    shortLast.add(b);
    // [A, -, -], [B] + two blanks; compact keeps column 0 only.
    EXPECT_EQ(cells(boxGridTable(shortLast, false)), std::make_pair(2, 6));
    // Both rows stay because each has a box in column 0, so two rows of one cell remain.
    EXPECT_EQ(cells(boxGridTable(shortLast, true)), std::make_pair(2, 2));
}

}  // namespace
