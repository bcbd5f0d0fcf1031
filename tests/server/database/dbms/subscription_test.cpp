// Selects and subscriptions handled in the test's own process over a tree
// of fake objects, with the replies caught and the subscription clock
// scripted: subscription ids, failure replies, slow-select reports, patches,
// acknowledges, deferred re-evaluations, forgetting and simple
// subscriptions.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/line_gate.h"
#include "common/logging.h"
#include "queues/messages.h"
#include "server/database/dbms/dispatcher.h"
#include "server/database/dbms/subscription_update.h"
#include "server/database/dbms/tql_requests.h"
#include "server/database/tqlengine/subscriptions.h"
#include "server/database/tqlengine/update_watcher.h"
#include "tests/server/database/tqlengine/fake_tree.h"
#include "tql/where_clause.h"

namespace {

using tqltest::intIs;
using tqltest::Step;
using tqltest::TreeObject;

// Drives the select, acknowledge and forget handlers directly and checks what they send, log and
// leave in the tqlengine registries. Outgoing events pass through a message sink into a list of
// flattened records, log lines go into a second list, and time comes from a script, so that
// durations and deferrals are exact. A change is made in the engine first and then flushed by a
// periodic update, which is when results and patches go out. The registries outlive a test, so
// teardown has to empty them. Simple subscriptions go through a dispatcher instead, which supplies
// the requesting queue.
constexpr uint32_t kValue = 1000;
constexpr uint32_t kPassword = 901;
constexpr queues::queue_t kAlarm = 5;
constexpr queues::queue_t kSocketio = 4;
// The three flags are separate bits and are combined with |, as in kSubscribe | kAck | kPatch,
// which is 21.
constexpr int32_t kSubscribe = 1;
constexpr int32_t kAck = 4;
constexpr int32_t kPatch = 16;

struct Line {
    std::string text;
    int32_t category;
};

class LogLines : public logging::ParentLog {
  public:
    void logToParent(const std::string& text, int32_t category) override {
        lines.push_back({text, category});
    }
    std::vector<Line> lines;
};

// A flat copy of an outgoing event, so that tests need no casts. Fields that do not apply to the
// event's type keep their defaults; an event such as RETURN_TQL_FORGET fills in just type, dest
// and serial.
struct Sent {
    queues::event_t type = 0;
    queues::queue_t dest = 0;
    int32_t serial = 0;
    // The reply's status for a select, but the operation number for a simple subscription's
    // notice.
    int32_t status = 0;
    std::string detail;
    size_t results = 0;
    std::string id;
    // The ids of a notice's path in the order sent, each followed by a space, so the text ends in
    // one: "1.2 1.1 ".
    std::string path;
};

// 1.1 Domain
//   1.2 Node {1000=1}
//   1.3 Node {1000=2}
// 1.4 Domain (a sibling tree)
class Subscriptions : public ::testing::Test, public tqltest::TreeFixtureBase {
  protected:
    // Ids are given out in the order of the adds, which is why the tests can name 1.1 to 1.4
    // outright. The sink, clock and log installed here point into this fixture and must be taken
    // out again in TearDown.
    void SetUp() override {
        TreeObject& d1 = tree.add(nullptr, 3);
        tree.add(&d1, 4).setInt(kValue, 1);
        tree.add(&d1, 4).setInt(kValue, 2);
        tree.add(nullptr, 3);
        dbms::setMessageSink([this](const queues::event& e) { record(e); });
        // Hands out the scripted times one per call and then repeats the last for good. With {100,
        // 101} the first call gets 100 and later ones get 101. The script must never be empty,
        // since front() is read without a check.
        tqlengine::setSubscriptionClock([this] {
            if (script.size() > 1) {
                utime t = script.front();
                script.pop_front();
                return t;
            }
            return script.front();
        });
        dbms::installSimpleSubscriptionHooks();
        logging::setParentLog(&log);
        // A fresh process's log: the gates' lines of earlier tests in the
        // same second do not count against this one's.
        logging::resetGates();
        // Tests that look for debug lines through logged() depend on this mask; SlowSelects
        // replaces it to see what is reported without it.
        setLogMask(dbms::kLogDbmsDebug);
    }
    void TearDown() override {
        // Runs over a range of ids rather than the registered ones, so a test that stops halfway
        // leaves no subscription behind. A leftover would also shift the ids of the next test,
        // which start from the largest in use.
        for (int32_t id = 1; id < 100; ++id) tqlengine::forgetSubscription(id);
        tqlengine::subscription_requests().clear();
        tqlengine::simple_subscriptions().clear();
        tqlengine::deferred_reevaluations().clear();
        tqlengine::watched_selects().clear();
        tqlengine::reevaluation_requests().clear();
        tqlengine::pending_patches().clear();
        tqlengine::installWatchHooks({}, {}, {});
        // The flag outlives the fixture, and one test sets it to true; left so, later tests would
        // get no notices.
        dbms::stopNotifications(false);
        dbms::setMessageSink({});
        tqlengine::setSubscriptionClock({});
        // log is a member of this fixture, so the logger must let go of its address before the
        // fixture is destroyed.
        logging::setParentLog(nullptr);
        setLogMask(0xffffffff);
        // Checked last, once the registries are empty: a reference still held on a tree object at
        // this point is a leak.
        EXPECT_EQ(tree.referenced(), "");
    }

