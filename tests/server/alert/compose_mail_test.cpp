// Alert mails over trees in memory: log tables, action sections, the
// summary, the plain-text and HTML mails and the message generator over
// its methods and kinds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>

#include "common/resource.h"
#include "common/time_text.h"
#include "queues/qdialog.h"
#include "server/alert/actions.h"
#include "server/alert/alert_gen.h"
#include "server/alert/check_images.h"
#include "server/alert/html_mail.h"
#include "server/alert/log_tables.h"
#include "server/alert/summary.h"
#include "server/alert/text_mail.h"
#include "tests/render/png_image.h"
#include "tests/server/alert/compose_fixture.h"
#include "tests/support/scratch.h"

namespace {

using namespace alerttest;
using alert::tree_t;

// Places the user in Customers while the target lies in Site1 below it. Tests that want a user of
// the root domain pass an empty list instead.
const std::vector<std::pair<tql::id_t, std::string>> kInCustomers = {{kCustomers, "Customers"}};
// The same moment as the clock of ComposeWorld, so ages and times worked out from kNow agree with
// what the composer writes.
constexpr int64_t kNow = 1700000000;

// ---- Log tables

TEST(ComposeLogTables, HeadingsOrderAndForms) {
    ComposeWorld w;
    Tree rcpt = recipientTree(kInCustomers);
    const TimeZone zone(3600);
    tql::select_result_t* check = nullptr;
    Tree t = checkTree(TargetShape(), check);
    alert::ImageMap images;

    // An answer with no entries, as opposed to a failed one. The heading has three forms, for no
    // entry, for one and for several, and the test goes through them in that order.
    w.incidents(kCheck, {});
    std::string out;
    alert::generate_log_table(out, images, *check, 5, false, cp::tsdbIndex, *rcpt, w.composer);
    EXPECT_EQ(out, "The content of the log:\n  No data\n\n");
    ASSERT_EQ(w.dataRequests.size(), 1u);
    const dbms::TSDB_Get_Data_Data& r = w.dataRequests[0];
    // The read is bounded by the number of lines and not by time: it spans from 0 to the largest
    // signed 32-bit value and asks for the 5 lines wanted.
    EXPECT_EQ(r.start, 0);
    EXPECT_EQ(r.end, 2147483647);
    EXPECT_EQ(r.count, 5u);
    EXPECT_FALSE(r.raw);
    // A stored number past what one mail carries asks for that many.
    for (const uint32_t lines : {1000u, 1001u, 4294967295u}) {
        // 1000 is the most that is asked for. 1000 itself passes unchanged, while 1001 and the
        // largest unsigned 32-bit number are both brought down to it. The list of requests is
        // emptied each time so that index 0 is the request of this round.
        w.dataRequests.clear();
        out.clear();
        alert::generate_log_table(out, images, *check, lines, true, cp::tsdbIndex, *rcpt,
                                  w.composer);
        ASSERT_EQ(w.dataRequests.size(), 1u);
        EXPECT_EQ(w.dataRequests[0].count, 1000u) << lines;
    }
    w.dataRequests.clear();

    w.incidents(kCheck, {{1, "up", kNow - 60}});
    out.clear();
    alert::generate_log_table(out, images, *check, 5, false, cp::tsdbIndex, *rcpt, w.composer);
    // A single entry gets the singular heading. Its time is written in the zone of the recipient's
    // profile, one hour ahead, not in the server's.
    EXPECT_EQ(out, "The last log entry:\n    OK    " + time2str(kNow - 60, zone) + " up\n\n");

    // Newest last in the answer, first in the mail; odd severities blank.
    w.incidents(
        kCheck,
        {{2, "warn <b>\nline", kNow - 300}, {8, "odd", kNow - 200}, {4, "bad", kNow - 100}});
    out.clear();
    alert::generate_log_table(out, images, *check, 5, false, cp::tsdbIndex, *rcpt, w.composer);
    // The entries come out in reverse: kNow-100, kNow-200, kNow-300. Severity 4 reads "Alert" and
    // 2 "Warning"; 8 has no name and leaves blanks of the same width so that the times stay in
    // line. Plain text keeps "<b>" and the line break as they are.
    EXPECT_EQ(out, "The last 3 log entries:\n   Alert  " + time2str(kNow - 100, zone) +
                       " bad\n          " + time2str(kNow - 200, zone) + " odd\n  Warning " +
                       time2str(kNow - 300, zone) + " warn <b>\nline\n\n");
    out.clear();
    alert::generate_log_table(out, images, *check, 5, true, cp::tsdbIndex, *rcpt, w.composer);
    EXPECT_NE(out.find("<p><strong>The last 3 log entries:</strong></p>\n<table border='0' "
                       "bgcolor='#cccccc'>\n"),
              std::string::npos);
    EXPECT_NE(out.find("<tr><td>&nbsp;</td><td valign='middle' width='0%' nowrap='nowrap'>"),
              std::string::npos);
    // In HTML the message is escaped and its line break becomes a BR followed by the break, so
    // text from a log cannot turn into markup in the mail.
    EXPECT_NE(out.find("<td>warn &lt;b&gt;<BR>\nline</td></tr>\n</table>\n"), std::string::npos);
}

TEST(ComposeLogTables, FailedReadsLeaveAShortText) {
    LogCapture log;
    ComposeWorld w;
    Tree rcpt = recipientTree(kInCustomers);
    tql::select_result_t* check = nullptr;
    Tree t = checkTree(TargetShape(), check);
    alert::ImageMap images;
    dbms::Return_TSDB_Get_Data_Data wrong;
    // A reply without an error status but of type 5, which holds no incidents. It is treated like
    // a failed read: the reader gets a short sentence and the cause goes to the log with the
    // object's id, 1.40.
    wrong.data_type = 5;
    w.data[kCheck] = wrong;
    std::string out;
    alert::generate_log_table(out, images, *check, 5, true, cp::tsdbIndex, *rcpt, w.composer);
    EXPECT_EQ(out, "An error prevented the log from being shown");
    EXPECT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find("Error retrieving data for log 1.40: "), std::string::npos);
    EXPECT_NE(log.lines[0].find("Data extracted from logcheck is not of type DAT_INCIDENTS"),
              std::string::npos);
    dbms::Return_TSDB_Get_Data_Data failed;
    // The other way to fail, an error status in the reply. The mail text is the same, also in the
    // plain-text form.
    failed.status = 7;
    w.data[kCheck] = failed;
    out.clear();
    alert::generate_log_table(out, images, *check, 5, false, cp::tsdbIndex, *rcpt, w.composer);
    EXPECT_EQ(out, "An error prevented the log from being shown");
}

