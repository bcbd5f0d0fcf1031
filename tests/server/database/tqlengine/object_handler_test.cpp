/*
 * Checks TqlObjectHandler through FakeHandler objects whose hooks write lines such as "release 7"
 * into a Journal, so a test can read when a count left or reached zero. A new handler holds count
 * 1, and the tests compare counts around smart references, ancestor climbs and child lists to see
 * that borrowed references come back. The test owns the handlers itself, so one whose count is
 * zero still exists and can be referenced again. Further tests cover the order of TqlInternalId
 * keys, the base class answers, and the helpers encodeProperties and childrenOfClass.
 */
#include "server/database/tqlengine/object_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/errors.h"
#include "tests/server/database/tqlengine/fake_handler.h"

namespace {

using tqlengine::TqlInternalId;
using tqlengine::TqlObjectHandlerRef;
using tqltest::FakeHandler;
using tqltest::Journal;

// A sequence of reference operations on a fresh handler (count 1): '+'
// takes a reference, '-' gives one back, 'c' copies a smart reference that
// holds one and drops both.
struct RefCase {
    std::string label;
    std::string ops;
    // The lines the hooks should leave in the journal, in order; the number in them is the id of
    // the handler, 7 in these cases.
    std::vector<std::string> hooks;
    // The count after the last operation, starting from the 1 of a new handler: "++---" gives 1 +
    // 2 - 3 = 0.
    uint32_t finalCount;
};

class ReferenceCounting : public ::testing::TestWithParam<RefCase> {};

// Trace of "-+-": 1 to 0 writes "release 7", 0 to 1 writes "addref 7", and 1 to 0 writes "release
// 7" again. Moves between 1 and 2 write nothing, so "+" ends with an empty journal.
TEST_P(ReferenceCounting, CallsTheHooksAtTheEdgesOfZero) {
    const RefCase& c = GetParam();
    Journal journal;
    // The handler is given the journal's address, so the journal is declared first and outlives
    // it.
    FakeHandler h(classid::Node, 7, &journal);
    for (char op : c.ops) {
        if (op == '+') h.takeReference();
        if (op == '-') h.tqlRelease();
        if (op == 'c') {
            // For "-c" the count runs 0, 1, 2 as a and b are made and returns to 0 at the end of
            // the block, so the first rise and the last drop call a hook. For "c" alone it runs 1,
            // 2, 3 and back to 1 without one.
            TqlObjectHandlerRef a = TqlObjectHandlerRef::acquire(&h);
            TqlObjectHandlerRef b = a;
            EXPECT_EQ(b.get(), &h);
        }
    }
    EXPECT_EQ(journal.hooks, c.hooks);
    EXPECT_EQ(h.refCount(), c.finalCount);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReferenceCounting,
    ::testing::Values(
        RefCase{"NewHandlerHoldsOne", "", {}, 1},
        RefCase{"AcquiredOnceReleasedTwice", "+--", {"release 7"}, 0},
        RefCase{"ReleaseHookOnlyAtTheLastRelease", "++---", {"release 7"}, 0},
        RefCase{"AddRefWhenRisingFromZero", "-+-", {"release 7", "addref 7", "release 7"}, 0},
        RefCase{"AddRefNotWhenRisingFromOne", "+", {}, 2},
        RefCase{"SmartReferencesGiveTheirsBack", "c", {}, 1},
        RefCase{"SmartReferencesAtZero", "-c", {"release 7", "addref 7", "release 7"}, 0}),
    [](const ::testing::TestParamInfo<RefCase>& info) { return info.param.label; });

TEST(ReferenceCountingDeathTest, ReleaseAtZeroIsAnAssertion) {
    FakeHandler h(classid::Node, 1);
    // Gives back the creation reference, which is allowed and takes the count to 0.
    h.tqlRelease();
    // gtest runs this statement in a child process, so the abort does not end the test program and
    // the count here stays 0.
    EXPECT_DEATH(h.tqlRelease(),
                 "Assertion failed: tqlRelease called on unreferenced TqlObjectHandler");
}

// A node (4) with a check group (22) with a check (1); the test holds the
// creation reference of each.
struct Chain : ::testing::Test {
    // Comes before the handlers because they are given its address: members are built in this
    // order and destroyed in reverse.
    Journal journal;
    FakeHandler node{classid::Node, 4, &journal};
    FakeHandler group{classid::CheckGroup, 22, &journal};
    FakeHandler check{classid::Check, 1, &journal};
    void SetUp() override {
        // Linking to a parent takes no reference; a climb that finds nothing still leaves the
        // counts at {1, 1, 1}.
        group.setParent(&node);
        check.setParent(&group);
    }
    // Listed from the top down as node, group, check, so {1, 1, 2} means one extra reference on
    // the check.
    std::vector<uint32_t> counts() const {
        return {node.refCount(), group.refCount(), check.refCount()};
    }
};

// The climb begins at the handler itself, so a matching class there ends it before any parent is
// looked at.
TEST_F(Chain, AcquireAncestorOfTheHandlersOwnClassIsTheHandler) {
    TqlObjectHandlerRef r = check.acquireAncestor(classid::Check);
    EXPECT_EQ(r.get(), &check);
    EXPECT_EQ(counts(), (std::vector<uint32_t>{1, 1, 2}));
}

// The group is passed on the way up but must not stay referenced: the node alone goes to 2, and
// reset() brings it back to 1.
TEST_F(Chain, AcquireAncestorClimbsToTheClassAndHoldsOnlyIt) {
    TqlObjectHandlerRef r = check.acquireAncestor(classid::Node);
    EXPECT_EQ(r.get(), &node);
    EXPECT_EQ(counts(), (std::vector<uint32_t>{2, 1, 1}));
    r.reset();
    EXPECT_EQ(counts(), (std::vector<uint32_t>{1, 1, 1}));
}

// No handler in the chain is a Domain, so the climb runs off the top and returns an empty
// reference. The journal stays empty because counts that start at 1 never touch zero during the
// climb.
TEST_F(Chain, AcquireAncestorWithoutSuchAClassLeavesEveryCount) {
    TqlObjectHandlerRef r = check.acquireAncestor(classid::Domain);
    EXPECT_FALSE(r);
    EXPECT_EQ(counts(), (std::vector<uint32_t>{1, 1, 1}));
    EXPECT_TRUE(journal.hooks.empty());
}

TEST_F(Chain, AcquireAncestorFromZeroCallsTheHooksOnTheWay) {
    check.tqlRelease();
    // Drops the "release 1" that the line before has just written, leaving the journal to the
    // climb alone.
    journal.hooks.clear();
    TqlObjectHandlerRef r = check.acquireAncestor(classid::CheckGroup);
    EXPECT_EQ(r.get(), &group);
    // The climb holds the check while it moves to the group, so the check goes 0, 1, 0 and calls
    // both hooks. The group goes from 1 to 2, which calls none.
    EXPECT_EQ(journal.hooks, (std::vector<std::string>{"addref 1", "release 1"}));
    // Brings the check back to the count of 1 that the fixture set up.
    check.takeReference();
}

struct OrderCase {
    std::string label;
    TqlInternalId smaller;
    TqlInternalId larger;
};

class InternalIdOrder : public ::testing::TestWithParam<OrderCase> {};

// Asks in both directions and for equality, so an operator that calls two different keys
// equivalent fails as well as one that reverses them.
TEST_P(InternalIdOrder, Orders) {
    const OrderCase& c = GetParam();
    EXPECT_TRUE(c.smaller < c.larger);
    EXPECT_FALSE(c.larger < c.smaller);
    EXPECT_FALSE(c.smaller == c.larger);
}

// Kind decides first: computed(90) precedes indexed(0, -5) although its number is larger. Class
// numbers compare unsigned, as 0x80000000 would be negative and precede 1 if signed; template
// indexes compare signed, so -1 precedes 0. Stored identifiers compare number by number, putting
// {1, 9} before {1, 10}, and a prefix precedes its extensions.
INSTANTIATE_TEST_SUITE_P(
    Cases, InternalIdOrder,
    ::testing::Values(OrderCase{"ComputedBeforeTemplate", TqlInternalId::computed(90),
                                TqlInternalId::indexed(0, -5)},
                      OrderCase{"TemplateBeforeStored", TqlInternalId::indexed(94, 9),
                                TqlInternalId::stored({0, 0})},
                      OrderCase{"ComputedByClassUnsigned", TqlInternalId::computed(1),
                                TqlInternalId::computed(0x80000000u)},
                      OrderCase{"TemplateByClassFirst", TqlInternalId::indexed(24, 7),
                                TqlInternalId::indexed(73, -1)},
                      OrderCase{"TemplateIndexSigned", TqlInternalId::indexed(73, -1),
                                TqlInternalId::indexed(73, 0)},
                      OrderCase{"StoredByIdentifier", TqlInternalId::stored({1, 9}),
                                TqlInternalId::stored({1, 10})},
                      OrderCase{"StoredPrefixFirst", TqlInternalId::stored({1, 9}),
                                TqlInternalId::stored({1, 9, 0})}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return info.param.label; });

TEST(InternalId, ComputedKeysOfOneClassAreEqual) {
    EXPECT_TRUE(TqlInternalId::computed(17) == TqlInternalId::computed(17));
    EXPECT_TRUE(TqlInternalId::indexed(73, 2) == TqlInternalId::indexed(73, 2));
}

TEST(InternalId, ChildrenSortIntoKindThenKeyOrder) {
    std::vector<TqlInternalId> ids{TqlInternalId::stored({1, 3}), TqlInternalId::indexed(73, 1),
                                   TqlInternalId::computed(19), TqlInternalId::stored({1, 2}),
                                   TqlInternalId::indexed(73, -2)};
    // Uses operator< for the sort, while the comparison of the vectors below uses operator==, so
    // the two have to agree.
    std::sort(ids.begin(), ids.end());
    std::vector<TqlInternalId> expected{
        TqlInternalId::computed(19), TqlInternalId::indexed(73, -2), TqlInternalId::indexed(73, 1),
        TqlInternalId::stored({1, 2}), TqlInternalId::stored({1, 3})};
    EXPECT_EQ(ids, expected);
}

TEST(BaseHandler, AnswersTheDefaults) {
    FakeHandler h(classid::Node, 1);
    h.setId({1, 27});
    EXPECT_EQ(h.tqlFlags(), 0u);
    EXPECT_TRUE(h.tqlInternalId() == TqlInternalId::stored({1, 27}));
    EXPECT_FALSE(h.subHandler(0, 0));
    EXPECT_EQ(h.obviousMatchResolver(), nullptr);
    // A value other than zero, to show that a condition that is not handled leaves the caller's
    // result untouched.
    int32_t result = 5;
    EXPECT_FALSE(h.evaluateCondition(result, tql::condition_t{}));
    EXPECT_EQ(result, 5);
    EXPECT_FALSE(h.watched());
}

TEST(BaseHandler, RefusesTimeSeriesRequestsNamingItsClass) {
    FakeHandler h(classid::Node, 1);
    // Both members have the same signature, which lets one loop variable hold a pointer to either.
    for (auto request : {&tqlengine::TqlObjectHandler::tsdbProperty,
                         &tqlengine::TqlObjectHandler::tsdbGetDataType}) {
        try {
            (h.*request)(2600);
            // Reached only if the call returned without throwing.
            ADD_FAILURE() << "no refusal";
        } catch (const errors::tql& e) {
            EXPECT_EQ(e.code(), 7);
            EXPECT_EQ(e.message(), "Request of tsdb property from Node");
        }
    }
}

TEST(BaseHandler, PropagatesToEveryChildAskedWithAnyClass) {
    FakeHandler parent(classid::Node, 1);
    auto a = std::make_unique<FakeHandler>(classid::Check, 2);
    auto b = std::make_unique<FakeHandler>(classid::CheckGroup, 3);
    parent.addChild(a.get());
    parent.addChild(b.get());
    tqlengine::InheritanceContext context;
    parent.propagateToChildren(context);
    // A single entry means that the children were asked for once, with kAnyClass and not once per
    // class.
    EXPECT_EQ(parent.childQueries(), std::vector<uint32_t>{tqlengine::kAnyClass});
    EXPECT_EQ(a->propagations(), 1);
    EXPECT_EQ(b->propagations(), 1);
    // The children list gave its references back.
    EXPECT_EQ(a->refCount(), 1u);
    EXPECT_EQ(b->refCount(), 1u);
}

// Answers an encode from its values, keeping the step it was asked with.
class EncodingHandler : public FakeHandler {
  public:
    using FakeHandler::FakeHandler;
    tql::property_map values;
    // Copies of the steps, so a test can still read them after encodeProperties has returned.
    std::vector<tql::select_node_t> steps;
    void tqlEncode(const tql::select_node_t& step, tql::property_map& map) override {
        steps.push_back(step);
        // An id without a value is skipped rather than stored as an empty slot, so the size of the
        // map tells how many were found.
        for (uint32_t id : step.wanted_properties)
            if (auto found = values.find(id); found != values.end()) map[id] = found->second;
    }
};

TEST(EncodeProperties, AsksForTheIdsOfTheHandlersClassAndGivesWhatTheObjectHas) {
    EncodingHandler h(classid::Check, 1);
    h.values[51] = tql::property_string_t::create(51, "disk");
    h.values[502] = tql::property_boolean_t::create(502, true);
    h.values[60] = tql::property_uint_t::create(60, 4);
    // 60 is present but not asked for, and 700 is asked for but not present, so 51 and 502 remain.
    const tql::property_map map = tqlengine::encodeProperties(h, {51, 502, 700});
    ASSERT_EQ(h.steps.size(), 1u);
    EXPECT_EQ(h.steps[0].class_, classid::Check);
    EXPECT_EQ(h.steps[0].flags, 0);
    EXPECT_EQ(h.steps[0].wanted_properties, (std::set<uint32_t>{51, 502, 700}));
    ASSERT_EQ(map.size(), 2u);
    EXPECT_TRUE(*map.at(51) == *h.values[51]);
    EXPECT_TRUE(*map.at(502) == *h.values[502]);
}

TEST(ChildrenOfClass, AsksForTheClassAndKeepsOnlyItsChildrenInTheirOrder) {
    Journal journal;
    FakeHandler node(classid::Node, 4, &journal);
    FakeHandler first(classid::NodeAgentStatus, 1, &journal);
    FakeHandler plan(classid::Plan, 2, &journal);
    FakeHandler second(classid::NodeAgentStatus, 3, &journal);
    // Adding a child takes no reference: the counts are back at 1 once the list below is gone.
    for (FakeHandler* child : {&first, &plan, &second}) node.addChild(child);
    {
        // The list sits in a block of its own, so its references are given back before the last
        // counts are read.
        const tqlengine::TqlObjectHandlerList children =
            tqlengine::childrenOfClass(node, classid::NodeAgentStatus);
        // The fake records the class it was asked for, which shows that the request is narrowed at
        // the source as well as filtered afterwards.
        EXPECT_EQ(node.childQueries(), std::vector<uint32_t>{classid::NodeAgentStatus});
        ASSERT_EQ(children.size(), 2u);
        EXPECT_EQ(children[0].get(), &first);
        EXPECT_EQ(children[1].get(), &second);
        // The child of another class got its reference back at once.
        EXPECT_EQ(plan.refCount(), 1u);
        EXPECT_EQ(first.refCount(), 2u);
    }
    EXPECT_EQ(first.refCount(), 1u);
    EXPECT_EQ(second.refCount(), 1u);
    EXPECT_TRUE(tqlengine::childrenOfClass(node, classid::Check).empty());
}

}  // namespace
