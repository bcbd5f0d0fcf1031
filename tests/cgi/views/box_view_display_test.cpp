// The box view display: what it asks the server, how it lays out its boxes,
// the bodies of the box kinds, and the selection actions below it.
#include "cgi/views/box_view_display.h"

#include <gtest/gtest.h>

#include "cgi/request.h"
#include "cgi/views/status_boxes.h"
#include "common/errors.h"
#include "tests/cgi/views/views_fixture.h"

namespace {

using namespace cgi::views;
using statustest::count;
using statustest::has;
using statustest::inOrder;
using viewstest::O;

class BoxViewDisplay : public viewstest::ViewsTest {
  protected:
    void SetUp() override {
        ViewsTest::SetUp();
        cgi::formFields().clear();
    }
    void TearDown() override {
        cgi::formFields().clear();
        ViewsTest::TearDown();
    }
    static O boxEntry(const std::string& id, const std::string& target, int32_t position) {
        O e = entry(id, target, 1);
        e.null("label", 6).null("nodeClasses", 8);
        if (position < 0) {
            e.null("position", 3);
        } else {
            e.integer("position", position);
        }
        return e;
    }
    static O node(const std::string& id, const std::string& label, uint32_t worst) {
        O n("Node", id);
        // The labels all carry the same text, so a test can look for n1.30 whichever label the
        // display picks.
        n.text("name", label)
            .text("label", label)
            .text("treeLabel", label)
            .text("longLabel", label)
            .null("comment", 6)
            .null("infoUrl", 6);
        O info = statusInfo(worst);
        info.unsignedValue("countOK", 4)
            .unsignedValue("countWarn", 2)
            .unsignedValue("countAlert", 0);
        n.child(std::move(info));
        return n;
    }
    // The view 1.10 with nodes at the positions, and the status answer.
    void answerView(uint32_t columns, const std::vector<std::pair<std::string, int32_t>>& boxes,
                    bool alertListDefault = false, bool statuses = true) {
        O view("View", "1.10");
        view.unsignedValue("noOfCols", columns).boolean("defaultAsAlertList", alertListDefault);
        int n = 0;
        for (const auto& [target, position] : boxes) {
            // Entries are numbered from 1 in list order, so the first box belongs to 1.10.1,
            // whatever its position.
            view.child(boxEntry("1.10." + std::to_string(++n), target, position));
        }
        answer(std::move(view));
        if (!statuses) return;
        O domain("Domain", "1.2");
        domain.text("name", "top").text("treeLabel", "Top").text("longLabel", "Top");
        for (const auto& [target, position] : boxes) {
            domain.child(node(target, "n" + target, 1));
        }
        answer(std::move(domain));
    }
    static cgi::pagepath path(const std::string& query) {
        return cgi::pagepath::fromQuery("path=" + query);
    }
};

TEST_F(BoxViewDisplay, AsksForTheViewThenTheStatusOfItsObjects) {
    answerView(3, {{"1.30", 0}, {"1.31", 1}});
    (void)render(boxViewDisplay(path("1.3.4&view=1.10")));
    const auto sent = selects();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].roots, std::vector<std::string>{"1.10"});
    EXPECT_EQ(sent[0].pattern,
              pattern(".$[noOfCols, defaultAsAlertList] > ViewEntry[entry, label, position, "
                      "viewType, nodeClasses, condensed, showGraph, showXAxis, showYAxis, "
                      "showTopDetails]"));
    // The status request starts at the domain 1.2, not at the nodes, and the id filter names that
    // root besides the two targets.
    EXPECT_EQ(sent[1].roots, std::vector<std::string>{"1.2"});
    EXPECT_EQ(sent[1].pattern,
              pattern(".*[name, treeLabel, longLabel] > .$[treeLabel, longLabel, infoUrl, comment, "
                      "name, label]{ id in {\"1.2\",\"1.30\",\"1.31\"} } > (StatusInfo! | "
                      "ScoreInfo! | CheckSummary! | ActionConnection)"));
}

TEST_F(BoxViewDisplay, PositionsLeaveGapsUnlessCollapsed) {
    // Boxes at 0, 1 and 5 of three columns: [A B -] [- - C]; collapsed [A B C].
    answerView(3, {{"1.30", 0}, {"1.31", 1}, {"1.32", 5}});
    std::string out = render(boxViewDisplay(path("1.3.4&view=1.10")));
    EXPECT_TRUE(inOrder(out, {"n1.30", "n1.31", "&nbsp;", "&nbsp;", "&nbsp;", "n1.32"})) << out;
    // Counts only between the first n1.31 and the first n1.32, so fillers elsewhere on the page do
    // not matter.
    const auto gaps = [](const std::string& text) {
        const size_t from = text.find("n1.31");
        return count(text.substr(from, text.find("n1.32") - from), "&nbsp;");
    };
    // Position 5 in three columns is row 1, column 2, which leaves places 2, 3 and 4 empty.
    EXPECT_EQ(gaps(out), 3) << out;
    // A display uses up its answers, so they are queued again before the next one.
    answerView(3, {{"1.30", 0}, {"1.31", 1}, {"1.32", 5}});
    out = render(boxViewDisplay(path("1.3.4&view=1.10&collapse=yes")));
    EXPECT_TRUE(inOrder(out, {"n1.30", "n1.31", "n1.32"})) << out;
    EXPECT_EQ(gaps(out), 0) << out;
    // Two on one place: the second takes the next. A null position sorts
    // first and takes the next free place.
    answerView(2, {{"1.30", 0}, {"1.31", 0}, {"1.32", -1}});
    out = render(boxViewDisplay(path("1.3.4&view=1.10")));
    // 1.32 with its null position takes place 0, 1.30 asks for 0 and moves on to 1, and 1.31 also
    // asks for 0 and ends at 2, in the second row.
    EXPECT_TRUE(inOrder(out, {"n1.32", "n1.30", "n1.31"})) << out;
    EXPECT_EQ(count(out, "class=\"viewbox\" cellspacing"), 3) << out;
}

