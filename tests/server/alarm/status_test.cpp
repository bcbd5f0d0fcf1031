// Status evaluation of the keepers against a clock the test sets: scores,
// grace, stickiness, dependencies, notifications, check-ins and
// acknowledgements, through the messages the process takes and sends.
#include <gtest/gtest.h>

#include "tests/server/alarm/alarm_harness.h"

namespace {

using alarmlogic::ScoreKeeper;
using alarmtest::add;
using alarmtest::addCheck;
using alarmtest::addNode;
using alarmtest::AlarmHarness;
using alarmtest::object;
using alarmtest::payloadOf;
using alarmtest::Result;
using alarmtest::Scores;
using alarmtest::Thresholds;

// The ids only have to differ from one another within a test. The tests load a fresh object tree
// under the root domain, so the same constants serve in all of them.
const tql::id_t kRoot = tql::rootDomainId();
const tql::id_t kNode{1, 100}, kCheck{1, 101}, kOther{1, 102}, kNode2{1, 103}, kCheck2{1, 104},
    kGroup{1, 105}, kAgent{1, 106}, kPlan{1, 107}, kEvent{1, 108}, kPlan2{1, 109}, kEvent2{1, 110},
    kUser{1, 900};

// Wraps the harness in the operations these tests repeat. State reports and the messages sent by
// ack() and reset() go in first; pass() then settles the keepers and returns the events sent, so
// expectations about events, and about timers armed anew, belong after a pass().
class Status : public AlarmHarness {
  protected:
    // A domain with one node holding one check.
    void oneCheck(const Scores& s, const Thresholds& t = {}, const std::string& label = "cpu") {
        auto root = object(classid::Domain, kRoot);
        auto& node = addNode(*root, kNode, t);
        addCheck(node, kCheck, s, label);
        // load() takes the tree over, so every child has to be added before this call.
        load(std::move(root));
        pass();
    }
    // The status shown to users, which can differ from currentStatus(): a sticky alert that has
    // recovered shows 13 while its current status is already 1.
    int32_t shown(const tql::id_t& id) { return keeper(id).displayedStatus(); }
    // Seconds from the start of the test to the keeper's score boundary;
    // -1 for none.
    int64_t boundaryIn(const tql::id_t& id) {
        // The "never" value is tested before the subtraction, so that it comes out as -1 and not
        // as some huge or meaningless offset from the start.
        const utime& t = keeper(id).boundaryTime();
        return alarmlogic::isNever(t) ? -1 : t.sec - start_;
    }
    // Goes through the process's dispatcher as a client's message would. The resulting change,
    // carrying this user and comment, is seen in the events of the next pass().
    void ack(const tql::id_t& id, const std::string& comment) {
        queues::event_of<queues::ACKNOWLEDGE_ALERT> e(7, 0);
        e.payload.user = kUser;
        e.payload.comment = comment;
        e.payload.object = id;
        process_.dispatch(e);
    }
    // Unlike ack(), a reset clears the score but keeps the reported state. With recursive set and
    // a node as the object, the checks below it are reset too.
    void reset(const tql::id_t& id, bool recursive) {
        queues::event_of<queues::RESET_SCORE> e(7, 0);
        e.payload.user = kUser;
        e.payload.comment = "reset";
        e.payload.object = id;
        e.payload.recursive = recursive;
        process_.dispatch(e);
    }
    // Returns the (old, new) pairs sent for one object, in the order of sending. The values are
    // copied out, so the result may outlive the events, which the pointers from ofType() may not.
    std::vector<std::pair<int32_t, int32_t>> changes(
        const std::vector<std::unique_ptr<queues::event>>& events, const tql::id_t& id) {
        std::vector<std::pair<int32_t, int32_t>> out;
        for (const auto* e : ofType(events, queues::OBJECT_STATUS_CHANGE)) {
            const auto& p = payloadOf<queues::OBJECT_STATUS_CHANGE>(*e);
            if (p.object == id) out.emplace_back(p.old_status, p.new_status);
        }
        return out;
    }
    // Read once when the fixture is built and constant afterwards, while testNow() moves with
    // advance(). Expected times are written as offsets from it.
    const int32_t start_ = alarmtest::testNow().sec;
};

// One step: advance the clock, then report a state (or, with -1, let the
// keeper re-evaluate as its time-out does).
struct Step {
    // Seconds since the previous step, not since the start: steps of 25 and 24 end 49 s after the
    // start.
    int32_t after;
    // Reported states are 0 good, 1 unknown, 2 warning and 3 alert. They are not the displayed
    // statuses, where the same four read 1, 11, 12 and 13.
    int32_t state;
};

// The last three fields are expected after the final step and its pass. Empty thresholds mean the
// defaults, which put warn at 100 and alert at 200.
struct ScoreCase {
    const char* name;
    Scores scores;
    Thresholds thresholds;
    std::vector<Step> steps;
    // A freeze counts the elapsed seconds plus one at a fifth of the rate each, so values sit
    // slightly above plain elapsed time: rate 10 after 50 s gives 51 * 10 / 5 = 102.
    int32_t score;
    int32_t status;
    // Where the score will next cross a threshold at its present rate. From 102 at second 50,
    // rising 2 a second, alert at 200 is 49 s away, hence 99.
    int64_t boundary;  // seconds from the start, -1 none
};

// Each case replays its steps on a fresh check. The cases pin down the rounding, the ceilings, and
// which side of a threshold counts: a score of exactly 100 is Warning while rising and Good while
// falling.
TEST_F(Status, ScoresMoveByTheirRateAndCrossThresholdsAtTheirBoundaries) {
    // Strategy 1 derives the status from the score, where 0 shows the state directly. Next comes
    // the sticky flag, then the rates for the good, warning and alert states. Rate 10 means 2
    // points a second.
    const Scores warn10{1, false, 0, 10, 0};
    // A report freezes the score under the old state before the new rate applies. In the case
    // falling from alert, 25 s at rate 20 give 26 * 4 = 104 and 24 s more give 25 * 4 = 100, so
    // 204; the good report at that same second adds 4, making 208. At -10 the score loses 2 a
    // second and meets 200 after 4 s, at 49 + 4 = 53. With rate 3 the boundary is 100 * 5 / 3, cut
    // to 166.
    const ScoreCase cases[] = {
        {"rising from 0 reaches warn after 50 s", warn10, {}, {{0, 2}}, 0, 1, 50},
        {"at that time-out Warning, next boundary alert",
         warn10,
         {},
         {{0, 2}, {50, -1}},
         102,
         12,
         99},
        {"a warn ceiling below alert arms no timer",
         warn10,
         {100, 200, 150, 1000},
         {{0, 2}, {50, -1}},
         102,
         12,
         -1},
        {"the ceiling stops the score",
         warn10,
         {100, 200, 150, 1000},
         {{0, 2}, {500, -1}},
         150,
         12,
         -1},
        {"a rising score of exactly warn is Warning",
         {1, false, 0, 5, 0},
         {},
         {{0, 2}, {99, -1}},
         100,
         12,
         199},
        {"a falling score of exactly warn is Good",
         {1, false, -1, 0, 5},
         {},
         {{0, 3}, {99, -1}, {0, 0}, {4, -1}},
         100,
         1,
         -1},
        {"a freeze with no time passed adds a fifth of the rate",
         warn10,
         {},
         {{0, 2}, {0, -1}},
         2,
         1,
         49},
        {"a fifth is cut toward zero", {1, false, 0, 3, 0}, {}, {{0, 2}, {0, -1}}, 0, 1, 166},
        {"alert rising passes warn then alert",
         {1, false, 0, 0, 20},
         {},
         {{0, 3}, {25, -1}, {24, -1}},
         204,
         13,
         -1},
        {"falling from alert leaves it at the alert boundary",
         {1, false, -10, 0, 20},
         {},
         {{0, 3}, {25, -1}, {24, -1}, {0, 0}},
         208,
         13,
         53},
        {"the unknown state keeps the score and is Unknown after the grace",
         warn10,
         {},
         {{0, 2}, {20, -1}, {0, 1}, {100, -1}},
         44,
         11,
         -1},
        {"immediate strategy shows the state", {0, false, 0, 0, 0}, {}, {{0, 2}}, 0, 12, -1},
    };
    for (const ScoreCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The clock is set back before the check is loaded, because the expected boundaries count
        // from start_ and the previous case has moved the time on.
        alarmtest::testNow() = utime(start_, 0);
        oneCheck(c.scores, c.thresholds);
        for (const Step& s : c.steps) {
            // The clock moves first, so the elapsed seconds are charged to the state that held
            // during them and not to the one reported now.
            advance(s.after);
            if (s.state >= 0)
                state(kCheck, s.state);
            else
                keeper(kCheck).boundaryTimeout();
            pass();
        }
        EXPECT_EQ(keeper(kCheck).score(), c.score);
        EXPECT_EQ(shown(kCheck), c.status);
        EXPECT_EQ(boundaryIn(kCheck), c.boundary);
        // The same ids are loaded again by the next case, so the node and its check have to be
        // gone by then.
        remove(kNode);
        pass();
    }
}

// Here the timer itself drives the evaluation, where the table above calls boundaryTimeout()
// directly. The pass arms it for second 50, and firing it arms the next one for alert at second
// 99.
TEST_F(Status, TheScoreTimerFiresAtTheBoundary) {
    oneCheck({1, false, 0, 10, 0});
    state(kCheck, 2);
    pass();
    EXPECT_EQ(keeper(kCheck).scoreTracker().due().sec, start_ + 50);
    advance(50);
    fireDue();
    EXPECT_EQ(shown(kCheck), 12);
    EXPECT_EQ(keeper(kCheck).scoreTracker().due().sec, start_ + 99);
}

TEST_F(Status, UnknownIsUninitializedForTheGraceTimeThenUnknown) {
    auto root = object(classid::Domain, kRoot);
    auto& node = addNode(*root, kNode);
    addCheck(node, kCheck);
    addCheck(node, kOther);
    load(std::move(root));
    pass();
    // A new check has no result yet.
    EXPECT_EQ(shown(kCheck), 10);
    // The grace time is 60 s from loading. The checks below look at second 59, still
    // Uninitialized, and at second 60.
    EXPECT_EQ(keeper(kCheck).graceTracker().due().sec, start_ + 60);
    advance(59);
    keeper(kCheck).reevaluate();
    pass();
    EXPECT_EQ(shown(kCheck), 10);
    advance(1);
    // Re-deriving an Uninitialized object once its grace is over (a
    // dependency changed before its own timer came) makes it Unknown, not
    // Uninitialized for good.
    keeper(kOther).setCurStatus(keeper(kOther).currentStatus());
    EXPECT_EQ(shown(kOther), 11);
    fireDue();
    EXPECT_EQ(shown(kCheck), 11);
    EXPECT_TRUE(alarmlogic::isNever(keeper(kCheck).graceTracker().due()));
    EXPECT_TRUE(alarmlogic::isNever(keeper(kOther).graceTracker().due()));
    // A result that turns Unknown again after a known one is Unknown at once.
    state(kCheck, 0);
    state(kCheck, 1);
    pass();
    EXPECT_EQ(shown(kCheck), 11);
}

TEST_F(Status, StickyAlertsWaitForAnAcknowledgement) {
    // Strategy 0 with the sticky flag: the state shows at once, but a problem stays displayed
    // after recovery until someone acknowledges it.
    oneCheck({0, true, 0, 0, 0});
    state(kCheck, 0);  // an Unknown that returns to Good is Good at once
    pass();
    EXPECT_EQ(shown(kCheck), 1);
    // Alert and recovery arrive before a single pass, and the alert must still stick although no
    // pass ever saw it as the current state.
    state(kCheck, 3);
    state(kCheck, 0);
    auto sent = pass();
    EXPECT_EQ(shown(kCheck), 13);
    EXPECT_EQ(keeper(kCheck).currentStatus(), 1);

    ack(kCheck, "seen it");
    sent = pass();
    ASSERT_EQ(ofType(sent, queues::OBJECT_STATUS_CHANGE).size(), 1u);
    // This reference points into an event owned by sent. The assignment to sent further down
    // destroys that event, so change must not be read after it.
    const auto& change =
        payloadOf<queues::OBJECT_STATUS_CHANGE>(*ofType(sent, queues::OBJECT_STATUS_CHANGE)[0]);
    EXPECT_EQ(change.old_status, 13);
    EXPECT_EQ(change.new_status, 1);
    EXPECT_EQ(change.user, kUser);
    EXPECT_EQ(change.comment, "seen it");

    // The next change carries no acknowledgement.
    state(kCheck, 2);
    sent = pass();
    const auto& next =
        payloadOf<queues::OBJECT_STATUS_CHANGE>(*ofType(sent, queues::OBJECT_STATUS_CHANGE)[0]);
    EXPECT_EQ(next.user, tql::id_t());
    EXPECT_EQ(next.comment, "");
}

TEST_F(Status, AcknowledgementAndResetsClearScores) {
    auto root = object(classid::Domain, kRoot);
    auto& node = addNode(*root, kNode);
    // An alert rate of 20 adds 4 points a second. With strategy 1 the alert shows only once the
    // score has passed 200, which the 100 s below allow for.
    addCheck(node, kCheck, {1, false, 0, 0, 20});
    addCheck(node, kOther, {1, false, 0, 0, 20});
    auto& node2 = addNode(*root, kNode2);
    addCheck(node2, kCheck2, {1, false, 0, 0, 20});
    load(std::move(root));
    for (const auto& id : {kCheck, kOther, kCheck2}) state(id, 3);
    advance(100);
    for (const auto& id : {kCheck, kOther, kCheck2}) keeper(id).reevaluate();
    pass();
    EXPECT_EQ(shown(kCheck), 13);

    // An acknowledgement forgets the state too: Good until the next report,
    // which starts the score again from 0.
    ack(kCheck, "");
    pass();
    EXPECT_EQ(keeper(kCheck).score(), 0);
    EXPECT_EQ(shown(kCheck), 1);
    state(kCheck, 3);
    EXPECT_EQ(keeper(kCheck).score(), 0);
    EXPECT_EQ(shown(kCheck), 1);

    // A reset keeps the state, so the score rises again.
    reset(kOther, false);
    pass();
    EXPECT_EQ(keeper(kOther).score(), 0);
    EXPECT_EQ(keeper(kOther).state(), 3);
    advance(10);
    keeper(kOther).reevaluate();
    // Ten seconds after the reset: (10 + 1) * 20 / 5 = 44, counted from the reset and not from the
    // first report.
    EXPECT_EQ(keeper(kOther).score(), 44);

    // A recursive reset of a node reaches its checks, not another node's.
    reset(kNode, true);
    pass();
    EXPECT_EQ(keeper(kOther).score(), 0);
    // This check has been in alert since the start and belongs to the other node, so a score of 0
    // here would mean the reset had spread too far.
    EXPECT_GT(keeper(kCheck2).score(), 0);
    // Naming a check, it resets that check only and the program goes on.
    reset(kCheck2, true);
    EXPECT_EQ(keeper(kCheck2).score(), 0);
}

// Changes are collected between passes and compared with the status last sent. Warning followed by
// alert yields one change from 1 to 13, one incident line and one stored status, with no trace of
// the warning between.
TEST_F(Status, OnePassSendsOneChangePerKeeper) {
    oneCheck({}, {}, "disk");
    state(kCheck, 0);
    pass();
    state(kCheck, 2);
    state(kCheck, 3);
    auto sent = pass();
    EXPECT_EQ(changes(sent, kCheck), (std::vector<std::pair<int32_t, int32_t>>{{1, 13}}));
    ASSERT_EQ(ofType(sent, queues::PUT_INCIDENTLOG).size(), 1u);
    const auto& line =
        payloadOf<queues::PUT_INCIDENTLOG>(*ofType(sent, queues::PUT_INCIDENTLOG)[0]);
    // The check's label followed by the suffix from incidentSuffix(), which brings its own leading
    // space.
    EXPECT_EQ(line.text, "disk Reached ALERT level");
    EXPECT_EQ(line.level, 4);
    EXPECT_EQ(line.host_id, kNode);
    ASSERT_EQ(ofType(sent, queues::SET_STATUS).size(), 1u);
    const auto& set = payloadOf<queues::SET_STATUS>(*ofType(sent, queues::SET_STATUS)[0]);
    EXPECT_EQ(set.status, 13);
    // Going straight from good to alert sets both entry times, as an alert lies beyond the warning
    // level too.
    EXPECT_EQ(set.entered_warn, start_);
    EXPECT_EQ(set.entered_alert, start_);

    // Good and back to alert before a pass ends at the status already sent, so nothing goes out at
    // all, not even a stored status.
    state(kCheck, 0);
    state(kCheck, 3);
    EXPECT_TRUE(pass().empty());
}

TEST_F(Status, TheFirstStatusIsSentAsAChangeFromNothing) {
    auto root = object(classid::Domain, kRoot);
    auto& node = addNode(*root, kNode);
    addCheck(node, kCheck);
    load(std::move(root));
    auto sent = pass();
    // The node has no check-in interval: inactive, nothing to send.
    EXPECT_TRUE(changes(sent, kNode).empty());
    EXPECT_EQ(changes(sent, kCheck), (std::vector<std::pair<int32_t, int32_t>>{{0, 10}}));
    EXPECT_TRUE(ofType(sent, queues::PUT_INCIDENTLOG).empty());
}

TEST_F(Status, IncidentTextsFollowTheChange) {
    // The new status comes first and the old one second, the reverse of the pairs that changes()
    // returns.
    struct Case {
        int32_t now, old;
        std::string comment, text;
    };
    // Old statuses 2, 4, 6 and 8 count as downtime here: leaving one is reported even towards
    // Uninitialized, while going from 2 to 4 stays within downtime and says nothing. Status 7 does
    // not count, so 7 to 13 reads as plainly reaching alert. The comment is appended only when
    // there is one.
    const Case cases[] = {
        {1, 12, "", " Left warning level"},
        {11, 13, "", " Left alert level"},
        {1, 6, "", " Left downtime"},
        {1, 3, "", ""},
        {6, 13, "", " Entered downtime"},
        {8, 1, "maintenance", " Entered downtime [Comment: maintenance]"},
        {4, 2, "", ""},
        {12, 8, "", " Left downtime, switched to WARNING"},
        {12, 13, "", " Left alert level"},
        {12, 1, "", " Reached WARNING level"},
        {13, 4, "", " Left downtime, switched to ALERT"},
        {13, 7, "", " Reached ALERT level"},
        {7, 13, "", ""},
        {10, 2, "", " Left downtime"},
        {3, 12, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.old) + " to " + std::to_string(c.now));
        EXPECT_EQ(alarmlogic::incidentSuffix(c.now, c.old, c.comment), c.text);
    }
    EXPECT_EQ(alarmlogic::incidentLevel(12), 2);
    EXPECT_EQ(alarmlogic::incidentLevel(13), 4);
    EXPECT_EQ(alarmlogic::incidentLevel(8), 1);
}

