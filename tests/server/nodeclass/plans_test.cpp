// Plan objects below a derived check, per action code: adoption of a
// hand-made one by name, a deleted configuration, renewal, creation of the
// whole subtree, deactivation under action 2, and leaving class control.
#include "server/nodeclass/plans.h"

#include "tests/server/nodeclass/engine_fixture.h"

namespace nodeclass::test {
namespace {

using classid::Event;
using classid::Plan;

// The tests tell inheritance apart by this property: its modifier shows whether a plan follows its
// configuration or holds a value of its own.
constexpr uint32_t kStart = 3300;  // a plain value of plan objects
const id_t checkId = ident(1, 1), configId = ident(70, 1);

// The reference and the hasInherits flag are set separately, so a test can build a plan that is
// flagged as based while its reference is empty. With inherited set, the start value carries
// kInherited; otherwise its modifier is 0, as for a value entered by hand.
Obj plan(const id_t& id, const std::string& name, const id_t& inherits, bool based, uint32_t start,
         bool inherited, std::vector<Obj> children = {}) {
    return Obj{Plan,
               id,
               {str(prop::siblingName, name, kComputed), ref(prop::inherits, inherits, 0x240000),
                boolean(prop::hasInherits, based, kComputed),
                uintValue(kStart, start, inherited ? kInherited : 0)},
               std::move(children)};
}

// The configuration side of a plan: no base, a start value of its own, and active set to true,
// which plan() leaves out. Tests that need an active flag on a real plan add it themselves.
Obj configPlan(const id_t& id, const std::string& name, uint32_t start,
               std::vector<Obj> children = {}) {
    Obj o = plan(id, name, {}, false, start, false, std::move(children));
    o.properties.push_back(boolean(prop::active, true));
    return o;
}

class PlansTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The engine is told which classes count as plan objects. The identities used below start
        // with 33 and 37, both in this set.
        engine.plan_classes = {33, 34, 35, 36, 37, 87, 88, 91};
    }
    // Builds both trees afresh and returns what update_plan_objects reports: true in the tests
    // where a write took effect, false where nothing was written or each write was refused.
    // Without a candidate the function gets a null pointer, as when a check has no class left to
    // follow.
    bool run(int action, std::vector<Obj> real, std::vector<Obj> configured,
             bool withCandidate = true) {
        check = Obj{classid::Check, checkId, {}, std::move(real)}.build();
        config = Obj{classid::NodeClassCheckConfig, configId, {}, std::move(configured)}.build();
        // The candidate borrows the configuration tree through a raw pointer, so it has to be
        // filled in after config is rebuilt; the old pointer dangles once the previous tree is
        // replaced.
        candidate = class_candidate_t{ident(49, 1), {}, config.get()};
        // Only the writes are reset between two runs of one test; scripted statuses and log lines
        // are left as they are.
        db.writes.clear();
        return update_plan_objects(engine, action, *check, withCandidate ? &candidate : nullptr);
    }
    std::unique_ptr<tql::select_result_t> check, config;
    class_candidate_t candidate;
};

// The parent must be written first, because its child is created below the identity that the first
// creation returned: "create 1.1" puts the plan under the check, and "create 900.1" puts the event
// under the new plan.
TEST_F(PlansTest, TakenOverChecksGetTheWholePlanSubtree) {
    EXPECT_TRUE(run(kInheritAll, {},
                    {configPlan(ident(33, 1), "night", 22,
                                {Obj{Event, ident(37, 1), {uintValue(kStart, 1)}, {}}})}));
    ASSERT_EQ(db.writeKinds(), (std::vector<std::string>{"create 1.1", "create 900.1"}));
    EXPECT_EQ(referenceOf(*db.writes[0].find(prop::inherits)), ident(33, 1));
    EXPECT_EQ(static_cast<uint32_t>(db.writes[0].find(kStart)->modifiers), kInherited);
    EXPECT_EQ(db.writes[0].find(prop::siblingName), nullptr) << "computed values stay behind";
    EXPECT_EQ(db.writes[1].class_, Event);
    EXPECT_EQ(referenceOf(*db.writes[1].find(prop::inherits)), ident(37, 1));
}

// Under kInheritNothing the new plan still refers to its configuration's values, but as copies:
// start has modifier 0 instead of kInherited, and active is sent as false although the
// configuration says true.
TEST_F(PlansTest, UnderOwnValuesCreatedPlansKeepCopiesAndAreInactive) {
    setLogMask(kTrace);
    EXPECT_TRUE(run(kInheritNothing, {}, {configPlan(ident(33, 1), "night", 22)}));
    ASSERT_EQ(db.writes.size(), 1u);
    EXPECT_EQ(db.writes[0].find(kStart)->modifiers, 0);
    EXPECT_EQ(db.writes[0].find(prop::active)->toString(), "false");
    EXPECT_TRUE(log.has("  Deactivating active")) << "indented one level inside the call";
}

