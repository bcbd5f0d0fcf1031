// The node configuration pages that work on the node itself, against a
// scripted server: the tab bar, the rescans, node creation and editing,
// the node-class conflicts page, and the update and outcome report of the
// bulk actions. The session's domain is 1.2, its root 1.1, the node 1.30.
#include "cgi/nodeconfig/node_pages.h"

#include "cgi/nodeconfig/detail_update.h"
#include "cgi/nodeconfig/node_tab_bar.h"
#include "cgi/nodeconfig/outcome_report.h"
#include "common/errors.h"
#include "tests/cgi/nodeconfig/nodeconfig_support.h"
#include "tql/value_codec.h"

namespace {

using namespace nodeconfigtest;

// The tab bar chooses a tab by siblingName and not by id: in the cases below "misc" gets no tab,
// while "netchecks", "agentchecks" and "snmpchecks" do.
O group(const std::string& id, const std::string& sibling) {
    O g("CheckGroup", id);
    g.text("siblingName", sibling);
    return g;
}

class NodePages : public NodeConfigTest {};

// ---- tab bar ----

TEST_F(NodePages, TabBarNumbersSelectionAndGroupKind) {
    // One call of the tab bar. The titles must appear in this order, but a further tab would not
    // fail the case; only "Edit Node" and "Conflicts" are also checked for absence.
    struct Case {
        std::string query;
        bool capNodes;
        std::vector<std::pair<std::string, std::string>> groups;  // id, sibling
        bool conflicts;
        std::vector<std::string> titles;
        std::string selected;  // image stem of the selected tab, "" none
        std::string chkroot;
        // Expected value of the out parameter: 3 for the network group, 2 for the agent group, 1
        // for the SNMP group, and 0 when the selected tab is no check group.
        int kind;
    };
    const std::vector<std::pair<std::string, std::string>> netAgentSnmp = {
        {"1.31", "netchecks"}, {"1.32", "agentchecks"}, {"1.33", "snmpchecks"}};
    // Tab numbers depend on what comes before. With capNodes, "Edit Node" and "NodeClasses" take 0
    // and 1, so the groups start at 2 and NodeViews is 5 with three groups.
    const Case cases[] = {
        // Without capNodes the groups start at 0: NodeViews is 3, Conflicts 4.
        {"path=1.2.2.6&node=1.30",
         false,
         netAgentSnmp,
         true,
         {"NetChecks", "AgentChecks", "SnmpChecks", "NodeViews", "Conflicts"},
         "nodeviews",
         "",
         0},
        {"path=1.2.2.9&node=1.30",
         false,
         netAgentSnmp,
         true,
         {"NetChecks", "AgentChecks", "SnmpChecks", "NodeViews", "Conflicts"},
         "conflicts",
         "",
         0},
        // No chkroot on the check list: the network tab.
        {"path=1.2.2.4&node=1.30",
         true,
         netAgentSnmp,
         false,
         {"Edit Node", "NodeClasses", "NetChecks", "AgentChecks", "SnmpChecks", "NodeViews"},
         "netchecks",
         "1.31",
         3},
        {"path=1.2.2.4&node=1.30&chkroot=1.32",
         true,
         netAgentSnmp,
         false,
         {"Edit Node", "NodeClasses", "NetChecks", "AgentChecks", "SnmpChecks", "NodeViews"},
         "agentchecks",
         "1.32",
         2},
        {"path=1.2.2.4.2&node=1.30&chkroot=1.33",
         true,
         netAgentSnmp,
         false,
         {"NetChecks", "AgentChecks", "SnmpChecks"},
         "snmpchecks",
         "1.33",
         1},
        {"path=1.2.2.2&node=1.30", true, netAgentSnmp, false, {"Edit Node"}, "edit_node", "", 0},
        {"path=1.2.2.8&node=1.30",
         true,
         {},
         false,
         {"Edit Node", "NodeClasses", "NodeViews"},
         "nodeclasses",
         "",
         0},
        // An unknown sibling name takes a number but no tab: NodeViews
        // still follows the SNMP tab and is still selected on 1.2.2.6.
        {"path=1.2.2.6&node=1.30",
         false,
         {{"1.31", "netchecks"}, {"1.35", "misc"}, {"1.33", "snmpchecks"}},
         false,
         {"NetChecks", "SnmpChecks", "NodeViews"},
         "nodeviews",
         "",
         0},
        // A path of three elements selects nothing.
        {"path=1.2.2&node=1.30", true, netAgentSnmp, false, {"Edit Node"}, "", "", 0},
    };
    for (const Case& c : cases) {
        server.log.clear();
        // The handler holds a reference to the current case, so it must be set anew in each round.
        // It tells the two selects apart by their roots: the domain alone is the conflict query,
        // anything else the node's groups.
        server.handler = [&c](const Seen& seen) -> protocol::BerValue* {
            if (seen.roots == std::vector<std::string>{"1.2"}) {
                return c.conflicts
                           ? selectAnswer(O("Domain", "1.2").child(O("NodeClassConflict", "7.1")))
                           : emptyAnswer();
            }
            O node("Node", "1.30");
            for (const auto& [id, sibling] : c.groups) node.child(group(id, sibling));
            return selectAnswer(std::move(node));
        };
        O user("User", "1.3");
        user.boolean("capNodes", c.capNodes);
        // The current user is handed over as a plain pointer, so this object must live until the
        // tab bar is rendered. The user is reset to null right after that, before the object goes
        // out of scope at the end of the round.
        auto userObject = std::make_unique<tqlquery::Object>(user.message());
        cgi::setCurrentUser(userObject.get(), nullptr);
        // Both out parameters start with values no case expects. The cases expecting "" and 0 thus
        // prove that node_tab_bar writes them even when no group tab is selected.
        std::string chkroot = "stale";
        int kind = -1;
        const std::string out = html(nodeconfig::node_tab_bar(path(c.query), chkroot, kind));
        cgi::setCurrentUser(nullptr, nullptr);
        std::vector<std::string> alts;
        // Tabs are images, so a title is looked for in its alt text. The quotes make the match
        // exact and keep it from hitting a title inside other text.
        for (const std::string& t : c.titles) alts.push_back("alt=\"" + t + "\"");
        EXPECT_TRUE(inOrder(out, alts)) << c.query << "\n" << out;
        if (!c.capNodes) {
            EXPECT_FALSE(contains(out, "Edit Node")) << c.query;
        }
        if (!c.conflicts) {
            EXPECT_FALSE(contains(out, "Conflicts")) << c.query;
        }
        // The "_down.png" image marks the selected tab, so there must be exactly one, or none when
        // the path selects nothing.
        if (c.selected.empty()) {
            EXPECT_FALSE(contains(out, "_down.png")) << c.query << out;
        } else {
            EXPECT_EQ(occurrences(out, "_down.png"), 1) << c.query << out;
            EXPECT_TRUE(contains(out, c.selected + "_down.png")) << c.query << out;
        }
        EXPECT_EQ(chkroot, c.chkroot) << c.query;
        EXPECT_EQ(kind, c.kind) << c.query;
        // Both selects travel together.
        ASSERT_EQ(server.batches.size(), 1u) << c.query;
        // The log is cleared at the top of the loop but the batches here; without this the next
        // round would count two batches and fail.
        server.batches.clear();
        ASSERT_EQ(server.log.size(), 2u);
        // Fixes the order within the batch: the conflict query first, then the groups.
        EXPECT_EQ(server.log[0].pattern, pattern(". > NodeClassConflict{node=\"1.30\"I}"));
        EXPECT_EQ(server.log[1].pattern, pattern(". > CheckGroup$[siblingName]"));
    }
}

// A chkgrp names something inside one group, here 1.32.4, so it must not go along in a link that
// switches groups. The other view parameters, such as tree, are kept.
TEST_F(NodePages, TabBarGroupLinksDropChkgrp) {
    server.handler = [](const Seen& seen) -> protocol::BerValue* {
        if (seen.roots.front() == "1.2") return emptyAnswer();
        return selectAnswer(O("Node", "1.30").child(group("1.32", "agentchecks")));
    };
    std::string chkroot;
    int kind = 0;
    const std::string out = html(nodeconfig::node_tab_bar(
        path("path=1.2.2.4&node=1.30&chkgrp=1.32.4&tree=yes"), chkroot, kind));
    EXPECT_TRUE(contains(out, "path=1.2.2.4&amp;chkroot=1.32&amp;node=1.30&amp;tree=yes")) << out;
    EXPECT_FALSE(contains(out, "chkgrp")) << out;
}

// ---- rescans ----

TEST_F(NodePages, RescanSendsOneRequestByTheNodesShape) {
    // The node's children and properties decide which request a rescan sends; each flag adds one
    // of them to the node that the server returns.
    struct Case {
        bool snmp;
        bool scanChild, statusChild, actionProperty;
        std::string kind, target, property;  // the one request, "" for none
    };
    // An SNMP rescan updates "done" on the later of the two scans, 1.30.5, or creates a scan under
    // the node if it has none. An agent rescan prefers the status child 1.30.6, then falls back to
    // the node's own agentRescan property; with neither there is nothing to write.
    const Case cases[] = {
        {true, true, true, true, "update", "1.30.5", "done"},
        {true, false, true, true, "create", "1.30", ""},
        {false, true, true, true, "update", "1.30.6", "agentRescan"},
        {false, true, false, true, "update", "1.30", "agentRescan"},
        {false, true, false, false, "", "", ""},
    };
    for (const Case& c : cases) {
        server.log.clear();
        comquery::grantWrites(true);
        // A refresh is switched on first, so that the -1 expected in the case without a request
        // shows that the page turned it off.
        cgi::thePage.setRefresh(60, "");
        server.handler = [&c](const Seen& seen) -> protocol::BerValue* {
            if (seen.kind == "select") {
                O node("Node", "1.30");
                node.version("n1");
                // The property is present but null, with type 9. The update on the node is later
                // checked for the same type and a null value, so the type has to be taken from
                // this answer.
                if (c.actionProperty) node.null("agentRescan", 9);
                // Two scans are returned so that the test can tell which one is updated; with a
                // single one the choice of 1.30.5 would go unnoticed.
                if (c.scanChild) node.child(O("SnmpScan", "1.30.4")).child(O("SnmpScan", "1.30.5"));
                if (c.statusChild) node.child(O("NodeAgentStatus", "1.30.6"));
                return selectAnswer(std::move(node));
            }
            if (seen.kind == "create") return created("1.30.9");
            return updated();
        };
        // The last path element is 5 for the SNMP rescan and 4 for the agent rescan. The
        // parameters mix one that must be dropped on the way back, chkgrp, with others that must
        // survive.
        const cgi::pagepath page =
            path(std::string("path=1.2.2.4.") + (c.snmp ? "5" : "4") +
                 "&node=1.30&chkroot=1.31&chkgrp=1.31.2&tree=yes&inchk=1.31.3");
        // Filled inside the lambda, because redirectOf returns the redirect and the page text is
        // still needed for the case that sends no request.
        std::string body;
        const std::string redirect =
            redirectOf([&] { body = html(nodeconfig::node_rescan(page, c.snmp)); });
        ASSERT_GE(server.log.size(), 1u);
        // The same select serves both kinds of rescan; it fetches the property, the scans and the
        // status child at once, so the choice needs no second query.
        EXPECT_EQ(server.log[0].pattern, pattern(".$[agentRescan] > (SnmpScan | NodeAgentStatus)"));
        // With no status child and no agentRescan property the page explains itself, sends only
        // the select and stops refreshing. The checks on the request and the redirect do not
        // apply, hence the continue.
        if (c.kind.empty()) {
            EXPECT_EQ(server.log.size(), 1u);
            EXPECT_TRUE(contains(body, "No rescan")) << body;
            EXPECT_TRUE(
                contains(body, "Cannot rescan before agent has checked in for the first time."));
            EXPECT_EQ(cgi::thePage.refresh(), -1);
            continue;
        }
        // The select plus exactly one write.
        ASSERT_EQ(server.log.size(), 2u);
        const Seen& request = server.log[1];
        EXPECT_EQ(request.kind, c.kind);
        EXPECT_EQ(request.id, c.target);
        // For a create, target is the parent and the version field of the logged request carries
        // the class name. No properties are sent with the new scan.
        if (c.kind == "create") {
            EXPECT_EQ(request.version, "SnmpScan");
            EXPECT_TRUE(request.properties.empty());
        } else {
            ASSERT_EQ(request.properties.size(), 1u);
            EXPECT_EQ(request.properties[0]->name, c.property);
            // Only the update of the node itself is checked for version and type, since "n1" and
            // type 9 were set on the node and not on its children.
            if (c.target == "1.30") {
                EXPECT_EQ(request.version, "n1");
                EXPECT_EQ(request.properties[0]->type, 9u);
                EXPECT_TRUE(tql::holdsNull(*request.properties[0]));
            }
        }
        // Back to the check list without "chkgrp"; the view's parameters stay.
        EXPECT_EQ(redirect, "index.cgi?path=1.2.2.4&chkroot=1.31&inchk=1.31.3&node=1.30&tree=yes");
    }
}

TEST_F(NodePages, RefusedRescanShowsTheErrorBoxWithoutRetry) {
    comquery::grantWrites(true);
    server.handler = [](const Seen& seen) -> protocol::BerValue* {
        // The node has no SnmpScan child, so the page takes the create branch, and that is the
        // request refused with status 15.
        if (seen.kind == "select") return selectAnswer(O("Node", "1.30"));
        return refusal(15);
    };
    const std::string body =
        html(nodeconfig::node_rescan(path("path=1.2.2.4.5&node=1.30&chkgrp=1.4"), true));
    EXPECT_TRUE(contains(body, "Rescan of snmpChecks failed!")) << body;
    EXPECT_TRUE(contains(body, "The operation failed with the following error:"));
    EXPECT_TRUE(contains(body, "Operation failed: Access denied"));
    // A single create after the select: the refusal is shown to the user and not tried again.
    EXPECT_EQ(server.kinds(), (std::vector<std::string>{"select", "create"}));
    EXPECT_EQ(cgi::thePage.refresh(), -1);
}

// Ids from the URL become part of select patterns, so anything but a dotted number must be
// rejected by parsing before a request goes out. The first string would end the quoted node id in
// the conflict pattern and add a part of its own.
TEST_F(NodePages, ForgedIdsSendNothing) {
    for (const char* forged : {"1.30\"} | Node", "1}", "1|2", "a"}) {
        // Encoding lets the quote, brace and bar arrive as one parameter value, so it is the id
        // parser that rejects them and not the splitting of the query.
        const std::string node = std::string("&node=") + cgi::urlEncode(forged);
        EXPECT_THROW(nodeconfig::node_rescan(path("path=1.2.2.4.5" + node), true),
                     error::EParseError);
        EXPECT_THROW(nodeconfig::node_edit_page(path("path=1.2.2.2" + node), false),
                     error::EParseError);
        EXPECT_THROW(nodeconfig::node_conflicts(path("path=1.2.2.9" + node)), error::EParseError);
        // Node creation takes its id from domain rather than node, so that parameter is tried
        // here.
        EXPECT_THROW(nodeconfig::node_create(path("path=1.2.2.1&domain=" + cgi::urlEncode(forged))),
                     error::EParseError);
        // The node id is valid here, so the exception can only come from chkroot.
        std::string chkroot;
        int kind = 0;
        EXPECT_THROW(
            nodeconfig::node_tab_bar(
                path("path=1.2.2.4&node=1.30&chkroot=" + cgi::urlEncode(forged)), chkroot, kind),
            error::EParseError);
    }
    // Checked once after all the strings and pages: not even a select may have been sent.
    EXPECT_TRUE(server.log.empty());
}

// An empty answer to the first select ends the page with an exception, before any create or
// update; the log holds that select alone.
TEST_F(NodePages, RescanOfAnUnknownNodeIsASelectError) {
    server.handler = [](const Seen&) -> protocol::BerValue* { return emptyAnswer(); };
    EXPECT_THROW(nodeconfig::node_rescan(path("path=1.2.2.4.5&node=1.30"), true),
                 errors::selecterror);
    EXPECT_EQ(server.log.size(), 1u);
}

// ---- node creation and editing ----

TEST_F(NodePages, AddNodeNeedsExactlyOneTemplateAndNeverOffersNodeClasses) {
    // No template: the server offers none where the session may not make a
    // node, and the page is the interface's not-allowed page.
    server.handler = [](const Seen&) -> protocol::BerValue* {
        return selectAnswer(O("Domain", "1.2"));
    };
    // The page ends the process, so this runs as a death test in a child process and expects exit
    // code 1. The empty pattern accepts any error output.
    EXPECT_EXIT(nodeconfig::node_create(path("path=1.2.2.1")), ::testing::ExitedWithCode(1), "");
    for (int templates : {2}) {
        server.handler = [templates](const Seen&) -> protocol::BerValue* {
            O domain("Domain", "1.2");
            // Both templates carry the same id, as only their number matters here: one is the sole
            // count the page accepts.
            for (int i = 0; i < templates; ++i) domain.child(O("Node", "1.2.9").flags(2));
            return selectAnswer(std::move(domain));
        };
        // A try block instead of EXPECT_THROW, because the text of the exception is checked as
        // well.
        try {
            nodeconfig::node_create(path("path=1.2.2.1"));
            ADD_FAILURE() << templates;
        } catch (const error::EFatal& e) {
            EXPECT_EQ(e.text(), "Wrong number of children to domain object in node_create.");
        }
    }
    // Drops the requests of the attempts above, so that front() below is the first select of the
    // successful page.
    server.log.clear();
    server.handler = [](const Seen& seen) -> protocol::BerValue* {
        if (isLayoutLoad(seen)) return layoutAnswer();
        O node("Node", "1.2.9");
        // The template does contain nodeClasses, so its absence from the form below is the page's
        // doing and not a gap in the data.
        node.flags(2).text("longLabel", "").ids("nodeClasses", {"5.1"}).text("name", "");
        return selectAnswer(O("Domain", "1.2").child(std::move(node)));
    };
    const std::string body = html(nodeconfig::node_create(path("path=1.2.2.1")));
    // The URL has no domain parameter, so the session's own domain, 1.2, is the root.
    EXPECT_EQ(server.log.front().roots, std::vector<std::string>{"1.2"});
    EXPECT_EQ(server.log.front().pattern, pattern(". > Node#![snmpCommunity]"));
    EXPECT_TRUE(contains(body, "Field longLabel")) << body;
    EXPECT_FALSE(contains(body, "Field nodeClasses")) << body;
}

TEST_F(NodePages, EditAndDeleteSelectTheWholeNode) {
    server.handler = [](const Seen& seen) -> protocol::BerValue* {
        if (isLayoutLoad(seen)) return layoutAnswer();
        O node("Node", "1.30");
        node.text("longLabel", "web01").text("name", "web01");
        return selectAnswer(std::move(node));
    };
    // With true as its second argument node_edit_page renders the removal form, recognised below
    // by "delobjects".
    const std::string removal =
        html(nodeconfig::node_edit_page(path("path=1.2.2.3&node=1.30"), true));
    EXPECT_EQ(server.log.front().pattern, pattern(".![snmpCommunity]"));
    EXPECT_TRUE(contains(removal, "delobjects")) << removal;
    // Cancel returns to the domain's configuration page.
    EXPECT_TRUE(contains(removal, "href=\"index.cgi?path=1.2\"")) << removal;
}

// ---- conflicts ----

O conflict(const std::string& id, const std::string& object, const std::list<std::string>& configs,
           const std::string& explanation = "") {
    // Builds one conflict on node 1.30. The object is the check in conflict, and
    // classConfigObjects lists the definitions that clash, which includes the check's own id when
    // the node itself defines it.
    O c("NodeClassConflict", id);
    c.ref("node", "1.30").ref("object", object).ids("classConfigObjects", configs);
    // Without an explanation the property is left out altogether rather than sent as empty text.
    if (!explanation.empty()) c.text("explanation", explanation);
    return c;
}

TEST_F(NodePages, ConflictTypesAndWhereEachCheckIsDefined) {
    // The order of the branches matters. The tab bar's queries are matched by their exact pattern
    // first; otherwise the general branch for root 1.2 would answer its short conflict query with
    // the full list.
    server.handler = [](const Seen& seen) -> protocol::BerValue* {
        // Left empty for a select with several roots, so that such a select passes the branches
        // for a single root and reaches the one that returns the objects in conflict.
        const std::string root = seen.roots.size() == 1 ? seen.roots.front() : "";
        if (seen.pattern == pattern(".[treeLabel]")) {
            return selectAnswer(O("Node", "1.30").text("treeLabel", "web01"));
        }
        if (seen.pattern == pattern(". > CheckGroup$[siblingName]")) {
            return selectAnswer(O("Node", "1.30").child(group("1.32", "agentchecks")));
        }
        if (root == "1.2" && seen.pattern == pattern(". > NodeClassConflict{node=\"1.30\"I}")) {
            return selectAnswer(O("Domain", "1.2").child(O("NodeClassConflict", "7.1")));
        }
        if (root == "1.2") {
            // The data behind the types checked below: 7.1 yields "1, 2", 7.2 yields 3 and 7.3
            // yields 4. Conflicts 7.4 and 7.5 bring their own explanation and fall out of
            // category. 7.6 is there for the links of a multi-check.
            O domain("Domain", "1.2");
            domain
                .child(conflict("7.1", "1.30.1", {"1.30.1", "9.1", "9.2"}))  // final + node + other
                .child(conflict("7.2", "1.30.2", {"9.3", "9.4"}))            // unrelated classes
                .child(conflict("7.3", "9.5", {"9.5"}))                      // must have
                .child(conflict("7.4", "1.30.4", {"9.3"}, "Odd thing"))
                .child(conflict("7.5", "1.30.5", {"9.6"}, "Another odd thing"))
                .child(conflict("7.6", "1.30.6", {"9.6", "9.7"}));  // multi-check
            return selectAnswer(std::move(domain));
        }
        if (seen.roots.size() > 1) {
            std::vector<O> objects;
            objects.push_back(std::move(O("Check", "1.30.1").text("longLabel", "disk")));
            objects.push_back(std::move(O("Check", "1.30.2").text("longLabel", "cpu")));
            // The object of 7.3 is a class's config item and not a check on the node, which is
            // what a missing must-have item looks like. It has no longLabel.
            objects.push_back(std::move(O("NodeClassCheckConfig", "9.5")));
            objects.push_back(std::move(O("Check", "1.30.4").text("longLabel", "mem")));
            objects.push_back(std::move(O("Check", "1.30.5").text("longLabel", "swap")));
            objects.push_back(std::move(O("MultiCheck", "1.30.6").text("longLabel", "web")));
            return selectAnswer(std::move(objects));
        }
        if (root == "1.1" && contains(seen.pattern, "NodeClassNodeConfig")) {
            // Makes one check definition of a class. Only 9.1 is final, and that is what gives
            // conflict 7.1 its type 1.
            const auto item = [](const std::string& id, const std::string& tag, bool final,
                                 const char* cls = "NodeClassCheckConfig") {
                O c(cls, id);
                c.text("tag", tag).boolean("forAll", false).boolean("final", final);
                return c;
            };
            // Servers defines 9.1, 9.3, 9.5 and 9.6; the page has to climb from such an item to
            // the class to show its label. The empty inheritsFrom here and in Web makes the two
            // classes unrelated, as type 3 requires.
            O one("NodeClass", "5.1");
            one.text("longLabel", "Servers").ids("inheritsFrom", {});
            one.child(
                O("NodeClassNodeConfig", "6.1")
                    .child(O("NodeClassCheckGroupConfig", "6.2")
                               .text("tag", "agentchecks")
                               .boolean("forAll", false)
                               .child(item("9.1", "disk", true))
                               .child(item("9.3", "cpu", false))
                               .child(item("9.5", "must", false))
                               .child(item("9.6", "web", false, "NodeClassMultiCheckConfig"))));
            // Web holds the other side of each pair: 9.2 against 9.1, 9.4 against 9.3 and 9.7
            // against 9.6, with matching tags.
            O two("NodeClass", "5.2");
            two.text("longLabel", "Web").ids("inheritsFrom", {});
            two.child(
                O("NodeClassNodeConfig", "6.3")
                    .child(O("NodeClassCheckGroupConfig", "6.4")
                               .text("tag", "agentchecks")
                               .boolean("forAll", false)
                               .child(item("9.2", "disk", false))
                               .child(item("9.4", "cpu", false))
                               .child(item("9.7", "web", false, "NodeClassMultiCheckConfig"))));
            return selectAnswer(O("Domain", "1.1").child(std::move(one)).child(std::move(two)));
        }
        // The place of an object: root > node > group > check.
        return selectAnswer(
            O("Domain", "1.1")
                .child(O("Domain", "1.2")
                           .child(O("Node", "1.30")
                                      .child(O("CheckGroup", "1.32")
                                                 .child(O("Check", "1.30.x")
                                                            .text("longLabel", "chain"))))));
    };
    const std::string out = html(nodeconfig::node_conflicts(path("path=1.2.2.9&node=1.30")));

    // The conflicts select goes out with the label select; the two
    // following selects travel together.
    ASSERT_GE(server.batches.size(), 3u);
    // Batch sizes count the selects sent together. Merging or splitting them would leave the
    // page's text unchanged, so only these checks would notice.
    EXPECT_EQ(server.batches[0], 2u);
    EXPECT_EQ(server.log[0].pattern, pattern(".$ > NodeClassConflict!{node=\"1.30\"I}"));
    EXPECT_EQ(server.batches[2], 2u);

    EXPECT_TRUE(contains(out, "Node: web01")) << out;
    // One row read from left to right: the check, the node as a definer, the class with the final
    // item, the other class, then the types.
    EXPECT_TRUE(inOrder(out, {">disk<", "Node itself", "final", "Servers", "Web", ">1, 2<"}))
        << out;
    // The node is not among the configs of 7.2, so only the two classes are expected, with type 3.
    EXPECT_TRUE(inOrder(out, {">cpu<", "Servers", "Web", ">3<"})) << out;
    // A missing must-have item: its class only, type 4.
    EXPECT_TRUE(inOrder(out, {"Servers", ">4<", ">mem<"})) << out;
    EXPECT_TRUE(inOrder(out, {">mem<", "Odd thing", ">swap<", "Another odd thing"})) << out;
    // The node itself links to the check's edit page in the group found on
    // the object's chain; a multi-check's classes to 1.2.6.9.5.
    EXPECT_TRUE(contains(out, "path=1.2.2.4.2&amp;check=1.30.1&amp;chkroot=1.32&amp;node=1.30"))
        << out;
    // Items of class NodeClassMultiCheckConfig link to a different page than plain check items,
    // which go to 1.2.6.9.2 in the next check.
    EXPECT_TRUE(contains(out, "path=1.2.6.9.5&amp;")) << out;
    EXPECT_TRUE(contains(out, "path=1.2.6.9.2&amp;")) << out;
    // Explanations in the order 1, 2, 3, 4, 0, "Out of category" once.
    EXPECT_TRUE(inOrder(out, {"Type 1: A NodeClass defines a final check, but this node", "Type 2:",
                              "Type 3: Two unrelated NodeClasses defines the same check.",
                              "Type 4: A NodeClass defines a &quot;must have&quot; check",
                              "Out of category: You have experienced"}))
        << out;
    // Both 7.4 and 7.5 are out of category, yet the general text is printed once and not per
    // conflict.
    EXPECT_EQ(occurrences(out, "Out of category"), 1);
    // One for each of the types 1 to 4; the out-of-category text offers none.
    EXPECT_EQ(occurrences(out, "Solutions:"), 4);
    EXPECT_TRUE(contains(out, "conflicts_down.png")) << out;
    EXPECT_TRUE(contains(out, "align=\"center\"")) << out;
}

// The label select succeeds, so the error can only come from the empty answers to the other
// selects. A node without conflicts is thus reported as an error and not as an empty table.
TEST_F(NodePages, ConflictsPageOfANodeWithoutConflictsIsASelectError) {
    server.handler = [](const Seen& seen) -> protocol::BerValue* {
        if (seen.pattern == pattern(".[treeLabel]")) {
            return selectAnswer(O("Node", "1.30").text("treeLabel", "web01"));
        }
        return emptyAnswer();
    };
    EXPECT_THROW(nodeconfig::node_conflicts(path("path=1.2.2.9&node=1.30")), errors::selecterror);
}

TEST_F(NodePages, ConflictOfAnotherClassIsAnInternalError) {
    server.handler = [](const Seen& seen) -> protocol::BerValue* {
        if (seen.pattern == pattern(".[treeLabel]")) {
            return selectAnswer(O("Node", "1.30").text("treeLabel", "web01"));
        }
        // A Node stands where a NodeClassConflict is expected; the page must check the class of
        // each child before reading conflict properties from it.
        return selectAnswer(O("Domain", "1.2").child(O("Node", "1.31")));
    };
    try {
        nodeconfig::node_conflicts(path("path=1.2.2.9&node=1.30"));
        ADD_FAILURE();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.text(), "Wrong class in node_conflicts");
    }
}

