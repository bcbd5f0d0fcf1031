// Closures over small class graphs (chain, diamond, cycle, unknown class),
// auto promotion sweeps, the configuration property collector and the
// parent map.
#include "server/nodeclass/closures.h"

#include "tests/server/nodeclass/engine_fixture.h"

namespace nodeclass::test {
namespace {

// X never gets an entry of its own in the class table. It serves as an unknown parent and as stale
// content of a result set.
const id_t A = ident(5, 1), B = ident(5, 2), C = ident(5, 3), D = ident(5, 4), X = ident(5, 9);

using ClosuresTest = EngineTest;

struct ClosureCase {
    const char* name;
    std::vector<std::pair<id_t, std::vector<id_t>>> graph;  // class -> parents
    // The given classes are themselves part of both expected sets, also when they have no
    // relatives.
    class_set given;
    class_set ancestors;
    class_set dependents;
};

class ClosureTable : public EngineTest, public ::testing::WithParamInterface<ClosureCase> {};

TEST_P(ClosureTable, AncestorsAndDependents) {
    for (const auto& [id, parents] : GetParam().graph) {
        // operator[] creates the entry even if parents is empty, so a class at the top of the
        // graph is known as well.
        engine.nodeclass_table[id].inheritsFrom.insert(parents.begin(), parents.end());
    }
    // The stale X must be gone afterwards unless it was given, as the closure replaces the set
    // instead of adding to it. The second call repeats this with the ancestors still inside: in
    // the Chain row {A, B, C} becomes {C}.
    class_set set{X};
    ancestor_closure(engine.nodeclass_table, set, GetParam().given);
    EXPECT_EQ(set, GetParam().ancestors);
    // The reverse of inheritsFrom, derived from the whole table, so it has to be built after the
    // last class is entered.
    children_map children;
    build_children_map(engine.nodeclass_table, children);
    dependent_closure(engine.nodeclass_table, set, GetParam().given, children);
    EXPECT_EQ(set, GetParam().dependents);
}

// The Cycle and SelfParent rows also prove that the closures end when a class leads back to
// itself. In the last row X has no entry, so its ancestors are just itself, but B names it as a
// parent and therefore depends on it.
INSTANTIATE_TEST_SUITE_P(
    Graphs, ClosureTable,
    ::testing::Values(
        ClosureCase{"Chain", {{A, {}}, {B, {A}}, {C, {B}}}, {C}, {A, B, C}, {C}},
        ClosureCase{"ChainFromTop", {{A, {}}, {B, {A}}, {C, {B}}}, {A}, {A}, {A, B, C}},
        ClosureCase{"Diamond", {{A, {}}, {B, {A}}, {C, {A}}, {D, {B, C}}}, {D}, {A, B, C, D}, {D}},
        ClosureCase{
            "DiamondFromTop", {{A, {}}, {B, {A}}, {C, {A}}, {D, {B, C}}}, {A}, {A}, {A, B, C, D}},
        ClosureCase{"Cycle", {{A, {C}}, {B, {A}}, {C, {B}}}, {B}, {A, B, C}, {A, B, C}},
        ClosureCase{"SelfParent", {{A, {A}}}, {A}, {A}, {A}},
        ClosureCase{"UnknownClassIsItselfOnly", {{A, {}}, {B, {X}}}, {X}, {X}, {B, X}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClosuresTest, AChangedAutoPromotingClassConcernsItsParentsNodes) {
    addClass(A, {});
    addClass(B, {A}, true);
    addClass(C, {A});
    addClass(D, {B});
    children_map children;
    build_children_map(engine.nodeclass_table, children);
    class_set set;
    // B promotes itself to nodes that have its parent A, so a change to B concerns A too. From A
    // the closure goes down again and reaches C, while D comes in as a child of B.
    dependent_closure(engine.nodeclass_table, set, {B}, children);
    EXPECT_EQ(set, (class_set{A, B, C, D}));
}

TEST_F(ClosuresTest, AutoPromotionByDomainAndParents) {
    const id_t root = ident(0, 1), mine = ident(2, 1), sibling = ident(2, 2);
    addClass(A, {}, true, root, "Everywhere");
    addClass(B, {}, true, sibling, "Sibling");
    addClass(C, {D}, true, mine, "Needs D");
    addClass(D, {}, false, mine);
    setLogMask(kTrace);
    class_set set{D};
    // A has no parents and lies in the root domain, so it is added. B is left out because 2.2 is
    // not among the domains. C lies in 2.1 and its parent D is in the set.
    EXPECT_TRUE(auto_promote(engine.nodeclass_table, set, {root, mine}));
    EXPECT_EQ(set, (class_set{A, C, D}));
    // A sweep that adds nothing returns false, so a caller can repeat sweeps until then.
    EXPECT_FALSE(auto_promote(engine.nodeclass_table, set, {root, mine}));
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"Auto promoting to Everywhere",
                                                     "Auto promoting to Needs D"}));
    EXPECT_EQ(log.lines[0].category, static_cast<int32_t>(kTrace));

