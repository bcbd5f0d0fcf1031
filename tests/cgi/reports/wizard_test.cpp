// The report template wizard: the value list codec, the selected-object
// collector, adding a selection, the check step and its actions, the
// node-class step's refusal, the selection list, the plan upgrade and the
// closing page.
#include "cgi/reports/wizard_pages.h"

#include <gtest/gtest.h>

#include <random>

#include "cgi/reports/selected_objects.h"
#include "cgi/reports/value_list.h"
#include "cgi/request.h"
#include "cgi/widgets/page.h"
#include "common/errors.h"
#include "tests/cgi/reports/reports_fixture.h"

namespace {

using reportstest::O;
using statustest::count;
using statustest::has;
using statustest::inOrder;

// The encoded form ends each element with a dot instead of putting dots between elements, and puts
// a backslash before a dot or backslash inside an element. The closing dot is what keeps an empty
// list ("") apart from a list holding one empty string ("."). For example, {"x\", ""} becomes an
// escaped backslash after the x, a dot for the first element and a second dot for the empty one.
TEST(ValueList, EncodesAndDecodes) {
    const std::pair<std::list<std::string>, std::string> encoded[] = {
        {{}, ""}, {{""}, "."}, {{"a", "b.c"}, "a.b\\.c."}, {{"a.b"}, "a\\.b."},
        {{"x\\y", ""}, "x\\\\y.."},
    };
    for (const auto& [list, text] : encoded) {
        EXPECT_EQ(encode_list(list), text);
        // The list starts with an element of its own, so the comparison also proves that
        // decode_list() replaces what the caller's list held and does not append to it.
        std::list<std::string> back{"stale"};
        decode_list(text, back);
        EXPECT_EQ(back, list) << text;
    }
    // Texts whose decoding is worth fixing apart from the round trip. Characters after the last
    // unescaped dot are dropped without an error, so "a.b" gives only "a" and "tail" gives
    // nothing. A backslash before an ordinary character just yields that character.
    const std::pair<std::string, std::list<std::string>> decoded[] = {
        {"a.b", {"a"}}, {"a\\.b.", {"a.b"}}, {"", {}}, {"\\a\\b.", {"ab"}}, {"tail", {}},
    };
    for (const auto& [text, list] : decoded) {
        std::list<std::string> out;
        decode_list(text, out);
        EXPECT_EQ(out, list) << text;
    }
    // After C++ unescaping these are one backslash, "a." with one backslash, and "a" with three.
    // In the last, the first two backslashes form a pair and the third has nothing left to escape.
    // The second case has already completed the element "a" when it fails, so the emptiness check
    // below covers partial results as well as the stale element.
    for (const char* bad : {"\\", "a.\\", "a\\\\\\"}) {
        std::list<std::string> out{"stale"};
        try {
            decode_list(bad, out);
            ADD_FAILURE() << bad;
        } catch (const error::EParseError& e) {
            EXPECT_EQ(e.message(), "Backslash in end of string in decode_list()");
        }
        EXPECT_TRUE(out.empty()) << bad;
    }
}

// Lists of zero to four elements, each zero to five characters long, go through the codec. The
// alphabet is small and holds both special characters, so escapes, empty elements and runs of
// backslashes come up often. The fixed seed yields the same lists on each run, which makes a
// failure repeatable.
TEST(ValueList, RoundTripsAnyList) {
    std::mt19937 random(125);
    const char alphabet[] = {'a', '.', '\\', ' ', 'z'};
    for (int round = 0; round < 2000; ++round) {
        std::list<std::string> list(random() % 5);
        for (std::string& element : list) {
            const std::size_t length = random() % 6;
            for (std::size_t i = 0; i < length; ++i) element += alphabet[random() % 5];
        }
        std::list<std::string> back;
        decode_list(encode_list(list), back);
        ASSERT_EQ(back, list) << encode_list(list);
    }
}

TEST(SelectedObjects, CollectsDomainsNodesAndChecksByPath) {
    O direct("Check", "1.33");
    direct.text("siblingName", "disk").text("longLabel", "Disk on web2");
    O again("Check", "1.32");
    again.text("siblingName", "ping").text("longLabel", "Ping on web2");
    O group2("CheckGroup", "1.26");
    group2.text("siblingName", "net").child(std::move(again));
    O web2("Node", "1.21");
    web2.child(std::move(group2)).child(std::move(direct));
    O first("Check", "1.30");
    first.text("siblingName", "ping").text("longLabel", "Ping on web1");
    O group1("CheckGroup", "1.25");
    group1.text("siblingName", "net").child(std::move(first));
    O web1("Node", "1.20");
    web1.child(std::move(group1));
    // A view stops the walk: the node below it is not listed.
    O hidden("Node", "1.40");
    O view("View", "1.41");
    view.child(std::move(hidden));
    O sub("Domain", "1.11");
    sub.child(std::move(web2));
    O top("Domain", "1.10");
    top.child(std::move(web1)).child(std::move(sub)).child(std::move(view));
    const tqlquery::Object tree(top.message());

    // Seven ids are chosen and four results come out: 1.11 and 1.21 as ids, and two check paths.
    // 1.30 and 1.32 both have the path net, ping and fall together, while the view 1.41 and the
    // node 1.40 below it yield nothing.
    const std::set<std::string> chosen{"1.11", "1.21", "1.30", "1.32", "1.33", "1.40", "1.41"};
    std::vector<std::string> ids;
    SelectedCheckMap checks;
    std::list<std::string> path;
    collect_selected_objects(tree, chosen, ids, checks, path);
    EXPECT_EQ(ids, (std::vector<std::string>{"1.11", "1.21"}));
    // The path list is working storage of the walk. It must be back to empty at the end, since a
    // name left behind would become part of the key of each check met later.
    EXPECT_TRUE(path.empty());
    ASSERT_EQ(checks.size(), 2u);
    const auto ping = checks.find({"net", "ping"});
    ASSERT_NE(ping, checks.end());
    EXPECT_EQ(ping->second.label, "Ping on web1");  // the first met wins
    EXPECT_EQ(ping->second.object->id(), "1.30");
    const auto disk = checks.find({"disk"});
    ASSERT_NE(disk, checks.end());
    EXPECT_EQ(disk->second.path, std::list<std::string>{"disk"});
    // The keys are lists of names compared element by element, so {"disk"} sorts before {"net",
    // "ping"} although the walk meets ping first.
    EXPECT_EQ(checks.begin()->first, std::list<std::string>{"disk"});  // byte order
}

// Shared request paths and the redirect check for the wizard's pages. A test queues the answers in
// the order in which the page will send its requests, runs the page, and then inspects what was
// sent, so a change in the order of a page's requests means reordering the answers here.
class Wizard : public reportstest::ReportsTest {
  protected:
    static constexpr const char* kList = "1.2.5.2.2&report=1.40";
    static constexpr const char* kStep4 = "1.2.5.2.2.4&report=1.40&selection=1.50";
    // The address the check step's form posts to: one level below the step's own page, with the
    // same parameters.
    static constexpr const char* kAction = "1.2.5.2.2.4.1&report=1.40&selection=1.50";
    // Pages redirect by throwing cgi::NewPage. This compares only the path numbers; parameters
    // such as the new selection's id are checked by the tests that need them.
    static void expectPage(const cgi::NewPage& next, const std::vector<uint32_t>& elements) {
        EXPECT_EQ(next.path.elements(), elements);
    }
};

// A report whose contents are null and one whose contents are an empty set must behave alike:
// there is nothing to move into the new selection, so the report itself is not written and only
// the selection is created.
TEST_F(Wizard, AddingASelectionToATemplateWithoutOldContents) {
    for (const bool nullSet : {true, false}) {
        O report("Report", "1.40");
        if (nullSet) {
            report.null("contains", 8);
        } else {
            report.ids("contains", {});
        }
        answer(std::move(report));
        // The select that sorts old contents into domains, nodes and checks goes out even with no
        // ids to look for, as the "id in {}" conditions below show. It therefore needs an answer
        // before the one for the create.
        answer(std::vector<O>{});  // nothing to classify
        answerCreate("1.50");
        try {
            (void)cgi::report_selection_steps(path("1.2.5.2.2.1.1&report=1.40"));
            ADD_FAILURE();
        } catch (const cgi::NewPage& next) {
            expectPage(next, {1, 2, 5, 2, 2, 2});
            EXPECT_EQ(next.path.getParameter("selection"), "1.50");
            EXPECT_EQ(next.path.getParameter("report"), "1.40");
        }
        std::vector<statustest::SentSelect> sent;
        const auto written = writes(&sent);
        ASSERT_EQ(written.size(), 1u);  // the report is not updated
        EXPECT_EQ(written[0].kind, "Create");
        EXPECT_EQ(written[0].target, "1.40");
        EXPECT_EQ(written[0].classOrVersion, "ReportSelection");
        ASSERT_EQ(written[0].properties.size(), 2u);
        EXPECT_EQ(written[0].properties[0].name, "contains");
        EXPECT_TRUE(listOf(written[0].properties[0]).empty());
        EXPECT_EQ(written[0].properties[1].name, "nodeClasses");
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].pattern, pattern(".[contains]"));
        EXPECT_EQ(sent[1].roots, std::vector<std::string>{"1.2"});
        EXPECT_EQ(sent[1].pattern,
                  pattern("Domain* > (Domain{id in {}} | Node{id in {}} | Node > "
                          "CheckGroup[siblingName] > Check[siblingName, longLabel, checkType, "
                          "remoteType, snmpType]{id in {}})"));
    }
}

