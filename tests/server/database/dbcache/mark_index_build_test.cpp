// The mark list built afresh from the tree: the values of a small tree,
// and, over databases made by random creates, marks, moves and deletes of
// the object model, the same members, flags and stretches as the lists the
// object model kept through those changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/errors.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/mark_index.h"
#include "server/database/dbcache/object_cache.h"
#include "server/database/dbcache/object_handler.h"
#include "server/database/dbcache/prop_update.h"
#include "server/database/mdb/index.h"
#include "server/database/mdb/object.h"
#include "server/database/mdb/storage.h"
#include "tests/param_names.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/dbcache/object_model_fixture.h"

namespace objtest {
namespace {

using dbcache::ObjectHandler;
using mdb::PropertyMarkIndex;
using tqlengine::TqlObjectHandlerRef;

// The counter is static and so goes on rising over all tests of the process, which share one
// database: no version is given twice.
tql::version_t nextVersion() {
    static int64_t n = 0;
    return {11, ++n};
}

// The comment decides about the mark in these tests: a check with "marked" belongs to the list as
// a marked object, one with "plain" does not. An empty comment leaves the property out.
tql::property_vector named(const std::string& name, const std::string& comment = "") {
    tql::property_vector v;
    v.push_back(tql::property_string_t::create(kName, name));
    if (!comment.empty()) v.push_back(tql::property_string_t::create(kComment, comment));
    return v;
}

TqlObjectHandlerRef handlerOf(NodeId id) { return dbtest::resolver().getHandler(id); }

// The parent's handler does the creating, so it is held in p until the call is over. The id is
// chosen here and handed in, which lets the caller find the object again.
NodeId create(NodeId parent, uint32_t tqlClass, tql::property_vector given) {
    NodeId id = dbtest::freshId();
    TqlObjectHandlerRef p = handlerOf(parent);
    p->tqlCreate(mdb::toId(id), tqlClass, nextVersion(), given, 0);
    return id;
}

// The handler is watched only for the length of the update. The flag is taken back on both ways
// out, and an error is passed on to the caller.
void update(NodeId id, tql::property_vector given) {
    TqlObjectHandlerRef h = handlerOf(id);
    h->setWatched(true);
    try {
        h->tqlUpdate(h->tqlVersion(), nextVersion(), given, 0);
    } catch (...) {
        h->setWatched(false);
        throw;
    }
    h->setWatched(false);
}

void setComment(NodeId id, const std::string& comment) {
    tql::property_vector v;
    v.push_back(tql::property_string_t::create(kComment, comment));
    update(id, std::move(v));
}

// A move is an ordinary update that gives a new parent id; whatever lies below the object goes
// along with it.
void moveTo(NodeId id, NodeId parent) {
    tql::object_ref_t ref;
    ref.id = mdb::toId(parent);
    tql::property_vector v;
    v.push_back(tql::property_object_t::create(kParentId, ref));
    update(id, std::move(v));
}

void remove(NodeId id) {
    TqlObjectHandlerRef h = handlerOf(id);
    h->tqlDelete(h->tqlVersion(), nextVersion(), 0);
    // release hands the handler over to erase, so h must not be used after this.
    dbcache::idResolver().erase(h.release(), {});
}

// Empty when the object has no value of the mark. Tests that use the result directly rely on the
// object being a member.
std::optional<PropertyMarkIndex> markOf(NodeId id) {
    TqlObjectHandlerRef h = handlerOf(id);
    return dbcache::storedMark(*dbcache::asObjectHandler(h.get()), kActiveMark);
}

// The objects of the live tree from top, parents first. The tests look at
// their own subtree alone: the process's database also holds what earlier
// tests of the process left below the root.
std::vector<NodeId> liveTree(NodeId top) {
    // The vector is both the result and the queue: children are added at the end while the loop
    // moves on. Top with a node and its check gives top, node, check. An index is used because
    // push_back may move the elements.
    std::vector<NodeId> out{top};
    for (size_t i = 0; i < out.size(); ++i)
        for (mdb::IndexIterator it = mdb::findNonUnique(dbcache::kParentIndex, out[i]);
             it.onEntry(); ++it) {
            mdb::PropertyNodeId id(dbcache::kIdProperty);
            // The parent index leads only to the place of the record, so the record is loaded to
            // learn the child's id.
            id.load(mdb::ObjectBuffer::load(it.value()));
            // An id for which the resolver has no handler is passed over, and so is everything
            // below it.
            if (handlerOf(id.value)) out.push_back(id.value);
        }
    return out;
}

// What a list says of an object: whether it is a member, its flag and the
// marked objects of its stretch.
struct Membership {
    bool member = false;
    bool flag = false;
    std::set<NodeId> stretch;
    friend bool operator==(const Membership&, const Membership&) = default;
};

// Describes each live object of the subtree in a form that does not depend on how the list is
// threaded, so that a kept list and a built one can be compared.
std::map<NodeId, Membership> memberships(NodeId top) {
    std::map<NodeId, Membership> out;
    for (NodeId id : liveTree(top)) {
        // The entry is made before the mark is looked up, so an object that is no member appears
        // too, with everything false and empty.
        Membership& m = out[id];
        std::optional<PropertyMarkIndex> value = markOf(id);
        if (!value) continue;
        m.member = true;
        m.flag = value->flag;
        tqlengine::TqlObjectHandlerList found;
        dbcache::markTraversal(found, kActiveMark, mdb::toId(id));
        // A set drops the order: two lists that pass the same marked objects in different order
        // count as equal.
        for (const TqlObjectHandlerRef& h : found) m.stretch.insert(mdb::toNodeId(h->id()));
    }
    return out;
}

// Every value of the mark in the subtree and at the root gone, as after a
// reset of the list.
void clearMarks(NodeId top) {
    // The objects are collected before the first value is removed. The root is added by hand,
    // since it lies above top but carries a value as well.
    std::vector<NodeId> all = liveTree(top);
    all.push_back(dbcache::kRootId);
    for (NodeId id : all) {
        if (!markOf(id)) continue;
        TqlObjectHandlerRef h = handlerOf(id);
        mdb::beginTransaction();
        // The value is removed from the record alone; the neighbours in the list are not relinked.
        // That is harmless only because all the values go.
        dbcache::PropUpdate::remove(kActiveMark).commit(*dbcache::asObjectHandler(h.get()));
        mdb::endTransaction(true);
    }
}

std::string text(NodeId id) { return mdb::toString(id); }

class MarkBuild : public ::testing::Test {
  protected:
    // Opening the world also gives the top of this test's own subtree.
    void SetUp() override { top = openObjectWorld(); }
    // The deleted objects' subtrees go before the next test: a cascade
    // left running hides every object outside the root's tree from it.
    void TearDown() override {
        while (dbtest::resolver().hasWork()) dbtest::resolver().doWork();
    }
    NodeId top;
};

TEST_F(MarkBuild, ThreadsTheTreeInParentIndexOrder) {
    NodeId node = create(top, classid::Node, named("n"));
    NodeId check = create(node, classid::Check, named("c", "marked"));
    // The object model has already kept a list during the two creates. It is cleared so that the
    // values below can only come from the build.
    clearMarks(top);
    dbcache::buildMarkIndex(kActiveMark);
    auto root = markOf(dbcache::kRootId), d = markOf(top), n = markOf(node), c = markOf(check);
    // The optionals are read without further checks from here on, so the test must stop if one is
    // empty.
    ASSERT_TRUE(root && d && n && c);
    EXPECT_EQ(root->prev, NodeId{});
    EXPECT_EQ(d->prev, dbcache::kRootId);
    // The list runs from parent to child: root, top, node, check. `prev` and `next` link
    // neighbours, and a null id ends the list on either side.
    EXPECT_EQ(d->next, node);
    EXPECT_EQ(n->prev, top);
    EXPECT_EQ(n->next, check);
    EXPECT_EQ(c->prev, node);
    EXPECT_EQ(c->next, NodeId{});
    EXPECT_EQ(c->last, check);
    EXPECT_TRUE(c->flag);
    for (const auto& above : {root, d, n}) {
        // For the objects above it, `last` names the end of their stretch, which is the check.
        // They carry no flag: they are members only because a marked object lies below them.
        EXPECT_EQ(above->last, check);
        EXPECT_FALSE(above->flag);
    }

    // A second node with a marked check: it follows the first check, and
    // the stretches above end at its check.
    NodeId second = create(top, classid::Node, named("n2"));
    NodeId other = create(second, classid::Check, named("c2", "marked"));
    clearMarks(top);
    dbcache::buildMarkIndex(kActiveMark);
    // The list is now root, top, n, c, n2, c2. The second node therefore follows the check of the
    // first, not the top it hangs from.
    EXPECT_EQ(markOf(second)->prev, check);
    EXPECT_EQ(markOf(check)->next, second);
    EXPECT_EQ(markOf(top)->last, other);
    EXPECT_EQ(markOf(dbcache::kRootId)->last, other);
    std::set<NodeId> visited;
    // Walks the whole list from the root and raises an error if the links do not fit together.
    EXPECT_NO_THROW(dbcache::verifyMarkList(visited, dbcache::kRootId, kActiveMark));
}

TEST_F(MarkBuild, WithoutMarkedObjectsWritesNoValuesAndDropsStaleOnes) {
    NodeId node = create(top, classid::Node, named("n"));
    NodeId check = create(node, classid::Check, named("c", "plain"));
    // A value left behind on an object that is no member any more.
    {
        TqlObjectHandlerRef h = handlerOf(node);
        // Written straight to the handler, so it contradicts the tree: the node claims to be
        // marked while nothing below it is.
        PropertyMarkIndex stale(kActiveMark);
        stale.flag = true;
        stale.last = node;
        mdb::beginTransaction();
        dbcache::PropUpdate::put(std::make_unique<PropertyMarkIndex>(stale))
            .commit(*dbcache::asObjectHandler(h.get()));
        mdb::endTransaction(true);
    }
    // An agent check without `active` counts as not marked, and says so.
    NodeId agentCheck = create(node, classid::MultiCheck, named("a"));
    dbtest::LogCapture log;
    dbcache::buildMarkIndex(kActiveMark);
    // The check with the comment "plain" brings nobody into the list, so not even the objects
    // above it get a value.
    for (NodeId id : liveTree(top)) EXPECT_FALSE(markOf(id)) << text(id);
    (void)check;
    const std::pair<std::string, int32_t> line{"Object " + text(agentCheck) + " of type 11", 0};
    // The line is searched for among all captured ones, because the build may log about other
    // objects too.
    EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), line), log.lines.end());
}

