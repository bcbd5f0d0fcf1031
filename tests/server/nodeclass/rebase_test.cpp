// A class's configurations against its ancestors': based on the ancestor's,
// kept in step, made independent again, the ambiguous ancestor, tag
// restrictions, and a Tag created from an ancestor's.
#include "server/nodeclass/rebase.h"

#include "tests/server/nodeclass/engine_fixture.h"

namespace nodeclass::test {
namespace {

using classid::NodeClassCheckConfig;

constexpr uint32_t kLimit = 510;
// The first of the two parents is the one whose configuration a single-ancestor test uses. The
// identities of the class's own objects end in 10, so they stand out from the ancestors' in the
// expected writes.
const id_t parentA = ident(49, 1), parentB = ident(49, 2);
const id_t mine = ident(70, 10), ancestorCfg = ident(70, 1), otherAncestorCfg = ident(70, 2);

// A configuration named by its tag, "ping" unless told otherwise, so that two of them match by
// default. hasInherits follows from the base: an empty base gives an independent configuration. An
// empty tagId means no tag restriction, and inherited marks only the limit.
Obj config(const id_t& id, const id_t& base, uint32_t limit, bool inherited, const id_t& tagId = {},
           std::string tag = "ping") {
    return Obj{
        NodeClassCheckConfig,
        id,
        {str(prop::longLabel, "Ping", kComputed), ref(prop::inherits, base, 0x240000),
         boolean(prop::hasInherits, !base.empty(), kComputed),
         str(prop::tag, std::move(tag), 0x620000), boolean(prop::forAll, false, 0x620000),
         ref(prop::tagId, tagId, 0x420000), uintValue(kLimit, limit, inherited ? kInherited : 0)},
        {}};
}

// Runs update_class_checks for one class with two ancestors. The identity map and the counters are
// members and are not reset by run(), so a second run in the same test sees what the first one
// left there.
class RebaseTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The tests read trace lines, so the mask is raised before any run.
        setLogMask(kTrace);
        // The label given here is what the log prints when a configuration is based on this
        // parent.
        addClass(parentA, {}, false, ident(0, 1), "Parent A");
        addClass(parentB, {}, false, ident(0, 1), "Parent B");
    }
    void run(std::vector<Obj> own, std::vector<Obj> ancestorsA, std::vector<Obj> ancestorsB = {}) {
        self = Obj{classid::NodeClassNodeConfig, ident(68, 10), {}, std::move(own)}.build();
        a = Obj{classid::NodeClassNodeConfig, ident(68, 1), {}, std::move(ancestorsA)}.build();
        b = Obj{classid::NodeClassNodeConfig, ident(68, 2), {}, std::move(ancestorsB)}.build();
        // Parent B is a candidate in each run, with an empty configuration unless the test gives
        // it children. The candidates hold raw pointers, so the trees are kept in members that
        // outlive the call.
        candidate_vector candidates{{parentA, {}, a.get()}, {parentB, {}, b.get()}};
        db.writes.clear();
        update_class_checks(engine, *self, candidates, configs, counters);
    }
    std::unique_ptr<tql::select_result_t> self, a, b;
    config_object_map configs;
    change_counters_t counters;
};

// The own limit of 5 is not marked inherited, so gaining a base must not replace it with the
// ancestor's 9; only the reference to 70.1 is new.
TEST_F(RebaseTest, AManualConfigurationAnAncestorDefinesGainsABase) {
    run({config(mine, {}, 5, false)}, {config(ancestorCfg, {}, 9, false)});
    ASSERT_EQ(db.writeKinds(), (std::vector<std::string>{"update 70.10"}));
    EXPECT_EQ(referenceOf(*db.writes[0].find(prop::inherits)), ancestorCfg);
    EXPECT_EQ(db.writes[0].find(kLimit)->toString(), "5") << "keeps its own value";
    EXPECT_TRUE(log.has("Should be based on Parent A"));
    EXPECT_TRUE(log.has("Configure with nothing inherited"));
    EXPECT_EQ(counters.updated, 1u);
    // The map leads from the ancestor's object to the class's own, the same direction in which tag
    // restrictions are looked up in it.
    EXPECT_EQ(configs.at(ancestorCfg), mine);
    EXPECT_EQ(referenceOf(self->children[0]->getProperty(prop::inherits)), ancestorCfg)
        << "the sent values are in the fetched copy";
}

// An inherited limit equal to the ancestor's 9 causes no write. With 5 against 9 the update
// carries 9 itself, still marked inherited, unlike plan objects, whose old value is sent back.
TEST_F(RebaseTest, InStepSendsNothingAndAChangeTakesTheAncestorsValue) {
    run({config(mine, ancestorCfg, 9, true)}, {config(ancestorCfg, {}, 9, false)});
    EXPECT_TRUE(db.writes.empty());
    EXPECT_TRUE(log.has("No changes"));
    run({config(mine, ancestorCfg, 5, true)}, {config(ancestorCfg, {}, 9, false)});
    ASSERT_EQ(db.writeKinds(), (std::vector<std::string>{"update 70.10"}));
    EXPECT_EQ(db.writes[0].find(kLimit)->toString(), "9");
    EXPECT_EQ(static_cast<uint32_t>(db.writes[0].find(kLimit)->modifiers), kInherited);
}

