// Which configuration applies: the descent of one level (name, forAll,
// tagId, class mapping) and the elimination among classes (ancestor, final,
// best path, currentConfig, smallest class id).
#include "server/nodeclass/choice.h"

#include "tests/server/nodeclass/engine_fixture.h"

namespace nodeclass::test {
namespace {

using classid::Check;
using classid::NodeClassCheckConfig;

// Optional properties are added only when asked for, so a plain configuration lacks forAll, tagId
// and final altogether. The code under test has to treat a missing flag as false.
Obj checkConfig(const id_t& id, std::string tag, bool forAll = false, const id_t& tagId = {},
                bool final_ = false) {
    Obj o{NodeClassCheckConfig, id, {str(prop::tag, std::move(tag))}, {}};
    if (forAll) o.properties.push_back(boolean(prop::forAll, true));
    if (!tagId.empty()) o.properties.push_back(ref(prop::tagId, tagId));
    if (final_) o.properties.push_back(boolean(prop::final_, true));
    return o;
}

class ChoiceTest : public EngineTest {
  protected:
    // A top-level candidate of class cls over a configuration holding children.
    void top(const id_t& cls, std::vector<Obj> children) {
        // configs owns the trees and the candidates point into them. When the vector grows, the
        // unique_ptrs move but the trees do not, so earlier candidates stay valid. The id follows
        // the class, for example 60.1 for 5.1.
        configs.push_back(
            Obj{classid::NodeClassNodeConfig, ident(60, lastOf(cls)), {}, std::move(children)}
                .build());
        in.push_back({cls, {}, configs.back().get()});
    }
    // Runs one descent from in and returns the ids in the order found. The full candidates stay in
    // out for tests that look at path or class, until the next call clears them.
    std::vector<id_t> found(uint32_t class_id, const std::string& name, bool special = false,
                            const std::set<id_t>& tags = {}) {
        out.clear();
        find_class_configs(out, in, made, class_id, name, tags, special);
        std::vector<id_t> ids;
        for (const auto& c : out) ids.push_back(c.config->id);
        return ids;
    }

    std::vector<std::unique_ptr<tql::select_result_t>> configs;
    candidate_vector in, out;
    // Maps a configuration to the object made from it. A tagId names a configuration, so it is
    // looked up here before it can be compared with the Tags of an object.
    config_object_map made;
};

TEST_F(ChoiceTest, ADescentFindsByTagSiblingNameAndForAll) {
    const id_t tagConfig = ident(90, 1);
    Obj plainTag{classid::Tag, ident(91, 1), {str(prop::siblingName, "web")}, {}};
    // Class 5.1 offers one child per rule: 70.1 fits by tag, 70.2 does not, 70.3 has another name
    // but forAll, 70.4 fits by name but is tied to a Tag, 1.5 is a plain Check found by its
    // sibling name, and the last child is of another class.
    top(ident(5, 1),
        {checkConfig(ident(70, 1), "ping"), checkConfig(ident(70, 2), "other"),
         checkConfig(ident(70, 3), "x", true), checkConfig(ident(70, 4), "ping", false, tagConfig),
         Obj{Check, ident(1, 5), {str(prop::siblingName, "ping")}, {}}, plainTag});
    top(ident(5, 2), {checkConfig(ident(70, 5), "ping")});

    // Results follow the order of the candidates and, within each, that of its children. made has
    // no entry for tagConfig yet, so 70.4 cannot match.
    EXPECT_EQ(found(Check, "ping"),
              (std::vector<id_t>{ident(70, 1), ident(70, 3), ident(1, 5), ident(70, 5)}))
        << "the tag-restricted one needs its Tag on the object";
    EXPECT_EQ(found(Check, "ping", true),
              (std::vector<id_t>{ident(70, 1), ident(1, 5), ident(70, 5)}))
        << "forAll never applies to a special entry";
    // From here on 90.1 leads to the Tag 92.1. An object with 92.2 still gets four results, while
    // one with 92.1 gets five, with 70.4 in third place.
    made[tagConfig] = ident(92, 1);
    EXPECT_EQ(found(Check, "ping", false, {ident(92, 2)}).size(), 4u) << "another Tag";
    EXPECT_EQ(found(Check, "ping", false, {ident(92, 1)}).size(), 5u);
    // A path step holds the forAll flag first and the Tag match second: 70.4 was found through its
    // Tag, 70.3 through forAll.
    EXPECT_EQ(out[2].path, (path_t{{false, true}}));
    EXPECT_EQ(out[1].path, (path_t{{true, false}}));
    EXPECT_EQ(out[4].nodeClass, ident(5, 2));
    EXPECT_EQ(found(classid::Tag, "web"), (std::vector<id_t>{ident(91, 1)}));
    EXPECT_TRUE(found(classid::CheckGroup, "ping").empty());

    // The path grows by one step per level.
    in = out;
    EXPECT_TRUE(found(Check, "ping").empty());
}

TEST_F(ChoiceTest, AConfigurationWithoutItsNameRaisesCodeSix) {
    // The configuration has no tag property, so there is no name to compare. That is an error, not
    // a child that simply does not match.
    top(ident(5, 1), {Obj{NodeClassCheckConfig, ident(70, 1), {}, {}}});
    try {
        found(Check, "ping");
        FAIL();
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), 6);
    }
}