// ---- Actions

TEST(ComposeActions, TablesAndConnectionRows) {
    std::string out;
    alert::generate_actions_table_text(
        out, {{"restart", "http://a"}, {"x", "http://b"}, {"heading only", ""}});
    // Names are padded to the longest one that has a value: "restart" has 7 letters, so "x" gets
    // six blanks. "heading only" is longer but has no value, stands alone on its line and does not
    // widen the column.
    EXPECT_EQ(out, "restart: http://a\nx      : http://b\nheading only\n");
    out.clear();
    alert::generate_actions_table_html(out, "Action", "Options",
                                       {{"n", "v"}, {"", "v"}, {"n", ""}});
    // A row with one side empty, whichever it is, is written as a single cell across both columns.
    EXPECT_EQ(out,
              "<table border='0' cellspacing='4' cellpadding='0' bgcolor='white'>\n<tr><td "
              "align='center' class='s' bgcolor='#cccccc'>Action</td><td align='center' class='s' "
              "bgcolor='#cccccc'>Options</td></tr>\n<tr><td class='lb'>n</td><td "
              "class='lb'>v</td></tr>\n<tr><td colspan='2' class='lb'>v</td></tr>\n<tr><td "
              "colspan='2' class='lb'>n</td></tr>\n</table>");

    ComposeWorld w;
    w.composer.webinterfaceUrl = "http://kv/i.cgi";
    Tree rcpt = recipientTree({});
    tql::select_result_t* check = nullptr;
    Tree t = checkTree(TargetShape(), check);
    const tree_t& node = *alert::findById(kNode, *t);
    const tree_t& domain = *alert::findById(kSite, *t);
    Tree conn = object(classid::ActionConnection, {1, 90});
    text(*conn, cp::comment, "Restart <b>it</b>");
    alert::ImageMap images;
    out.clear();
    // The action is passed as null, which stands for one that has been deleted; the row is still
    // written, with "N/A" in place of a line to execute. The comment is turned from HTML to text
    // on the way, where bold becomes capitals: "it" reads "IT".
    alert::generate_action_connection_row(out, images, domain, node, *check, *conn, nullptr, *rcpt,
                                          false, w.composer);
    EXPECT_EQ(out, "Action      : Deleted Action\n" + std::string(70, '-') + "\nRestart IT\n" +
                       std::string(70, '-') + "\nExecute line: N/A\n\n");
}

TEST(ComposeActions, ConnectionsInTheirOrder) {
    ComposeWorld w;
    Tree rcpt = recipientTree({});
    tql::select_result_t* check = nullptr;
    Tree t = checkTree(TargetShape(), check);
    // findById() hands out a const pointer, but the tree itself belongs to this test and is not
    // const, so casting the const away to reach a changeable node is allowed.
    tql::select_result_t& node = *const_cast<tql::select_result_t*>(alert::findById(kNode, *t));
    const tree_t& domain = *alert::findById(kSite, *t);
    // Added in the order 3, 1, 2 so that a list written as found would differ from the expected
    // one, which follows the order property. Connection 90+n points at action 100+n.
    for (uint32_t order : {3u, 1u, 2u}) {
        tql::select_result_t& c = add(*check, object(classid::ActionConnection, {1, 90 + order}));
        text(c, cp::comment, "");
        setUint(c, cp::order, order);
        tql::object_ref_t ref;
        ref.id = {1, 100 + order};
        set(c, tql::property_object_t::create(cp::actionId, ref));
    }
    // The node's action group with actions 101 and 102; 103 is gone.
    Tree actions = object(classid::Node, kNode);
    tql::select_result_t& agent = add(*actions, object(classid::CheckGroup, {1, 98}));
    tql::select_result_t& group = add(agent, object(classid::CheckGroup, {1, 99}));
    for (uint32_t n : {101u, 102u})
        text(add(group, object(classid::Check, {1, n})), cp::treeLabel, "act" + std::to_string(n));
    w.nodeSummary = std::move(actions);
    // Takes the place of the handler from ComposeWorld, whose class filter is then out of play.
    // Whatever is selected, the answer is a copy of the node with its action group; action 103 is
    // not in it and ends up as "Deleted Action".
    w.db.onSelect = [&](const dbms::Tql_Select_Data&) {
        return std::make_unique<tql::select_result_t>(*w.nodeSummary);
    };

    alert::ImageMap images;
    std::string out;
    alert::generate_action_conns(out, images, domain, node, *check, *rcpt, false, w.composer);
    EXPECT_EQ(out, "");  // no web interface address
    w.composer.webinterfaceUrl = "b";
    alert::generate_action_conns(out, images, domain, node, *check, *rcpt, false, w.composer);
    // The user is in the root domain here, hence "tld=.". With a user in Customers the same part
    // of a link reads "tld=Customers".
    const std::string keys = "&domain=1.11&node=1.20&check=1.40&username=anna&tld=.";
    EXPECT_EQ(out,
              "\nActions for this check:\n\nAction      : act101\nExecute link: "
              "b?path=1.1.1.20.1&action=1.101" +
                  keys +
                  "\n\nAction      : act102\nExecute link: "
                  "b?path=1.1.1.20.1&action=1.102" +
                  keys +
                  "\n\nAction      : Deleted Action\n"
                  "Execute line: N/A\n\n\n");
    out.clear();
    // Takes the node before the domain, the reverse of generate_action_conns() above. Both are of
    // the same type, so the compiler does not notice a swap.
    alert::generate_actions(out, images, node, domain, *rcpt, true, w.composer);
    EXPECT_NE(out.find("</p><p><strong>Actions on this node:</strong></p>\n"), std::string::npos);
    EXPECT_NE(out.find("[Execute action]</a>"), std::string::npos);
}

// ---- Summary and info table