    class_set without;
    EXPECT_TRUE(auto_promote(engine.nodeclass_table, without, {root, mine}));
    EXPECT_EQ(without, (class_set{A})) << "C waits for its parent";
}

TEST_F(ClosuresTest, APromotionCountsForLaterClassesOfTheSameSweep) {
    const id_t P = ident(5, 1), low = ident(5, 2), high = ident(5, 3);
    const std::set<id_t> domains{ident(0, 1)};
    // low's id is below high's: both in one sweep.
    addClass(P, {});
    addClass(low, {P}, true);
    addClass(high, {low}, true);
    class_set set{P};
    EXPECT_TRUE(auto_promote(engine.nodeclass_table, set, domains));
    EXPECT_EQ(set, (class_set{P, low, high}));

    // The other way round the second one needs a second sweep.
    engine.nodeclass_table.clear();
    addClass(P, {});
    addClass(high, {P}, true);
    // low, 5.2, is looked at before its parent high, 5.3, has been added. The first sweep misses
    // it but returns true, which shows that another one may find more.
    addClass(low, {high}, true);
    set = {P};
    EXPECT_TRUE(auto_promote(engine.nodeclass_table, set, domains));
    EXPECT_EQ(set, (class_set{P, high}));
    EXPECT_TRUE(auto_promote(engine.nodeclass_table, set, domains));
    EXPECT_EQ(set, (class_set{P, low, high}));
}

TEST_F(ClosuresTest, ConfigPropertiesAreLearntOnceAndStationLocaleOnlyInAGrid) {
    // Check and accumulation configurations feed two separate sets. stationLocale is left out of
    // both while grid_role is off.
    Obj check{classid::NodeClassCheckConfig,
              ident(7, 1),
              {str(prop::tag, "a"), str(prop::stationLocale, "x"), uintValue(510, 1)},
              {}};
    Obj acc{classid::NodeClassCheckAccumulationConfig,
            ident(7, 2),
            {str(prop::tag, "b"), str(prop::stationLocale, "x")},
            {}};
    // Brings the new property 511, which must not show up, since a set that has been filled is not
    // extended by later trees.
    Obj later{classid::NodeClassCheckConfig, ident(7, 3), {uintValue(511, 1)}, {}};
    Obj config{classid::NodeClassNodeConfig, ident(6, 1), {}, {check, acc}};
    collect_config_property_ids(engine, *config.build());
    EXPECT_EQ(engine.check_config_props, (std::set<uint32_t>{prop::tag, 510}));
    EXPECT_EQ(engine.accumulation_config_props, (std::set<uint32_t>{prop::tag}));
    collect_config_property_ids(engine, *later.build());
    EXPECT_EQ(engine.check_config_props, (std::set<uint32_t>{prop::tag, 510})) << "learnt once";

    // A fresh engine is needed because the first one has already learnt its sets and would not
    // collect again.
    Engine grid{db.link()};
    grid.grid_role = true;
    collect_config_property_ids(grid, *config.build());
    EXPECT_EQ(grid.check_config_props, (std::set<uint32_t>{prop::tag, prop::stationLocale, 510}));
}

TEST(RecordParentsTest, EveryObjectBelowTheRootKeepsItsFirstParent) {
    Obj tree{classid::Domain,
             ident(0, 1),
             {},
             {Obj{classid::Domain, ident(2, 1), {}, {Obj{classid::Domain, ident(2, 3), {}, {}}}},
              Obj{classid::Domain, ident(2, 2), {}, {}}}};
    // 2.2 already has the parent 9.9, which the visit from 0.1 must not overwrite.
    std::map<id_t, id_t> parents{{ident(2, 2), ident(9, 9)}};
    // The root comes with a null parent and gets no entry of its own. 2.3 gets 2.1, its direct
    // parent, and not the root.
    record_parents(parents, *tree.build(), nullptr);
    EXPECT_EQ(parents, (std::map<id_t, id_t>{{ident(2, 1), ident(0, 1)},
                                             {ident(2, 2), ident(9, 9)},
                                             {ident(2, 3), ident(2, 1)}}));
}

}  // namespace
}  // namespace nodeclass::test