// Old contents kept directly on the report move into the new selection. The first update names
// version 3.1 and is refused, so the report is read again and the update repeated with 3.2.
// Domains and nodes then go into the selection's own contents, while the check becomes a
// ReportCheckSelection created below it.
TEST_F(Wizard, AddingASelectionTakesOverTheOldContentsAfterAConcurrentChange) {
    auto reportWith = [](const std::string& version) {
        O report("Report", "1.40");
        report.ids("contains", {"1.10", "1.11", "1.20", "1.30", "1.99"}).version(version);
        return report;
    };
    answer(reportWith("3.1"));
    // Error 3 makes the page read the report again and retry. Error 15, used in the failure test
    // below, ends the page after a single update.
    answerError(3);
    answer(reportWith("3.2"));
    answerUpdate("3.3");
    O check("Check", "1.30");
    check.text("siblingName", "ping").text("longLabel", "Ping").enumeration("remoteType", 0x10004, 7);
    O group("CheckGroup", "1.25");
    group.text("siblingName", "net").child(std::move(check));
    O node("Node", "1.20");
    node.child(std::move(group));
    O d2("Domain", "1.11");
    O d1("Domain", "1.10");
    // The answer leaves out 1.99, an id the report still lists. What the select does not bring
    // back cannot be classified, so it is missing from the new selection.
    O root("Domain", "1.2");
    root.child(std::move(d1)).child(std::move(d2)).child(std::move(node));
    answer(std::move(root));
    answerCreate("1.50");
    answerCreate("1.51");
    try {
        (void)cgi::report_add_selection(path("1.2.5.2.2.1.1&report=1.40"));
        ADD_FAILURE();
    } catch (const cgi::NewPage& next) {
        expectPage(next, {1, 2, 5, 2, 2, 2});
        EXPECT_EQ(next.path.getParameter("selection"), "1.50");
    }
    std::vector<statustest::SentSelect> sent;
    const auto written = writes(&sent);
    ASSERT_EQ(written.size(), 4u);
    EXPECT_EQ(written[0].kind, "Update");
    EXPECT_EQ(written[0].classOrVersion, "3.1");
    EXPECT_EQ(written[1].kind, "Update");
    EXPECT_EQ(written[1].classOrVersion, "3.2");
    ASSERT_EQ(written[1].properties.size(), 1u);
    // The update empties the old contents by sending a null that still carries the set's type, 8.
    // It comes before both creates.
    EXPECT_TRUE(tql::holdsNull(written[1].properties[0]));
    EXPECT_EQ(written[1].properties[0].type, 8u);
    EXPECT_EQ(written[2].classOrVersion, "ReportSelection");
    EXPECT_EQ(listOf(*written[2].find("contains")),
              (std::list<std::string>{"1.10", "1.11", "1.20"}));  // 1.99 is dropped
    EXPECT_EQ(written[3].target, "1.50");
    EXPECT_EQ(written[3].classOrVersion, "ReportCheckSelection");
    // The check is stored by its sibling names below the node, not by its id 1.30, so the stored
    // entry no longer refers to one particular node.
    EXPECT_EQ(listOf(*written[3].find("contains")), (std::list<std::string>{"net", "ping"}));
    EXPECT_EQ(written[3].find("contains")->type, 11u);
    EXPECT_EQ(textOf(*written[3].find("longLabel")), "Ping");
    ASSERT_NE(written[3].find("remoteType"), nullptr);
    EXPECT_EQ(written[3].find("remoteType")->type, 0x10004u);
    // Properties the check did not have are left out of the create altogether. The check step
    // differs here: it sends all six properties and uses nulls for the empty ones.
    EXPECT_EQ(written[3].find("snmpType"), nullptr);
    EXPECT_EQ(written[3].find("accumType"), nullptr);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(has(sent[2].pattern, "1.99")) << sent[2].pattern;
}

