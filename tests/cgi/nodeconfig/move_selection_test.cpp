// The move of objects selected in the configuration tree, against a
// scripted server whose refusals carry the "MOVE_ERR{...}" lists of the
// references that the target domain cannot see. The target domain is 1.5.
#include <regex>
#include <string>

#include "cgi/nodeconfig/node_copy.h"
#include "cgi/nodeconfig/selection_pages.h"
#include "common/errors.h"
#include "common/form_text.h"
#include "tests/cgi/nodeconfig/nodeconfig_support.h"
#include "tql/value_codec.h"

namespace {

using namespace nodeconfigtest;
using Selection = std::vector<nodeconfig::selection_entry_t>;

// The fifth path component selects the move itself; the same path one component shorter is the
// domain selector. The domain parameter is the target, 1.5.
const cgi::pagepath kMove = cgi::pagepath::fromQuery("path=1.2.8.1.1&domain=1.5");

// The labels: "N<id>" for every object but 1.99, which has none.
protocol::BerValue* labels(const Seen& seen) {
    // Answers with one root per id asked for, so objects outside the selection, such as 1.30.4,
    // get a label too. The version is "w" plus the id, unlike the "v1" and "v2" of most selections
    // here, so a test can tell a version read from the server from one the page was given.
    std::vector<O> roots;
    for (const std::string& id : seen.roots) {
        O o("Node", id);
        o.version("w" + id);
        // Without a longLabel the page has to fall back to the bare id, as the 1.99 case of the
        // first pass expects.
        if (id != "1.99") o.text("longLabel", "N" + id);
        roots.push_back(std::move(o));
    }
    return selectAnswer(std::move(roots));
}

// How a hidden field of the proceed form is written.
std::string hidden(const std::string& name, const std::string& value) {
    // An empty value is written as no value attribute at all, so name follows type directly.
    // Matching from the start of the tag makes the check fail if a value does stand before the
    // name.
    if (value.empty()) return "<input type=\"hidden\" name=\"" + name + "\"";
    return "value=\"" + value + "\" name=\"" + name + "\"";
}

class MoveSelection : public NodeConfigTest {
  protected:
    void SetUp() override {
        NodeConfigTest::SetUp();
        // Updates need the grant, so it is given for the whole fixture; the test of the run's
        // token takes it back.
        comquery::grantWrites(true);
    }
    // Every parentId update is answered from refusals by object id;
    // everything else succeeds.
    void script(std::map<std::string, protocol::BerValue* (*)()> refusals) {
        // The map is captured by value because the handler runs long after script() has returned.
        // It holds functions rather than answers, so a refusal that is asked for twice is built
        // anew each time.
        server.handler = [refusals](const Seen& seen) -> protocol::BerValue* {
            if (seen.kind == "select") return labels(seen);
            if (seen.kind == "update") {
                // Updates are told apart by their first property alone; at() throws if an update
                // carries none.
                const std::string& name = seen.properties.at(0)->name;
                if (name == "parentId") {
                    const auto found = refusals.find(seen.id);
                    if (found != refusals.end()) return found->second();
                }
                // The new version names the object and the property just written, so the version
                // of the next update shows which answer it was taken from.
                return updated("u-" + seen.id + "-" + name);
            }
            return emptyAnswer();
        };
    }
    std::string move(const Selection& selection, const cgi::pagepath& page = kMove) {
        return html(nodeconfig::move_selection(page, selection));
    }
    std::vector<std::string> updates() const {
        std::vector<std::string> out;
        for (const Seen& s : server.log) {
            if (s.kind != "update") continue;
            std::string text = s.id + "@" + s.version + ":" + s.properties.at(0)->name;
            if (s.properties.at(0)->name == "alertGroup") {
                std::string value = "null";
                // The text is decoded only when the property is not null; otherwise the preset
                // "null" stands.
                if (!tql::holdsNull(*s.properties.at(0))) tql::decode(*s.properties.at(0), 7, value);
                text += "=" + value;
            }
            out.push_back(text);
        }
        return out;
    }
};

// Two texts: the page is to show the second and drop the "Updating: 1.31" before it.
protocol::BerValue* plainRefusal() { return refusal(10, {"Updating: 1.31", "Not allowed here"}); }
// With no second text there is no reason to show, so the page is expected to build one from
// "Updating" and the error's own wording.
protocol::BerValue* bareRefusal() { return refusal(15, {"Updating: 1.31"}); }
// The list stands in the second text with more words after it, and names both the moved object and
// 1.30.4 below it.
protocol::BerValue* alertRefusal() {
    return refusal(15, {"Updating:", "MOVE_ERR{1.30:alertGroup,1.30.4:alertGroup} rest"});
}
// Here the list is in the first text, so the page cannot rely on a fixed place for it.
protocol::BerValue* classRefusal() { return refusal(15, {"MOVE_ERR{1.32:nodeClasses}"}); }
// mailTo is neither of the two references that can be cleared, so this refusal leaves nothing to
// offer.
protocol::BerValue* otherRefusal() { return refusal(15, {"MOVE_ERR{1.33.1:mailTo}"}); }
protocol::BerValue* unclosedRefusal() { return refusal(15, {"MOVE_ERR{1.30:alertGroup"}); }
protocol::BerValue* colonlessRefusal() { return refusal(15, {"MOVE_ERR{1.30alertGroup}"}); }
// Two lists in one text for the same object. The nodeClasses of the second must not show up in the
// warning or in the clear lists.
protocol::BerValue* twiceRefusal() {
    return refusal(15, {"MOVE_ERR{1.30:alertGroup} and MOVE_ERR{1.30:nodeClasses}"});
}

TEST_F(MoveSelection, DepthFourIsTheDomainSelectorLeadingToTheMove) {
    server.handler = [](const Seen&) -> protocol::BerValue* {
        return selectAnswer(O("Domain", "1.2").text("treeLabel", "Top"));
    };
    // The selector's link has to carry the selection on unchanged, "1.30:v1" included, and go one
    // component deeper to 1.2.8.1.1, where the move is made.
    const std::string out =
        move({{"1.30", "v1"}}, cgi::pagepath::fromQuery("path=1.2.8.1&selection=1.30:v1"));
    EXPECT_TRUE(contains(out, "path=1.2.8.1.1&amp;domain=1.2&amp;selection=1.30:v1")) << out;
    // A fifth component other than 1 has no page and ends the process with code 1. The death test
    // runs the call in a child process, so the remaining tests go on.
    EXPECT_EXIT(nodeconfig::move_selection(cgi::pagepath::fromQuery("path=1.2.8.1.2"), {}),
                ::testing::ExitedWithCode(1), "");
}

TEST_F(MoveSelection, OutcomesOfTheFirstPass) {
    struct Case {
        Selection selection;
        std::map<std::string, protocol::BerValue* (*)()> refusals;
        std::string title;
        std::vector<std::string> texts;
        std::vector<std::string> absent;
    };
    // An empty selection still counts as successful but gives no number moved. In the mixed case
    // 1.30 is counted as moved while 1.31 is reported, which makes the title "Move failed"
    // although one object did move.
    const Case cases[] = {
        {{}, {}, "Move successful", {"path=1.2&amp;"}, {"Successfully moved"}},
        {{{"1.30", "v1"}, {"1.31", "v2"}, {"1.32", "v3"}},
         {},
         "Move successful",
         {"Successfully moved 3 nodes"},
         {}},
        {{{"1.30", "v1"}}, {}, "Move successful", {"Successfully moved 1 node\n"}, {}},
        {{{"1.30", "v1"}, {"1.31", "v2"}},
         {{"1.31", plainRefusal}},
         "Move failed",
         {"Successfully moved 1 node\n", "Could not move: N1.31: Not allowed here"},
         {"Updating: 1.31"}},
        {{{"1.31", "v2"}},
         {{"1.31", bareRefusal}},
         "Move failed",
         {"Could not move: N1.31: Updating: Access denied hejsa"},
         {}},
        {{{"1.99", "v2"}},
         {{"1.99", bareRefusal}},
         "Move failed",
         {"Could not move: 1.99: Updating: Access denied hejsa"},
         {}},
    };
    for (const Case& c : cases) {
        server.clear();
        script(c.refusals);
        const std::string out = move(c.selection);
        EXPECT_TRUE(contains(out, c.title)) << out;
        for (const std::string& t : c.texts) EXPECT_TRUE(contains(out, t)) << t << out;
        for (const std::string& t : c.absent) EXPECT_FALSE(contains(out, t)) << t << out;
        // A refusal does not end the pass: with 1.31 refused there are still two updates for two
        // selected objects.
        EXPECT_EQ(server.count("update"), c.selection.size());
        // Each update carries the version the user saw.
        for (std::size_t i = 0; i < c.selection.size(); ++i) {
            // Indexing the log by the selection also fixes the order: the updates go out first, in
            // the order of the selection, and the select for the labels may only come after them.
            EXPECT_EQ(server.log[i].version, c.selection[i].second);
        }
    }
}

TEST_F(MoveSelection, WarningsExplainAndOfferToProceed) {
    struct Case {
        std::map<std::string, protocol::BerValue* (*)()> refusals;
        std::string title;
        std::vector<std::string> texts;
        bool offer;
        std::string clearNodes, clearChecks, clearClasses;
    };
    // clear_nodes lists the refused objects to be moved, while the other two list the objects
    // whose reference is to be cleared. For alertRefusal that is ",1.30" against ",1.30,1.30.4",
    // hence "2 nodes have references" under one affected object. Each entry has a comma before it.
    const Case cases[] = {
        {{{"1.30", alertRefusal}},
         "Move warnings",
         {"2 nodes have references to AlertGroups, which are not visible in the domain, to which  "
          "they are about to be moved.  If you proceed, these references will be cleared.",
          "The affected Nodes are:",
          "N1.30: The node itself, N1.30.4 will have their AlertGroup references cleared."},
         true,
         ",1.30",
         ",1.30,1.30.4",
         ""},
        {{{"1.32", classRefusal}},
         "Move warnings",
         {"1 node has references to NodeClasses, which are not visible in the domain, to which  it "
          "is to be moved.  If you proceed, these references will be cleared.",
          "The affected node is:", "N1.32: The node itself will have its NodeClasses reference cleared."},
         true,
         ",1.32",
         "",
         ",1.32"},
        // Another property anywhere takes the offer away from all.
        {{{"1.30", alertRefusal}, {"1.33", otherRefusal}},
         "Move warnings",
         {"Not all nodes were moved. Some property values are illegal in new domain.",
          "The failing property is:", "N1.33: N1.33.1: &quot;mailTo&quot;"},
         false,
         "",
         "",
         ""},
        // Only the first list counts.
        {{{"1.30", twiceRefusal}},
         "Move warnings",
         {"1 node has references to AlertGroups", " it is about to be moved.",
          "N1.30: The node itself will have its AlertGroup reference cleared."},
         true,
         ",1.30",
         ",1.30",
         ""},
    };
    for (const Case& c : cases) {
        server.clear();
        script(c.refusals);
        // The selection is the same for all cases, so the objects without a refusal have already
        // been moved when the warning is written.
        const std::string out = move({{"1.30", "v1"}, {"1.32", "v3"}, {"1.33", "v4"}});
        EXPECT_TRUE(contains(out, c.title)) << out;
        for (const std::string& t : c.texts) EXPECT_TRUE(contains(out, t)) << t << "\n" << out;
        EXPECT_EQ(contains(out, "name=\"clear_nodes\""), c.offer) << out;
        if (c.offer) {
            EXPECT_TRUE(contains(out, hidden("clear_nodes", c.clearNodes))) << out;
            EXPECT_TRUE(contains(out, hidden("clear_checks", c.clearChecks))) << out;
            EXPECT_TRUE(contains(out, hidden("clear_for_nodeclasses", c.clearClasses))) << out;
            // Proceeding moves with the versions the objects have now,
            // kept in the session's store that the offer names.
            std::smatch store;
            ASSERT_TRUE(std::regex_search(out, store, std::regex("selstore=([0-9]+)\""))) << out;
            // The store keeps the whole selection, including the objects that have moved; it is
            // clear_nodes that later limits the second pass to the refused ones. The "w" versions
            // are those of the label select, not the "v" ones sent in.
            EXPECT_EQ(nodeconfig::page_selection(
                          cgi::pagepath::fromQuery("path=1.2.8.1.1&selstore=" + store[1].str())),
                      "1.30:w1.30 1.32:w1.32 1.33:w1.33");
            EXPECT_FALSE(contains(out, "selection=")) << out;
        } else {
            // In the case of two refusals 1.30 does fail for its alertGroup, but once mailTo makes
            // proceeding impossible the page must not speak of references to be cleared.
            EXPECT_FALSE(contains(out, "AlertGroups")) << out;
        }
    }
}

TEST_F(MoveSelection, MalformedListsStopTheRequest) {
    using Refusal = protocol::BerValue* (*)();
    const std::pair<Refusal, std::string> cases[] = {
        {unclosedRefusal, "Mismatched curly brackets"},
        {colonlessRefusal, "No colon in error message"}};
    for (const auto& [refuse, message] : cases) {
        server.clear();
        script({{"1.30", refuse}});
        try {
            // 1.31 comes first so that a completed move precedes the malformed list of 1.30. The
            // exception leaves move_selection, and no page is written.
            move({{"1.31", "v0"}, {"1.30", "v1"}});
            ADD_FAILURE() << message;
        } catch (const error::EFatal& e) {
            EXPECT_EQ(e.message(), message);
        }
        // The move made before the stop stays made.
        EXPECT_EQ(server.log.at(0).id, "1.31");
    }
}

TEST_F(MoveSelection, ProceedClearsReferencesThenMovesWithTheNewVersions) {
    script({});
    // 1.40.1 is not selected and stands only in clear_checks, and 1.32 is selected but not in
    // clear_nodes. The first is therefore cleared without being moved, and the second gets no
    // update at all.
    post("clear_nodes", join_escaped_list({"1.30"}, ','));
    post("clear_checks", join_escaped_list({"1.30", "1.40.1"}, ','));
    post("clear_for_nodeclasses", join_escaped_list({"1.30"}, ','));
    const std::string out = move({{"1.30", "w1"}, {"1.32", "w3"}});
    EXPECT_TRUE(contains(out, "Move successful")) << out;
    EXPECT_TRUE(contains(out, "Successfully moved 1 node\n")) << out;
    // The versions form a chain for 1.30: w1 from the selection, then the answer to the alertGroup
    // update, then the answer to the nodeClasses update. Sending w1 again would be a stale
    // version. 1.40.1 has no version in the selection, so its "w1.40.1" comes from a select. The
    // object being moved gets null, the other one "0.2".
    EXPECT_EQ(updates(), (std::vector<std::string>{
                             "1.30@w1:alertGroup=null",
                             "1.40.1@w1.40.1:alertGroup=0.2",
                             "1.30@u-1.30-alertGroup:nodeClasses",
                             "1.30@u-1.30-nodeClasses:parentId",
                         }));
}

TEST_F(MoveSelection, ProceedRefusedAgainMakesANewOffer) {
    // Only parentId is refused, so the clearing succeeds and the refusal meets the second move.
    // That must lead back to the warning page with a fresh offer, not to a fatal error.
    script({{"1.30", alertRefusal}});
    post("clear_nodes", ",1.30");
    post("clear_checks", ",1.30");
    post("clear_for_nodeclasses", "");
    const std::string out = move({{"1.30", "w1"}});
    EXPECT_TRUE(contains(out, "Move warnings")) << out;
    EXPECT_TRUE(contains(out, "name=\"clear_nodes\"")) << out;
}

TEST_F(MoveSelection, ProceedStops) {
    struct Case {
        std::string nodes, checks, classes;
        int32_t clearingCode;
        std::string message;
    };
    // A clearingCode of 0 refuses nothing, so the last two cases stop on the lists alone: 1.31 is
    // to be cleared or moved, but the selection holds only 1.30. Messages are compared whole.
    const Case cases[] = {
        {",1.30", ",1.30", "", 3, "Error clearing AlertGroup: Someone else has updated the object"},
        {",1.30", "", ",1.30", 15, "Error clearing NodeClasses: Access denied"},
        {",1.30", "", ",1.31", 0, "Node to have it's nodeclasses cleared cannot be found"},
        {",1.31", "", "", 0, "Wierd error"},
    };
    for (const Case& c : cases) {
        server.clear();
        // The form fields outlive a request, so those of the previous case have to go before the
        // next three are posted.
        cgi::formFields().clear();
        const int32_t code = c.clearingCode;
        server.handler = [code](const Seen& seen) -> protocol::BerValue* {
            if (seen.kind == "select") return labels(seen);
            // parentId is let through, so a stop with a code can only come from the clearing that
            // precedes the move.
            if (code != 0 && seen.properties.at(0)->name != "parentId") return refusal(code);
            return updated();
        };
        post("clear_nodes", c.nodes);
        post("clear_checks", c.checks);
        post("clear_for_nodeclasses", c.classes);
        try {
            move({{"1.30", "w1"}});
            ADD_FAILURE() << c.message;
        } catch (const error::EFatal& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST_F(MoveSelection, ForgedIdsSendNothing) {
    script({});
    // The quote and brace would end the id inside a query and add to it. It has to be turned down
    // while parsing, before a request is built.
    EXPECT_THROW(move({{"1.30\"} | Node", "v1"}}), error::EParseError);
    EXPECT_THROW(move({{"1.30", "v1"}}, cgi::pagepath::fromQuery("path=1.2.8.1.1&domain=1.5x")),
                 error::EParseError);
    // The three posted lists are forged in turn, with the fields emptied between rounds, so that a
    // throw belongs to the field of its own round.
    for (const char* field : {"clear_nodes", "clear_checks", "clear_for_nodeclasses"}) {
        cgi::formFields().clear();
        post(field, ",1.30\"");
        post("clear_nodes", ",1.30");
        EXPECT_THROW(move({{"1.30", "v1"}}), error::EParseError) << field;
    }
    // The log is not cleared within this test, so this one check covers all the attempts above.
    EXPECT_TRUE(server.log.empty());
}

// A move refused for objects already in the target domain (the page loaded
// again after it moved them) says they are there instead of failing; one
// refused elsewhere still fails.
TEST_F(MoveSelection, ObjectsAlreadyInTheDomainAreSaidToBeThere) {
    server.handler = [](const Seen& seen) -> protocol::BerValue* {
        if (seen.kind == "select") {
            std::vector<O> roots;
            for (const std::string& id : seen.roots) {
                O o("Node", id);
                o.version("w" + id).text("longLabel", "N" + id);
                // The parent decides the outcome of a refused move: 1.5 is the target, so the
                // object is already there, while 1.32 sits in 1.7 and has really failed.
                o.ref("parentId", id == "1.32" ? "1.7" : "1.5");
                roots.push_back(std::move(o));
            }
            return selectAnswer(std::move(roots));
        }
        if (seen.kind == "update" && seen.id != "1.30")
            return refusal(3, {"Updating: " + seen.id, "Someone else has updated the object"});
        return updated("u-" + seen.id);
    };
    // 1.30 is accepted and 1.31 refused, but 1.31 has parent 1.5. The result is one moved, one
    // already there and no failure.
    std::string out = move({{"1.30", "v1"}, {"1.31", "v2"}});
    EXPECT_TRUE(contains(out, "Move successful")) << out;
    EXPECT_TRUE(contains(out, "Successfully moved 1 node\n")) << out;
    EXPECT_TRUE(contains(out, "1 node was already in the domain")) << out;
    EXPECT_FALSE(contains(out, "Could not move")) << out;
    // All three are refused. 1.31 and 1.33 are in 1.5 and make up the "2 nodes"; 1.32 alone is
    // left as a failure and decides the title.
    out = move({{"1.31", "v2"}, {"1.32", "v3"}, {"1.33", "v4"}});
    EXPECT_TRUE(contains(out, "Move failed")) << out;
    EXPECT_TRUE(contains(out, "2 nodes were already in the domain")) << out;
    EXPECT_TRUE(contains(out, "Could not move: N1.32: Someone else has updated the object")) << out;
}

// A link without the run's token moves nothing and says so in the page's
// own box, whose button chooses the domain again.
TEST_F(MoveSelection, WritesNeedTheRunsToken) {
    script({});
    // Takes back the grant that SetUp gave.
    comquery::grantWrites(false);
    std::string out;
    EXPECT_NO_THROW(out = move({{"1.30", "v1"}}));
    EXPECT_TRUE(contains(out, "Move failed")) << out;
    EXPECT_TRUE(contains(out, "Nothing was moved: the link did not carry this session")) << out;
    // The button goes to the four-component path, the domain selector. A link to 1.2.8.1.1 would
    // be the move again, so it must not appear anywhere on the page.
    EXPECT_TRUE(contains(out, "action=\"index.cgi?path=1.2.8.1\"")) << out;
    EXPECT_FALSE(contains(out, "path=1.2.8.1.1")) << out;
    // Only updates are counted; reading from the server is still allowed without the token.
    EXPECT_EQ(server.count("update"), 0u);
}

}  // namespace
