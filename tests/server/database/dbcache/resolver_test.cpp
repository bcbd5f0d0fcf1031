// The identifier resolver: the background cascading delete driven one idle
// step at a time, objects absent while they wait for it, new ids, the
// use-count difference and the obvious candidates of a select.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/logging.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/object_cache.h"
#include "server/database/mdb/index.h"
#include "server/database/mdb/storage.h"
#include "tests/param_names.h"
#include "tests/server/database/dbcache/fixture.h"

namespace dbtest {
namespace {

using dbcache::kDeletedArea;
using dbcache::kDeletionQueue;
using dbcache::kRootId;
using tqlengine::TqlObjectHandlerRef;
using Lines = std::vector<std::string>;

// A null result and error_nomatch both count as absent. The lookup goes to the stored ids and
// bypasses the resolver, which can report an object as absent while its record is still there.
bool exists(NodeId id) {
    try {
        return !mdb::uniqueLookup(0, id).isNull();
    } catch (const mdb::error_nomatch&) {
        return false;
    }
}

// Reads the stored record directly, so it also works for objects the resolver hides. The id must
// exist, as a lookup without a match throws.
NodeId parentOf(NodeId id) {
    mdb::PropertyNodeId p(kParentId);
    p.load(mdb::ObjectBuffer::load(mdb::uniqueLookup(0, id)));
    return p.value;
}

// The texts of the lines logged at category 2.
Lines debugLines(const LogCapture& log) {
    Lines out;
    for (const auto& [text, category] : log.lines)
        if (category == 2) out.push_back(text);
    return out;
}

class Cascade : public ::testing::Test {
  protected:
    void SetUp() override {
        openHandlerWorld();
        // Opens all log categories, so that the category 2 lines the tests compare are not masked
        // out.
        setLogMask(~0u);
        // The server port is shared between tests, and series noted by an earlier one would spoil
        // the comparison.
        serverPort().deletedSeries.clear();
    }

