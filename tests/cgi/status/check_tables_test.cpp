// The check pages of a node (agent, network, SNMP) and the row builder
// they share, against a scripted server: the selects and their order, the
// rows of a check tree with its group titles and tick boxes, a check's own
// plan, the kinds' answers to a missing check group, forged ids.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cgi/status/node_pages.h"
#include "cgi/web_constants.h"
#include "common/errors.h"
#include "tests/cgi/status/node_page_fixture.h"

namespace {

using statustest::count;
using statustest::has;
using statustest::inOrder;
using test::O;

// The plan part occurs twice in the select of a check group, under the check and under its
// accumulation, and once more in the select of the plans. One constant keeps the expected patterns
// alike.
const std::string P = "Plan > (WeekPlanner! > DayPlanner! > Event! | ExpectedEvent! | UnexpectedEvent!)";

// A check as the group's select returns it, with its summary at id.1 and its score at id.2.
// infoUrl and comment are given though empty, because the select asks for them. The texts derive
// from the label, so a row can be recognised in the markup, as in "ping explained".
O check(const std::string& id, const std::string& label, int32_t status) {
    O c("Check", id);
    c.text("treeLabel", label).text("infoUrl", "").text("comment", "");
    O summary("CheckSummary", id + ".1");
    summary.text("explanation", label + " explained").text("result", label + " result");
    O score("ScoreInfo", id + ".2");
    score.enumeration("status", 0x10005, static_cast<uint32_t>(status));
    c.child(std::move(summary)).child(std::move(score));
    return c;
}

// Both labels get the same text, so a test can search for it whichever of the two the page shows.
O group(const std::string& id, const std::string& label) {
    O g("CheckGroup", id);
    g.text("longLabel", label).text("treeLabel", label);
    return g;
}

// Each page takes up to three replies, in the order summary, check group, plans. The tests call
// the helpers in that order, and a page that stops early gets fewer replies.
class CheckPages : public statustest::NodePageTest {
  protected:
    // The way down to node 1.30 and its summary, with the kind's nulls.
    void summary(const std::vector<const char*>& nulls) {
        // The attributes are present but null, which is how a node looks before its first result.
        // The pages turn that into "No NetCheck performed", "No checkin occured" or "No checks
        // configured".
        O s("NodeSummary", "1.30.1");
        for (const char* name : nulls) s.null(name, 5);
        O node("Node", "1.30");
        node.child(std::move(s));
        O domain("Domain", "1.2");
        domain.child(std::move(node));
        O root("Domain", "1.1");
        root.child(std::move(domain));
        // The root is 1.1 with 1.2 and the node 1.30 below it. These three ids come back as the
        // roots of the plan select.
        answer(std::move(root));
    }
    void netSummary() { summary({"lastService", "lastServiceRef"}); }
    void agentSummary() { summary({"lastCheckin", "nextCheckin"}); }
    void snmpSummary() { summary({"lastSnmp", "lastSnmpRef"}); }
    // One id for each object from the root domain down to the node, none of them with a plan. Any
    // downtime in the output must then come from a check's own plan.
    void plans() { noPlans({"1.1", "1.2", "1.30"}); }

