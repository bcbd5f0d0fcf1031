// Update runs against a scripted database that answers each kind of select
// the engine sends: the full run (classes, nodes, conflicts, the order of
// classes), marked runs (a moved node, a deleted node, nothing marked), and
// the passes that the database's contents make fail while the run goes on.
#include "server/nodeclass/driver.h"

#include <map>

#include "tests/server/nodeclass/engine_fixture.h"

namespace nodeclass::test {
namespace {

using classid::Check;
using classid::Domain;
using classid::Node;
using classid::NodeClass;

// kindOf turns each select of the engine into a short text such as "classes" or "tree 4.1"; the
// fixture notes it in asked and looks up the reply under that text in answers. A test therefore
// fills answers and, for a marked run, the engine's tables and the frame's sets, starts the
// driver, and then checks the selects, writes, log and tables. A text without an answer gets an
// empty reply, which the engine takes as nothing there: for a single class or node that means it
// is gone.
const id_t root = ident(0, 1), sub = ident(2, 2);
const id_t classA = ident(49, 1), classB = ident(49, 2);
const id_t node1 = ident(4, 1), node2 = ident(4, 2);

// What kind of select a request is, and for which root.
std::string kindOf(const dbms::Tql_Select_Data& r) {
    const tql::select_node_t& p = *r.pattern;
    const std::string at = id_t::toString(r.root_ids.at(0));
    if (p.class_ == 13) return "template " + at;
    // A select below a Domain is told apart by the first child of its pattern, so the order of the
    // children matters here.
    if (p.class_ == Domain && !p.next.empty()) {
        const tql::select_node_t& c = *p.next[0];
        if (c.class_ == NodeClass) return "classes";
        if (c.class_ == Node) return "nodes";
        // Without a condition it is the full run's read of all conflicts; with one it is a
        // recorder or a purge asking for the conflicts of a node, or of no node, in one domain.
        if (c.class_ == classid::NodeClassConflict)
            return c.where.empty() ? "conflicts" : "conflicts of " + at;
    }
    if (p.class_ == NodeClass) return "class " + at;
    // A node asked for without children is the short read of its label, classes and domain; with
    // children it is the read of its content for the pass that applies the classes.
    if (p.class_ == Node) return p.next.empty() ? "node " + at : "tree " + at;
    return "?";
}

// parentId is needed for a class read alone, which has no domain around it to tell where it lives.
// In the full run the nesting of the answer says so, and it is left out.
Obj nodeClass(const id_t& id, const std::string& label, std::initializer_list<id_t> parents,
              std::vector<Obj> children, const id_t& parentId = {}) {
    Obj o{NodeClass,
          id,
          {str(prop::longLabel, label), boolean(prop::autoPromote, false),
           idset(prop::inheritsFrom, parents)},
          std::move(children)};
    if (!parentId.empty()) o.properties.push_back(ref(2, parentId));
    return o;
}

// A class with one such child can be read and has nothing to apply to a node; two of them make the
// class unreadable.
Obj emptyConfig(const id_t& id) { return Obj{classid::NodeClassNodeConfig, id, {}, {}}; }

// As with nodeClass(), the parent is given for a node read alone and left out when a Domain
// surrounds it.
Obj node(const id_t& id, const std::string& label, std::initializer_list<id_t> classes,
         const id_t& parentId = {}) {
    Obj o{Node, id, {str(prop::longLabel, label), idset(prop::nodeClasses, classes)}, {}};
    if (!parentId.empty()) o.properties.push_back(ref(2, parentId));
    return o;
}

class DriverTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        db.onSelect = [this](const dbms::Tql_Select_Data& r) {
            const std::string kind = kindOf(r);
            // Noted before the lookup, so selects without an answer are listed too.
            asked.push_back(kind);
            dbms::Return_Tql_Select_Data reply;
            auto it = answers.find(kind);
            if (it == answers.end()) return reply;
            // Built anew for each select, so the conflicts filtered out below are still there for
            // the next one.
            auto tree = it->second.build();
            // The scripted answer may hold conflicts of several nodes; here the fixture does the
            // filtering a database would do by the condition.
            if (kind.rfind("conflicts of ", 0) == 0) {
                // Only the conflicts whose node the condition names.
                const tql::property_t& want = *r.pattern->next[0]->where[0].prop;
                std::erase_if(tree->children, [&](const auto& c) {
                    const tql::property_t* has = c->findProperty(prop::node);
                    // A null condition keeps the conflicts with a null node, and the reference is
                    // compared only when there is one. For node 4.1 a conflict of 4.2 is dropped,
                    // as is one without a node property.
                    return has == nullptr || has->is_null != want.is_null ||
                           (!want.is_null && referenceOf(*has) != referenceOf(want));
                });
            }
            reply.res.emplace_back(std::move(tree));
            return reply;
        };
    }
    std::vector<std::string> writesFor(const std::string& what) const {
        std::vector<std::string> out;
        for (const std::string& w : db.writeKinds()) {
            if (w.find(what) != std::string::npos) out.push_back(w);
        }
        return out;
    }

