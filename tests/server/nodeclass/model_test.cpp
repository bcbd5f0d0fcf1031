// The tables filled from fetched trees, the path order of candidates and the
// checked readers of fetched values.
#include "server/nodeclass/model.h"

#include "tests/server/nodeclass/engine_fixture.h"

namespace nodeclass::test {
namespace {

using classid::Domain;
using classid::Node;
using classid::NodeClass;
using classid::NodeClassCheckConfig;
using classid::NodeClassNodeConfig;

// The label must stay the first property: tests below replace properties[0] or erase the first
// element to get a class with a bad or missing label.
Obj nodeClass(const id_t& id, std::string label, std::initializer_list<id_t> parents,
              std::vector<Obj> children = {}, bool promote = false) {
    Obj o{NodeClass, id, {}, std::move(children)};
    o.properties.push_back(str(prop::longLabel, std::move(label)));
    o.properties.push_back(boolean(prop::autoPromote, promote));
    o.properties.push_back(idset(prop::inheritsFrom, parents));
    return o;
}

Obj nodeConfig(const id_t& id, std::vector<Obj> children = {}) {
    return Obj{NodeClassNodeConfig, id, {}, std::move(children)};
}

using ModelTest = EngineTest;

// Covers the four shapes a class can have: a configuration with a check below it, one without
// checks, a single child of another class, and no child at all.
TEST_F(ModelTest, ClassesTakeTheirDomainAndConfiguration) {
    Obj check{NodeClassCheckConfig, ident(7, 1), {}, {}};
    check.properties.push_back(str(prop::tag, "ping"));
    // Any property found on a check configuration counts, named or not, so 510 has to turn up in
    // check_config_props beside the tag.
    check.properties.push_back(uintValue(510, 3));
    Obj sub{Domain, ident(2, 2), {}, {}};
    sub.children.push_back(nodeClass(ident(5, 2), "Sub", {ident(5, 1)}, {nodeConfig(ident(6, 2))}));
    sub.children.push_back(
        nodeClass(ident(5, 3), "Odd child", {}, {Obj{Domain, ident(8, 8), {}, {}}}));
    Obj root{Domain, ident(0, 1), {}, {}};
    root.children.push_back(
        nodeClass(ident(5, 1), "Top", {}, {nodeConfig(ident(6, 1), {check})}, true));
    root.children.push_back(nodeClass(ident(5, 4), "Bare", {ident(5, 1), ident(5, 2)}));
    // Copies the subdomain, so its classes have to be added before this line.
    root.children.push_back(sub);
    // Kept in a variable because the test looks at what the extraction leaves behind in the tree.
    auto tree = root.build();
    extract_nodeclasses(engine, *tree);

    ASSERT_EQ(engine.nodeclass_table.size(), 4u);
    const nodeclass_t& top = engine.nodeclass_table.at(ident(5, 1));
    EXPECT_EQ(top.longLabel, "Top");
    EXPECT_EQ(top.domain, ident(0, 1));
    EXPECT_TRUE(top.autoPromote);
    ASSERT_NE(top.nodeConfig, nullptr);
    EXPECT_EQ(top.nodeConfig->id, ident(6, 1));
    // Child 0 is the class Top. Its configuration is now owned by the table entry, so the tree
    // cannot be used to read it a second time.
    EXPECT_TRUE(tree->children[0]->children.empty()) << "the configuration moves into the table";
    EXPECT_EQ(engine.check_config_props, (std::set<uint32_t>{prop::tag, 510}));

    // The domain is the nearest one above the class: 5.2 hangs below 2.2, not directly below the
    // root.
    EXPECT_EQ(engine.nodeclass_table.at(ident(5, 2)).domain, ident(2, 2));
    EXPECT_EQ(engine.nodeclass_table.at(ident(5, 2)).inheritsFrom, (std::set<id_t>{ident(5, 1)}));
    EXPECT_EQ(engine.nodeclass_table.at(ident(5, 3)).nodeConfig, nullptr)
        << "a single child of another class stays where it is";
    EXPECT_EQ(engine.nodeclass_table.at(ident(5, 4)).nodeConfig, nullptr);
    EXPECT_EQ(engine.nodeclass_table.at(ident(5, 4)).inheritsFrom.size(), 2u);
    // A child of an unexpected class and a missing configuration are both accepted without a log
    // line.
    EXPECT_TRUE(log.lines.empty());
}

// Each bad class is logged and left out; the classes around it are read.
TEST_F(ModelTest, AClassThatCannotBeReadIsSkippedAndTheOthersApplied) {
    // Two configurations leave no way to tell which one counts, so the class is refused as a
    // whole.
    Obj twoChildren =
        nodeClass(ident(5, 2), "Two", {}, {nodeConfig(ident(6, 1)), nodeConfig(ident(6, 2))});
    Obj badLabel = nodeClass(ident(5, 3), "", {});
    // Same property number, other type: the label is found but cannot be read as a string, which
    // gives a different error from a label that is missing.
    badLabel.properties[0] = uintValue(prop::longLabel, 4);
    Obj noLabel = nodeClass(ident(5, 5), "", {});
    noLabel.properties.erase(noLabel.properties.begin());
    Obj root{Domain, ident(0, 1), {}, {}};
    root.children.push_back(nodeClass(ident(5, 1), "Good", {}));
    root.children.push_back(twoChildren);
    root.children.push_back(badLabel);
    // Not a class at all: it is logged and passed over, but does not enter skipped_classes.
    root.children.push_back(Obj{Node, ident(9, 9), {}, {}});
    root.children.push_back(noLabel);
    root.children.push_back(nodeClass(ident(5, 4), "Also good", {}));
    // A class read well before is dropped when its new data is bad.
    addClass(ident(5, 3), {});

    auto tree = root.build();
    extract_nodeclasses(engine, *tree);
    EXPECT_EQ(engine.nodeclass_table.size(), 2u);
    EXPECT_EQ(engine.nodeclass_table.count(ident(5, 1)), 1u);
    EXPECT_EQ(engine.nodeclass_table.count(ident(5, 4)), 1u);
    EXPECT_EQ(engine.skipped_classes, (std::set<id_t>{ident(5, 2), ident(5, 3), ident(5, 5)}));
    // The lines come in the order of the tree, which also shows that reading went on after each
    // bad entry.
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{
                  "Processing NodeClass 5.2: More than one child of NodeClass",
                  "Processing NodeClass 5.3: checked_cast failed, struct tql::property_uint_t "
                  "should have been struct tql::property_string_t",
                  "Processing object 9.9: extract_nodes encountered class Node",
                  "Processing NodeClass 5.5: Property longLabel not found in class NodeClass",
              }));