// One row of the elimination table: the class graph and candidates go in, and the winner goes out
// together with the two sets of configurations to report.
struct EliminationCase {
    const char* name;
    // Each class with its direct parents. A candidate's class may be absent here, and it then
    // counts as unrelated to the others.
    std::vector<std::pair<id_t, std::vector<id_t>>> graph;
    // class, path, config id, final
    std::vector<std::tuple<id_t, path_t, id_t, bool>> candidates;
    // The configuration the object is based on now, or an empty id if there is none.
    id_t current;
    id_t chosen;
    // Filled alongside a winner, since a conflict is reported but does not stop the choice.
    std::set<id_t> conflicting;
    // Final configurations that lost to a descendant class. The configuration that beat them is
    // then listed in conflicting.
    std::set<id_t> overridden;
};

class EliminationTable : public EngineTest,
                         public ::testing::WithParamInterface<EliminationCase> {};

// The order of the ids matters: P is 5.1 and Q is 5.2, so P wins a tie that is settled by the
// smaller class id.
const id_t P = ident(5, 1), Q = ident(5, 2), R = ident(5, 3);
const id_t c1 = ident(70, 1), c2 = ident(70, 2), c3 = ident(70, 3);
// A match by name has both flags false and ranks in the middle: a Tag match beats it, and it beats
// forAll.
const path_t byName{{false, false}}, byForAll{{true, false}}, byTag{{false, true}};

TEST_P(EliminationTable, Chooses) {
    const EliminationCase& t = GetParam();
    // The comma joins both calls into the one statement that forms the loop body. With a semicolon
    // the insertion would fall outside the loop, where id and parents are not in scope.
    for (const auto& [id, parents] : t.graph)
        addClass(id, {}),
            engine.nodeclass_table[id].inheritsFrom.insert(parents.begin(), parents.end());
    // Owns the trees until the test ends, because the config pointer of the chosen candidate is
    // read after the elimination.
    std::vector<std::unique_ptr<tql::select_result_t>> configs;
    candidate_vector candidates;
    for (const auto& [cls, path, config, isFinal] : t.candidates) {
        configs.push_back(checkConfig(config, "ping", false, {}, isFinal).build());
        candidates.push_back({cls, path, configs.back().get()});
    }
    class_choice_t choice;
    choice.currentConfig = t.current;
    const class_candidate_t* chosen = eliminate_classes(engine, candidates, choice);
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->config->id, t.chosen);
    EXPECT_EQ(choice.conflictingConfigs, t.conflicting);
    EXPECT_EQ(choice.overriddenFinals, t.overridden);
}