    // A network group: http with its own plan and an accumulation, a
    // multi-check, ping, then the subgroup Web.
    O networkTree() {
        O http = check("1.41", "http", 12);
        // The only plan in the tree. Two rows show it, http and its accumulation, since the
        // accumulation has none of its own.
        http.child(statustest::downPlan("1.41.9"));
        O hourlyTyped("CheckAccumulation", "1.41.5");
        hourlyTyped.text("treeLabel", "http hourly").text("longLabel", "http hourly of web01");
        O accumulationSummary("CheckSummary", "1.41.5.1");
        accumulationSummary.text("explanation", "hourly explained").text("result", "hourly result");
        hourlyTyped.child(std::move(accumulationSummary));
        http.child(std::move(hourlyTyped));
        // The multi-check has neither summary nor score, so its row offers the graph instead of a
        // result.
        O multi("MultiCheck", "1.42");
        multi.text("treeLabel", "latency");
        O web = group("1.50", "Web");
        web.child(check("1.51", "https", 1));
        O root = group("1.31", "Network checks");
        // ping goes in before http and latency, while the page is expected to show http, latency,
        // ping. The order in the output is therefore the page's own sorting and not that of the
        // reply.
        root.child(check("1.40", "ping", 1)).child(std::move(http)).child(std::move(multi));
        root.child(std::move(web));
        return root;
    }
};

TEST_F(CheckPages, NetworkTreeRowsOrderPlansAndBoxes) {
    netSummary();
    answer(networkTree());
    plans();
    const auto current = cgi::pagepath::fromQuery("path=1.1.2&node=1.30&checkgroup=1.31");
    cgi::content* page = cgi::status::node_net_checks(current);
    ASSERT_NE(page, nullptr);
    const std::string out = render(page);

    // S1 and S2 went out before the first answer was read; S3 from every
    // object down to the node.
    const auto sent = selects();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].roots, std::vector<std::string>{"1.1"});
    EXPECT_EQ(sent[0].pattern,
              pattern("Domain* > Node{id=\"1.30\"} > NodeSummary[lastService, lastServiceRef, "
                      "nextService, nextServiceRef]"));
    // The second select starts at the group from the checkgroup parameter and does not need the
    // first reply, which is what lets both go out together.
    EXPECT_EQ(sent[1].roots, std::vector<std::string>{"1.31"});
    EXPECT_EQ(sent[1].pattern,
              pattern("CheckGroup*[longLabel, treeLabel]  > (Check$[treeLabel, infoUrl, comment, "
                      "acknowledgeAlerts]       { active = true }     > (CheckSummary[explanation, "
                      "result] | ScoreInfo[status]        | ActionConnection { active = true }    "
                      "    | " + P + "        | CheckAccumulation$[treeLabel, longLabel, infoUrl, "
                      "comment, acknowledgeAlerts]          > (CheckSummary[explanation, result] | "
                      "ScoreInfo[status]             | " + P + " | ActionConnection { active = "
                      "true }))    | MultiCheck[treeLabel, infoUrl, comment]{ active = true })"));
    // The roots of the third select come from the first reply, so this one has to wait for it.
    // They run from the top domain down to the node.
    EXPECT_EQ(sent[2].roots, (std::vector<std::string>{"1.1", "1.2", "1.30"}));
    EXPECT_EQ(sent[2].pattern, pattern(".$ > " + P));

    // Parameters are written in name order.
    EXPECT_TRUE(has(out, "action=\"index.cgi?path=1.1.2.2&amp;checkgroup=1.31&amp;node=1.30\""))
        << out;
    EXPECT_TRUE(has(out, "class=\"stattable\"")) << out;
    EXPECT_TRUE(has(out, "Last update: No NetCheck performed")) << out;
    // The network page has no master box in this style, whereas the agent page and the handheld
    // SNMP page do.
    EXPECT_FALSE(has(out, "Select all:"));
    // Checks and multi-checks by tree label, each check's accumulation
    // right below it, the subgroup after the group's own rows.
    EXPECT_TRUE(inOrder(out, {"Network checks", "Name\n", "Comment\n", "Status\n", "http",
                              "Down until", "hourly", "Down until", "latency",
                              "Click to see graph", "ping", "ping explained", "Web", "Name\n",
                              "https"}))
        << out;
    // The plan of http governs http and its accumulation only.
    EXPECT_EQ(count(out, "Down until"), 2) << out;
    // Tick boxes for checks and accumulations, none for the multi-check.
    for (const char* id : {"1.40", "1.41", "1.41.5", "1.51"}) {
        // The closing quote is part of the search text. Without it the search for 1.41 would also
        // match the accumulation 1.41.5 and count two.
        EXPECT_EQ(count(out, std::string("value=\"") + id + "\" name=\"ids\""), 1) << id << out;
    }
    EXPECT_FALSE(has(out, "value=\"1.42\" name=\"ids\""));
    // History links carry the page's kept parameters and the check.
    EXPECT_TRUE(has(out, "path=1.1.2.1&amp;check=1.41&amp;checkgroup=1.31&amp;node=1.30")) << out;
    // Two group titles, each with its own box; the buttons in the row
    // named buttonline.
    EXPECT_EQ(count(out, "class=\"shaded\""), 2) << out;
    EXPECT_EQ(count(out, "depselect"), 2) << out;
    EXPECT_TRUE(has(out, "id=\"buttonline\"")) << out;
    // The buttons are compared by position, so a change of their order fails here even if all four
    // are present.
    EXPECT_TRUE(inOrder(out, {"ack_sel", "reset_sel", "down_sel", "show_graphs"})) << out;
}