    // Keyed by the text kindOf returns, for example "conflicts of 2.2".
    std::map<std::string, Obj> answers;
    std::vector<std::string> asked;
    // The event is passed by reference, so a clone is kept.
    std::vector<std::unique_ptr<queues::event>> sent;
    int32_t serial = 1;
    // Must be declared before frame, which takes driver.runs() when it is constructed; members are
    // initialized in the order of their declaration.
    Driver driver{engine, [this](const queues::event& e) { sent.push_back(e.clone()); }};
    Frame frame{engine,
                Frame::Link{[](const queues::event&) {}, [this] { return ++serial; },
                            [](int32_t) {}, [] {}},
                driver.runs(), [] {
                    // A fixed clock, so no run depends on the time of day.
                    return utime{1000, 0};
                }};
};

TEST_F(DriverTest, TheFullRunReadsEverythingAndDeletesConflictsNobodyAccountsFor) {
    // B comes first in the answer although it inherits from A, which lies a domain deeper; the
    // order of processing checked below thus cannot come from the order of reading.
    answers["classes"] =
        Obj{Domain,
            root,
            {},
            {nodeClass(classB, "B", {classA}, {emptyConfig(ident(68, 2))}),
             Obj{Domain, sub, {}, {nodeClass(classA, "A", {}, {emptyConfig(ident(68, 1))})}}}};
    answers["nodes"] =
        Obj{Domain, root, {}, {node(node1, "alpha", {classB}), node(node2, "beta", {})}};
    // Both conflicts are known to the run as a whole, but only 72.8 also appears as a conflict of
    // node alpha further down. That difference decides who deletes which.
    answers["conflicts"] = Obj{Domain,
                               root,
                               {},
                               {Obj{classid::NodeClassConflict, ident(72, 9), {}, {}},
                                Obj{classid::NodeClassConflict, ident(72, 8), {}, {}}}};
    answers["conflicts of 0.1"] = Obj{Domain,
                                      root,
                                      {},
                                      {Obj{classid::NodeClassConflict,
                                           ident(72, 8),
                                           {ref(prop::object, ident(1, 1)), ref(prop::node, node1)},
                                           {}}}};
    // A mark set before a full run must be gone afterwards, since the run has covered all nodes
    // anyway.
    frame.nodes_to_reconsider().insert(node1);
    setLogMask(kTrace);
    driver.update_all_nodeclasses(frame);

    EXPECT_TRUE(frame.nodes_to_reconsider().empty());
    ASSERT_EQ(engine.nodeclass_table.size(), 2u);
    // The class gets the domain it was nested in, not the root of the select.
    EXPECT_EQ(engine.nodeclass_table.at(classA).domain, sub);
    EXPECT_EQ(engine.node_table.size(), 2u);
    // All three are read before the first node is worked on, so the later passes can strike
    // conflicts off the complete list.
    EXPECT_EQ((std::vector<std::string>(asked.begin(), asked.begin() + 3)),
              (std::vector<std::string>{"classes", "nodes", "conflicts"}));
    // Node alpha's conflict 72.8 was not found again: its recorder deletes
    // it; 72.9 belongs to nobody and goes at the end.
    EXPECT_EQ(db.writeKinds(), (std::vector<std::string>{"delete 72.8", "delete 72.9"}));
    const auto lines = log.texts();
    auto at = [&](const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) - lines.begin();
    };
    EXPECT_LT(at("Updating NodeClass A"), at("Updating NodeClass B")) << "ancestors first";
    // Two were read; alpha's recorder has already accounted for 72.8, which leaves one.
    EXPECT_TRUE(log.has("Deleting 1 conflicts not accounted for"));
    EXPECT_TRUE(log.has("Done updating all 2 NodeClasses and 2 Nodes, ready for work"));
    EXPECT_TRUE(sent.empty()) << "nothing changed: no incident log";
}