    // Tries the reply types one after another; an event matches at most one of them, and an
    // unmatched one is still recorded with its common fields.
    void record(const queues::event& e) {
        Sent s;
        s.type = e.type;
        s.dest = e.dest;
        s.serial = e.inresponse;
        if (auto* r = dynamic_cast<const queues::event_of<queues::RETURN_TQL_SELECT>*>(&e)) {
            s.status = r->payload.status;
            // Keeps the first message alone, and leaves detail empty if there is none.
            if (!r->payload.details.empty()) s.detail = r->payload.details[0].msg;
            s.results = r->payload.res.size();
        } else if (auto* p =
                       dynamic_cast<const queues::event_of<queues::RETURN_TQL_SELECT_PATCH>*>(&e)) {
            s.id = tql::id_t::toString(p->payload.id);
        } else if (auto* d = dynamic_cast<
                       const queues::event_of<queues::RETURN_TQL_SELECT_DELETE_PATCH>*>(&e)) {
            s.id = tql::id_t::toString(d->payload.id);
        } else if (auto* n =
                       dynamic_cast<const queues::event_of<queues::RETURN_TQL_SIMPLE_SUBSCRIBE>*>(
                           &e)) {
            s.status = n->payload.operation;
            for (const auto& entry : n->payload.obj_path)
                s.path += tql::id_t::toString(entry.id) + " ";
        }
        sent.push_back(s);
    }

    // The domain 1.1 and its nodes.
    static std::unique_ptr<tql::select_node_t> nodes() {
        return Step(3).next(Step(4).want(kValue)).take();
    }
    // Calls the handler without a dispatcher, so an exception from it would reach the test. The
    // default pattern is built anew at each call, as it is moved into the request.
    void select(int32_t serial, int32_t flags, int64_t interval = 0,
                std::vector<tql::id_t> roots = {{1, 1}},
                std::unique_ptr<tql::select_node_t> pattern = nodes(),
                queues::queue_t from = kAlarm) {
        dbms::Tql_Select_Data r;
        r.root_ids = std::move(roots);
        r.pattern = std::move(pattern);
        r.flags = flags;
        r.min_eval_interval = interval;
        queues::event_of<queues::TQL_SELECT> e(from, serial, std::move(r));
        dbms::ev_tql_select(e);
    }
    void acknowledge(int32_t serial) {
        queues::event_of<queues::TQL_ACKNOWLEDGE> e(kAlarm, 0);
        e.payload.req_id_to_ack = serial;
        dbms::ev_tql_acknowledge(e);
    }
    void forget(int32_t serial) {
        queues::event_of<queues::TQL_FORGET> e(kAlarm, 90);
        e.payload.req_id_to_forget = serial;
        dbms::ev_tql_forget(e);
    }
    // A change of node 1.n, then the update after the event.
    void change(uint32_t n) {
        // Two steps on purpose: the engine notes the change, then the periodic update acts on it.
        // Tests that need a change to stay pending call updateById alone. The queue passed here is
        // the one later found in unacknowledged_changes().
        tqlengine::updateById({1, n}, {}, {1, 1}, {}, 0);
        dbms::tqlPeriodicUpdate(kSocketio, "");
    }
    // Replaces the script with a single time, so the clock stands still until the next call.
    void at(int32_t sec, int32_t usec = 0) { script = {utime{sec, usec}}; }
    std::vector<queues::event_t> types() const {
        std::vector<queues::event_t> out;
        for (const Sent& s : sent) out.push_back(s.type);
        return out;
    }
    bool logged(const std::string& text) const {
        for (const Line& l : log.lines)
            if (l.text == text) return true;
        return false;
    }
    size_t count(const std::string& prefix) const {
        size_t n = 0;
        for (const Line& l : log.lines) n += l.text.rfind(prefix, 0) == 0;
        return n;
    }

