// The actions on the tree's selection: the pressed button and the ticked
// values of the post to 1.2.8, the redirect they make, and the parsing of
// "selection" on the action pages.
#include "cgi/config/selection_actions.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/result_object.h"
#include "cgi/runtime.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "tests/cgi/nodeconfig/nodeconfig_support.h"

namespace {

using namespace nodeconfigtest;

class SelectionActions : public NodeConfigTest {
  protected:
    // The page set for moving is global, and the one installed below holds a reference to a local
    // variable of its test. Resetting it after each test keeps a later one from calling into a
    // variable that is gone.
    void TearDown() override {
        config::setMoveSelectedPage(nullptr);
        NodeConfigTest::TearDown();
    }
};

TEST_F(SelectionActions, ThePostRedirectsToTheFirstPressedActionWithTheTickedValuesStored) {
    const struct {
        std::vector<std::string> buttons;
        std::vector<std::string> ticked;
        std::string target;
        std::string stored;
    } cases[] = {
        {{"del_sel"},
         {"1.5:3.1", "1.7:3.1", "1.6:2.1"},
         "index.cgi?path=1.2.8.2&selstore=1",
         "1.5:3.1 1.7:3.1 1.6:2.1"},
        {{"del_sel"}, {}, "index.cgi?path=1.2.8.2&selstore=2", ""},
        {{"move_sel.x", "move_sel.y"}, {"1.5:3.1"}, "index.cgi?path=1.2.8.1&selstore=3", "1.5:3.1"},
        {{"del_sel", "move_sel"}, {"1.5:3.1"}, "index.cgi?path=1.2.8.1&selstore=4", "1.5:3.1"},
        {{"class_sel", "del_sel.y"}, {"1.5:3.1"}, "index.cgi?path=1.2.8.2&selstore=5", "1.5:3.1"},
        {{"depend_sel", "class_sel.x"},
         {"1.5:3.1"},
         "index.cgi?path=1.2.8.3&selstore=6",
         "1.5:3.1"},
        {{"depend_sel.y"},
         {"1.5:3.1", "1.8:1.1"},
         "index.cgi?path=1.2.8.4&selstore=7",
         "1.5:3.1 1.8:1.1"},
    };
    comquery::grantWrites(true);
    for (const auto& c : cases) {
        cgi::formFields().clear();
        for (const std::string& button : c.buttons) post(button, "1");
        for (const std::string& value : c.ticked) post("selection", value);
        const std::string target =
            redirectOf([] { config::selection_actions(path("path=1.2.8")); });
        EXPECT_EQ(target, c.target) << c.buttons.front();
        // The action page reads the selection back from the store.
        EXPECT_EQ(nodeconfig::page_selection(cgi::pagepath::fromQuery(target.substr(10))), c.stored)
            << c.buttons.front();
    }
    // A store the session does not hold names no selection.
    expectInterfaceError([] { nodeconfig::page_selection(path("path=1.2.8.2&selstore=99")); },
                         "a store never made");
    // Keeping and reading back a selection leaves no entry in this log, so an empty log means that
    // no object was asked for or changed.
    EXPECT_TRUE(server.log.empty());
}

// Expects fn to end the process with the page whose text matches `page`.
template <class F>
void expectErrorPage(F&& fn, const std::string& page, const std::string& what) {
    // The page is written to standard output, while EXPECT_EXIT compares its pattern with standard
    // error. Joining the two descriptors in the child process makes the text of the page visible
    // to the match.
    EXPECT_EXIT(
        {
            if (dup2(2, 1) < 0) std::abort();
            fn();
        },
        ::testing::ExitedWithCode(1), page)
        << what;
}

// A post of the ticked values, the Delete button pressed.
void postTicked(const std::vector<std::string>& ticked) {
    // Clears first, so each call replaces the previous post completely. The right to write is not
    // held in these fields and survives the clearing, which lets the tests grant it once
    // beforehand.
    cgi::formFields().clear();
    cgi::formFields().emplace("del_sel", "1");
    for (const std::string& value : ticked) cgi::formFields().emplace("selection", value);
}

TEST_F(SelectionActions, APostTheSessionDidNotSignOrTooBigKeepsNothingAndSaysSo) {
    std::vector<std::string> tooMany;
    // One more than the limit, each with an id of its own: 1.10, 1.11 and so on. The expected
    // message names both numbers, 5000 and 5001, so it has to change together with kMaxSelection.
    for (std::size_t i = 0; i < config::kMaxSelection + 1; ++i)
        tooMany.push_back("1." + std::to_string(i + 10) + ":1.1");
    const struct {
        bool token;
        std::vector<std::string> ticked;
        const char* text;
    } cases[] = {
        {false, {"1.5:3.1"}, "did not carry this session&#39;s form token"},
        {true, tooMany, "At most 5000 objects can be acted on at once; 5001 were ticked."},
    };
    for (const auto& c : cases) {
        comquery::grantWrites(c.token);
        postTicked(c.ticked);
        // redirectOf() returns only the address, so the page is carried out through this variable.
        // An empty address means that the call returned a page and did not redirect.
        std::string out;
        const std::string target = redirectOf([&out] {
            out = html(config::selection_actions(cgi::pagepath::fromQuery("path=1.2.8")));
        });
        EXPECT_EQ(target, "") << c.text;
        EXPECT_TRUE(contains(out, "Selection not kept")) << out;
        EXPECT_TRUE(contains(out, c.text)) << out;
        // The value -1 stands for a store that was never made, as opposed to one without children.
        // The selection is thus refused before anything is kept.
        EXPECT_EQ(server.storedChildren(1), -1) << c.text;
    }
    EXPECT_TRUE(server.log.empty());
}

TEST_F(SelectionActions, AStoreTheServerRefusesIsThePagesOwnBox) {
    comquery::grantWrites(true);
    // The server's sentence appears inside the page's own text below. The apostrophe in "server's"
    // comes out as an entity there, so the message is escaped before it is shown.
    server.storeRefusal =
        "The variable stores of a user hold at most 4194304 bytes of the server's memory, and "
        "this tree alone would take 5000000: only a smaller one can be kept";
    postTicked({"1.5:3.1"});
    std::string out;
    EXPECT_EQ(redirectOf([&out] {
                  out = html(config::selection_actions(cgi::pagepath::fromQuery("path=1.2.8")));
              }),
              "");
    EXPECT_TRUE(contains(out, "Selection not kept")) << out;
    // The server makes room from the user's older stores, so only a
    // smaller selection helps, and the box says so.
    EXPECT_TRUE(contains(out,
                         "The server did not keep the selection: The variable stores of a user "
                         "hold at most 4194304 bytes of the server&#39;s memory, and this tree "
                         "alone would take 5000000: only a smaller one can be kept. Tick fewer "
                         "objects and try again."))
        << out;
}

TEST_F(SelectionActions, OnlyWellFormedObjectsALoginMayChangeAreKept) {
    comquery::grantWrites(true);
    for (const char* value :
         {"1.5", ":3.1", "1.5:", "x:3.1", "1.5:3.1x", "1.5:3.1'", "1.5; drop:1.1",
          "1.5:1.1111111111111111111111111111111111111111111111111111111111111"}) {
        // A good entry goes along with each bad one, so the case also shows that a single bad
        // piece refuses the whole post and is not just left out. The bad ones lack a half, hold a
        // character that is not part of an id or version, or have an overlong version.
        postTicked({"1.6:1.1", value});
        expectErrorPage([] { config::selection_actions(cgi::pagepath::fromQuery("path=1.2.8")); },
                        "has no meaning in the user interface", value);
    }
    // A login without the right to change nodes.
    O user("User", "1.3");
    user.boolean("capNodes", false);
    // The current user is handed over as a bare pointer and stays owned here, so this object has
    // to live as long as it is set.
    auto userObject = std::make_unique<tqlquery::Object>(user.message());
    cgi::setCurrentUser(userObject.get(), nullptr);
    postTicked({"1.6:1.1"});
    expectErrorPage([] { config::selection_actions(cgi::pagepath::fromQuery("path=1.2.8")); },
                    "not found or not allowed", "no right");
    // A login that may change nodes, but not the one above its own domain
    // (the server finds only 1.6 below the login's domain 1.2).
    O allowed("User", "1.3");
    allowed.boolean("capNodes", true);
    auto allowedObject = std::make_unique<tqlquery::Object>(allowed.message());
    cgi::setCurrentUser(allowedObject.get(), nullptr);
    // Gives the same answer whatever is asked: domain 1.2 with node 1.6 below it. In the next post
    // 1.9 is therefore the one the login cannot reach, and it takes the permitted 1.6 down with
    // it.
    server.handler = [](const Seen&) -> protocol::BerValue* {
        return selectAnswer(O("Domain", "1.2").child(O("Node", "1.6")));
    };
    postTicked({"1.6:1.1", "1.9:2.1"});
    expectErrorPage([] { config::selection_actions(cgi::pagepath::fromQuery("path=1.2.8")); },
                    "not found or not allowed", "above the domain");
    postTicked({"1.6:1.1"});
    // With 1.9 left out, the same login and the same answer let the selection through.
    EXPECT_EQ(redirectOf([] { config::selection_actions(cgi::pagepath::fromQuery("path=1.2.8")); }),
              "index.cgi?path=1.2.8.2&selstore=1");
    // Takes the pointer back before the two owners above go out of scope, so that nothing global
    // is left pointing at a destroyed user.
    cgi::setCurrentUser(nullptr, nullptr);
}

TEST_F(SelectionActions, ABigSelectionIsKeptInAFewTexts) {
    comquery::grantWrites(true);
    std::vector<std::string> ticked;
    std::string joined;
    // Exactly the limit, which is still accepted, where the test above goes one over it.
    for (std::size_t i = 0; i < config::kMaxSelection; ++i) {
        ticked.push_back("1." + std::to_string(i + 10) + ":12.345");
        // The expected text has one blank between entries and none at the ends. It comes to 68919
        // bytes, so texts of 1024 bytes need at least 68 of them, and the bound of 75 below leaves
        // a little room for entries that are not cut in two.
        joined += (joined.empty() ? "" : " ") + ticked.back();
    }
    postTicked(ticked);
    std::string target;
    // Turns an exception into a failure that shows its text. FAIL also leaves the test, so the
    // checks below never see a target that was not set.
    try {
        target =
            redirectOf([] { config::selection_actions(cgi::pagepath::fromQuery("path=1.2.8")); });
    } catch (const error::Exception& e) {
        FAIL() << e.text();
    }
    // Has to hold before the text is cut below, since substr(10) throws on an empty string.
    ASSERT_EQ(target, "index.cgi?path=1.2.8.2&selstore=1");
    // About 70 KB of pieces in texts of at most 1024 bytes, not an object a
    // piece.
    EXPECT_LE(server.storedChildren(1), 75);
    // The first 10 characters are "index.cgi?", and the rest is the query the action page would be
    // called with.
    EXPECT_EQ(nodeconfig::page_selection(cgi::pagepath::fromQuery(target.substr(10))), joined);
}

TEST_F(SelectionActions, APostWithoutAKnownButtonIsTheInterfaceError) {
    post("selection", "1.5:3.1");
    // A near miss of "move_sel". Button names have to match in full, so this one counts as no
    // button even though a value was ticked.
    post("moved_sel", "1");
    expectInterfaceError([] { config::selection_actions(cgi::pagepath::fromQuery("path=1.2.8")); },
                         "no button");
}

TEST_F(SelectionActions, SelectionTextsSplitAtBlanksAndFirstColons) {
    using Pairs = std::vector<config::selection_entry_t>;
    // Only the first colon divides an entry, so "1.5:3.1:7" has the version "3.1:7", and runs of
    // blanks yield no empty entries. The version may be empty here, whereas the post to 1.2.8
    // refuses "1.5:".
    const struct {
        const char* text;
        Pairs pairs;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"1.5:3.1", {{"1.5", "3.1"}}},
        {"  1.5:3.1    1.6:2.1 ", {{"1.5", "3.1"}, {"1.6", "2.1"}}},
        {"1.5:3.1:7", {{"1.5", "3.1:7"}}},
        {"1.5:", {{"1.5", ""}}},
    };
    for (const auto& c : cases) EXPECT_EQ(config::parse_selection(c.text), c.pairs) << c.text;
    // A piece without a colon refuses the whole text: in the second case the good entry before it
    // is not returned on its own.
    for (const char* text : {"1.5", "1.5:3.1 1.6"}) {
        expectInterfaceError([text] { (void)config::parse_selection(text); }, text);
    }
}

