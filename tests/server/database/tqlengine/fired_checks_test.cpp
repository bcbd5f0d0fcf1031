#include "server/database/tqlengine/fired_checks.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/logging.h"
#include "server/database/tqlengine/update_watcher.h"
#include "tests/server/database/tqlengine/fake_tree.h"

namespace {

using tqltest::TreeObject;

constexpr uint32_t kFire = 529;
constexpr uint32_t kLabel = 2100;

// 1.1 Domain
//   1.2 Node                1.7 Node
//     1.3 CheckGroup          1.8 CheckGroup
//       1.4 CheckGroup          1.9 Check {fire}
//         1.5 Check {fire}
//           1.6 ScoreInfo
class FiredChecksIndex : public ::testing::Test, public tqltest::TreeFixtureBase {
  protected:
    void SetUp() override {
        tqlengine::firedChecks().clear();
        setLogMask(0);
        TreeObject& domain = tree.add(nullptr, classid::Domain);
        TreeObject& node = tree.add(&domain, classid::Node);
        TreeObject& checks = tree.add(&node, classid::CheckGroup);
        TreeObject& actions = tree.add(&checks, classid::CheckGroup);
        setFire(tree.add(&actions, classid::Check), false);
        tree.add(&object(5), classid::ScoreInfo);
        TreeObject& other = tree.add(&domain, classid::Node);
        TreeObject& otherGroup = tree.add(&other, classid::CheckGroup);
        setFire(tree.add(&otherGroup, classid::Check), false);
    }
    void TearDown() override {
        tqlengine::firedChecks().clear();
        tqlengine::watched_selects().clear();
        tqlengine::reevaluation_requests().clear();
        setLogMask(0xffffffff);
    }

