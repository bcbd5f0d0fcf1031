/*
 * Checks how a select result becomes a tree of keepers, and how those keepers share counts and
 * station dependencies. A bare subscriber is given a hand-built result by Tree::load, without a
 * running process, and the keepers are then looked up by id and examined. Much of the state lives
 * in a registry shared by the whole program, which keepers join when they are made and leave when
 * they are destroyed. A tree must therefore be gone before another test looks at the totals, and
 * the queues must be cleared before a step whose effect is measured.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/property.h"
#include "server/alarm/alarm_main.h"
#include "server/alarm/keepers.h"
#include "tql/subscriber.h"

namespace {

using alarmlogic::registry;
using Result = std::unique_ptr<tql::select_result_t>;

Result object(uint32_t classId, tql::id_t id) {
    auto r = std::make_unique<tql::select_result_t>();
    r->class_ = classId;
    r->id = std::move(id);
    return r;
}

tql::select_result_t& add(tql::select_result_t& parent, Result child) {
    parent.children.emplace_back(std::move(child));
    return *parent.children.back();
}

void setText(tql::select_result_t& r, uint32_t prop, std::string text) {
    r.properties[prop] = tql::property_ptr(std::make_unique<tql::property_string_t>(prop, text));
}

void setUint(tql::select_result_t& r, uint32_t prop, uint32_t v) {
    r.properties[prop] = tql::property_ptr(std::make_unique<tql::property_uint_t>(prop, v));
}

// The subscriber fed one full select result, as the database sends it.
struct Tree {
    alarmlogic::AlarmSubscriber sub{nullptr};
    void load(Result root) {
        // Stands in for having sent a select. The number must equal the serial of the event built
        // next, so that the subscriber takes it as the awaited reply.
        sub.setInResponse(7);
        queues::event_of<queues::RETURN_TQL_SELECT> e(2, 7);
        e.payload.res.emplace_back(std::move(root));
        sub.handleEvent(e);
    }
    // Gives null when the keeper exists but is not a K, so a non-null result proves the class as
    // well as the presence. The keeper belongs to the subscriber and must not be used after the
    // Tree is gone.
    template <class K>
    K* keeper(const tql::id_t& id) {
        return dynamic_cast<K*>(sub.find(id));
    }
};

const tql::id_t kRoot = tql::rootDomainId();
const tql::id_t kNode{1, 100}, kGroup{1, 101}, kCheck{1, 102}, kNested{1, 103}, kAgentCheck{1, 104},
    kPlainGroup{1, 105}, kPlainCheck{1, 106}, kExport{1, 107}, kPlan{1, 108}, kEvent{1, 109},
    kAccumulation{1, 110}, kNodeClass{1, 111};

// Has two groups below one node for contrast: one with the sibling name "agentchecks" and one
// without a name. The plain check carries an accumulation, and a plan with one event and a node
// class sit directly below the root.
Result sampleTree() {
    auto root = object(classid::Domain, kRoot);
    auto& node = add(*root, object(classid::Node, kNode));
    auto& agents = add(node, object(classid::CheckGroup, kGroup));
    setText(agents, alarmlogic::kSiblingName, "agentchecks");
    add(agents, object(classid::Check, kCheck));
    // The nested group has a different name of its own, so its check can count as an agent check
    // only through the group above it.
    auto& nested = add(agents, object(classid::CheckGroup, kNested));
    setText(nested, alarmlogic::kSiblingName, "other");
    add(nested, object(classid::Check, kAgentCheck));
    auto& plainGroup = add(node, object(classid::CheckGroup, kPlainGroup));
    auto& plainCheck = add(plainGroup, object(classid::Check, kPlainCheck));
    add(plainCheck, object(classid::CheckAccumulation, kAccumulation));
    auto& plan = add(*root, object(classid::Plan, kPlan));
    add(plan, object(classid::UnexpectedEvent, kEvent));
    add(*root, object(classid::NodeClass, kNodeClass));
    return root;
}

// Debug lines off: the counting writes one per keeper it touches.
class KeeperTree : public ::testing::Test {
  protected:
    KeeperTree() { setLogMask(0); }
    // Runs after the test body, so trees local to the test are destroyed while the debug lines are
    // still off.
    ~KeeperTree() override { setLogMask(~0u); }
};

TEST_F(KeeperTree, EveryObjectGetsTheKeeperOfItsClassAndPlace) {
    {
        // The inner block destroys the tree before the last three checks, which need to see the
        // registry without it.
        Tree t;
        t.load(sampleTree());
        EXPECT_NE(t.keeper<alarmlogic::DomainKeeper>(kRoot), nullptr);
        EXPECT_NE(t.keeper<alarmlogic::NodeScoreKeeper>(kNode), nullptr);
        EXPECT_NE(t.keeper<alarmlogic::GroupKeeper>(kNested), nullptr);
        EXPECT_NE(t.keeper<alarmlogic::CheckScoreKeeper>(kAccumulation), nullptr);
        EXPECT_NE(t.keeper<alarmlogic::PlanKeeper>(kPlan), nullptr);
        EXPECT_NE(t.keeper<alarmlogic::ExpiringSubPlanKeeper>(kEvent), nullptr);
        EXPECT_NE(t.keeper<alarmlogic::NodeClassNoopKeeper>(kNodeClass), nullptr);
        EXPECT_EQ(t.keeper<alarmlogic::NodeScoreKeeper>(kNode)->label(), "Checkin");
        // The node, three checks and the accumulation keep a status.
        EXPECT_EQ(alarmlogic::numObjs(), 5u);
        // Twelve objects are loaded, but the domain, groups, plan, event and node class keep no
        // score and are not entered here.
        EXPECT_EQ(registry().scoreKeepers.size(), 5u);
        EXPECT_EQ(registry().planKeepers.count(kPlan), 1u);

        // Checks below the agent group depend on their node, nested groups too.
        auto* node = t.keeper<alarmlogic::NodeScoreKeeper>(kNode);
        // The link is held at both ends: the node lists the checks that use it, and each check
        // lists what it depends on. The plain check is in neither.
        EXPECT_EQ(node->stationUsers, (std::set<tql::id_t>{kCheck, kAgentCheck}));
        EXPECT_EQ(t.keeper<alarmlogic::CheckScoreKeeper>(kAgentCheck)->stationDeps,
                  std::set<tql::id_t>{kNode});
        EXPECT_TRUE(t.keeper<alarmlogic::CheckScoreKeeper>(kPlainCheck)->stationDeps.empty());
    }
    // Each keeper has to take itself out of the registry on destruction, otherwise entries would
    // remain here and upset later tests.
    EXPECT_EQ(alarmlogic::numObjs(), 0u);
    EXPECT_TRUE(registry().countKeepers.empty());
    EXPECT_TRUE(registry().planKeepers.empty());
}

TEST_F(KeeperTree, ChildrenOfClassesTheParentDoesNotTakeEndTheProgram) {
    struct Case {
        uint32_t parentClass;
        uint32_t childClass;
        std::string text;
    };
    // Each row names a parent, a child class it refuses and the exact error. Checks and
    // accumulations share one text, hence "Check(Accumulation)".
    const Case cases[] = {
        {classid::Domain, classid::Check, "Got Check as child of Domain"},
        {classid::Node, classid::Domain, "Got Domain as child of Node"},
        {classid::CheckGroup, classid::Plan, "Got Plan as child of CheckGroup"},
        {classid::Check, classid::Check, "Got Check as child of Check(Accumulation)"},
        {classid::DomainExport, classid::Plan, "Got Plan as child of DomainExport"},
    };
    for (const Case& c : cases) {
        auto root = object(classid::Domain, kRoot);
        tql::select_result_t* parent = root.get();
        // Builds the shortest legal path to the parent, so that only the last link is wrong. The
        // domain is the root itself, an export hangs directly below it, and the others need a
        // node. The Plan below CheckGroup row becomes Domain, Node, CheckGroup, Plan.
        if (c.parentClass != classid::Domain) {
            auto* node = parent;
            if (c.parentClass != classid::DomainExport)
                node = &add(*parent, object(classid::Node, kNode));
            if (c.parentClass == classid::DomainExport) {
                parent = &add(*root, object(classid::DomainExport, kExport));
                setUint(*parent, alarmlogic::kGid, 5);
            } else if (c.parentClass == classid::CheckGroup) {
                parent = &add(*node, object(classid::CheckGroup, kGroup));
            } else if (c.parentClass == classid::Check) {
                parent = &add(*node, object(classid::Check, kCheck));
            } else {
                parent = node;
            }
        }
        // No other object uses this id, so the refusal can only be about the class.
        add(*parent, object(c.childClass, tql::id_t{1, 900}));
        // Made anew for each case and declared outside the try block, so keepers created before
        // the throw are destroyed at the end of the round.
        Tree t;
        try {
            t.load(std::move(root));
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const error::EFatal& f) {
            EXPECT_EQ(f.text(), c.text);
        }
    }
}

TEST_F(KeeperTree, CountsReachAncestorsAndQueueOnlyChangesOfTheMostSeriousClass) {
    Tree t;
    auto root = object(classid::Domain, kRoot);
    auto& node = add(*root, object(classid::Node, kNode));
    add(node, object(classid::Check, kCheck));
    add(node, object(classid::Check, kPlainCheck));
    t.load(std::move(root));
    auto* a = t.keeper<alarmlogic::CheckScoreKeeper>(kCheck);
    auto* b = t.keeper<alarmlogic::CheckScoreKeeper>(kPlainCheck);
    auto* domain = t.keeper<alarmlogic::DomainKeeper>(kRoot);
    // Loading the tree may have queued ids already, so both queues start empty here.
    registry().count_queue.clear();
    registry().status_change_queue.clear();

    // Both checks go to warning first. When a then becomes an alert it is the first one for the
    // node and the domain, so their most serious class changes and all three ids are queued.
    a->updateCounters(12);
    b->updateCounters(12);
    registry().count_queue.clear();
    a->updateCounters(13);
    EXPECT_EQ(registry().count_queue.ids(), (alarmlogic::IdSet{kRoot, kNode, kCheck}));
    registry().count_queue.clear();
    b->updateCounters(13);
    // The domain and node already had an alert: only the check itself.
    EXPECT_EQ(registry().count_queue.ids(), alarmlogic::IdSet{kPlainCheck});
    // Both checks have moved from warning to alert, so the old class is back to zero and the new
    // one holds two. The queue holding fewer ids does not mean that fewer counts were changed.
    EXPECT_EQ(domain->alertCount, 2u);
    EXPECT_EQ(domain->warnCount, 0u);

    // Uninitialized to Unknown stays in one class: nothing counted or queued.
    registry().count_queue.clear();
    registry().status_change_queue.clear();
    // Going from 13 to 10 does change the class and may queue ids, so the queues are cleared once
    // more before the step from 10 to 11.
    a->updateCounters(10);
    registry().count_queue.clear();
    registry().status_change_queue.clear();
    a->updateCounters(11);
    EXPECT_TRUE(registry().count_queue.empty());
    EXPECT_TRUE(registry().status_change_queue.empty());
    // The update to 11 was not counted, so the counted status is still the earlier 10.
    EXPECT_EQ(a->countedStatus(), 10);
    EXPECT_EQ(domain->unknownCount, 1u);
    // Destruction takes the counts back out of every ancestor.
}

// The export's gid and the node's station locale are both 5, and that match creates the
// dependency. The second node has no locale and serves as the contrast.
TEST_F(KeeperTree, ADomainExportMakesObjectsOfItsStationDependOnIt) {
    Tree t;
    auto root = object(classid::Domain, kRoot);
    auto& exp = add(*root, object(classid::DomainExport, kExport));
    setUint(exp, alarmlogic::kGid, 5);
    auto& node = add(*root, object(classid::Node, kNode));
    setUint(node, alarmlogic::kStationLocale, 5);
    auto& agents = add(node, object(classid::CheckGroup, kGroup));
    setText(agents, alarmlogic::kSiblingName, "agentchecks");
    add(agents, object(classid::Check, kAgentCheck));
    add(*root, object(classid::Node, kNested));
    t.load(std::move(root));

    auto* exporter = t.keeper<alarmlogic::DomainExportScoreKeeper>(kExport);
    ASSERT_NE(exporter, nullptr);
    // The export itself belongs to no station, so it does not come to depend on itself.
    EXPECT_EQ(exporter->stationLocale, 0u);
    EXPECT_EQ(t.keeper<alarmlogic::DomainKeeper>(kRoot)->stationExports.at(5), kExport);
    EXPECT_EQ(t.keeper<alarmlogic::NodeScoreKeeper>(kNode)->stationDeps,
              std::set<tql::id_t>{kExport});
    // The agent check inherits station 5: the export replaces its node link.
    EXPECT_EQ(t.keeper<alarmlogic::CheckScoreKeeper>(kAgentCheck)->stationDeps,
              std::set<tql::id_t>{kExport});
    EXPECT_TRUE(t.keeper<alarmlogic::NodeScoreKeeper>(kNested)->stationDeps.empty());
    // The group is listed too, although it keeps no score: the station passes from the node
    // through the group to the check.
    EXPECT_EQ(exporter->stationUsers, (std::set<tql::id_t>{kNode, kGroup, kAgentCheck}));
}

}  // namespace
