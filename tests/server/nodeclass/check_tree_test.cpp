// The check tree of one node against its classes' configurations: one row
// per decision of the take-over table, creation of what is missing, and the
// traces of concurrent changes and refused updates.
#include "server/nodeclass/check_tree.h"

#include "tests/server/nodeclass/engine_fixture.h"

namespace nodeclass::test {
namespace {

using classid::Check;
using classid::NodeClassCheckConfig;

constexpr uint32_t kLimit = 510;  // warnIfAbove, a plain inheritable value
constexpr uint32_t kUseSsl = 559;
constexpr uint32_t kCheckName = 514;

const id_t nodeId = ident(4, 1), groupId = ident(22, 1), checkId = ident(1, 1);
// classA has the smaller id, which would decide in its favour when two unrelated classes compete
// and no current base does.
const id_t classA = ident(49, 1), classB = ident(49, 2);
const id_t cfgA = ident(70, 1), cfgB = ident(70, 2), otherCfg = ident(70, 9);

// The tag "ping" equals the sibling name that check() gives, and with forAll false the pairing of
// the two rests on that name.
Obj checkConfig(const id_t& id, uint32_t limit, bool active = true) {
    return Obj{
        NodeClassCheckConfig,
        id,
        {str(prop::tag, "ping"), uintValue(kLimit, limit), boolean(prop::hasConfiguration, true),
         boolean(prop::active, active), boolean(prop::forAll, false)},
        {}};
}

// The tag "net" must equal the sibling name of the group built in walk(), or the configurations in
// children would not apply to the checks of that group.
Obj groupConfig(std::vector<Obj> children) {
    return Obj{classid::NodeClassCheckGroupConfig,
               ident(69, 1),
               {str(prop::tag, "net"), boolean(prop::forAll, false)},
               std::move(children)};
}

// A check of the node: based on base (empty: manual), with its limit
// inherited or its own, active or not.
Obj check(const id_t& base, uint32_t limit, bool inheritedLimit, bool active = true,
          bool withActive = true) {
    // hasInherits is worked out from base, so the flag and the reference cannot disagree: an empty
    // base gives a manual check.
    Obj o{
        Check,
        checkId,
        {str(prop::siblingName, "ping", kComputed), str(prop::longLabel, "Ping", kComputed),
         uintValue(kLimit, limit, inheritedLimit ? kInherited : 0),
         ref(prop::inherits, base, 0x240000), boolean(prop::hasInherits, !base.empty(), kComputed)},
        {}};
    // Leaving the property out differs from setting it to false. A check without it cannot be
    // switched off, so the walk deletes it where it would otherwise deactivate it.
    if (withActive) o.properties.push_back(boolean(prop::active, active));
    return o;
}

class CheckTreeTest : public EngineTest {
  protected:
    // Neither class has parents, so neither is an ancestor of the other and candidates from both
    // can conflict. Tracing is on because many decisions are recognised by their trace text.
    void SetUp() override {
        EngineTest::SetUp();
        setLogMask(kTrace);
        addClass(classA, {}, false, ident(0, 1), "Class A");
        addClass(classB, {}, false, ident(0, 1), "Class B");
        recorder = std::make_unique<ConflictRecorder>(engine, nodeId, ident(0, 1), nullptr);
    }
    // Runs the walk on a node with one group holding children, class A
    // configuring the group with configs (and class B with moreConfigs).
    void walk(std::vector<Obj> children, std::vector<Obj> configured,
              std::vector<Obj> moreConfigs = {}) {
        // The trees are members because the candidates point into them, and because a test may
        // look at tree after the walk, which changes it in place.
        tree = Obj{classid::Node,
                   nodeId,
                   {},
                   {Obj{classid::CheckGroup,
                        groupId,
                        {str(prop::siblingName, "net")},
                        std::move(children)}}}
                   .build();
        nodeConfigA = Obj{classid::NodeClassNodeConfig,
                          ident(68, 1),
                          {},
                          {groupConfig(std::move(configured))}}
                          .build();
        candidate_vector candidates{{classA, {}, nodeConfigA.get()}};
        // Class B takes part only if it configures something, so a test that leaves moreConfigs
        // out has a single candidate and no competition.
        if (!moreConfigs.empty()) {
            Obj group = groupConfig(std::move(moreConfigs));
            // groupConfig() gives a fixed id. Without this line the groups of both classes would
            // share 69.1.
            group.id = ident(69, 2);
            nodeConfigB = Obj{classid::NodeClassNodeConfig, ident(68, 2), {}, {group}}.build();
            candidates.push_back({classB, {}, nodeConfigB.get()});
        }
        // Writes start anew with each walk, but counters, configs, deferred and the log carry on,
        // so a test with two walks sees summed counters.
        db.writes.clear();
        update_checks(engine, *tree, candidates, *recorder, deferred, configs, counters);
    }
    bool traced(const std::string& text) const { return log.has(text); }