// The two writes fail in different ways. A refused update raises EFatal before a selection is
// created, whereas a refused create returns a normal page that shows the server's messages and a
// cancel button.
TEST_F(Wizard, AddingASelectionFailures) {
    O report("Report", "1.40");
    report.ids("contains", {"1.10"});
    answer(std::move(report));
    answerError(15);
    EXPECT_THROW(cgi::report_add_selection(path("1.2.5.2.2.1.1&report=1.40")), error::EFatal);
    EXPECT_EQ(writes().size(), 1u);  // the update alone

    O empty("Report", "1.40");
    empty.null("contains", 8);
    answer(std::move(empty));
    answer(std::vector<O>{});
    // The first message is empty and must not produce a list item of its own, so the page holds
    // exactly one "<li".
    answerError(15, {"", "No right to create"});
    const std::string out =
        render(cgi::report_add_selection(path("1.2.5.2.2.1.1&report=1.40")));
    EXPECT_TRUE(inOrder(out, {"Create failed!", "error-icon.png",
                              "The operation failed with the following error:", "<li",
                              "No right to create", "cancel.png"}))
        << out;
    EXPECT_EQ(count(out, "<li"), 1) << out;
    EXPECT_EQ(cgi::thePage.refresh(), -1);
    (void)writes();
}