    // A later good read takes the class back.
    Obj again{Domain, ident(0, 1), {}, {nodeClass(ident(5, 2), "Two", {})}};
    // The tree is a temporary that dies with this statement, so the table has to own whatever it
    // keeps.
    extract_nodeclasses(engine, *again.build());
    // 5.2 leaves the set because it was read again; 5.3 and 5.5 were not in this tree and remain
    // skipped.
    EXPECT_EQ(engine.skipped_classes, (std::set<id_t>{ident(5, 3), ident(5, 5)}));
}

// A node with classes, one without and one with an unreadable label, spread over two domains, so
// that a wrong domain would show.
TEST_F(ModelTest, NodesTakeTheirDomainAndClasses) {
    Obj node{Node,
             ident(4, 1),
             {str(prop::longLabel, "alpha"), idset(prop::nodeClasses, {ident(5, 1)})},
             {Obj{classid::Check, ident(1, 1), {}, {}}}};
    Obj empty{Node, ident(4, 2), {str(prop::longLabel, "beta"), idset(prop::nodeClasses, {})}, {}};
    // A boolean where the label should be a string makes the node unreadable.
    Obj bad{Node, ident(4, 3), {boolean(prop::longLabel, true), idset(prop::nodeClasses, {})}, {}};
    Obj sub{Domain, ident(2, 2), {}, {empty, bad}};
    Obj root{Domain, ident(0, 1), {}, {node, Obj{classid::Check, ident(1, 9), {}, {}}, sub}};
    extract_nodes(engine, *root.build());

    ASSERT_EQ(engine.node_table.size(), 2u);
    EXPECT_EQ(engine.node_table.at(ident(4, 1)).longLabel, "alpha");
    EXPECT_EQ(engine.node_table.at(ident(4, 1)).domain, ident(0, 1));
    EXPECT_EQ(engine.node_table.at(ident(4, 1)).nodeClasses, (std::set<id_t>{ident(5, 1)}));
    EXPECT_TRUE(engine.node_table.at(ident(4, 2)).nodeClasses.empty());
    EXPECT_EQ(engine.node_table.at(ident(4, 2)).domain, ident(2, 2));
    // Skipped nodes keep the domain they were found in, here 2.2 for node 4.3, since they have no
    // table entry to take it from.
    EXPECT_EQ(engine.skipped_nodes, (std::map<id_t, id_t>{{ident(4, 3), ident(2, 2)}}));
    EXPECT_TRUE(log.has("Processing object 1.9: extract_nodes encountered class Check"));
}

// In each step the first flag stands for forAll and the second for a tag; false comes before true
// in the first, true before false in the second.
TEST(PathOrderTest, NameBeforeForAllAndTagBeforeNone) {
    const path_t nameTag{{false, true}};
    const path_t name{{false, false}};
    const path_t allTag{{true, true}};
    const path_t all{{true, false}};
    // Best first. The empty path, with no step at all, beats the others.
    const std::vector<path_t> ordered{path_t{}, nameTag, name, allTag, all};
    const PathBetter better;
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        for (std::size_t j = 0; j < ordered.size(); ++j) {
            // Checking each pair both ways, and each path against itself, shows a strict order:
            // equal paths are not better than each other, as sorted containers require.
            EXPECT_EQ(better(ordered[i], ordered[j]), i < j) << i << " vs " << j;
        }
    }
    // When one path is the beginning of the other, the shorter one wins.
    EXPECT_TRUE(better(path_t{{false, false}}, path_t{{false, false}, {false, true}}));
    // The first step that differs decides: name against forAll settles it here, and neither the
    // longer path nor its later forAll step counts.
    EXPECT_TRUE(better(path_t{{false, false}, {true, false}}, path_t{{true, true}}));
}

TEST(ReaderTest, AbsentOrNullFlagsCountAsFalseAndOtherKindsRaise) {
    // forAll is given as a string on purpose, to have a flag that is present but of the wrong
    // kind.
    Obj o{NodeClass, ident(1, 1), {boolean(prop::final_, true), str(prop::forAll, "yes")}, {}};
    auto b = o.build();
    EXPECT_TRUE(flagOf(*b, prop::final_));
    EXPECT_FALSE(flagOf(*b, prop::mustHave));
    try {
        flagOf(*b, prop::forAll);
        // Reached when nothing was thrown, so a silent false for the wrong kind fails the test.
        FAIL();
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), kBadContent);
    }
    // A null reference reads as an empty id and does not raise.
    EXPECT_TRUE(referenceOf(*ref(prop::inherits, {})).empty());
    EXPECT_EQ(referenceOf(*ref(prop::inherits, ident(3, 4))), ident(3, 4));
}

}  // namespace
}  // namespace nodeclass::test
