// Action connections below a derived object, per action code: update,
// delete, detach, create, and the hand-made ones left alone.
#include "server/nodeclass/action_connections.h"

#include "tests/server/nodeclass/engine_fixture.h"

namespace nodeclass::test {
namespace {

using classid::ActionConnection;

constexpr uint32_t kDelay = 1210;    // a plain value of action connections
constexpr uint32_t kComment = 1211;  // another

const id_t objectId = ident(1, 1), configId = ident(70, 1);

// Plays the class's side. The delay has no modifiers and can be inherited, while the comment is
// marked kNoInheritance, so a connection created from this one receives the delay but not the
// comment value 1.
Obj configured(const id_t& id, uint32_t delay) {
    return Obj{
        ActionConnection,
        id,
        {uintValue(kDelay, delay), uintValue(kComment, 1, kNoInheritance),
         boolean(prop::hasInherits, false, kComputed), ref(prop::inherits, {}, kNoInheritance)},
        {}};
}

// A derived one; local gives it a value of its own.
Obj derived(const id_t& id, const id_t& inherits, uint32_t delay, bool local = false,
            bool hasInherits = true) {
    // With local false the comment 7 is marked kNoInheritance and does not count as an own value,
    // so the object may be deleted. With local true its modifiers are 0, which makes the object
    // worth keeping. hasInherits is passed apart from inherits because a hand-made connection has
    // it false together with an empty reference.
    return Obj{
        ActionConnection,
        id,
        {uintValue(kDelay, delay, kInherited), uintValue(kComment, 7, local ? 0 : kNoInheritance),
         boolean(prop::hasInherits, hasInherits, kComputed),
         ref(prop::inherits, inherits, kNoInheritance)},
        {}};
}

class ActionConnectionsTest : public EngineTest {
  protected:
    // Builds both trees, calls the function under test and hands back its result, which tells
    // whether anything was changed. With withCandidate false the function gets a null candidate,
    // so configChildren are built but do not reach it.
    bool run(int action, std::vector<Obj> children, std::vector<Obj> configChildren,
             bool withCandidate = true) {
        object = Obj{classid::Check, objectId, {}, std::move(children)}.build();
        config =
            Obj{classid::NodeClassCheckConfig, configId, {}, std::move(configChildren)}.build();
        // The candidate holds a raw pointer into config, so it has to be set again after config is
        // replaced, and both live in the fixture.
        candidate = class_candidate_t{ident(5, 1), {}, config.get()};
        return update_action_connections(engine, action, *object,
                                         withCandidate ? &candidate : nullptr, deferred);
    }