// Queues the answers of the check step in the order it asks for them: the three from opening(),
// the matched nodes, and last the nodes with their groups and checks, which each test builds
// itself.
class CheckStep : public Wizard {
  protected:
    // The three opening answers: classes, the selection, its chosen checks.
    void opening(const std::list<std::string>& contains, bool chosenPing) {
        O domain("Domain", "1.2");
        O root("Domain", "1.1");
        root.child(std::move(domain));
        answer(std::move(root));
        O selection("ReportSelection", "1.50");
        selection.ids("contains", contains).ids("nodeClasses", {});
        answer(std::move(selection));
        O owner("ReportSelection", "1.50");
        if (chosenPing) {
            // The path net, ping decides which check box disappears while browsing. The id and
            // version return in the removal box as "1.90:6.1", so the delete can name the version
            // the user saw.
            O chosen("ReportCheckSelection", "1.90");
            chosen.typed("contains", 11u, std::list<std::string>{"net", "ping"})
                .text("longLabel", "Ping chosen")
                .enumeration("remoteType", 0x10004, 7)
                .version("6.1");
            owner.child(std::move(chosen));
        }
        answer(std::move(owner));
    }
    // Answers the select for the nodes that the selection covers. The ids given here become the
    // roots of the check select that follows.
    void matchedNodes(const std::vector<std::string>& ids) {
        O domain("Domain", "1.2");
        for (const std::string& id : ids) domain.child(O("Node", id));
        answer(std::move(domain));
    }
    // The long label differs from the tree label by its suffix, so a test can tell which of the
    // two ended up in the page. The value 7 turns up again as a field of the check-box value.
    static O check(const std::string& id, const std::string& name, const std::string& label) {
        O c("Check", id);
        c.text("siblingName", name).text("treeLabel", label).text("longLabel", label + " long");
        c.enumeration("remoteType", 0x10004, 7);
        return c;
    }
    static O group(const std::string& id, const std::string& name, const std::string& label) {
        O g("CheckGroup", id);
        g.text("siblingName", name).text("treeLabel", label);
        return g;
    }
};

// Children of all matched nodes are merged by sibling name. Both nodes have a group "net", which
// is listed once with the first node's label, and a check found on just one node is listed too.
// Groups come before checks, and Disk comes before Ping although Ping's node is first.
TEST_F(CheckStep, TopLevelMergesNodesAndMarksChosenChecks) {
    opening({"1.2"}, true);
    matchedNodes({"1.20", "1.21", "1.22"});
    O accumulation("CheckAccumulation", "1.35");
    accumulation.text("siblingName", "avg").text("treeLabel", "Avg").text("longLabel", "Average");
    O ping = check("1.31", "ping", "Ping");
    ping.child(std::move(accumulation));
    O n1("Node", "1.20");
    n1.child(group("1.25", "net", "Network")).child(std::move(ping));
    O n2("Node", "1.21");
    n2.child(group("1.26", "net", "Other label")).child(check("1.32", "disk", "Disk"));
    std::vector<O> nodes;
    nodes.push_back(std::move(n1));
    nodes.push_back(std::move(n2));
    // A node without groups or checks adds no row but still counts towards the "3 nodes" in the
    // page.
    nodes.emplace_back("Node", "1.22");
    answer(std::move(nodes));

    const std::string out = render(cgi::report_selection_steps(path(kStep4)));
    std::vector<statustest::SentSelect> sent;
    EXPECT_TRUE(writes(&sent).empty());
    // One select each for the node classes, the selection, its chosen checks, the nodes it covers,
    // and those nodes' checks. Showing the step writes nothing.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].roots, std::vector<std::string>{"1.1"});
    EXPECT_EQ(sent[1].pattern, pattern(".!"));
    EXPECT_EQ(sent[2].pattern, pattern(". > ReportCheckSelection!"));
    EXPECT_EQ(sent[3].roots, std::vector<std::string>{"1.2"});
    EXPECT_EQ(sent[3].pattern,
              pattern("Domain* > (Domain{id in {\"1.2\"}} > Domain* > (Node) | Node{id in "
                      "{\"1.2\"}})"));
    EXPECT_EQ(sent[4].roots, (std::vector<std::string>{"1.20", "1.21", "1.22"}));
    EXPECT_EQ(sent[4].pattern,
              pattern("Node$[snmpType, remoteType, checkType, isSpecialArrayEntry] > "
                      "(CheckGroup[siblingName, treeLabel, snmpType, remoteType, checkType, "
                      "isSpecialArrayEntry] | Check$[siblingName, treeLabel, longLabel, snmpType, "
                      "remoteType, checkType, isSpecialArrayEntry]{active=true}  > "
                      "CheckAccumulation[siblingName, treeLabel, longLabel, snmpType, remoteType, "
                      "checkType, isSpecialArrayEntry])"));
    // A check-box value is an encoded list: the path names first, then five fields, namely the
    // long label, two type fields, remoteType and the accumulation mark. "ping.Ping long...7.."
    // thus reads as path ping, label "Ping long", two empty types, 7, and no mark. The top-level
    // ping keeps its box although a ping is chosen, because the chosen path is net, ping.
    EXPECT_TRUE(inOrder(out, {"path=1.2.5.2.2.4.1", "3 nodes",
                              // the group once, labelled after the first node
                              "ssel=net.", "Network", "Disk",
                              "value=\"disk.Disk long...7..\" name=\"add_sls\"", "Ping",
                              "value=\"ping.Ping long...7..\" name=\"add_sls\"", "Ping long",
                              "value=\"ping.avg.Average...7.true.\" name=\"add_sls\"",
                              "value=\"1.90:6.1\" name=\"remove_ids_vers\"", "Ping chosen"}))
        << out;
    EXPECT_FALSE(has(out, "Other label")) << out;
}

