// The pages that act on the objects ticked in a node's list: the
// confirmations of acknowledging and resetting, the acknowledgement and
// resets themselves with the user's alert-path usages, and the downtime
// editor's entry, against a scripted server. The user is 1.3; L is 1.1.3.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/editor/requests.h"
#include "cgi/metainfo.h"
#include "cgi/request.h"
#include "cgi/runtime.h"
#include "cgi/sitemap.h"
#include "cgi/status/action_pages.h"
#include "cgi/style.h"
#include "cgi/widgets/page.h"
#include "common/errors.h"
#include "common/form_text.h"
#include "protocol/messages_query.h"
#include "tests/cgi/markup_text.h"
#include "tests/cgi/memory_peer.h"
#include "tests/cgi/object_builder.h"
#include "tests/cgi/pattern_dump.h"

namespace {

using test::O;

using cgitest::has;
using cgitest::render;

// Runs the page functions and checks both what they show and what they send. A test queues the
// server's answers first, calls the page, then reads back the recorded requests; answers carry
// consecutive serial numbers, so they must be queued in the order in which the page will ask. Form
// fields, the write grant, the session and the current user are globals that the fixture resets
// around each test. A page ends in markup, in a thrown NewPage for a switch, or in a thrown error,
// and the tests tell these apart.
std::string link(const cgi::pagepath& path) { return cgi::pageLink(path, false); }

class SelectionActions : public ::testing::Test {
  protected:
    void SetUp() override {
        cgi::setKeptParameterHook(cgi::sitemap_keep_parameters);
        cgi::presetStyle(cgi::kNormalStyle);
        cgi::setRequestSession(peer.session.get());
        cgi::setCurrentUser(nullptr, nullptr);
        // Starting from 60 makes the later checks for -1 meaningful: they pass only if the page
        // itself switched the refresh off.
        cgi::thePage.setRefresh(60, "");
        cgi::formFields().clear();
        // Writes start out refused. A test that expects calls or erases to go out has to grant
        // them itself.
        comquery::grantWrites(false);
    }
    // The global session pointer refers to an object held by the peer member, so it is cleared
    // here, before the fixture and its peer are destroyed. The fields and the grant outlive a test
    // too and would otherwise leak into the next one.
    void TearDown() override {
        cgi::formFields().clear();
        comquery::grantWrites(false);
        cgi::setRequestSession(nullptr);
    }
    // Adds a value beside earlier ones of the same name instead of replacing them, which is how
    // several ticked ids are posted. The pages see them in posting order, repeats included.
    void post(const std::string& name, const std::string& value) {
        cgi::formFields().emplace(name, value);
    }
    // The builders are moved in and their messages taken out, so a test builds a fresh O for each
    // answer, even for the same node. An empty vector gives a normal reply without objects, not an
    // error.
    void answer(std::vector<O> roots) {
        auto* response = new protocol::SelectResp;
        for (O& root : roots) response->objects.emplace_back(root.take());
        peer.answer(serial++, response);
    }
    void answer(O&& root) {
        std::vector<O> roots;
        // An initializer list would copy its elements, so the builder is moved into the vector
        // instead.
        roots.push_back(std::move(root));
        answer(std::move(roots));
    }
    // A call's answer listing the objects that failed.
    void answerCall(const std::vector<std::string>& failed, int32_t code = 0) {
        // A nonzero code turns the whole reply into an ErrorResp and the failed list is ignored.
        // Either way exactly one serial number is used, so the answers queued after it keep their
        // places.
        if (code != 0) {
            auto* refused = new protocol::ErrorResp;
            refused->code = code;
            peer.answer(serial++, refused);
            return;
        }
        auto* response = new protocol::CallResp;
        for (const std::string& id : failed) response->objects.emplace_back(O("Check", id).take());
        peer.answer(serial++, response);
    }
    // Each erase is answered on its own, so a test queues one of these for every usage it expects
    // to be erased.
    void answerDelete() {
        peer.answer(serial++, new protocol::EraseResp);
    }
    // Takes the messages recorded since the last time they were taken, so a second call in a test
    // sees only newer ones. The result holds raw pointers into the messages member, and the next
    // call makes them dangle. A message that is not a Request becomes nullptr, which keeps
    // positions equal to the order of sending.
    std::vector<const protocol::BerValue*> bodies() {
        messages = peer.sent();
        std::vector<const protocol::BerValue*> out;
        for (const auto& m : messages) {
            const auto* request = dynamic_cast<const protocol::Request*>(m.get());
            out.push_back(request ? request->req.get() : nullptr);
        }
        return out;
    }
    // The cast gives nullptr for another request type and also for a null body, so tests can both
    // assert on the result and use it to sort mixed requests.
    template <class T>
    static const T* as(const protocol::BerValue* body) {
        return dynamic_cast<const T*>(body);
    }
    static cgi::pagepath at(const std::string& query) { return cgi::pagepath::fromQuery(query); }

