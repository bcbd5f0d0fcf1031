// The status table's blocks of a node: reports of its last and next
// check-ins and checks, and its downtime, in both styles.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cgi/runtime.h"
#include "cgi/sitemap.h"
#include "cgi/status/node_pages.h"
#include "cgi/style.h"
#include "cgi/widgets/lazy.h"
#include "protocol/messages_query.h"
#include "tests/cgi/markup_text.h"
#include "tests/cgi/memory_peer.h"
#include "tests/cgi/object_builder.h"

namespace {

using test::O;

// The row is drawn with whatever style is preset when this runs, not the one in force when the row
// was built, so a test that switches style has to do so before both steps.
std::string render(cgi::tablinebase* row) {
    auto* table = new cgi::tabular(false, "");
    table->addLine(row);
    std::ostringstream out;
    cgi::RenderState state{cgi::kBodyPass, 0, true, 0};
    table->render(out, state, cgi::style());
    return out.str();
}

using cgitest::has;

// Session, display zone and style are set through free functions and outlive a fixture object.
// TearDown puts back the session and the zone; the style stays as the last test left it, so SetUp
// has to preset it again.
class UpdateRows : public ::testing::Test {
  protected:
    void SetUp() override {
        cgi::setKeptParameterHook(cgi::sitemap_keep_parameters);
        cgi::presetStyle(cgi::kNormalStyle);
        cgi::setRequestSession(peer.session.get());
        // An offset of zero keeps the expected clock texts, such as 09:00:00, independent of the
        // machine's own zone.
        cgi::setDisplayZone(TimeZone(0));
    }
    void TearDown() override {
        cgi::setRequestSession(nullptr);
        cgi::setDisplayZone(TimeZone(TimeZone::OWN_ZONE));
    }
    // Wraps the object in a response of its own and numbers it with the next serial, so the order
    // of the calls matters: the first answer of a test is 0, the second 1.
    void answer(O&& o) {
        auto* response = new protocol::SelectResp;
        response->objects.emplace_back(o.take());
        peer.answer(serial++, response);
    }
    test::MemoryPeer peer;
    // GoogleTest builds a new fixture for each test, so the count starts again at 0 together with
    // a fresh peer.
    int32_t serial = 0;
};

constexpr int64_t kMonday = 1768208400;  // Mon Jan 12 09:00:00 2026 UTC

TEST_F(UpdateRows, AgentCheckins) {
    // The flags last and next say whether the property carries a time or is sent as null; all the
    // pieces must occur in the markup.
    struct Case {
        bool pda;
        bool last;
        bool next;
        std::vector<std::string> pieces;
    };
    // The text for a null next check-in depends on the last one: with no last check-in both lines
    // say that none occurred, but once there was one the next line says that none is expected.
    const Case cases[] = {
        {false, false, false,
         {"AgentChecks", "Last update: No checkin occured", "Next update: No checkin occured"}},
        {false, true, false,
         {"Last update: Mon Jan 12 09:00:00 2026", "Next update: No checkin expected"}},
        {false, true, true,
         {"Last update: Mon Jan 12 09:00:00 2026", "Next update: Mon Jan 12 09:05:00 2026"}},
        {true, false, false, {"Agent", "Last: No checkin occured", "Next: No checkin occured"}},
    };
    for (const Case& c : cases) {
        cgi::presetStyle(c.pda ? cgi::kPdaStyle : cgi::kNormalStyle);
        O summary("NodeSummary", "1.30.1");
        if (c.last) {
            summary.time("lastCheckin", kMonday);
        } else {
            // Null still counts as sent: the row words it as a missing check-in, whereas a
            // property left out altogether gives the error row tested at the end.
            summary.null("lastCheckin", 5);
        }
        if (c.next) {
            // 300 seconds after 09:00:00 gives the 09:05:00 expected above.
            summary.time("nextCheckin", kMonday + 300);
        } else {
            summary.null("nextCheckin", 5);
        }
        const tqlquery::Object object(summary.message());
        const std::string out = render(cgi::status::agent_update_row(object));
        for (const std::string& piece : c.pieces) EXPECT_TRUE(has(out, piece)) << piece << out;
    }
    // A property the server did not send: one row naming the error.
    O partial("NodeSummary", "1.30.1");
    partial.null("lastCheckin", 5);
    // Only nextCheckin is left out here. The error takes the place of the whole block, so even its
    // title must be gone, and the quotes around the name arrive escaped because the message is put
    // into markup.
    const tqlquery::Object object(partial.message());
    const std::string out = render(cgi::status::agent_update_row(object));
    EXPECT_TRUE(has(out, "TQL exception: Property &quot;nextCheckin&quot; not found")) << out;
    EXPECT_FALSE(has(out, "AgentChecks"));
}

TEST_F(UpdateRows, NetworkAndSnmpReports) {
    // No next properties at all: no next line.
    O quiet("NodeSummary", "1.30.1");
    // Unlike the agent row, a missing next property is no error here: the line is simply dropped.
    quiet.null("lastService", 5).null("lastServiceRef", 7);
    const std::string none = render(cgi::status::net_update_row(tqlquery::Object(quiet.message())));
    EXPECT_TRUE(has(none, "Last update: No NetCheck performed")) << none;
    EXPECT_FALSE(has(none, "Next update"));
    O unset("NodeSummary", "1.30.1");
    // nextService holds a time but its reference is null, and the expected text shows that the
    // null reference decides.
    unset.null("lastService", 5).null("lastServiceRef", 7).time("nextService", kMonday);
    unset.null("nextServiceRef", 7);
    EXPECT_TRUE(has(render(cgi::status::net_update_row(tqlquery::Object(unset.message()))),
                    "Next update: No NetCheck configured"));
    // A last check: its label is a deferred text of the page.
    O done("NodeSummary", "1.30.1");
    done.time("lastService", kMonday).ref("lastServiceRef", "1.40");
    // The row is built before its answer exists, so the label can't be known yet. The answer must
    // be handed over before realizeAll, and realizeAll must run before the row is rendered, or the
    // name Ping would not be in the markup.
    cgi::tablinebase* row = cgi::status::net_update_row(tqlquery::Object(done.message()));
    O check("Check", "1.40");
    check.text("longLabel", "Ping");
    answer(std::move(check));
    lazy::realizeAll();
    EXPECT_TRUE(has(render(row), "Last update: Ping at Mon Jan 12 09:00:00 2026")) << render(row);

    O snmp("NodeSummary", "1.30.1");
    snmp.time("lastSnmp", kMonday).ref("lastSnmpRef", "1.41");
    O label("Check", "1.41");
    label.text("longLabel", "ifInOctets");
    // The answer is queued before the row is built and realizeAll isn't called, so the label has
    // to be in place by the time render returns.
    answer(std::move(label));
    const std::string polled = render(cgi::status::snmp_update_row(tqlquery::Object(snmp.message())));
    EXPECT_TRUE(has(polled, "SnmpChecks")) << polled;
    EXPECT_TRUE(has(polled, "Last update: ifInOctets at Mon Jan 12 09:00:00 2026")) << polled;
    O unpolled("NodeSummary", "1.30.1");
    unpolled.null("lastSnmp", 5).null("lastSnmpRef", 7);
    cgi::presetStyle(cgi::kPdaStyle);
    const std::string pda =
        render(cgi::status::snmp_update_row(tqlquery::Object(unpolled.message())));
    EXPECT_TRUE(has(pda, "Snmp")) << pda;
    EXPECT_TRUE(has(pda, "Last: No checks configured")) << pda;
}

TEST_F(UpdateRows, DowntimeBlock) {
    const int64_t now = cgi::requestTime();
    // Starts as true to prove that the call writes the flag: with no plans it returns null and
    // sets it to false, and with an active event it sets it back to true.
    bool down = true;
    EXPECT_EQ(cgi::status::downtime_row(down, {}), nullptr);
    EXPECT_FALSE(down);
    O event("UnexpectedEvent", "1.70.1");
    // The end lies two hours after the request's time, so it moves with the clock; the checks
    // below therefore look for the words before the time and not for the time itself.
    event.boolean("active", true).time("endTime", now + 7200).ref("user", "1.3");
    O plan("Plan", "1.70");
    plan.child(std::move(event));
    const tqlquery::Object planObject(plan.message());
    cgi::headerline* block = cgi::status::downtime_row(down, {&planObject});
    // Stops the test here, since the block is rendered further down.
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(down);
    O user("User", "1.3");
    user.text("name", "Ada");
    // The event names its user only by reference, so the name Ada comes from this later answer.
    // The event carries no comment, which gives the "No comment" text.
    answer(std::move(user));
    lazy::realizeAll();
    const std::string out = render(block);
    EXPECT_TRUE(has(out, "Downtime")) << out;
    EXPECT_TRUE(has(out, "Down until ")) << out;
    EXPECT_TRUE(has(out, "Ada: ")) << out;
    EXPECT_TRUE(has(out, "No comment")) << out;
    cgi::presetStyle(cgi::kPdaStyle);
    // A second block is built because the style has changed; its user is answered again, under the
    // next serial.
    cgi::headerline* handheld = cgi::status::downtime_row(down, {&planObject});
    O again("User", "1.3");
    again.text("name", "Ada");
    answer(std::move(again));
    lazy::realizeAll();
    const std::string pda = render(handheld);
    EXPECT_TRUE(has(pda, "Until ")) << pda;
    // Accepts the word directly after a tag or directly before a closing one, so the check doesn't
    // depend on which element encloses it.
    EXPECT_TRUE(has(pda, ">Down<") || has(pda, "Down</")) << pda;
}

}  // namespace
