// Downtime plans below domains, nodes and checks, and the deletion of
// expected and unexpected events whose end has passed.
#include <gtest/gtest.h>

#include "tests/server/alarm/alarm_harness.h"

namespace {

using alarmtest::add;
using alarmtest::addCheck;
using alarmtest::addNode;
using alarmtest::AlarmHarness;
using alarmtest::object;
using alarmtest::payloadOf;
using alarmtest::Result;
using alarmtest::setDate;
using alarmtest::setText;

const tql::id_t kRoot = tql::rootDomainId();
const tql::id_t kNode{1, 100}, kCheck{1, 101}, kGroup{1, 102}, kAccumulation{1, 103},
    kNodePlan{1, 110}, kNodeEvent{1, 111}, kDomainPlan{1, 112}, kDomainEvent{1, 113},
    kLater{1, 114};

constexpr uint32_t kEndTime = 336, kComment = 524;

class Plans : public AlarmHarness {
  protected:
    // Taken after the base class has reset the clock, so it is the same in each test and stays
    // fixed while advance() moves the time.
    const int32_t start_ = alarmtest::testNow().sec;

    // An unexpected event ending that many seconds from the start.
    static tql::select_result_t& addPlan(tql::select_result_t& parent, const tql::id_t& plan,
                                         const tql::id_t& event, int32_t endsIn,
                                         const std::string& comment = "") {
        auto& p = add(parent, object(classid::Plan, plan));
        auto& e = add(p, object(classid::UnexpectedEvent, event));
        // Counts from the clock as it stands at the call, so after advance() the same endsIn gives
        // a later end.
        setDate(e, kEndTime, alarmtest::testNow().sec + endsIn);
        if (!comment.empty()) setText(e, kComment, comment);
        e.version = tql::version_t{7, 8};
        return e;
    }
    // The domain holds a node, a group, the check "cpu" and an accumulation below that check. A
    // nodePlanEnds of 0 means no plan on the node; the domain's plan ends 1000 seconds from now.
    Result tree(bool domainPlan, int32_t nodePlanEnds) {
        auto root = object(classid::Domain, kRoot);
        auto& node = addNode(*root, kNode);
        auto& group = add(node, object(classid::CheckGroup, kGroup));
        auto& check = addCheck(group, kCheck, {}, "cpu");
        addCheck(check, kAccumulation);
        // addCheck makes a plain check with all its properties, which is then turned into an
        // accumulation. This has to happen before load(), where the class decides the keeper.
        check.children.back()->class_ = classid::CheckAccumulation;
        if (nodePlanEnds != 0) addPlan(node, kNodePlan, kNodeEvent, nodePlanEnds, "maint");
        if (domainPlan) addPlan(*root, kDomainPlan, kDomainEvent, 1000);
        return root;
    }
    // The id must belong to an object that keeps counts, such as a domain, node, group or check,
    // because the result of the lookup is used directly.
    uint32_t downCount(const tql::id_t& id) {
        return alarmlogic::findCountKeeper(id)->plan_down_count;
    }
};

TEST_F(Plans, APlanGoingDownCoversEveryKeeperBelowItsOwner) {
    // Starts without plans, so the displayed statuses can be compared before, during and after the
    // downtime.
    load(tree(false, 0));
    state(kCheck, 0);
    state(kAccumulation, 2);
    pass();
    EXPECT_EQ(keeper(kCheck).displayedStatus(), 1);

    // A plan arrives by patch: the node's whole subtree counts it.
    auto chain = object(classid::Domain, kRoot);
    auto& node = add(*chain, object(classid::Node, kNode));
    addPlan(node, kNodePlan, kNodeEvent, 600, "maint");
    // The patch names the plan, not the node, and the event comes along below the plan.
    patch(kNodePlan, std::move(chain));
    // The group counts the plan as well, although it shows no status. The root lies above the
    // plan's owner and stays at 0.
    for (const auto& id : {kNode, kGroup, kCheck, kAccumulation}) EXPECT_EQ(downCount(id), 1u);
    EXPECT_EQ(downCount(kRoot), 0u);
    auto sent = pass();
    EXPECT_EQ(keeper(kCheck).displayedStatus(), 2);
    EXPECT_EQ(keeper(kAccumulation).displayedStatus(), 6);
    // The accumulation has an empty label, so its line begins with a space, and it comes before
    // the line of its parent "cpu". The node and the group add no line.
    std::vector<std::string> lines;
    for (const auto* e : ofType(sent, queues::PUT_INCIDENTLOG))
        lines.push_back(payloadOf<queues::PUT_INCIDENTLOG>(*e).text);
    // Children re-evaluate before their parents.
    EXPECT_EQ(lines, (std::vector<std::string>{" Entered downtime [Comment: maint]",
                                               "cpu Entered downtime [Comment: maint]"}));
    // The plan's end is its next boundary.
    EXPECT_EQ(alarmlogic::registry().planKeepers.at(kNodePlan)->tracker().due().sec, start_ + 600);

    // Lands exactly on the plan's end, which already counts as ended.
    advance(600);
    fireDue();
    // fireDue() runs the passes but leaves their output unread. The local variable hides the
    // method of the same name, hence this->.
    sent = this->sent();
    EXPECT_EQ(downCount(kCheck), 0u);
    EXPECT_EQ(keeper(kCheck).displayedStatus(), 1);
    lines.clear();
    for (const auto* e : ofType(sent, queues::PUT_INCIDENTLOG))
        lines.push_back(payloadOf<queues::PUT_INCIDENTLOG>(*e).text);
    // The accumulation still has state 2, so its line names the warning it returns to. The check
    // is good again, and its line names no status.
    EXPECT_EQ(lines, (std::vector<std::string>{" Left downtime, switched to WARNING",
                                               "cpu Left downtime"}));
}

TEST_F(Plans, OverlappingPlansCountTwiceAndLeaveOnlyWhenBothAreUp) {
    load(tree(true, 300));
    state(kCheck, 3);
    pass();
    // The check lies below both owners and counts 2, while the root is covered only by its own
    // plan and counts 1.
    EXPECT_EQ(downCount(kCheck), 2u);
    EXPECT_EQ(downCount(kRoot), 1u);
    EXPECT_EQ(keeper(kCheck).displayedStatus(), 8);

    // Deleting a plan while it is down takes its count away.
    remove(kDomainPlan);
    EXPECT_EQ(downCount(kCheck), 1u);
    EXPECT_EQ(downCount(kRoot), 0u);
    pass();
    // One plan is still down, so the status stays 8. Only when the count reaches 0 does the alert
    // show again as 13.
    EXPECT_EQ(keeper(kCheck).displayedStatus(), 8);
    remove(kNodePlan);
    pass();
    EXPECT_EQ(downCount(kCheck), 0u);
    EXPECT_EQ(keeper(kCheck).displayedStatus(), 13);
}

TEST_F(Plans, StickyAlertsShowAsAlertDownDuringDowntime) {
    auto root = object(classid::Domain, kRoot);
    auto& node = addNode(*root, kNode);
    // The second value turns on acknowledgement; strategy and scores stay 0.
    addCheck(node, kCheck, {0, true, 0, 0, 0});
    load(std::move(root));
    state(kCheck, 3);
    // The good state comes before any pass, yet 13 is still shown because the alert waits for an
    // acknowledgement. In the first test a check in state 0 without this setting shows 1.
    state(kCheck, 0);
    pass();
    EXPECT_EQ(keeper(kCheck).displayedStatus(), 13);
    auto chain = object(classid::Domain, kRoot);
    addPlan(add(*chain, object(classid::Node, kNode)), kNodePlan, kNodeEvent, 600);
    patch(kNodePlan, std::move(chain));
    pass();
    // The held alert decides the status, not the current state 0, which would show 2 during
    // downtime.
    EXPECT_EQ(keeper(kCheck).displayedStatus(), 8);
}

TEST_F(Plans, EndedEventsAreDeletedOnceAndTheRepliesSwallowed) {
    auto root = object(classid::Domain, kRoot);
    addNode(*root, kNode);
    auto& plan = add(*root, object(classid::Plan, kDomainPlan));
    // Both events ended 10 seconds before the start and differ in version, so the test can tell
    // which version goes out with which delete.
    for (const auto& id : {kDomainEvent, kNodeEvent}) {
        auto& e = add(plan, object(classid::ExpectedEvent, id));
        setDate(e, kEndTime, start_ - 10);
        e.version = tql::version_t{1, id == kDomainEvent ? 11 : 12};
    }
    auto& later = add(plan, object(classid::UnexpectedEvent, kLater));
    setDate(later, kEndTime, start_ + 50);
    load(std::move(root));
    process_.expire();
    auto sent = this->sent();
    auto deletes = ofType(sent, queues::TQL_DELETE);
    ASSERT_EQ(deletes.size(), 2u);
    // Equal end times go in the order they were entered.
    const auto& first = payloadOf<queues::TQL_DELETE>(*deletes[0]);
    EXPECT_EQ(first.id, kDomainEvent);
    EXPECT_EQ(first.version.second, 11);
    EXPECT_FALSE(first.clear_master_id);
    EXPECT_EQ(payloadOf<queues::TQL_DELETE>(*deletes[1]).id, kNodeEvent);
    EXPECT_EQ(deletes[0]->dest, 2);
    // No reply has arrived yet, but the deletes already sent are pending and must not be sent
    // twice.
    process_.expire();
    EXPECT_TRUE(ofType(this->sent(), queues::TQL_DELETE).empty());

    // The replies are ignored, errors included.
    for (const auto* d : deletes) {
        // The reply is matched to its delete by serial. The pointers in deletes remain valid
        // because the vector they point into is still held by the local variable.
        queues::event_of<queues::RETURN_TQL_DELETE> reply(2, d->inresponse);
        reply.payload.status = 3;
        process_.dispatch(reply);
    }
    EXPECT_TRUE(process_.pendingDeletes().empty());

    // A later end time moves the event's place.
    auto chain = object(classid::Domain, kRoot);
    auto& p2 = add(*chain, object(classid::Plan, kDomainPlan));
    auto& moved = add(p2, object(classid::UnexpectedEvent, kLater));
    setDate(moved, kEndTime, start_ + 500);
    patch(kLater, std::move(chain));
    // At start + 100 the first end, start + 50, has passed but the new one, start + 500, has not.
    // A delete here would mean that the old place was kept.
    advance(100);
    process_.expire();
    EXPECT_TRUE(ofType(this->sent(), queues::TQL_DELETE).empty());
    // Reaches start + 500 exactly, which is enough for the event to have ended. The single delete
    // also shows that the two earlier events are not sent again.
    advance(400);
    process_.expire();
    EXPECT_EQ(ofType(this->sent(), queues::TQL_DELETE).size(), 1u);
}

}  // namespace
