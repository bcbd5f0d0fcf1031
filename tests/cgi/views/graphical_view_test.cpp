// Graphical views: how statuses show, what the pages ask the server, the
// display page's marks and script block, and its two data answers.
#include <gtest/gtest.h>

#include "cgi/pagepath.h"
#include "cgi/view_lookups.h"
#include "cgi/views/graphical_view_display.h"
#include "cgi/views/graphical_view_entries.h"
#include "cgi/widgets/page.h"
#include "common/errors.h"
#include "tests/cgi/views/views_fixture.h"

namespace {

using namespace cgi::views;
using statustest::count;
using statustest::has;
using statustest::inOrder;
using viewstest::O;

// Walks both lookups through the statuses 0 to 13, so a changed table entry fails with its number
// printed. Colour and word vary independently: status 2 is green like "OK" but reads "Downtime",
// and status 4 has the same word in grey.
TEST(GraphicalViewStatusLook, EveryStatusHasItsColourAndWord) {
    const struct {
        int32_t status;
        const char* color;
        const char* word;
    } cases[] = {
        {0, "grey", "Unknown"},    {1, "green", "OK"},      {2, "green", "Downtime"},
        {3, "green", "OK"},        {4, "grey", "Downtime"}, {5, "grey", "Unknown"},
        {6, "grey", "Downtime"},   {7, "grey", "Downtime"}, {8, "grey", "Downtime"},
        {9, "grey", "Downtime"},   {10, "grey", "Unknown"}, {11, "grey", "Unknown"},
        {12, "yellow", "Warning"}, {13, "red", "Alert"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(enum_status2color(c.status), c.color) << c.status;
        EXPECT_STREQ(enum_status2shortstatus(c.status), c.word) << c.status;
    }
    // 14 and -1 lie just outside the range at either end; both lookups must throw instead of
    // falling back to grey or "Unknown". The messages are compared exactly, and only the colour
    // one ends in a full stop.
    for (const int32_t bad : {14, -1}) {
        try {
            (void)enum_status2color(bad);
            // Reached only when nothing was thrown. ADD_FAILURE records that and goes on, so the
            // other lookup and the other bad value are still checked.
            ADD_FAILURE() << bad;
        } catch (const error::EFatal& e) {
            EXPECT_EQ(e.message(), "enum_status2color.");
        }
        try {
            (void)enum_status2shortstatus(bad);
            ADD_FAILURE() << bad;
        } catch (const error::EFatal& e) {
            EXPECT_EQ(e.message(), "enum_status2shortstatus");
        }
    }
}

// The caller owns the returned object. Written as *obj(n) inside a call, it lives until the end of
// that full expression, so anything that keeps a reference into the tree needs the pointer held in
// a variable.
std::unique_ptr<tqlquery::Object> obj(const O& message) {
    return std::make_unique<tqlquery::Object>(message.message());
}

class GraphicalView : public viewstest::ViewsTest {
  protected:
    // The page and the link session are globals that outlive the fixture. Without the reset, the
    // server name set by the image address test would turn up in the addresses that later tests
    // compare.
    void TearDown() override {
        cgi::thePage.setContentType("text/html");
        cgi::setLinkSession(cgi::LinkSession{});
        ViewsTest::TearDown();
    }
    // An empty target gives a null entry reference, which is how these tests script a node whose
    // object is gone. A target that the second answer leaves out is a different case: the id is
    // there but no object is found for it.
    static O viewNode(const std::string& id, const std::string& target, uint32_t x, uint32_t y,
                      bool showLabel, const std::string& label) {
        O n("GraphicalViewNode", id);
        if (target.empty()) {
            n.null("entry", 7);
        } else {
            n.ref("entry", target);
        }
        n.enumeration("viewType", viewstest::kViewType, 1)
            .null("nodeClasses", 8)
            .unsignedValue("xCoordinate", x)
            .unsignedValue("yCoordinate", y)
            .boolean("showLabel", showLabel)
            .text("label", label);
        return n;
    }
    // The order of the vector becomes the child order, and the pages number their elements by it.
    // The five popup flags alternate between true and false, so two neighbouring flags mixed up in
    // the script block change its text.
    static O view(std::vector<O> nodes) {
        O v("GraphicalView", "1.20");
        v.version("7.3")
            .text("longLabel", "Map")
            .boolean("showPopupOnAlert", true)
            .boolean("showPopupOnWarning", false)
            .boolean("showPopupOnDowntime", true)
            .boolean("showPopupOnUnknown", false)
            .boolean("showPopupOnOK", true);
        for (O& n : nodes) v.child(std::move(n));
        return v;
    }
    // Only worst decides the colour and word here; the counts are fixed, so they stay the same
    // whatever status a test asks for.
    static O node(const std::string& id, const std::string& label, uint32_t worst) {
        O n("Node", id);
        n.text("name", label).text("treeLabel", label).text("longLabel", label);
        O info = statusInfo(worst);
        info.unsignedValue("countOK", 1)
            .unsignedValue("countWarn", 0)
            .unsignedValue("countAlert", 0);
        n.child(std::move(info));
        return n;
    }
    // The view of the tests: web (alert) at 10,20; a node without object;
    // a user (a class without status) at 30,40 with its label shown; an
    // object the status select does not return.
    void answerMap() {
        // The position in this list is the number in the page's element ids, counted from 1: web
        // is 1, the node without object 2, the user 3 and the hidden object 4. Reordering the
        // nodes changes the numbers expected by the tests below.
        std::vector<O> nodes;
        nodes.push_back(viewNode("1.20.1", "1.30", 10, 20, false, "Web"));
        nodes.push_back(viewNode("1.20.2", "", 0, 0, true, "Gone"));
        nodes.push_back(viewNode("1.20.3", "1.40", 30, 40, true, ""));
        nodes.push_back(viewNode("1.20.4", "1.99", 50, 60, true, "Hidden"));
        answer(view(std::move(nodes)));
        // The second scripted answer, for the status select that follows the view's own. It leaves
        // out 1.99, so the fourth node has a target id that leads to no object.
        O domain("Domain", "1.2");
        domain.text("treeLabel", "Top").text("longLabel", "Top");
        domain.child(node("1.30", "web01", 13));
        O user("User", "1.40");
        user.text("treeLabel", "olga").text("longLabel", "Olga");
        domain.child(std::move(user));
        answer(std::move(domain));
    }
    // The text is a URL query: the part before the first & gives the path elements and the rest
    // the parameters, with %xx decoded.
    static cgi::pagepath path(const std::string& query) {
        return cgi::pagepath::fromQuery("path=" + query);
    }
    // The text/plain answer of a data path.
    std::string data(const std::string& query) {
        // A data path hands over its answer by throwing ReplaceContent, so the widget is rendered
        // in the handler. An ordinary return means that a normal page was built, which counts as a
        // failure here.
        try {
            (void)graphicalViewDisplay(path(query));
        } catch (const cgi::ReplaceContent& replaced) {
            return render(replaced.widget);
        }
        ADD_FAILURE() << "no answer for " << query;
        return "";
    }
};

TEST_F(GraphicalView, StatusOfTheClassesWithOne) {
    int32_t status = -1;
    O n = withStatus("Node", "1.30", 12);
    EXPECT_TRUE(graphicalViewEntryStatus(*obj(n), status));
    EXPECT_EQ(status, 12);
    // A check takes its status from a ScoreInfo child, whereas the node above has it from
    // withStatus.
    O check("Check", "1.31");
    check.child(scoreInfo(7));
    EXPECT_TRUE(graphicalViewEntryStatus(*obj(check), status));
    EXPECT_EQ(status, 7);
    // A user has no status, whatever it holds; the status stays untouched.
    O user("User", "1.40");
    // 99 is outside the valid statuses, so a write to the output parameter would show even if it
    // wrote 0 for "Unknown".
    status = 99;
    EXPECT_FALSE(graphicalViewEntryStatus(*obj(user), status));
    EXPECT_EQ(status, 99);
    // A domain belongs to the classes that have a status, so a missing status child is an error
    // and not the quiet false that a user gets.
    O bare("Domain", "1.50");
    try {
        (void)graphicalViewEntryStatus(*obj(bare), status);
        ADD_FAILURE();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), "Expected subclass StatusInfo not found.");
    }
}

