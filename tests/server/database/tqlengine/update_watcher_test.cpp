/*
 * Checks how changes to objects turn into work for subscribed selects. A test registers a select
 * with its roots, then creates, updates or deletes an object, or sets up a TqlUpdateWatcher
 * itself. Detection follows the pattern along the path from a root to the changed object and, on a
 * hit, queues either a patch or a request for a full evaluation. Subscriptions, requests and
 * patches live in process-wide containers, which the fixture empties after each test. Further
 * tests pin down the order of notices, detection and storage calls, and the misuse that must end
 * in an assertion.
 */
#include "server/database/tqlengine/update_watcher.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/logging.h"
#include "tests/server/database/tqlengine/fake_tree.h"

namespace {

using tqltest::intIs;
using tqltest::Step;
using tqltest::TreeObject;

constexpr uint32_t kValue = 1000;

// Collects the lines in memory so that a test can compare them. The log keeps being addressed
// through a pointer, so TearDown has to detach it.
class LogLines : public logging::ParentLog {
  public:
    void logToParent(const std::string& text, int32_t) override { lines.push_back(text); }
    std::vector<std::string> lines;
};

// 1.1 Domain
//   1.2 Node
//     1.3 Check {1000=1}
class Watching : public ::testing::Test, public tqltest::TreeFixtureBase {
  protected:
    void SetUp() override {
        TreeObject& d1 = tree.add(nullptr, 3);
        TreeObject& n2 = tree.add(&d1, 4);
        tree.add(&n2, 1).setInt(kValue, 1);
        // The hooks write into the same list as the fake objects, which lets one comparison cover
        // the order of both. They capture the fixture, so they must be removed before it goes
        // away.
        auto record = [this](const char* what) {
            return [this, what](tqlengine::TqlObjectHandler& h) {
                if (tree.recording)
                    tree.calls.push_back(std::string(what) + " " + tql::id_t::toString(h.id()));
            };
        };
        tqlengine::installWatchHooks(record("created"), record("updated"), record("deleted"));
        // Keeps logging quiet; the test that reads log lines raises the mask itself.
        setLogMask(0);
    }
    void TearDown() override {
        tqlengine::installWatchHooks({}, {}, {});
        tqlengine::watched_selects().clear();
        tqlengine::reevaluation_requests().clear();
        tqlengine::pending_patches().clear();
        logging::setParentLog(nullptr);
        setLogMask(0xffffffff);
    }

    TreeObject& object(uint32_t n) { return *tree.find({1, n}); }

