// The actions page of a check, plain below the node pages and boxed below
// the box view display.
#include "cgi/admin/check_actions.h"

#include <gtest/gtest.h>

#include "cgi/result_object.h"
#include "cgi/runtime.h"
#include "common/errors.h"
#include "tests/cgi/admin/page_fixture.h"

namespace {

using statustest::count;
using statustest::has;
using statustest::inOrder;
using test::O;

// Renders the actions page from queued answers, then checks the HTML and the selects it sent. A
// test sets the user and queues its answers before it calls the page. They are queued in the order
// the page asks: first the check with its connections, then the actions these point to.
class CheckActions : public admintest::PageTest {
  protected:
    void setUser(bool capAction) {
        O u("User", "1.3");
        u.text("name", "ann").boolean("capAction", capAction);
        user_ = std::make_unique<tqlquery::Object>(u.message());
        cgi::setCurrentUser(user_.get(), nullptr);
    }
    // The connections carry the orders 20, 5 and 10, so sorting by order gives 1.40.2, 1.40.3,
    // 1.40.1, which differs from the order they are added in. Of the three actions only two are
    // answered.
    void answerCheck() {
        O check("Check", "1.40");
        check.text("longLabel", "HTTP on web01");
        auto link = [](const std::string& id, uint32_t order, const std::string& action) {
            O c("ActionConnection", id);
            c.unsignedValue("order", order).text("comment", "note " + id);
            if (action.empty()) {
                c.null("actionId", 7);
            } else {
                c.ref("actionId", action);
            }
            return c;
        };
        check.child(link("1.40.1", 20, "1.50"))
            .child(link("1.40.2", 5, "1.51"))
            .child(link("1.40.3", 10, "1.59"));
        answer(std::move(check));
        std::vector<O> actions;
        O fine("Check", "1.50");
        fine.text("treeLabel", "Restart web").boolean("fire", false);
        O pending("Check", "1.51");
        pending.text("treeLabel", "Flush cache").boolean("fire", true);
        actions.push_back(std::move(fine));
        actions.push_back(std::move(pending));
        answer(std::move(actions));  // 1.59 is gone
    }
    // Owns the user whose raw pointer setUser() hands to cgi::setCurrentUser(); it lives until the
    // fixture goes or setUser() runs again.
    std::unique_ptr<tqlquery::Object> user_;
};

TEST_F(CheckActions, ListsByOrderWithExecuteLinksForUsersWhoMayStartActions) {
    setUser(true);
    answerCheck();
    const cgi::pagepath page = cgi::pagepath::fromQuery("path=1.1.1.20&node=1.30&check=1.40");
    const std::string out = render(admin::check_actions_page(page, 4, false));
    const auto sent = selects();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].pattern,
              pattern(".[longLabel] > ActionConnection[actionId, order, comment]"));
    // One select fetches all the actions, with the ids in connection order and not in the sorted
    // order of the rows.
    EXPECT_EQ(sent[1].roots, (std::vector<std::string>{"1.50", "1.51", "1.59"}));
    EXPECT_TRUE(inOrder(
        out, {"#", "Action name", "Comment", "Options", "Flush cache", "note 1.40.2", "[Execute]",
              "Deleted action", "note 1.40.3", "[Execute]", "Restart web", "note 1.40.1",
              "path=1.1.1.20.1&amp;action=1.50", "[Execute]", "path=1.1.1&amp;node=1.30", "Back"}))
        << out;
    EXPECT_EQ(count(out, "color=\"#999999\""), 2) << out;  // the pending and the deleted one
    EXPECT_FALSE(has(out, "Actions for")) << out;
}

TEST_F(CheckActions, WithoutTheRightThereIsNoExecuteAndBoxedItHasATitle) {
    setUser(false);
    answerCheck();
    const cgi::pagepath page = cgi::pagepath::fromQuery("path=1.3.4.20&view=1.10&check=1.40");
    const std::string out = render(admin::check_actions_page(page, 4, true));
    EXPECT_FALSE(has(out, "[Execute]")) << out;
    EXPECT_TRUE(has(out, "Actions for HTTP on web01")) << out;
    EXPECT_TRUE(has(out, "class=\"undershaded uslb\"")) << out;
}

TEST_F(CheckActions, DeeperPathsAskBeforeExecuting) {
    setUser(true);
    O action("Check", "1.50");
    action.text("treeLabel", "Restart web");
    // Only the action is queued: the confirmation needs its label but not the check's connections.
    answer(std::move(action));
    const cgi::pagepath page =
        cgi::pagepath::fromQuery("path=1.1.1.20.1&node=1.30&check=1.40&action=1.50");
    const std::string out = render(admin::check_actions_page(page, 4, false));
    EXPECT_TRUE(has(out,
                    "Are you sure you wish to execute the AgentAction called "
                    "&quot;Restart web&quot;?"))
        << out;
    // A last path part of 7 is no known step. EXPECT_EXIT runs the call in a child process, so the
    // exit does not end the test run.
    EXPECT_EXIT((void)admin::check_actions_page(
                    cgi::pagepath::fromQuery("path=1.1.1.20.7&check=1.40&action=1.50"), 4, false),
                ::testing::ExitedWithCode(1), "");
}

TEST_F(CheckActions, AMalformedCheckSendsNothing) {
    // The value decodes to 1"}|x, which is no object id, so parsing has to throw before a select
    // is built from it.
    const cgi::pagepath page = cgi::pagepath::fromQuery("path=1.1.1.20&check=1%22%7D%7Cx");
    EXPECT_THROW((void)admin::check_actions_page(page, 4, false), error::EParseError);
    EXPECT_TRUE(selects().empty());
}

}  // namespace