// ---- detail update and outcome report ----

TEST_F(NodePages, DetailUpdateKeepsARefusalsMessagesInOrder) {
    comquery::grantWrites(true);
    // Counts requests across both passes of the loop, so the first update succeeds and the second
    // is refused.
    int round = 0;
    server.handler = [&round](const Seen&) -> protocol::BerValue* {
        if (round++ == 0) return updated();
        return refusal(3, {"Updating: 1.30.1", "Someone else has updated the object"});
    };
    for (int i = 0; i < 2; ++i) {
        // Allocated with new because it is given up through release() and not deleted. The status,
        // id and messages must be read before that call.
        auto* update = new nodeconfig::DetailUpdate("1.30.1", "v1", {});
        const int32_t status = server.session->execute(*update, false);
        EXPECT_EQ(update->objectId(), "1.30.1");
        if (i == 0) {
            EXPECT_EQ(status, 0);
            EXPECT_TRUE(update->messages().empty());
        } else {
            EXPECT_EQ(status, 3);
            // Comparing lists also compares order, so the line naming the object has to stay ahead
            // of the reason.
            EXPECT_EQ(update->messages(),
                      (std::list<std::string>{"Updating: 1.30.1",
                                              "Someone else has updated the object"}));
        }
        update->release();
    }
}