TEST_F(GraphicalView, TheIndexFindsWhatTheDepthFirstSearchFinds) {
    // 1.30 twice: deep in the first branch, then at the top of the second.
    O top("Domain", "1.2");
    O a("Domain", "1.4");
    O deep("Domain", "1.5");
    deep.child(O("Node", "1.30").text("name", "deep"));
    a.child(std::move(deep));
    top.child(std::move(a));
    top.child(O("Node", "1.30").text("name", "shallow"));
    // Held in a variable because the index is built from this tree and searched in later
    // statements.
    const auto tree = obj(top);
    const ObjectIndex index(*tree);
    // The ids cover the root, both inner levels, the one that occurs twice, and 1.99, which is not
    // in the tree and for which both searches must give the same result.
    for (const char* id : {"1.2", "1.4", "1.5", "1.30", "1.99"}) {
        EXPECT_EQ(index.find(id), findObjectById(*tree, id)) << id;
    }
    // The loop would also pass if both searches preferred the shallow node. This fixes which one
    // wins: the walk goes 1.2, 1.4, 1.5 and meets the deep 1.30 before it reaches the second child
    // of the top.
    EXPECT_EQ(index.find("1.30")->get_text("name"), "deep");
}

TEST_F(GraphicalView, AViewWithoutNodesAsksForTheDomainAlone) {
    answer(view({}));
    O domain("Domain", "1.2");
    domain.text("treeLabel", "Top").text("longLabel", "Top");
    answer(std::move(domain));
    EXPECT_EQ(data("1.3.14.1&view=1.20"), kStatusLinesHeader);
    const auto sent = selects();
    // An ASSERT, because the lines below index both entries. The second select goes out even
    // though the view has no nodes, and its id list then holds just the session's domain.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].roots, std::vector<std::string>{"1.20"});
    EXPECT_EQ(sent[0].pattern, pattern(".$! > GraphicalViewNode!"));
    EXPECT_EQ(sent[1].roots, std::vector<std::string>{"1.2"});
    EXPECT_EQ(sent[1].pattern,
              pattern(".*[treeLabel, longLabel] > .$[treeLabel, longLabel] { id in { \"1.2\" } } > "
                      "(StatusInfo! | ScoreInfo! | CheckSummary! | ActionConnection)"));
}

