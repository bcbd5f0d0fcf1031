#include "server/database/tqlengine/lead_tree.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/database/tqlengine/result_node.h"
#include "server/database/tqlengine/select.h"
#include "tests/server/database/tqlengine/fake_tree.h"
#include "tests/server/database/tqlengine/result_text.h"

namespace {

using tqltest::Step;
using tqltest::TreeObject;

// 1.1 Domain              1.7 Domain (another tree)
//   1.2 Node                1.8 Node
//     1.3 Check               1.9 Check
//     1.4 Check               1.10 Check
//   1.5 Node                1.11 Check
//     1.6 Check
class LeadTree : public ::testing::Test, public tqltest::TreeFixtureBase {
  protected:
    void SetUp() override {
        TreeObject& d1 = tree.add(nullptr, 3);
        TreeObject& n2 = tree.add(&d1, 4);
        tree.add(&n2, 1);
        tree.add(&n2, 1);
        TreeObject& n5 = tree.add(&d1, 4);
        tree.add(&n5, 1);
        TreeObject& d7 = tree.add(nullptr, 3);
        TreeObject& n8 = tree.add(&d7, 4);
        tree.add(&n8, 1);
        tree.add(&n8, 1);
        tree.add(&d7, 1);
    }

    TreeObject* object(uint32_t n) { return tree.find({1, n}); }
    void index(uint32_t classNumber, std::vector<uint32_t> objects) {
        auto& list = tree.resolver.index[classNumber];
        for (uint32_t n : objects) list.push_back(object(n));
    }
};

// A lead tree from its root: identifiers, "*" for candidates, children in
// brackets.
std::string leadText(const tqlengine::LeadNode& n) {
    std::string out = tql::id_t::toString(n.handler->id()) + (n.candidate ? "*" : "");
    if (!n.children.empty()) {
        out += "[";
        for (size_t i = 0; i < n.children.size(); ++i)
            out += (i == 0 ? "" : " ") + leadText(*n.children[i]);
        out += "]";
    }
    return out;
}

// Each entry: "step <tag> path <tags> root <tree> nodes <all ids>".
std::string leadsText(const tqlengine::LeadList& leads) {
    std::string out;
    for (const auto& e : leads) {
        out += "step " + std::to_string(e->step->tag) + " path";
        for (const auto* s : e->path) out += " " + std::to_string(s->tag);
        out += " root " + (e->root != nullptr ? leadText(*e->root) : std::string("-"));
        out += " nodes";
        for (const auto& [id, node] : e->nodes)
            out += " " + tql::id_t::toString(id) + (node.candidate ? "*" : "");
        out += "; ";
    }
    return out;
}

// The tags of a pattern's steps, next steps in brackets.
std::string stepsText(const tql::select_node_t* s) {
    if (s == nullptr) return "-";
    std::string out = std::to_string(s->tag);
    if (!s->next.empty()) {
        out += "(";
        for (size_t i = 0; i < s->next.size(); ++i)
            out += (i == 0 ? "" : " ") + stepsText(s->next[i].get());
        out += ")";
    }
    return out;
}

struct ScanCase {
    const char* label;
    std::function<std::unique_ptr<tql::select_node_t>()> pattern;
    std::map<uint32_t, std::vector<uint32_t>> index;
    bool covered;
    const char* asked;
    const char* copy;
    const char* leads;
    // Parent requests per object after the scan, for the objects named.
    std::map<uint32_t, int> parentCalls;
};

const ScanCase kScans[] = {
    {"AnEmptyAnswerCoversTheStepWithoutAnEntry",
     [] { return Step(1).tag(1).take(); },
     {{1, {}}},
     true,
     "1 ",
     "1",
     "",
     {}},
    {"CandidatesOutsideTheRootContributeNothing",
     [] { return Step(3).tag(1).next(Step(4).tag(2).next(Step(1).tag(3))).take(); },
     {{1, {9, 10, 11, 3}}},
     true,
     "3 ",
     "1",
     "step 3 path 1 2 root 1.1[1.2[1.3*]] nodes 1.1 1.2 1.3* 1.7 1.10* 1.11*; ",
     {{9, 1}, {8, 1}, {7, 1}, {10, 1}, {11, 1}}},
    {"CandidatesShareTheirCommonAncestors",
     [] { return Step(3).tag(1).next(Step(4).tag(2).next(Step(1).tag(3))).take(); },
     {{1, {3, 4}}},
     true,
     "3 ",
     "1",
     "step 3 path 1 2 root 1.1[1.2[1.3* 1.4*]] nodes 1.1 1.2 1.3* 1.4*; ",
     {{2, 1}, {1, 0}}},
    {"ACandidateAboveAnotherIsMarkedInTheSameNode",
     [] { return Step(3).tag(1).next(Step(13, 1).tag(2)).take(); },
     {{13, {3, 2}}},
     true,
     "2 ",
     "1",
     "step 2 path 1 root 1.1[1.2*[1.3*]] nodes 1.1 1.2* 1.3*; ",
     {}},
    {"AnOptionalStepIsAskedAlthoughItsNextStepsAreCovered",
     [] { return Step(3).tag(1).next(Step(4, 4).tag(2).next(Step(1).tag(3))).take(); },
     {{1, {3}}, {4, {2}}},
     true,
     "3 2 ",
     "1",
     "step 3 path 1 2 root 1.1[1.2[1.3*]] nodes 1.1 1.2 1.3*; "
     "step 2 path 1 root 1.1[1.2*] nodes 1.1 1.2*; ",
     {}},
    {"AStepTheResolverCannotAnswerKeepsItsOtherNextSteps",
     [] {
         return Step(3)
             .tag(1)
             .next(Step(4).tag(2).next(Step(1).tag(3)).next(Step(13).tag(4)))
             .take();
     },
     {{1, {3}}},
     false,
     "3 4 2 1 ",
     "1(2(4))",
     "step 3 path 1 2 root 1.1[1.2[1.3*]] nodes 1.1 1.2 1.3*; ",
     {}},
    {"AnOptionalStepWithCondNextKeepsItsNextSteps",
     [] {
         return Step(3)
             .tag(1)
             .next(Step(4, 4).tag(2).next(Step(1).tag(3)).cond(Step(1).tag(5)))
             .take();
     },
     {{1, {3}}, {4, {2, 5}}},
     true,
     "2 ",
     "1",
     "step 2 path 1 root 1.1[1.2* 1.5*] nodes 1.1 1.2* 1.5*; ",
     {}},
    {"ARecursiveStepWithNextStepsLeftIsNotAsked",
     [] { return Step(4, 1).tag(1).next(Step(1).tag(2)).next(Step(13).tag(3)).take(); },
     {{1, {3}}, {4, {2, 5}}},
     false,
     "2^ 3^ ",
     "1(3)",
     "step 2 path 1 root 1.1[1.2[1.3*]] nodes 1.1 1.2 1.3*; ",
     {}},
    {"StepsBelowARecursiveStepAreAskedAsSuch",
     [] { return Step(13, 1).tag(1).next(Step(4).tag(2).next(Step(1).tag(3))).take(); },
     {{1, {6}}},
     true,
     "3^ ",
     "1",
     "step 3 path 1 2 root 1.1[1.5[1.6*]] nodes 1.1 1.5 1.6*; ",
     {}},
};

class ScanCases : public LeadTree, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(ScanCases, CutCoveredStepsAndRecordTheirLeadTrees) {
    const ScanCase& c = GetParam();
    for (const auto& [classNumber, objects] : c.index) index(classNumber, objects);
    auto pattern = c.pattern();
    deep_ptr<tql::select_node_t> copy(pattern->clone());
    tqlengine::PathStack path;
    tqlengine::LeadList leads;
    tqlengine::RemovedSteps removed;
    bool covered = tqlengine::scanObviousMatches(tree.resolver, {1, 1}, pattern.get(), copy, false,
                                                 path, leads, removed);
    EXPECT_EQ(covered, c.covered);
    EXPECT_EQ(tree.resolver.asked, c.asked);
    EXPECT_EQ(stepsText(copy.get()), c.copy);
    EXPECT_EQ(leadsText(leads), c.leads);
    EXPECT_TRUE(path.empty());
    for (const auto& [n, calls] : c.parentCalls)
        EXPECT_EQ(object(n)->parentCalls, calls) << "1." << n;
    // The given pattern stays as it was.
    EXPECT_EQ(*pattern, *c.pattern());
    leads.clear();
    EXPECT_EQ(tree.referenced(), "");
}

INSTANTIATE_TEST_SUITE_P(Lead, ScanCases, ::testing::ValuesIn(kScans),
                         [](const auto& info) { return std::string(info.param.label); });

struct FromRootCase {
    const char* label;
    std::function<std::unique_ptr<tql::select_node_t>()> pattern;
    std::map<uint32_t, std::vector<uint32_t>> index;
    bool computedRoot;
    const char* expected;
    // The objects whose children the ordinary walk listed.
    const char* listed;
};

const FromRootCase kFromRoot[] = {
    {"ARootWithoutResolverIsWalkedInTheOrdinaryWay",
     [] { return Step(3).tag(1).next(Step(4).next(Step(1).tag(2))).take(); },
     {{1, {3, 4, 6}}},
     true,
     "3:1.1f1#1[4:1.2[1:1.3#2 1:1.4#2] 4:1.5[1:1.6#2]]",
     "1.1 1.2 1.5 "},
    {"ACoveredTopStepListsNoChildOfTheRoot",
     [] { return Step(3).tag(1).next(Step(4).next(Step(1).tag(2))).take(); },
     {{1, {3, 4, 6, 9}}},
     false,
     "3:1.1#1[4:1.2[1:1.3#2 1:1.4#2] 4:1.5[1:1.6#2]]",
     ""},
    {"TheRootAsCandidateOfTheTopStep",
     [] { return Step(3).tag(1).take(); },
     {{3, {1, 7}}},
     false,
     "3:1.1#1",
     ""},
    {"ARecursiveStepConsumesTheLevelsDownToItsCandidates",
     [] { return Step(13, 1).tag(1).next(Step(1).tag(2)).take(); },
     {{1, {3, 4, 6}}},
     false,
     "3:1.1#1[4:1.2#1[1:1.3#2 1:1.4#2] 4:1.5#1[1:1.6#2]]",
     ""},
    {"LeadAndOrdinaryResultsForOneObjectSplice",
     [] { return Step(3).next(Step(4).tag(1)).next(Step(4).tag(2).next(Step(1).tag(3))).take(); },
     {{1, {3, 4, 6}}},
     false,
     "3:1.1[4:1.2#1#2[1:1.3#3 1:1.4#3] 4:1.5#1#2[1:1.6#3]]",
     "1.1 "},
    {"NotIncludedStepsLeaveTheIndexOut",
     [] { return Step(3).next(Step(4, 16).next(Step(1).tag(3))).take(); },
     {{1, {3}}},
     false,
     "3:1.1[1:1.3#3 1:1.4#3 1:1.6#3]",
     "1.1 1.2 1.5 "},
};

class FromRoot : public LeadTree, public ::testing::WithParamInterface<FromRootCase> {};

TEST_P(FromRoot, SplicesLeadTreesAndTheOrdinaryWalk) {
    const FromRootCase& c = GetParam();
    for (const auto& [classNumber, objects] : c.index) index(classNumber, objects);
    TreeObject* root = object(1);
    if (c.computedRoot) {
        // The same objects below a computed stand-in for 1.1.
        TreeObject& computed = tree.addWithId(nullptr, 3, {1, 1}, tqlengine::kComputedObject);
        computed.children = root->children;
        root = &computed;
    }
    auto pattern = c.pattern();
    tree.recording = true;
    tqlengine::ResultSlot r = root->selectFromRoot(*pattern);
    EXPECT_EQ(tqltest::resultText(r), c.expected);
    std::string listed;
    for (const std::string& call : tree.calls)
        if (call.rfind("children ", 0) == 0) listed += call.substr(9) + " ";
    EXPECT_EQ(listed, c.listed);
    r.reset();
    EXPECT_EQ(tree.referenced(), "");
}

INSTANTIATE_TEST_SUITE_P(Lead, FromRoot, ::testing::ValuesIn(kFromRoot),
                         [](const auto& info) { return std::string(info.param.label); });

using LeadTreeDeathTest = LeadTree;

TEST_F(LeadTreeDeathTest, ANullCandidateOrStepIsAnAssertion) {
    auto pattern = Step(1).tag(1).take();
    EXPECT_DEATH(
        {
            tree.resolver.supplyNull = true;
            object(1)->selectFromRoot(*pattern);
        },
        "Assertion failed: obviousMatches supplied NULL on TqlObjectHandler list");
    EXPECT_DEATH(
        {
            deep_ptr<tql::select_node_t> copy(pattern->clone());
            tqlengine::PathStack path;
            tqlengine::LeadList leads;
            tqlengine::RemovedSteps removed;
            tqlengine::scanObviousMatches(tree.resolver, {1, 1}, nullptr, copy, false, path, leads,
                                          removed);
        },
        "Assertion failed: orig_path is NULL in scanObviousMatches");
}

}  // namespace
