// The node view box and page 1.1.5 against a scripted server: lamps by the
// worst status of a view's checks, four views to a line, the chosen view
// grey and unlinked, the listing grouped network, agent, SNMP, and the ids
// checked before they go into a query.
#include "cgi/status/node_views.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "tests/cgi/status/node_page_fixture.h"

namespace {

using statustest::count;
using statustest::has;
using statustest::inOrder;
using test::O;

// A view carries only the ids of its checks; their status comes with a second answer, built by
// scored().
O view(const std::string& id, const std::string& name, const std::list<std::string>& checks) {
    O v("NodeView", id);
    v.text("name", name).ids("checks", checks);
    return v;
}

// A check as the score query returns it, with nothing but its score below. The listing needs the
// fuller check() instead.
O scored(const std::string& id, uint32_t status) {
    O root("Check", id);
    O score("ScoreInfo", id + ".2");
    score.enumeration("status", 0x10005, status);
    root.child(std::move(score));
    return root;
}

// A check as the listing shows it: labels for the row, the summary under the id with .1 and the
// score under .2. The status here is separate from the one in scored(), so a test that uses both
// should give the same number to both.
O check(const std::string& id, const std::string& label, uint32_t status) {
    O c("Check", id);
    c.text("longLabel", label).text("treeLabel", label).text("infoUrl", "").text("comment", "");
    c.boolean("acknowledgeAlerts", false);
    O summary("CheckSummary", id + ".1");
    summary.text("explanation", label + " explained").text("result", label + " result");
    O score("ScoreInfo", id + ".2");
    score.enumeration("status", 0x10005, status);
    c.child(std::move(summary)).child(std::move(score));
    return c;
}

// The box takes two answers, the views and then the scores of their checks. A page with a chosen
// view takes three more: the way down from the root, the plans along it and the listing. They have
// to be laid down in that order.
class NodeViews : public statustest::NodePageTest {
  protected:
    void views(std::vector<O> list) {
        O node("Node", "1.30");
        for (O& v : list) node.child(std::move(v));
        answer(std::move(node));
    }
    std::string box(const std::string& query) {
        cgi::tabular* table = cgi::status::nodeview_box(cgi::pagepath::fromQuery(query));
        // The box function returns null when there is nothing to show; the text "(null)" lets a
        // test compare that case like any other output.
        return table == nullptr ? std::string("(null)") : render(table);
    }
    std::string page(const std::string& query) {
        return render(cgi::status::nodeview_page(cgi::pagepath::fromQuery(query)));
    }
};

TEST_F(NodeViews, FiveViewsMakeTwoLinesAndTheWorstStatusLights) {
    std::vector<O> list;
    // Check 1.40 is in two views, Web and Mail. Web takes the worse of 12 and 13 and shows Alert,
    // Mail has only the 12 and shows Warning, Disks has 1 and shows OK.
    list.push_back(view("1.50", "Web", {"1.40", "1.41"}));
    list.push_back(view("1.51", "Disks", {"1.42"}));
    list.push_back(view("1.52", "Empty", {}));
    list.push_back(view("1.53", "Mail", {"1.40"}));
    list.push_back(view("1.54", "Lost", {"1.43"}));
    views(std::move(list));
    std::vector<O> scores;
    scores.push_back(scored("1.40", 12));
    scores.push_back(scored("1.41", 13));
    scores.push_back(scored("1.42", 1));
    scores.push_back(O("Check", "1.43"));  // no ScoreInfo: stays 0
    answer(std::move(scores));
    const std::string out = box("path=1.1.5&node=1.30&nodeview=1.51");

    const auto sent = selects();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].roots, std::vector<std::string>{"1.30"});
    EXPECT_EQ(sent[0].pattern, pattern(".$ > NodeView[name, checks]"));
    // Each check is asked for once, although 1.40 stands in two views.
    EXPECT_EQ(sent[1].roots, (std::vector<std::string>{"1.40", "1.41", "1.42", "1.43"}));
    EXPECT_EQ(sent[1].pattern, pattern(". > ScoreInfo[status]"));

    EXPECT_TRUE(has(out, "nodeviewtab")) << out;
    EXPECT_TRUE(inOrder(out, {"NodeViews", "Web", "Disks", "Empty", "Mail", "Lost"})) << out;
    // Four to a line: the fifth view starts the third row, with three fillers.
    EXPECT_EQ(count(out, "<tr"), 3 + 5) << out;
    // Cut at the last name so that only the fillers after it are counted: two lines of four places
    // less five views leave 3.
    const std::string lastLine = out.substr(out.find("Lost"));
    EXPECT_EQ(count(lastLine, "&nbsp;"), 3) << lastLine;
    // Two ways lead to "No checks": Empty has no ids at all, and Lost has one whose answer came
    // without a score and so counts as 0.
    EXPECT_TRUE(inOrder(out, {"alt=\"Alert\"", "Web", "alt=\"OK\"", "Disks", "alt=\"No checks\"",
                              "Empty", "alt=\"Warning\"", "Mail", "alt=\"No checks\"", "Lost"}))
        << out;
    // The chosen view: grey, neither lamp nor name linked.
    EXPECT_TRUE(has(out, "class=\"grey\">Disks")) << out;
    EXPECT_FALSE(has(out, "nodeview=1.51")) << out;
    EXPECT_TRUE(has(out, "path=1.1.5&amp;node=1.30&amp;nodeview=1.50")) << out;
    // Once on the lamp and once on the name.
    EXPECT_EQ(count(out, "nodeview=1.50"), 2) << out;
}