TEST_F(CheckPages, SelectsTwoAndOneAreInFlightTogether) {
    netSummary();
    answer(networkTree());
    plans();
    cgi::status::node_net_checks(cgi::pagepath::fromQuery("path=1.1.2&node=1.30&checkgroup=1.31"));
    // The stream notes how many bytes had been written when the page first read. A page that
    // waited for the first reply before sending the second select would show the size of one
    // message here.
    const std::size_t before = peer.stream().writtenBeforeFirstRead;
    const auto messages = peer.sent();
    ASSERT_EQ(messages.size(), 3u);
    const std::size_t two = protocol::encode(*messages[0], false).size() +
                            protocol::encode(*messages[1], false).size();
    // Equality excludes both errors: fewer bytes would mean that the second select waited, more
    // that the third had already gone out.
    EXPECT_EQ(before, two);
}

TEST_F(CheckPages, AgentGroupsBelowTheAgentGroupWithTheMasterBox) {
    agentSummary();
    // Disks is added before CPU though the page must show CPU first, so the order of the reply
    // does not decide.
    O disks = group("1.32.2", "Disks");
    disks.child(check("1.60", "C:", 13));
    O cpu = group("1.32.1", "CPU");
    cpu.child(check("1.61", "load", 1));
    O root = group("1.32", "Agent");
    root.child(std::move(disks)).child(std::move(cpu));
    answer(std::move(root));
    plans();
    const std::string out = render(cgi::status::node_agent_checks(
        cgi::pagepath::fromQuery("path=1.1.3&node=1.30&checkgroup=1.32")));
    const auto sent = selects();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].pattern,
              pattern("Domain* > Node{id=\"1.30\"} > NodeSummary[lastCheckin, nextCheckin]"));
    // One level more than in the network select: the checks lie in subgroups of the agent group,
    // and the subgroup whose agentId is "action" is left out, so agent actions do not show up as
    // checks.
    EXPECT_EQ(sent[1].pattern,
              pattern("CheckGroup*[longLabel, treeLabel] > (CheckGroup[longLabel, treeLabel] { "
                      "agentId!=\"action\" } > Check$[treeLabel, infoUrl, comment, "
                      "acknowledgeAlerts]       { active = true }     > (CheckSummary[explanation, "
                      "result] | ScoreInfo[status]        | ActionConnection { active = true }    "
                      "    | " + P + "        | CheckAccumulation$[treeLabel, longLabel, infoUrl, "
                      "comment, acknowledgeAlerts]          > (CheckSummary[explanation, result] | "
                      "ScoreInfo[status]             | " + P + " | ActionConnection { active = "
                      "true }))    | MultiCheck[treeLabel, infoUrl, comment]{ active = true })"));
    EXPECT_TRUE(has(out, "No checkin occured")) << out;
    // The agent group holds only subgroups: no title of its own; the
    // subgroups by long label, each with a title, header and box.
    EXPECT_FALSE(has(out, ">Agent<")) << out;
    EXPECT_TRUE(inOrder(out, {"Select all:", "CPU", "Name\n", "load", "Disks", "Name\n", "C:"}))
        << out;
    EXPECT_EQ(count(out, "depselect"), 3) << out;  // master and two group boxes
    EXPECT_FALSE(has(out, "buttonline"));
    EXPECT_TRUE(has(out, "path=1.1.3.1&amp;check=1.61&amp;checkgroup=1.32&amp;node=1.30")) << out;
    // The master box connects the two group boxes.
    const size_t master = out.find("Select all:");
    // The search starts at the master box's caption, so it finds that box's attribute and not the
    // one of a group box.
    const size_t connections = out.find("connections=\"", master);
    ASSERT_NE(connections, std::string::npos);
    // The 13 is the length of connections=" and moves the search past the opening quote to the
    // closing one. One comma between them means two connected ids, one for each group.
    EXPECT_EQ(count(out.substr(connections, out.find('"', connections + 13) - connections), ","),
              1)
        << out;
}

