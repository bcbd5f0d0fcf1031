// The two sweeps over the check tree with a clock of the test's own: their
// 60 s spacing, which checks go to model generation and which to a forecast
// run, the freshness limit, and a broken model that ends its own check only.
#include "server/forecast/sweeps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/property.h"
#include "queues/messages.h"
#include "server/forecast/model_generation.h"

namespace forecast {
namespace {

// Drives the two sweeps without a server: trees of domain, node, group, check, model and
// evaluation are built by hand and delivered as the answer to the subscription. The fixture's
// callbacks only record which objects they were handed, and time moves only when a test assigns
// the clock, which starts at this value. A test delivers its checks first and then calls turn(),
// since a turn without a tree does nothing. The last two tests look at the subscription pattern
// and at the age limits of models directly.
constexpr int64_t kNow = 1800000000;

std::unique_ptr<tql::select_result_t> object(uint32_t class_, tql::id_t id) {
    auto o = std::make_unique<tql::select_result_t>();
    o->class_ = class_;
    o->id = id;
    return o;
}

// A check with a model of that kind (none when kind < 0) evaluated that long
// ago (none when evalAge < 0).
std::unique_ptr<tql::select_result_t> check(uint32_t n, int kind, int64_t evalAge,
                                            bool withKind = true) {
    // Check, model and evaluation share the number n, so the recorded texts "1.3", "65.3" and
    // "66.3" belong together.
    auto c = object(1, {1, n});
    if (kind >= 0) {
        auto m = object(65, {65, n});
        m->properties[406] = tql::property_date_t::create(406, kNow);
        // Without this the property is absent altogether, which is a different case from one that
        // is present but null.
        if (withKind)
            m->properties[404] =
                std::make_unique<tql::property_enum_t>(404, static_cast<uint32_t>(kind), 65547);
        // An evaluation hangs below its model, so evalAge has no effect when kind is negative.
        if (evalAge >= 0) {
            auto e = object(66, {66, n});
            e->properties[407] = tql::property_date_t::create(407, kNow - evalAge);
            m->children.push_back(deep_ptr<tql::select_result_t>(std::move(e)));
        }
        c->children.push_back(deep_ptr<tql::select_result_t>(std::move(m)));
    }
    return c;
}

// Both lists keep the order of the calls, and the tests compare them as whole vectors, so the
// order in which checks are visited counts too.
struct SweepsFixture : ::testing::Test {
    utime now{kNow, 0};
    std::vector<std::string> generated, run;
    // The clock reads the member at the time of the call, so assigning now is enough to move time
    // for the sweeps.
    ForecastSweeps sweeps{[this] { return now; },
                          [this](const tql::select_result_t& c, const tql::select_result_t* m) {
                              // The suffix tells whether a model was passed or a null pointer.
                              generated.push_back(tql::id_t::toString(c.id) + (m ? "+model" : ""));
                          },
                          [this](const tql::select_result_t& c, const tql::select_result_t& m,
                                 const tql::select_result_t* e) {
                              run.push_back(tql::id_t::toString(c.id) + " " +
                                            tql::id_t::toString(m.id) +
                                            (e ? " " + tql::id_t::toString(e->id) : ""));
                          }};