    TreeObject& object(uint32_t n) { return *tree.find({1, n}); }
    static tql::id_t id(uint32_t n) { return {1, n}; }
    static void setFire(TreeObject& o, bool fire) {
        o.properties.insert_or_assign(kFire, tql::property_boolean_t::create(kFire, fire));
    }
    // A watched update of object 1.n with these values.
    static void update(uint32_t n, tql::property_vector values) {
        tqlengine::updateById(id(n), {}, {1, 1}, values, 0);
    }
    static tql::property_vector fire(bool value) {
        tql::property_vector values;
        tql::addBooleanProperty(values, kFire, value);
        return values;
    }
    static tql::property_vector label(const char* text) {
        tql::property_vector values;
        tql::appendStringProperty(values, kLabel, text);
        return values;
    }
};

TEST_F(FiredChecksIndex, ARootIsAnsweredOnlyOnceAnEvaluationFoundNothingForIt) {
    tqlengine::FiredChecks& index = tqlengine::firedChecks();
    EXPECT_FALSE(index.nothingFiredBelow(id(2)));
    index.foundNothing(id(2));
    EXPECT_TRUE(index.nothingFiredBelow(id(2)));
    EXPECT_FALSE(index.nothingFiredBelow(id(7)));
}

TEST_F(FiredChecksIndex, FollowsTheUpdatesThatSetAndClearTheFlag) {
    tqlengine::FiredChecks& index = tqlengine::firedChecks();
    index.foundNothing(id(2));
    index.foundNothing(id(7));
    update(5, fire(true));
    EXPECT_TRUE(index.indexed(id(5)));
    EXPECT_FALSE(index.nothingFiredBelow(id(2)));
    // Another node's fired check is not this one's.
    EXPECT_TRUE(index.nothingFiredBelow(id(7)));
    // A change of the check that leaves its flag set keeps it.
    update(5, label("restart"));
    EXPECT_TRUE(index.indexed(id(5)));
    update(5, fire(false));
    EXPECT_FALSE(index.indexed(id(5)));
    // The check's change did not make its node unknown.
    EXPECT_TRUE(index.known(id(2)));
    EXPECT_TRUE(index.nothingFiredBelow(id(2)));
}

// Cleared while no root above it was known, a check stays in the index
// until an evaluation of its root finds nothing.
TEST_F(FiredChecksIndex, AnEvaluationThatFoundNothingDropsWhatTheIndexHeldBelowItsRoot) {
    tqlengine::FiredChecks& index = tqlengine::firedChecks();
    index.foundNothing(id(2));
    index.foundNothing(id(7));
    update(5, fire(true));
    update(3, label("renamed"));
    EXPECT_FALSE(index.known(id(2)));
    update(5, fire(false));
    EXPECT_TRUE(index.indexed(id(5)));
    index.foundNothing(id(2));
    EXPECT_FALSE(index.indexed(id(5)));
    EXPECT_TRUE(index.nothingFiredBelow(id(2)));
}

TEST_F(FiredChecksIndex, ACheckCreatedFiredIsIndexed) {
    tqlengine::FiredChecks& index = tqlengine::firedChecks();
    index.foundNothing(id(2));
    tqlengine::createUnder(id(4), {1, 50}, classid::Check, {1, 1}, fire(true), 0);
    EXPECT_TRUE(index.indexed({1, 50}));
    EXPECT_FALSE(index.nothingFiredBelow(id(2)));
}

struct ForgetCase {
    const char* label;
    // The object 1.n that changes.
    uint32_t changed;
    // The roots still known afterwards.
    std::vector<uint32_t> known;
};

class FiredChecksForget : public FiredChecksIndex,
                          public ::testing::WithParamInterface<ForgetCase> {};

// Whatever on a node's path is not a check may turn a fired check into one
// the select finds (a group renamed into an action group, a check moved in):
// such a change makes the roots on the path unknown. Below a check nothing
// concerns the select.
TEST_P(FiredChecksForget, AChangeOnThePathThatIsNotACheckForgetsItsRoots) {
    const ForgetCase& c = GetParam();
    tqlengine::FiredChecks& index = tqlengine::firedChecks();
    for (uint32_t root : {1u, 2u, 7u}) index.foundNothing(id(root));
    update(c.changed, label("changed"));
    std::vector<uint32_t> known;
    for (uint32_t root : {1u, 2u, 7u})
        if (index.known(id(root))) known.push_back(root);
    EXPECT_EQ(known, c.known);
}

INSTANTIATE_TEST_SUITE_P(Changes, FiredChecksForget,
                         ::testing::Values(ForgetCase{"the action group", 4, {7}},
                                           ForgetCase{"the node", 2, {7}},
                                           ForgetCase{"the domain", 1, {2, 7}},
                                           ForgetCase{"a check", 5, {1, 2, 7}},
                                           ForgetCase{"below a check", 6, {1, 2, 7}}),
                         [](const ::testing::TestParamInfo<ForgetCase>& info) {
                             std::string name;
                             for (const char* p = info.param.label; *p != 0; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name;
                         });

TEST_F(FiredChecksIndex, ADeletedFiredCheckIsDroppedWhenALookupMeetsIt) {
    tqlengine::FiredChecks& index = tqlengine::firedChecks();
    index.foundNothing(id(7));
    update(9, fire(true));
    EXPECT_FALSE(index.nothingFiredBelow(id(7)));
    tqlengine::deleteById(id(9), {}, {1, 2}, 0);
    EXPECT_TRUE(index.nothingFiredBelow(id(7)));
    EXPECT_FALSE(index.indexed(id(9)));
}

TEST_F(FiredChecksIndex, AFlagThatCannotBeReadCountsAsSet) {
    tqlengine::FiredChecks& index = tqlengine::firedChecks();
    index.foundNothing(id(2));
    object(5).properties.insert_or_assign(kFire, tql::property_string_t::create(kFire, "yes"));
    update(5, label("odd"));
    EXPECT_TRUE(index.indexed(id(5)));
    EXPECT_FALSE(index.nothingFiredBelow(id(2)));
}

}  // namespace
