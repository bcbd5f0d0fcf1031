/*
 * Runs selectChangedObject, which takes a changed object, a set of roots and a pattern of steps,
 * and gives the result tree from a root down to that object, or an empty slot. Results are
 * compared as text made by resultText, where the nodes on the path carry tag -1 before the tags of
 * their steps. After each selection the fake tree must report no object still referenced, also
 * when a handler throws.
 */
#include "server/database/tqlengine/patch_select.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "common/errors.h"
#include "tests/server/database/tqlengine/fake_tree.h"
#include "tests/server/database/tqlengine/result_text.h"

namespace {

using tqltest::intIs;
using tqltest::Step;
using tqltest::TreeObject;

constexpr uint32_t kValue = 1000;

// 1.1 Domain {1000=1}     1.6 Domain
//   1.2 Node {1000=2}
//     1.3 Check
//       1.4 NodeInfoGroup
//     1.5 Check
class Patching : public ::testing::Test, public tqltest::TreeFixtureBase {
  protected:
    // Identifiers follow the order of the add calls, from 1.1 to 1.6, so a new object put between
    // these calls would shift the ones the cases name.
    void SetUp() override {
        TreeObject& d1 = tree.add(nullptr, 3);
        d1.setInt(kValue, 1);
        TreeObject& n2 = tree.add(&d1, 4);
        n2.setInt(kValue, 2);
        TreeObject& c3 = tree.add(&n2, 1);
        tree.add(&c3, 0);
        tree.add(&n2, 1);
        tree.add(nullptr, 3);
    }
};

struct PatchCase {
    const char* label;
    // A function rather than a pattern, because the pattern is held by a unique_ptr and has to be
    // built anew for the test that uses it.
    std::function<std::unique_ptr<tql::select_node_t>()> pattern;
    // A sorted set: {1, 1} is tried before {1, 2} however the case writes them.
    std::set<tql::id_t> roots;
    tql::id_t changed;
    const char* expected;
};

// In these steps the second argument holds flags: 1 makes a step recursive, 4 optional, and 16 not
// included.
const PatchCase kPatches[] = {
    {"AnObjectBelowNoRoot", [] { return Step(3).take(); }, {{1, 1}}, {1, 6}, "none"},
    {"AnObjectThatIsGone", [] { return Step(3).take(); }, {{1, 1}}, {9, 9}, "none"},
    {"ThePathAndWhatLiesBelowTheObject",
     [] {
         // 1.1, 1.2 and 1.3 lie on the path and get -1 plus their step's tag; 1.4 lies below the
         // changed object and gets just 4. The check 1.5 also fits Step(1), but it is off the path
         // and stays out.
         return Step(3)
             .tag(1)
             .next(Step(4).tag(2).next(Step(1).tag(3).next(Step(0).tag(4))))
             .take();
     },
     {{1, 1}},
     {1, 3},
     "3:1.1#-1#1[4:1.2#-1#2[1:1.3#-1#3[0:1.4#4]]]"},
    {"AConditionFailingOnAnAncestor",
     [] { return Step(3).next(Step(4).where(intIs(kValue, 9)).next(Step(1))).take(); },
     {{1, 1}},
     {1, 3},
     "none"},
    {"TheFirstRootInIdentifierOrderWins",
     [] { return Step(13, 1).tag(7).take(); },
     {{1, 2}, {1, 1}},
     {1, 3},
     "3:1.1#-1#7[4:1.2#-1#7[1:1.3#-1#7[0:1.4#7]]]"},
    {"ALaterRootWhenTheFirstYieldsNothing",
     [] { return Step(4).tag(2).next(Step(1)).take(); },
     {{1, 1}, {1, 2}},
     {1, 3},
     "4:1.2#-1#2[1:1.3#-1]"},
    {"AnOptionalStepMakesNoNodeOnThePath",
     [] { return Step(3, 4).tag(1).next(Step(0)).take(); },
     {{1, 1}},
     {1, 3},
     "none"},
    {"ANotIncludedStepStillHangsOnThePath",
     [] { return Step(3).next(Step(4, 16).tag(2).next(Step(1).tag(3))).take(); },
     {{1, 1}},
     {1, 3},
     "3:1.1#-1[4:1.2#-1#2[1:1.3#-1#3]]"},
    {"CondNextStepsFollowTheChildrenToo",
     [] { return Step(3).next(Step(4).next(Step(1).tag(3)).cond(Step(1).tag(5))).take(); },
     {{1, 1}},
     {1, 3},
     "3:1.1#-1[4:1.2#-1[1:1.3#-1#3#5 1:1.5#5]]"},
    {"ARecursiveStepWithNextStepsAlongThePath",
     [] { return Step(13, 1).tag(1).next(Step(0).tag(2)).take(); },
     {{1, 1}},
     {1, 4},
     "3:1.1#-1#1[4:1.2#-1#1[1:1.3#-1#1[0:1.4#-1#2]]]"},
};

class PatchCases : public Patching, public ::testing::WithParamInterface<PatchCase> {};

TEST_P(PatchCases, GiveThePathToTheChangedObject) {
    const PatchCase& c = GetParam();
    // Distinct values that must read the same at the end: this selection may not count into the
    // shared statistics.
    tqlengine::select_statistics = {1, 2, 3, 4, 5};
    auto pattern = c.pattern();
    // The same pattern runs with and without the resolver, whose index lists 1.4 under class 0;
    // both ways must give the same text.
    for (bool withIndex : {false, true}) {
        tree.useResolver = withIndex;
        tree.resolver.index[0] = {tree.find({1, 4})};
        tqlengine::ResultSlot r = tqlengine::selectChangedObject(c.changed, c.roots, *pattern);
        EXPECT_EQ(tqltest::resultText(r), c.expected) << "with index " << withIndex;
        // Dropped first, so that what referenced() then reports can only have been left behind by
        // the selection.
        r.reset();
        EXPECT_EQ(tree.referenced(), "");
    }
    const auto& s = tqlengine::select_statistics;
    EXPECT_EQ(std::vector<uint64_t>(
                  {s.considered, s.included, s.doublets, s.object_matches, s.lengthy_matches}),
              std::vector<uint64_t>({1, 2, 3, 4, 5}));
}

INSTANTIATE_TEST_SUITE_P(Patch, PatchCases, ::testing::ValuesIn(kPatches),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(Patching, HandlerErrorsPassWithEveryReferenceReleased) {
    // 1.2 lies between the root and the changed object, so the error comes while the path is being
    // followed.
    tree.find({1, 2})->failEncode = true;
    auto pattern = Step(3).next(Step(4).next(Step(1))).take();
    EXPECT_THROW(tqlengine::selectChangedObject({1, 3}, {{1, 1}}, *pattern), errors::tql);
    EXPECT_EQ(tree.referenced(), "");
}

TEST(DeepPatchPath, ARecursiveStepFollowsAnyChain) {
    tqltest::TreeFixtureBase fixture;
    constexpr uint32_t kDepth = 100000;
    TreeObject* last = &fixture.tree.add(nullptr, 4);
    for (uint32_t i = 1; i < kDepth; ++i) last = &fixture.tree.add(last, 4);
    // One recursive step has to match all 100000 nodes of the chain, each the child of the one
    // before.
    auto pattern = Step(4, 1).take();
    tqlengine::ResultSlot r = tqlengine::selectChangedObject(last->id(), {{1, 1}}, *pattern);
    uint32_t depth = 0;
    // Counts in a loop, since resultText calls itself once per level and would go 100000 calls
    // deep.
    for (const tqlengine::ResultNode* n = r.get(); n != nullptr;
         n = n->children.empty() ? nullptr : n->children.begin()->second.get())
        ++depth;
    EXPECT_EQ(depth, kDepth);
    r.reset();
    EXPECT_EQ(fixture.tree.referenced(), "");
}

}  // namespace