TEST_F(DriverTest, AConflictDeletedMeanwhileIsTracedAndTheRunCompletes) {
    answers["conflicts"] =
        Obj{Domain, root, {}, {Obj{classid::NodeClassConflict, ident(72, 9), {}, {}}}};
    // Meets the delete of 72.9 at the end of the run, the one write here. It is no failure when
    // the conflict has vanished meanwhile.
    db.statuses = {1};
    driver.update_all_nodeclasses(frame);
    EXPECT_TRUE(log.has("Someone else has updated NodeClassConflict object"));
    EXPECT_TRUE(log.has("Done updating all 0 NodeClasses and 0 Nodes, ready for work"));
}

// A class the database gives in a shape that cannot be: that class and the
// nodes that carry it are left as they are, the others are applied.
TEST_F(DriverTest, ANodeOfAClassThatCannotBeReadIsLeftAsItIs) {
    // A has two configuration children where one is allowed, which makes it unreadable. B is sound
    // and shows that the run goes on.
    answers["classes"] =
        Obj{Domain,
            root,
            {},
            {nodeClass(classA, "A", {}, {emptyConfig(ident(68, 1)), emptyConfig(ident(68, 3))}),
             nodeClass(classB, "B", {}, {emptyConfig(ident(68, 2))})}};
    answers["nodes"] =
        Obj{Domain, root, {}, {node(node1, "alpha", {classA}), node(node2, "beta", {classB})}};
    answers["conflicts of 0.1"] = Obj{Domain,
                                      root,
                                      {},
                                      {Obj{classid::NodeClassConflict,
                                           ident(72, 8),
                                           {ref(prop::object, ident(1, 1)), ref(prop::node, node1)},
                                           {}}}};
    // 72.8 is in the list of all conflicts as well. With alpha passed over no recorder accounts
    // for it, so the deletes at the end of the run have to spare it explicitly.
    answers["conflicts"] =
        Obj{Domain, root, {}, {Obj{classid::NodeClassConflict, ident(72, 8), {}, {}}}};
    driver.update_all_nodeclasses(frame);
    // The id stands in for the label, as the class could not be read.
    EXPECT_TRUE(log.has("Processing NodeClass 49.1: More than one child of NodeClass"));
    EXPECT_TRUE(log.has(
        "Processing  alpha: a class of the node could not be read, the node is left as it is"));
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "tree 4.1"), 0) << "alpha is not even read";
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "tree 4.2"), 1);
    EXPECT_TRUE(db.writes.empty()) << "alpha's conflict stays";
}

TEST_F(DriverTest, AFailedNodePassIsLoggedAndTheNextNodeIsApplied) {
    answers["classes"] =
        Obj{Domain, root, {}, {nodeClass(classA, "A", {}, {emptyConfig(ident(68, 1))})}};
    answers["nodes"] =
        Obj{Domain, root, {}, {node(node1, "alpha", {classA}), node(node2, "beta", {classA})}};
    // A Domain cannot occur below a node, so reading alpha's content throws in the middle of its
    // pass.
    answers["tree 4.1"] = Obj{Node, node1, {}, {Obj{classid::Domain, ident(2, 9), {}, {}}}};
    driver.update_all_nodeclasses(frame);
    EXPECT_TRUE(log.has("Processing  alpha: Encountered unexpected Check descendant: Domain"));
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "tree 4.2"), 1);
    // alpha is counted although its pass failed.
    EXPECT_TRUE(log.has("Done updating all 1 NodeClasses and 2 Nodes, ready for work"));
}