TEST(ComposeSummary, SectionsAndRows) {
    ComposeWorld w;
    Tree rcpt = recipientTree({});
    tql::select_result_t* check = nullptr;
    Tree t = checkTree(TargetShape(), check);
    const tree_t& node = *alert::findById(kNode, *t);
    const tree_t& domain = *alert::findById(kSite, *t);
    alert::ImageMap images;
    std::string out;
    // The lists name nothing but the alerted check and its node, and no row can be made of them.
    // The result is empty, without a heading.
    w.summary({kCheck}, {kNode});
    alert::generate_summary(out, images, *check, node, domain, *rcpt, false, w.composer);
    EXPECT_EQ(out, "");

    // The summary checks: check 77 in U; an accumulation 79 of check 78 in B.
    w.summary({{1, 77}}, {{1, 79}});
    Tree checks = object(classid::Node, kNode);
    tql::select_result_t& g = add(*checks, object(classid::CheckGroup, {1, 30}));
    // Gives an entry two different labels, "check n" and "tree n", so that the output shows which
    // one a form uses. It returns the new node so that an accumulation can be put below its check.
    auto row = [&](tql::select_result_t& parent, uint32_t cls, uint32_t n,
                   int32_t st) -> tql::select_result_t& {
        tql::select_result_t& r = add(parent, object(cls, {1, n}));
        text(r, cp::longLabel, "check " + std::to_string(n));
        text(r, cp::treeLabel, "tree " + std::to_string(n));
        addScore(r, st);
        tql::select_result_t& s = add(r, object(classid::CheckSummary, {1, n + 500}));
        text(s, cp::explanation, "why " + std::to_string(n));
        text(s, cp::result, "res " + std::to_string(n));
        return r;
    };
    row(g, classid::Check, 77, 11);
    // Status 1 and in neither list of the summary: this check is there as the parent of
    // accumulation 79. The plain-text form leaves it out, and the HTML form names it in front of
    // the accumulation.
    tql::select_result_t& parent = row(g, classid::Check, 78, 1);
    row(parent, classid::CheckAccumulation, 79, 13);
    // Both trees are moved out to locals because the new handler answers from them by copy. Moving
    // the owner does not move the nodes.
    Tree answerChecks = std::move(checks);
    Tree answerSummary = std::move(w.nodeSummary);
    w.db.onSelect = [&](const dbms::Tql_Select_Data& s) {
        // Two different selects start at the same node. The one for the checks has a CheckGroup as
        // its first child in the pattern, and this decides which of the two trees is the answer.
        const bool summaryChecks =
            !s.pattern->next.empty() && s.pattern->next.front()->class_ == classid::CheckGroup;
        return std::make_unique<tql::select_result_t>(summaryChecks ? *answerChecks
                                                                    : *answerSummary);
    };
    out.clear();
    alert::generate_summary(out, images, *check, node, domain, *rcpt, false, w.composer);
    // Each list has its own heading. 11 reads "Unknown" and 13 "Alert"; the explanations and
    // results set above do not show in this form.
    EXPECT_EQ(out,
              "\nChecks in unknown state: \n\n  check 77\n    Status: Unknown\n\n"
              "Other failed checks: \n\n  check 79\n    Status: Alert\n\n");
    out.clear();
    w.composer.webinterfaceUrl = "b";
    alert::generate_summary(out, images, *check, node, domain, *rcpt, true, w.composer);
    // HTML writes the accumulation's check too, and the accumulation by
    // its tree label after an arrow.
    EXPECT_NE(out.find("check 78"), std::string::npos);
    EXPECT_NE(out.find("tree 79"), std::string::npos);
    EXPECT_NE(out.find("<a href=\"b?path=1.1.1.1&amp;domain=1.11&amp;node=1.20&amp;check=1.79"),
              std::string::npos);
    EXPECT_EQ(images.count("fadeheader") + images.count("graph_img"), 0u);  // no resources here

    out.clear();
    alert::generate_info_table(out, {{"A", "1"}, {"Heading", ""}, {"", "wide"}});
    // The background alternates by position, so the first and third rows are coloured. A row
    // without a value is a bold heading across the three columns, and one without a name is plain
    // text across them.
    EXPECT_EQ(out,
              "<table class='b' cellspacing='0' cellpadding='2' bgcolor='#cccccc'>\n"
              "<tr bgcolor='#dddddd'><td><strong>A</strong></td><td>:</td><td>1</td></tr>\n"
              "<tr><td colspan='3'><strong>Heading</strong></td></tr>\n"
              "<tr bgcolor='#dddddd'><td colspan='3'>wide</td></tr>\n</table>");
}

// ---- Text mail

struct MailWorld : ComposeWorld {
    // The recipient as handed directly to the mail functions. It is separate from the recipient of
    // ComposeWorld, which answers selects; tests that go through alert_gen() copy this one over.
    Tree rcpt = recipientTree(kInCustomers);
    // Points into target. A test that puts another tree in target has to set it anew, as the
    // downtime part of the text mail test does.
    tql::select_result_t* check = nullptr;
    tql::select_result_t& path() {
        return *const_cast<tql::select_result_t*>(
            alert::findChildOfClass(*rcpt, classid::AlertPath));
    }
    // The optional parts are switched off on the path, so that a whole mail can be compared as one
    // string. Tests of graphs turn includeGraphs back on.
    MailWorld() {
        composer.clock = [] { return kNow; };
        target = checkTree(TargetShape(), check);
        boolean(path(), cp::includeActions, false);
        boolean(path(), cp::includeGraphs, false);
        boolean(path(), cp::includeSummary, false);
    }
    std::string textMail(const alert::NotificationEntry& e, const tree_t& t) {
        // Starts from a string that is not empty: the exact comparisons in the tests then also
        // show that the mail replaces the old content and is not appended to it.
        std::string out = "old";
        alert::generate_text_mail(e, out, t, *target, *rcpt, composer);
        return out;
    }
};