// The ssel parameter holds the browsed path in the value list encoding, here "net." for the single
// name net. Node 1.21 has no such group and is passed over without an error, though the page still
// counts two nodes.
TEST_F(CheckStep, BrowsingIntoAGroupDropsNodesWithoutIt) {
    opening({"1.20", "1.21"}, true);
    matchedNodes({"1.20", "1.21"});
    O g("CheckGroup", "1.25");
    g.text("siblingName", "net").text("treeLabel", "Network");
    g.child(check("1.31", "ping", "Ping")).child(check("1.33", "dns", "DNS"));
    O n1("Node", "1.20");
    n1.child(std::move(g));
    std::vector<O> nodes;
    nodes.push_back(std::move(n1));
    nodes.emplace_back("Node", "1.21");
    answer(std::move(nodes));
    const std::string out =
        render(cgi::report_selection_steps(path(std::string(kStep4) + "&ssel=net.")));
    std::vector<statustest::SentSelect> sent;
    (void)writes(&sent);
    ASSERT_EQ(sent.size(), 5u);
    // The browsed name reaches the server as a condition on the sibling name, so groups off the
    // path are not fetched.
    EXPECT_TRUE(has(sent[4].pattern, "{siblingName 0 6:net}")) << sent[4].pattern;
    EXPECT_TRUE(inOrder(out, {"2 nodes", "Network", "DNS", "dns.DNS long", "Ping"})) << out;
    // The chosen ping shows no check box.
    EXPECT_FALSE(has(out, "value=\"net.ping.")) << out;
    // The path in the link must end right after "net.", followed either by another parameter or by
    // the closing quote.
    EXPECT_TRUE(has(out, "ssel=net.&amp;") || has(out, "ssel=net.\"")) << out;
}

// While browsing, the check select should bring back at most one child per node at each level of
// the path, carrying the name asked for. An answer that breaks this ends the page with EFatal,
// since merging it would list checks under a wrong path.
TEST_F(CheckStep, BrokenCheckAnswersEndThePage) {
    struct Case {
        int children;      // groups below the first node on the browsed path
        const char* name;  // their sibling name
        const char* message;
    };
    const Case cases[] = {
        {2, "net", "Not exactly 1 child in report_select_checks()"},
        {1, "other", "Wrong siblingName in report_select_checks()"},
    };
    for (const Case& c : cases) {
        opening({"1.20"}, false);
        matchedNodes({"1.20"});
        O node("Node", "1.20");
        for (int i = 0; i < c.children; ++i)
            node.child(group("1.2" + std::to_string(5 + i), c.name, "G"));
        answer(std::move(node));
        try {
            (void)cgi::report_selection_steps(path(std::string(kStep4) + "&ssel=net."));
            ADD_FAILURE() << c.message;
        } catch (const error::EFatal& e) {
            EXPECT_EQ(e.message(), c.message);
        }
        (void)writes();
    }
    // Matched nodes whose check select brings nothing back.
    opening({"1.20"}, false);
    // The node select found 1.20, but the select for its checks returns no node at all. That
    // contradicts the earlier answer and is an error, unlike the empty node select in the next
    // test. Only the start of the message is compared, as the rest repeats the pattern.
    matchedNodes({"1.20"});
    answer(std::vector<O>{});
    try {
        (void)cgi::report_selection_steps(path(kStep4));
        ADD_FAILURE();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message().rfind("No nodes found: Node$[", 0), 0u) << e.message();
    }
}

// When no node matches, the page stops after the fourth select, explains why, and links back to
// step 3, where the node classes are chosen.
TEST_F(CheckStep, NoMatchingNodes) {
    opening({}, false);
    answer(std::vector<O>{});
    const std::string out = render(cgi::report_selection_steps(path(kStep4)));
    EXPECT_TRUE(inOrder(out, {"path=1.2.5.2.2.3&amp;", "No nodes matches!",
                              "None of the selected Nodes belong", "If you want to include Nodes",
                              "back.png"}))
        << out;
    EXPECT_EQ(cgi::thePage.refresh(), -1);
}