TEST_F(NodePages, OutcomeTitlesLabelsAndCounts) {
    struct Case {
        int errors, warnings;
        std::string title;
    };
    // An error outranks a warning: with one of each the title is still "failed".
    const Case cases[] = {
        {0, 0, "Promotion successful"},
        {0, 1, "Promotion warnings"},
        {1, 0, "Promotion failed"},
        {1, 1, "Promotion failed"},
    };
    const cgi::pagepath list = path("path=1.2.2.4&node=1.30");
    for (const Case& c : cases) {
        server.log.clear();
        // Returns a label for 1.30.1 only, whatever was asked, so 1.30.9 stays without one.
        server.handler = [](const Seen&) -> protocol::BerValue* {
            std::vector<O> labels;
            labels.push_back(std::move(O("Check", "1.30.1").text("longLabel", "disk")));
            return selectAnswer(std::move(labels));
        };
        nodeconfig::bulk_outcome_t outcome;
        outcome.successCount = 2;
        if (c.errors != 0) outcome.addError("1.30.1", "Lost check conf");
        if (c.warnings != 0) outcome.addWarning("1.30.9", "NodeClass conflict");
        const std::string out =
            html(nodeconfig::outcome_report(outcome, "Promotion", "Moved 2.", list));
        EXPECT_TRUE(contains(out, c.title)) << out;
        EXPECT_TRUE(contains(out, "Moved 2.")) << out;
        // With nothing to name, the report must not ask the server for labels at all.
        if (c.errors == 0 && c.warnings == 0) {
            EXPECT_TRUE(server.log.empty());
            continue;
        }
        ASSERT_EQ(server.log.size(), 1u);
        EXPECT_EQ(server.log[0].pattern, pattern(".[longLabel]"));
        if (c.errors != 0) {
            EXPECT_TRUE(contains(out, "Could not update: disk: Lost check conf"));
        }
        // A check the label query does not return stands by its id.
        if (c.warnings != 0) {
            EXPECT_TRUE(contains(out, "Warning: 1.30.9: NodeClass conflict"));
        }
        EXPECT_TRUE(contains(out, "index.cgi?path=1.2.2.4&amp;node=1.30")) << out;
    }
    // A second error for the same check raises the count but does not replace the message: the
    // count is 2 while "first" stays.
    nodeconfig::bulk_outcome_t twice;
    twice.addError("1.30.1", "first");
    twice.addError("1.30.1", "second");
    EXPECT_EQ(twice.errorCount, 2);
    EXPECT_EQ(twice.errors.at("1.30.1"), "first");
}

}  // namespace
