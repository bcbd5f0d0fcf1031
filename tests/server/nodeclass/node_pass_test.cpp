// One node's pass: the select it sends (with the selectors its classes'
// configurations add), the incident-log entry when something changed, and
// the deferred reference updates at the end.
#include "server/nodeclass/node_pass.h"

#include "queues/messages.h"
#include "server/nodeclass/selectors.h"
#include "tests/server/nodeclass/engine_fixture.h"

namespace nodeclass::test {
namespace {

using classid::Check;
using classid::NodeClassCheckConfig;

const id_t root = ident(0, 1), domain = ident(2, 1), nodeId = ident(4, 1), classA = ident(49, 1);
const id_t cfgA = ident(70, 1);

// Each check configuration carries 510, which the fixture lists in check_config_props, so it
// counts as a configured property.
Obj checkConfig(const id_t& id, std::string tag, bool forAll = false,
                std::vector<Obj> children = {}) {
    return Obj{NodeClassCheckConfig,
               id,
               {str(prop::tag, std::move(tag)), boolean(prop::forAll, forAll),
                boolean(prop::hasConfiguration, true), uintValue(510, 9)},
               std::move(children)};
}

class NodePassTest : public EngineTest {
  protected:
    // Node alpha lives in 2.1 and its class A in the root domain 0.1; the entry in domain_parents
    // links the two.
    void SetUp() override {
        EngineTest::SetUp();
        addClass(classA, {}, false, root, "A");
        engine.node_table[nodeId] = node_t{"alpha", {classA}, domain};
        engine.domain_parents[domain] = root;
        engine.check_config_props = {510};
    }
    // Replaces the whole configuration of class A; called again, it drops the one before.
    void setConfig(std::vector<Obj> children) {
        engine.nodeclass_table[classA].nodeConfig =
            Obj{classid::NodeClassNodeConfig, ident(68, 1), {}, std::move(children)}.build();
    }
    void run() {
        // A new recorder for each pass. Building it already sends a select, which is why the tests
        // find the node's own select at index 1.
        ConflictRecorder recorder(engine, nodeId, domain, nullptr);
        update_node_checks(engine, nodeId, recorder,
                           [this](const queues::event& e) { sent.push_back(e.clone()); });
    }
    std::vector<std::unique_ptr<queues::event>> sent;
};

// The pattern has two parts: a standing group pattern, present whatever the classes say, and
// selectors taken from the configurations, here group "net" with one check found by name and one
// for all.
TEST_F(NodePassTest, SelectsTheCheckTreeWithTheConfiguredObjects) {
    Obj rule{classid::LogCheckRule, ident(45, 1), {}, {}};
    setConfig(
        {Obj{classid::NodeClassCheckGroupConfig,
             ident(69, 1),
             {str(prop::tag, "net"), boolean(prop::forAll, false)},
             {checkConfig(cfgA, "ping", false, {rule}), checkConfig(ident(70, 2), "", true)}}});
    setLogMask(kTrace);
    // An empty reply means the node is gone or has nothing of interest, so the pass stops after
    // the select and the test can look at the pattern alone.
    db.onSelect = [](const auto&) { return dbms::Return_Tql_Select_Data{}; };
    run();
    EXPECT_EQ(engine.processing_subject, " alpha");
    // The recorder's select, then the node's.
    ASSERT_EQ(db.selects.size(), 2u);
    const tql::select_node_t& node = *db.selects[1].pattern;
    EXPECT_EQ(db.selects[1].root_ids, (queues::id_list{nodeId}));
    EXPECT_EQ(node.class_, classid::Node);
    ASSERT_EQ(node.next.size(), 2u) << "the standing group pattern and one configured group";
    const tql::select_node_t& groups = *node.next[0];
    EXPECT_EQ(groups.class_, classid::CheckGroup);
    EXPECT_EQ(groups.flags, 1);
    ASSERT_EQ(groups.cond_next.size(), 1u);
    EXPECT_EQ(groups.cond_next[0]->class_, classid::TagRuleMatch);
    ASSERT_EQ(groups.next.size(), 4u);
    EXPECT_EQ(groups.next[0]->flags, 4);
    // The first check pattern has a condition and the second, at index 1, has none.
    EXPECT_EQ(groups.next[0]->where.size(), 1u);
    EXPECT_EQ(groups.next[0]->next.size(), 5u)
        << "rules, comments, plans, action connections, tag rules";
    // Properties listed in check_config_props are requested for the checks too, so that their
    // present values can be compared with the configured ones.
    EXPECT_EQ(groups.next[0]->wanted_properties.count(510), 1u);
    EXPECT_TRUE(groups.next[1]->where.empty());
    EXPECT_EQ(groups.next[1]->next.at(0)->class_, classid::CheckAccumulation);
    EXPECT_EQ(groups.next[2]->class_, classid::MultiCheck);
    EXPECT_EQ(groups.next[3]->class_, classid::Tag);

    const tql::select_node_t& named = *node.next[1];
    EXPECT_EQ(named.class_, classid::CheckGroup);
    EXPECT_EQ(named.flags, 4);
    ASSERT_EQ(named.where.size(), 1u);
    EXPECT_EQ(named.where[0].prop->name, prop::siblingName);
    ASSERT_EQ(named.next.size(), 2u) << "one by name, one forAll";
    EXPECT_EQ(named.next[0]->where.size(), 1u);
    EXPECT_TRUE(named.next[1]->where.empty());
    EXPECT_EQ(named.next[0]->next.size(), 5u) << "the rule below the configuration adds nothing";
    EXPECT_TRUE(log.has("Node deleted or no checks of interest for node alpha"));
    // Nothing was changed, so no incident-log entry is sent.
    EXPECT_TRUE(sent.empty());
}

TEST_F(NodePassTest, TwoClassesNamingOneCheckShareItsSelector) {
    const id_t classB = ident(49, 2);
    addClass(classB, {}, false, root, "B");
    engine.node_table[nodeId].nodeClasses = {classA, classB};
    // Both classes name the check "ping" through different configuration objects, 70.1 and 70.5.
    setConfig({checkConfig(cfgA, "ping")});
    engine.nodeclass_table[classB].nodeConfig = Obj{
        classid::NodeClassNodeConfig,
        ident(68, 2),
        {},
        {checkConfig(ident(70, 5), "ping")}}.build();
    run();
    // The standing group pattern plus a single selector for ping; one for each class would make
    // three.
    EXPECT_EQ(db.selects.at(1).pattern->next.size(), 2u);
}

// The error leaves update_node_checks() and reaches the caller; the pass does not skip the odd
// object and go on.
TEST_F(NodePassTest, AnUnexpectedConfigurationClassEndsThePass) {
    setConfig({Obj{classid::ExpectedEvent, ident(87, 1), {}, {}}});
    try {
        run();
        FAIL();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.text(), "NodeClass config class: ExpectedEvent");
    }
}

TEST_F(NodePassTest, ChangesGoToTheIncidentLogAndDeferredReferencesAreSetLast) {
    setConfig({checkConfig(cfgA, "ping")});
    // Added to the built tree and not through the helper: a reference to 1.77, which has to be
    // translated for the node before it can be written.
    engine.nodeclass_table[classA].nodeConfig->children[0]->properties[4101] =
        ref(4101, ident(1, 77));
    db.onTranslate = [](const auto&) {
        dbms::Return_NodeClass_Translate_Data r;
        // The translation yields an empty id for 1.77, and so the update at the end sends 4101 as
        // null.
        r.ids = {{}};
        return r;
    };
    db.onSelect = [](const dbms::Tql_Select_Data& r) {
        dbms::Return_Tql_Select_Data reply;
        // Answers are chosen by the class of the pattern: the node comes back without checks, so
        // ping must be created; pattern 13 gets the template check 1.99; other selects, such as
        // the recorder's, get an empty reply.
        if (r.pattern->class_ == classid::Node) {
            reply.res.emplace_back(Obj{classid::Node, nodeId, {}, {}}.build());
        } else if (r.pattern->class_ == 13) {
            Obj templ{Check, ident(1, 99), {uintValue(510, 1), ref(4101, {})}, {}};
            reply.res.emplace_back(Obj{classid::Node, nodeId, {}, {templ}}.build());
        }
        return reply;
    };
    run();
    // The create goes below node 4.1 and receives 900.1, the fixture's first new id. The update
    // needs that id, so it cannot come earlier.
    ASSERT_EQ(db.writeKinds(), (std::vector<std::string>{"create 4.1", "update 900.1"}));
    const Write& deferredUpdate = db.writes[1];
    // The second write holds the reference alone; 510 is not sent again.
    ASSERT_EQ(deferredUpdate.properties.size(), 1u);
    EXPECT_EQ(deferredUpdate.properties[0]->name, 4101u);
    EXPECT_TRUE(deferredUpdate.properties[0]->is_null);
    EXPECT_EQ(static_cast<uint32_t>(deferredUpdate.properties[0]->modifiers), kInherited);
    // Two writes but one entry for the pass, and its text counts the created check without
    // mentioning the reference update.
    ASSERT_EQ(sent.size(), 1u);
    const auto& entry = static_cast<const queues::event_of<queues::PUT_INCIDENTLOG>&>(*sent[0]);
    EXPECT_EQ(entry.type, queues::PUT_INCIDENTLOG);
    EXPECT_EQ(entry.dest, 2);
    EXPECT_EQ(entry.payload.host_id, nodeId);
    EXPECT_EQ(entry.payload.text, "NodeClasses: created 1 checks");
    EXPECT_EQ(entry.payload.level, 1);
}

TEST_F(NodePassTest, AutoPromotionCountsForThePassOnly) {
    const id_t promoted = ident(49, 5);
    // The promoted class has A as its parent and belongs to the node's own domain, so a node with
    // class A qualifies for it.
    addClass(promoted, {classA}, true, domain, "Promoted");
    engine.nodeclass_table[promoted].nodeConfig = Obj{
        classid::NodeClassNodeConfig,
        ident(68, 5),
        {},
        {checkConfig(ident(70, 5), "auto")}}.build();
    setLogMask(kTrace);
    run();
    EXPECT_TRUE(log.has("Auto promoting to Promoted"));
    // The table keeps the classes the node was given. Storing the promoted one would carry it over
    // into later passes.
    EXPECT_EQ(engine.node_table.at(nodeId).nodeClasses, (std::set<id_t>{classA}));
    // Class A has no configuration in this test, so the second pattern can come from the promoted
    // class alone.
    EXPECT_EQ(db.selects.at(1).pattern->next.size(), 2u) << "the promoted class's selector";
}

}  // namespace
}  // namespace nodeclass::test