TEST_F(CheckStep, AddingEntriesThenNext) {
    // An image button posts its name with ".x" and ".y" and the click position instead of the
    // plain name. The tests use both forms, and the value itself does not matter.
    cgi::formFields().emplace("gb_next.x", "3");
    cgi::formFields().emplace("add_sls", "net.ping.Ping long...7..");
    // Read from the end: "true" marks an accumulation, the empty field is remoteType, 5 and 2 are
    // the other two types, and "Average" is the label. What remains in front, net, ping, avg, is
    // the path.
    cgi::formFields().emplace("add_sls", "net.ping.avg.Average.2.5..true.");
    answerCreate("1.91");
    answerCreate("1.92");
    try {
        (void)cgi::report_selection_steps(path(std::string(kAction) + "&ssel=net."));
        ADD_FAILURE();
    } catch (const cgi::NewPage& next) {
        expectPage(next, {1, 2, 5, 2, 2, 5});
    }
    const auto written = writes();
    ASSERT_EQ(written.size(), 2u);
    // The creates list their properties in this fixed order, and the checks below address them by
    // index: 0 is accumType, 2 is checkType, 5 is the path.
    const std::vector<std::string> order{"accumType", "remoteType", "checkType",
                                         "snmpType",  "longLabel",  "contains"};
    for (const auto& w : written) {
        EXPECT_EQ(w.target, "1.50");
        EXPECT_EQ(w.classOrVersion, "ReportCheckSelection");
        ASSERT_EQ(w.properties.size(), order.size());
        for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(w.properties[i].name, order[i]);
    }
    // The variable starts out as the opposite of the expected value, so the check fails if
    // decoding leaves it untouched. The second decode relies on the same effect, starting from
    // false.
    bool accum = true;
    tql::decode(written[0].properties[0], 1, accum);
    EXPECT_FALSE(accum);
    EXPECT_EQ(written[0].properties[1].type, 0x10004u);
    EXPECT_TRUE(tql::holdsNull(written[0].properties[2]));
    // An empty field is sent as a null of type 1. When checkType has a value, as in the second
    // entry, its type is 0x10012.
    EXPECT_EQ(written[0].properties[2].type, 1u);
    EXPECT_TRUE(tql::holdsNull(written[0].properties[3]));
    EXPECT_EQ(textOf(written[0].properties[4]), "Ping long");
    EXPECT_EQ(listOf(written[0].properties[5]), (std::list<std::string>{"net", "ping"}));
    tql::decode(written[1].properties[0], 1, accum);
    EXPECT_TRUE(accum);
    EXPECT_TRUE(tql::holdsNull(written[1].properties[1]));
    EXPECT_EQ(written[1].properties[2].type, 0x10012u);
    EXPECT_EQ(written[1].properties[3].type, 0x10008u);
    EXPECT_EQ(listOf(written[1].properties[5]), (std::list<std::string>{"net", "ping", "avg"}));

    // Next with nothing ticked goes straight on.
    cgi::formFields().clear();
    cgi::formFields().emplace("gb_next", "Next");
    EXPECT_THROW(cgi::report_selection_steps(path(kAction)), cgi::NewPage);
    EXPECT_TRUE(writes().empty());
}

// Bad posts fail at two stages. All add_sls values are split into their fields before the first
// create goes out, so a broken list sends nothing; the enumeration fields are converted only as
// each create is built, so an error there can follow creates already sent.
TEST_F(CheckStep, MalformedPostsAndRefusals) {
    // Values that cannot be read create nothing.
    for (const char* bad : {"net.ping.", "net.ping\\", "a.b.c.d."}) {
        cgi::formFields().clear();
        cgi::formFields().emplace("gb_add", "Add");
        cgi::formFields().emplace("add_sls", "net.ping.Ping.....");
        cgi::formFields().emplace("add_sls", bad);
        EXPECT_THROW(cgi::report_selection_steps(path(kAction)),
                     error::EParseError)
            << bad;
        EXPECT_TRUE(peer.sent().empty()) << bad;
    }
    // A bad enumeration field: the values before it are already sent.
    cgi::formFields().clear();
    cgi::formFields().emplace("gb_add", "Add");
    cgi::formFields().emplace("add_sls", "net.ping.Ping.....");
    // This value has the right number of elements, net, dns, DNS, x and three empty ones, so it
    // passes the split and fails only when "x" is read as a number.
    cgi::formFields().emplace("add_sls", "net.dns.DNS.x....");
    try {
        (void)cgi::report_selection_steps(path(kAction));
        ADD_FAILURE();
    } catch (const error::EParseError& e) {
        EXPECT_EQ(e.message(), "Error parsing: \"x\"");
    }
    EXPECT_EQ(writes().size(), 1u);
    // The create that went out before the exception has had no answer queued for it. It has to be
    // skipped here, or the answer for the next case would be out of step.
    skipUnanswered();

    // A refused create.
    cgi::formFields().clear();
    cgi::formFields().emplace("gb_add", "Add");
    cgi::formFields().emplace("add_sls", "net.ping.Ping.....");
    answerError(3, {"Stale selection"});
    std::string out = render(cgi::report_selection_steps(path(kAction)));
    EXPECT_TRUE(inOrder(out, {"Update failed!", "The operation failed with the following error:",
                              "Stale selection", "path=1.2.5.2.2.4&amp;", "cancel.png"}))
        << out;
    (void)writes();

    // Removals: a forged value sends nothing, a refused one says so.
    for (const char* bad : {"1.90", "1.9%22:1", ":"}) {
        cgi::formFields().clear();
        cgi::formFields().emplace("gb_remove", "Remove");
        cgi::formFields().emplace("remove_ids_vers", bad);
        EXPECT_THROW(cgi::report_selection_steps(path(kAction)),
                     error::EParseError)
            << bad;
        EXPECT_TRUE(peer.sent().empty());
    }
    cgi::formFields().clear();
    cgi::formFields().emplace("gb_remove.y", "2");
    cgi::formFields().emplace("remove_ids_vers", "1.90:6.1");
    // Without a message from the server the page falls back to a general sentence, where the
    // refused create above shows the server's own text.
    answerError(3);
    out = render(cgi::report_selection_steps(path(kAction)));
    EXPECT_TRUE(inOrder(out, {"Update failed!", "The operation failed, sorry."})) << out;
    (void)writes();

    // Back leads to step 3.
    cgi::formFields().clear();
    cgi::formFields().emplace("gb_back", "Back");
    try {
        (void)cgi::report_selection_steps(path(kAction));
        ADD_FAILURE();
    } catch (const cgi::NewPage& next) {
        expectPage(next, {1, 2, 5, 2, 2, 3});
    }
}

