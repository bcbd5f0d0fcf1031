// The node summary page against a scripted server: the status sentence,
// the sections of unknown and bad checks with their boxes, the node's own
// check-in row, the reset link by right, the shape errors of the answer.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "cgi/status/node_pages.h"
#include "common/errors.h"
#include "tests/cgi/status/node_page_fixture.h"

namespace {

using statustest::count;
using statustest::has;
using statustest::inOrder;
using test::O;

// Sub-pattern for the plans of an object. The section query expected below holds it twice, once on
// each side of the colon, so a change in how plans are asked for shows in both places.
const std::string P = "Plan > (WeekPlanner! > DayPlanner! > Event! | ExpectedEvent! | UnexpectedEvent!)";

// Builds a check as a section's answer carries it: the summary takes the id with .1 and comes
// first, the score takes .2. The texts derive from the label, so check("1.41", "http of web01",
// 13) has the explanation "http of web01 explained" and the status 13, and a test can find the row
// by its label.
O check(const std::string& id, const std::string& label, int32_t status) {
    O c("Check", id);
    c.text("longLabel", label).text("treeLabel", label).text("infoUrl", "").text("comment", "");
    O summary("CheckSummary", id + ".1");
    summary.text("explanation", label + " explained").text("result", label + " result");
    O score("ScoreInfo", id + ".2");
    score.enumeration("status", 0x10005, static_cast<uint32_t>(status));
    c.child(std::move(summary)).child(std::move(score));
    return c;
}

// Answers are laid down before the page is rendered and must follow the order of its selects: the
// way from node(), the plans and views from plans(), then one checks() for each non-empty id list,
// unknown before bad. Whoever changes the lists of a test must change its checks() calls with
// them.
class NodeSummary : public statustest::NodePageTest {
  protected:
    // The first answer: the way to node 1.30 with its summary and score.
    void node(const std::list<std::string>& unknown, const std::list<std::string>& bad,
              bool checkedIn = false) {
        O summary("NodeSummary", "1.30.1");
        summary.null("lastService", 5).null("lastServiceRef", 7);
        if (checkedIn) {
            // Counted back from the request time and not a fixed date, so the age is 600 seconds
            // on every run.
            summary.time("lastCheckin", cgi::requestTime() - 600);
        } else {
            // The page words this null as "Never checked in".
            summary.null("lastCheckin", 5);
        }
        summary.null("nextCheckin", 5).null("lastSnmp", 5).null("lastSnmpRef", 7);
        summary.ids("unknownChecks", unknown).ids("badChecks", bad);
        O score("ScoreInfo", "1.30.2");
        score.enumeration("status", 0x10005, 11);
        O n("Node", "1.30");
        n.text("infoUrl", "").boolean("acknowledgeAlerts", true);
        // A node must come with exactly these two children; AnswersOfTheWrongShape shows one and
        // three being refused.
        n.child(std::move(score)).child(std::move(summary));
        O domain("Domain", "1.2");
        domain.child(std::move(n));
        O root("Domain", "1.1");
        root.child(std::move(domain));
        answer(std::move(root));
    }
    // The plans of the way, then the node's node views: none.
    void plans() {
        // The same ids, root first, as the way built in node(): the page sends them as the roots
        // of its second select.
        noPlans({"1.1", "1.2", "1.30"});
        noViews();
    }
    // With no NodeView below the node the page has no view box, and no select for scores follows.
    void noViews() { answer(O("Node", "1.30")); }
    // A section's answer: the node as S4 sees it with the checks given.
    void checks(std::vector<O> list) {
        O n("Node", "1.30");
        O g("CheckGroup", "1.31");
        g.text("longLabel", "Net").text("treeLabel", "Net");
        // An empty list still gives the group, only without checks in it.
        for (O& c : list) g.child(std::move(c));
        n.child(std::move(g));
        answer(std::move(n));
    }
    std::string page(const std::string& query = "path=1.1.1&node=1.30") {
        return render(cgi::status::node_problem_checks(cgi::pagepath::fromQuery(query)));
    }
};

TEST_F(NodeSummary, NothingWrongIsOneSentence) {
    node({}, {});
    plans();
    const std::string out = page();
    const auto sent = selects();
    // The way, the plans and the node views. Both id lists are empty, so no section is asked for.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].roots, std::vector<std::string>{"1.1"});
    EXPECT_EQ(sent[0].pattern,
              pattern("Domain* > Node[infoUrl, acknowledgeAlerts]{id=\"1.30\"} > (NodeSummary! | "
                      "ScoreInfo!)"));
    EXPECT_EQ(sent[1].roots, (std::vector<std::string>{"1.1", "1.2", "1.30"}));
    EXPECT_EQ(sent[2].roots, std::vector<std::string>{"1.30"});
    EXPECT_EQ(sent[2].pattern, pattern(".$ > NodeView[name, checks]"));
    EXPECT_FALSE(has(out, "nodeviewtab"));
    // Update blocks network, agent, SNMP; then the sentence.
    EXPECT_TRUE(inOrder(out, {"NetChecks", "AgentChecks", "SnmpChecks",
                              "Status: Everything is fine"}))
        << out;
    // The listing, the reset link and the buttons belong to the sections and go with them.
    EXPECT_FALSE(has(out, "checklisting"));
    EXPECT_FALSE(has(out, "Reset all scores"));
    EXPECT_FALSE(has(out, "ack_sel"));
    EXPECT_TRUE(has(out, "path=1.1.1.2&amp;node=1.30")) << out;
}

TEST_F(NodeSummary, NothingWrongWhileDown) {
    node({}, {});
    std::vector<O> way;
    way.emplace_back("Domain", "1.1");
    way.emplace_back("Domain", "1.2");
    O n("Node", "1.30");
    // The plan hangs on the node itself, the two domains above have none. This answer takes the
    // place of plans(); the id lists are as empty as in the test before, yet the sentence now
    // speaks of maintenance.
    n.child(statustest::downPlan("1.30.9"));
    way.push_back(std::move(n));
    answer(std::move(way));
    noViews();
    const std::string out = page();
    EXPECT_TRUE(inOrder(out, {"Downtime", "Down until", "Status: Node is down for maintenance"}))
        << out;
}

TEST_F(NodeSummary, BothSectionsWithTheNodesCheckin) {
    // The node's own id 1.30 among the unknown checks stands for its check-in. It goes into the
    // section query like any other id, but the answer below holds only 1.40, so that row has to
    // come from the node's summary.
    node({"1.40", "1.30"}, {"1.41"});
    plans();
    // An initializer list could only be copied from, so the vector is filled step by step and
    // returned.
    checks([] {
        std::vector<O> v;
        v.push_back(check("1.40", "disk of web01", 11));
        return v;
    }());
    checks([] {
        std::vector<O> v;
        v.push_back(check("1.41", "http of web01", 13));
        return v;
    }());
    const std::string out = page();
    const auto sent = selects();
    // Two more than on the page without problems: one for each section.
    ASSERT_EQ(sent.size(), 5u);
    const std::string S4 =
        ".$ > CheckGroup* > Check*[longLabel, infoUrl, comment, acknowledgeAlerts] > "
        "(.$[longLabel, treeLabel, infoUrl, comment, acknowledgeAlerts] { id in { ";
    const std::string tail = " } } > (CheckSummary[explanation, result] | ScoreInfo[status] | " +
                             P + " | ActionConnection { active = true }) : ActionConnection { "
                             "active = true } | ScoreInfo[status] | CheckSummary[explanation, "
                             "result] | " + P + ")";
    EXPECT_EQ(sent[3].roots, std::vector<std::string>{"1.30"});
    // The ids keep the order of the summary's list, 1.40 before 1.30, and are not sorted.
    EXPECT_EQ(sent[3].pattern, pattern(S4 + "\"1.40\", \"1.30\"" + tail));
    EXPECT_EQ(sent[4].pattern, pattern(S4 + "\"1.41\"" + tail));

    EXPECT_TRUE(inOrder(out, {"Select all:", "Status unknown for:", "Name\n", "disk of web01",
                              "Checkin", "Agent is late", "Never checked in",
                              "Status not good for:", "Name\n", "http of web01",
                              "Reset all scores", "ack_sel"}))
        << out;
    // Master, unknown and bad boxes.
    EXPECT_EQ(count(out, "depselect"), 3) << out;
    // The check-in row can be selected like a check: its box sends the node's id.
    EXPECT_EQ(count(out, "value=\"1.30\" name=\"ids\""), 1) << out;
    EXPECT_TRUE(has(out, "path=1.1.1.1&amp;check=1.41&amp;node=1.30")) << out;
    EXPECT_TRUE(has(out, "path=1.1.1.3&amp;node=1.30")) << out;
}

TEST_F(NodeSummary, OnlyBadChecks) {
    node({}, {"1.41"}, true);
    plans();
    checks([] {
        std::vector<O> v;
        v.push_back(check("1.41", "http of web01", 13));
        return v;
    }());
    const std::string out = page();
    // With a single section the master box is dropped and only the section's own remains, hence
    // one depselect where the test above counts three.
    EXPECT_FALSE(has(out, "Select all:"));
    EXPECT_FALSE(has(out, "Status unknown for:"));
    EXPECT_TRUE(inOrder(out, {"Status not good for:", "http of web01", "ack_sel"})) << out;
    EXPECT_EQ(count(out, "depselect"), 1) << out;
}

TEST_F(NodeSummary, LastCheckinAgo) {
    // The unknown list holds nothing but the node itself, so the section consists of the check-in
    // row alone and its answer is a group without checks. 600 seconds make 10 minutes.
    node({"1.30"}, {}, true);
    plans();
    checks({});
    const std::string out = page();
    EXPECT_TRUE(has(out, "Last checkin: 10 minutes ago")) << out;
}

TEST_F(NodeSummary, ResetLinkByRightAndNoneInTheHandheldStyle) {
    struct Case {
        bool capNodes, capAck, pda;
        bool inDomain;  // the server finds the node below the login's domain
        bool link;
    };
    // The link needs all three: a style other than the handheld one, capNodes or capAck, and the
    // node below the login's domain. Each of the last three rows breaks one of these.
    const Case cases[] = {
        {true, false, false, true, true},
        {false, true, false, true, true},
        {false, false, false, true, false},
        {true, true, true, true, false},
        // A node of a domain above the login's: its scores are not the
        // login's to reset.
        {true, true, false, false, false},
    };
    for (const Case& c : cases) {
        cgi::presetStyle(c.pda ? cgi::kPdaStyle : cgi::kNormalStyle);
        O user("User", "1.3");
        user.boolean("capNodes", c.capNodes).boolean("capAck", c.capAck);
        // Set in every round, so the third case also shows that capChecks alone does not bring the
        // link.
        user.boolean("capChecks", true);
        tqlquery::Object userObject(user.message());
        cgi::setCurrentUser(&userObject, nullptr);
        node({}, {"1.41"});
        plans();
        checks([] {
            std::vector<O> v;
            v.push_back(check("1.41", "http of web01", 13));
            return v;
        }());
        // Where the login may reset, the server is asked where the node lies.
        if (!c.pda && (c.capNodes || c.capAck)) {
            // This select is sent only under the condition above, so the condition must stay in
            // step with the page: all rounds share one script. A domain without the node as its
            // child means that the node lies elsewhere.
            O domain("Domain", "1.2");
            if (c.inDomain) domain.child(O("Node", "1.30"));
            answer(std::move(domain));
        }
        const std::string out = page();
        EXPECT_EQ(has(out, "Reset all scores"), c.link) << c.capNodes << c.capAck << c.pda << out;
        // The buttons stand below the page content in the handheld style.
        EXPECT_TRUE(has(out, "ack_sel")) << out;
        if (c.pda) {
            // rfind searches backwards from the buttons, so this holds if some table was closed
            // before them. Without one it gives npos, the largest value, and the check fails.
            EXPECT_GT(out.find("ack_sel"), out.rfind("</table>", out.find("ack_sel")));
            EXPECT_TRUE(has(out, "width=\"225\"")) << out;
        }
        // The user object is local to the round and must not stay registered after it.
        cgi::setCurrentUser(nullptr, nullptr);
        // Reading the selects also empties the record, so the next round starts afresh.
        selects();
    }
}

TEST_F(NodeSummary, AnswersOfTheWrongShape) {
    struct Case {
        int children;  // of the node; -1: the way ends before a node
        std::string error;
    };
    const Case cases[] = {
        {-1, "Node object not found"},
        {1, "Wrong number of child objects to a node"},
        {3, "Wrong number of child objects to a node"},
    };
    for (const Case& c : cases) {
        O domain("Domain", "1.2");
        if (c.children >= 0) {
            O n("Node", "1.30");
            // All children are of one class, since it is their number that is tested: a good
            // answer has two.
            for (int i = 0; i < c.children; ++i) n.child(O("ScoreInfo", "1.30." + std::to_string(i)));
            domain.child(std::move(n));
        }
        O root("Domain", "1.1");
        root.child(std::move(domain));
        answer(std::move(root));
        try {
            page();
            // Reached only if the page came back without an error. The error comes with the first
            // answer, so none is laid down for plans or views.
            ADD_FAILURE() << "no error for " << c.children;
        } catch (const error::EFatal& e) {
            EXPECT_EQ(e.message(), c.error);
        }
        selects();
    }
    // A forged node id: nothing sent.
    EXPECT_THROW(page("path=1.1.1&node=1%22%7D%7CDomain*"), error::EParseError);
    EXPECT_TRUE(selects().empty());
}

}  // namespace