TEST_F(SelectionActions, TheActionPagesGetThePairsInOrder) {
    std::vector<config::selection_entry_t> moved;
    // Stands in for the page that moves objects and records the pairs it is given. It keeps a
    // reference to the local vector, which is why TearDown() removes it.
    config::setMoveSelectedPage(
        [&moved](const cgi::pagepath&, const std::vector<config::selection_entry_t>& pairs) {
            moved = pairs;
            return static_cast<cgi::content*>(new cgi::textfield("moved"));
        });
    EXPECT_TRUE(contains(
        html(config::selection_actions(path("path=1.2.8.1&selection=1.7:2.1++1.5:3.1"))), "moved"));
    // The pairs come in the order of the selection and not sorted, 1.7 ahead of 1.5. The two plus
    // signs in the query are two blanks, and they produce no empty pair between them.
    EXPECT_EQ(moved, (std::vector<config::selection_entry_t>{{"1.7", "2.1"}, {"1.5", "3.1"}}));

    // Deleting asks for the objects in the order of the selection.
    server.handler = [](const Seen& seen) -> protocol::BerValue* {
        std::vector<O> nodes;
        for (const std::string& id : seen.roots) {
            // text() hands back a reference to the object and not a temporary, so std::move is
            // needed to move it into the vector.
            nodes.push_back(std::move(O("Node", id).text("longLabel", "node " + id)));
        }
        return selectAnswer(std::move(nodes));
    };
    const std::string out =
        html(config::selection_actions(path("path=1.2.8.2&selection=1.7:2.1+1.5:3.1+1.6:1.1")));
    ASSERT_FALSE(server.log.empty());
    EXPECT_EQ(server.log.front().roots, (std::vector<std::string>{"1.7", "1.5", "1.6"}));
    // The two hidden fields are parallel lists joined by position: 1.7 goes with 2.1, 1.5 with 3.1
    // and 1.6 with 1.1. Changing the order of one alone would pair an id with the version of
    // another object.
    EXPECT_TRUE(contains(out, "value=\"1.7 1.5 1.6\" name=\"delobjects\"")) << out;
    EXPECT_TRUE(contains(out, "value=\"2.1 3.1 1.1\" name=\"versions\"")) << out;
}

// Both kinds of error are found before the server is asked, which the empty log confirms. In the
// last query the first piece is complete and the "x" after it is enough to refuse the request.
TEST_F(SelectionActions, AnUnknownActionOrAPieceWithoutColonIsTheInterfaceError) {
    for (const char* query : {"path=1.2.8.5&selection=1.5:3.1", "path=1.2.8.0",
                              "path=1.2.8.2&selection=1.5", "path=1.2.8.2&selection=1.5:1.1+x"}) {
        expectInterfaceError(
            [query] { config::selection_actions(cgi::pagepath::fromQuery(query)); }, query);
    }
    EXPECT_TRUE(server.log.empty());
}

}  // namespace
