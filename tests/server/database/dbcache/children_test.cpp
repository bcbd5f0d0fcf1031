// Children listings of stored objects, groups and templates: their order,
// the two children indexes, the sibling-name shortcut, children the parent
// no longer takes, and a class that lists computed children itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/class_names.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/metrics.h"
#include "server/database/dbcache/template_handler.h"
#include "server/database/mdb/index.h"
#include "tests/param_names.h"
#include "tests/server/database/dbcache/fixture.h"

namespace dbtest {
namespace {

using dbcache::kRootId;
using tqlengine::TqlObjectHandlerRef;

// "class:id" of each child, templates as "T<class>:<index>".
std::vector<std::string> describe(const tqlengine::TqlObjectHandlerList& list) {
    std::vector<std::string> out;
    for (const TqlObjectHandlerRef& h : list) {
        // A template is named by its index, the second number of its internal id, because its
        // public id can be empty.
        if (h->tqlFlags() == tqlengine::kTemplateObject)
            out.push_back("T" + std::to_string(h->classNumber()) + ":" +
                          std::to_string(h->tqlInternalId().second));
        else
            out.push_back(std::to_string(h->classNumber()) + ":" + tql::id_t::toString(h->id()));
    }
    return out;
}

// Gives a stored child the same text as describe does, so an expected list can be written from
// class numbers and node ids.
std::string stored(uint32_t tqlClass, NodeId id) {
    return std::to_string(tqlClass) + ":" + mdb::toString(id);
}

// With stored false the first two arguments have no effect: the step asks for any class with flags
// 8. With templates and stored both true it gets flags 1 and a nested step with flags 8, which is
// how one listing returns templates and stored children together. Inside this function the
// parameter stored hides the function of that name.
tql::select_node_t step(uint32_t tqlClass, bool templates = false, bool stored = true) {
    tql::select_node_t s;
    s.class_ = stored ? tqlClass : tqlengine::kAnyClass;
    s.flags = stored ? 0 : 8;
    if (templates && stored) {
        s.flags = 1;
        s.next.emplace_back(tql::select_node_t::create(tqlengine::kAnyClass, 8));
    }
    return s;
}

class Children : public ::testing::Test {
  protected:
    void SetUp() override {
        openHandlerWorld();
        // Each test draws its own node, so children stored by one test do not turn up in the
        // listing of another.
        node = freshId();
        Record(node, kRootId, kNodeType).text(kName, "n").store();
    }
    // The node's group, which every listing of the node begins with.
    std::string group() const { return "22:" + mdb::toString(node) + ".0"; }
    // An empty id stands for the fixture's node. A three-number id, the node's two numbers
    // followed by 0, reaches the node's group instead.
    tqlengine::TqlObjectHandlerList list(const tql::select_node_t& s, tql::id_t of = {}) {
        tqlengine::TqlObjectHandlerList out;
        resolver().resolve(of.empty() ? mdb::toId(node) : of)->tqlChildrenHandlres(out, s);
        return out;
    }
    NodeId node;
};

TEST_F(Children, GroupsComeFirstThenTemplatesThenStoredChildrenInIndexOrder) {
    // The record named "b" is stored before the one named "a" and is also expected first, so the
    // listing does not sort by name.
    NodeId second = freshId(), first = freshId(), group = freshId(), agent = freshId();
    Record(second, node, kCheckType).text(kName, "b").store();
    Record(first, node, kCheckType).text(kName, "a").store();
    Record(group, node, kCheckGroupType).text(kName, "g").store();
    // The agent check is stored directly under the node like the others, yet the node's listing
    // leaves it out and the group's listing has it, there with class number 1 like a plain check.
    Record(agent, node, kAgentCheckType).text(kName, "cpu").store();
    const std::string n = mdb::toString(node);
    EXPECT_EQ(describe(list(step(tqlengine::kAnyClass, true))),
              (std::vector<std::string>{"22:" + n + ".0", "T1:0", "T1:1", "T22:0",
                                        stored(1, second), stored(1, first), stored(22, group)}));
    // The group lists the children its class puts into it.
    EXPECT_EQ(describe(list(step(tqlengine::kAnyClass), tql::id_t{node.first, node.second, 0})),
              std::vector<std::string>{stored(1, agent)});
    // Templates alone stop before the stored children.
    EXPECT_EQ(describe(list(step(0, true, false))),
              (std::vector<std::string>{"22:" + n + ".0", "T1:0", "T1:1", "T22:0"}));
}

TEST_F(Children, ATemplateListsTheTemplatesBelowIt) {
    tqlengine::TqlObjectHandlerList groups = list(step(0, true, false));
    // The list is the group, T1:0, T1:1 and T22:0, so index 3 is the template for class 22. The
    // size is asserted first because indexing a shorter list would read past its end.
    ASSERT_EQ(groups.size(), 4u);
    tqlengine::TqlObjectHandlerList below;
    groups[3]->tqlChildrenHandlres(below, step(0, true, false));
    EXPECT_EQ(describe(below), (std::vector<std::string>{"T1:0", "T1:1"}));
    EXPECT_TRUE(below[0]->id().empty());
    // The parent must be the very same handler, not just an equal one, so the raw pointers are
    // compared while both lists still hold their references.
    EXPECT_EQ(below[0]->tqlParentHandler().get(), groups[3].get());
}

TEST_F(Children, ActiveTrueListsOnlyTheActiveChildren) {
    NodeId on = freshId(), off = freshId();
    Record(on, node, kCheckType).text(kName, "on").flag(kActive, true).store();
    Record(off, node, kCheckType).text(kName, "off").flag(kActive, false).store();
    tql::select_node_t s = step(classid::Check);
    // The condition drops the inactive check but not the group, which is listed although its class
    // is not the one asked for.
    s.where.push_back({tql::property_ptr(tql::property_boolean_t::create(kActive, true)), 1});
    EXPECT_EQ(describe(list(s)), (std::vector<std::string>{group(), stored(1, on)}));
    // Only the property of the existing condition is replaced. A false value does not narrow the
    // listing, so both checks come back and a caller cannot take the result as already filtered.
    s.where[0].prop = tql::property_ptr(tql::property_boolean_t::create(kActive, false));
    EXPECT_EQ(describe(list(s)),
              (std::vector<std::string>{group(), stored(1, on), stored(1, off)}));
}

TEST_F(Children, ASiblingNameFindsALoadedChildWithoutAScan) {
    NodeId disk = freshId(), cpu = freshId();
    Record(disk, node, kCheckType).text(kName, "disk").store();
    Record(cpu, node, kCheckType).text(kName, "cpu").store();
    tql::select_node_t s = step(classid::Check);
    s.where.push_back({tql::property_ptr(tql::property_string_t::create(kSiblingName, "cpu")), 1});
    // The counters may already hold counts from earlier listings, so the test compares against
    // these starting values.
    uint64_t lookups = dbcache::siblingLookups().value, hits = dbcache::siblingHits().value;
    // Not loaded yet: the scan lists every child, the engine picks.
    EXPECT_EQ(describe(list(s)),
              (std::vector<std::string>{group(), stored(1, disk), stored(1, cpu)}));
    // A lookup is counted even when it misses. The scan after the miss loads the children, which
    // is what lets the second listing find "cpu" by name.
    EXPECT_EQ(dbcache::siblingLookups().value, lookups + 1);
    EXPECT_EQ(dbcache::siblingHits().value, hits);
    // Loaded now: found by name alone.
    EXPECT_EQ(describe(list(s)), (std::vector<std::string>{group(), stored(1, cpu)}));
    EXPECT_EQ(dbcache::siblingHits().value, hits + 1);
}

TEST_F(Children, AChildTheParentNoLongerTakesIsSkippedLoggedOnceAndKept) {
    NodeId check = freshId(), stray = freshId(), agent = freshId();
    Record(check, node, kCheckType).text(kName, "c").store();
    Record(stray, node, kDomainType).text(kName, "d").store();
    Record(agent, node, kAgentCheckType).text(kName, "a").store();
    setLogMask(0);
    LogCapture log;
    const std::vector<std::string> listed{group(), stored(1, check)};
    EXPECT_EQ(describe(list(step(classid::Check))), listed);
    EXPECT_EQ(describe(list(step(classid::Check))), listed);
    // EXPECT checks do not leave the test, so a mismatch in either listing above still reaches
    // this line and the mask does not stay 0 for later tests.
    setLogMask(~0u);
    // Two listings give one line, so the second skip is silent. The agent check is also missing
    // from the listing but is not reported.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, "Skipping child " + mdb::toString(stray) +
                                      " of nodetype 1, which nodetype 7 of its parent " +
                                      mdb::toString(node) + " does not allow");
    EXPECT_FALSE(mdb::uniqueLookup(0, stray).isNull());
}

// A class that lists its children itself.
class ComputedChildren : public dbcache::SingletonSchema {
  public:
    // Checks are declared as allowed children, so a stored check that stays out of the listing was
    // not skipped for its type.
    ComputedChildren() : SingletonSchema(40, classid::Node) {
        addChildClass(classid::Check, kCheckType);
    }
    // Returning true tells the caller that the list is complete, and the stored children are then
    // not added.
    bool childrenHandlers(dbcache::ObjectHandler&, tqlengine::TqlObjectHandlerList& out,
                          const tql::select_node_t&) override {
        out.push_back(tqlengine::TqlObjectHandlerRef::acquire(&summary_));
        return true;
    }

  private:
    // The computed child; the schema outlives every listing.
    tqltest::FakeHandler summary_{classid::CheckSummary, 0};
};

TEST_F(Children, AClassThatListsItsChildrenItselfListsNothingElse) {
    dbcache::registerNodetype(std::make_unique<ComputedChildren>());
    NodeId computed = freshId();
    Record(computed, kRootId, 40).store();
    // This child has an allowed type and would be listed if the class did not answer for itself,
    // so a size of 1 below shows that stored children were left out.
    Record(freshId(), computed, kCheckType).text(kName, "hidden").store();
    tqlengine::TqlObjectHandlerList out = list(step(tqlengine::kAnyClass), mdb::toId(computed));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->classNumber(), classid::CheckSummary);
}

}  // namespace
}  // namespace dbtest
