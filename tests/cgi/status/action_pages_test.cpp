// The node's agent actions, their execution and the comment pop-up,
// against a scripted server: what each page asks and sends, what it shows
// of the answers.
#include "cgi/status/action_pages.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/runtime.h"
#include "cgi/sitemap.h"
#include "cgi/style.h"
#include "cgi/widgets/lazy.h"
#include "cgi/widgets/page.h"
#include "common/errors.h"
#include "protocol/messages_query.h"
#include "tests/cgi/markup_text.h"
#include "tests/cgi/memory_peer.h"
#include "tests/cgi/object_builder.h"

namespace {

using test::O;

using cgitest::has;
using cgitest::count;
using cgitest::render;

// The server's replies are scripted before the page runs. Each test queues them in the order in
// which the page will send its requests, then reads back what was sent.
class ActionPages : public ::testing::Test {
  protected:
    // Session, user, style, refresh and write grant live outside the fixture, so each test sets
    // them to a known start. The refresh of 60 makes it visible when a page turns it off, and
    // writes begin refused, so a test that expects an update has to grant them itself.
    void SetUp() override {
        cgi::setKeptParameterHook(cgi::sitemap_keep_parameters);
        cgi::presetStyle(cgi::kNormalStyle);
        cgi::setRequestSession(peer.session.get());
        cgi::setCurrentUser(nullptr, nullptr);
        cgi::thePage.setRefresh(60, "");
        comquery::grantWrites(false);
    }
    // The session belongs to peer, which is destroyed after this runs. The global pointer is
    // cleared first so that it does not outlive the session, and a grant given in a test ends with
    // that test.
    void TearDown() override {
        comquery::grantWrites(false);
        cgi::setRequestSession(nullptr);
    }
    // Queues a select's reply with one root object. Taking the next serial ties the reply to the
    // next request, so a reply too many or out of order shifts the ones after it.
    void answer(O&& root) {
        auto* response = new protocol::SelectResp;
        response->objects.emplace_back(root.take());
        peer.answer(serial++, response);
    }
    // For replies that are not selects, such as an update's or an error. It shares the counter
    // with answer(), so both kinds can be mixed in the order of the requests.
    void answerBody(protocol::BerValue* body) { peer.answer(serial++, body); }