    test::MemoryPeer peer;
    // Runs on through the whole test, also across several page calls. If a page leaves a request
    // unanswered, the test has to move this past it by hand.
    int32_t serial = 0;
    std::vector<std::unique_ptr<protocol::BerValue>> messages;
};

// A check with strategy value 0, which the reset confirmation shows as not enabled; the test that
// needs a resettable check builds one with value 1. No acknowledgement property is set, so a test
// adds those it needs.
O check(const std::string& id, const std::string& label) {
    O c("Check", id);
    c.text("longLabel", label).enumeration("alertStrategy", 0x1000c, 0u);
    return c;
}

// ---- The confirmation page L.2 ----

TEST_F(SelectionActions, AcknowledgeConfirmationCountsTicksAndOffersOnlyEnabledAlerts) {
    // 1.41 is ticked twice and the query adds 1.42, which makes four references to three objects.
    // The page neither merges the repeat nor sorts: it asks for 1.41, 1.40, 1.41, 1.42 and says 4
    // alerts.
    post("ids", "1.41");
    post("ids", "1.40");
    post("ids", "1.41");
    post("ack_sel", "Acknowledge");
    O never = check("1.40", "never acked");
    // The property is present but null, which must read as Never and still leave the alert open to
    // acknowledging.
    never.boolean("acknowledgeAlerts", true).null("lastAcknowledge", 5);
    O before = check("1.41", "acked <before>");
    // 120 seconds before the request's own time, so the page has to say 2 minutes ago however long
    // the test takes.
    before.boolean("acknowledgeAlerts", true).time("lastAcknowledge", cgi::requestTime() - 120);
    O off = check("1.42", "acks off");
    // The old time must not matter here: with acknowledging switched off the row offers no
    // reference.
    off.boolean("acknowledgeAlerts", false).time("lastAcknowledge", 1000);
    O unused = check("1.43", "no ack property");
    std::vector<O> roots;
    roots.push_back(std::move(never));
    roots.push_back(std::move(before));
    roots.push_back(std::move(off));
    // 1.43 was not among the requested ids. It gets a row all the same, because the rows follow
    // the objects in the reply.
    roots.push_back(std::move(unused));
    answer(std::move(roots));
    const std::string out = render(cgi::status::ack_reset_downtime_page(
        at("path=1.1.3.2&node=1.30&checkgroup=1.31&id=1.42"), 4));

    const auto sent = bodies();
    ASSERT_EQ(sent.size(), 1u);
    const auto* select = as<protocol::SelectReq>(sent[0]);
    ASSERT_NE(select, nullptr);
    EXPECT_EQ(std::vector<std::string>(select->rootIds.begin(), select->rootIds.end()),
              (std::vector<std::string>{"1.41", "1.40", "1.41", "1.42"}));
    EXPECT_EQ(test::dumpPattern(*select->pattern),
              ".[longLabel,alertStrategy,acknowledgeAlerts,lastAcknowledge]");

    EXPECT_TRUE(has(out, "Acknowledge alert")) << out;
    EXPECT_TRUE(has(out, "Are you sure that you want to acknowledge 4 alerts?")) << out;
    for (const char* header : {">Name<", ">Last acknowledged<", ">at<", "Comment:"}) {
        EXPECT_TRUE(has(out, header)) << header << out;
    }
    // An offered row carries id and version joined by a comma, the form the acting pages expect
    // back in their ids fields. The test sets no version, so the v comes from the builder.
    EXPECT_TRUE(has(out, "value=\"1.40,v\" name=\"ids\"")) << out;
    EXPECT_TRUE(has(out, "value=\"1.41,v\" name=\"ids\"")) << out;
    EXPECT_FALSE(has(out, "1.42,v")) << out;
    EXPECT_FALSE(has(out, "1.43,v")) << out;
    EXPECT_TRUE(has(out, ">Never<")) << out;
    EXPECT_TRUE(has(out, "2 minutes ago")) << out;
    // A zero byte in the markup would show that a terminator or an unfilled buffer had been
    // written out with the text.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\0'), 0);
    // "Acknowledge not enabled" for acks off and for the object without
    // the property.
    size_t n = 0;
    // Counts the occurrences by restarting the search one character after each hit. Two are
    // expected, for 1.42 and 1.43; a third would mean that an enabled alert had lost its offer.
    for (size_t p = out.find("Acknowledge not enabled"); p != std::string::npos;
         p = out.find("Acknowledge not enabled", p + 1))
        ++n;
    EXPECT_EQ(n, 2u) << out;
    EXPECT_TRUE(has(out, "acked &lt;before&gt;")) << out;
    EXPECT_TRUE(has(out, "name=\"comment\"") && has(out, "cols=\"60\"")) << out;
    EXPECT_TRUE(has(out, "action=\"index.cgi?path=1.1.3.2.1&amp;")) << out;
    EXPECT_EQ(cgi::thePage.refresh(), -1);
}

TEST_F(SelectionActions, TheButtonsAndFuncDecideInTheirOrder) {
    // The buttons are posted as form fields, while func goes into the query. The expected text is
    // looked for in whichever result the page gives.
    struct Case {
        std::vector<std::string> buttons;
        std::string func;
        std::string expect;  // a text of the page, or the switch's path
    };
    // With both buttons posted acknowledging wins, although reset_sel is listed first. Names
    // ending in .x and .y are what a browser sends for an image button, and they count as the
    // button itself. In the downtime link each id has a space before it, written as a plus, while
    // the graphs link joins the ids with an escaped comma.
    const Case cases[] = {
        {{"ack_sel"}, "", "Acknowledge alert"},
        {{"ack_sel.x", "ack_sel.y"}, "", "Acknowledge alert"},
        {{"reset_sel", "ack_sel"}, "", "Acknowledge alert"},
        {{"reset_sel"}, "", "Reset scores"},
        {{}, "reset", "Reset scores"},
        {{}, "ack", "Acknowledge alert"},
        {{"down_sel"}, "", "index.cgi?path=1.1.3.2.3&ids=+1.41+1.40&node=1.30"},
        {{}, "downtime", "index.cgi?path=1.1.3.2.3&ids=+1.41+1.40&node=1.30"},
        {{"show_graphs"}, "", "index.cgi?path=1.1.3.1&checks=1.41%2C1.40&node=1.30"},
        // Opened without one of its buttons: the page's own box.
        {{}, "graphs", "No action chosen"},
        {{"delete_sel"}, "", "No action chosen"},
    };
    for (const Case& c : cases) {
        cgi::formFields().clear();
        post("ids", "1.41");
        post("ids", "1.40");
        for (const std::string& b : c.buttons) post(b, "1");
        std::vector<O> roots;
        // The reply lists 1.40 first, but the expected links keep the posting order, 1.41 and then
        // 1.40.
        roots.push_back(check("1.40", "a"));
        roots.push_back(check("1.41", "b"));
        answer(std::move(roots));
        std::string query = "path=1.1.3.2&node=1.30";
        if (!c.func.empty()) query += "&func=" + c.func;
        // Markup, the address of a switch and an error's text all end up in one string, so one
        // check serves every case and a wrong outcome is printed when it fails.
        std::string got;
        try {
            got = render(cgi::status::ack_reset_downtime_page(at(query), 4));
        } catch (const cgi::NewPage& page) {
            got = link(page.path);
        } catch (const error::EFatal& e) {
            got = e.text();
        }
        EXPECT_TRUE(has(got, c.expect)) << c.func << " " << c.expect << "\n" << got;
        // Discards this case's requests so that they do not pile up in the peer for the next one.
        peer.sent();
    }
}

// An address typed or kept, without a button, and Show Graphs with nothing
// ticked are said in the page's box, with its way back to the list.
TEST_F(SelectionActions, NoButtonOrNothingToShowIsSaidInTheBox) {
    const struct {
        const char* button;
        const char* title;
        const char* text;
    } cases[] = {
        {nullptr, "No action chosen", "It was opened without one, so nothing was done."},
        {"show_graphs", "No checks selected",
         "Nothing was ticked: tick the checks whose graphs you want to see, then press Show "
         "Graphs."},
    };
    for (const auto& c : cases) {
        cgi::formFields().clear();
        // A null button posts nothing at all, which is the case of an address opened directly.
        if (c.button != nullptr) post(c.button, "1");
        answer(std::vector<O>{});
        const std::string out =
            render(cgi::status::ack_reset_downtime_page(at("path=1.1.3.2&node=1.30"), 4));
        EXPECT_TRUE(has(out, c.title)) << out;
        EXPECT_TRUE(has(out, c.text)) << out;
        // The way back is the list page L with the node kept, so the user returns to the same
        // node's list.
        EXPECT_TRUE(has(out, "action=\"index.cgi?path=1.1.3&amp;node=1.30\"")) << out;
        peer.sent();
    }
}

TEST_F(SelectionActions, NothingTickedCountsNoneAndCarriesNoReference) {
    post("ack_sel", "1");
    answer(std::vector<O>{});
    const std::string out =
        render(cgi::status::ack_reset_downtime_page(at("path=1.1.3.2&node=1.30"), 4));
    EXPECT_TRUE(has(out, "acknowledge 0 alerts?")) << out;
    // Without a row there is no hidden ids field either, so submitting this form would pass no
    // object on to the acting page.
    EXPECT_FALSE(has(out, "name=\"ids\"")) << out;
}

TEST_F(SelectionActions, ResetConfirmationOffersOnlyScoreKeepers) {
    post("ids", "1.40");
    post("ids", "1.41");
    post("reset_sel", "1");
    O keeper("Check", "1.40");
    // Strategy value 1 is what makes this check resettable, in contrast to the 0 that check()
    // sets.
    keeper.text("longLabel", "keeper").enumeration("alertStrategy", 0x1000c, 1u);
    std::vector<O> roots;
    roots.push_back(std::move(keeper));
    roots.push_back(check("1.41", "immediate"));
    answer(std::move(roots));
    const std::string out =
        render(cgi::status::ack_reset_downtime_page(at("path=1.1.3.2&node=1.30"), 4));
    // The question counts the two ticks, not the one score that can be reset. Only 1.40 is carried
    // on to the acting page.
    EXPECT_TRUE(has(out, "Are you sure that you want to reset 2 ScoreKeeper scores?")) << out;
    EXPECT_TRUE(has(out, "value=\"1.40,v\" name=\"ids\"")) << out;
    EXPECT_FALSE(has(out, "1.41,v")) << out;
    EXPECT_TRUE(has(out, ">ScoreKeeper not enabled<")) << out;
    EXPECT_TRUE(has(out, "action=\"index.cgi?path=1.1.3.2.2&amp;")) << out;
}

// ---- Acknowledging, L.2.1 ----

TEST_F(SelectionActions, AcknowledgementSendsOneCallAndCountsTheFailuresOfItsReply) {
    comquery::grantWrites(true);
    // Each field is an id and a version split at the comma: 1.40,5.1.7 has to arrive in the call
    // as object 1.40 with version 5.1.7.
    post("ids", "1.40,5.1.7");
    post("ids", "1.41,5.1.8");
    post("ids", "1.42,5.1.9");
    post("comment", "seen <it>");
    // One of the three objects is listed as failed, so the page has to work out 3 - 1 = 2
    // successes for its text.
    answerCall({"1.41"});
    const std::string out =
        render(cgi::status::ack_reset_downtime_page(at("path=1.1.3.2.1&node=1.30"), 4));
    EXPECT_TRUE(has(out, "Alert acknowledgement error")) << out;
    EXPECT_TRUE(has(out, "The acknowledgement of 1 alerts failed, 2 other alerts were successfully "
                         "acknowledged."))
        << out;
    EXPECT_TRUE(has(out, "action=\"index.cgi?path=1.1.3&amp;node=1.30")) << out;
    EXPECT_EQ(cgi::thePage.refresh(), -1);

    const auto sent = bodies();
    ASSERT_EQ(sent.size(), 1u);
    const auto* call = as<protocol::CallReq>(sent[0]);
    ASSERT_NE(call, nullptr);
    // Acknowledging uses procedure 8 and resetting, in the tests below, procedure 9. One call
    // carries all the objects, so a partial failure shows only in the reply's list.
    EXPECT_EQ(call->procedure, 8);
    ASSERT_EQ(call->arguments.size(), 1u);
    EXPECT_EQ(call->arguments.front()->name, "comment");
    EXPECT_EQ(call->arguments.front()->type, 6u);
    EXPECT_EQ(test::dumpValue(call->arguments.front()->data.get()), "seen <it>");
    std::vector<std::string> objects;
    for (const auto& o : call->objects) {
        // The class name sent is the fixed text Foo for every object, though they are checks; id
        // and version are what tell them apart.
        EXPECT_EQ(o->className, "Foo");
        ASSERT_EQ(o->properties.size(), 1u);
        EXPECT_EQ(o->properties.front()->name, "comment");
        objects.push_back(o->id + "@" + o->version);
    }
    EXPECT_EQ(objects, (std::vector<std::string>{"1.40@5.1.7", "1.41@5.1.8", "1.42@5.1.9"}));

    // No failure listed: back to the list page.
    answerCall({});
    try {
        cgi::status::ack_reset_downtime_page(at("path=1.1.3.2.1&node=1.30"), 4);
        // Reached only if the page returns normally, since a switch leaves by exception before
        // this line.
        ADD_FAILURE() << "no switch";
    } catch (const cgi::NewPage& page) {
        EXPECT_EQ(link(page.path), "index.cgi?path=1.1.3&node=1.30");
    }
}

// ---- Resetting scores, L.2.2 and L.3 ----

O userWithPaths(const std::vector<std::string>& paths) {
    // The pages look for the user's object under this id in the reply. Its AlertPath children are
    // the paths whose usages are then searched for.
    O user("User", "1.3");
    for (const std::string& id : paths) user.child(O("AlertPath", id));
    return user;
}

// The reset call goes out before the usages are even read. The reset of a whole node works the
// other way round, erasing first and calling last, so the two need their answers queued in
// different orders.
TEST_F(SelectionActions, ResetOfTheSelectedSendsTheCallBeforeTheUsageDeletes) {
    comquery::grantWrites(true);
    post("ids", "1.40,5.1.7");
    post("ids", "1.41,5.1.8");
    post("comment", "fixed");
    // The five answers match the order of sending: the alert paths, the call, the usages and one
    // erase for each usage found.
    answer(userWithPaths({"1.3.9", "1.3.5"}));  // 0: the alert paths
    answerCall({});                              // 1: the reset
    O first("Check", "1.40");
    // Both usages belong to 1.40 and none to 1.41, so exactly two erases follow, in the order of
    // the reply.
    first.child(O("AlertPathUsage", "1.40.1")).child(O("AlertPathUsage", "1.40.2"));
    std::vector<O> usages;
    usages.push_back(O("Check", "1.41"));
    usages.push_back(std::move(first));
    answer(std::move(usages));  // 2: the usages
    answerDelete();             // 3, 4
    answerDelete();
    try {
        cgi::status::ack_reset_downtime_page(at("path=1.1.3.2.2&node=1.30"), 4);
        ADD_FAILURE() << "no switch";
    } catch (const cgi::NewPage& page) {
        EXPECT_EQ(link(page.path), "index.cgi?path=1.1.3&node=1.30");
    }
    const auto sent = bodies();
    ASSERT_EQ(sent.size(), 5u);
    const auto* paths = as<protocol::SelectReq>(sent[0]);
    ASSERT_NE(paths, nullptr);
    EXPECT_EQ(paths->rootIds.front(), "1.3");
    EXPECT_EQ(test::dumpPattern(*paths->pattern), "User>(AlertPath)");
    const auto* call = as<protocol::CallReq>(sent[1]);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->procedure, 9);
    ASSERT_EQ(call->arguments.size(), 2u);
    EXPECT_EQ(call->arguments.front()->name, "comment");
    EXPECT_EQ(call->arguments.back()->name, "recursive");
    EXPECT_EQ(call->arguments.back()->type, 1u);
    // Only the ticked checks are reset here, so recursive is false; the reset of a whole node
    // sends true.
    EXPECT_EQ(test::dumpValue(call->arguments.back()->data.get()), "false");
    ASSERT_EQ(call->objects.size(), 2u);
    EXPECT_EQ(call->objects.front()->className, "Foo");
    const auto* usageSelect = as<protocol::SelectReq>(sent[2]);
    ASSERT_NE(usageSelect, nullptr);
    EXPECT_EQ(usageSelect->rootIds.size(), 2u);
    const std::string usagePattern = test::dumpPattern(*usageSelect->pattern);
    EXPECT_TRUE(has(usagePattern, "AlertPathUsage{path")) << usagePattern;
    // Both alert paths have to be in the one usage pattern. Their order is left open, as the reply
    // listed 1.3.9 before 1.3.5.
    EXPECT_TRUE(has(usagePattern, "1.3.5") && has(usagePattern, "1.3.9")) << usagePattern;
    const auto* del1 = as<protocol::EraseReq>(sent[3]);
    const auto* del2 = as<protocol::EraseReq>(sent[4]);
    ASSERT_TRUE(del1 && del2);
    EXPECT_EQ(del1->id, "1.40.1");
    EXPECT_EQ(del2->id, "1.40.2");
}