// In DiamondBottomWins R wins through forAll although P and Q match by name, so ancestry is
// settled before the path is compared. In UnrelatedSmallestClassFirst P wins although Q is listed
// first and has the smaller configuration id. OverriddenFinal shows that final does not protect c1
// from the descendant Q but gets the case reported. In CurrentNotAmongThem c3 belongs to no
// candidate, so the smallest class id decides as if there were no current configuration.
INSTANTIATE_TEST_SUITE_P(
    Cases, EliminationTable,
    ::testing::Values(
        EliminationCase{"DescendantWins",
                        {{P, {}}, {Q, {P}}},
                        {{P, byName, c1, false}, {Q, byName, c2, false}},
                        {},
                        c2,
                        {},
                        {}},
        EliminationCase{"OverriddenFinal",
                        {{P, {}}, {Q, {P}}},
                        {{P, byName, c1, true}, {Q, byName, c2, false}},
                        {},
                        c2,
                        {c2},
                        {c1}},
        EliminationCase{"NameBeatsForAll",
                        {{P, {}}},
                        {{P, byForAll, c1, false}, {P, byName, c2, false}},
                        {},
                        c2,
                        {},
                        {}},
        EliminationCase{"TagBeatsName",
                        {{P, {}}},
                        {{P, byName, c1, false}, {P, byTag, c2, false}},
                        {},
                        c2,
                        {},
                        {}},
        EliminationCase{"TwoOfOneNameInOneClass",
                        {{P, {}}},
                        {{P, byName, c1, false}, {P, byName, c2, false}},
                        {},
                        c1,
                        {c1, c2},
                        {}},
        EliminationCase{"UnrelatedSmallestClassFirst",
                        {{P, {}}, {Q, {}}},
                        {{Q, byName, c1, false}, {P, byName, c2, false}},
                        {},
                        c2,
                        {c1, c2},
                        {}},
        EliminationCase{"UnrelatedCurrentWins",
                        {{P, {}}, {Q, {}}},
                        {{Q, byName, c1, false}, {P, byName, c2, false}},
                        c1,
                        c1,
                        {c1, c2},
                        {}},
        EliminationCase{"CurrentNotAmongThem",
                        {{P, {}}, {Q, {}}},
                        {{Q, byName, c1, false}, {P, byName, c2, false}},
                        c3,
                        c2,
                        {c1, c2},
                        {}},
        EliminationCase{"DiamondBottomWins",
                        {{P, {}}, {Q, {P}}, {R, {P, Q}}},
                        {{P, byName, c1, false}, {Q, byName, c2, false}, {R, byForAll, c3, false}},
                        {},
                        c3,
                        {},
                        {}},
        EliminationCase{"UnknownClassesAreUnrelated",
                        {},
                        {{Q, byName, c1, false}, {P, byName, c2, false}},
                        {},
                        c2,
                        {c1, c2},
                        {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChoiceTest, NoneOneAndACycle) {
    class_choice_t choice;
    EXPECT_EQ(eliminate_classes(engine, {}, choice), nullptr);
    auto finalConfig = checkConfig(c1, "ping", false, {}, true).build();
    candidate_vector one{{P, byName, finalConfig.get()}};
    // The result points to the caller's own element, not to a copy, so the candidates must outlive
    // it.
    EXPECT_EQ(eliminate_classes(engine, one, choice), &one.front());
    EXPECT_TRUE(choice.conflictingConfigs.empty());
    EXPECT_TRUE(choice.overriddenFinals.empty()) << "a single final candidate is no report";

    // Each class is an ancestor of the other: every class is eliminated.
    addClass(P, {Q});
    addClass(Q, {P});
    auto other = checkConfig(c2, "ping").build();
    // P is removed as an ancestor of Q and Q as an ancestor of P, which leaves nobody to choose.
    // This must surface as an error, because a null result already stands for an empty input.
    candidate_vector two{{P, byName, finalConfig.get()}, {Q, byName, other.get()}};
    try {
        eliminate_classes(engine, two, choice);
        FAIL();
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), kBadContent);
        EXPECT_EQ(e.message(), "Every class was eliminated");
    }
}

}  // namespace
}  // namespace nodeclass::test