TEST_F(CheckPages, SnmpPageInTheHandheldStyle) {
    // The style is set before the page is built, since it decides where the buttons and the master
    // box go.
    cgi::presetStyle(cgi::kPdaStyle);
    snmpSummary();
    O root = group("1.33", "SNMP");
    root.child(check("1.70", "ifInOctets", 1));
    answer(std::move(root));
    plans();
    const std::string out = render(cgi::status::node_snmp_checks(
        cgi::pagepath::fromQuery("path=1.1.4&node=1.30&checkgroup=1.33")));
    const auto sent = selects();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].pattern, pattern("Domain* > Node{id=\"1.30\"} > "
                                       "NodeSummary[lastSnmp,lastSnmpRef,nextSnmp,nextSnmpRef]"));
    // Here the plan stands before ActionConnection under the check, while the network select has
    // it after. The patterns are compared as text, so each page's expectation has to keep its own
    // order.
    EXPECT_EQ(sent[1].pattern,
              pattern("CheckGroup*[longLabel, treeLabel]  > (Check$[treeLabel, infoUrl, comment, "
                      "acknowledgeAlerts]       { active = true }     > (CheckSummary[explanation, "
                      "result] | ScoreInfo[status]        | " + P + "        | ActionConnection { "
                      "active = true }       | CheckAccumulation$[treeLabel, longLabel, infoUrl, "
                      "comment, acknowledgeAlerts]          > (CheckSummary[explanation, result] | "
                      "ScoreInfo[status]             | " + P + " | ActionConnection { active = "
                      "true }))    | MultiCheck[treeLabel, infoUrl, comment]{ active = true })"));
    EXPECT_TRUE(has(out, "Last: No checks configured")) << out;
    EXPECT_TRUE(has(out, "Select all:"));
    // The buttons follow the check table instead of a row inside it.
    const size_t table = out.find("checklisting");
    // The search for the end of the table starts at the check's row, so a table that closes
    // earlier on the page is not taken for it. The buttons must come after that point.
    const size_t tableEnd = out.find("</table>", out.find("ifInOctets", table));
    EXPECT_NE(out.find("ack_sel", tableEnd), std::string::npos) << out;
    EXPECT_FALSE(has(out, "zeropad s"));
}

TEST_F(CheckPages, AMissingCheckGroupPerKind) {
    // Agent: nothing, for the dispatcher's "No AgentChecks configured".
    agentSummary();
    // An empty list is a successful reply without objects, which is how a group that is not there
    // looks to the page. The three kinds answer it differently: null, a shorter page or an
    // exception.
    answer(std::vector<O>{});
    plans();
    // Null is a regular result of this page, so a caller has to test for it before using the
    // content.
    EXPECT_EQ(cgi::status::node_agent_checks(
                  cgi::pagepath::fromQuery("path=1.1.3&node=1.30&checkgroup=1.32")),
              nullptr);
    // SNMP: the status table alone.
    snmpSummary();
    answer(std::vector<O>{});
    plans();
    const std::string snmp = render(cgi::status::node_snmp_checks(
        cgi::pagepath::fromQuery("path=1.1.4&node=1.30&checkgroup=1.33")));
    // The status table comes from the summary, which did arrive. The check table and the buttons
    // depend on the group and are left out.
    EXPECT_TRUE(has(snmp, "stattable")) << snmp;
    EXPECT_FALSE(has(snmp, "checklisting"));
    EXPECT_FALSE(has(snmp, "ack_sel"));
    // Network: the select's error.
    netSummary();
    answer(std::vector<O>{});
    plans();
    // This kind lets the error of the select pass to the caller, so neither a page nor a null
    // comes back.
    EXPECT_THROW(cgi::status::node_net_checks(
                     cgi::pagepath::fromQuery("path=1.1.2&node=1.30&checkgroup=1.31")),
                 errors::selecterror);
}