TEST_F(SelectionActions, ResetOfTheSelectedJudgesByTheReplysObjects) {
    comquery::grantWrites(true);
    post("ids", "1.40,5.1.7");
    // A reply without the user leaves no paths to look for, so the usage query is skipped and the
    // next answer belongs to the call.
    answer(O("Node", "1.1"));  // the user's object is not in the answer: no usages
    answerCall({"1.40"});
    const std::string out =
        render(cgi::status::ack_reset_downtime_page(at("path=1.1.3.2.2&node=1.30"), 4));
    EXPECT_TRUE(has(out, "Some scores not reset")) << out;
    EXPECT_TRUE(has(out, "The resetting of some of the scores failed, other scores may have been "
                         "successfully reset."))
        << out;
    EXPECT_EQ(bodies().size(), 2u);  // paths and the call only
    EXPECT_EQ(cgi::thePage.refresh(), -1);

    // A user without alert paths: the usage query still goes, with an empty
    // list.
    answer(userWithPaths({}));
    answerCall({});
    answer(std::vector<O>{});
    EXPECT_THROW(cgi::status::ack_reset_downtime_page(at("path=1.1.3.2.2&node=1.30"), 4),
                 cgi::NewPage);
    const auto sent = bodies();
    // Counts the second run alone, because the earlier bodies() had already taken the first run's
    // two requests. The three are paths, call and usages.
    ASSERT_EQ(sent.size(), 3u);
    const auto* usageSelect = as<protocol::SelectReq>(sent[2]);
    ASSERT_NE(usageSelect, nullptr);
    EXPECT_TRUE(has(test::dumpPattern(*usageSelect->pattern), "AlertPathUsage{path"))
        << test::dumpPattern(*usageSelect->pattern);
}