TEST_F(NodeViews, NoBoxWithoutAnyCheck) {
    std::vector<O> list;
    list.push_back(view("1.50", "Web", {}));
    views(std::move(list));
    EXPECT_EQ(box("path=1.1.1&node=1.30"), "(null)");
    // With no ids collected the score query is not sent at all, so only the select for the views
    // is on record.
    EXPECT_EQ(selects().size(), 1u);
    // A node without views ends the same way as one whose views are all empty.
    views({});
    EXPECT_EQ(box("path=1.1.1&node=1.30"), "(null)");
}

TEST_F(NodeViews, ForgedIdsAreRefusedBeforeAnythingIsSent) {
    // The node id goes into the very first select, so here nothing at all may have been sent.
    EXPECT_THROW(box("path=1.1.5&node=1.30}|Domain"), error::EParseError);
    EXPECT_THROW(page("path=1.1.5&node=x"), error::EParseError);
    EXPECT_TRUE(selects().empty());
    // A view id is checked before the way down is asked for.
    views({});
    EXPECT_THROW(page("path=1.1.5&node=1.30&nodeview=1.5\"}"), error::EParseError);
    // The one select is the box's own for the views. It uses only the node id, which is good here,
    // and the forged view id stops the page before the next.
    EXPECT_EQ(selects().size(), 1u);
}

TEST_F(NodeViews, PageWithoutAChosenViewHoldsTheBoxAlone) {
    std::vector<O> list;
    list.push_back(view("1.50", "Web", {"1.40"}));
    views(std::move(list));
    std::vector<O> scores;
    scores.push_back(scored("1.40", 1));
    answer(std::move(scores));
    const std::string out = page("path=1.1.5&node=1.30");
    // Views and scores only: without a nodeview parameter the way down is not asked for.
    EXPECT_EQ(selects().size(), 2u);
    EXPECT_TRUE(inOrder(out, {"<form", "path=1.1.5.2&amp;node=1.30", "nodeviewcontent",
                              "nodeviewtab", "Web", "</form>"}))
        << out;
    EXPECT_FALSE(has(out, "checklisting"));
}