// The posted entry is the same well-formed one that other tests send, so the withdrawn write
// permission alone causes the EFatal. It has to strike before a create goes out.
TEST_F(CheckStep, WritesNeedTheFormToken) {
    comquery::grantWrites(false);
    cgi::formFields().emplace("gb_add", "Add");
    cgi::formFields().emplace("add_sls", "net.ping.Ping.....");
    EXPECT_THROW(cgi::report_selection_steps(path(kAction)), error::EFatal);
    EXPECT_TRUE(writes().empty());
}

// The selection contains neither domains nor nodes, so there is nothing for node classes to narrow
// down. The step offers only the way back to step 2 and asks the server for nothing beyond the
// selection.
TEST_F(Wizard, NodeClassStepNeedsNodes) {
    O selection("ReportSelection", "1.50");
    selection.ids("contains", {}).ids("nodeClasses", {});
    answer(std::move(selection));
    const std::string out =
        render(cgi::report_selection_steps(path("1.2.5.2.2.3&report=1.40&selection=1.50")));
    EXPECT_TRUE(inOrder(out, {"Step 3 of 4: NodeClasses", "<em>every</em>",
                              "path=1.2.5.2.2.2&amp;report=1.40&amp;selection=1.50",
                              "No nodes selected!",
                              "You have selected no nodes for inclusion in the report.Go back",
                              "back.png"}))
        << out;
    EXPECT_FALSE(has(out, "cancel.png")) << out;
    EXPECT_EQ(cgi::thePage.refresh(), -1);
}

// With auto=yes an empty report goes straight to adding its first selection. Once there are
// selections the parameter has no effect, and it must not be carried into the page's links, or
// going back to the list could start another addition.
TEST_F(Wizard, SelectionList) {
    // auto=yes without selections: straight to adding one.
    answer(O("Report", "1.40"));
    try {
        (void)cgi::report_selection_steps(path(std::string(kList) + "&auto=yes"));
        ADD_FAILURE();
    } catch (const cgi::NewPage& next) {
        expectPage(next, {1, 2, 5, 2, 2, 1, 1});
    }
    (void)writes();

    O chosen("ReportCheckSelection", "1.60");
    chosen.text("longLabel", "Ping").enumeration("remoteType", 0x10004, 7);
    O s1("ReportSelection", "1.50");
    s1.ids("contains", {"1.20", "1.21", "1.10"}).ids("nodeClasses", {}).child(std::move(chosen));
    O s2("ReportSelection", "1.51");
    // The second selection mirrors the first: it has a node class but no chosen checks, and is
    // shown with "(All checks)", while the first has a check but no class and is shown with "(Any
    // class)".
    s2.ids("contains", {"1.10"}).ids("nodeClasses", {"1.70"});
    O report("Report", "1.40");
    report.child(std::move(s1)).child(std::move(s2));
    answer(std::move(report));
    // Both nodes have the long label "web" and both must be listed, so entries may not be merged
    // by their label.
    O web2("Node", "1.20");
    web2.text("longLabel", "web").ids("nodeClasses", {});
    O web1("Node", "1.21");
    web1.text("longLabel", "web").ids("nodeClasses", {});
    O europe("Domain", "1.10");
    europe.text("longLabel", "Europe");
    O servers("NodeClass", "1.70");
    servers.text("longLabel", "Servers");
    std::vector<O> objects;
    objects.push_back(std::move(europe));
    objects.push_back(std::move(web2));
    objects.push_back(std::move(web1));
    objects.push_back(std::move(servers));
    answer(std::move(objects));
    O cls = admintest::PageTest::nodeClass("1.70", "Servers");
    cls.boolean("hasIcon", false);
    O domain("Domain", "1.2");
    domain.child(std::move(cls));
    O root("Domain", "1.1");
    root.child(std::move(domain));
    answer(std::move(root));

    const std::string out = render(cgi::report_selection_steps(path(kList + std::string("&auto=yes"))));
    std::vector<statustest::SentSelect> sent;
    (void)writes(&sent);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].pattern, pattern(".$ > ReportSelection$! > ReportCheckSelection!"));
    // The ids of all selections, nodes, domains and node classes alike, are fetched in one select.
    // They are sorted and free of duplicates: 1.10 belongs to both selections but appears once.
    EXPECT_EQ(sent[1].roots, (std::vector<std::string>{"1.10", "1.20", "1.21", "1.70"}));
    EXPECT_EQ(sent[1].pattern,
              pattern(".[longLabel, snmpType, remoteType, checkType, isSpecialArrayEntry, "
                      "nodeClasses]"));
    EXPECT_EQ(sent[2].roots, std::vector<std::string>{"1.1"});
    // The id select goes out before the class select and is read after it.
    EXPECT_TRUE(inOrder(out, {"Step 1 of 4: Selections", "Domains/Nodes", "NodeClasses", "Checks",
                              "Options", "Selection 1:", "Europe", "web", "web", "(Any class)",
                              "Ping", "path=1.2.5.2.2.2&amp;report=1.40&amp;selection=1.50",
                              "[Edit]", "path=1.2.5.2.2.1.2&amp;report=1.40&amp;selection=1.50",
                              "[Delete]", "Selection 2:", "Europe", "Servers", "(All checks)",
                              "path=1.2.5.2.2.1.1&amp;report=1.40", "[Add selection]",
                              "path=1.2.5.2&amp;report=1.40", "[Edit properties]"}))
        << out;
    EXPECT_FALSE(has(out, "auto=yes")) << out;
}