TEST(ComposeTextMail, CheckMail) {
    MailWorld w;
    unitOf(*w.check, cp::unit, "%");
    real(*w.check, cp::warnIfAbove, 90);
    real(*w.check, cp::alertIfBelow, 5);
    setUint(*w.check, cp::frequency, 300);
    // 95 is above the warning limit 90 and not below the alert limit 5. So the first threshold
    // line carries the mark and the second does not.
    w.value(kCheck, 95);
    alert::NotificationEntry e;
    e.kind = 0;
    const std::string head =
        "Kelvun Domain        : Customers.Site1\nNode                 : web01 front server\n"
        "Check                : Disk usage\nStatus               : Warning\n"
        "Explanation          : too full\nLast result          : 95 % used\n";
    const std::string tail =
        "Check interval       : 300 seconds\n\nProblem description: Error generating problem "
        "description: disk\n";
    EXPECT_EQ(w.textMail(e, *w.check),
              head +
                  "Thresholds           : Warn when above 90.0 % <- violated\n"
                  "                     : Alert when below 5.00 %\n" +
                  tail);

    // With the web interface: links; an acknowledged alert names the user.
    w.composer.webinterfaceUrl = "http://kv/i.cgi";
    boolean(*w.check, cp::acknowledgeAlerts, true);
    Tree ack = object(classid::User, {1, 61});
    text(*ack, cp::longLabel, "Bob Smith");
    // The name of the acknowledging user is looked up by id, so the user has to be in the database
    // in memory. It is shown by its longLabel, "Bob Smith".
    w.db.put(std::move(ack));
    e.user = {1, 61};
    e.comment = "on it";
    const std::string link =
        "Web interface link:\n  http://kv/i.cgi?path=1.1.1.1&domain=1.11&"
        "node=1.20&check=1.40&username=anna&tld=Customers\n\n";
    std::string mail = w.textMail(e, *w.check);
    EXPECT_NE(mail.find(link + "Acknowledged by      : Bob Smith\nComment              : on it\n"),
              std::string::npos)
        << mail;
    // No user means that nobody has acknowledged yet. As the check allows acknowledging, the mail
    // offers a link for it in place of the name and comment.
    e.user = tql::id_t();
    mail = w.textMail(e, *w.check);
    EXPECT_NE(mail.find(link + "Acknowledgement link   :\n  http://kv/i.cgi?path=1.1.1.2&id=1.40"),
              std::string::npos)
        << mail;

    // A log check: no thresholds, its explanation still there; the comment
    // block with a parse error; the agent check description.
    setUint(*w.check, cp::checkType, 6);
    text(*w.check, cp::comment, "<b>broken");
    // The name of the group directly under the node selects the problem description. With "disk"
    // the text was an error naming the group; with "agentchecks" it is the description for agent
    // checks.
    const_cast<tql::select_result_t*>(alert::findById(kOuter, *w.target))
        ->properties.erase(cp::siblingName);
    text(*const_cast<tql::select_result_t*>(alert::findById(kOuter, *w.target)), cp::siblingName,
         "agentchecks");
    w.composer.webinterfaceUrl.clear();
    mail = w.textMail(e, *w.check);
    EXPECT_EQ(mail.find("Thresholds"), std::string::npos);
    EXPECT_NE(mail.find("Explanation          : too full\n"), std::string::npos);
    EXPECT_NE(mail.find("\nParse error: "), std::string::npos) << mail;
    EXPECT_NE(mail.find(" in \"<b>broken\"\n\nProblem description: An AgentCheck performed"),
              std::string::npos)
        << mail;
}

TEST(ComposeTextMail, NodeExportAndDowntime) {
    MailWorld w;
    tql::select_result_t* node = nullptr;
    w.target = nodeTree(TargetShape(), node);
    // Without a check-in interval the mail says that the agent should not check in. No newest
    // record was stored either, and this gives both "never checked in" lines.
    node->properties.erase(cp::checkinFrequency);
    alert::NotificationEntry e;
    e.kind = 0;
    std::string mail = w.textMail(e, *node);
    EXPECT_EQ(mail,
              "Kelvun Domain        : Customers.Site1\nNode                 : web01 front "
              "server\nThe host has never checked in.\nStatus               : Warning\n"
              "Last checkin         : Never checked in\nCheckin interval     : This agent "
              "should not check in\n\nProblem description: An agent configured in Kelvun did "
              "not report back to the server in a timely manner. This may indicate a "
              "connection problem between the agent host and the Kelvun Server, or it may "
              "indicate that the agent host is down. Use the links above to examine the "
              "status of the host in question, directly via the Kelvun Web Interface");

    tql::select_result_t* exp = nullptr;
    w.target = exportTree(TargetShape(), exp);
    dbms::Return_TSDB_Get_Latest_Data_Record_Data r;
    r.data_type = 3;
    auto en = std::make_unique<tsdb::data_interval_enum_t>();
    // For this record the state reads "In Sync", and the time of the last update is taken from the
    // start of the interval, 120 seconds before the fixed clock.
    en->mask = 32;
    en->start = kNow - 120;
    r.data = tsdb::interval_ptr(std::move(en));
    w.latest[kExport] = r;
    w.incidents(kExport, {});
    mail = w.textMail(e, *exp);
    EXPECT_EQ(mail,
              "Kelvun Domain        : Customers.Site1\nExport name          : Satellite "
              "export\nStatus               : Warning\nState                : In Sync\n"
              "Last updated         : " +
                  timeAgo(120) + "\n\nThe content of the log:\n  No data\n\n");
    // The log of an export is read from a series of its own: the index is 2601 here, while the log
    // tables of checks above pass cp::tsdbIndex.
    EXPECT_EQ(w.dataRequests.back().index_property, 2601u);

    // The downtime schedule: start 0 reads "now", columns at 24 and 48.
    Tree owner = object(classid::User, kOwner);
    text(*owner, cp::name, "bob");
    w.db.put(std::move(owner));
    w.composer.downtimes = [](const tql::id_t&, int64_t) {
        // The second entry names user 9.9, who is not in the database. The column for the user
        // then stays blank and the entry is still written; with its empty comment it has no
        // comment line either.
        return std::vector<alert::DowntimeEntry>{{0, kNow + 3600, kOwner, "disk swap"},
                                                 {kNow + 86400, kNow + 90000, {9, 9}, ""}};
    };
    e.kind = 2;
    // The export tree is replaced, so check has to be set again by the same call. A downtime mail
    // names domain, node and check but has no status, thresholds or result.
    w.target = checkTree(TargetShape(), w.check);
    mail = w.textMail(e, *w.check);
    const TimeZone zone(3600);
    // Adds one blank and then fills up to column n. "now" becomes 4 characters and is filled to
    // 24; a text that already reaches the column is not cut and still has its one blank before the
    // next column.
    auto pad = [](std::string s, size_t n) {
        s += " ";
        s.resize(std::max(n, s.size()), ' ');
        return s;
    };
    EXPECT_EQ(mail,
              "Kelvun Domain        : Customers.Site1\nNode                 : web01 front "
              "server\nCheck                : Disk usage\n\nDowntime schedule:\n" +
                  std::string(70, '=') +
                  "\nFrom                    Till                    By user\n" +
                  std::string(70, '=') + "\n" +
                  pad(pad("now", 24) + future_time2str(kNow + 3600, kNow, zone), 48) +
                  "bob\ndisk swap\n" + std::string(70, '-') + "\n" +
                  pad(pad(future_time2str(kNow + 86400, kNow, zone), 24) +
                          future_time2str(kNow + 90000, kNow, zone),
                      48) +
                  "\n" + std::string(70, '-') + "\n");
}