TEST_F(MarkBuild, WritesRecordsWithoutCachedHandlersAndKeepsACachedOneOnItsRecord) {
    NodeId node = create(top, classid::Node, named("n"));
    NodeId check = create(node, classid::Check, named("c", "marked"));
    NodeId plain = create(node, classid::Check, named("p", "plain"));
    // After this the stale value set below is the only one left in the subtree.
    clearMarks(top);
    {
        TqlObjectHandlerRef h = handlerOf(plain);
        PropertyMarkIndex stale(kActiveMark);
        stale.flag = true;
        stale.last = plain;
        mdb::beginTransaction();
        dbcache::PropUpdate::put(std::make_unique<PropertyMarkIndex>(stale))
            .commit(*dbcache::asObjectHandler(h.get()));
        mdb::endTransaction(true);
    }
    // Only the node's handler stays, held across the build: the record it
    // views grows by the value and may move.
    const std::vector<NodeId> tree = liveTree(top);
    // The reference held here keeps the count above zero, so the loop below leaves this one
    // handler in the cache.
    TqlObjectHandlerRef held = handlerOf(node);
    for (NodeId id : tree)
        if (ObjectHandler* h = dbcache::objectCache().peekById(id); h && h->refCount() == 0)
            h->dropFromCache(true);
    // Without this the check after the build would prove nothing: the handler might have been
    // there all along.
    ASSERT_EQ(dbcache::objectCache().peekById(check), nullptr);

    dbcache::buildMarkIndex(kActiveMark);
    // This must come before the verification and the calls of markOf, which load handlers
    // themselves.
    EXPECT_EQ(dbcache::objectCache().peekById(check), nullptr) << "the build loaded a handler";
    // The id index tells where the record lies now. A handler that kept the old place would go on
    // to read and write there.
    EXPECT_EQ(dbcache::asObjectHandler(held.get())->storageRef(),
              mdb::uniqueLookup(dbcache::kIdIndex, node));
    std::set<NodeId> visited;
    EXPECT_NO_THROW(dbcache::verifyMarkList(visited, dbcache::kRootId, kActiveMark));
    ASSERT_TRUE(markOf(node) && markOf(check));
    EXPECT_EQ(markOf(node)->next, check);
    EXPECT_EQ(markOf(node)->last, check);
    EXPECT_TRUE(markOf(check)->flag);
    // The stale value is gone although no handler of the object was in the cache.
    EXPECT_FALSE(markOf(plain));
}