    // Runs the cascade to its end; the lines of every step.
    Lines run(LogCapture& log) {
        // The bound turns a cascade that does not finish into a failed expectation instead of an
        // endless loop.
        for (int steps = 0; resolver().hasWork() && steps < 1000; ++steps) resolver().doWork();
        EXPECT_FALSE(resolver().hasWork());
        // Returns what the log has captured since it was created, which includes lines from before
        // the first step, such as the one erase() writes when it starts the cascade.
        return debugLines(log);
    }
};

TEST_F(Cascade, BeforeTheStartUpResumesADeletedObjectIsKeptBelowTheDeletedArea) {
    // Brings back the state before resumeCascadingDelete(), in which deletions are retained. The
    // other cascade tests that run deletions call resume first to leave it.
    restartResolver();
    ASSERT_TRUE(resolver().retainDeletions());
    NodeId x = freshId(), child = freshId();
    // The record is stored directly below the deletion queue, where the cascade looks for its
    // work; erase() then sets the cascade going.
    Record(x, kDeletionQueue, kDomainType).text(kName, "kept").store();
    Record(child, x, kNodeType).text(kName, "gone").store();
    LogCapture log;
    // release() gives up the reference held by the temporary, so the caller must not use or drop
    // it afterwards.
    resolver().erase(resolver().getHandler(x).release(), {});
    run(log);
    EXPECT_FALSE(exists(child));
    ASSERT_TRUE(exists(x));
    // Only the erased object itself is kept, by moving it to another parent; its child is really
    // deleted.
    EXPECT_EQ(parentOf(x), kDeletedArea);
    resolver().resumeCascadingDelete();
    EXPECT_FALSE(resolver().retainDeletions());
}

TEST_F(Cascade, DeletesTheSubtreeLeavesFirstOneObjectPerStep) {
    // Ends the retention of deleted objects, so that x is removed here and not moved to the
    // deleted area.
    resolver().resumeCascadingDelete();
    NodeId x = freshId(), c1 = freshId(), c2 = freshId(), g1 = freshId(), g2 = freshId();
    Record(x, kDeletionQueue, kDomainType).text(kName, "x").store();
    Record(c1, x, kNodeType).text(kName, "c1").store();
    Record(c2, x, kNodeType).text(kName, "c2").store();
    // g1 has a real series number, whereas g2 below holds 0xFFFFFFFF, which the last expectation
    // shows is not passed on for deletion.
    Record(g1, c1, kCheckType).text(kName, "g1").series(kTsdbIndex, 17).store();
    Record(g2, c1, kCheckType).text(kName, "g2").series(kTsdbIndex, 0xFFFFFFFF).store();
    // A cached, unreferenced handler goes with its object.
    resolver().getHandler(g2).reset();
    LogCapture log;
    TqlObjectHandlerRef x0 = resolver().getHandler(x);
    resolver().erase(x0.release(), {});
    resolver().getHandler(x).reset();
    // depth is the size of the work stack, with the deletion queue itself as entry 1.
    auto top = [](size_t depth, NodeId id) {
        return "DbcacheIdResolver::doWork() [" + std::to_string(depth) +
               "] top: " + mdb::toString(id);
    };
    auto s = [](NodeId id) { return mdb::toString(id); };
    // A step looks at the top of the stack and either pushes one child or, when none is left,
    // deletes the object and pops it. c1 is therefore on top three times: to push g1, to push g2
    // and to be deleted. Five objects make five pushes and five deletions, and one last look at
    // the empty queue ends the cascade, so there are eleven top lines.
    Lines expected = {"Initiating background cascading delete",
                      top(1, kDeletionQueue),
                      "Pushing child " + s(x),
                      top(2, x),
                      "Pushing child " + s(c1),
                      top(3, c1),
                      "Pushing child " + s(g1),
                      top(4, g1),
                      "Deleting object " + s(g1),
                      top(3, c1),
                      "Pushing child " + s(g2),
                      top(4, g2),
                      "Deleting object " + s(g2),
                      top(3, c1),
                      "Deleting object " + s(c1),
                      top(2, x),
                      "Pushing child " + s(c2),
                      top(3, c2),
                      "Deleting object " + s(c2),
                      top(2, x),
                      "Deleting object " + s(x),
                      top(1, kDeletionQueue),
                      "Background cascading delete done"};
    EXPECT_EQ(run(log), expected);
    for (NodeId id : {x, c1, c2, g1, g2}) EXPECT_FALSE(exists(id)) << s(id);
    // The handler fetched and dropped before the cascade must be gone from the cache, or it would
    // still stand for a deleted object.
    EXPECT_EQ(dbcache::cacheFindById(g2), nullptr);
    // Only g1's series is reported; objects without a series and the value 0xFFFFFFFF add nothing.
    EXPECT_EQ(serverPort().deletedSeries, std::vector<uint32_t>{17});
}

TEST_F(Cascade, AMountPointIsKeptAndResolvesAgainOnceNoCascadeRuns) {
    resolver().resumeCascadingDelete();
    NodeId live = freshId(), x = freshId(), child = freshId();
    Record(live, kRootId, kDomainType).text(kName, "live").store();
    // The mount point reference is what spares x: retention is off by now, and without the
    // reference x would be deleted like the one in the previous test.
    Record(x, kDeletionQueue, kDomainType)
        .text(kName, "mounted")
        .reference(kMountPoint, {1, 2})
        .store();
    Record(child, x, kNodeType).text(kName, "inner").store();
    LogCapture log;
    TqlObjectHandlerRef h = resolver().getHandler(x);
    resolver().erase(h.release(), {});
    // While the cascade runs, objects below 0.5 are absent; live ones not.
    EXPECT_FALSE(resolver().resolve(mdb::toId(x)));
    // The record of child is still stored at this point; resolve() hides it because its parents
    // lead to the deletion queue.
    EXPECT_FALSE(resolver().resolve(mdb::toId(child)));
    EXPECT_TRUE(resolver().resolve(mdb::toId(live)));
    // getHandler() does not apply that rule and still finds the object by its id.
    EXPECT_TRUE(resolver().getHandler(child));
    run(log);
    EXPECT_FALSE(exists(child));
    EXPECT_EQ(parentOf(x), kDeletedArea);
    // x now lies below the deleted area and no cascade is running, so it is no longer hidden.
    EXPECT_TRUE(resolver().resolve(mdb::toId(x)));
}

TEST_F(Cascade, AVanishedObjectIsLoggedAndPopped) {
    resolver().resumeCascadingDelete();
    NodeId x = freshId();
    // The storage reference is kept so that the record can be deleted behind the resolver's back.
    mdb::ObjectRef ref = Record(x, kDeletionQueue, kDomainType).text(kName, "v").store();
    LogCapture log;
    resolver().erase(resolver().getHandler(x).release(), {});
    resolver().doWork();  // pushes x
    // Timed between the push of x and the step that visits it, so the stack names an object that
    // no longer exists.
    mdb::deleteObject(ref, false);
    resolver().doWork();
    EXPECT_EQ(
        log.lines.back(),
        (std::pair<std::string, int32_t>{
            "Object " + mdb::toString(x) + " not found during background cascading delete", 0}));
    // x has been popped and the queue is still there, so the cascade can go on. The message has
    // category 0 and would not show up in debugLines().
    EXPECT_EQ(resolver().workStack(), std::vector<NodeId>{kDeletionQueue});
    run(log);
}

TEST_F(Cascade, AStopPausesItAndTheNextStartResumes) {
    resolver().resumeCascadingDelete();
    NodeId x = freshId(), child = freshId();
    Record(x, kDeletionQueue, kDomainType).text(kName, "p").store();
    Record(child, x, kNodeType).text(kName, "q").store();
    LogCapture log;
    resolver().erase(resolver().getHandler(x).release(), {});
    // The first step pushes x and the second pushes child; a third would delete child. The pause
    // thus falls where work is on the stack and nothing is deleted yet.
    resolver().doWork();
    resolver().doWork();
    resolver().pauseCascadingDelete();
    EXPECT_FALSE(resolver().hasWork());
    EXPECT_EQ(debugLines(log).back(), "Incomplete cascading delete, pausing");
    EXPECT_TRUE(exists(child));
    resolver().resumeCascadingDelete();
    // No new erase() is needed: x is still stored below the queue, and that is enough to take the
    // cascade up again.
    EXPECT_EQ(debugLines(log).back(), "Incomplete cascading delete, resuming");
    run(log);
    EXPECT_FALSE(exists(child));
    EXPECT_FALSE(exists(x));
    // Nothing below 0.5: nothing to resume.
    log.lines.clear();
    resolver().resumeCascadingDelete();
    // The log is checked for silence as well, so a start with an empty queue must not announce
    // anything.
    EXPECT_FALSE(resolver().hasWork());
    EXPECT_TRUE(log.lines.empty());
}

// Damaged records whose parents name each other never reach the root: while
// a cascade runs they are absent, and each is logged once.
TEST_F(Cascade, ObjectsWhoseParentsFormACycleAreAbsentWhileItRuns) {
    resolver().resumeCascadingDelete();
    NodeId a = freshId(), b = freshId(), x = freshId();
    // The parent b is named before its record is stored; the next line closes the loop from the
    // other side.
    Record(a, b, kDomainType).text(kName, "a").store();
    Record(b, a, kDomainType).text(kName, "b").store();
    Record(x, kDeletionQueue, kDomainType).text(kName, "x").store();
    LogCapture log;
    // A cascade has to be running for this test, since that is when resolve() follows the parents
    // of an object.
    resolver().erase(resolver().getHandler(x).release(), {});
    // The second round must give the same answers without adding log lines, which the exact
    // comparison of damage verifies.
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(resolver().resolve(mdb::toId(a)));
        EXPECT_FALSE(resolver().resolve(mdb::toId(b)));
    }
    Lines damage;
    for (const auto& [text, category] : log.lines)
        if (text.rfind("Damaged database: ", 0) == 0) damage.push_back(text);
    EXPECT_EQ(
        damage,
        (Lines{
            "Damaged database: the parents of object " + mdb::toString(a) + " lead back to it",
            "Damaged database: the parents of object " + mdb::toString(b) + " lead back to it"}));
    run(log);
    // The loop is not connected to the deletion queue, so the cascade leaves both records alone.
    EXPECT_TRUE(exists(a));
    EXPECT_TRUE(exists(b));
}

TEST(CascadeDeathTest, AStepOnAnEmptyStackIsAnAssertion) {
    // A plain TEST has no fixture to do this. No deletion is started, so the work stack is empty.
    openHandlerWorld();
    // The second argument is a regular expression, hence the escaped parentheses. The statement
    // runs in a child process, so the abort does not end the test program.
    EXPECT_DEATH(resolver().doWork(), "doWork\\(\\) met empty stack");
}

TEST_F(Cascade, NewIdsCountDownAndSkipIdsTheDatabaseHolds) {
    NodeId first = resolver().allocateId();
    NodeId second = resolver().allocateId();
    EXPECT_EQ(first.first, 1u);
    EXPECT_EQ(second, (NodeId{1, first.second - 1}));
    // Takes the two ids that would be handed out next. If second were 1.99, then 1.98 and 1.97 are
    // held and the next new id is 1.96.
    Record({1, second.second - 1}, kRootId, kDomainType).text(kName, "held").store();
    Record({1, second.second - 2}, kRootId, kDomainType).text(kName, "held2").store();
    EXPECT_EQ(resolver().allocateId(), (NodeId{1, second.second - 3}));
}

// --- use counts --------------------------------------------------------------

struct UseCase {
    // Counts go in unsigned, but the expected difference is signed, as a key can lose uses.
    const char* label;
    dbcache::ContributionMap oldCounts, newCounts;
    dbcache::DeltaMap expected;
};

class UseDiff : public ::testing::TestWithParam<UseCase> {};

TEST_P(UseDiff, IsNewMinusOldWithoutZeros) {
    dbcache::DeltaMap result;
    dbcache::get_use_diff(result, GetParam().oldCounts, GetParam().newCounts);
    EXPECT_EQ(result, GetParam().expected);
}

// A key missing on one side counts as zero there: 7 only in the old map gives -2. Differences of
// zero are left out, so 8 and 9, present with count 0 on one side only, produce no entry. In the
// last case 3 goes from 10 to 4 and gives -6, while the unchanged 7 disappears.
INSTANTIATE_TEST_SUITE_P(
    Counts, UseDiff,
    ::testing::Values(UseCase{"GrowsAndAddsAKey", {{7, 2}}, {{7, 5}, {9, 1}}, {{7, 3}, {9, 1}}},
                      UseCase{"AKeyOnlyInOldGoesNegative", {{7, 2}}, {}, {{7, -2}}},
                      UseCase{"EqualCountsLeaveNothing", {{7, 2}, {8, 0}}, {{7, 2}, {9, 0}}, {}},
                      UseCase{"Shrinks", {{3, 10}, {7, 1}}, {{3, 4}, {7, 1}}, {{3, -6}}}),
    testnames::ByLabel());

TEST(UseDiff, NegativeCountsAndOverflowsFailTheRequest) {
    dbcache::DeltaMap r;
    // 0x80000000 is 2147483648, one more than a signed 32-bit number can hold.
    EXPECT_THROW(dbcache::get_use_diff(r, {}, {{1, 0x80000000u}}), errors::db_anomaly);
    // As a removal the result, -2147483648, would just fit, yet it is refused too, so the limit
    // applies to the count and not only to the difference.
    EXPECT_THROW(dbcache::get_use_diff(r, {{1, 0x80000000u}}, {}), errors::db_anomaly);
}

// --- obvious candidates ----------------------------------------------------------

struct Objects {
    // The ids are drawn anew for each case. No record is stored for master; b merely refers to it,
    // so a lookup by that reference has to work from the value alone.
    NodeId domain, node, a, b, master;
};

// Takes over the value. The cases below use operator 1 for equality and 12 for membership in a
// set.
tql::condition_t condition(tql::property_ptr value, int32_t op) {
    tql::condition_t c;
    c.prop = std::move(value);
    c.rel_op = op;
    return c;
}

tql::property_ptr objectValue(uint32_t number, tql::id_t id) {
    return tql::property_ptr(tql::property_object_t::create(number, tql::object_ref_t{id, {}}));
}

tql::property_ptr nullValue(uint32_t number) {
    auto v = tql::property_object_t::create(number, {});
    // The null is carried by this flag, which is distinct from a value that holds some id.
    v->is_null = true;
    return tql::property_ptr(std::move(v));
}

struct MatchCase {
    const char* label;
    // The class the select step asks for; the same condition can have a rule for one class and
    // none for another.
    uint32_t stepClass;
    // Conditions and expectations are functions because the ids they need do not exist until the
    // test body runs.
    std::function<tql::condition_list(const Objects&)> where;
    // True means that the candidate list is final, even when it is empty. False means that no rule
    // applied and the objects have to be scanned, so an empty list then says nothing about
    // matches.
    bool answer;
    std::function<std::vector<NodeId>(const Objects&)> expected;
};

// Takes its set-up from Cascade and adds only the parameter.
class Obvious : public Cascade, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(Obvious, CandidatesFollowTheRulesInOrder) {
    const MatchCase& c = GetParam();
    // Braced initialisers are evaluated from left to right, so the fresh ids are drawn in the
    // order of the members.
    Objects o{freshId(), freshId(), freshId(), freshId(), freshId()};
    Record(o.domain, kRootId, kDomainType).text(kName, "d").store();
    Record(o.node, o.domain, kNodeType).text(kName, "n").store();
    Record(o.a, o.node, kCheckType).text(kName, "a").reference(3901, o.node).store();
    // Both checks refer to the node through 3901, but only b has 3800; the two index cases tell
    // them apart by this.
    Record(o.b, o.node, kCheckType)
        .text(kName, "b")
        .reference(3901, o.node)
        .reference(3800, o.master)
        .store();
    tql::select_node_t step;
    step.class_ = c.stepClass;
    step.where = c.where(o);
    tqlengine::TqlObjectHandlerList out;
    EXPECT_EQ(resolver().obviousMatches(out, mdb::toId(o.domain), step, true), c.answer);
    std::vector<NodeId> found;
    for (const TqlObjectHandlerRef& h : out) found.push_back(mdb::toNodeId(h->id()));
    // Compared as a list, so the order of the candidates matters as well as their number.
    EXPECT_EQ(found, c.expected(o));
}

using O = const Objects&;
std::vector<NodeId> none(O) { return {}; }

INSTANTIATE_TEST_SUITE_P(
    Rules, Obvious,
    ::testing::Values(
        MatchCase{
            "IdEqualIsThatObject", 1,
            [](O o) { return tql::condition_list{condition(objectValue(0, mdb::toId(o.a)), 1)}; },
            true, [](O o) { return std::vector<NodeId>{o.a}; }},
        MatchCase{"NullIdIsNothing", 1,
                  [](O) { return tql::condition_list{condition(nullValue(0), 1)}; }, true, none},
        MatchCase{"UnknownIdIsNothing", 1,
                  [](O) {
                      // The id has the right form but names no object, so the answer is a definite
                      // nothing and not a scan.
                      return tql::condition_list{condition(objectValue(0, {9, 9}), 1)};
                  },
                  true, none},
        MatchCase{
            "IdInASet", 1,
            [](O o) {
                // Listed with b first and with an unknown id, to show that neither the given order
                // nor 9.9 carries over into the result.
                tql::object_set_t set{{mdb::toId(o.b), {}}, {mdb::toId(o.a), {}}, {{9, 9}, {}}};
                return tql::condition_list{
                    condition(tql::property_ptr(tql::property_object_set_t::create(0, set)), 12)};
            },
            true,
            [](O o) {
                // The candidates are expected in ascending id order, and sorting here avoids
                // assuming which of the two fresh ids is smaller.
                std::vector<NodeId> v{o.a, o.b};
                std::sort(v.begin(), v.end());
                return v;
            }},
        MatchCase{"AlertNotifyObjectByIndex", 1,
                  [](O o) {
                      return tql::condition_list{
                          condition(objectValue(3901, mdb::toId(o.node)), 1)};
                  },
                  true,
                  [](O o) {
                      return std::vector<NodeId>{o.a, o.b};
                  }},
        MatchCase{"NullAlertNotifyObjectScans", 1,
                  [](O) { return tql::condition_list{condition(nullValue(3901), 1)}; }, false,
                  none},
        MatchCase{"AlertNotifyObjectOfOtherLengthIsNothing", 1,
                  [](O) {
                      // Three parts cannot be a node id, which has two, so no stored reference can
                      // equal it. That settles the answer without a scan, unlike a null value.
                      return tql::condition_list{condition(objectValue(3901, {1, 2, 3}), 1)};
                  },
                  true, none},
        MatchCase{"MasterIdByIndex", 1,
                  [](O o) {
                      return tql::condition_list{
                          condition(objectValue(3800, mdb::toId(o.master)), 1)};
                  },
                  true, [](O o) { return std::vector<NodeId>{o.b}; }},
        MatchCase{"MasterIdOfOtherLengthIsNothing", 1,
                  [](O) { return tql::condition_list{condition(objectValue(3800, {7}), 1)}; }, true,
                  none},
        MatchCase{"NullMasterIdScans", 1,
                  [](O) { return tql::condition_list{condition(nullValue(3800), 1)}; }, false,
                  none},
        MatchCase{"ActiveChecksWalkTheActiveMarks", 1,
                  [](O) {
                      // None of the records stored by the test sets property 502, so the walk over
                      // the marks finds nothing but still answers.
                      return tql::condition_list{condition(
                          tql::property_ptr(tql::property_boolean_t::create(502, true)), 1)};
                  },
                  true, none},
        MatchCase{"ActiveOfAnotherClassScans", 4,
                  [](O) {
                      // The same condition as in the case before; only the class differs, and that
                      // alone makes the rule inapplicable.
                      return tql::condition_list{condition(
                          tql::property_ptr(tql::property_boolean_t::create(502, true)), 1)};
                  },
                  false, none},
        MatchCase{"HasInheritsWalksTheInheritsMarks", 4,
                  [](O) {
                      return tql::condition_list{condition(
                          tql::property_ptr(tql::property_boolean_t::create(60, true)), 1)};
                  },
                  true, none},
        MatchCase{"TagRuleMatchesWalkTheActiveMarks", 92, [](O) { return tql::condition_list{}; },
                  true, none},
        MatchCase{"NoRuleScans", 1,
                  [](O) {
                      // An equality on property 2 has no rule of its own, so the resolver declines
                      // and leaves the list empty.
                      return tql::condition_list{condition(objectValue(2, {1, 1}), 1)};
                  },
                  false, none}),
    testnames::ByLabel());

}  // namespace
}  // namespace dbtest