    test::MemoryPeer peer;
    int32_t serial = 0;
};

// An agent action is a Check in the object tree. fire says that it has already been marked and
// waits for the agent.
O action(const std::string& id, const std::string& label, bool fire) {
    O a("Check", id);
    a.text("treeLabel", label).boolean("fire", fire);
    return a;
}

// Builds node, agent group, action group and actions, the shape the page expects when both counts
// are one. The actions are moved into the first action group and can be placed only once, so the
// tests that ask for a second group pass none.
O nodeWithActions(std::vector<O> actions, int agentGroups = 1, int actionGroups = 1) {
    O node("Node", "1.30");
    node.text("treeLabel", "web01");
    for (int g = 0; g < agentGroups; ++g) {
        O agent("CheckGroup", "1.31." + std::to_string(g));
        for (int a = 0; a < actionGroups; ++a) {
            O group("CheckGroup", "1.32." + std::to_string(a));
            if (a == 0)
                for (O& each : actions) group.child(std::move(each));
            agent.child(std::move(group));
        }
        node.child(std::move(agent));
    }
    return node;
}

TEST_F(ActionPages, NodeActionsLinkOnlyTheActionsNotPending) {
    std::vector<O> actions;
    actions.push_back(action("1.40", "restart", false));
    actions.push_back(action("1.41", "flush <cache>", true));
    actions.push_back(action("1.42", "rotate", false));
    answer(nodeWithActions(std::move(actions)));
    const cgi::pagepath current = cgi::pagepath::fromQuery("path=1.1.10&node=1.30");
    const std::string out = render(cgi::status::node_actions(current));

    const auto* select = peer.sentBody<protocol::SelectReq>();
    ASSERT_NE(select, nullptr);
    EXPECT_EQ(select->rootIds.front(), "1.30");
    EXPECT_TRUE(has(out, "Actions on web01:")) << out;
    EXPECT_TRUE(has(out, ">Name<") && has(out, ">Options<")) << out;
    // The pending action 1.41 keeps its row and its [Execute] text but gets no link: three texts
    // stand against the two links counted next.
    EXPECT_EQ(count(out, "[Execute]"), 3) << out;
    EXPECT_EQ(count(out, "path=1.1.10.1&amp;action="), 2) << out;
    EXPECT_TRUE(has(out, "action=1.40")) << out;
    EXPECT_TRUE(has(out, "action=1.42")) << out;
    EXPECT_FALSE(has(out, "action=1.41")) << out;
    EXPECT_TRUE(has(out, "999999")) << out;
    // Labels come from the server and are written as text, so the angle brackets must arrive
    // escaped.
    EXPECT_TRUE(has(out, "flush &lt;cache&gt;")) << out;
}

TEST_F(ActionPages, NodeActionsRefuseAMisshapenTree) {
    answer(nodeWithActions({}, 2, 1));
    const cgi::pagepath current = cgi::pagepath::fromQuery("path=1.1.10&node=1.30");
    // A try block instead of EXPECT_THROW, because the text is compared as well. ADD_FAILURE does
    // not throw, so the handler below cannot swallow it.
    try {
        cgi::status::node_actions(current);
        ADD_FAILURE() << "two agent groups accepted";
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.text(), "Node has more than one child in node_actions");
    }
    answer(nodeWithActions({}, 1, 2));
    try {
        cgi::status::node_actions(current);
        ADD_FAILURE() << "two action groups accepted";
    } catch (const error::EFatal& e) {
        // The message names the class of the object with too many children. Here that is the
        // agent's CheckGroup, while in the first case it was the Node.
        EXPECT_EQ(e.text(), "CheckGroup has more than one child in node_actions");
    }
    // A node without an action group shows the empty table.
    O bare("Node", "1.30");
    bare.text("treeLabel", "web01");
    answer(std::move(bare));
    // No child at all is not an error, unlike two: the page comes back without a row to execute.
    EXPECT_FALSE(has(render(cgi::status::node_actions(current)), "[Execute]"));
}