    // Down to the check, whose condition encodes it at every detection.
    static std::unique_ptr<tql::select_node_t> toTheCheck() {
        return Step(3).next(Step(4).next(Step(1).where(intIs(kValue, 1)))).take();
    }
    void watch(int32_t id, std::set<tql::id_t> roots, const tql::select_node_t& pattern,
               bool patch) {
        tqlengine::registerWatchedSelect(id, roots, pattern, patch);
    }
    void update(uint32_t n) { tqlengine::updateById({1, n}, {}, {1, 1}, {}, 0); }
};

// arrange runs before the select is registered and before recording starts, so its effects are not
// in calls.
struct OrderCase {
    const char* label;
    std::function<void(Watching&)> arrange;
    std::function<void()> run;
    std::vector<std::string> calls;
    int code;  // -1: returns normally
    // The object 1.n the patch is queued for.
    uint32_t patched;
};

// Makes object reachable for the arrange functions in the table, which are not members.
class WatchOrder : public Watching, public ::testing::WithParamInterface<OrderCase> {
  public:
    using Watching::object;
};

const OrderCase kOrders[] = {
    {"Update",
     [](Watching&) {},
     [] {
         // Detection runs twice, seen as the two encode calls: once on the state before the change
         // and once after the updated notice. An object that leaves or enters a select is thus
         // noticed either way.
         tqlengine::updateById({1, 3}, {}, {1, 1}, {}, 0);
     },
     {"encode 1.3", "update 1.3", "updated 1.3", "encode 1.3", "afterUpdate 1.3"},
     -1,
     3},
    {"FailedUpdateStillEndsItsWatch",
     [](Watching& w) {
         // The error reaches the caller, yet the calls equal those of a good update: the closing
         // notice and second detection run first.
         static_cast<WatchOrder&>(w).object(3).updateOutcome = TreeObject::Outcome::fail;
     },
     [] {
         tqlengine::updateById({1, 3}, {}, {1, 1}, {}, 0);
     },
     {"encode 1.3", "update 1.3", "updated 1.3", "encode 1.3", "afterUpdate 1.3"},
     14,
     3},
    {"CreateDetectsOnlyAtTheEnd",
     [](Watching&) {},
     [] {
         // There is no earlier state to look at, so the one encode comes after the created notice.
         // The value must be 1 to meet the condition in toTheCheck, or no patch would be queued
         // for 1.9.
         tql::property_vector values;
         values.emplace_back(tql::property_int_t::create(kValue, 1));
         tqlengine::createUnder({1, 2}, {1, 9}, 1, {1, 1}, values, 0);
     },
     {"create under 1.2", "store 1.9", "created 1.9", "encode 1.9", "afterUpdate 1.9"},
     -1,
     9},
    {"DeleteDetectsBeforeTheObjectGoes",
     [](Watching&) {},
     [] {
         // Once erased, the object could no longer be matched, so the only detection comes first
         // and no updated notice follows.
         tqlengine::deleteById({1, 3}, {}, {1, 1}, 0);
     },
     {"encode 1.3", "deleted 1.3", "delete 1.3", "erase 1.3"},
     -1,
     3},
    {"RefusedDeleteCountsAsAnUpdate",
     [](Watching& w) {
         // The object survives the refusal, so its watch closes like that of an update, with a
         // second detection, and the caller sees no error.
         static_cast<WatchOrder&>(w).object(3).deleteOutcome = TreeObject::Outcome::refuse;
     },
     [] {
         tqlengine::deleteById({1, 3}, {}, {1, 1}, 0);
     },
     {"encode 1.3", "deleted 1.3", "delete 1.3", "updated 1.3", "encode 1.3", "afterUpdate 1.3"},
     -1,
     3},
    {"FailedDeleteEndsItsWatchAsAnUpdate",
     [](Watching& w) {
         static_cast<WatchOrder&>(w).object(3).deleteOutcome = TreeObject::Outcome::fail;
     },
     [] {
         tqlengine::deleteById({1, 3}, {}, {1, 1}, 0);
     },
     {"encode 1.3", "deleted 1.3", "delete 1.3", "updated 1.3", "encode 1.3", "afterUpdate 1.3"},
     14,
     3},
};

TEST_P(WatchOrder, RunsNoticesAndDetectionInOrder) {
    const OrderCase& c = GetParam();
    c.arrange(*this);
    watch(5, {{1, 1}}, *toTheCheck(), true);
    // Started after the registration, so the list begins with the write itself.
    tree.recording = true;
    int code = -1;
    try {
        c.run();
    } catch (const errors::tql& e) {
        code = e.code();
    }
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(tree.calls, c.calls);
    // Two detections may hit the same object, but the patches form a set, so one entry per
    // subscriber and object remains.
    EXPECT_EQ(tqlengine::pending_patches(),
              (std::set<std::pair<int32_t, tql::id_t>>{{5, {1, c.patched}}}));
    for (const auto& o : tree.objects()) EXPECT_FALSE(o->watched());
    EXPECT_EQ(tree.referenced(), "");
}

INSTANTIATE_TEST_SUITE_P(Watch, WatchOrder, ::testing::ValuesIn(kOrders),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(Watching, UnknownIdentifiersAreNotFound) {
    const std::function<void()> writes[] = {
        [] {
            tqlengine::createUnder({7, 7}, {7, 8}, 1, {}, {}, 0);
        },
        [] {
            tqlengine::updateById({7, 7}, {}, {}, {}, 0);
        },
        [] {
            tqlengine::deleteById({7, 7}, {}, {}, 0);
        },
    };
    for (const auto& write : writes) {
        try {
            write();
            // Reports the failure without leaving the test, so the remaining writes are still
            // tried.
            ADD_FAILURE() << "no error";
        } catch (const errors::tql& e) {
            EXPECT_EQ(e.code(), 1);
            EXPECT_EQ(e.message(), "Id 7.7 not found");
        }
    }
}

// Without patches, a hit moves the subscription from the watched selects to the requests. The
// second update then finds nothing to watch, which is why 3 is taken once and the next call
// answers 0 for none.
TEST_F(Watching, UpdatingTwiceMarksASubscriptionWithoutPatchesOnce) {
    watch(3, {{1, 1}}, *toTheCheck(), false);
    update(3);
    EXPECT_TRUE(tqlengine::watched_selects().empty());
    update(3);
    EXPECT_EQ(tqlengine::reevaluation_requests(), std::set<int32_t>{3});
    EXPECT_EQ(tqlengine::takeReevaluationRequest(), 3);
    EXPECT_EQ(tqlengine::takeReevaluationRequest(), 0);
    EXPECT_TRUE(tqlengine::pending_patches().empty());
}

TEST_F(Watching, TwoRootsOnThePathQueueOncePerDetection) {
    LogLines log;
    logging::setParentLog(&log);
    setLogMask(2);
    watch(4, {{1, 1}, {1, 2}}, *Step(13, 1).take(), true);
    update(3);
    // Both 1.1 and 1.2 lie on the path to 1.3, yet a detection queues once per subscriber. The two
    // lines come from the detections before and after the update; one line per root would make
    // four.
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{"Queueing a patch to 1.3", "Queueing a patch to 1.3"}));
    setLogMask(0);
    update(3);
    EXPECT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(tqlengine::pending_patches(), (std::set<std::pair<int32_t, tql::id_t>>{{4, {1, 3}}}));
}

