// The dispatcher of a node's pages, the node page around them and the
// node's check list, against a scripted server. The session's domain is
// 1.2, its root 1.1; the node 1.30 has the network group 1.31, the agent
// group 1.32 and the SNMP group 1.33.
#include "cgi/nodeconfig/node_config.h"

#include "cgi/query_requests.h"
#include "cgi/style.h"
#include "common/errors.h"
#include "tests/cgi/nodeconfig/nodeconfig_support.h"

namespace {

using namespace nodeconfigtest;

// The select that the node page sends for itself. The tests take it as the first request to tell a
// page inside the node page from one that stands alone.
const char* const kNodePageQuery =
    ".$[treeLabel] > (NodeAgentStatus[agentRescan] | SnmpScan[done])";
// Asks whether a group has active checks below it. The answer chooses between the flat list and
// the tree when the page has no tree parameter.
const char* const kViewQuery = ". > CheckGroup* > Check { active=true }";
// Reads the direct children of a group, to find out whether it holds nothing but a single group
// and can be skipped.
const char* const kCollapseQuery = ". > (CheckGroup | Check)";

// The texts as they stand in the pages' queries.
const std::string K = "snmpType, remoteType, checkType, isSpecialArrayEntry";
// Shared by forms 1, 3 and 4, so a change to the property list of a check in the pages has to be
// made here once. Form 2 has its own, shorter list.
const std::string C =
    "[treeLabel, longLabel, active, frequency, snmpType, stateAction1, checkType, fire, "
    "remoteType, mibObject, inherits, anyOverridden, dependsOn]";
const std::string A = "[treeLabel, inherits, anyOverridden, dependsOn]";
const std::string M =
    "[treeLabel, longLabel, active, siblingName, inherits, anyOverridden, dependsOn]";
const std::string L =
    " LogCheckRule{hasInherits = false} | LogCheckRuleComment{hasInherits = false} | Plan > .* > "
    "(Event{anyOverridden = true}                | Event{hasInherits = false}                | "
    "ExpectedEvent{anyOverridden = true})";

// The query for tree=no: the groups and checks below group n, with only active checks taken from
// the Check$ branch. The other three forms have no such filter.
std::string form1(const std::string& n) {
    return ".[agentRescan] > (CheckGroup$[treeLabel, " + K + "] { id = \"" + n +
           "\" } > (CheckGroup*[treeLabel, " + K + "]> (Check$" + C +
           "{active = true} > (CheckAccumulation$" + A + " > ( " + L +
           " )  | CheckAccumulation#[treeLabel] | " + L + " ) | MultiCheck" + M + ")" +
           " | MultiCheck#[longLabel, siblingName] | Check#[siblingName,treeLabel, useSsl])" +
           " | NodeAgentStatus)";
}
// The query for a page narrowed to one check by inchk. It finds the check by its id and names no
// group id, so chkgrp and chkroot play no part in it.
std::string form2(const std::string& i) {
    return ".[agentRescan] > ( CheckGroup*[treeLabel, " + K + "] > Check[treeLabel,inherits," + K +
           "] { id = \"" + i + "\" } > ( CheckAccumulation$" + A + " > " + L + " | " + L + " )" +
           " | NodeAgentStatus)";
}
// The query for the tree narrowed by chkgrp: group g somewhere below the root group n. Both ids
// must still exist for it to find anything.
std::string form3(const std::string& n, const std::string& g) {
    return ".[agentRescan] > ( CheckGroup[treeLabel, " + K + "] { id = \"" + n +
           "\" } > CheckGroup*[treeLabel, " + K + "] >  CheckGroup$[treeLabel, " + K +
           "] { id = \"" + g + "\" } > (Check$" + C +
           " > (CheckAccumulation#[treeLabel] | CheckAccumulation$" + A + " > (" + L + ") | " + L +
           " ) | CheckGroup[treeLabel, " + K + "] | Check#[treeLabel, " + K +
           ", siblingName, useSsl] | MultiCheck" + M + " | MultiCheck#[treeLabel, siblingName])" +
           " | NodeAgentStatus)";
}
// The query for the tree at the root group n itself, without narrowing. It is also the last one
// tried when chkgrp has gone stale.
std::string form4(const std::string& n) {
    return ".[agentRescan] > ( CheckGroup$[treeLabel, " + K + "] { id = \"" + n + "\" } > (Check$" +
           C + " > (CheckAccumulation#[treeLabel] | CheckAccumulation$" + A + " > (" + L + ") | " +
           L + " ) | CheckGroup[treeLabel, " + K + "] | MultiCheck" + M +
           " | MultiCheck#[treeLabel, siblingName] | Check#[treeLabel, " + K +
           ", siblingName, useSsl])" + " | NodeAgentStatus)";
}

O group(const std::string& id, const std::string& sibling, const std::string& label) {
    O g("CheckGroup", id);
    g.text("siblingName", sibling).text("treeLabel", label);
    return g;
}

O check(const std::string& id, const std::string& label, bool active = true) {
    O c("Check", id);
    c.text("treeLabel", label).text("longLabel", label).boolean("active", active);
    return c;
}

// What the node has: its status children and the check groups' contents.
struct NodeShape {
    // The defaults describe a node whose agent has never checked in and that has not been scanned.
    // agentRescan counts only with agentStatus, and snmpDone only with snmpScan, because answer()
    // reads them only then.
    bool agentStatus = false;
    bool agentRescan = true;
    // Puts agentRescan on the node itself, as null, in the answer to the main query. It is
    // independent of the NodeAgentStatus child.
    bool agentRescanProperty = false;
    bool snmpScan = false;
    bool snmpDone = true;
};

// Answers the node page, its tab bar and the check list: the node-class
// selects find nothing, the view select finds an active check, the main
// query the group's check "disk".
struct NodeWorld {
    NodeShape shape;
    // Replaces the default answer to the main query when set. It is asked last, so it sees only
    // the selects that none of the fixed answers has taken.
    std::function<protocol::BerValue*(const Seen&)> mainQuery;