TEST_F(NodeViews, ChosenViewListsItsChecksByGroupKind) {
    std::vector<O> list;
    list.push_back(view("1.50", "Web", {"1.40", "1.41"}));
    views(std::move(list));
    std::vector<O> scores;
    scores.push_back(scored("1.40", 1));
    scores.push_back(scored("1.41", 13));
    answer(std::move(scores));
    // The way down from the root.
    O v = view("1.50", "Web", {"1.40", "1.41"});
    O node("Node", "1.30");
    node.child(std::move(v));
    O domain("Domain", "1.2");
    domain.child(std::move(node));
    O root("Domain", "1.1");
    root.child(std::move(domain));
    answer(std::move(root));
    // The view itself is on the way, so plans are asked for four objects, one more than on the
    // summary page.
    noPlans({"1.1", "1.2", "1.30", "1.50"});
    // The listing: the SNMP group first, the agent group, no network group.
    O listed("Node", "1.30");
    // The siblingName tells the page which kind of group this is. The groups arrive in the
    // opposite order to the one expected on the page, so the test shows that the page sorts them.
    O snmp("CheckGroup", "1.60");
    snmp.text("siblingName", "snmpchecks").text("longLabel", "SNMP checks");
    snmp.child(check("1.41", "ifInOctets", 13));
    O agent("CheckGroup", "1.61");
    agent.text("siblingName", "agentchecks").text("longLabel", "Agent checks");
    agent.child(check("1.40", "disk C:", 1));
    listed.child(std::move(snmp)).child(std::move(agent));
    answer(std::move(listed));

    const std::string out = page("path=1.1.5&node=1.30&nodeview=1.50");
    const auto sent = selects();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[2].roots, std::vector<std::string>{"1.1"});
    EXPECT_EQ(sent[2].pattern, pattern("Domain* > Node > NodeView[name, checks]{id=\"1.50\"}"));
    EXPECT_EQ(sent[3].roots, (std::vector<std::string>{"1.1", "1.2", "1.30", "1.50"}));
    EXPECT_EQ(sent[4].roots, std::vector<std::string>{"1.30"});
    const std::string P =
        "Plan > (WeekPlanner! > DayPlanner! > Event! | ExpectedEvent! | UnexpectedEvent!)";
    // The set of the view's check ids is put into the query twice, for checks and for
    // accumulations below a check, since a view's id may be found at either level.
    const std::string set = "{\"1.40\",\"1.41\"}";
    EXPECT_EQ(sent[4].pattern,
              pattern(".$ > CheckGroup[siblingName, longLabel] > CheckGroup*[longLabel, "
                      "treeLabel]> ( Check$=1[longLabel, infoUrl, acknowledgeAlerts, comment] "
                      "{ active = true & id in " +
                      set + " } > (CheckSummary[explanation,result] | ScoreInfo[status] | " + P +
                      " | ActionConnection { active = true }) | Check[longLabel, infoUrl, "
                      "acknowledgeAlerts, comment]{active=true} > ( CheckAccumulation$=1["
                      "treeLabel, longLabel, infoUrl] {id in " +
                      set + " } > (CheckSummary[explanation,result] | ScoreInfo[status] | " + P +
                      " | ActionConnection { active = true }) : CheckSummary[explanation,result] "
                      "| ScoreInfo[status] | " +
                      P + " | ActionConnection { active = true }))"));

    // The agent group comes before the SNMP group, against the order of the answer, and one master
    // box stands above both.
    EXPECT_TRUE(inOrder(
        out, {"nodeviewtab", "class=\"grey\">Web", "checklisting", "Select all:", "Agent checks",
              "Name", "Comment", "Status", "disk C:", "SNMP checks", "ifInOctets"}))
        << out;
    EXPECT_FALSE(has(out, "Net checks"));
    // One spacer between the two groups, none before the first.
    EXPECT_EQ(count(out, "<br"), 2) << out;
    // Links to a check keep the node and the view besides the check's id.
    EXPECT_TRUE(has(out, "path=1.1.5.1&amp;check=1.41&amp;node=1.30&amp;nodeview=1.50")) << out;
}

TEST_F(NodeViews, AViewUnderNoNodeShowsTheBoxAlone) {
    std::vector<O> list;
    list.push_back(view("1.50", "Web", {"1.40"}));
    views(std::move(list));
    std::vector<O> scores;
    scores.push_back(scored("1.40", 1));
    answer(std::move(scores));
    O root("Domain", "1.1");
    // The way ends at the root. Unlike the summary page, which throws "Node object not found" for
    // such an answer, this page leaves the listing out and does not go on to the plans: three
    // selects in all.
    answer(std::move(root));
    const std::string out = page("path=1.1.5&node=1.30&nodeview=1.99");
    EXPECT_EQ(selects().size(), 3u);
    EXPECT_TRUE(has(out, "nodeviewtab"));
    EXPECT_FALSE(has(out, "checklisting"));
}

}  // namespace