    std::deque<utime> script{utime{1000, 0}};
    std::vector<Sent> sent;
    LogLines log;
};

TEST_F(Subscriptions, IdsAreOneAboveTheLargestAndRegisteredOnlyWhenAsked) {
    select(50, 0);
    EXPECT_TRUE(tqlengine::subscribed_selects().empty());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, queues::RETURN_TQL_SELECT);
    EXPECT_EQ(sent[0].dest, kAlarm);
    EXPECT_EQ(sent[0].serial, 50);
    // One result although three objects match: the two nodes sit below their domain.
    EXPECT_EQ(sent[0].results, 1u);
    for (int32_t serial = 1; serial <= 5; ++serial) select(serial, kSubscribe);
    EXPECT_TRUE(logged("New TQL subscribtion got id 1"));
    EXPECT_TRUE(logged("New TQL subscribtion got id 5"));
    // Leaves a gap at 3 while 5 is still in use: the next id is 6, not 3. Once the rest are gone,
    // numbering starts at 1 again.
    forget(3);
    EXPECT_EQ(tqlengine::nextSubscriptionId(), 6);
    for (int32_t serial : {1, 2, 4, 5}) forget(serial);
    EXPECT_EQ(tqlengine::nextSubscriptionId(), 1);
    EXPECT_EQ(sent.back().type, queues::RETURN_TQL_FORGET);
    EXPECT_EQ(sent.back().serial, 90);
    // A second forget names nothing.
    try {
        forget(5);
        FAIL() << "forgotten twice";
    } catch (const errors::db_anomaly& x) {
        EXPECT_EQ(x.message(), "Attempting to forget unknown subscription");
    }
}

TEST_F(Subscriptions, AFailedEvaluationAnswersTheErrorAndKeepsTheSubscription) {
    tree.find({1, 2})->failEncode = true;
    // Asks for an acknowledge and an interval as well, to show below that a failed evaluation
    // starts neither: nothing was delivered that could be acknowledged, and no wait holds back the
    // next attempt.
    select(7, kSubscribe | kAck, 60);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].status, 14);
    EXPECT_EQ(sent[0].detail, "encode failed at 1.2");
    EXPECT_EQ(sent[0].results, 0u);
    EXPECT_TRUE(logged("TQL SELECT error (14): encode failed at 1.2"));
    // Id 1 stays registered in spite of the error.
    EXPECT_EQ(tqlengine::subscribed_selects().count(1), 1u);
    EXPECT_TRUE(tqlengine::awaiting_acknowledge().empty());
    EXPECT_TRUE(tqlengine::next_evaluation().empty());
}

TEST_F(Subscriptions, RootsThatDoNotExistAnswerAnEmptyResult) {
    select(8, 0, 0, {{9, 9}, {9, 8}});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].status, 0);
    EXPECT_EQ(sent[0].results, 0u);
}

TEST_F(Subscriptions, PasswordConditionsAreRefusedOutsideTheSessionServer) {
    // Builds a fresh pattern at each call because select() consumes the one it gets.
    auto withPassword = [] {
        return Step(3)
            .next(Step(5).where({tql::property_string_t::create(kPassword, "x"), tql::REL_EQ}))
            .take();
    };
    select(9, 0, 0, {{1, 1}}, withPassword(), kAlarm);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].status, 15);
    EXPECT_EQ(sent[0].detail, "Inaccessible property in where clause: password");
    // The same request from the other queue passes. It has no matching object, so the status is
    // what counts here.
    select(10, 0, 0, {{1, 1}}, withPassword(), kSocketio);
    EXPECT_EQ(sent[1].status, 0);
}

// One duration under one log mask: how many report lines it must give and in which category.
struct SlowCase {
    const char* label;
    // Seconds and microseconds: {0, 9000} is 9 ms.
    utime took;
    uint32_t mask;
    size_t lines;
    int32_t category;
};

class SlowSelects : public Subscriptions, public ::testing::WithParamInterface<SlowCase> {};