TEST_F(ActionPages, ExecutionAsksFirstThenMarksTheAction) {
    // The confirmation quotes the label; OK leads one element deeper,
    // Cancel back to the list; nothing is written.
    answer(action("1.40", "restart \"web\"", false));
    // This path has four elements, the number handed to the page, and the page asks. The run below
    // adds a fifth element to the same call, and that is what makes it act.
    const cgi::pagepath confirm = cgi::pagepath::fromQuery("path=1.1.10.1&node=1.30&action=1.40");
    std::string out = render(cgi::status::execute_agent_action_page(confirm, 4));
    EXPECT_TRUE(has(out, "Execute action?")) << out;
    EXPECT_TRUE(has(out, "Are you sure you wish to execute the AgentAction called "
                         "&quot;restart &quot;web&quot;&quot;?"))
        << out;
    EXPECT_TRUE(has(out, "path=1.1.10.1.1")) << out;
    // SetUp left the refresh at 60, so the -1 was set by the page that asks the question.
    EXPECT_EQ(cgi::thePage.refresh(), -1);
    // Reading the sent messages also empties the record. Without this the select of the question
    // would be counted with the two messages of the run below.
    peer.sent();

    // Executed: the one update of executeAction to the null of type 9.
    comquery::grantWrites(true);
    O versioned = action("1.40", "restart", false);
    versioned.version("7.1");
    // The page reads the action before it updates it, so the select's reply is queued ahead of the
    // update's.
    answer(std::move(versioned));
    auto* updated = new protocol::UpdateResp;
    updated->newVersion = "7.2";
    answerBody(updated);
    const cgi::pagepath run = cgi::pagepath::fromQuery("path=1.1.10.1.1&node=1.30&action=1.40");
    out = render(cgi::status::execute_agent_action_page(run, 4));
    EXPECT_TRUE(has(out, "Execution of AgentAction")) << out;
    EXPECT_TRUE(has(out, "Kelvun will execute the AgentAction the next time the agent checks in."));
    EXPECT_TRUE(has(out, "path=1.1.10&amp;node=1.30")) << out;
    const auto messages = peer.sent();
    ASSERT_EQ(messages.size(), 2u);
    // The update travels inside a request envelope, so the envelope is unpacked before its body
    // can be looked at. The message at index 0 is the read.
    const auto* request = dynamic_cast<const protocol::Request*>(messages[1].get());
    ASSERT_NE(request, nullptr);
    const auto* update = dynamic_cast<const protocol::UpdateReq*>(request->req.get());
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->id, "1.40");
    // The update carries the version that the read returned, 7.1, and not the 7.2 that the server
    // answers with afterwards.
    EXPECT_EQ(update->version, "7.1");
    // Exactly one property, so that marking the action changes nothing else on it.
    ASSERT_EQ(update->properties.size(), 1u);
    EXPECT_EQ(update->properties.front()->name, "executeAction");
    EXPECT_EQ(update->properties.front()->type, 9u);

    // Refused: the server's reason in the error box.
    answer(action("1.40", "restart", false));
    // The write grant from above still holds, so this time it is the server that says no. The
    // expected text is taken from the error table by code and not spelled out.
    auto* refused = new protocol::ErrorResp;
    refused->code = 15;
    answerBody(refused);
    out = render(cgi::status::execute_agent_action_page(run, 4));
    EXPECT_TRUE(has(out, "Execution of AgentAction failed!")) << out;
    EXPECT_TRUE(has(out, "Operation failed: " + tql::errorString(15))) << out;
}

TEST_F(ActionPages, ExecutionWithoutTheFormTokenSendsNoUpdate) {
    answer(action("1.40", "restart", false));
    const cgi::pagepath run = cgi::pagepath::fromQuery("path=1.1.10.1.1&node=1.30&action=1.40");
    // The grant is checked between the read and the update, so one reply is enough and the page
    // throws before it needs another.
    EXPECT_THROW(cgi::status::execute_agent_action_page(run, 4), error::EFatal);
    const auto messages = peer.sent();
    ASSERT_EQ(messages.size(), 1u);  // the read alone
    // Decoded, these ids carry a quote, a bar or a closing brace, or are empty. They have to be
    // refused before the first request, which is why no reply is queued for them.
    for (const char* forged : {"1.40%22", "1%7C2", "1.40%7D", ""}) {
        const cgi::pagepath bad =
            cgi::pagepath::fromQuery(std::string("path=1.1.10.1&action=") + forged);
        EXPECT_ANY_THROW(cgi::status::execute_agent_action_page(bad, 4)) << forged;
        EXPECT_TRUE(peer.sent().empty()) << forged;
    }
}

// The select of the pop-up runs from the session's domain 1.2 down to the
// object; the reply is the one chain.
O chain(O&& target, bool check) {
    // The tree is put together from the inside out, because a child is moved into its parent and
    // must be complete by then. With check set the target hangs in the plan of a check, otherwise
    // directly below the node.
    O node("Node", "1.30");
    node.text("longLabel", "web01");
    if (check) {
        O group("CheckGroup", "1.31");
        O c("Check", "1.33");
        c.text("longLabel", "disk /var");
        O plan("Plan", "1.34");
        plan.child(std::move(target));
        c.child(std::move(plan));
        group.child(std::move(c));
        node.child(std::move(group));
    } else {
        node.child(std::move(target));
    }
    O domain("Domain", "1.2");
    domain.text("longLabel", "Main").text("name", "main");
    domain.child(std::move(node));
    return domain;
}

