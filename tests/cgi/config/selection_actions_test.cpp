// The actions on the tree's selection: the pressed button and the ticked
// values of the post to 1.2.8, the redirect they make, and the parsing of
// "selection" on the action pages.
#include "cgi/config/selection_actions.h"

#include <cstdio>
#include <cstdlib>

#include "cgi/widgets/text.h"
#include "tests/cgi/nodeconfig/nodeconfig_support.h"

namespace {

using namespace nodeconfigtest;

class SelectionActions : public NodeConfigTest {
  protected:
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
    EXPECT_TRUE(server.log.empty());
}

TEST_F(SelectionActions, APostWithoutAKnownButtonIsTheInterfaceError) {
    post("selection", "1.5:3.1");
    post("moved_sel", "1");
    expectInterfaceError([] { config::selection_actions(cgi::pagepath::fromQuery("path=1.2.8")); },
                         "no button");
}

TEST_F(SelectionActions, SelectionTextsSplitAtBlanksAndFirstColons) {
    using Pairs = std::vector<config::selection_entry_t>;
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
    for (const char* text : {"1.5", "1.5:3.1 1.6"}) {
        expectInterfaceError([text] { (void)config::parse_selection(text); }, text);
    }
}

TEST_F(SelectionActions, TheActionPagesGetThePairsInOrder) {
    std::vector<config::selection_entry_t> moved;
    config::setMoveSelectedPage(
        [&moved](const cgi::pagepath&, const std::vector<config::selection_entry_t>& pairs) {
            moved = pairs;
            return static_cast<cgi::content*>(new cgi::textfield("moved"));
        });
    EXPECT_TRUE(contains(
        html(config::selection_actions(path("path=1.2.8.1&selection=1.7:2.1++1.5:3.1"))), "moved"));
    EXPECT_EQ(moved, (std::vector<config::selection_entry_t>{{"1.7", "2.1"}, {"1.5", "3.1"}}));

    // Deleting asks for the objects in the order of the selection.
    server.handler = [](const Seen& seen) -> protocol::BerValue* {
        std::vector<O> nodes;
        for (const std::string& id : seen.roots) {
            nodes.push_back(std::move(O("Node", id).text("longLabel", "node " + id)));
        }
        return selectAnswer(std::move(nodes));
    };
    const std::string out =
        html(config::selection_actions(path("path=1.2.8.2&selection=1.7:2.1+1.5:3.1+1.6:1.1")));
    ASSERT_FALSE(server.log.empty());
    EXPECT_EQ(server.log.front().roots, (std::vector<std::string>{"1.7", "1.5", "1.6"}));
    EXPECT_TRUE(contains(out, "value=\"1.7 1.5 1.6\" name=\"delobjects\"")) << out;
    EXPECT_TRUE(contains(out, "value=\"2.1 3.1 1.1\" name=\"versions\"")) << out;
}

TEST_F(SelectionActions, AnUnknownActionOrAPieceWithoutColonIsTheInterfaceError) {
    for (const char* query : {"path=1.2.8.5&selection=1.5:3.1", "path=1.2.8.0",
                              "path=1.2.8.2&selection=1.5", "path=1.2.8.2&selection=1.5:1.1+x"}) {
        expectInterfaceError(
            [query] { config::selection_actions(cgi::pagepath::fromQuery(query)); }, query);
    }
    EXPECT_TRUE(server.log.empty());
}

}  // namespace