// Opening the edit page tidies the report's plans. Of two plans, those named "downtime" are
// deleted, and a single plan not yet called "interval" is renamed to it. With three plans nothing
// is touched, even if one of them is named "downtime".
TEST_F(Wizard, PlanUpgradeOnOpeningTheEditPage) {
    struct Case {
        std::vector<std::string> plans;
        std::vector<std::string> writes;  // "Delete id" / "Update id"
    };
    const Case cases[] = {
        {{"interval", "downtime"}, {"Delete 1.81"}},
        {{"downtime", "downtime"}, {"Delete 1.80", "Delete 1.81"}},
        {{"old"}, {"Update 1.80"}},
        {{"interval"}, {}},
        {{"a", "b", "downtime"}, {}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        // The report is read twice, first by itself and then with its plans, so two answers are
        // queued before those for the writes.
        answer(O("Report", "1.40"));
        O report("Report", "1.40");
        for (std::size_t i = 0; i < c.plans.size(); ++i) {
            // Plans get the ids 1.80, 1.81 and so on by position, which is how the expected writes
            // refer to them: "Delete 1.81" is the second name in the list.
            O plan("Plan", "1.8" + std::to_string(i));
            plan.text("name", c.plans[i]);
            report.child(std::move(plan));
        }
        answer(std::move(report));
        // Refused or not, the page goes on to the form.
        for (std::size_t i = 0; i < c.writes.size(); ++i) answerError(3);
        // The form's class layouts: none here, which ends the page.
        answer(std::vector<O>{});
        EXPECT_THROW(cgi::report_edit(path("1.2.5.2&report=1.40"), false), error::EFatal);
        std::vector<std::string> seen;
        for (const auto& w : writes()) {
            seen.push_back(w.kind + " " + w.target);
            if (w.kind == "Update") {
                EXPECT_EQ(textOf(w.properties.front()), "interval");
            }
        }
        EXPECT_EQ(seen, c.writes) << c.plans.size();
    }
}

// The edit page and the delete page treat such a report alike: after the first select both
// redirect to page 1.2, without a write and before the plans are looked at.
TEST_F(Wizard, ReadOnlyTemplatesAreLeftAlone) {
    for (const bool remove : {false, true}) {
        O report("Report", "1.40");
        report.flags(4);
        answer(std::move(report));
        try {
            (void)cgi::report_edit(path(remove ? "1.2.5.3&report=1.40" : "1.2.5.2&report=1.40"),
                                   remove);
            ADD_FAILURE();
        } catch (const cgi::NewPage& next) {
            expectPage(next, {1, 2});
        }
        std::vector<statustest::SentSelect> sent;
        EXPECT_TRUE(writes(&sent).empty());
        EXPECT_EQ(sent.size(), 1u);  // no plan select either
    }
}

// The closing page is built from its parameters alone, with no request to the server. Its form
// leads to page 1.2, and the back button to the report's selection list.
TEST_F(Wizard, ClosingPage) {
    const std::string out =
        render(cgi::report_selection_steps(path("1.2.5.2.2.5&report=1.40&selection=1.50")));
    EXPECT_TRUE(inOrder(out, {"Done", "action=\"index.cgi?path=1.2\"", "Report selection done",
                              "info-icon.png",
                              "You have now selected what should be included in the report.",
                              "ok.png", "path=1.2.5.2.2&amp;report=1.40", "back.png"}))
        << out;
    EXPECT_EQ(cgi::thePage.refresh(), -1);
    EXPECT_TRUE(peer.sent().empty());
}

// Ids from the page address are put into query patterns, so each must be checked before the first
// request. The samples hold an encoded double quote (%22), an encoded closing brace (%7D), a
// letter, and empty values. In the last one only the domain parameter is wrong, which shows that
// this optional one is checked as well.
TEST_F(Wizard, MalformedIdsSendNothing) {
    for (const char* query : {"1.2.5.2.2&report=1.4%22", "1.2.5.2.2.4&report=1.40&selection=x",
                              "1.2.5.2.2.3&report=1.40&selection=1%7D",
                              "1.2.5.2.2.1.1&report=", "1.2.5.2.2.1.2&report=1.40&selection=",
                              "1.2.5.2.2.4&report=1.40&selection=1.50&domain=1.2%22"}) {
        EXPECT_THROW(cgi::report_selection_steps(path(query)), error::EParseError) << query;
        EXPECT_TRUE(peer.sent().empty()) << query;
    }
}

}  // namespace