TEST_F(Status, ProgressLinesCountTheNotifications) {
    auto root = object(classid::Domain, kRoot);
    auto& node = addNode(*root, kNode);
    for (uint32_t i = 0; i < 5; ++i) addCheck(node, tql::id_t{2, 200 + i});
    load(std::move(root));
    alarmlogic::registry().notifyCounter = 0;
    // The threshold doubles each time it is reached. Five checks send five first notifications, so
    // lines appear at 1, 2 and 4, and the next would need 8.
    alarmlogic::registry().notifyThreshold = 1;
    logs();
    pass();
    std::vector<std::string> progress;
    for (const auto& line : logs())
        if (line.rfind("Sent ", 0) == 0) progress.push_back(line);
    EXPECT_EQ(progress, (std::vector<std::string>{"Sent 1 status notifications",
                                                  "Sent 2 status notifications",
                                                  "Sent 4 status notifications"}));
    // From 1024 on, every further 1024.
    alarmlogic::registry().notifyCounter = 1023;
    alarmlogic::registry().notifyThreshold = 1024;
    // The first of these five changes brings the count to 1024 and moves the threshold to 2048.
    // The other four end at 1028, well short of it.
    for (uint32_t i = 0; i < 5; ++i) state(tql::id_t{2, 200 + i}, 3);
    pass();
    EXPECT_EQ(alarmlogic::registry().notifyThreshold, 2048);
}