// Classes that inherit from each other, both configuring one check: every
// class is eliminated for that check. The passes over them and over their
// node are logged and end; the next node is still applied.
TEST_F(DriverTest, AnInheritanceCycleEndsOnlyThePassesItReaches) {
    // Gives a group "net" with a check "ping" in it. The group takes its second number from the
    // check: 70.1 lies in 69.1. Both classes use the same tags, so they compete for the same
    // check.
    auto configured = [](const id_t& config, const id_t& check) {
        Obj group{
            classid::NodeClassCheckGroupConfig,
            ident(69, check[1]),
            {str(prop::tag, "net"), boolean(prop::forAll, false), ref(prop::tagId, {})},
            {Obj{classid::NodeClassCheckConfig,
                 check,
                 {str(prop::tag, "ping"), boolean(prop::forAll, false),
                  boolean(prop::hasConfiguration, true), str(prop::longLabel, "ping"),
                  ref(prop::inherits, {}), boolean(prop::hasInherits, false), ref(prop::tagId, {})},
                 {}}}};
        return Obj{classid::NodeClassNodeConfig, config, {}, {group}};
    };
    answers["classes"] =
        Obj{Domain,
            root,
            {},
            {nodeClass(classA, "A", {classB}, {configured(ident(68, 1), ident(70, 1))}),
             nodeClass(classB, "B", {classA}, {configured(ident(68, 2), ident(70, 2))})}};
    answers["nodes"] =
        Obj{Domain, root, {}, {node(node1, "alpha", {classA}), node(node2, "beta", {})}};
    // alpha already has the group and check of those names, so its pass has to decide which class
    // governs the check. beta carries no class and does not meet the cycle.
    answers["tree 4.1"] =
        Obj{Node,
            node1,
            {},
            {Obj{classid::CheckGroup,
                 ident(22, 1),
                 {str(prop::siblingName, "net")},
                 {Obj{Check,
                      ident(1, 1),
                      {str(prop::siblingName, "ping", 0x80000), ref(prop::inherits, {}, 0x240000),
                       boolean(prop::hasInherits, false, 0x80000)},
                      {}}}}}};
    driver.update_all_nodeclasses(frame);
    EXPECT_TRUE(log.has("Processing  alpha: Every class was eliminated"));
    EXPECT_TRUE(log.has("Processing NodeClass A: Every class was eliminated"));
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "tree 4.2"), 1);
    EXPECT_TRUE(log.has("Done updating all 2 NodeClasses and 2 Nodes, ready for work"));
}

TEST_F(DriverTest, NothingMarkedDoesNothing) {
    // The run returns before its first log line and its first select.
    driver.update_marked(frame);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(asked.empty());
}

TEST_F(DriverTest, MarkedClassesAreReReadAndTheirNodesApplied) {
    addClass(classB, {});
    addClass(classA, {classB});
    // The table knows alpha as a carrier of A. That is how the driver finds it, as no node is
    // marked by the test itself.
    engine.node_table[node1] = node_t{"alpha", {classA}, root};
    engine.node_table[node2] = node_t{"beta", {}, root};
    answers["class 49.1"] = nodeClass(classA, "A", {classB}, {emptyConfig(ident(68, 1))}, root);
    answers["class 49.2"] = nodeClass(classB, "B", {}, {emptyConfig(ident(68, 2))}, root);
    answers["node 4.1"] = node(node1, "alpha", {classA}, root);
    // Both classes are marked, and B must come first because A inherits from it.
    frame.classes_to_reconsider() = {classA, classB};
    setLogMask(kTrace);
    driver.update_marked(frame);
    const auto lines = log.texts();
    auto at = [&](const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) - lines.begin();
    };
    EXPECT_EQ(at("Updating NodeClasses..."), 0);
    EXPECT_LT(at("Updating NodeClass B"), at("Updating NodeClass A")) << "the parent first";
    EXPECT_TRUE(log.has("Node alpha affected by NodeClass update"));
    EXPECT_FALSE(log.has("Node beta affected by NodeClass update"));
    // The one node is alpha, added by the run on account of its class.
    EXPECT_TRUE(log.has("Done updating 2 NodeClasses and 1 Nodes"));
    EXPECT_NE(engine.nodeclass_table.at(classA).nodeConfig, nullptr);
    // Both sets must end empty, also the one for nodes, which the run itself filled. Otherwise the
    // next call would repeat the work.
    EXPECT_TRUE(frame.classes_to_reconsider().empty());
    EXPECT_TRUE(frame.nodes_to_reconsider().empty());
}