struct DetectionCase {
    const char* label;
    std::function<std::unique_ptr<tql::select_node_t>()> pattern;
    std::set<tql::id_t> roots;
    uint32_t changed;
    bool affected;
};

const DetectionCase kDetections[] = {
    {"TheObjectItselfAsRootMatchingTheTopStep", [] { return Step(1).take(); }, {{1, 3}}, 3, true},
    {"TheObjectItselfAsRootOfAnotherClass", [] { return Step(4).take(); }, {{1, 3}}, 3, false},
    {"ARootBelowTheObject", [] { return Step(13, 1).take(); }, {{1, 3}}, 2, false},
    {"AConditionFailingOnAnAncestor",
     [] { return Step(3).next(Step(4).where(intIs(kValue, 1)).next(Step(1))).take(); },
     {{1, 1}},
     3,
     false},
    {"NothingBelowTheChangedObjectIsLookedAt",
     [] { return Step(3).next(Step(4).next(Step(1).next(Step(1)))).take(); },
     {{1, 1}},
     2,
     true},
    {"APathShorterThanThePattern", [] { return Step(3).next(Step(4)).take(); }, {{1, 1}}, 3, false},
    {"ARecursiveStepFollowsThePath",
     [] { return Step(13, 1).next(Step(1).where(intIs(kValue, 1))).take(); },
     {{1, 1}},
     3,
     true},
    {"ARecursiveStepStopsWhereItFails",
     [] { return Step(3, 1).next(Step(1).where(intIs(kValue, 1))).take(); },
     {{1, 1}},
     3,
     false},
    {"ACondNextStepLeadsToo",
     [] { return Step(3).next(Step(1)).cond(Step(4).next(Step(1))).take(); },
     {{1, 1}},
     3,
     true},
    {"AConditionThatCannotBeEvaluatedCountsAsAChange",
     [] {
         // Property 1000 of 1.3 is an integer and cannot be compared with "x". The error is not
         // passed on; the select is marked for evaluation instead.
         return Step(3)
             .next(Step(4).next(Step(1).where({tql::property_string_t::create(kValue, "x"), 1})))
             .take();
     },
     {{1, 1}},
     3,
     true},
};

class Detection : public Watching, public ::testing::WithParamInterface<DetectionCase> {};

TEST_P(Detection, MarksTheSubscriptionsTheChangeMayConcern) {
    const DetectionCase& c = GetParam();
    // Registered without patches, so a hit shows up as request 6 and removes the registration, and
    // a miss leaves it in place.
    watch(6, c.roots, *c.pattern(), false);
    update(c.changed);
    EXPECT_EQ(tqlengine::takeReevaluationRequest(), c.affected ? 6 : 0);
    EXPECT_EQ(tqlengine::watched_selects().count(6), c.affected ? 0u : 1u);
    EXPECT_EQ(tree.referenced(), "");
}