// ---- The message generator

struct GenWorld : MailWorld {
    // The three outputs and the image map of one message, kept here so that a test can look at
    // them after gen().
    std::string subject, text, html;
    alert::ImageMap images;
    GenWorld() {
        composer.textmailEnding = "Regards";
        composer.smsEnding = " -kv";
        composer.htmlmailEnding = "<p>bye</p>";
    }
    // Puts "old" into html first, so a check for an empty html proves that the methods without
    // HTML clear it. images is not cleared between calls, which works while the path has graphs
    // switched off, since a repeated graph id would be refused.
    bool gen(const alert::NotificationEntry& e, uint32_t method, bool prefix = false) {
        subject.clear();
        text.clear();
        html = "old";
        return alert::alert_gen(subject, text, html, images, e, method, prefix, composer);
    }
};

TEST(ComposeAlertGen, TestsGenericAndForecast) {
    GenWorld w;
    w.recipient = recipientTree(kInCustomers);
    alert::NotificationEntry e;
    e.kind = 1;
    e.path = kPath;
    // A test message needs nothing but the path: neither object nor node is set. Method 0, which
    // sends HTML for alerts, gives plain text with an empty html here.
    ASSERT_TRUE(w.gen(e, 0));
    EXPECT_EQ(w.subject, "Kelvun test");
    EXPECT_EQ(w.text, "This message is a test of a Kelvun alert path\n\nRegards");
    EXPECT_EQ(w.html, "");
    // The fixed subject acts on method 1 and leaves method 3 alone. A subject stored on the path
    // goes before the composer's, so "Mine" wins over "KV".
    w.composer.smsSubject = "KV";
    ASSERT_TRUE(w.gen(e, 3));
    EXPECT_EQ(w.subject, "Kelvun test");
    EXPECT_EQ(w.text, "This message is a test of a Kelvun alert path\n -kv");
    ASSERT_TRUE(w.gen(e, 1));
    EXPECT_EQ(w.subject, "KV");
    text(w.path(), cp::smsSubject, "Mine");
    // Selects are answered from recipient, which is a separate tree. The property just set on rcpt
    // has no effect on alert_gen() until it is copied over again.
    w.recipient = std::make_unique<tql::select_result_t>(*w.rcpt);
    ASSERT_TRUE(w.gen(e, 1));
    EXPECT_EQ(w.subject, "Mine");

    // Kind 4 takes its texts from the entry. Method 4 uses the long body with the mail ending,
    // method 3 the short one with the short-message ending.
    e.kind = 4;
    e.subject = "Hello";
    e.body = "long body";
    e.smsBody = "short";
    ASSERT_TRUE(w.gen(e, 4));
    EXPECT_EQ(w.subject, "Hello");
    EXPECT_EQ(w.text, "long body\nRegards");
    ASSERT_TRUE(w.gen(e, 3));
    EXPECT_EQ(w.text, "short -kv");

    e.kind = 3;
    e.node = kNode;
    Tree n = object(classid::Node, kNode);
    text(*n, cp::longLabel, "web01");
    // The forecast message looks its node up by id and uses the longLabel, so the node has to be
    // in the database in memory. For an id that is not there the message is dropped with a line in
    // the log.
    w.db.put(std::move(n));
    ASSERT_TRUE(w.gen(e, 4));
    EXPECT_EQ(w.subject, "Kelvun forecast warning for web01:");
    EXPECT_EQ(w.text,
              "During forecast analysis of check web01:, conditions were found to be "
              "critical enough to have your attention.\nRegards");
    LogCapture log;
    e.node = {9, 9};
    EXPECT_FALSE(w.gen(e, 4));
    EXPECT_TRUE(log.has("Error generating alert: Could not find node for forecast notify"));
}

TEST(ComposeAlertGen, AlertsOverTheMethods) {
    GenWorld w;
    w.recipient = std::make_unique<tql::select_result_t>(*w.rcpt);
    w.summary({}, {});
    alert::NotificationEntry e;
    e.kind = 0;
    // Has to equal the status in the target tree, 12 by default in TargetShape. With another
    // number the alert counts as out of date and gen() returns false.
    e.status = 12;
    e.object = kCheck;
    e.node = kNode;
    e.path = kPath;
    ASSERT_TRUE(w.gen(e, 4));
    // gen() is called without the prefix, so the subject begins its place with the node. With the
    // prefix "Site1" would stand in front of it.
    EXPECT_EQ(w.subject, "Warning - web01 front server - Disk usage");
    EXPECT_EQ(w.text.rfind("Kelvun Domain        : Customers.Site1\n", 0), 0u);
    EXPECT_EQ(w.text.substr(w.text.size() - 8), "\nRegards");
    EXPECT_EQ(w.html, "");

    // The gateway: the fixed subject takes the place, the generated one
    // goes before the text.
    w.composer.smsSubject = "A";
    ASSERT_TRUE(w.gen(e, 1));
    EXPECT_EQ(w.subject, "A");
    EXPECT_EQ(w.text, "Warning: Disk usage on web01 front server\n -kv");
    // Without a fixed subject the generated one is used directly, and the text then no longer
    // repeats "Warning: " at its front.
    w.composer.smsSubject.clear();
    ASSERT_TRUE(w.gen(e, 1));
    EXPECT_EQ(w.subject, "Warning");
    EXPECT_EQ(w.text, "Disk usage on web01 front server\n -kv");

    // HTML: subject, HTML body with the title escaped, text alternative.
    text(*w.check, cp::longLabel, "</title><b>x");
    ASSERT_TRUE(w.gen(e, 0));
    // A subject is a mail header and not HTML, so the name stays as it is. The same name inside
    // the HTML title is escaped; unescaped it would end the title early.
    EXPECT_EQ(w.subject, "Warning - web01 front server - </title><b>x");
    EXPECT_NE(w.html.find("<title>Warning - web01 front server - &lt;/title&gt;&lt;b&gt;x</title>"),
              std::string::npos);
    EXPECT_EQ(w.html.find("<b>x"), std::string::npos);
    // 25 characters: 10 of the ending, 14 of the two closing tags and the line break. The HTML
    // ending is put inside the body, before the tags that close it.
    EXPECT_EQ(w.html.substr(w.html.size() - 25), "<p>bye</p></body></html>\n");
    EXPECT_EQ(w.text.substr(w.text.size() - 8), "\nRegards");

    // Stale: false; a downtime warning is never stale.
    e.status = 13;
    EXPECT_FALSE(w.gen(e, 4));
    e.kind = 2;
    EXPECT_TRUE(w.gen(e, 4));

    LogCapture log;
    // The target select now finds nothing. The recipient is looked at first: once both are
    // missing, the message further down is the one about the user or path, not the one about the
    // target.
    w.target.reset();
    EXPECT_FALSE(w.gen(e, 3));
    EXPECT_TRUE(log.has("Error generating alert: Could not find id to alert for"));
    w.recipient.reset();
    EXPECT_FALSE(w.gen(e, 3));
    EXPECT_TRUE(log.has("Error generating alert: Could not find the user or alertpath"));
}

