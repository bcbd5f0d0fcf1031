// An agent's downtime request end to end: the scripted agent asks the real
// kelvun-socketio, and the test's database holds the node's "downtime" plan
// and its event, or not, or refuses a step.
#include <gtest/gtest.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "tests/server/socketio/agent_harness.h"
#include "tests/server/socketio/program_harness.h"

namespace sockettest {
namespace {

// Plays one agent run for a row of the table at the end and checks both sides of it: what the
// front end sent to the database, and what the agent printed. The fixture answers the plan select
// and the plan and event changes with the row's statuses, and leaves other selects and creates to
// Station. The test then takes the end of the downtime from the create or update it finds among
// the sent events. That end is checked against the clock and also completes the line the agent
// must have received, so the changes have to be examined before the lines.
const tql::id_t kPlan{33, 7};
const tql::id_t kEvent{88, 9};

// Formats in the local zone of the test process, so the expected text matches only a server that
// writes local time in the same zone. The result has eight characters, such as 14:05:00, and fits
// the buffer with its terminator.
std::string timeOfDay(int64_t when) {
    const time_t t = static_cast<time_t>(when);
    tm local{};
    localtime_r(&t, &local);
    char text[16];
    strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

// One row of the table. The first fields shape the database and the request, the later ones say
// what must come out of it. A status of 0 lets its step succeed, and a row sets at most one status
// to something else, so the outcome can be traced to one refused step.
struct DowntimeCase {
    const char* label;
    bool plan;
    bool event;
    // The status the database answers the select, the plan's creation, the
    // event's creation and the event's update with.
    int32_t selectStatus;
    int32_t planStatus;
    int32_t eventStatus;
    int32_t updateStatus;
    int32_t minutes;
    // The agent's lines after "authenticated"; a "downtime 1" line is
    // completed with the end's time of day.
    std::vector<std::string> lines;
    // The classes created, in order, and whether the event was updated.
    std::vector<uint32_t> created;
    // True means that an update was sent, even if the database then refused it, as in
    // UpdateRefused.
    bool updated;
    // Minutes of the end from now, as the server computes them.
    int64_t endMinutes;
};

// Adds the plan and its event to the one-node database of AgentAuth. The base SetUp calls arrange
// before it starts the front end, so the answers are in place for the first select.
class Downtimes : public AgentAuth, public ::testing::WithParamInterface<DowntimeCase> {
    void arrange() override {
        // The agent brings the hallmark 5f, which the status set here also holds, so no key has to
        // be agreed and the key service can stay off. The expiry lies 1000 seconds ahead, far
        // enough not to lapse during a run.
        keyService = false;
        db.master("777");
        db.statusHallmark("5f", utime_now().sec + 1000);
        const DowntimeCase& c = GetParam();
        // The row is captured by copy, while db is reached through this, so the node's id is read
        // when the select arrives.
        db.moreSelects = [c, this](const dbms::Tql_Select_Data& select,
                                   dbms::Return_Tql_Select_Data& answer) {
            const tql::select_node_t& p = *select.pattern;
            // Only a select of a node whose first child pattern is a plan is taken over. The
            // emptiness test must come before front(), which is undefined on an empty list. False
            // hands any other select back to Station.
            if (p.class_ != classid::Node || p.next.empty() ||
                p.next.front()->class_ != classid::Plan)
                return false;
            // The status does not change the rest of the answer: a refused select still carries
            // the node and its plan. SelectRefused therefore checks that the server goes by the
            // status and not by the rows.
            answer.status = c.selectStatus;
            auto node = resultNode(classid::Node, db.node, "");
            if (c.plan) {
                auto plan = resultNode(classid::Plan, kPlan, "downtime");
                if (c.event) {
                    auto event = resultNode(classid::UnexpectedEvent, kEvent, "");
                    // Differs from the {1, 1} that Station starts its own versions with, so the
                    // later check of the update's version shows that it came from this select.
                    event->version = {1, 3};
                    plan->children.emplace_back(std::move(event));
                }
                node->children.emplace_back(std::move(plan));
            }
            answer.res.emplace_back(std::move(node));
            return true;
        };
        // Takes every update, whatever its id, so none reaches Station or alters its node and
        // status. Creates are taken only for the plan and the event; a null return passes the
        // others on.
        db.moreChanges = [c](const queues::event& e) -> std::unique_ptr<queues::event> {
            if (e.type == queues::TQL_UPDATE) {
                auto reply =
                    std::make_unique<queues::event_of<queues::RETURN_TQL_UPDATE>>(0, e.inresponse);
                reply->payload.status = c.updateStatus;
                return reply;
            }
            const auto& create = FrontEndDaemon::payload<queues::TQL_CREATE>(e);
            if (create.class_ != classid::Plan && create.class_ != classid::UnexpectedEvent)
                return nullptr;
            auto reply =
                std::make_unique<queues::event_of<queues::RETURN_TQL_CREATE>>(0, e.inresponse);
            const bool plan = create.class_ == classid::Plan;
            reply->payload.status = plan ? c.planStatus : c.eventStatus;
            // The new id is filled in even when the status refuses the creation. For a plan it is
            // the same id the select would have given, so the event's parent is kPlan on both
            // paths.
            reply->payload.new_id = plan ? kPlan : kEvent;
            return reply;
        };
    }

  protected:
    // The create payloads sent to the database so far, copied in the order of sending, including
    // those the database refused.
    std::vector<dbms::Tql_Create_Data> creates() const {
        std::vector<dbms::Tql_Create_Data> out;
        for (const queues::event* e : d.sentTo(kDbms, queues::TQL_CREATE))
            out.push_back(FrontEndDaemon::payload<queues::TQL_CREATE>(*e));
        return out;
    }
};

// Returns 0 when no property has the id or its value is null. The test compares the end with the
// present time, so a missing date fails there.
int64_t dateIn(const tql::property_vector& properties, uint32_t id) {
    for (const auto& p : properties)
        if (p->name == id) return dateOf(p.get());
    return 0;
}
std::string textIn(const tql::property_vector& properties, uint32_t id) {
    for (const auto& p : properties)
        if (p->name == id) return textOf(p.get());
    return "";
}

// The end is not known beforehand, because the server computes it from its own clock. The test
// takes it from the database change, allows it some tolerance, and then demands exactly that time
// in the agent's line.
TEST_P(Downtimes, SetTheEventOfTheNodesPlanAndTellTheAgent) {
    const DowntimeCase& c = GetParam();
    // The id 7.42 is db.node written with a dot. The time request after the downtime shows whether
    // the agent is still being served: a refused event still gets its servertime line, a refused
    // plan ends in closed.
    ScriptedAgent agent(
        d, {"name=host", "domain=Top", "id=7.42", "hasMasterKey=1", "hasHallmark=1", "hallmark=5f",
            "requests=downtime:" + std::to_string(c.minutes) + ",time"});
    ASSERT_TRUE(agent.finish()) << d.helperErrors();

    int64_t end = 0;
    const auto made = creates();
    std::vector<uint32_t> classes;
    for (const auto& m : made) {
        classes.push_back(m.class_);
        if (m.class_ == classid::Plan) {
            EXPECT_EQ(m.parent_id, db.node);
            EXPECT_EQ(textIn(m.properties, 51), "downtime");
        } else {
            // Holds whether the plan was found by the select or has just been created, since both
            // give kPlan.
            EXPECT_EQ(m.parent_id, kPlan);
            EXPECT_EQ(textIn(m.properties, 524), "Downtime set remotely");
            // Taken from the request itself, so EventCreationRefused can check the end although
            // the event was never stored.
            end = dateIn(m.properties, 336);
            // Stays false if property 502 is missing, so leaving it out fails like setting it to
            // false.
            bool active = false;
            for (const auto& p : m.properties)
                if (p->name == 502) p->getBoolean(active);
            EXPECT_TRUE(active);
        }
    }
    EXPECT_EQ(classes, c.created);
    const auto updates = d.sentTo(kDbms, queues::TQL_UPDATE);
    // An assertion and not an expectation, because updates[0] is read below. The count covers all
    // updates of the run, so an update of the node or its status would fail here too.
    ASSERT_EQ(updates.size(), c.updated ? 1u : 0u);
    if (c.updated) {
        const auto& u = FrontEndDaemon::payload<queues::TQL_UPDATE>(*updates[0]);
        EXPECT_EQ(u.id, kEvent);
        EXPECT_TRUE(tql::versionEqual(u.version, {1, 3}));
        EXPECT_EQ(textIn(u.properties, 524), "Downtime updated remotely");
        end = dateIn(u.properties, 336);
    }
    // Rows that send no end have 0 here and skip the check. With 30 minutes the end must lie
    // within 30 seconds of now plus 1800 seconds, which leaves room for the time the run itself
    // has taken.
    if (c.endMinutes != 0) {
        EXPECT_NEAR(static_cast<double>(end),
                    static_cast<double>(utime_now().sec + c.endMinutes * 60), 30);
    }
    std::vector<std::string> expected = {"offer 1 1", "authenticated"};
    // A search that may only match at position 0 tests for a prefix. Lines starting with "downtime
    // 1" get the time appended; "downtime 0" lines carry a reason and stay as they are.
    for (const std::string& line : c.lines)
        expected.push_back(line.rfind("downtime 1", 0) == 0 ? line + timeOfDay(end) : line);
    const auto lines = agent.lines();
    // Also proves that both lists have the same length, so the indexing in the loop below stays in
    // range.
    ASSERT_TRUE(linesStartWith(lines, expected));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The prefix comparison would accept extra text after the time or the reason, so downtime
        // lines are compared whole. The servertime line stays a prefix, as its value is not known
        // here.
        if (expected[i].rfind("downtime", 0) == 0) {
            EXPECT_EQ(lines[i], expected[i]);
        }
    }
}

// The label becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores. In MoreThanAYearIsAYear the 2000000000 minutes still fit an int32_t but their
// seconds do not; the expected end is 525600 minutes, that is 365 days of 1440.
INSTANTIATE_TEST_SUITE_P(
    Agents, Downtimes,
    ::testing::Values(DowntimeCase{"NoPlanYet",
                                   false,
                                   false,
                                   0,
                                   0,
                                   0,
                                   0,
                                   30,
                                   {"downtime 1 Server sets downtime until ", "servertime "},
                                   {classid::Plan, classid::UnexpectedEvent},
                                   false,
                                   30},
                      DowntimeCase{"PlanWithoutEvent",
                                   true,
                                   false,
                                   0,
                                   0,
                                   0,
                                   0,
                                   30,
                                   {"downtime 1 Server sets downtime until ", "servertime "},
                                   {classid::UnexpectedEvent},
                                   false,
                                   30},
                      DowntimeCase{"EventMovedToTheNewEnd",
                                   true,
                                   true,
                                   0,
                                   0,
                                   0,
                                   0,
                                   5,
                                   {"downtime 1 Already in downtime. Server sets downtime until ",
                                    "servertime "},
                                   {},
                                   true,
                                   5},
                      DowntimeCase{"MoreThanAYearIsAYear",
                                   true,
                                   false,
                                   0,
                                   0,
                                   0,
                                   0,
                                   2000000000,
                                   {"downtime 1 Server sets downtime until ", "servertime "},
                                   {classid::UnexpectedEvent},
                                   false,
                                   525600},
                      DowntimeCase{"SelectRefused",
                                   true,
                                   true,
                                   4,
                                   0,
                                   0,
                                   0,
                                   5,
                                   {"downtime 0 Server could not set downtime. Reason: "
                                    "agentDowntimeReq2_AfterSelectPlan: (4)",
                                    "servertime "},
                                   {},
                                   false,
                                   0},
                      DowntimeCase{"EventCreationRefused",
                                   true,
                                   false,
                                   0,
                                   0,
                                   5,
                                   0,
                                   5,
                                   {"downtime 0 Server could not set downtime. Reason: Error in "
                                    "agentDowntimeReq4_AfterCreateEvent: (5)",
                                    "servertime "},
                                   {classid::UnexpectedEvent},
                                   false,
                                   5},
                      DowntimeCase{"UpdateRefused",
                                   true,
                                   true,
                                   0,
                                   0,
                                   0,
                                   3,
                                   5,
                                   {"downtime 0 Server could not set downtime. Reason: Error in "
                                    "agentDowntimeReq5_AfterUpdateEvent: (3)",
                                    "servertime "},
                                   {},
                                   true,
                                   5},
                      DowntimeCase{"PlanCreationRefusedDropsTheAgent",
                                   false,
                                   false,
                                   0,
                                   4,
                                   0,
                                   0,
                                   5,
                                   {"closed"},
                                   {classid::Plan},
                                   false,
                                   0}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace sockettest