// Both real plans are unbased, so only the name can link them to a configuration. "night" matches
// 33.1 and gets the reference and an inherited start value; "mine" matches nothing and must not be
// written at all.
TEST_F(PlansTest, AHandMadePlanOfTheSameNameIsAdoptedOthersAreLeftAlone) {
    setLogMask(kTrace);
    EXPECT_TRUE(run(kStayBased,
                    {plan(ident(33, 11), "night", {}, false, 5, false),
                     plan(ident(33, 12), "mine", {}, false, 5, false)},
                    {configPlan(ident(33, 1), "night", 22)}));
    ASSERT_EQ(db.writeKinds(), (std::vector<std::string>{"update 33.11"}));
    EXPECT_EQ(referenceOf(*db.writes[0].find(prop::inherits)), ident(33, 1));
    EXPECT_EQ(static_cast<uint32_t>(db.writes[0].find(kStart)->modifiers), kInherited);
    EXPECT_TRUE(log.has("  Found conf for night"));
}

// The flag says based while the reference is empty, which is what marks the configuration as
// deleted. An unbased plan without a match, like "mine" in the test before, is kept.
TEST_F(PlansTest, APlanWhoseConfigurationWasDeletedGoes) {
    EXPECT_TRUE(run(kStayBased, {plan(ident(33, 11), "night", {}, true, 5, true)}, {}));
    EXPECT_EQ(db.writeKinds(), (std::vector<std::string>{"delete 33.11"}));
}

// With 22 on both sides there is nothing to send and the result is false. With 5 against 22 an
// update goes out, but it carries the old 5, not the 22 of the configuration.
TEST_F(PlansTest, RenewalSendsOnlyChangedInheritedValues) {
    EXPECT_FALSE(run(kStayBased, {plan(ident(33, 11), "night", ident(33, 1), true, 22, true)},
                     {configPlan(ident(33, 1), "night", 22)}));
    EXPECT_TRUE(db.writes.empty());
    EXPECT_TRUE(run(kStayBased, {plan(ident(33, 11), "night", ident(33, 1), true, 5, true)},
                    {configPlan(ident(33, 1), "night", 22)}));
    ASSERT_EQ(db.writeKinds(), (std::vector<std::string>{"update 33.11"}));
    EXPECT_EQ(db.writes[0].find(kStart)->toString(), "5")
        << "sent back unchanged, to be derived afresh";
}

// The two plans differ in their active flag, and this decides their fate under kAbandoned: the
// inactive 33.12 is deleted, the active 33.11 stays. kDeactivated deletes both, in the order of
// the children. kNoClass touches neither, even though a candidate is passed.
TEST_F(PlansTest, LeavingClassControl) {
    Obj inactive = plan(ident(33, 12), "off", ident(33, 2), true, 5, true);
    inactive.properties.push_back(boolean(prop::active, false));
    Obj active = plan(ident(33, 11), "on", ident(33, 1), true, 5, true);
    active.properties.push_back(boolean(prop::active, true));
    EXPECT_TRUE(run(kAbandoned, {active, inactive}, {}, false));
    EXPECT_EQ(db.writeKinds(), (std::vector<std::string>{"delete 33.12"}));
    EXPECT_TRUE(run(kDeactivated, {active, inactive}, {}, false));
    EXPECT_EQ(db.writeKinds(), (std::vector<std::string>{"delete 33.11", "delete 33.12"}));
    EXPECT_FALSE(run(kNoClass, {active}, {}));
    EXPECT_TRUE(db.writes.empty());
}

TEST_F(PlansTest, ConcurrentChangesAreSkippedAndADuplicateCreationPassedOver) {
    // Statuses are used up one per write: the update of 33.11 is answered with 3, the creation for
    // "day" with 4. Neither stops the pass, and as no write took effect the result is false.
    db.statuses = {3, 4};
    EXPECT_FALSE(run(kStayBased, {plan(ident(33, 11), "night", ident(33, 1), true, 5, true)},
                     {configPlan(ident(33, 1), "night", 22), configPlan(ident(33, 2), "day", 8)}));
    EXPECT_EQ(db.writeKinds(), (std::vector<std::string>{"update 33.11", "create 1.1"}));
}

}  // namespace
}  // namespace nodeclass::test