TEST(ComposeHtmlMail, RowsImagesAndFrame) {
    GenWorld w;
    std::string templ = testsupport::temporaryDirectory() + "/alert-html-XXXXXX";
    // mkdtemp() writes the final name into the buffer it is given, which is why templ is a
    // changeable string that is passed with data().
    const std::string dir = ::mkdtemp(templ.data());
    // Writes a small file for each image number that has a name; numbers without one give null and
    // are passed over. The content is no real image, as the test looks at the ids in the map and
    // not at the pictures.
    for (int i = 1; i <= 33; ++i)
        if (const char* f = resource::fileName(i)) std::ofstream(dir + "/" + f) << "img" << i;
    // The resources are shared by the whole process. The old directory is kept and set again at
    // the end, and the cache is replaced both times so that no image loaded from the other
    // directory stays in use.
    const std::string saved = resource::resources().directory();
    resource::resources() = resource::cache();
    resource::resources().setDirectory(dir);

    w.composer.webinterfaceUrl = "http://kv/i.cgi";
    unitOf(*w.check, cp::unit, "%");
    text(*const_cast<tql::select_result_t*>(alert::findById(kSite, *w.target)), cp::comment,
         "site <i>note</i>");
    alert::NotificationEntry e;
    e.kind = 0;
    std::string html;
    alert::ImageMap images;
    alert::generate_html_mail(e, html, images, "S <x>", *w.check, *w.target, *w.rcpt, "END",
                              w.composer);
    // Rows in order; every cid the markup refers to is in the map.
    std::vector<size_t> at;
    for (const char* label :
         {"<strong>Check</strong>", "<strong>Node</strong>", "<strong>Kelvun Domain</strong>",
          "<strong>Status</strong>", "<strong>Explanation</strong>", "<strong>Last result</strong>",
          "<strong>Thresholds</strong>"})
        at.push_back(html.find(label));
    // find() gives npos for a missing label, so presence is checked before order. The comparison
    // with the row before it then fixes the sequence from the check down to the thresholds.
    for (size_t i = 0; i < at.size(); ++i) {
        ASSERT_NE(at[i], std::string::npos) << i << html;
        if (i > 0) {
            EXPECT_LT(at[i - 1], at[i]);
        }
    }
    // Collects what the markup refers to and looks each id up in the map. A reference without its
    // image would show as a broken picture in the mail.
    const std::regex cid("cid:([A-Za-z0-9_.]+)");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), cid);
         it != std::sregex_iterator(); ++it) {
        const std::string id = (*it)[1];
        if (id == "fadeheader") continue;  // the style sheet's, added by the tables that use it
        EXPECT_EQ(images.count(id), 1u) << id;
    }
    EXPECT_EQ(html.rfind("<html>\n<head>\n<style type=\"text/css\">\n<!--\ntd.s {", 0), 0u);
    EXPECT_NE(html.find("<title>S &lt;x&gt;</title>"), std::string::npos);
    // The domain's comment may hold markup and keeps it, unlike the subject in the line above,
    // which is escaped.
    EXPECT_NE(html.find("<i>note</i>"), std::string::npos);
    EXPECT_EQ(html.substr(html.size() - 18), "END</body></html>\n");

    resource::resources() = resource::cache();
    resource::resources().setDirectory(saved);
    std::filesystem::remove_all(dir);
}

// ---- Check images

struct ImageWorld : GenWorld {
    // Gives the check what a graph needs: a unit, a range from 0 to 200 and ten intervals of 300
    // seconds. They begin an hour before kNow and end 600 seconds before it, with values from 0 to
    // 90 in steps of ten.
    ImageWorld() {
        unitOf(*check, cp::unit, "ms");
        real(*check, cp::warnIfAbovePct, 80);
        real(*check, cp::rangeMin, 0);
        real(*check, cp::rangeMax, 200);
        dbms::Return_TSDB_Get_Data_Data r;
        r.data_type = 5;
        for (int i = 0; i < 10; ++i) {
            auto c = std::make_unique<tsdb::data_interval_continuous_t>();
            c->start = kNow - 3600 + 300 * i;
            c->end = c->start + 300;
            c->min = c->avg = c->max = float(10 * i);
            c->ngood = 1;
            r.data.emplace_back(std::move(c));
        }
        data[kCheck] = std::move(r);
    }
};

TEST(ComposeCheckImages, GraphCaptionAndPng) {
    ImageWorld w;
    std::string html;
    alert::ImageMap images;
    // The number after the check becomes part of the image's id, here "graph1". The dates in the
    // caption are written in the zone of the recipient, and the span of 86400 seconds is named as
    // "1 day".
    alert::generate_check_image(html, images, *w.check, 1, kNow - 86400, kNow, 5, *w.rcpt,
                                w.composer);
    const TimeZone zone(3600);
    EXPECT_EQ(html, "<p><strong>Graph from " + date2str(kNow - 86400, 0, zone) + " to " +
                        date2str(kNow, 0, zone) +
                        " (1 day):</strong></p>\n<img src=\"cid:graph1\" border='0'>");
    ASSERT_EQ(images.count("graph1"), 1u);
    const std::string& bytes = images.at("graph1");
    std::string error;
    // Decoding the bytes shows that a complete PNG is in the map, not merely some content under
    // the right id.
    auto png = grapher_test::decodePng(std::vector<uint8_t>(bytes.begin(), bytes.end()), error);
    ASSERT_TRUE(png) << error;
    EXPECT_EQ(png->width, 600);
    const dbms::TSDB_Get_Data_Data& r = w.dataRequests.back();
    EXPECT_EQ(r.count, 200u);
    EXPECT_EQ(r.start, kNow - 86400);
    EXPECT_EQ(r.index_property, cp::tsdbIndex);
    // The number 1 is already taken in images, and a second image under it is an error: two
    // pictures with one id could not be told apart in the mail. ADD_FAILURE is reached only if
    // nothing was thrown.
    try {
        alert::generate_check_image(html, images, *w.check, 1, kNow - 60, kNow, 7, *w.rcpt,
                                    w.composer);
        ADD_FAILURE();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.text(), "Added two custom images with same cid: graph1");
    }
}