TEST_F(SelectionActions, ResetOfAWholeNodeAsksThenDeletesEveryUsageBelowIt) {
    O node("Node", "1.30");
    node.text("longLabel", "web01").version("4.4");
    answer(std::move(node));
    std::string out = render(cgi::status::reset_all_scores_page(at("path=1.1.3.3&node=1.30")));
    EXPECT_TRUE(has(out, "Are you sure that you want to reset  ScoreKeeper scores for all checks on "
                         "web01?"))
        << out;
    EXPECT_TRUE(has(out, "action=\"index.cgi?path=1.1.3.3.1&amp;")) << out;
    peer.sent();

    // The second half runs the acting page, which reads the node again before it does anything, so
    // the node is scripted a second time.
    comquery::grantWrites(true);
    post("comment", "all clear");
    O again("Node", "1.30");
    again.text("longLabel", "web01").version("4.4");
    answer(std::move(again));                  // 0
    answer(userWithPaths({"1.3.5"}));          // 1
    // Usages hang on the node itself, on a check inside a group and on an accumulation inside that
    // check. The page has to walk the whole tree and not just the first level.
    O tree("Node", "1.30");                    // 2: usages at every depth
    tree.child(O("AlertPathUsage", "1.30.1"));
    O group("CheckGroup", "1.31");
    O c("Check", "1.33");
    O acc("CheckAccumulation", "1.34");
    acc.child(O("AlertPathUsage", "1.34.1"));
    c.child(O("AlertPathUsage", "1.33.1")).child(std::move(acc));
    group.child(std::move(c));
    tree.child(std::move(group));
    answer(std::move(tree));
    answerDelete();  // 3, 4, 5
    answerDelete();
    answerDelete();
    // The refusal arrives after the three erases have gone out, so the error box does not mean
    // that nothing was changed.
    answerCall({}, 15);  // 6: refused
    out = render(cgi::status::reset_all_scores_page(at("path=1.1.3.3.1&node=1.30")));
    EXPECT_TRUE(has(out, "Scores not reset")) << out;
    EXPECT_TRUE(has(out, "The resetting of scores failed.")) << out;
    EXPECT_TRUE(has(out, tql::errorString(15) + "(15)")) << out;
    EXPECT_EQ(cgi::thePage.refresh(), -1);

    const auto sent = bodies();
    ASSERT_EQ(sent.size(), 7u);
    std::vector<std::string> deleted;
    // Requests 0 to 2 are the reads of the node, the paths and the usages; 3 to 5 are the erases,
    // and 6 is the call.
    for (int i = 3; i < 6; ++i) {
        const auto* erase = as<protocol::EraseReq>(sent[i]);
        ASSERT_NE(erase, nullptr) << i;
        deleted.push_back(erase->id);
    }
    EXPECT_EQ(deleted, (std::vector<std::string>{"1.30.1", "1.33.1", "1.34.1"}));
    const auto* call = as<protocol::CallReq>(sent[6]);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->procedure, 9);
    // With recursive true, the node alone is enough as the call's object and the checks below it
    // are not listed.
    EXPECT_EQ(test::dumpValue(call->arguments.back()->data.get()), "true");
    ASSERT_EQ(call->objects.size(), 1u);
    EXPECT_EQ(call->objects.front()->id, "1.30");
    EXPECT_EQ(call->objects.front()->version, "4.4");

    // Success: back to the list.
    O third("Node", "1.30");
    third.text("longLabel", "web01");
    answer(std::move(third));
    // Again a reply without the user, so no usage query or erase comes in between and the third
    // answer is the call's.
    answer(O("Node", "1.1"));
    answerCall({});
    EXPECT_THROW(cgi::status::reset_all_scores_page(at("path=1.1.3.3.1&node=1.30")), cgi::NewPage);
}