// A parentless auto-promoting class reaches no node through a node's own
// classes: the nodes of its domain and the domains below are marked by
// their full class set, as it was before the class was read again and as
// it is after, and a node of a sibling domain is not.
struct PromotionChange {
    const char* name;
    // The class's autoPromote as the table holds it before the run, and as the database gives it
    // when the class is read again.
    bool before, after;
    // GoogleTest finds this by argument-dependent lookup and prints the name in its messages
    // instead of the raw bytes of the struct.
    friend void PrintTo(const PromotionChange& c, std::ostream* os) { *os << c.name; }
};

// DriverTest already brings in the GoogleTest fixture base, so only the parameter interface is
// added; TestWithParam would bring that base in a second time.
class DriverPromotionTest : public DriverTest,
                            public ::testing::WithParamInterface<PromotionChange> {};

TEST_P(DriverPromotionTest, ANodeTheClassPromotesToBeforeOrAfterIsApplied) {
    const id_t other = ident(2, 3), below = ident(2, 4);
    const id_t node3 = ident(4, 3);
    // Child to parent: below lies in sub, sub and other lie side by side in the root. A class in
    // sub can thus promote to alpha in sub and to gamma in below, but not to beta in other.
    engine.domain_parents = {{sub, root}, {other, root}, {below, sub}};
    addClass(classA, {}, GetParam().before, sub, "A");
    addClass(classB, {}, false, root, "B");
    engine.node_table[node1] = node_t{"alpha", {}, sub};
    // beta carries a class of its own, B, which is not marked and so gives no reason to apply it.
    engine.node_table[node2] = node_t{"beta", {classB}, other};
    engine.node_table[node3] = node_t{"gamma", {}, below};
    Obj changed = nodeClass(classA, "A", {}, {emptyConfig(ident(68, 1))}, sub);
    // Index 1 is autoPromote in the order nodeClass() adds its properties: label, autoPromote,
    // inheritsFrom. A change of that order must be followed here.
    changed.properties[1] = boolean(prop::autoPromote, GetParam().after);
    answers["class 49.1"] = std::move(changed);
    answers["node 4.1"] = node(node1, "alpha", {}, sub);
    answers["node 4.3"] = node(node3, "gamma", {}, below);
    frame.classes_to_reconsider() = {classA};
    setLogMask(kTrace);
    driver.update_marked(frame);
    // Holds also when the class has stopped promoting: alpha is then found by the class set it had
    // before the class was read again.
    EXPECT_TRUE(log.has("Node alpha affected by NodeClass update"));
    EXPECT_TRUE(log.has("Node gamma affected by NodeClass update"));
    EXPECT_FALSE(log.has("Node beta affected by NodeClass update"));
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "tree 4.1"), 1);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "tree 4.3"), 1);
    // beta is not even looked up, so leaving it alone costs no select.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "node 4.2"), 0);
    EXPECT_TRUE(log.has("Done updating 1 NodeClasses and 2 Nodes"));
}

// The pair false, false is missing here because it must mark nobody; the next test covers it.
INSTANTIATE_TEST_SUITE_P(Changes, DriverPromotionTest,
                         ::testing::Values(PromotionChange{"ItsConfigurationChanged", true, true},
                                           PromotionChange{"ItStoppedPromoting", true, false},
                                           PromotionChange{"ItStartedPromoting", false, true}),
                         [](const ::testing::TestParamInfo<PromotionChange>& info) {
                             // The name becomes the end of the test's name, so it must be unique
                             // and may hold only letters, digits and underscores.
                             return info.param.name;
                         });

// A change to a class that does not promote costs no node its full class
// set: a node of no affected class is left alone.
TEST_F(DriverTest, AChangeToAClassThatDoesNotPromoteLeavesOtherNodesAlone) {
    addClass(classA, {}, false, root, "A");
    // B does promote to alpha's domain but is not marked. A promoting class elsewhere in the table
    // must not draw the node in.
    addClass(classB, {}, true, root, "B");
    engine.node_table[node1] = node_t{"alpha", {}, root};
    answers["class 49.1"] = nodeClass(classA, "A", {}, {emptyConfig(ident(68, 1))}, root);
    frame.classes_to_reconsider() = {classA};
    driver.update_marked(frame);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "node 4.1"), 0);
    EXPECT_TRUE(log.has("Done updating 1 NodeClasses and 0 Nodes"));
}