TEST_F(BoxViewDisplay, AlertListModeFollowsTheViewUnlessTheParameterSays) {
    answerView(1, {{"1.30", 0}}, true, false);
    // The alert list of a view without entries asks for nothing more.
    answer(O("View", "1.10"));
    std::string out = render(boxViewDisplay(path("1.3.4&view=1.10")));
    EXPECT_FALSE(has(out, "n1.30")) << out;
    EXPECT_TRUE(has(out, "No objects in view")) << out;
    // One select reads the view, which makes the alert list the default, and the other is the
    // alert list's own request.
    EXPECT_EQ(selects().size(), 2u);
    answerView(1, {{"1.30", 0}}, true);
    out = render(boxViewDisplay(path("1.3.4&view=1.10&view_mode=normal")));
    EXPECT_TRUE(has(out, "n1.30")) << out;
}

TEST_F(BoxViewDisplay, NodeBoxesCarryTheirSideColumnUnlessFullScreen) {
    answerView(1, {{"1.30", 0}});
    std::string out = render(boxViewDisplay(path("1.3.4&view=1.10")));
    // The value has four tokens: type, object id, a third that the confirmation form sends back
    // with the id, and the id of the view entry.
    EXPECT_TRUE(has(out, "value=\"Node,1.30,v,1.10.1\"")) << out;
    EXPECT_TRUE(inOrder(
        out, {"Checks OK:", "4", "Checks in warning state:", "2", "Checks in alert state:", "0"}))
        << out;
    EXPECT_TRUE(has(out, "Edit view")) << out;
    EXPECT_TRUE(has(out, "Select all:")) << out;
    // The form goes to the current path with 1 appended, the path on which the selection tests
    // below start.
    EXPECT_TRUE(has(out, "action=\"index.cgi?path=1.3.4.1&amp;view=1.10\"")) << out;
    answerView(1, {{"1.30", 0}});
    out = render(boxViewDisplay(path("1.3.4&view=1.10&viewdisabletop=yes")));
    EXPECT_FALSE(has(out, "name=\"sel\"")) << out;
    EXPECT_FALSE(has(out, "Select all:")) << out;
    EXPECT_TRUE(has(out, "logo_small.png")) << out;
    EXPECT_TRUE(has(out, "overviewtoplinefullscreen")) << out;
}

TEST_F(BoxViewDisplay, MalformedSelectionsAndPathsEndTheRequest) {
    answerView(1, {{"1.30", 0}});
    cgi::formFields().emplace("sel", "Node,1.30");
    // Browsers send an image button as name.x and name.y, so a press can arrive under either name
    // as well as the bare one.
    cgi::formFields().emplace("ack_sel.x", "3");
    try {
        (void)boxViewDisplay(path("1.3.4.1&view=1.10"));
        ADD_FAILURE();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), "Not four tokens in selection: \"Node,1.30\"");
    }
    cgi::formFields().clear();
    answerView(1, {{"1.30", 0}});
    // Four tokens this time, but the third is x1 and not a number, so parsing fails instead of the
    // token count.
    cgi::formFields().emplace("sel", "Node,1.30,x1,1.10.1");
    cgi::formFields().emplace("ack_sel", "");
    EXPECT_THROW((void)boxViewDisplay(path("1.3.4.1&view=1.10")), error::EParseError);
    EXPECT_THROW((void)boxViewDisplay(path("1.3.4&view=1%22%7D%7Cx")), error::EParseError);
    answerView(1, {{"1.30", 0}});
    // The call runs in a child process, so its exit does not end the test program and the answers
    // it uses up stay queued here.
    EXPECT_EXIT((void)boxViewDisplay(path("1.3.4.7&view=1.10")), ::testing::ExitedWithCode(1), "");
}