std::string popup(ActionPages& t, const char* obj) {
    (void)t;
    // The pop-up hands over its content by throwing ReplaceContent, so a normal return is the
    // failure. Deferred widgets are realized before rendering, so that the markup holds their
    // final text.
    try {
        cgi::status::comment_popup(cgi::pagepath::fromQuery(std::string("path=1.1.9&obj=") + obj));
    } catch (const cgi::ReplaceContent& replaced) {
        EXPECT_EQ(replaced.bodyClass, "comment");
        EXPECT_TRUE(replaced.title.empty());
        lazy::realizeAll();
        return render(replaced.widget);
    }
    ADD_FAILURE() << "the pop-up did not replace the answer";
    return "";
}

TEST_F(ActionPages, CommentPopupHeadingsAndDowntimeLines) {
    // A domain's comment: its label alone.
    O domain("Domain", "1.2");
    domain.text("longLabel", "Main").text("name", "main").text("comment", "**maintained**");
    answer(std::move(domain));
    std::string out = popup(*this, "1.2");
    EXPECT_TRUE(has(out, "Main")) << out;
    // The domain's reply has no endTime, so the heading must come without a downtime line.
    EXPECT_FALSE(has(out, "Down until")) << out;
    const auto* select = peer.sentBody<protocol::SelectReq>();
    ASSERT_NE(select, nullptr);
    EXPECT_EQ(select->rootIds.front(), "1.2");

    // An event of a check's plan: check " on " node, then who set it.
    O event("ExpectedEvent", "1.35");
    // The end is set relative to the request's own time, an hour later, so the test does not
    // depend on the clock. A null user needs no lookup, so no second reply follows.
    event.text("comment", "patching").time("endTime", cgi::requestTime() + 3600).null("user", 7);
    answer(chain(std::move(event), true));
    out = popup(*this, "1.35");
    EXPECT_TRUE(has(out, "disk /var on web01")) << out;
    EXPECT_TRUE(has(out, "Down until ")) << out;
    EXPECT_TRUE(has(out, " by Unknown")) << out;
    // The search for " by Unknown" would also match "Unknown/deleted user"; this line tells the
    // two cases apart.
    EXPECT_FALSE(has(out, "Unknown/deleted")) << out;
    EXPECT_TRUE(has(out, "patching")) << out;
    peer.sent();

    // A user that was deleted meanwhile: the fallback.
    O deleted("UnexpectedEvent", "1.36");
    // A user given by reference has to be asked for by id, so this event needs a second reply for
    // the label.
    deleted.text("comment", "c").time("endTime", cgi::requestTime() + 60).ref("user", "1.9");
    answer(chain(std::move(deleted), false));
    answer(O("Node", "1.1"));  // the user's label: not there
    out = popup(*this, "1.36");
    EXPECT_TRUE(has(out, "web01")) << out;
    EXPECT_TRUE(has(out, " by Unknown/deleted user")) << out;

    // And one that is there.
    O named("UnexpectedEvent", "1.37");
    named.text("comment", "c").time("endTime", cgi::requestTime() + 60).ref("user", "1.9");
    answer(chain(std::move(named), false));
    O user("User", "1.9");
    user.text("longLabel", "Ada <admin>");
    answer(std::move(user));
    out = popup(*this, "1.37");
    // The user's label goes through the same escaping as other text from the server.
    EXPECT_TRUE(has(out, " by Ada &lt;admin&gt;")) << out;
}

TEST_F(ActionPages, CommentPopupOfAForgedIdAsksNothing) {
    for (const char* forged : {"", "1%22", "1%7D%7C.", "1.2%7C3"}) {
        // The type matters: a pop-up that went through would leave with ReplaceContent, which is
        // also thrown. The parse error shows that the id was refused, and the empty record below
        // that this happened before a select went out.
        EXPECT_THROW(cgi::status::comment_popup(
                         cgi::pagepath::fromQuery(std::string("path=1.1.9&obj=") + forged)),
                     error::EParseError)
            << forged;
        EXPECT_TRUE(peer.sent().empty()) << forged;
    }
}

}  // namespace