TEST_F(DriverTest, AGoneClassLeavesTheTableAndItsNodesAreStillApplied) {
    addClass(classA, {});
    engine.node_table[node1] = node_t{"alpha", {classA}, root};
    // There is an answer for the node but none for "class 49.1", which is how the class comes to
    // be gone. alpha still names it and is therefore applied.
    answers["node 4.1"] = node(node1, "alpha", {classA}, root);
    frame.classes_to_reconsider() = {classA};
    driver.update_marked(frame);
    EXPECT_EQ(engine.nodeclass_table.count(classA), 0u);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "tree 4.1"), 1);
}

TEST_F(DriverTest, AMovedNodeLosesItsConflictsInTheOldDomain) {
    // The table has the node in sub while the database gives the root as its parent; this
    // difference is what makes it a moved node.
    engine.node_table[node1] = node_t{"alpha", {}, sub};
    answers["node 4.1"] = node(node1, "alpha", {}, root);
    answers["conflicts of 2.2"] = Obj{Domain,
                                      sub,
                                      {},
                                      {Obj{classid::NodeClassConflict,
                                           ident(72, 5),
                                           {ref(prop::object, ident(1, 1)), ref(prop::node, node1)},
                                           {}}}};
    frame.nodes_to_reconsider() = {node1};
    driver.update_marked(frame);
    EXPECT_EQ(engine.node_table.at(node1).domain, root);
    EXPECT_EQ(db.writeKinds(), (std::vector<std::string>{"delete 72.5"}));
    // The old domain is cleared before the node's content is read for the pass in its new domain.
    EXPECT_LT(std::find(asked.begin(), asked.end(), "conflicts of 2.2"),
              std::find(asked.begin(), asked.end(), "tree 4.1"));
}

TEST_F(DriverTest, ADeletedNodeHasItsConflictsPurgedAndLeavesTheTable) {
    // The last known domain comes from this entry and tells where to look for leftover conflicts,
    // since the node itself can no longer be read.
    engine.node_table[node1] = node_t{"alpha", {}, root};
    answers["conflicts of 0.1"] = Obj{Domain,
                                      root,
                                      {},
                                      {Obj{classid::NodeClassConflict,
                                           ident(72, 5),
                                           {ref(prop::object, ident(1, 1)), ref(prop::node, {})},
                                           {}},
                                       Obj{classid::NodeClassConflict,
                                           ident(72, 6),
                                           {ref(prop::object, ident(1, 1)), ref(prop::node, node2)},
                                           {}}}};
    // Neither node has an answer. 4.1 is in the table and so gets a purge; 4.2 is not, so there is
    // no domain to purge for it.
    frame.nodes_to_reconsider() = {node1, node2};
    driver.update_marked(frame);
    EXPECT_EQ(engine.node_table.count(node1), 0u);
    // 72.6 refers to 4.2 and is not null, so the purge's condition passes it over.
    EXPECT_EQ(db.writeKinds(), (std::vector<std::string>{"delete 72.5"}));
    // Select 0 asks for the node, 1 is the recorder loading for node 4.1, 2 is the purge.
    EXPECT_TRUE(db.selects.at(2).pattern->next.at(0)->where.at(0).prop->is_null) << "node null";
    // The recorder loads the node's own conflicts, the purge those of no
    // node; the node that was in neither place costs only its select.
    EXPECT_EQ(asked, (std::vector<std::string>{"node 4.1", "conflicts of 0.1", "conflicts of 0.1",
                                               "node 4.2"}));
    EXPECT_TRUE(log.has("Done updating 0 NodeClasses and 0 Nodes"));
}

TEST_F(DriverTest, AMarkedNodeThatCannotBeReadIsSkipped) {
    // The label is a number where a string is expected, so the node cannot be read. It gets no
    // table entry, and the next marked node is still applied.
    answers["node 4.1"] =
        Obj{Node,
            node1,
            {uintValue(prop::longLabel, 3), idset(prop::nodeClasses, {}), ref(2, root)},
            {}};
    answers["node 4.2"] = node(node2, "beta", {}, root);
    frame.nodes_to_reconsider() = {node1, node2};
    driver.update_marked(frame);
    EXPECT_EQ(engine.node_table.count(node1), 0u);
    EXPECT_EQ(engine.node_table.count(node2), 1u);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "tree 4.2"), 1);
}

}  // namespace
}  // namespace nodeclass::test