// The server answers a reset it refuses as done: a login that may neither
// change nodes nor acknowledge, or whose domain the node lies above, is
// told in the box, and nothing is sent past the node's read.
TEST_F(SelectionActions, AResetTheServerWouldRefuseIsSaidAndNotSent) {
    // The first login has neither right and is refused without asking about the domain, so one
    // request goes out. The second has both rights, but its domain reply does not contain the
    // node, so it is refused after two.
    const struct {
        bool capNodes, capAck;
        bool inDomain;  // the server finds the node below the login's domain
    } cases[] = {{false, false, true}, {true, true, false}};
    // Writes are granted so that a refusal seen here comes from the page's own check and not from
    // a missing grant.
    comquery::grantWrites(true);
    for (const auto& c : cases) {
        O user("User", "1.3");
        user.boolean("capNodes", c.capNodes).boolean("capAck", c.capAck);
        tqlquery::Object userObject(user.message());
        cgi::setCurrentUser(&userObject, nullptr);
        // The confirmation and the acting page must both refuse, since the second can be opened
        // without passing through the first.
        for (const char* query : {"path=1.1.3.3&node=1.30", "path=1.1.3.3.1&node=1.30"}) {
            O node("Node", "1.30");
            node.text("longLabel", "web01").version("4.4");
            answer(std::move(node));
            const bool asked = c.capNodes || c.capAck;
            if (asked) {
                O domain("Domain", "1.2");
                if (c.inDomain) domain.child(O("Node", "1.30"));
                answer(std::move(domain));
            }
            const std::string out = render(cgi::status::reset_all_scores_page(at(query)));
            EXPECT_TRUE(has(out, "Scores not reset")) << query << out;
            EXPECT_TRUE(has(out, "This login may not reset the scores of web01")) << out;
            EXPECT_TRUE(has(out, "action=\"index.cgi?path=1.1.3&amp;node=1.30\"")) << out;
            EXPECT_EQ(bodies().size(), asked ? 2u : 1u) << query;
        }
        // userObject lives only for this round of the loop, so the global pointer to it is cleared
        // before it goes.
        cgi::setCurrentUser(nullptr, nullptr);
    }
}