TEST_F(Status, AgentChecksOfALateNodeAreUnknownByDependency) {
    auto root = object(classid::Domain, kRoot);
    auto& node = addNode(*root, kNode);
    alarmtest::setInt(node, alarmlogic::kCheckinFrequency, 60);
    auto& group = add(node, object(classid::CheckGroup, kGroup));
    // The group is recognised by this sibling name. Its checks depend on the agent that checks in
    // for the node, so their last results mean nothing while the node is late.
    alarmtest::setText(group, alarmlogic::kSiblingName, "agentchecks");
    addCheck(group, kAgent);
    load(std::move(root));
    state(kNode, 0);
    state(kAgent, 0);
    pass();
    EXPECT_EQ(shown(kNode), 1);
    EXPECT_EQ(shown(kAgent), 1);
    state(kNode, 3);
    pass();
    EXPECT_EQ(shown(kNode), 13);
    // The check's own state is still good; only the node's alert turns it into 5. No new result is
    // needed to bring it back to 1 once the node recovers.
    EXPECT_EQ(shown(kAgent), 5);
    state(kNode, 0);
    pass();
    EXPECT_EQ(shown(kAgent), 1);
}

TEST_F(Status, DependsOnMasksTheProblemsOfDependentObjects) {
    auto root = object(classid::Domain, kRoot);
    auto& node = addNode(*root, kNode);
    alarmtest::setInt(node, alarmlogic::kCheckinFrequency, 60);
    // The dependency is set on the node alone, yet it also covers the check below it, as the
    // masked statuses 9 and 7 show.
    alarmtest::setIds(node, alarmlogic::kDependsOn, {kNode2});
    addCheck(node, kCheck);
    auto& node2 = addNode(*root, kNode2);
    addCheck(node2, kCheck2);
    load(std::move(root));
    state(kNode, 3);
    state(kCheck, 2);
    state(kCheck2, 0);
    pass();
    EXPECT_EQ(shown(kNode), 13);
    EXPECT_EQ(shown(kCheck), 12);
    // The first alert below the other node explains both.
    state(kCheck2, 3);
    pass();
    EXPECT_EQ(shown(kNode), 9);
    EXPECT_EQ(shown(kCheck), 7);
    state(kCheck2, 0);
    pass();
    EXPECT_EQ(shown(kNode), 13);
    EXPECT_EQ(shown(kCheck), 12);
}