TEST(ComposeCheckImages, FailedReads) {
    LogCapture log;
    ImageWorld w;
    std::string html;
    alert::ImageMap images;
    dbms::Return_TSDB_Get_Data_Data failed;
    // An error status in the reply is passed on as an exception, which stops the whole mail. Its
    // text joins the details with " ,", and where there are none it gives the number, 14.
    failed.status = 14;
    failed.details.resize(2);
    failed.details[0].msg = "disk gone";
    failed.details[1].msg = "again";
    w.data[kCheck] = failed;
    try {
        alert::generate_check_image(html, images, *w.check, 1, 0, kNow, 5, *w.rcpt, w.composer);
        ADD_FAILURE();
    } catch (const errors::object_not_found& e) {
        EXPECT_EQ(e.text(), "Get_Data error on 1.40: disk gone ,again");
    }
    failed.details.clear();
    w.data[kCheck] = failed;
    try {
        alert::generate_check_image(html, images, *w.check, 1, 0, kNow, 5, *w.rcpt, w.composer);
        ADD_FAILURE();
    } catch (const errors::object_not_found& e) {
        EXPECT_EQ(e.text(), "Get_Data error on 1.40: 14");
    }
    // An exception reply, and a series of a type no graph takes: the mail
    // goes on without the graph.
    w.composer.getData = [](const dbms::TSDB_Get_Data_Data&) -> dbms::Return_TSDB_Get_Data_Data {
        throw errors::remote_error("peer said no");
    };
    // Differs from the status case: an exception from the read itself is caught, logged and
    // replaced by a sentence in the mail. No image is added, as the last line of the test
    // confirms.
    alert::generate_check_image(html, images, *w.check, 1, 0, kNow, 5, *w.rcpt, w.composer);
    EXPECT_EQ(html, "<p>An error prevented the graph from being generated</p>");
    EXPECT_TRUE(log.has("Error retrieving data for graph: peer said no"));
    w.composer.getData = [](const dbms::TSDB_Get_Data_Data&) {
        dbms::Return_TSDB_Get_Data_Data r;
        r.data_type = 4;
        return r;
    };
    html.clear();
    alert::generate_check_image(html, images, *w.check, 1, 0, kNow, 5, *w.rcpt, w.composer);
    EXPECT_EQ(html, "<p>An error prevented the graph from being generated</p>");
    EXPECT_TRUE(log.has("Got unknown dataset type 4 in generate_check_image"));
    EXPECT_TRUE(images.empty());
}

// graph0 to graph19 in the image map's order.
std::vector<std::string> twentyGraphs() {
    std::vector<std::string> cids;
    for (int k = 0; k < 20; ++k) cids.push_back("graph" + std::to_string(k));
    // The ids are sorted as text, since the map lists them that way: graph1 is followed by graph10
    // to graph19, and graph2 comes after those.
    std::sort(cids.begin(), cids.end());
    return cids;
}

TEST(ComposeCheckImages, GraphsOfTheHtmlMail) {
    struct Case {
        std::optional<int32_t> i1, i2, i3;
        uint32_t n;
        std::vector<std::string> cids;
    };
    // With interval 6, n is the number of graphs and their ids count from graph0. Intervals 5 and
    // 4 give one graph each, named by their place: graph1 and graph2. An n of 0 leaves the graphs
    // out. More than 20 are not drawn, whether 21 or the largest number is stored.
    const Case cases[] = {
        {6, std::nullopt, std::nullopt, 3, {"graph0", "graph1", "graph2"}},
        {5, 4, std::nullopt, 1, {"graph1", "graph2"}},
        {5, std::nullopt, std::nullopt, 0, {}},
        {5, std::nullopt, std::nullopt, 1, {"graph1"}},
        // A stored number past what one mail carries draws that many.
        {6, std::nullopt, std::nullopt, 21, twentyGraphs()},
        {6, std::nullopt, std::nullopt, 4294967295u, twentyGraphs()},
    };
    for (const Case& c : cases) {
        // A new world per case, because requests and the properties of the path would otherwise
        // carry over. An interval without a value is not set at all, so the code meets a missing
        // property.
        ImageWorld w;
        boolean(w.path(), cp::includeGraphs, true);
        auto period = [&](uint32_t p, std::optional<int32_t> v) {
            if (v) set(w.path(), std::make_unique<tql::property_enum_t>(p, uint32_t(*v), 0x10019));
        };
        period(cp::graphInterval1, c.i1);
        period(cp::graphInterval2, c.i2);
        period(cp::graphInterval3, c.i3);
        setUint(w.path(), cp::graphNo, c.n);
        alert::NotificationEntry e;
        e.kind = 0;
        std::string html;
        alert::ImageMap images;
        alert::generate_html_mail(e, html, images, "s", *w.check, *w.target, *w.rcpt, "",
                                  w.composer);
        std::vector<std::string> cids;
        // The map can hold other images of the mail too, so only ids that begin with "graph" are
        // compared.
        for (const auto& [cid, bytes] : images)
            if (cid.rfind("graph", 0) == 0) cids.push_back(cid);
        EXPECT_EQ(cids, c.cids) << c.n;
        // The closing quote belongs to the search: without it "cid:graph1" would also be found in
        // "cid:graph10".
        for (const std::string& cid : cids)
            EXPECT_NE(html.find("cid:" + cid + "\""), std::string::npos);
        if (c.cids.size() == 3) {
            // Whole hours, the newest first, each ending where the next began.
            ASSERT_EQ(w.dataRequests.size(), 3u);
            // The end is allowed to lie after kNow because the hours are whole. The hour that
            // holds 1700000000 runs from 1699999200 to 1700002800.
            EXPECT_EQ(w.dataRequests[0].end - w.dataRequests[0].start, 3600);
            EXPECT_EQ(w.dataRequests[1].end, w.dataRequests[0].start);
            EXPECT_GE(w.dataRequests[0].end, kNow);
        }
    }
}