    protocol::BerValue* answer(const Seen& seen) const {
        // The roots are tested before the patterns: a select whose single root is the session's
        // domain or its root finds nothing, whatever it asks for.
        if (seen.roots == std::vector<std::string>{"1.2"} ||
            seen.roots == std::vector<std::string>{"1.1"}) {
            return emptyAnswer();
        }
        if (seen.pattern == pattern(kNodePageQuery)) {
            O node("Node", "1.30");
            node.text("treeLabel", "www1");
            // A missing child is a state of its own: without NodeAgentStatus the agent has never
            // checked in, which differs from a status with agentRescan false.
            if (shape.agentStatus) {
                node.child(
                    O("NodeAgentStatus", "1.30.7").boolean("agentRescan", shape.agentRescan));
            }
            if (shape.snmpScan) node.child(O("SnmpScan", "1.30.8").boolean("done", shape.snmpDone));
            return selectAnswer(std::move(node));
        }
        // The tab bar recognises the groups by siblingName, so these names, not the labels, tie
        // 1.31, 1.32 and 1.33 to their kinds.
        if (seen.pattern == pattern(". > CheckGroup$[siblingName]")) {
            O node("Node", "1.30");
            node.child(group("1.31", "netchecks", "Net"))
                .child(group("1.32", "agentchecks", "Agent"))
                .child(group("1.33", "snmpchecks", "Snmp"));
            return selectAnswer(std::move(node));
        }
        if (seen.pattern == pattern(kViewQuery)) {
            // Gives back the group that was asked for with one active check in it, so by default
            // an absent tree parameter leads to the flat list.
            return selectAnswer(O("CheckGroup", seen.roots.at(0)).child(check("1.40", "disk")));
        }
        if (mainQuery) return mainQuery(seen);
        O node("Node", "1.30");
        if (shape.agentRescanProperty) node.null("agentRescan", 9);
        if (shape.agentStatus) node.child(O("NodeAgentStatus", "1.30.7"));
        // A query rooted at the node gets the agent group 1.32; one rooted at a group gets that
        // same group back. The list thus has the check "disk" for whichever chkroot a test uses.
        node.child(O("CheckGroup", seen.roots.at(0) == "1.30" ? "1.32" : seen.roots.at(0))
                       .text("treeLabel", "Agent")
                       .child(check("1.40", "disk")));
        return selectAnswer(std::move(node));
    }
};

class NodeConfig : public NodeConfigTest {
  protected:
    // Searches the log since the last server.clear(). A test that loops over cases has to clear it
    // each round, or a query of an earlier round would count.
    bool sent(const std::string& query) const {
        for (const Seen& s : server.log) {
            if (s.pattern == pattern(query)) return true;
        }
        return false;
    }
};

// ---- dispatcher ----

TEST_F(NodeConfig, PathsWithoutAPageAreTheInterfaceError) {
    server.handler = [](const Seen&) -> protocol::BerValue* { return emptyAnswer(); };
    // No component below the node page, one past the pages there are, and zero: all three end the
    // process with code 1 instead of showing a page.
    for (const char* query :
         {"path=1.2.2&node=1.30", "path=1.2.2.11&node=1.30", "path=1.2.2.0&node=1.30"}) {
        EXPECT_EXIT(nodeconfig::node_config(path(query)), ::testing::ExitedWithCode(1), "")
            << query;
    }
}

TEST_F(NodeConfig, NodeTenHasNoContentInsideTheNodePage) {
    // The world answers the node page's own select, so the exit cannot be put down to a node that
    // was not found.
    NodeWorld world;
    server.handler = [&world](const Seen& seen) { return world.answer(seen); };
    EXPECT_EXIT(nodeconfig::node_config(path("path=1.2.2.10&node=1.30")),
                ::testing::ExitedWithCode(1), "");
}

TEST_F(NodeConfig, QuickConfigIsOnlyItsPlaceholderText) {
    server.handler = [](const Seen&) -> protocol::BerValue* {
        return selectAnswer(O("Node", "1.30"));
    };
    const std::string out = html(nodeconfig::node_config(path("path=1.2.2.7&node=1.30")));
    EXPECT_TRUE(contains(out, "XXX")) << out;
    // One request in all, and it is the lookup ".!": the placeholder is shown without the node
    // page's select or a check list query.
    ASSERT_EQ(server.log.size(), 1u);
    EXPECT_EQ(server.log[0].pattern, pattern(".!"));
    // A node this login may not change has none: the lookup that drives the
    // not-allowed page fails.
    server.handler = [](const Seen&) -> protocol::BerValue* { return emptyAnswer(); };
    EXPECT_THROW(nodeconfig::node_config(path("path=1.2.2.7&node=1.30")), errors::resultnotfound);
}

TEST_F(NodeConfig, PagesBelowTheNodePageStandAlone) {
    // Which paths build the node page (its own select) before their content.
    struct Case {
        const char* query;
        bool framed;
    };
    const Case cases[] = {
        {"path=1.2.2.2&node=1.30", true},
        {"path=1.2.2.2.1&node=1.30", false},
        {"path=1.2.2.4.7&node=1.30&inchk=1.40", false},
        {"path=1.2.2.4.5&node=1.30", false},
        {"path=1.2.2.8&node=1.30", true},
    };
    for (const Case& c : cases) {
        server.clear();
        NodeWorld world;
        server.handler = [&world](const Seen& seen) -> protocol::BerValue* {
            // The layout and template answers must come before world.answer(), which would treat
            // both as main queries and give back a node.
            if (isLayoutLoad(seen)) return layoutAnswer();
            // The check offers its accumulation template: a page without one
            // would be the not-found page, which ends the process.
            if (seen.pattern == pattern(". > CheckAccumulation#!")) {
                return selectAnswer(
                    O("Check", seen.roots.at(0)).child(O("CheckAccumulation", "").flags(2)));
            }
            return world.answer(seen);
        };
        try {
            (void)html(nodeconfig::node_config(path(c.query)));
        } catch (const error::Exception&) {
            // The stand-alone pages find nothing of theirs here; what matters
            // is whether the frame was built first.
        } catch (const cgi::NewPage&) {
        }
        ASSERT_FALSE(server.log.empty()) << c.query;
        // The first request decides, since the frame is built before its content. The assertion
        // above keeps the index valid if a page sends nothing.
        EXPECT_EQ(server.log[0].pattern == pattern(kNodePageQuery), c.framed) << c.query;
    }
}

TEST_F(NodeConfig, NodePageHeaderTabsAndNoticeByGroupKind) {
    struct Case {
        // Picks the kind of group: 1.31 network, 1.32 agent, 1.33 SNMP. The notice and the rescan
        // button depend on it as much as on the node's state.
        std::string chkroot;
        NodeShape shape;
        std::string notice;  // "" none
        std::string rescan;  // "" none
    };
    NodeShape neverCheckedIn;
    NodeShape rescanPending;
    rescanPending.agentStatus = true;
    NodeShape checkedIn;
    checkedIn.agentStatus = true;
    checkedIn.agentRescan = false;
    NodeShape agentProperty;
    agentProperty.agentRescanProperty = true;
    NodeShape noScan;
    NodeShape scanRunning;
    scanRunning.snmpScan = true;
    scanRunning.snmpDone = false;
    NodeShape scanDone;
    scanDone.snmpScan = true;
    // For the agent group the button needs a status child or the node's own agentRescan, so a node
    // that never checked in gets the notice alone. A status with agentRescan false drops the
    // notice but keeps the button. The SNMP group has its button in all three states. For 1.31
    // even a running scan is of no concern.
    const Case cases[] = {
        {"1.32", neverCheckedIn, "The list will be updated when the Agent checks in.", ""},
        {"1.32", rescanPending, "The list will be updated when the Agent checks in.",
         "Rescan AgentChecks"},
        {"1.32", checkedIn, "", "Rescan AgentChecks"},
        {"1.32", agentProperty, "The list will be updated when the Agent checks in.",
         "Rescan AgentChecks"},
        {"1.33", noScan, "No SNMP-scan has been performed on this node.", "Rescan snmpChecks"},
        {"1.33", scanRunning, "SNMP-scan is currently in progress", "Rescan snmpChecks"},
        {"1.33", scanDone, "", "Rescan snmpChecks"},
        {"1.31", scanRunning, "", ""},
    };
    // A login that may not change the node is offered no rescan, which
    // would be refused to it.
    O user("User", "1.3");
    user.boolean("capNodes", false);
    tqlquery::Object readOnly(user.message());
    // The null login stands for one that may change the node. The cast is needed because the
    // braces must hold a single type, and nullptr has a type of its own. All cases run under both
    // logins.
    for (tqlquery::Object* login : {static_cast<tqlquery::Object*>(nullptr), &readOnly}) {
        for (const Case& c : cases) {
            server.clear();
            NodeWorld world;
            world.shape = c.shape;
            server.handler = [&world](const Seen& seen) { return world.answer(seen); };
            cgi::setCurrentUser(login, nullptr);
            const std::string out =
                html(nodeconfig::node_config(path("path=1.2.2.4&node=1.30&chkroot=" + c.chkroot)));
            // The current user is shared state and points at a local object here, so it is reset
            // as soon as the page is written and before the checks.
            cgi::setCurrentUser(nullptr, nullptr);
            EXPECT_TRUE(contains(out, "Node: www1")) << out;
            EXPECT_TRUE(contains(out, "genericconfig"));
            for (const char* notice : {"The list will be updated when the Agent checks in.",
                                       "No SNMP-scan has been performed on this node.",
                                       "SNMP-scan is currently in progress"}) {
                // Checks all three notices in both directions: the expected one must be there and
                // the other two must not. An empty c.notice equals none of them, so then all must
                // be absent.
                EXPECT_EQ(contains(out, notice), c.notice == notice) << c.chkroot << " " << notice;
            }
            for (const char* rescan : {"Rescan AgentChecks", "Rescan snmpChecks"}) {
                // The button needs both the right state and a login that may change the node. The
                // notice above does not depend on the login.
                EXPECT_EQ(contains(out, rescan), login == nullptr && c.rescan == rescan)
                    << c.chkroot << " " << rescan;
            }
            EXPECT_TRUE(contains(out, "disk")) << out;
        }
    }
}

// ---- check list ----

TEST_F(NodeConfig, CheckListFormPostsButtonsToTheBulkActions) {
    NodeWorld world;
    world.shape.agentStatus = true;
    server.handler = [&world](const Seen& seen) { return world.answer(seen); };
    // Calls the list directly, without the node page around it. tree=no settles the view, so the
    // list does not have to look for active checks first.
    const std::string out = html(nodeconfig::node_check_list(
        path("path=1.2.2.4&node=1.30&chkroot=1.32&tree=no"), "", 2, "1.32"));
    EXPECT_TRUE(contains(out, "path=1.2.2.4.10")) << out;
    // The order is part of the check: the buttons must follow one another as listed, not merely be
    // present.
    EXPECT_TRUE(inOrder(out, {"to_class", "dis_ovr", "depend", "tags", "del_sel"})) << out;
    // Every button starts disabled ("gbd") until a box it depends on is ticked.
    for (const char* image : {"to_nodeclass.png", "discard_override.png",
                              "dependencies_selected.png", "tags.png", "delete.png"}) {
        EXPECT_TRUE(contains(out, std::string("class=\"gbd\"  src=\"") + image)) << image << out;
    }
    EXPECT_TRUE(contains(out, "selgroups"));
    EXPECT_TRUE(contains(out, "selchecks"));
    EXPECT_TRUE(contains(out, "Show all"));
    EXPECT_TRUE(contains(out, "Show active"));
    EXPECT_TRUE(sent(form1("1.32")));
    // The three node-class selects go out together after the main query.
    ASSERT_GE(server.batches.size(), 1u);
    EXPECT_EQ(server.batches.back(), 3u);
}

TEST_F(NodeConfig, AbsentTreeChoosesByActiveChecksAndIsThenKept) {
    for (bool active : {true, false}) {
        server.clear();
        NodeWorld world;
        world.mainQuery = [](const Seen& seen) -> protocol::BerValue* {
            (void)seen;
            // The group comes back without checks in both rounds, so the form that is sent can
            // depend only on the answer to the view query.
            return selectAnswer(O("Node", "1.30").child(group("1.32", "agentchecks", "Agent")));
        };
        server.handler = [&](const Seen& seen) -> protocol::BerValue* {
            if (seen.pattern == pattern(kViewQuery)) {
                return active ? world.answer(seen) : emptyAnswer();
            }
            // No children found means there is nothing to collapse, so the tree keeps 1.32 as its
            // root and form4 is asked for that id.
            if (seen.pattern == pattern(kCollapseQuery)) return emptyAnswer();
            return world.answer(seen);
        };
        const std::string out = html(nodeconfig::node_check_list(
            path("path=1.2.2.4&node=1.30&chkroot=1.32"), "", 2, "1.32"));
        EXPECT_TRUE(sent(kViewQuery));
        EXPECT_EQ(sent(form1("1.32")), active);
        EXPECT_EQ(sent(form4("1.32")), !active);
        // The choice travels in every link of the page.
        EXPECT_TRUE(contains(out, active ? "tree=no" : "tree=yes")) << out;
    }
}

TEST_F(NodeConfig, StaleNarrowingIsRetriedWithoutInchkThenWithoutChkgrp) {
    // The node answers only the forms in found; every other is empty.
    struct Case {
        std::string query;
        std::vector<std::string> expected;  // the main queries in order
        bool fails;
    };
    // The last expected query is the one that answers; those before it come back empty. In the
    // second case form2 fails on check 1.60, so inchk is dropped; form3 fails on group 1.50, so
    // chkgrp is dropped too; form4 at 1.32 then finds the tree. In the first case the retry stops
    // at form3.
    const Case cases[] = {
        // A stale check: the group's tree instead.
        {"tree=yes&chkgrp=1.50&inchk=1.60", {form2("1.60"), form3("1.32", "1.50")}, false},
        // A stale check and group: the tree at the root (whose collapse finds
        // several children, so the root itself).
        {"tree=yes&chkgrp=1.50&inchk=1.60",
         {form2("1.60"), form3("1.32", "1.50"), form4("1.32")},
         false},
        // No narrowing to drop: the page fails.
        {"tree=no", {form1("1.32")}, true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        server.clear();
        NodeWorld world;
        const std::string answering = c.fails ? "" : c.expected.back();
        server.handler = [&](const Seen& seen) -> protocol::BerValue* {
            // Two children, so the root is not a chain of single groups and stays as it is. With
            // one child the root, and so the expected form4, would be another.
            if (seen.pattern == pattern(kCollapseQuery)) {
                return selectAnswer(O("CheckGroup", seen.roots.at(0))
                                        .child(group("1.51", "a", "a"))
                                        .child(group("1.52", "b", "b")));
            }
            for (const std::string& q : c.expected) {
                if (seen.pattern == pattern(q)) {
                    if (q != answering) return emptyAnswer();
                    O node("Node", "1.30");
                    O root = group("1.32", "agentchecks", "Agent");
                    // form3 asks for 1.50 below 1.32, so the answer has to nest the check one
                    // group deeper than for the other forms.
                    if (q == form3("1.32", "1.50")) {
                        root.child(group("1.50", "web", "Web").child(check("1.61", "http")));
                    } else {
                        root.child(check("1.61", "http"));
                    }
                    return selectAnswer(std::move(node.child(std::move(root))));
                }
            }
            return world.answer(seen);
        };
        const cgi::pagepath page = path("path=1.2.2.4&node=1.30&chkroot=1.32&" + c.query);
        if (c.fails) {
            // The group itself is gone: the not-found page.
            EXPECT_EXIT(nodeconfig::node_check_list(page, "", 2, "1.32"),
                        ::testing::ExitedWithCode(1), "");
            continue;
        }
        const std::string out = html(nodeconfig::node_check_list(page, "", 2, "1.32"));
        // Picks the main queries out of the log in the order they were sent, which leaves aside
        // collapse, view and node-class selects. A query sent twice would appear twice and fail
        // the comparison.
        std::vector<std::string> mains;
        for (const Seen& s : server.log) {
            for (const std::string& q : c.expected) {
                if (s.pattern == pattern(q)) mains.push_back(q);
            }
        }
        EXPECT_EQ(mains, c.expected) << i;
        EXPECT_TRUE(contains(out, "http")) << out;
        // The dropped check must not travel on in the page's links, or each click would go through
        // the same retry again.
        EXPECT_FALSE(contains(out, "inchk=1.60")) << out;
    }
}

TEST_F(NodeConfig, NodeWithoutChildrenAndEmptyNodeFail) {
    NodeWorld world;
    // The node itself is found but has no children. This is a fatal error with a message, unlike
    // an empty answer, which leads to the not-found page.
    world.mainQuery = [](const Seen&) { return selectAnswer(O("Node", "1.30")); };
    server.handler = [&world](const Seen& seen) { return world.answer(seen); };
    try {
        nodeconfig::node_check_list(path("path=1.2.2.4&node=1.30&tree=no"), "", 3, "1.31");
        ADD_FAILURE();
    } catch (const error::EFatal& e) {
        // The message ends with the full text of the query, joined on without a space, so it
        // changes whenever form1 does.
        EXPECT_EQ(e.message(), "No children to node in node_devices_list" + form1("1.31"));
    }
    server.clear();
    try {
        // The node parameter is left out. The page has to stop on that before it asks the server
        // anything, which the empty log confirms.
        nodeconfig::node_check_list(path("path=1.2.2.4&tree=no"), "", 3, "1.31");
        ADD_FAILURE();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), "No node in node_check_list");
    }
    EXPECT_TRUE(server.log.empty());
}