TEST_F(CheckPages, NoNodeSummary) {
    O domain("Domain", "1.2");
    // The node is there but has no NodeSummary below it, so the select succeeds and the page
    // itself has to notice.
    domain.child(O("Node", "1.30"));
    O root("Domain", "1.1");
    root.child(std::move(domain));
    answer(std::move(root));
    // The group's reply is still needed, because its select goes out before the first reply is
    // read. No plans are queued, as the page stops before it asks for them.
    answer(group("1.31", "Network checks"));
    try {
        cgi::status::node_net_checks(
            cgi::pagepath::fromQuery("path=1.1.2&node=1.30&checkgroup=1.31"));
        FAIL() << "no error";
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), "No node summary found");
    }
}

TEST_F(CheckPages, ForgedIdsSendNothing) {
    for (const char* bad : {"1\"}|Domain*", "1.2 ", "<script>", "1}", ""}) {
        // Each bad id is tried in one parameter while the other stays valid, so a check on just
        // one of the two would not pass.
        for (const std::string& field : {std::string("node"), std::string("checkgroup")}) {
            cgi::pagepath current = cgi::pagepath::fromQuery("path=1.1.3&node=1.30&checkgroup=1.32");
            // Set directly on the path and not through the query string, so the characters reach
            // the page as written here, without URL encoding.
            current.setParameter(field, bad);
            EXPECT_THROW(cgi::status::node_agent_checks(current), error::EParseError)
                << field << " " << bad;
            // This holds for a bad checkgroup too, although the summary select needs nothing but
            // the node. Both ids must therefore be checked before the first select is sent.
            EXPECT_TRUE(selects().empty()) << field << " " << bad;
        }
    }
}

// The rows of the summary page's kind: no titles, every box in the slot's.
TEST_F(CheckPages, RowsWithoutTreeJoinOneBox) {
    // No server takes part: the object is built from a local message and handed straight to the
    // row builder that the check pages share.
    O node("Node", "1.30");
    O first = check("1.40", "ping", 13);
    first.text("longLabel", "ping of web01");
    O second = check("1.41", "http", 12);
    second.text("longLabel", "http of web01");
    // ping is added first but http must come first in the output, so the rows are sorted here as
    // well, by the long labels that they show.
    node.child(group("1.31", "Net").child(std::move(first)).child(std::move(second)));
    tqlquery::Object object(node.message());
    auto* table = new cgi::tabular(false, "100%");
    std::vector<const tqlquery::Object*> plans;
    auto* box = new cgi::SelectionCheckBox("", "");
    // The builder gets this variable and can point it to another box. Since it still equals box
    // afterwards, the rows joined the box that was there and did not start their own.
    cgi::SelectionCheckBox* slot = box;
    cgi::status::add_check_rows(*table, object,
                                cgi::pagepath::fromQuery("path=1.1.1&node=1.30"), "1.1.1.1",
                                plans, false, slot, nullptr);
    EXPECT_EQ(slot, box);
    const std::string out = render(table);
    EXPECT_TRUE(inOrder(out, {"http of web01", "ping of web01"})) << out;
    EXPECT_FALSE(has(out, "class=\"shaded\""));
    EXPECT_FALSE(has(out, "Name\n"));
    // The list of plans is empty before and after the call: the checks here have no plan, and
    // nothing may be left behind for the rows of a later call.
    EXPECT_TRUE(plans.empty());
    // The connections attribute shows that the boxes of the rows were really tied to the given
    // box, which the unchanged pointer alone would not prove.
    EXPECT_TRUE(has(render(box), "connections=\"")) << render(box);
}

}  // namespace