    std::unique_ptr<tql::select_result_t> object, config;
    class_candidate_t candidate;
    deferred_vector deferred;
};

TEST_F(ActionConnectionsTest, NoLongerDerivedDeletesOrDetaches) {
    for (int action : {kDeactivated, kAbandoned}) {
        // Both action codes must give the same writes. The list is cleared for each, since the
        // checks below index it from the start.
        db.writes.clear();
        EXPECT_TRUE(run(action,
                        {derived(ident(86, 11), ident(86, 1), 5),
                         derived(ident(86, 12), ident(86, 1), 5, true)},
                        {configured(ident(86, 1), 5)}, false));
        EXPECT_EQ(db.writeKinds(), (std::vector<std::string>{"delete 86.11", "update 86.12"}));
        const Write& detach = db.writes[1];
        // The own comment 7 needs no change and is not sent. The delay must lose its kInherited
        // mark to stay behind as a value of the object itself.
        ASSERT_EQ(detach.properties.size(), 1u) << "only the inherited values";
        EXPECT_EQ(detach.properties[0]->name, kDelay);
        EXPECT_EQ(detach.properties[0]->modifiers, 0) << "inherited mark cleared";
    }
}

TEST_F(ActionConnectionsTest, BasedObjectsAreBroughtInStepAndMissingOnesCreated) {
    setLogMask(kTrace);
    // Four situations in one run: 86.11 already has the delay 5 of its base 86.1, 86.12 has 3
    // where 86.2 says 4, 86.13 is hand-made, and 86.3 has no derived connection yet.
    EXPECT_TRUE(run(
        kInheritNothing,
        {derived(ident(86, 11), ident(86, 1), 5), derived(ident(86, 12), ident(86, 2), 3),
         derived(ident(86, 13), {}, 0, true, false)},
        {configured(ident(86, 1), 5), configured(ident(86, 2), 4), configured(ident(86, 3), 9)}));
    // A create is listed under the id of the parent, here the check 1.1. 86.11 and 86.13 cause no
    // write at all.
    EXPECT_EQ(db.writeKinds(), (std::vector<std::string>{"update 86.12", "create 1.1"}));
    ASSERT_EQ(db.writes[0].properties.size(), 1u);
    EXPECT_EQ(db.writes[0].properties[0]->toString(), "4");
    const Write& create = db.writes[1];
    EXPECT_EQ(create.class_, ActionConnection);
    ASSERT_EQ(create.properties.size(), 2u) << "inherits, then the inheritable values";
    EXPECT_EQ(referenceOf(*create.properties[0]), ident(86, 3));
    // The reference is a plain value of the new object, while the delay copied from the
    // configuration carries kInherited, which tells it from an own value in later runs.
    EXPECT_EQ(create.properties[0]->modifiers, 0);
    EXPECT_EQ(create.properties[1]->name, kDelay);
    EXPECT_EQ(static_cast<uint32_t>(create.properties[1]->modifiers), kInherited);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "      ActionConnection 86.11: update",
                               "      Updating: " + tql::propertyName(kDelay),
                               "      No need to update",
                               "      ActionConnection 86.12: update",
                               "      Updating: " + tql::propertyName(kDelay),
                               "      ActionConnection 86.13: do not touch",
                               "      ActionConnection: create",
                           }));
}

TEST_F(ActionConnectionsTest, AConfigurationRemovedFromTheClass) {
    // The action keeps the object based and a candidate is given, but the bases 86.9 and 86.8 are
    // not among its children. Each connection is then treated as if no longer derived: deleted
    // without own values, detached with one.
    EXPECT_TRUE(run(
        kStayBased,
        {derived(ident(86, 11), ident(86, 9), 5), derived(ident(86, 12), ident(86, 8), 5, true)},
        {}));
    EXPECT_EQ(db.writeKinds(), (std::vector<std::string>{"delete 86.11", "update 86.12"}));
}

TEST_F(ActionConnectionsTest, InStepOrHandMadeOnlyIsNoChange) {
    EXPECT_FALSE(
        run(kStayBased, {derived(ident(86, 11), ident(86, 1), 5)}, {configured(ident(86, 1), 5)}));
    EXPECT_FALSE(run(kStayBased, {derived(ident(86, 13), {}, 0, true, false)}, {}));
    // Nothing may happen for these codes, although the same data would cause writes under
    // kStayBased: the base 86.9 is not configured, and 86.1 has no derived connection.
    for (int action : {0, 5, 7, -1}) {
        EXPECT_FALSE(
            run(action, {derived(ident(86, 11), ident(86, 9), 5)}, {configured(ident(86, 1), 5)}));
    }
    // The writes are not cleared between the runs above, so this check covers all of them.
    EXPECT_TRUE(db.writes.empty());
}

TEST_F(ActionConnectionsTest, ConcurrentChangesAreSkippedDuplicatesPassedOver) {
    // One status for each expected write: 1 for the delete, 3 for the update, 4 for the create.
    // The attempts are recorded even so, but none counts as a change, hence the false result.
    db.statuses = {1, 3, 4};
    EXPECT_FALSE(run(
        kStayBased,
        {derived(ident(86, 11), ident(86, 9), 5), derived(ident(86, 12), ident(86, 8), 5, true)},
        {configured(ident(86, 1), 5)}));
    EXPECT_EQ(db.writeKinds(),
              (std::vector<std::string>{"delete 86.11", "update 86.12", "create 1.1"}));
    // Status 5 is not among the tolerated ones, so the refused delete ends the call with an
    // exception instead of being skipped.
    db.statuses = {5};
    EXPECT_THROW(run(kStayBased, {derived(ident(86, 11), ident(86, 9), 5)}, {}), errors::tql);
}

}  // namespace
}  // namespace nodeclass::test