TEST_F(NodeConfig, AutoexpandRedirectsOnceToTheInnermostSingleGroup) {
    // 1.50 > 1.51 > 1.52, whose only child 1.53 is an empty group.
    server.handler = [](const Seen& seen) -> protocol::BerValue* {
        const std::string& root = seen.roots.at(0);
        if (root == "1.50")
            return selectAnswer(O("CheckGroup", "1.50").child(group("1.51", "a", "a")));
        if (root == "1.51")
            return selectAnswer(O("CheckGroup", "1.51").child(group("1.52", "b", "b")));
        if (root == "1.52")
            return selectAnswer(O("CheckGroup", "1.52").child(group("1.53", "c", "c")));
        return emptyAnswer();
    };
    // From 1.50 the single child 1.51 is taken, and from there 1.52. Its only child 1.53 has
    // nothing in it, so the walk ends at 1.52, and the redirect carries that as chkgrp.
    const std::string target = redirectOf([&] {
        nodeconfig::node_check_list(
            path("path=1.2.2.4&node=1.30&chkroot=1.32&tree=yes&chkgrp=1.50&autoexpand=yes"), "", 2,
            "1.32");
    });
    EXPECT_TRUE(contains(target, "chkgrp=1.52")) << target;
    // Starting at the end of the chain gives the same id back, so following the redirect cannot
    // lead to another one. A group without children, 1.53, is also its own result.
    EXPECT_EQ(nodeconfig::collapse_single_groups("1.52"), "1.52");
    EXPECT_EQ(nodeconfig::collapse_single_groups("1.53"), "1.53");
}