    // Builds the tree from the bottom up, because moving an object into its parent leaves the
    // local pointer empty. The vector is taken by value and its elements are moved out.
    void deliver(std::vector<std::unique_ptr<tql::select_result_t>> checks) {
        auto domain = object(3, {0, 1});
        auto node = object(4, {4, 1});
        auto group = object(22, {22, 1});
        for (auto& c : checks)
            group->children.push_back(deep_ptr<tql::select_result_t>(std::move(c)));
        node->children.push_back(deep_ptr<tql::select_result_t>(std::move(group)));
        domain->children.push_back(deep_ptr<tql::select_result_t>(std::move(node)));
        // The same 5 goes to the subscriber and into the event, so that dispatch finds the taker
        // of this answer.
        sweeps.subscriber().setInResponse(5);
        queues::event_of<queues::RETURN_TQL_SELECT> result(2, 5);
        result.payload.res.push_back(deep_ptr<tql::select_result_t>(std::move(domain)));
        // A failed assertion here leaves only deliver(), so the calling test would still go on to
        // its turn.
        ASSERT_TRUE(tql::IncrementalSubscriber::dispatch(result));
    }
    void turn() {
        sweeps.model_walk_if_due();
        sweeps.forecast_walk_if_due();
    }
};

TEST_F(SweepsFixture, NothingBeforeTheTreeHasCome) {
    // The clock stands still between both turns: had this one been noted as a sweep, the next
    // would come 0 s later and be held back.
    turn();
    EXPECT_TRUE(generated.empty());
    std::vector<std::unique_ptr<tql::select_result_t>> checks;
    checks.push_back(check(1, -1, -1));
    deliver(std::move(checks));
    // The times of last run were not touched: the first turn with the tree
    // sweeps.
    turn();
    EXPECT_EQ(generated, (std::vector<std::string>{"1.1"}));
}

TEST_F(SweepsFixture, HandsEachCheckToTheRightWork) {
    std::vector<std::unique_ptr<tql::select_result_t>> checks;
    checks.push_back(check(1, -1, -1));   // no model: generation only
    checks.push_back(check(2, 0, -1));    // nothing found: generation only
    checks.push_back(check(3, 1, -1));    // a model never evaluated
    checks.push_back(check(4, 2, 1800));  // evaluated exactly 1800 s ago: fresh
    checks.push_back(check(5, 1, 1801));  // 1801 s ago: due
    deliver(std::move(checks));
    turn();
    // The model sweep hands over all five checks, even those whose model is dated this very
    // second; age is judged by model_is_due, tested below.
    EXPECT_EQ(generated, (std::vector<std::string>{"1.1", "1.2+model", "1.3+model", "1.4+model",
                                                   "1.5+model"}));
    // 1.3 has no third part because it has no evaluation. 1.4 is left out since an age of exactly
    // 1800 s still counts as fresh.
    EXPECT_EQ(run, (std::vector<std::string>{"1.3 65.3", "1.5 65.5 66.5"}));
}

TEST_F(SweepsFixture, SweepsAtMostOncePerMinute) {
    std::vector<std::unique_ptr<tql::select_result_t>> checks;
    checks.push_back(check(1, 1, -1));
    deliver(std::move(checks));
    turn();
    EXPECT_EQ(generated.size(), 1u);
    EXPECT_EQ(run.size(), 1u);
    now = utime(kNow + 30, 0);
    turn();
    EXPECT_EQ(generated.size(), 1u);
    EXPECT_EQ(run.size(), 1u);
    // One microsecond short of the minute is still too early, so the fraction of a second must not
    // be rounded up.
    now = utime(kNow + 59, 999999);
    turn();
    EXPECT_EQ(generated.size(), 1u);
    // Exactly 60 s is enough, unlike the freshness limit, which has to be exceeded.
    now = utime(kNow + 60, 0);
    turn();
    EXPECT_EQ(generated.size(), 2u);
    // The recording callback adds no evaluation to the tree, so the same check is due for a
    // forecast again.
    EXPECT_EQ(run.size(), 2u);
}

TEST_F(SweepsFixture, ABrokenModelEndsItsOwnCheckOnly) {
    std::vector<std::unique_ptr<tql::select_result_t>> checks;
    // The broken check comes first, so the sweep has to carry on past it to reach the second.
    checks.push_back(check(1, 1, -1, false));  // forecastModel missing
    checks.push_back(check(2, 1, -1));
    deliver(std::move(checks));
    turn();
    EXPECT_EQ(run, (std::vector<std::string>{"1.2 65.2"}));
    // The model sweep passes on the broken check as well; only the forecast sweep stumbles over
    // the missing property.
    EXPECT_EQ(generated.size(), 2u);
}

TEST(SweepPattern, AsksForActiveForecastChecksAndTheirObjects) {
    auto p = ForecastSweeps::pattern();
    ASSERT_EQ(p->class_, 3u);
    EXPECT_EQ(p->flags, 1);
    // These references point into the tree that p owns, so p has to outlive them. The chain has
    // the same classes as the tree built by deliver().
    const tql::select_node_t& node = *p->next.at(0);
    const tql::select_node_t& group = *node.next.at(0);
    const tql::select_node_t& c = *group.next.at(0);
    EXPECT_EQ(node.class_, 4u);
    EXPECT_EQ(group.class_, 22u);
    EXPECT_EQ(c.class_, 1u);
    EXPECT_EQ(c.flags, 4);
    ASSERT_EQ(c.where.size(), 2u);
    EXPECT_EQ(c.where[0].prop->name, 400u);
    EXPECT_EQ(c.where[1].prop->name, 502u);
    // Compared as a set, so the order in which the properties are asked for does not matter.
    EXPECT_EQ(c.wanted_properties, (std::set<uint32_t>{401, 402, 403, 511, 510, 203}));
    ASSERT_EQ(c.next.size(), 2u);
    EXPECT_EQ(c.next[0]->class_, 64u);
    EXPECT_EQ(c.next[1]->class_, 65u);
    EXPECT_EQ(c.next[1]->next.at(0)->class_, 66u);
}

TEST(ModelDue, AgesAtTheLimits) {
    struct Case {
        int kind;
        int64_t age;
        bool due;
    };
    // Kind 0 is due after more than two hours, kinds 1 and 2 after more than two days, and the
    // limit itself is not yet due. The last case shows that 7201 s, enough for kind 0, is not
    // enough for kind 1.
    const Case cases[] = {
        {0, 7200, false}, {0, 7201, true}, {1, 172800, false}, {2, 172801, true}, {1, 7201, false}};
    for (const Case& c : cases) {
        auto m = object(65, {65, 1});
        m->properties[406] = tql::property_date_t::create(406, kNow - c.age);
        m->properties[404] =
            std::make_unique<tql::property_enum_t>(404, static_cast<uint32_t>(c.kind), 65547);
        EXPECT_EQ(model_is_due(m.get(), kNow), c.due) << c.kind << " " << c.age;
    }
    EXPECT_TRUE(model_is_due(nullptr, kNow));
    // Properties that are present but null make the model due, whereas absent ones, as in the last
    // case, throw.
    auto unset = object(65, {65, 1});
    unset->properties[406] = tql::property_date_t::create(406, 0);
    unset->properties[406]->is_null = true;
    unset->properties[404] = std::make_unique<tql::property_enum_t>(404, 1, 65547);
    unset->properties[404]->is_null = true;
    EXPECT_TRUE(model_is_due(unset.get(), kNow));
    auto missing = object(65, {65, 1});
    EXPECT_THROW(model_is_due(missing.get(), kNow), errors::tql);
}

}  // namespace
}  // namespace forecast