TEST(ComposeHtmlMail, ParsedByPython) {
    // A browser's parser sees every image the mail refers to in the map and
    // no markup from the names.
    ImageWorld w;
    boolean(w.path(), cp::includeGraphs, true);
    text(*w.check, cp::longLabel, "</title><b>x");
    w.composer.webinterfaceUrl = "http://kv/i.cgi";
    alert::NotificationEntry e;
    e.kind = 0;
    std::string html;
    alert::ImageMap images;
    // Put between single quotes on the command line below, so it must not contain one itself. The
    // angle brackets are harmless inside the quotes.
    const std::string subject = "Warning - web01 - </title><b>x";
    alert::generate_html_mail(e, html, images, subject, *w.check, *w.target, *w.rcpt, "",
                              w.composer);
    std::string templ = testsupport::temporaryDirectory() + "/alert-mail-XXXXXX";
    const std::string dir = ::mkdtemp(templ.data());
    std::ofstream(dir + "/mail.html") << html;
    {
        // The inner block closes the list before the script starts; otherwise its last lines might
        // still be in the buffer. The page is written through a temporary stream, which is closed
        // at the end of its statement.
        std::ofstream cids(dir + "/cids");
        for (const auto& [cid, bytes] : images) cids << cid << "\n";
        cids << "fadeheader\n";  // the style sheet's, put in by the tables
    }
    const std::string command = "python3 " KELVUN_SOURCE_DIR
                                "/tests/server/alert/check_mail_html.py " +
                                dir + "/mail.html " + dir + "/cids '" + subject + "' 2>&1";
    std::string faults;
    // Standard error is joined to the output, so a script that cannot start also leaves text in
    // faults. The test asks for both signs of success, exit status 0 and no output at all.
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p) != nullptr) faults += buf;
        EXPECT_EQ(::pclose(p), 0);
    }
    EXPECT_EQ(faults, "");
    EXPECT_EQ(images.count("graph1"), 1u);
    std::filesystem::remove_all(dir);
}

TEST(ComposeHtmlMail, EdgeRowsAndDowntimeTable) {
    GenWorld w;
    unitOf(*w.check, cp::unit, "%");
    // The tree is changed in place through the const pointer of findById(); the world owns it and
    // it is not const itself.
    text(*const_cast<tql::select_result_t*>(alert::findById(kSite, *w.target)), cp::comment,
         "site");
    alert::NotificationEntry e;
    e.kind = 0;
    std::string html;
    alert::ImageMap images;
    // A unit without thresholds still has its row, as a heading; without
    // the web interface the node is its plain name, the domain keeps its
    // comment.
    alert::generate_html_mail(e, html, images, "s", *w.check, *w.target, *w.rcpt, "", w.composer);
    EXPECT_NE(html.find("<td colspan='3'><strong>Thresholds</strong></td>"), std::string::npos);
    EXPECT_NE(html.find("<td><strong>Node</strong></td><td>:</td><td>web01 front server</td>"),
              std::string::npos);
    EXPECT_NE(html.find("<div class=\"tt\">site</div>"), std::string::npos);

    // The downtime table alternates "odd"; a comment row takes its entry's.
    w.composer.downtimes = [](const tql::id_t&, int64_t) {
        // User 9.9 is not in the database, so the cell for the user stays empty. The entries have
        // comments, which gives each of them two rows.
        return std::vector<alert::DowntimeEntry>{{0, kNow + 60, {9, 9}, "first"},
                                                 {kNow + 120, kNow + 180, {9, 9}, "second"}};
    };
    e.kind = 2;
    alert::generate_html_mail(e, html, images, "s", *w.check, *w.target, *w.rcpt, "", w.composer);
    const TimeZone zone(3600);
    EXPECT_NE(
        html.find("<tr><td>now</td><td>" + future_time2str(kNow + 60, kNow, zone) +
                  "</td><td></td></tr>\n<tr><td colspan=3>first</td></tr>\n<tr class='odd'><td>"),
        std::string::npos)
        << html;
    // The second entry's comment row is "odd" like the row above it. Counting by rows would give
    // another result: its rows are the third and fourth, which would differ from each other. The
    // closing tags follow at once because the HTML ending is empty.
    EXPECT_NE(
        html.find("<tr class='odd'><td colspan=3>second</td></tr>\n</table>\n</body></html>\n"),
        std::string::npos);
}

TEST(ComposeCheckImages, UptimeCheckHasOneGraph) {
    ImageWorld w;
    boolean(w.path(), cp::includeGraphs, true);
    // For this type of check the path's uptimeGraphInterval is the one used. Its value 4 gives a
    // span of 604800 seconds, seven days of 86400, which the caption calls "1 week".
    setUint(*w.check, cp::checkType, 4);
    set(w.path(), std::make_unique<tql::property_enum_t>(cp::uptimeGraphInterval, 4u, 0x10019));
    dbms::Return_TSDB_Get_Data_Data up;
    // The uptime series has type number 2 and not the 5 used for measured values, though the
    // intervals are of the same class. It is drawn as well and needs no average, minimum or
    // maximum set here.
    up.data_type = 2;
    auto c = std::make_unique<tsdb::data_interval_continuous_t>();
    c->start = kNow - 7200;
    c->end = kNow - 60;
    c->ngood = 1;
    up.data.emplace_back(std::move(c));
    w.data[kCheck] = std::move(up);
    alert::NotificationEntry e;
    e.kind = 0;
    std::string html;
    alert::ImageMap images;
    alert::generate_html_mail(e, html, images, "s", *w.check, *w.target, *w.rcpt, "", w.composer);
    EXPECT_EQ(images.count("graph1"), 1u);
    EXPECT_EQ(images.count("graph2"), 0u);
    // One graph means one read. A second request would show that the intervals for ordinary checks
    // had been applied as well.
    ASSERT_EQ(w.dataRequests.size(), 1u);
    EXPECT_EQ(w.dataRequests[0].end - w.dataRequests[0].start, 604800);
    EXPECT_NE(html.find(" (1 week):</strong></p>"), std::string::npos);
}

}  // namespace