TEST_F(Status, ANodeIsReportedLateOnceUntilItChecksIn) {
    auto root = object(classid::Domain, kRoot);
    auto& node = addNode(*root, kNode);
    alarmtest::setInt(node, alarmlogic::kCheckinFrequency, 60);
    load(std::move(root));
    pass();
    // The cast is to a reference, so a keeper of another type would throw here and fail the test
    // rather than yield null.
    auto& nk = dynamic_cast<alarmlogic::NodeScoreKeeper&>(keeper(kNode));
    // Setting the interval makes now the base of the first deadline.
    EXPECT_EQ(nk.checkinTracker().due().sec, start_ + 180);

    queues::event_of<queues::CHECKIN> in(2, 0);
    in.payload.id = kNode;
    in.payload.checkin_time = start_ + 10;
    advance(10);
    process_.dispatch(in);
    pass();
    EXPECT_EQ(shown(kNode), 1);
    // The deadline counts from the check-in time in the message: 10 + 180, with 180 being three
    // times the interval of 60.
    EXPECT_EQ(nk.checkinTracker().due().sec, start_ + 190);

    // Second 189, one short of the deadline, must report nothing; the one more second below
    // reaches 190 and must.
    advance(179);
    fireDue();
    EXPECT_TRUE(ofType(sent(), queues::LATE_CHECKIN).empty());
    advance(1);
    fireDue();
    // The events are kept in a variable because late holds pointers into them. A temporary is
    // enough above, where only emptiness is asked within the same statement.
    auto events = sent();
    auto late = ofType(events, queues::LATE_CHECKIN);
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(payloadOf<queues::LATE_CHECKIN>(*late[0]).node, kNode);
    EXPECT_TRUE(nk.toldLate());
    // Once the node is told late its timer is disarmed, which is why the further 1000 s bring no
    // second message.
    EXPECT_TRUE(alarmlogic::isNever(nk.checkinTracker().due()));
    advance(1000);
    fireDue();
    EXPECT_TRUE(ofType(sent(), queues::LATE_CHECKIN).empty());

    // The database answers with the alert state; the next check-in clears it.
    state(kNode, 3);
    pass();
    EXPECT_EQ(shown(kNode), 13);
    in.payload.checkin_time = alarmtest::testNow().sec;
    process_.dispatch(in);
    auto sent = pass();
    EXPECT_EQ(shown(kNode), 1);
    ASSERT_EQ(ofType(sent, queues::PUT_INCIDENTLOG).size(), 1u);
    EXPECT_EQ(payloadOf<queues::PUT_INCIDENTLOG>(*ofType(sent, queues::PUT_INCIDENTLOG)[0]).text,
              "Checkin Left alert level");
    // Clearing this flag lets the node be reported late again after a later silence.
    EXPECT_FALSE(nk.toldLate());
}