// Without a base and without an ancestor there is nothing to undo, so nothing is written. In the
// second run the base 70.1 is no longer defined by any candidate: the reference is sent as null
// and the limit loses its inherited mark, turning into a value of the class's own.
TEST_F(RebaseTest, NoAncestorAnyMoreMakesItIndependent) {
    run({config(mine, {}, 5, false)}, {});
    EXPECT_TRUE(db.writes.empty());
    EXPECT_TRUE(log.has("Should use no NodeClass configuration"));
    run({config(mine, ancestorCfg, 5, true)}, {});
    ASSERT_EQ(db.writeKinds(), (std::vector<std::string>{"update 70.10"}));
    EXPECT_TRUE(db.writes[0].find(prop::inherits)->is_null);
    EXPECT_EQ(db.writes[0].find(kLimit)->modifiers, 0);
    EXPECT_TRUE(log.has("Leaving as non-derived check"));
}

// Both parents define "ping", with limits 9 and 7. Neither wins, not even parent A, on whose
// configuration this one is based already, so the outcome is the same as with no ancestor: one
// update that clears the reference.
TEST_F(RebaseTest, AnAmbiguousAncestorIsNoneAndWritesNoConflict) {
    run({config(mine, ancestorCfg, 5, true)}, {config(ancestorCfg, {}, 9, false)},
        {config(otherAncestorCfg, {}, 7, false)});
    EXPECT_TRUE(log.has("Ambiguous ancestor, choosing none"));
    ASSERT_EQ(db.writeKinds(), (std::vector<std::string>{"update 70.10"}));
    EXPECT_TRUE(db.writes[0].find(prop::inherits)->is_null);
}

TEST_F(RebaseTest, ATagRestrictionMatchesOnlyThroughTheMap) {
    const id_t myTag = ident(90, 10), ancestorTag = ident(90, 1);
    // Without a translation of the ancestor's tag: "Weird" and no match.
    run({config(mine, {}, 5, false, myTag)}, {config(ancestorCfg, {}, 9, false, ancestorTag)});
    EXPECT_TRUE(log.has("Weird, no translation for tag ID 90.1"));
    EXPECT_TRUE(db.writes.empty());
    // Key is the ancestor's tag, value the class's own. The entry is still there in the third run,
    // which shows that a translation does not help a configuration whose own tagId is empty.
    configs[ancestorTag] = myTag;
    run({config(mine, {}, 5, false, myTag)}, {config(ancestorCfg, {}, 9, false, ancestorTag)});
    EXPECT_EQ(db.writeKinds(), (std::vector<std::string>{"update 70.10"}));
    // An unrestricted configuration never takes a restricted ancestor.
    run({config(mine, {}, 5, false)}, {config(ancestorCfg, {}, 9, false, ancestorTag)});
    EXPECT_TRUE(db.writes.empty());
}

TEST_F(RebaseTest, AnAncestorsTagTheClassLacksIsCreated) {
    Obj tag{classid::Tag,
            ident(90, 1),
            {str(prop::tag, "web", kComputed), str(prop::siblingName, "web"),
             boolean(prop::forAll, false, kComputed), str(prop::name, "web")},
            {}};
    // Any select is answered with the class's own node configuration 68.10 holding a Tag, 90.99,
    // as the template for the new object. The creation is then expected below 68.10.
    db.onSelect = [](const auto&) {
        dbms::Return_Tql_Select_Data reply;
        Obj templ{classid::Tag, ident(90, 99), {str(prop::name, "")}, {}};
        reply.res.emplace_back(
            Obj{classid::NodeClassNodeConfig, ident(68, 10), {}, {templ}}.build());
        return reply;
    };
    run({}, {tag});
    ASSERT_EQ(db.writeKinds(), (std::vector<std::string>{"create 68.10"}));
    EXPECT_EQ(db.writes[0].class_, classid::Tag);
    // The base is the ancestor's tag 90.1, not the template 90.99.
    EXPECT_EQ(referenceOf(*db.writes[0].find(prop::inherits)), ident(90, 1));
    EXPECT_EQ(counters.created, 1u);
}

// A Check has no place below a class's node configuration. The error is caught by hand because its
// text is compared too, and FAIL() keeps a run that throws nothing from passing.
TEST_F(RebaseTest, AnUnexpectedChildEndsTheClassPass) {
    try {
        run({Obj{classid::Check, ident(1, 1), {}, {}}}, {});
        FAIL();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.text(), "Encountered unexpected NodeClass descendant: Check");
    }
}

}  // namespace
}  // namespace nodeclass::test