    std::unique_ptr<ConflictRecorder> recorder;
    std::unique_ptr<tql::select_result_t> tree, nodeConfigA, nodeConfigB;
    deferred_vector deferred;
    config_object_map configs;
    change_counters_t counters;
};

TEST_F(CheckTreeTest, AManualCheckNoClassConfiguresIsLeftAlone) {
    // Class A does configure the group, but holds no check in it, so this check finds no
    // configuration.
    walk({check({}, 5, false)}, {});
    EXPECT_TRUE(db.writes.empty());
    EXPECT_TRUE(traced("Should use no NodeClass configuration"));
}

TEST_F(CheckTreeTest, AnActiveManualCheckKeepsItsValuesAndGainsABase) {
    // The check has 5 where the class says 9. Being active and manual, it keeps 5 with modifiers
    // 0, and the reference to cfgA is what it gains.
    walk({check({}, 5, false)}, {checkConfig(cfgA, 9)});
    ASSERT_EQ(db.writeKinds(), (std::vector<std::string>{"update 1.1"}));
    const Write& w = db.writes[0];
    EXPECT_EQ(referenceOf(*w.find(prop::inherits)), cfgA);
    EXPECT_EQ(w.find(kLimit)->toString(), "5") << "its own value";
    EXPECT_EQ(w.find(kLimit)->modifiers, 0);
    EXPECT_EQ(counters.updated, 1u);
    EXPECT_TRUE(traced("Active check, configure with nothing inherited"));
    // The configuration is mapped to the check that now stands for it, even though that check
    // existed before.
    EXPECT_EQ(configs.at(cfgA), checkId);
}

TEST_F(CheckTreeTest, AnInactiveManualCheckIsTakenOverAndCountedCreated) {
    // The fourth argument makes the check inactive, so its own 5 gives way to the configured 9,
    // marked as inherited. The write is an update of an existing object, yet it goes to the
    // created counter.
    walk({check({}, 5, false, false)}, {checkConfig(cfgA, 9)});
    ASSERT_EQ(db.writeKinds(), (std::vector<std::string>{"update 1.1"}));
    EXPECT_EQ(db.writes[0].find(kLimit)->toString(), "9");
    EXPECT_EQ(static_cast<uint32_t>(db.writes[0].find(kLimit)->modifiers), kInherited);
    EXPECT_EQ(counters.created, 1u);
    EXPECT_TRUE(traced("Inactive check, configure with everything inherited"));
}

TEST_F(CheckTreeTest, ACheckInStepSendsNothing) {
    // The base is already cfgA and the limit is 9 on both sides, so the comparison leaves nothing
    // to send.
    walk({check(cfgA, 9, true)}, {checkConfig(cfgA, 9)});
    EXPECT_TRUE(db.writes.empty());
    EXPECT_TRUE(traced("No need to update"));
    EXPECT_TRUE(traced("No changes"));
    EXPECT_EQ(counters.updated, 0u);
}

TEST_F(CheckTreeTest, ABasedCheckFollowsAChangedConfiguration) {
    walk({check(cfgA, 5, true)}, {checkConfig(cfgA, 9)});
    ASSERT_EQ(db.writeKinds(), (std::vector<std::string>{"update 1.1"}));
    EXPECT_EQ(db.writes[0].find(kLimit)->toString(), "9");
    EXPECT_EQ(counters.updated, 1u);
    // children[0] is the group and its children[0] the check, so the version is stored in the very
    // tree that was walked.
    EXPECT_EQ(tree->children[0]->children[0]->version.first, 8) << "the new version is kept";
}

TEST_F(CheckTreeTest, ACheckBasedOnAnotherConfigurationIsReBased) {
    // The limit is 5 on both sides, so the changed base alone causes the write.
    walk({check(otherCfg, 5, true)}, {checkConfig(cfgA, 5)});
    ASSERT_EQ(db.writeKinds(), (std::vector<std::string>{"update 1.1"}));
    EXPECT_EQ(referenceOf(*db.writes[0].find(prop::inherits)), cfgA);
    EXPECT_TRUE(traced("Used to be based on another nodeclass, updating"));
    EXPECT_EQ(counters.updated, 1u);
}

TEST_F(CheckTreeTest, AClassCheckNoLongerConfiguredWithOwnValuesKeepsThem) {
    Obj c = check(cfgA, 5, true);
    // The first walk of the next test differs from this one just by lacking this value. One own
    // value is enough to keep the check.
    c.properties.push_back(uintValue(511, 7));  // a value of its own
    walk({c}, {});
    ASSERT_EQ(db.writeKinds(), (std::vector<std::string>{"update 1.1"}));
    const Write& w = db.writes[0];
    // A null reference cuts the tie to the class, and the limit loses its inherited mark. Since
    // active is not part of the write, the check stays in use.
    EXPECT_TRUE(w.find(prop::inherits)->is_null);
    EXPECT_EQ(w.find(kLimit)->modifiers, 0) << "kept as its own";
    EXPECT_EQ(w.find(prop::active), nullptr);
    EXPECT_EQ(counters.updated, 1u);
    EXPECT_TRUE(traced("Has overridden properties, leaving as non-class check"));
}

TEST_F(CheckTreeTest, AClassCheckNoLongerConfiguredIsDeactivated) {
    // Nothing here belongs to the check itself, so it is switched off by sending active as false.
    // The write is an update, but it counts as deleted.
    walk({check(cfgA, 5, true)}, {});
    ASSERT_EQ(db.writeKinds(), (std::vector<std::string>{"update 1.1"}));
    const Write& w = db.writes[0];
    EXPECT_EQ(w.find(prop::active)->toString(), "false");
    EXPECT_EQ(counters.deleted, 1u);
    // Without an active property it is deleted instead.
    walk({check(cfgA, 5, true, true, false)}, {});
    EXPECT_EQ(db.writeKinds(), (std::vector<std::string>{"delete 1.1"}));
    // One from each walk, as the counters are not reset in between.
    EXPECT_EQ(counters.deleted, 2u);
}

TEST_F(CheckTreeTest, AnInactiveConfigurationDeletesOnlyWhatCannotBeDeactivated) {
    // The class switches the check off, but a check without an active property cannot take that
    // over, so it has to be deleted.
    walk({check(cfgA, 9, true, true, false)}, {checkConfig(cfgA, 9, false)});
    EXPECT_EQ(db.writeKinds(), (std::vector<std::string>{"delete 1.1"}));
    EXPECT_TRUE(traced("Explicitly not active in NodeClass, deleting"));
    // This check has the property, so it must not be deleted. The walk may send an update or
    // nothing, and both are accepted.
    walk({check(cfgA, 9, true)}, {checkConfig(cfgA, 9, false)});
    EXPECT_TRUE(db.writes.empty() || db.writes[0].kind == "update")
        << "deactivated through inheritance";
}

TEST_F(CheckTreeTest, TwoUnrelatedClassesAreAConflictAndTheCurrentBaseWins) {
    // With no current base class A would win, since 49.1 is smaller than 49.2. The check is based
    // on cfgB, which decides for class B. The conflict is recorded all the same, as the first
    // write, and names both configurations.
    walk({check(cfgB, 9, true)}, {checkConfig(cfgA, 9)}, {checkConfig(cfgB, 9)});
    ASSERT_FALSE(db.writes.empty());
    EXPECT_EQ(db.writes[0].kind, "create") << "the conflict";
    EXPECT_EQ(idSetOf(*db.writes[0].find(prop::classConfigObjects)), (std::set<id_t>{cfgA, cfgB}));
    EXPECT_TRUE(traced("Should use configuration from Class B"));
}

TEST_F(CheckTreeTest, ConcurrentChangesSkipTheUnitAndOtherErrorsAreConflicts) {
    // The subject begins with a blank, which gives the two blanks in the expected trace.
    engine.processing_subject = " alpha";
    // Status 3 means the check changed meanwhile: it is skipped with a trace, and the walk returns
    // normally.
    db.statuses = {3};
    walk({check(cfgA, 5, true)}, {checkConfig(cfgA, 9)});
    EXPECT_TRUE(traced("Processing  alpha, skipping 1.1: refused"));
    db.statuses = {5};
    walk({check(cfgA, 5, true)}, {checkConfig(cfgA, 9)});
    EXPECT_TRUE(traced("Error updating check based on nodeclass: refused"));
    // With status 5 the refused update is still the first recorded write. The conflict follows as
    // a second one and names just cfgA, as no other configuration is involved.
    ASSERT_EQ(db.writes.size(), 2u);
    EXPECT_EQ(db.writes[1].kind, "create");
    EXPECT_EQ(db.writes[1].class_, classid::NodeClassConflict);
    EXPECT_EQ(idSetOf(*db.writes[1].find(prop::classConfigObjects)), (std::set<id_t>{cfgA}));
}

TEST_F(CheckTreeTest, AMissingCheckIsCreatedFromItsTemplate) {
    // Answers the query for the template and checks it on the way: its root is the group that
    // lacks the check, and its pattern leads to a Check. EXPECT is used because ASSERT needs a
    // function returning void, and this one returns the reply.
    db.onSelect = [](const dbms::Tql_Select_Data& r) {
        dbms::Return_Tql_Select_Data reply;
        EXPECT_EQ(r.root_ids, (queues::id_list{groupId}));
        EXPECT_EQ(r.pattern->class_, 13u);
        EXPECT_EQ(r.pattern->next.at(0)->class_, Check);
        EXPECT_EQ(r.pattern->next.at(0)->flags, 10);
        // The values exercise the merge with the configuration: the limit 1 gives way to the
        // configured 9, the name gives way to the tag "ping", 600 is copied with its 3, and the
        // computed 601 is dropped.
        Obj templ{Check,
                  ident(1, 99),
                  {uintValue(kLimit, 1), str(kCheckName, "template"), uintValue(600, 3),
                   uintValue(601, 4, kComputed), boolean(kUseSsl, false)},
                  {}};
        reply.res.emplace_back(Obj{classid::CheckGroup, groupId, {}, {templ}}.build());
        return reply;
    };
    walk({}, {checkConfig(cfgA, 9)});
    // The create is listed under its parent, the group 22.1.
    ASSERT_EQ(db.writeKinds(), (std::vector<std::string>{"create 22.1"}));
    const Write& w = db.writes[0];
    EXPECT_EQ(w.class_, Check);
    EXPECT_EQ(referenceOf(*w.properties[0]), cfgA);
    EXPECT_EQ(w.find(kLimit)->toString(), "9");
    EXPECT_EQ(static_cast<uint32_t>(w.find(kLimit)->modifiers), kInherited);
    EXPECT_EQ(dynamic_cast<const tql::property_string_t&>(*w.find(kCheckName)).value, "ping");
    EXPECT_EQ(w.find(600)->toString(), "3") << "the template's own value";
    EXPECT_EQ(w.find(601), nullptr) << "computed values stay behind";
    EXPECT_EQ(counters.created, 1u);
    // The map receives the id of the new check, not the template's 1.99, so a later lookup of cfgA
    // leads to the real object.
    EXPECT_EQ(configs.at(cfgA), ident(900, 1));
}

TEST_F(CheckTreeTest, AnUnknownChildEndsThePass) {
    try {
        // A Node has no place below a check group. The walk must stop with a fatal error that
        // names the class instead of passing over the child, and FAIL catches a walk that returns
        // normally.
        walk({Obj{classid::Node, ident(4, 9), {}, {}}}, {});
        FAIL();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.text(), "Encountered unexpected Check descendant: Node");
    }
}

}  // namespace
}  // namespace nodeclass::test