TEST_F(NodeConfig, TagsFollowTheGroupsBoxInNormalStyleAndTheChecksBoxInPda) {
    for (bool pda : {false, true}) {
        // The style is shared by the whole process, so it is set anew for each round and put back
        // to normal after the loop for the tests that follow.
        cgi::presetStyle(pda ? cgi::kPdaStyle : cgi::kNormalStyle);
        server.clear();
        NodeWorld world;
        server.handler = [&world](const Seen& seen) { return world.answer(seen); };
        const std::string out = html(nodeconfig::node_check_list(
            path("path=1.2.2.4&node=1.30&chkroot=1.32&tree=no"), "", 2, "1.32"));
        // The boxes name the buttons they enable.
        const auto boxTag = [&out](const std::string& name) {
            // Cuts the tag from the name attribute to its closing bracket, so only attributes
            // written after the name are seen. A missing box gives an empty text.
            const std::size_t at = out.find("name=\"" + name + "\"");
            return at == std::string::npos ? std::string() : out.substr(at, out.find('>', at) - at);
        };
        EXPECT_EQ(contains(boxTag("selgroups"), "dependencies="), !pda) << out;
        // The separators plus one give the number of buttons listed: five in PDA style, where tags
        // is added, and four otherwise. A missing box would count as one and match neither.
        EXPECT_EQ(occurrences(boxTag("selchecks"), "d,") + 1, pda ? 5 : 4) << boxTag("selchecks");
    }
    cgi::presetStyle(cgi::kNormalStyle);
}

TEST_F(NodeConfig, ForgedIdsSendNothing) {
    server.handler = [](const Seen&) -> protocol::BerValue* { return emptyAnswer(); };
    // The first would close the quoted id and add to the query, the second holds a single brace,
    // and the third is no id at all.
    for (const char* forged : {"1.32\" } | Node", "1}", "x"}) {
        for (const char* name : {"node", "chkgrp", "inchk", "domain"}) {
            server.clear();
            cgi::pagepath page = path("path=1.2.2.4&node=1.30&tree=yes&chkroot=1.32");
            // Overwrites one parameter of a page that is otherwise well formed, so the throw can
            // only come from that parameter.
            page.setParameter(name, forged);
            EXPECT_THROW(nodeconfig::node_check_list(page, "", 2, "1.32"), error::EParseError)
                << name;
            EXPECT_TRUE(server.log.empty()) << name;
        }
        server.clear();
        // The group id passed as an argument does not come from the page's parameters, so it needs
        // a check of its own.
        EXPECT_THROW(nodeconfig::node_check_list(path("path=1.2.2.4&node=1.30"), "", 2, forged),
                     error::EParseError);
        EXPECT_TRUE(server.log.empty());
    }
}

}  // namespace