// A match is added before its own children are searched: 1.1, then 1.1.1 inside it, then 1.3. The
// Check between them is passed over.
TEST(CollectObjectsOfClass, PreOrderDepthFirstAndNullSafe) {
    O root("Node", "1");
    O a("AlertPathUsage", "1.1");
    a.child(O("AlertPathUsage", "1.1.1"));
    root.child(std::move(a)).child(O("Check", "1.2")).child(O("AlertPathUsage", "1.3"));
    const tqlquery::Object object(root.message());
    std::vector<const tqlquery::Object*> found;
    cgi::status::collect_objects_of_class(found, &object, "AlertPathUsage");
    std::vector<std::string> ids;
    for (const auto* o : found) ids.push_back(o->id());
    EXPECT_EQ(ids, (std::vector<std::string>{"1.1", "1.1.1", "1.3"}));
    // A null root leaves the earlier results in place, so a caller can pass on an object it did
    // not find.
    cgi::status::collect_objects_of_class(found, nullptr, "AlertPathUsage");
    EXPECT_EQ(found.size(), 3u);
}

// ---- Downtime, L.2.3 ----

TEST_F(SelectionActions, DowntimeOfNothingSaysSoAndOfObjectsOpensTheEditor) {
    std::string out = render(cgi::status::ack_reset_downtime_page(at("path=1.1.3.2.3&node=1.30"), 4));
    EXPECT_TRUE(has(out, "No nodes selected for downtime!")) << out;
    EXPECT_TRUE(has(out, "You must select at least one node to set downtime for. Go back and select "
                         "one or more nodes."));
    EXPECT_TRUE(has(out, "alt=\"Back\"")) << out;
    EXPECT_TRUE(has(out, "path=1.1.3&amp;node=1.30")) << out;
    // With no ids the box is shown without asking the server anything.
    EXPECT_TRUE(peer.sent().empty());

    // The list the confirmation page wrote comes back whole.
    const std::vector<std::string> ids = {"1.41", "1.40"};
    cgi::pagepath editor = at("path=1.1.3.2.3&node=1.30");
    // The joined text has the separator before each element, as in a space, 1.41, a space, 1.40.
    // That is the form the confirmation page puts into its downtime link.
    editor.setParameter("ids", join_escaped_list(ids, ' '));
    std::vector<O> roots;
    roots.push_back(check("1.40", "a"));
    roots.push_back(check("1.41", "b"));
    answer(std::move(roots));
    // Without a layout the editor stops with an error that names CheckDowntime. The test takes
    // this as proof that the page got as far as the editor.
    answer(O("MetaInfo", "0.1"));  // the editor asks for its layouts: none here
    try {
        render(cgi::status::ack_reset_downtime_page(editor, 4));
        ADD_FAILURE() << "no layout needed";
    } catch (const error::Exception& e) {
        EXPECT_TRUE(has(e.text(), "\"CheckDowntime\"")) << e.text();
    }
    const auto sent = bodies();
    // The editor may add reads of its own, so only the first request is fixed: the objects, in the
    // order of the list.
    ASSERT_GE(sent.size(), 1u);
    const auto* select = as<protocol::SelectReq>(sent[0]);
    ASSERT_NE(select, nullptr);
    EXPECT_EQ(std::vector<std::string>(select->rootIds.begin(), select->rootIds.end()), ids);

    // A text the confirmation page never writes is the split's error.
    cgi::pagepath bad = at("path=1.1.3.2.3&node=1.30&ids=1.40");
    EXPECT_THROW(cgi::status::ack_reset_downtime_page(bad, 4), error::EParseError);
    EXPECT_TRUE(peer.sent().empty());
}

