/*
 * Checks how the alarm process deals with its subscription and with messages that do not fit it.
 * The harness has already subscribed when a test body starts, so each test either inspects the
 * captured select or dispatches events straight into the process. Results are read from the parsed
 * select, the maps of remembered messages, the log lines and the text of fatal errors. Until a
 * select reply with the right serial arrives there is no tree, and the test of early messages
 * depends on that.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/logging.h"
#include "queues/event_stream.h"
#include "server/alarm/alarm_main.h"
#include "tests/queues/memory_streams.h"
#include "tests/server/alarm/alarm_harness.h"
#include "tql/subscriber.h"

namespace {

using alarmtest::AlarmHarness;
using alarmtest::payloadOf;

// Keeps the order of the pattern, so comparing the result checks the order of the children as well
// as their classes.
std::vector<uint32_t> childClasses(const tql::select_node_t& node) {
    std::vector<uint32_t> out;
    for (const auto& c : node.next) out.push_back(c->class_);
    return out;
}

// A reference has to be returned even when nothing matches. The failure is recorded and the node
// itself comes back, so the checks after it run against the parent.
const tql::select_node_t& childOf(const tql::select_node_t& node, uint32_t classId) {
    for (const auto& c : node.next)
        if (c->class_ == classId) return *c;
    ADD_FAILURE() << "no child of class " << classId;
    return node;
}

TEST_F(AlarmHarness, SubscribesToTheWholeTreeFromTheRoot) {
    ASSERT_NE(select_, nullptr);
    EXPECT_EQ(select_->dest, 2);
    const auto& s = payloadOf<queues::TQL_SELECT>(*select_);
    EXPECT_EQ(s.root_ids, std::vector<tql::id_t>{tql::rootDomainId()});
    EXPECT_EQ(s.flags, 17);
    EXPECT_EQ(s.min_eval_interval, 15);
    const tql::select_node_t& domain = *s.pattern;
    EXPECT_EQ(domain.class_, classid::Domain);
    EXPECT_EQ(domain.flags, 1);
    EXPECT_EQ(childClasses(domain), (std::vector<uint32_t>{classid::Plan, classid::DomainExport,
                                                           classid::NodeClass, classid::Node}));
    const auto& plan = childOf(domain, classid::Plan);
    EXPECT_EQ(plan.flags, 2);
    EXPECT_TRUE(plan.wanted_properties.empty());
    EXPECT_EQ(childClasses(plan),
              (std::vector<uint32_t>{classid::ExpectedEvent, classid::UnexpectedEvent,
                                     classid::WeekPlanner}));
    const auto& node = childOf(domain, classid::Node);
    EXPECT_EQ(node.flags, 4);
    EXPECT_EQ(node.wanted_properties.size(), 11u);
    const auto& check = childOf(childOf(node, classid::CheckGroup), classid::Check);
    EXPECT_EQ(check.flags, 4);
    EXPECT_EQ(check.wanted_properties.size(), 10u);
    // Asserted rather than expected, because front() on an empty list is undefined and the test
    // must stop here.
    ASSERT_EQ(check.where.size(), 1u);
    EXPECT_EQ(check.where.front().rel_op, tql::REL_EQ);
    EXPECT_EQ(check.where.front().prop->name, 502u);
    // Accumulations are kept by the same keeper class as checks and ask for the same properties.
    EXPECT_EQ(childOf(check, classid::CheckAccumulation).wanted_properties,
              check.wanted_properties);
}

// States and acknowledgements follow opposite rules. For one object the last state wins, so 2 and
// then 3 leaves 3, while the first acknowledgement is kept and "second" is dropped.
TEST_F(AlarmHarness, MessagesBeforeTheSelectReplyAreRememberedOncePerObject) {
    const tql::id_t a{1, 10}, b{1, 11}, c{1, 12};
    for (int32_t state : {2, 3}) {
        queues::event_of<queues::IMMEDIATE_STATE> e(2, 0);
        e.payload.id = a;
        e.payload.state = state;
        process_.dispatch(e);
    }
    // The message with many states fills the same map as the single one.
    queues::event_of<queues::IMMEDIATE_STATES> many(2, 0);
    many.payload.states.push_back(alarms::Immediate_State_Data{c, 1});
    process_.dispatch(many);
    for (const char* comment : {"first", "second"}) {
        queues::event_of<queues::ACKNOWLEDGE_ALERT> e(7, 0);
        e.payload.user = tql::id_t{1, 99};
        e.payload.comment = comment;
        e.payload.object = b;
        process_.dispatch(e);
    }
    queues::event_of<queues::CHECKIN> checkin(2, 0);
    checkin.payload.id = c;
    checkin.payload.checkin_time = 1000;
    process_.dispatch(checkin);
    // A reset that arrives before the tree leaves no trace: the state of a is still 3 below, and
    // no log line mentions the reset.
    queues::event_of<queues::RESET_SCORE> reset(7, 0);
    reset.payload.object = a;
    process_.dispatch(reset);

    EXPECT_EQ(process_.rememberedStates().at(a), 3);
    EXPECT_EQ(process_.rememberedStates().at(c), 1);
    EXPECT_EQ(process_.rememberedAcks().at(b).comment, "first");
    EXPECT_EQ(process_.rememberedCheckins().at(c), 1000);
    // Throws away the lines logged so far, so that the next call returns only those caused by the
    // reply.
    logs();

    // The reply holds only the root domain, so a, b and c are all unknown. Each remembered entry
    // is then logged once and forgotten.
    answer(serial_);
    const std::string A = tql::id_t::toString(a), B = tql::id_t::toString(b),
                      C = tql::id_t::toString(c);
    // States come first, in id order with {1, 10} before {1, 12}, then acknowledgements, then
    // check-ins.
    EXPECT_EQ(logs(), (std::vector<std::string>{
                          "Got remembered notification for nonexistant node (" + A + ")",
                          "Got remembered notification for nonexistant node (" + C + ")",
                          "Got remembered acknowledge for nonexistant node (" + B + ")",
                          "Got remembered checkin for nonexistant node (" + C + ")"}));
    EXPECT_TRUE(process_.rememberedStates().empty());
    EXPECT_TRUE(process_.rememberedAcks().empty());
    EXPECT_TRUE(process_.rememberedCheckins().empty());
}

// A refused select (a tree the database cannot send, say) is logged and
// the last tree stays; a foreign reply still ends the program.
TEST_F(AlarmHarness, ForeignSelectRepliesEndTheProgramRefusedOnesAreLogged) {
    struct Case {
        int32_t serial;
        int32_t status;
        std::string details;
        std::string text;
    };
    // Serial 0 is as foreign as a wrong serial. In the refused cases the status stands alone in
    // the brackets when there are no details, and otherwise the detail text follows it after a
    // comma.
    const std::vector<Case> cases = {
        {serial_ + 1, 0, "", "Alarm got unsolicited select reply"},
        {0, 0, "", "Alarm got unsolicited select reply"},
        {serial_, 4, "", "Alarm: error in select (4): keeping the last tree"},
        {serial_, 2, "no such class",
         "Alarm: error in select (2, no such class): keeping the last tree"},
    };
    for (const Case& c : cases) {
        queues::event_of<queues::RETURN_TQL_SELECT> e(2, c.serial);
        e.payload.status = c.status;
        if (!c.details.empty()) e.payload.details.push_back(tql::message_t{1, c.details});
        // A refused reply must return normally, and the same process then takes the next case.
        if (c.status != 0) {
            EXPECT_NO_THROW(process_.dispatch(e)) << c.text;
            continue;
        }
        try {
            process_.dispatch(e);
            // Reached only when nothing was thrown. It records the failure without leaving the
            // loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const error::EFatal& f) {
            EXPECT_EQ(f.text(), c.text);
        }
    }
}

TEST_F(AlarmHarness, AnUnexpectedMessageEndsTheProgram) {
    queues::event_of<queues::LATE_CHECKIN> e(2, 0);
    try {
        process_.dispatch(e);
        ADD_FAILURE() << "accepted";
    } catch (const error::EFatal& f) {
        // The type's name comes from eventTypeName, so the expected text follows that table.
        EXPECT_EQ(f.text(), "Alarm got unexpected event " +
                                queues::eventTypeName(queues::LATE_CHECKIN) +
                                " inside BROADCAST_WRITE");
    }
}

}  // namespace