TEST_P(SlowSelects, AreReportedFromTenMilliseconds) {
    const SlowCase& c = GetParam();
    setLogMask(c.mask);
    // t0, t1, t2, t3: the whole duration falls into the evaluation.
    const utime end = utime_add(utime{1000, 0}, c.took);
    script = {utime{1000, 0}, end, end, end};
    // The root is named twice but evaluated into one result; the report still prints both ids as
    // they were asked for.
    select(11, 0, 0, {{1, 1}, {1, 1}});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].results, 1u);
    // Drops the line about the new request and keeps the rest, so an unexpected extra line fails
    // the count.
    std::vector<Line> slow;
    for (const Line& l : log.lines)
        if (l.text.rfind("New TQL", 0) != 0) slow.push_back(l);
    ASSERT_EQ(slow.size(), c.lines);
    if (c.lines == 0) return;
    EXPECT_EQ(slow[0].text, "Select for alrm: [1.1, 1.1] " + tql::selectNodeToString(*nodes()));
    EXPECT_EQ(slow[1].text.rfind("Obj's considered: ", 0), 0u);
    // Counts the domain and its two nodes, unlike the reply, whose top level holds one result.
    EXPECT_NE(slow[1].text.find(", results: 3"), std::string::npos);
    EXPECT_EQ(slow[2].text.rfind("objectMatches immediate: ", 0), 0u);
    EXPECT_EQ(slow[3].text,
              "Time (sel, prep, send): (" + utime2secstr(c.took) + ", 0.000000, 0.000000)");
    for (const Line& l : slow) EXPECT_EQ(l.category, c.category);
}

// The first two cases fix the limit: 9 ms gives nothing, 10 ms gives four lines under the debug
// mask. With mask 0 the 10 ms case falls silent, while 3 s is still reported, and in category 0
// instead of 2.
INSTANTIATE_TEST_SUITE_P(Durations, SlowSelects,
                         ::testing::Values(SlowCase{"NineMsNothing", {0, 9000}, 2, 0, 0},
                                           SlowCase{"TenMsUnderDebug", {0, 10000}, 2, 4, 2},
                                           SlowCase{"TenMsWithoutDebug", {0, 10000}, 0, 0, 0},
                                           SlowCase{"ThreeSecondsAlways", {3, 0}, 0, 4, 0}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(Subscriptions, PatchesGoOutWhileFullResultsWaitForTheAcknowledge) {
    select(20, kSubscribe | kAck | kPatch);
    // The first result has not been acknowledged, yet the patch goes out at once; no second full
    // result is sent.
    change(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].type, queues::RETURN_TQL_SELECT_PATCH);
    EXPECT_EQ(sent[1].serial, 20);
    EXPECT_EQ(sent[1].id, "1.2");
    EXPECT_TRUE(logged("Giving alrm a patch to 1.2"));
    // A node the pattern no longer reaches goes as a delete patch.
    tree.forgetId({1, 3});
    // Queues the patch by hand for subscription 1, because the node is already gone from the tree
    // and cannot be changed through change().
    tqlengine::pending_patches().emplace(1, tql::id_t{1, 3});
    dbms::tqlPeriodicUpdate(kSocketio, "");
    EXPECT_EQ(sent.back().type, queues::RETURN_TQL_SELECT_DELETE_PATCH);
    EXPECT_EQ(sent.back().id, "1.3");
    // The patches have covered the change, so the acknowledge finds nothing left to evaluate and
    // the count stays at three: one result, one patch, one delete patch.
    acknowledge(20);
    EXPECT_TRUE(logged("No update right now"));
    EXPECT_EQ(sent.size(), 3u);
}

TEST_F(Subscriptions, ChangesWhileAwaitingTheAcknowledgeAreEvaluatedOnceAfterIt) {
    select(21, kSubscribe | kAck);
    change(2);
    change(3);
    EXPECT_EQ(sent.size(), 1u);
    // Two changes leave a single entry for subscription 1, which is why one evaluation follows the
    // acknowledge instead of two.
    ASSERT_EQ(tqlengine::unacknowledged_changes().count(1), 1u);
    EXPECT_EQ(tqlengine::unacknowledged_changes()[1], kSocketio);
    acknowledge(21);
    EXPECT_TRUE(logged("Got subscription acknowledge"));
    EXPECT_TRUE(logged("Evaluating right away"));
    EXPECT_TRUE(logged("Reevaluating 1 now"));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].type, queues::RETURN_TQL_SELECT);
    EXPECT_EQ(sent[1].serial, 21);
    // The new result awaits its own acknowledge; a second one finds
    // nothing awaiting.
    acknowledge(21);
    acknowledge(21);
    EXPECT_TRUE(logged("Not waiting for acknowledge, ignoring"));
    // An acknowledge for a serial that was never used is ignored without an exception or a reply.
    acknowledge(99);
    EXPECT_EQ(sent.size(), 2u);
}

