// The node view tab of a node's configuration against a scripted server:
// views by name, the add link, the sub pages chosen by the fifth element,
// the template count and the ids checked before anything is sent.
#include "cgi/nodeviews/nodeview_config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cgi/query_requests.h"
#include "common/errors.h"
#include "tests/cgi/status/node_page_fixture.h"

namespace {

using statustest::count;
using statustest::has;
using statustest::inOrder;
using test::O;

class NodeViewConfig : public statustest::NodePageTest {
  protected:
    // Runs a whole request, from the query string to the rendered page. The sub page is chosen by
    // the path in the query, so the tests below differ only in that string and in the answer.
    std::string tab(const std::string& query) {
        return render(nodeviews::node_nodeviews(cgi::pagepath::fromQuery(query)));
    }
};

TEST_F(NodeViewConfig, ViewsAreListedByName) {
    O node("Node", "1.30");
    // The answer is in neither name nor reverse name order: web, Disks, mail has to become Disks,
    // mail, web.
    for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
             {"1.50", "web"}, {"1.51", "Disks"}, {"1.52", "mail"}}) {
        O view("NodeView", id);
        view.text("name", name);
        node.child(std::move(view));
    }
    answer(std::move(node));
    const std::string out = tab("path=1.2.2.6&node=1.30");
    const auto sent = selects();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].roots, std::vector<std::string>{"1.30"});
    EXPECT_EQ(sent[0].pattern, pattern(".$ > NodeView[name]"));
    EXPECT_TRUE(inOrder(
        out, {"nodeviewconftab", "Name", "Options", "Disks", "mail", "web", "add_nodeview.png"}))
        << out;
    // "[Delete]" carries the view of its row's "[Edit]".
    EXPECT_TRUE(inOrder(out, {"path=1.2.2.6.2&amp;node=1.30&amp;nodeview=1.51", "[Edit]",
                              "path=1.2.2.6.3&amp;node=1.30&amp;nodeview=1.51", "[Delete]"}))
        << out;
    // The add link is sub page 1 and needs only the node; 2 edits and 3 deletes, and both name a
    // view as well.
    EXPECT_TRUE(has(out, "path=1.2.2.6.1&amp;node=1.30")) << out;
    EXPECT_FALSE(has(out, "No NodeViews created yet"));
}

TEST_F(NodeViewConfig, ANodeWithoutViewsSaysSo) {
    answer(O("Node", "1.30"));
    const std::string out = tab("path=1.2.2.6&node=1.30");
    EXPECT_TRUE(inOrder(out, {"No NodeViews created yet", "Add NodeView"})) << out;
    // Without views the table is left out along with its heading.
    EXPECT_FALSE(has(out, "Options")) << out;
}

TEST_F(NodeViewConfig, TheCreatePageNeedsExactlyOneTemplate) {
    // One template is the only good number, so the cases lie on either side of it. They end in
    // different exceptions, and each handler checks that it was reached by its own case.
    for (int templates : {0, 2}) {
        O node("Node", "1.30");
        for (int i = 0; i < templates; ++i) node.child(O("NodeView", "1.3" + std::to_string(i)));
        answer(std::move(node));
        try {
            tab("path=1.2.2.6.1&node=1.30");
            ADD_FAILURE() << templates;
        } catch (const errors::resultnotfound&) {
            // None is a node this login may not change: the not-allowed
            // page.
            EXPECT_EQ(templates, 0);
        } catch (const error::EFatal& e) {
            // Two templates leave open which one to create from, which is treated as an internal
            // error with a fixed text.
            EXPECT_EQ(templates, 2);
            EXPECT_EQ(e.message(), "Wrong number of children to node innode_create_nodeview");
        }
    }
    const auto sent = selects();
    // The log is kept over both rounds: one query each, and no second one after the bad answer.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].pattern, pattern(". > NodeView#!"));
}

TEST_F(NodeViewConfig, IdsAreCheckedBeforeAnythingIsSent) {
    // In turn: a node with a quote, which %22 decodes to, an empty node, a nodeview with a stray
    // brace, and a nodeview that is missing. An absent parameter is refused just like a malformed
    // one.
    for (const char* query : {"path=1.2.2.6&node=1.30%22",
                              "path=1.2.2.6.1&node=", "path=1.2.2.6.2&node=1.30&nodeview=1.5}",
                              "path=1.2.2.6.3&node=1.30"}) {
        EXPECT_THROW(tab(query), error::EParseError) << query;
    }
    // The exception alone would not show this: the check has to come before the query, not after
    // its answer.
    EXPECT_TRUE(selects().empty());
}

TEST_F(NodeViewConfig, AnUnknownSubPageIsTheInterfaceError) {
    // The page is written to stdout before the process exits, so the child process sends stdout to
    // /dev/null to keep it out of the test output. If that fails, abort ends the child by a
    // signal, which cannot be mistaken for the expected exit code 1.
    EXPECT_EXIT(
        {
            if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
            nodeviews::node_nodeviews(cgi::pagepath::fromQuery("path=1.2.2.6.4&node=1.30"));
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace
