/*
 * Runs selects over a small fixed tree and compares the result trees, written as text, with
 * expected strings. Most tests build a pattern with Step, pass it to selectRoots and read the
 * nodes back; others call objectMatches, splice and mergeChildren directly. The table-driven
 * selects run once by walking and once with the resolver's index, which must not change the
 * answer. Tests that use the tree also check that no object stays referenced, after errors as
 * well. The statistics counters are shared by the whole process, so they are reset before a test
 * relies on them.
 */
#include "server/database/tqlengine/select.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "server/database/tqlengine/property_map.h"
#include "server/database/tqlengine/result_node.h"
#include "server/database/tqlengine/singleton_handler.h"
#include "tests/server/database/tqlengine/fake_handler.h"
#include "tests/server/database/tqlengine/fake_tree.h"
#include "tests/server/database/tqlengine/result_text.h"

namespace {

using tqlengine::ResultList;
using tqlengine::ResultNode;
using tqlengine::ResultSlot;
using tqltest::idIs;
using tqltest::intIs;
using tqltest::Step;
using tqltest::TreeObject;

constexpr uint32_t kValue = 1000;
// Stored with modifier 0x20000 in SetUp. A condition failing on it makes objectMatches answer 2,
// where an ordinary value gives 1.
constexpr uint32_t kFixed = 1001;
constexpr uint32_t kText = 1002;

// 1.1 Domain {1000=1}
//   1.2 Node {1000=2}
//     1.3 Check {1000=3, 1002="x"}
//     1.4 Check {1000=4, 1001=5 fixed}
//   1.5 Node {1000=5}
//   1.6 Node (template)
class SmallTree : public ::testing::Test, public tqltest::TreeFixtureBase {
  protected:
    // Identifiers follow the order of the add calls, 1.1 to 1.6, and the expected texts and
    // object(n) rely on that. A new object belongs at the end, or the later ones are renumbered.
    void SetUp() override {
        TreeObject& d1 = tree.add(nullptr, 3);
        d1.setInt(kValue, 1);
        TreeObject& n2 = tree.add(&d1, 4);
        n2.setInt(kValue, 2);
        TreeObject& c3 = tree.add(&n2, 1);
        c3.setInt(kValue, 3);
        c3.properties.insert_or_assign(kText, tql::property_string_t::create(kText, "x"));
        TreeObject& c4 = tree.add(&n2, 1);
        c4.setInt(kValue, 4);
        c4.setInt(kFixed, 5, 0x20000);
        tree.add(&d1, 4).setInt(kValue, 5);
        tree.add(&d1, 4, tqlengine::kTemplateObject);
        tqlengine::select_statistics.reset();
    }
    void TearDown() override { tqlengine::clearSingletonHandlers(); }

    // n must name an object of the tree, 1 to 6 here; find's result is dereferenced unchecked.
    TreeObject& object(uint32_t n) { return *tree.find({1, n}); }

    // The text is taken before the results are cleared, and the reference check comes after, so
    // that nothing held by the results can count as a leak.
    std::string selectText(const tql::select_node_t& pattern,
                           const std::set<tql::id_t>& roots = {{1, 1}}) {
        ResultList results;
        tqlengine::selectRoots(results, roots, &pattern, 0, false);
        std::string text = tqltest::resultText(results);
        results.clear();
        EXPECT_EQ(tree.referenced(), "");
        return text;
    }
};

// The pattern is a function because the test framework copies its parameters and a unique_ptr
// cannot be copied; each run builds its own.
struct SelectCase {
    const char* label;
    std::function<std::unique_ptr<tql::select_node_t>()> pattern;
    std::set<tql::id_t> roots;
    const char* expected;
};

// In the expected text a node is class:id, then ~ if it is not included, #tag, {properties} and
// [children], with " | " between roots. In "3:1.1#1[4:1.2#1[1:1.3#2 1:1.4#2]]" the checks carry
// tag 2 alone: the recursive step has next steps, so it tags an object only when something was
// found below it. 1.5 is absent for the same reason.
const SelectCase kSelectCases[] = {
    {"NotIncludedRootStillYieldsItsNode",
     [] { return Step(3, 16).tag(1).take(); },
     {{1, 1}},
     "3:1.1~#1"},
    {"NextStepsFindingNothingYieldNoNode",
     [] { return Step(3).next(Step(1)).take(); },
     {{1, 1}},
     ""},
    {"OptionalStepYieldsItsNodeAndStillFollowsCondNext",
     [] { return Step(3, 4).tag(1).next(Step(1)).cond(Step(4).tag(2)).take(); },
     {{1, 1}},
     "3:1.1#1[4:1.2#2 4:1.5#2]"},
    {"CondNextWithoutNextIsIgnored",
     [] { return Step(3).cond(Step(4)).take(); },
     {{1, 1}},
     "3:1.1"},
    {"TwoBranchesReachingOneObjectSplice",
     [] {
         // Both steps reach 1.2, whose value is 2, so its one node carries tags 1 and 2. 1.5 has
         // value 5, fails the second step and gets tag 1 alone.
         return Step(3)
             .next(Step(4).tag(1).want(kValue))
             .next(Step(4).tag(2).where(intIs(kValue, 2)))
             .take();
     },
     {{1, 1}},
     "3:1.1[4:1.2#1#2{1000=2} 4:1.5#1{1000=5}]"},
    {"TemplateStepsSelectOnlyTemplates",
     [] { return Step(3).next(Step(4, 8).tag(3)).take(); },
     {{1, 1}},
     "3:1.1[4:1.6f2#3]"},
    {"OrdinaryStepsSkipTemplates",
     [] { return Step(3).next(Step(4)).take(); },
     {{1, 1}},
     "3:1.1[4:1.2 4:1.5]"},
    {"RecursiveStepStartsItsNextStepsAtTheSameObject",
     [] { return Step(13, 1).tag(1).next(Step(1).tag(2)).take(); },
     {{1, 1}},
     "3:1.1#1[4:1.2#1[1:1.3#2 1:1.4#2]]"},
    {"RecursiveStepWithoutNextKeepsEveryMatch",
     [] { return Step(13, 1).tag(1).take(); },
     {{1, 2}},
     "4:1.2#1[1:1.3#1 1:1.4#1]"},
    {"NotIncludedStepHandsItsChildrenUp",
     [] { return Step(3).next(Step(4, 16).next(Step(1).tag(5))).take(); },
     {{1, 1}},
     "3:1.1[1:1.3#5 1:1.4#5]"},
    {"RootsNobodyResolvesYieldNothing", [] { return Step(3).take(); }, {{7, 7}, {1, 9}}, ""},
    {"RootsInIdentifierOrder",
     [] { return Step(13).tag(4).take(); },
     {{1, 5}, {1, 2}},
     "4:1.2#4 | 4:1.5#4"},
};

class SelectCases : public SmallTree, public ::testing::WithParamInterface<SelectCase> {};

TEST_P(SelectCases, GiveTheResultTree) {
    auto pattern = GetParam().pattern();
    // The index lists class 1 alone, so with it switched on, steps for other classes still have no
    // entry to use. Both runs must give the same text.
    for (bool withIndex : {false, true}) {
        tree.useResolver = withIndex;
        tree.resolver.index[1] = {&object(3), &object(4)};
        EXPECT_EQ(selectText(*pattern, GetParam().roots), GetParam().expected)
            << "with index " << withIndex;
    }
}

INSTANTIATE_TEST_SUITE_P(Select, SelectCases, ::testing::ValuesIn(kSelectCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(SmallTree, ParentIdGoesOnEachRootAsAComputedReference) {
    auto pattern = Step(13, 2).take();
    ResultList results;
    // Roots come back in identifier order, so the first result is 1.1, which has no parent and
    // gets a null property 2. The second is 1.3 with a reference to 1.2.
    tqlengine::selectRoots(results, {{1, 1}, {1, 3}}, pattern.get(), 0, false);
    ASSERT_EQ(results.size(), 2u);
    const tql::property_t& none = *results[0]->properties.at(2);
    EXPECT_TRUE(none.is_null);
    EXPECT_EQ(none.modifiers, 0x80000);
    const auto& parent = dynamic_cast<const tql::property_object_t&>(*results[1]->properties.at(2));
    EXPECT_FALSE(parent.is_null);
    EXPECT_EQ(parent.modifiers, 0x80000);
    EXPECT_EQ(parent.value.id, (tql::id_t{1, 2}));
    EXPECT_EQ(parent.value.origin.type, 5);
    results.clear();
    EXPECT_EQ(tree.referenced(), "");
}

TEST_F(SmallTree, ParentIdWantedAsAPropertyAlsoAddsIt) {
    // Without flag 2 in the step: wanting property 2 is enough to get it.
    auto pattern = Step(4).want(2).take();
    ResultList results;
    tqlengine::selectRoots(results, {{1, 2}}, pattern.get(), 0, false);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]->properties.count(2), 1u);
}

TEST_F(SmallTree, ASingletonAnswersEveryRoot) {
    // Registered under class 15, it is no part of the tree, which is why its nodes show no
    // identifier. It answers once per root, and the count of 1 afterwards shows that the select
    // gave back what it took. TearDown clears the registration.
    auto* info = new tqltest::Fake<tqlengine::TqlSingletonHandler>(15, 1);
    info->registerSingleton();
    auto pattern = Step(15).tag(1).take();
    EXPECT_EQ(selectText(*pattern, {{1, 1}, {1, 2}}), "15:#1 | 15:#1");
    EXPECT_EQ(info->refCount(), 1u);
}

TEST_F(SmallTree, CountsWhatTheWalkDid) {
    tree.useResolver = false;
    // The result holds 1.1, 1.2 and 1.5, hence 3 included. The root's step has no condition, so
    // the two lengthy matches are 1.2 and 1.5, with values 2 and 5 against "greater than 1". The
    // template 1.6 leaves no trace in that count.
    auto pattern = Step(3).next(Step(4).where(intIs(kValue, 1, tql::REL_GT))).take();
    selectText(*pattern);
    const auto& s = tqlengine::select_statistics;
    EXPECT_EQ(s.considered, 3u);
    EXPECT_EQ(s.included, 3u);
    EXPECT_EQ(s.doublets, 0u);
    EXPECT_EQ(s.object_matches, 3u);
    EXPECT_EQ(s.lengthy_matches, 2u);
}

// The answer is 0 for a match, 1 when a condition fails on an ordinary value, and 2 when the
// class, the template flag, a 0x20000 property, a missing property or the identifier rules the
// object out. encodes tells whether the object had to be encoded to find out; class and template
// mismatches are settled without it.
struct MatchCase {
    const char* label;
    uint32_t object;
    std::function<std::unique_ptr<tql::select_node_t>()> step;
    int expected;  // -1: errors::tql_incomparable
    bool encodes;
};

const MatchCase kMatchCases[] = {
    {"OtherClass", 2, [] { return Step(1).where(intIs(kValue, 2)).take(); }, 2, false},
    {"AnyClass", 2, [] { return Step(13).take(); }, 0, false},
    {"TemplateForAnOrdinaryStep", 6, [] { return Step(4).take(); }, 2, false},
    {"TemplateForATemplateStep", 6, [] { return Step(4, 8).take(); }, 0, false},
    {"OrdinaryForATemplateStep", 5, [] { return Step(4, 8).take(); }, 2, false},
    {"ValueFails", 2, [] { return Step(4).where(intIs(kValue, 9)).take(); }, 1, true},
    {"ValueHolds", 2, [] { return Step(4).where(intIs(kValue, 2)).take(); }, 0, true},
    {"FixedValueFails", 4, [] { return Step(1).where(intIs(kFixed, 1)).take(); }, 2, true},
    {"LaterConditionFails", 3,
     [] { return Step(1).where(intIs(kValue, 3)).where(intIs(kValue, 4)).take(); }, 1, true},
    {"MissingProperty", 3, [] { return Step(1).where(intIs(kFixed, 1)).take(); }, 2, true},
    {"MissingPropertyAlsoForNotEqual", 3,
     [] { return Step(1).where(intIs(kFixed, 1, tql::REL_NE)).take(); }, 2, true},
    {"ClosingIdIsNeverAProperty", 3, [] { return Step(1).where(intIs(16383, 1)).take(); }, 2, true},
    {"IdEqual", 3,
     [] {
         // A condition on property 0 is tested against the object's own identifier, here 1.3.
         return Step(1).where(idIs({1, 3})).take();
     },
     0, true},
    {"IdEqualOther", 3,
     [] {
         // A longer identifier that begins with 1.3 is not equal to it.
         return Step(1).where(idIs({1, 3, 1})).take();
     },
     2, true},
    {"IdNotEqualSame", 3,
     [] {
         return Step(1).where(idIs({1, 3}, tql::REL_NE)).take();
     },
     2, true},
    {"IdNotEqualOther", 3,
     [] {
         return Step(1).where(idIs({1, 4}, tql::REL_NE)).take();
     },
     0, true},
    {"IdInSet", 3,
     [] {
         // The order within the set does not matter; 1.3 is its second entry.
         tql::object_set_t set{{{1, 4}, {}}, {{1, 3}, {}}};
         return Step(1).where({tql::property_object_set_t::create(0, set), tql::REL_IN}).take();
     },
     0, true},
    {"IdNotInSet", 3,
     [] {
         tql::object_set_t set{{{1, 4}, {}}};
         return Step(1).where({tql::property_object_set_t::create(0, set), tql::REL_IN}).take();
     },
     2, true},
    {"IdWithAnotherOperator", 3,
     [] {
         // Identifiers have no order here: equality, inequality and set membership are answered,
         // while "greater than" is an error.
         return Step(1).where(idIs({1, 3}, tql::REL_GT)).take();
     },
     -1, true},
    {"ValuesOfDifferentKinds", 3, [] { return Step(1).where(intIs(kText, 1)).take(); }, -1, true},
};

class ObjectMatches : public SmallTree, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(ObjectMatches, Answers) {
    const MatchCase& c = GetParam();
    auto step = c.step();
    // Switched on after the tree is built, so the calls hold just what the match itself caused.
    tree.recording = true;
    if (c.expected < 0) {
        try {
            tqlengine::objectMatches(object(c.object), *step);
            FAIL() << "no error";
        } catch (const errors::tql_incomparable& e) {
            EXPECT_EQ(e.code(), 11);
        }
    } else {
        EXPECT_EQ(tqlengine::objectMatches(object(c.object), *step), c.expected);
    }
    EXPECT_EQ(!tree.calls.empty(), c.encodes);
    // Both counters hold for the throwing cases too, so they are raised before the comparison
    // fails.
    EXPECT_EQ(tqlengine::select_statistics.object_matches, 1u);
    EXPECT_EQ(tqlengine::select_statistics.lengthy_matches, c.encodes ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Select, ObjectMatches, ::testing::ValuesIn(kMatchCases),
                         [](const auto& info) { return std::string(info.param.label); });

ResultSlot node(uint32_t classNumber, tql::id_t id, std::set<int32_t> tags) {
    auto n = std::make_unique<ResultNode>(tql::origin_t{});
    n->classNumber = classNumber;
    n->id = std::move(id);
    n->tags = std::move(tags);
    return n;
}

// The incoming node wins where both have a value: 1000 becomes 9, while 1001=7 survives as b lacks
// it. a was not included but b is, so the text shows no ~. 1.3 is on both sides and is spliced in
// turn, and 1.4 simply moves over. That makes two doublets, one for 1.2 and one for 1.3.
TEST(Splice, MergesTagsPropertiesVersionAndChildren) {
    tqlengine::select_statistics.reset();
    ResultSlot a = node(4, {1, 2}, {1});
    tql::insertIndexProperty<tql::property_int_t>(a->properties, kValue, 1);
    tql::insertIndexProperty<tql::property_int_t>(a->properties, kFixed, 7);
    a->included = false;
    tqlengine::childSlot(*a, tqlengine::TqlInternalId::stored({1, 3})) = node(1, {1, 3}, {5});
    ResultSlot b = node(4, {1, 2}, {2});
    b->version = {3, 4};
    tql::insertIndexProperty<tql::property_int_t>(b->properties, kValue, 9);
    tqlengine::childSlot(*b, tqlengine::TqlInternalId::stored({1, 3})) = node(1, {1, 3}, {6});
    tqlengine::childSlot(*b, tqlengine::TqlInternalId::stored({1, 4})) = node(1, {1, 4}, {});
    tqlengine::splice(a, std::move(b));
    EXPECT_EQ(tqltest::resultText(a), "4:1.2#1#2{1000=9,1001=7}[1:1.3#5#6 1:1.4]");
    EXPECT_EQ(a->version.first, 3);
    EXPECT_EQ(tqlengine::select_statistics.doublets, 2u);
    // An empty source changes nothing and is not counted as a doublet.
    tqlengine::splice(a, nullptr);
    EXPECT_EQ(tqlengine::select_statistics.doublets, 2u);
}

TEST(Splice, NodesOfDifferentObjectsAreAnAnomaly) {
    ResultSlot a = node(4, {1, 2}, {});
    try {
        tqlengine::splice(a, node(4, {1, 5}, {}));
        FAIL() << "no error";
    } catch (const errors::db_anomaly& e) {
        EXPECT_EQ(e.message(), "Mismatch in splice: (Node, 1.2, 0) != (Node, 1.5, 0)");
    }
}

// Tag 2 of b is lost, since the target already has a node. An empty target takes the whole node
// instead, as the second half shows.
TEST(Splice, MergeChildrenMovesOnlyTheChildren) {
    ResultSlot a = node(4, {1, 2}, {1});
    ResultSlot b = node(4, {1, 2}, {2});
    tqlengine::childSlot(*b, tqlengine::TqlInternalId::stored({1, 3})) = node(1, {1, 3}, {});
    tqlengine::mergeChildren(a, std::move(b));
    EXPECT_EQ(tqltest::resultText(a), "4:1.2#1[1:1.3]");
    ResultSlot empty;
    tqlengine::mergeChildren(empty, node(3, {1, 1}, {}));
    EXPECT_EQ(tqltest::resultText(empty), "3:1.1");
    tqlengine::deleteResult(empty);
    EXPECT_EQ(tqltest::resultText(empty), "none");
}

// Code 0 stands for db_anomaly, which is caught separately, and -1 in the test for no error at
// all.
struct FailureCase {
    const char* label;
    std::function<void(SmallTree&)> arrange;
    int code;  // 0: errors::db_anomaly
    // The index finds the candidates without the failing walk.
    bool indexAvoids = false;
};

// The arrange functions in the table are not members, so object has to be made public here. Their
// static_cast holds because the test passes itself.
class FailingSelect : public SmallTree, public ::testing::WithParamInterface<FailureCase> {
  public:
    using SmallTree::object;
};

const FailureCase kFailures[] = {
    {"EncodeFails",
     [](SmallTree& t) { static_cast<FailingSelect&>(t).object(3).failEncode = true; }, 14},
    {"ChildrenFail",
     [](SmallTree& t) { static_cast<FailingSelect&>(t).object(2).failChildren = true; }, 14, true},
    {"TwoObjectsUnderOneKey",
     [](SmallTree& t) {
         // Puts 1.4 under the key of 1.3. Both match the class 1 steps, so their results meet in
         // one slot and splicing finds two different objects.
         static_cast<FailingSelect&>(t).object(4).internalIdOverride =
             std::make_unique<tqlengine::TqlInternalId>(tqlengine::TqlInternalId::stored({1, 3}));
     },
     0},
    {"IncomparableCondition",
     [](SmallTree& t) { static_cast<FailingSelect&>(t).object(4).setInt(kText, 1); }, 11},
};

TEST_P(FailingSelect, PassesTheErrorOnAndReleasesEveryHandler) {
    GetParam().arrange(*this);
    tree.resolver.index[1] = {&object(3), &object(4)};
    auto pattern = Step(13, 1)
                       .tag(1)
                       .next(Step(1).want(kValue).where(intIs(kText, 0, tql::REL_NE)))
                       .next(Step(1).tag(2))
                       .take();
    // intIs can only build an integer condition, so the value is swapped for a string while the
    // operator stays: 1002 != "y". 1.3 has "x" and passes. 1.4 normally lacks the property and
    // merely fails, but in the incomparable case it holds the integer 1 there.
    auto& cond = pattern->next[0]->where[0];
    cond.prop = tql::property_string_t::create(kText, "y");
    for (bool withIndex : {false, true}) {
        tree.useResolver = withIndex;
        ResultList results;
        int code = -1;
        try {
            tqlengine::selectRoots(results, {{1, 1}}, pattern.get(), 0, false);
        } catch (const errors::tql& e) {
            code = e.code();
        } catch (const errors::db_anomaly&) {
            code = 0;
        }
        // With the index, 1.3 and 1.4 are found without asking 1.2 for its children, so an error
        // planted there does not show. In the other cases the error must leave results empty.
        if (withIndex && GetParam().indexAvoids) {
            EXPECT_EQ(code, -1);
            results.clear();
        } else {
            EXPECT_EQ(code, GetParam().code) << "with index " << withIndex;
            EXPECT_TRUE(results.empty());
        }
        EXPECT_EQ(tree.referenced(), "") << "with index " << withIndex;
    }
}

INSTANTIATE_TEST_SUITE_P(Select, FailingSelect, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.label); });

// The chain has 100000 objects, so walking, splicing or freeing it with a call per level could
// exhaust the stack. The depth is therefore counted in a loop.
TEST(DeepTree, ARecursiveStepWalksAChainDeeperThanAnyStack) {
    tqltest::TreeFixtureBase fixture;
    constexpr uint32_t kDepth = 100000;
    TreeObject* parent = &fixture.tree.add(nullptr, 4);
    for (uint32_t i = 1; i < kDepth; ++i) parent = &fixture.tree.add(parent, 4);
    auto pattern = Step(4, 1).tag(1).take();
    ResultList results;
    tqlengine::selectRoots(results, {{1, 1}}, pattern.get(), 0, false);
    ASSERT_EQ(results.size(), 1u);
    uint32_t depth = 0;
    for (const ResultNode* n = results[0].get(); n != nullptr;
         n = n->children.empty() ? nullptr : n->children.begin()->second.get())
        ++depth;
    EXPECT_EQ(depth, kDepth);
    // The move leaves results[0] empty, so the splice gets nothing and the chain stays whole in
    // copy. Its release by reset is part of the test.
    ResultSlot copy = std::move(results[0]);
    tqlengine::splice(copy, std::move(results[0]));
    results.clear();
    copy.reset();
    EXPECT_EQ(fixture.tree.referenced(), "");
}

}  // namespace