TEST_F(Subscriptions, ReevaluationsTooSoonWaitForTheTimer) {
    // A full result that took 1 s with an interval of 1 s: the next full
    // evaluation comes 5 s after it.
    script = {utime{100, 0}, utime{100, 500000}, utime{100, 500000}, utime{101, 0}};
    select(22, kSubscribe, 1);
    ASSERT_EQ(tqlengine::next_evaluation().count(1), 1u);
    // The evaluation ended at 101, and 101 + 5 = 106.
    EXPECT_EQ(tqlengine::next_evaluation()[1].sec, 106);
    // 103 lies before 106, so the change is kept for later and nothing is sent.
    at(103);
    change(2);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_TRUE(logged("Reevaluation of 1 deferred to " +
                       utime2str(utime{106, 0}, "%a %b %d %H:%M:%S %Y", false) +
                       " because of recent reevaluation"));
    EXPECT_EQ(dbms::nextDeferredReevaluation().sec, 106);
    // Exactly the due second: a reevaluation is run when its time is reached, not after it has
    // passed.
    at(106);
    dbms::runDeferredReevaluation();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].type, queues::RETURN_TQL_SELECT);
    // With nothing deferred, the next time is utime_never, and the second run below must send
    // nothing.
    EXPECT_EQ(dbms::nextDeferredReevaluation().sec, utime_never.sec);
    dbms::runDeferredReevaluation();
    EXPECT_EQ(sent.size(), 2u);
}

TEST_F(Subscriptions, AnIntervalBeyondThirtyTwoBitsWaitsAsLongAsATimeHolds) {
    // 2^32 + 15 s is not 15 s: the wait ends at the last second a time
    // value holds.
    at(100);
    // The low 32 bits of this interval are 15, so a narrowing on the way would end the wait
    // seconds after 100.
    select(27, kSubscribe, (int64_t(1) << 32) + 15);
    ASSERT_EQ(tqlengine::next_evaluation().count(1), 1u);
    EXPECT_EQ(tqlengine::next_evaluation()[1].sec, INT32_MAX);
}

TEST_F(Subscriptions, ASecondSubscriptionUnderTheSameSerialIsRefused) {
    select(28, kSubscribe);
    // Same queue and same serial: a forget names a subscription by its serial, so two under one
    // serial could not be told apart.
    select(28, kSubscribe);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].status, 0);
    EXPECT_EQ(sent[1].status, 14);
    EXPECT_EQ(sent[1].detail, "Subscription 28 of alrm exists already");
    EXPECT_EQ(tqlengine::subscribed_selects().size(), 1u);
    // Forgetting the serial forgets the one there is.
    forget(28);
    EXPECT_TRUE(tqlengine::subscribed_selects().empty());
}

TEST_F(Subscriptions, WithoutAnIntervalAChangeIsEvaluatedAtOnce) {
    select(23, kSubscribe, 0);
    // No earliest time is kept for interval 0, so there is nothing to hold the change back.
    EXPECT_TRUE(tqlengine::next_evaluation().empty());
    change(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].type, queues::RETURN_TQL_SELECT);
}

TEST_F(Subscriptions, ForgettingPurgesWhatWasKeptForTheId) {
    // The first result is sent at 1000 with an interval of 60 s, so the change at 1010 comes too
    // soon and is deferred.
    select(24, kSubscribe, 60);
    at(1010);
    change(2);
    ASSERT_EQ(tqlengine::deferred_reevaluations().size(), 1u);
    select(25, kSubscribe | kPatch);
    // Without the periodic update the patch stays queued, which is the state the forget has to
    // clear.
    tqlengine::updateById({1, 2}, {}, {1, 2}, {}, 0);
    ASSERT_FALSE(tqlengine::pending_patches().empty());
    forget(24);
    forget(25);
    EXPECT_TRUE(tqlengine::deferred_reevaluations().empty());
    EXPECT_TRUE(tqlengine::pending_patches().empty());
    EXPECT_TRUE(tqlengine::next_evaluation().empty());
    EXPECT_TRUE(tqlengine::watched_selects().empty());
    // A new subscription that gets id 1 again inherits nothing.
    const size_t before = sent.size();
    // Both earlier ids are free, so this one is 1 again. Had a deferral or patch for the old id
    // survived, the two calls below would send more than the single result counted.
    select(26, kSubscribe);
    dbms::runDeferredReevaluation();
    dbms::tqlPeriodicUpdate(kSocketio, "");
    EXPECT_EQ(sent.size(), before + 1);
}