// ---- Forged requests ----

TEST_F(SelectionActions, ForgedRequestsSendNothingPastTheReads) {
    // Without the form token each acting page fails at its first write:
    // only its reads went out.
    const auto writes = [this] {
        // Counts calls, erases and updates among the requests since the last count. Taking the
        // messages this way starts each page at zero.
        size_t n = 0;
        for (const auto* body : bodies()) {
            if (as<protocol::CallReq>(body) || as<protocol::EraseReq>(body) ||
                as<protocol::UpdateReq>(body))
                ++n;
        }
        return n;
    };
    post("ids", "1.40,5.1.7");
    EXPECT_THROW(cgi::status::ack_reset_downtime_page(at("path=1.1.3.2.1&node=1.30"), 4),
                 error::EFatal);
    EXPECT_EQ(writes(), 0u);
    EXPECT_THROW(cgi::status::ack_reset_downtime_page(at("path=1.1.3.2.2&node=1.30"), 4),
                 error::EFatal);
    EXPECT_EQ(writes(), 0u);
    // The acknowledging run sent nothing, and the reset run sent only its alert-path select, which
    // took number 0. The next request is therefore number 1.
    serial = 1;  // the alert-path select above stays unanswered
    O node("Node", "1.30");
    node.text("longLabel", "web01");
    answer(std::move(node));
    answer(userWithPaths({}));
    // No usages are found, so there is nothing to erase and the first write the page tries is the
    // reset call itself.
    answer(std::vector<O>{});
    EXPECT_THROW(cgi::status::reset_all_scores_page(at("path=1.1.3.3.1&node=1.30")), error::EFatal);
    EXPECT_EQ(writes(), 0u);

    // With the token but a forged value in any id-bearing field: nothing
    // at all goes out.
    comquery::grantWrites(true);
    struct Forged {
        std::string query;
        std::string field;  // posted "ids" value, "" none
    };
    // The rows put a quote, a pipe or a closing brace into the posted ids, the id and ids
    // parameters and the node. The acting pages also refuse a plain 1.40 because its version is
    // missing, whereas the confirmation page takes ids without one.
    const std::vector<Forged> forged = {
        {"path=1.1.3.2.1&node=1.30", "1.40\",5"},
        {"path=1.1.3.2.1&node=1.30", "1|2,5"},
        {"path=1.1.3.2.1&node=1.30", "1.40},5"},
        {"path=1.1.3.2.1&node=1.30", "1.40"},
        {"path=1.1.3.2.2&node=1.30", "1.40\",5"},
        {"path=1.1.3.2.2&node=1.30", "no comma"},
        {"path=1.1.3.2&node=1.30&func=ack", "1.40\""},
        {"path=1.1.3.2&node=1.30&func=reset", "1.40|"},
        {"path=1.1.3.2&node=1.30&func=ack&id=1.40%7D", ""},
        {"path=1.1.3.2.3&node=1.30&ids=+1.40%22", ""},
        {"path=1.1.3.2.3&node=1.30&ids=+1.40%7C1", ""},
        {"path=1.1.3.3.1&node=1.40%7D", ""},
        {"path=1.1.3.3&node=1.40%22", ""},
    };
    for (const Forged& f : forged) {
        cgi::formFields().clear();
        if (!f.field.empty()) post("ids", f.field);
        const cgi::pagepath path = at(f.query);
        // Elements count from 0, so in 1.1.3.3.1 element 3 is the second 3, which marks the
        // whole-node reset. In 1.1.3.2.1 it is 2, and the row goes to the other page function.
        if (path.depth() >= 4 && path.element(3) == 3) {
            EXPECT_THROW(cgi::status::reset_all_scores_page(path), error::EParseError) << f.query;
        } else {
            EXPECT_THROW(cgi::status::ack_reset_downtime_page(path, 4), error::EParseError)
                << f.query << " " << f.field;
        }
        // Not even a read may have gone out, so the ids have to be parsed before the first request
        // is built. That is also why no answers are queued in this loop.
        EXPECT_TRUE(peer.sent().empty()) << f.query << " " << f.field;
    }
}

}  // namespace