INSTANTIATE_TEST_SUITE_P(Watch, Detection, ::testing::ValuesIn(kDetections),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(Watching, PatchesGoToTheNearestStoredAncestor) {
    // Has an empty identifier of its own, so a patch cannot name it and goes to its parent 1.3.
    TreeObject& computed = tree.addWithId(&object(3), 2, {}, tqlengine::kComputedObject);
    watch(8, {{1, 1}}, *Step(13, 1).take(), true);
    {
        // The inner block ends the watch, and with it the detection, while the reference taken
        // here still holds the object.
        computed.takeReference();
        tqlengine::TqlUpdateWatcher w(&computed, false);
    }
    computed.tqlRelease();
    EXPECT_EQ(tqlengine::pending_patches(), (std::set<std::pair<int32_t, tql::id_t>>{{8, {1, 3}}}));
}

// A subscriber whose answer was refused has no tree to patch: its waiting
// patches go, and its next change asks for a full evaluation; another
// subscriber's patches stay.
TEST_F(Watching, AfterARefusedAnswerTheNextChangeReevaluatesInFull) {
    watch(8, {{1, 1}}, *Step(13, 1).take(), true);
    watch(9, {{1, 1}}, *Step(13, 1).take(), true);
    update(3);
    ASSERT_EQ(tqlengine::pending_patches(),
              (std::set<std::pair<int32_t, tql::id_t>>{{8, {1, 3}}, {9, {1, 3}}}));
    // Drops the waiting patch of 8 and leaves that of 9 alone. After the next update 8 turns up as
    // a request and its registration is gone, while 9 is still watched with patches.
    tqlengine::awaitFullEvaluation(8);
    EXPECT_EQ(tqlengine::pending_patches(), (std::set<std::pair<int32_t, tql::id_t>>{{9, {1, 3}}}));
    update(3);
    EXPECT_EQ(tqlengine::takeReevaluationRequest(), 8);
    EXPECT_EQ(tqlengine::takeReevaluationRequest(), 0);
    EXPECT_EQ(tqlengine::watched_selects().count(8), 0u);
    EXPECT_TRUE(tqlengine::watched_selects().at(9).patch);
    // Nothing is watched under an id that was never registered.
    tqlengine::awaitFullEvaluation(77);
    EXPECT_EQ(tqlengine::watched_selects().count(77), 0u);
}

// The second registration asks for no patches but is ignored, so patch stays true. Forgetting an
// id twice does no harm.
TEST_F(Watching, ASelectKeepsItsFirstRegistrationUntilForgotten) {
    watch(9, {{1, 1}}, *Step(13, 1).take(), true);
    watch(9, {{1, 1}}, *Step(13, 1).take(), false);
    EXPECT_TRUE(tqlengine::watched_selects().at(9).patch);
    tqlengine::forgetWatchedSelect(9);
    tqlengine::forgetWatchedSelect(9);
    EXPECT_TRUE(tqlengine::watched_selects().empty());
}

TEST_F(Watching, ReevaluationsAreTakenSmallestFirst) {
    // Filled out of order to show that the smallest id is served first. 0 is the answer when
    // nothing is left, so it cannot serve as an id.
    tqlengine::reevaluation_requests() = {7, 2};
    EXPECT_EQ(tqlengine::takeReevaluationRequest(), 2);
    EXPECT_EQ(tqlengine::takeReevaluationRequest(), 7);
    EXPECT_EQ(tqlengine::takeReevaluationRequest(), 0);
}

TEST_F(Watching, ForgetEndsAWatchWithoutNotices) {
    watch(5, {{1, 1}}, *toTheCheck(), true);
    TreeObject& check = object(3);
    check.takeReference();
    {
        tqlengine::TqlUpdateWatcher w(&check, true);
        // Turned on after the watch has begun, so the list covers forget and the watcher's end.
        // Neither may call a hook or leave a patch, although the select matches 1.3.
        tree.recording = true;
        w.forget();
    }
    check.tqlRelease();
    EXPECT_TRUE(tree.calls.empty());
    EXPECT_FALSE(check.watched());
    EXPECT_TRUE(tqlengine::pending_patches().empty());
}

// Detection from the last object up 100000 levels must not need a call per level. No fixture
// cleans up here: the hit removes the registration and taking the request empties the queue.
TEST(DeepPath, DetectionFollowsARecursiveStepDownAnyChain) {
    tqltest::TreeFixtureBase fixture;
    constexpr uint32_t kDepth = 100000;
    TreeObject* last = &fixture.tree.add(nullptr, 4);
    for (uint32_t i = 1; i < kDepth; ++i) last = &fixture.tree.add(last, 4);
    tqlengine::registerWatchedSelect(1, {{1, 1}}, *Step(4, 1).take(), false);
    tqlengine::updateById(last->id(), {}, {}, {}, 0);
    EXPECT_EQ(tqlengine::takeReevaluationRequest(), 1);
    EXPECT_EQ(fixture.tree.referenced(), "");
}

using WatchingDeathTest = Watching;

// The death statements run in a child process, so the watches and the 0 they leave behind do not
// reach this one. The alias gives the suite the DeathTest ending, which makes the framework run it
// ahead of the others.
TEST_F(WatchingDeathTest, MisuseIsAnAssertion) {
    TreeObject& check = object(3);
    EXPECT_DEATH(
        {
            tqlengine::TqlUpdateWatcher first(&check, true);
            tqlengine::TqlUpdateWatcher second(&check, true);
        },
        "Assertion failed: Object 1.3 watched twice");
    EXPECT_DEATH(
        {
            tqlengine::TqlUpdateWatcher w(&check, true);
            w.forget();
            w.forget();
        },
        "Assertion failed: forget on nothing in TqlUpdateWatcher");
    // A 0 in the queue would look the same as the answer for an empty one, so taking it is an
    // assertion.
    EXPECT_DEATH(
        {
            tqlengine::reevaluation_requests().insert(0);
            tqlengine::takeReevaluationRequest();
        },
        "Assertion failed: Someone put 0 in list of subscribers req_id's");
}

}  // namespace