TEST_F(GraphicalView, TheStatusQueryListsEveryEntry) {
    // The middle node has no target and must add nothing to the list, not even an empty id. The
    // result is the domain first, then 1.30 and 1.40 in child order.
    O v = view({});
    v.child(viewNode("1.20.1", "1.30", 0, 0, false, ""))
        .child(viewNode("1.20.2", "", 0, 0, false, ""))
        .child(viewNode("1.20.3", "1.40", 0, 0, false, ""));
    EXPECT_EQ(entryStatusTreeQuery("1.2", *obj(v)),
              ".*[treeLabel, longLabel] > .$[treeLabel, longLabel] { id in { "
              "\"1.2\",\"1.30\",\"1.40\" } } > (StatusInfo! | ScoreInfo! | CheckSummary! | "
              "ActionConnection)");
}

TEST_F(GraphicalView, TheImageAddressCarriesTheSessionOnlyWhereNeeded) {
    O v = view({});
    // Rendered twice from the same object, so the only difference between the two addresses is the
    // link session set in between.
    const auto object = obj(v);
    const std::string one = render(makeGraphicalViewImage(*object));
    EXPECT_TRUE(has(one, "src=\"graphimage.cgi?large_image_id=1.20&amp;image_version=7.3\""))
        << one;
    EXPECT_TRUE(has(one, "id=\"graphical-view-image\"")) << one;
    EXPECT_TRUE(has(one, "alt=\"Image\"")) << one;
    // With several servers the address must name the current one. The expected text ends in the
    // closing quote right after the server, which shows that no further parameter follows.
    cgi::LinkSession several;
    several.severalServers = true;
    several.currentServer = "10.0.0.5:3241";
    several.sessionCookie = true;
    // The form token stays out of a picture's address.
    several.formToken = "tok";
    cgi::setLinkSession(several);
    EXPECT_TRUE(has(render(makeGraphicalViewImage(*object)),
                    "graphimage.cgi?large_image_id=1.20&amp;image_version=7.3&amp;server=10.0.0.5:"
                    "3241\""));
}

TEST_F(GraphicalView, TheScriptBlockIsExact) {
    O v = view({});
    // Compared byte for byte: the Alert and Downtime flags end without a line break, and the last
    // flag has no comma before the closing brace.
    EXPECT_EQ(graphicalViewScriptConfig(*obj(v)),
              "gview_config = {\n"
              "  view_id: \"1.20\",\n"
              "  showPopupOnAlert: true,"
              "  showPopupOnWarning: false,\n"
              "  showPopupOnDowntime: true,"
              "  showPopupOnUnknown: false,\n"
              "  showPopupOnOK: true"
              "};\n"
              "gview_start();\n");
}