TEST_F(Subscriptions, ALostPeerLosesItsSubscriptions) {
    select(27, kSubscribe);
    // Adds a simple subscription of the same queue, since a lost peer must be removed from both
    // registries.
    queues::event_of<queues::TQL_SIMPLE_SUBSCRIBE> s(kAlarm, 28);
    s.payload.root = {1, 1};
    s.payload.classes = {13};
    s.payload.operations = {1};
    dbms::ev_tql_simple_subscribe(s);
    // The predicate says which queues are lost. The requests are checked as well as the selects,
    // because a stale request would still refer to the lost queue.
    dbms::dropLostPeerSubscriptions([](queues::queue_t q) { return q == kAlarm; });
    EXPECT_TRUE(tqlengine::subscribed_selects().empty());
    EXPECT_TRUE(tqlengine::subscription_requests().empty());
    EXPECT_TRUE(tqlengine::simple_subscriptions().empty());
}

// Simple subscriptions through a dispatcher, so that the requester queue is
// the one of the update.
class SimpleSubscriptions : public Subscriptions {
  protected:
    // The base setup has to run first: it sets its own log mask, which is then widened so that
    // refusals show up as anomaly lines.
    void SetUp() override {
        Subscriptions::SetUp();
        setLogMask(dbms::kLogDbmsDebug | dbms::kLogDbmsAnomaly);
        (*table)[size_t(queues::TQL_UPDATE)].handler = [](queues::event& e) {
            const auto& r = static_cast<queues::event_of<queues::TQL_UPDATE>&>(e).payload;
            tqlengine::updateById(r.id, {}, {1, 1}, {}, 0);
        };
        (*table)[size_t(queues::TQL_DELETE)].handler = [](queues::event& e) {
            const auto& r = static_cast<queues::event_of<queues::TQL_DELETE>&>(e).payload;
            tqlengine::deleteById(r.id, {}, {1, 1}, 0);
        };
        (*table)[size_t(queues::TQL_SIMPLE_SUBSCRIBE)].handler = dbms::ev_tql_simple_subscribe;
        // The least the dispatcher needs here: sends are recorded as in the base fixture, no
        // transaction is ever active and no object counts as referenced.
        dbms::Dispatcher::Services services;
        services.send = [this](const queues::event& e) { record(e); };
        services.transactionActive = [] { return false; };
        services.abortTransactions = [] {};
        services.referencedObjects = [] { return uint64_t{0}; };
        dispatcher = std::make_unique<dbms::Dispatcher>(*table, services);
    }
    // A refused request does not throw here as it does in forget(): it ends as an anomaly line in
    // the log, which is what the tests look for.
    void subscribe(queues::queue_t q, int32_t serial, tql::id_t root, queues::uint_set classes,
                   queues::uint_set operations, bool own = false) {
        queues::event_of<queues::TQL_SIMPLE_SUBSCRIBE> e(q, serial);
        e.payload.root = std::move(root);
        e.payload.classes = std::move(classes);
        e.payload.operations = std::move(operations);
        e.payload.include_own_operations = own;
        dispatcher->dispatchEvent(e);
    }
    void updateFrom(queues::queue_t q, uint32_t n) {
        queues::event_of<queues::TQL_UPDATE> e(q, 1);
        e.payload.id = {1, n};
        dispatcher->dispatchEvent(e);
    }

    // Declared before dispatcher, so it is filled before the dispatcher is built on it and
    // destroyed after it.
    std::unique_ptr<dbms::DispatchTable> table = std::make_unique<dbms::DispatchTable>();
    std::unique_ptr<dbms::Dispatcher> dispatcher;
};

// A subscription by kAlarm and an update of node 1.2 sent by from; heard says whether a notice
// must follow.
struct FilterCase {
    const char* label;
    tql::id_t root;
    queues::uint_set classes;
    queues::uint_set operations;
    bool own;
    queues::queue_t from;
    bool heard;
};