TEST_F(Status, ANodeWithoutIntervalIsInactive) {
    auto root = object(classid::Domain, kRoot);
    addNode(*root, kNode);
    load(std::move(root));
    auto sent = pass();
    EXPECT_EQ(shown(kNode), 0);
    EXPECT_TRUE(changes(sent, kNode).empty());
    auto& nk = dynamic_cast<alarmlogic::NodeScoreKeeper&>(keeper(kNode));
    // Without an interval there is no deadline to miss, so no timer may be armed that would report
    // the node late.
    EXPECT_TRUE(alarmlogic::isNever(nk.checkinTracker().due()));
}

TEST_F(Status, KeepersDestroyedWhileArmedLeaveNoTracker) {
    auto root = object(classid::Domain, kRoot);
    auto& node = addNode(*root, kNode);
    alarmtest::setInt(node, alarmlogic::kCheckinFrequency, 60);
    addCheck(node, kCheck, {1, false, 0, 10, 0});
    load(std::move(root));
    state(kCheck, 2);
    pass();
    // Confirms that a timer really is armed; otherwise the emptiness expected after the removal
    // would prove nothing.
    EXPECT_FALSE(alarmlogic::trackers().boundaryTimers.empty());
    state(kCheck, 3);  // touched, not yet re-armed
    // Removing the node also destroys the keeper of its check. The timer set, the touched set and
    // the notify list must all have dropped it by then, or the next pass would reach a keeper that
    // no longer exists.
    remove(kNode);
    EXPECT_TRUE(alarmlogic::trackers().boundaryTimers.empty());
    EXPECT_TRUE(alarmlogic::trackers().touched.empty());
    EXPECT_TRUE(alarmlogic::registry().notify.empty());
    EXPECT_TRUE(pass().empty());
}

}  // namespace