TEST_F(BoxViewDisplay, AcknowledgingTwoSelectionsAsksWithTheirIds) {
    answerView(1, {{"1.30", 0}, {"1.31", 1}});
    // Each ticked box sends its own sel field, so the form fields must keep duplicate names.
    cgi::formFields().emplace("sel", "Node,1.30,7,1.10.1");
    cgi::formFields().emplace("sel", "Node,1.31,8,1.10.2");
    cgi::formFields().emplace("ack_sel.y", "2");
    O n30("Node", "1.30");
    n30.text("treeLabel", "n1.30").text("longLabel", "n1.30").null("lastAcknowledge", 5);
    O group("CheckGroup", "1.30.5");
    O check("Check", "1.30.6");
    // The check below the node is acknowledged along with it. Its version comes from this answer,
    // while the 7 for the node comes from the selection.
    check.version("9");
    group.child(std::move(check));
    n30.child(std::move(group));
    O n31("Node", "1.31");
    n31.text("treeLabel", "n1.31").text("longLabel", "n1.31").time("lastAcknowledge", 1000);
    std::vector<O> roots;
    roots.push_back(std::move(n30));
    roots.push_back(std::move(n31));
    answer(std::move(roots));
    const std::string out = render(boxViewDisplay(path("1.3.4.1&view=1.10")));
    // The question counts the two selections, not the ids below them that the form also sends.
    EXPECT_TRUE(has(out, "Are you sure that you want to acknowledge 2 alerts?")) << out;
    EXPECT_TRUE(inOrder(out, {"Name", "Last acknowledged", "at", "n1.30", " (recursive)", "Never",
                              "n1.31", " (recursive)"}))
        << out;
    EXPECT_TRUE(has(out, "value=\"1.30,7\" name=\"ids\"")) << out;
    EXPECT_TRUE(has(out, "value=\"1.30.6,9\" name=\"ids\"")) << out;
    EXPECT_TRUE(has(out, "value=\"1.31,8\" name=\"ids\"")) << out;
    EXPECT_TRUE(has(out, "path=1.3.4.1.1")) << out;
    const auto sent = selects();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].roots, (std::vector<std::string>{"1.30", "1.31"}));
}

TEST_F(BoxViewDisplay, DowntimeSwitchesToTheDowntimePageWithTheIds) {
    answerView(1, {{"1.30", 0}, {"1.31", 1}});
    cgi::formFields().emplace("sel", "Node,1.30,7,1.10.1");
    cgi::formFields().emplace("sel", "Node,1.31,8,1.10.2");
    cgi::formFields().emplace("down_sel", "");
    std::vector<O> roots;
    roots.push_back(O("Node", "1.30"));
    roots.push_back(O("Node", "1.31"));
    answer(std::move(roots));
    try {
        (void)boxViewDisplay(path("1.3.4.1&view=1.10"));
        ADD_FAILURE();
    } catch (const cgi::NewPage& next) {
        // Downtime throws the next page instead of returning a widget. It appends 3 to the path,
        // where acknowledge appends 1 and reset appends 2.
        EXPECT_EQ(next.path.elements(), (std::vector<uint32_t>{1, 3, 4, 1, 3}));
        EXPECT_EQ(next.path.getParameter("ids"), " 1.30 1.31");
    }
    cgi::formFields().clear();
    answerView(1, {{"1.30", 0}});
    cgi::formFields().emplace("sel", "Node,1.30,7,1.10.1");
    answer(O("Node", "1.30"));
    try {
        (void)boxViewDisplay(path("1.3.4.1&view=1.10"));
        ADD_FAILURE();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), "No button pressed");
    }
}

TEST_F(BoxViewDisplay, ResettingADomainIsNotPossible) {
    answerView(1, {{"1.30", 0}});
    // Neither the domain 1.5 nor the entry 1.10.9 is in the view queued above, yet the
    // confirmation page is still built from this field and the object's own answer.
    cgi::formFields().emplace("sel", "Domain,1.5,7,1.10.9");
    cgi::formFields().emplace("reset_sel", "");
    O d("Domain", "1.5");
    d.text("treeLabel", "Sub").text("longLabel", "Sub dept");
    answer(std::move(d));
    const std::string out = render(boxViewDisplay(path("1.3.4.1&view=1.10")));
    EXPECT_TRUE(has(out, "Are you sure that you want to reset 1 ScoreKeeper scores?")) << out;
    EXPECT_TRUE(has(out, "Not possible for entire domains")) << out;
    // The domain is counted in the question and listed with the refusal, but adds no id to the
    // form.
    EXPECT_FALSE(has(out, "name=\"ids\"")) << out;
    EXPECT_TRUE(has(out, "path=1.3.4.1.2")) << out;
}

TEST(CalendarTime, TheFixedFormWithALineFeed) {
    // The display zone is global and has to be set back at the end. EXPECT carries on after a
    // failure and reaches that reset, while an ASSERT would return before it.
    cgi::setDisplayZone(TimeZone(0));
    EXPECT_EQ(calendarTime(0), "Thu Jan  1 00:00:00 1970\n");
    // This is 361 days and 21909 seconds into 2026, thus December 28 at 06:05:09.
    EXPECT_EQ(calendarTime(1798437909), "Mon Dec 28 06:05:09 2026\n");
    cgi::setDisplayZone(TimeZone(TimeZone::OWN_ZONE));
}

}  // namespace