TEST_F(MarkBuild, PassesOverARecordBelowTheRootWithoutIdOrClass) {
    NodeId node = create(top, classid::Node, named("n"));
    NodeId check = create(node, classid::Check, named("c", "marked"));
    // The record is written through the storage engine, since the object model gives each object
    // it creates an id and a class. It holds nothing but the parent id, which is enough to be
    // found below the root.
    mdb::SerializationCache& c = mdb::engine().serializationCache;
    // The cache is shared by the whole engine, so the content of an earlier record has to go
    // first.
    c.reset();
    c.add(mdb::PropertyNodeId(kParentId, dbcache::kRootId));
    mdb::beginTransaction();
    (void)mdb::storeSerialized(mdb::ObjectRef{});
    mdb::endTransaction(true);
    clearMarks(top);
    dbtest::LogCapture log;
    dbcache::buildMarkIndex(kActiveMark);
    const std::pair<std::string, int32_t> line{"Attempt to load object with no ID", 0};
    EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), line), log.lines.end());
    ASSERT_TRUE(markOf(check));
    // The odd record ends neither the build nor the list: the marked check is reached as before.
    EXPECT_TRUE(markOf(check)->flag);
    EXPECT_EQ(markOf(node)->next, check);
}

TEST_F(MarkBuild, RefusesAnUnknownMark) {
    try {
        // 51 is the number of a property that is no mark; the text gives its name, not the number.
        dbcache::buildMarkIndex(51);
        ADD_FAILURE() << "no error";
    } catch (const error::EFatal& x) {
        EXPECT_EQ(x.message(), "Unknown mark index: name");
    }
}