class SimpleFilters : public SimpleSubscriptions,
                      public ::testing::WithParamInterface<FilterCase> {};

TEST_P(SimpleFilters, DecideWhoHearsOfAnUpdate) {
    const FilterCase& c = GetParam();
    subscribe(kAlarm, 30, c.root, c.classes, c.operations, c.own);
    updateFrom(c.from, 2);
    std::vector<Sent> notices;
    for (const Sent& s : sent)
        if (s.type == queues::RETURN_TQL_SIMPLE_SUBSCRIBE) notices.push_back(s);
    // Notices alone are counted, so other events the update may cause do not disturb the result.
    ASSERT_EQ(notices.size(), c.heard ? 1u : 0u);
    if (!c.heard) return;
    EXPECT_EQ(notices[0].dest, kAlarm);
    EXPECT_EQ(notices[0].serial, 30);
    EXPECT_EQ(notices[0].status, 1);
    // The path runs from the changed object up to its root.
    EXPECT_EQ(notices[0].path, "1.2 1.1 ");
    EXPECT_TRUE(
        logged(" Notifying alrm because of op1 on object 1.2 from " + queues::queueName(c.from)));
}

// Node 1.2 is of class 4. It is heard with {13} as well as {4} but not with {3}, so 13 matches
// whatever the class. An update is operation 1, hence {0, 2} misses it. The root may be the object
// itself or one above it; a sibling or another tree does not count.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimpleFilters,
    ::testing::Values(FilterCase{"AnyClassBelowTheRoot", {1, 1}, {13}, {1}, false, kSocketio, true},
                      FilterCase{"OwnQueueLeftOut", {1, 1}, {13}, {1}, false, kAlarm, false},
                      FilterCase{"OwnQueueIncluded", {1, 1}, {13}, {1}, true, kAlarm, true},
                      FilterCase{"OtherOperation", {1, 1}, {13}, {0, 2}, false, kSocketio, false},
                      FilterCase{"OtherClass", {1, 1}, {3}, {1}, false, kSocketio, false},
                      FilterCase{"ItsClass", {1, 1}, {4}, {1}, false, kSocketio, true},
                      FilterCase{"TheObjectItself", {1, 2}, {13}, {1}, false, kSocketio, true},
                      FilterCase{"ASibling", {1, 3}, {13}, {1}, false, kSocketio, false},
                      FilterCase{"AnotherTree", {1, 4}, {13}, {1}, false, kSocketio, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(SimpleSubscriptions, ADeleteCarriesThePathBeforeTheDelete) {
    // Operation 2 alone is asked for, which is the one a delete reports.
    subscribe(kAlarm, 31, {1, 1}, {13}, {2});
    queues::event_of<queues::TQL_DELETE> e(kSocketio, 2);
    e.payload.id = {1, 3};
    dispatcher->dispatchEvent(e);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().type, queues::RETURN_TQL_SIMPLE_SUBSCRIBE);
    EXPECT_EQ(sent.back().status, 2);
    // The parent is still in the path although 1.3 has been deleted by the time the notice is
    // examined.
    EXPECT_EQ(sent.back().path, "1.3 1.1 ");
}

TEST_F(SimpleSubscriptions, RefusalsLeaveTheRegistryAsItWas) {
    subscribe(kAlarm, 32, {1, 1}, {13}, {1});
    // Same queue and serial but another root, so the check below can tell that the first entry was
    // not overwritten.
    subscribe(kAlarm, 32, {1, 4}, {13}, {0});
    EXPECT_TRUE(logged("Database anomaly: \"Duplicate simple subscription\""));
    // One operation out of range refuses the whole request, although 1 beside it is valid.
    subscribe(kAlarm, 33, {1, 1}, {13}, {1, 32});
    EXPECT_TRUE(logged("Database anomaly: \"Arithmetic overflow, obj_operation_t out of range\""));
    ASSERT_EQ(tqlengine::simple_subscriptions().size(), 1u);
    EXPECT_EQ(tqlengine::simple_subscriptions().begin()->second.root, (tql::id_t{1, 1}));
    // No reply to either refusal.
    EXPECT_TRUE(sent.empty());
    // Once the daemon's stream has ended, nobody is told anything.
    dbms::stopNotifications(true);
    updateFrom(kSocketio, 2);
    EXPECT_TRUE(sent.empty());
}

}  // namespace