TEST_F(GraphicalView, TheDisplayNumbersEveryNodeAndListsWhatItCannotShow) {
    answerMap();
    // The startup script grows on the global page, so text from earlier tests may already hold
    // "gview_start();". Cutting off the old length makes sure the call came from this render.
    const std::string before = cgi::thePage.startupScript();
    const std::string out = render(graphicalViewDisplay(path("1.3.14&view=1.20")));
    EXPECT_EQ(cgi::thePage.refresh(), -1);
    EXPECT_TRUE(has(cgi::thePage.startupScript().substr(before.size()), "gview_start();"));
    // Entry 1 has status 13, hence red and "Alert", with x 10 as left and y 20 as top. The user
    // has no status and is drawn as 0, grey and "Unknown". What cannot be shown properly is listed
    // after the elements: the user's class as text, the id 1.99 inside an HTML comment.
    EXPECT_TRUE(inOrder(
        out, {"Toggle fullscreen", "graphical-view-image", "id=\"graphical-view-entry-1-bubble\"",
              "id=\"graphical-view-entry-1-bubble-content\"",
              "<div class=\"shortstatus\" style=\"clear: none\">Alert</div>",
              "id=\"graphical-view-entry-1\"", "class=\"view red shortstatus-Alert\"",
              "top: 20px; left: 10px;", "id=\"graphical-view-entry-3-bubble\"",
              "id=\"graphical-view-entry-3\"", "class=\"view grey shortstatus-Unknown\"",
              "<div class=\"unselectable\">", "Unknown objecttype (User) found in view.",
              "\n<br>\n<!-- NO 1.99-->\n", "Edit view"}))
        << out;
    // The first label is not shown, the missing node gets no element.
    EXPECT_FALSE(has(out, ">Web<")) << out;
    // The node without object still uses up its number, which is why the user is 3 and not 2.
    EXPECT_FALSE(has(out, "graphical-view-entry-2")) << out;
    EXPECT_FALSE(has(out, "graphical-view-entry-4")) << out;
    EXPECT_TRUE(has(out, "Unknown objecttype (User) found in view.")) << out;
}

TEST_F(GraphicalView, TheFullscreenToggleAndTheHandheldPage) {
    answerMap();
    std::string out = render(graphicalViewDisplay(path("1.3.14&view=1.20&viewdisabletop=yes")));
    EXPECT_TRUE(has(out, "No fullscreen")) << out;
    // Each display uses up the two scripted answers, so the second render needs its own pair.
    answerMap();
    // The style is global as well, so it is put back straight after the render.
    cgi::presetStyle(cgi::kPdaStyle);
    out = render(graphicalViewDisplay(path("1.3.14&view=1.20")));
    cgi::presetStyle(cgi::kNormalStyle);
    EXPECT_FALSE(has(out, "Toggle fullscreen")) << out;
    EXPECT_TRUE(has(out, "[Edit view]")) << out;
}

TEST_F(GraphicalView, StatusLinesFollowTheChildOrder) {
    answerMap();
    // The first column is the child number, not a running count, so it jumps from 1 to 3. That
    // lets a line be matched to the element of the same number on the display page.
    EXPECT_EQ(data("1.3.14.1&view=1.20"),
              "i id color status shortstatus x y\n"
              "1 1.30 red 13 Alert 10 20\n"
              "3 1.40 grey 0 Unknown 30 40\n");
}

TEST_F(GraphicalView, TheBubbleAnswerIsOneEntryOrTheHeader) {
    answerMap();
    // view_entry is the child number, so 3 picks the user 1.40.
    const std::string bubble = data("1.3.14.2&view=1.20&view_entry=3");
    // The div itself first (after the indentation of its level).
    EXPECT_EQ(bubble.find("<div id=\"graphical-view-entry-3-bubble-content\""),
              bubble.find_first_not_of(' '))
        << bubble;
    EXPECT_TRUE(inOrder(bubble, {"<div class=\"shortstatus\" style=\"clear: none\">Unknown</div>",
                                 "(unknown object)"}))
        << bubble;
    EXPECT_FALSE(has(bubble, "i id color")) << bubble;
    // An empty number, the number of a node without object and no number at all each give the bare
    // header, an empty list rather than an error.
    for (const char* query : {"1.3.14.2&view=1.20&view_entry=", "1.3.14.2&view=1.20&view_entry=2",
                              "1.3.14.2&view=1.20"}) {
        answerMap();
        EXPECT_EQ(data(query), kStatusLinesHeader) << query;
    }
    // Text after the digits makes the whole number invalid; "1x" must not be read as 1 and answer
    // for the web node.
    answerMap();
    try {
        (void)graphicalViewDisplay(path("1.3.14.2&view=1.20&view_entry=1x"));
        ADD_FAILURE();
    } catch (const error::EParseError& e) {
        EXPECT_EQ(e.message(), "Error parsing: \"1x\"");
    }
}

TEST_F(GraphicalView, AMalformedViewIdSendsNothing) {
    // The id decodes to 1"} and would end the quoted id and its condition inside the query text.
    // It therefore has to be refused before a select is built from it.
    EXPECT_THROW((void)graphicalViewDisplay(path("1.3.14&view=1%22%7D")), error::EParseError);
    EXPECT_TRUE(selects().empty());
}

}  // namespace