class RandomBuild : public MarkBuild, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(RandomBuild, EqualsTheListsKeptThroughTheChanges) {
    // Checks share the names they are marked with.
    dbtest::LogCapture quiet;
    // The seed fixes the sequence of numbers, so a failing run can be repeated by its parameter.
    std::mt19937 random(GetParam());
    std::vector<NodeId> domains{top}, nodes, checks;
    std::set<NodeId> marked;
    // Needs a list that is not empty. Domains holds top from the start and never shrinks; for the
    // other two, the cases below test first.
    auto pick = [&](const std::vector<NodeId>& from) { return from[random() % from.size()]; };
    int created = 0;
    for (int step = 0; step < 150; ++step) {
        const std::string name = "o" + std::to_string(++created);
        // Eight equally likely values, of which nodes and new checks get two each, so the tree
        // grows faster than deletes thin it out.
        switch (random() % 8) {
            case 0:
                domains.push_back(create(pick(domains), classid::Domain, named(name)));
                break;
            case 1:
            case 2:
                nodes.push_back(create(pick(domains), classid::Node, named(name)));
                break;
            case 3:
            case 4:
                // This break leaves the switch: while there is no node yet, the step does nothing.
                if (nodes.empty()) break;
                {
                    const bool on = random() % 2 == 0;
                    NodeId c =
                        create(pick(nodes), classid::Check, named(name, on ? "marked" : "plain"));
                    checks.push_back(c);
                    if (on) marked.insert(c);
                }
                break;
            case 5:
                if (checks.empty()) break;
                {
                    NodeId c = pick(checks);
                    // The mark is turned round: a marked check becomes plain and a plain one
                    // marked.
                    const bool on = marked.count(c) == 0;
                    setComment(c, on ? "marked" : "plain");
                    if (on)
                        marked.insert(c);
                    else
                        marked.erase(c);
                }
                break;
            case 6:
                if (nodes.empty()) break;
                // Checks below the node move with it, so whole stretches change their place in the
                // list. Only nodes are moved, and only to domains, so no cycle can arise.
                moveTo(pick(nodes), pick(domains));
                break;
            case 7:
                if (checks.empty()) break;
                {
                    // The position is drawn instead of the id, because the entry must also be
                    // taken out of the vector. Nodes and domains are never deleted, so their lists
                    // need no such care.
                    const size_t at = random() % checks.size();
                    remove(checks[at]);
                    marked.erase(checks[at]);
                    checks.erase(checks.begin() + long(at));
                }
                break;
        }
    }
    std::set<NodeId> visited;
    // The kept list is the measure for the built one, so it has to be sound before it is compared.
    ASSERT_NO_THROW(dbcache::verifyMarkList(visited, dbcache::kRootId, kActiveMark));
    const std::map<NodeId, Membership> kept = memberships(top);
    // Ties the kept list to the test's own record of the marks. Otherwise two lists that both
    // lacked the same check would pass as equal.
    for (NodeId c : marked) EXPECT_TRUE(kept.at(c).flag) << text(c);
    clearMarks(top);
    dbcache::buildMarkIndex(kActiveMark);
    // The set was filled by the first verification and must be empty for the second.
    visited.clear();
    ASSERT_NO_THROW(dbcache::verifyMarkList(visited, dbcache::kRootId, kActiveMark));
    const std::map<NodeId, Membership> built = memberships(top);
    // No object is created or deleted between the two readings, so both cover the same ids and the
    // lookups below find each one.
    ASSERT_EQ(built.size(), kept.size());
    for (const auto& [id, membership] : kept) {
        const Membership& b = built.at(id);
        EXPECT_EQ(b.member, membership.member) << text(id);
        EXPECT_EQ(b.flag, membership.flag) << text(id);
        EXPECT_EQ(b.stretch, membership.stretch) << text(id);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomBuild, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
}  // namespace objtest
