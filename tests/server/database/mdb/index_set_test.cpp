// The index set on the real allocator and object records: set-up, drop in
// place, maintenance by every store and delete, and the rebuild from the
// object tree, also after a build that never finished.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "server/database/mdb/index.h"
#include "server/database/mdb/object.h"
#include "server/database/mdb/property.h"
#include "server/database/mdb/serialization_cache.h"
#include "tests/server/database/mdb/sim_db.h"

namespace mdbtest {
namespace {

using namespace mdb;

DbShape shape() {
    DbShape s;
    s.journalBlocks = 256;
    return s;
}

struct Obj {
    NodeId id;
    NodeId parent;
    bool active = true;
    std::optional<NodeId> inherits, master, alert;
};

struct IndexSetTest : ::testing::Test {
    IndexSetTest() : db(shape()) { start(true); }

    // Opens the engine; a fresh database gets its table of two roots first.
    void start(bool fresh) {
        e = &db.open();
        blocks = std::make_unique<AllocatorBlockSource>(*e);
        store = std::make_unique<IndexStore>(*e, *blocks);
        if (fresh) {
            uint32_t first = e->file.dataStart();
            e->transactions.beginTransaction();
            e->file.setIndexCount(2);
            uint32_t d = e->file.descriptorLength();
            format::put32(e->file.header() + format::indexRootAt(d, 0), first);
            format::put32(e->file.header() + format::indexRootAt(d, 1), first + 1);
            e->transactions.journalWrite(e->file.header(), format::kHeaderSize, 0);
            e->transactions.endTransaction(false);
        }
        store->initIndexes();
        for (uint32_t i = 2; i < 6; ++i) built[i] = store->initOptionalIndex(i);
        store->attach();
    }
    void restart() {
        store.reset();
        db.close();
        start(false);
    }

    ObjectRef save(const Obj& o, ObjectRef at = {}) {
        SerializationCache& c = e->serializationCache;
        c.reset();
        PropertyNodeId(0, o.id).serialize(c);
        PropertyNodeId(2, o.parent).serialize(c);
        PropertyBool(502, o.active).serialize(c);
        if (o.inherits) PropertyNodeId(59, *o.inherits).serialize(c);
        if (o.master) PropertyNodeId(3800, *o.master).serialize(c);
        if (o.alert) PropertyNodeId(3901, *o.alert).serialize(c);
        return storeSerialized(at, *e);
    }

    std::multiset<std::pair<NodeId, ObjectRef>> entries(uint32_t i) {
        std::multiset<std::pair<NodeId, ObjectRef>> s;
        for (FullIndexIterator it = store->beginFullIndex(i); !it.atEnd(); ++it)
            s.insert({it.key(), it.value()});
        return s;
    }
    size_t indexBlocks() {
        size_t n = 0;
        for (uint32_t b = 0; b < blocks->blockLimit(); ++b) {
            uint8_t m = blocks->blockMark(b);
            n += m == kMarkIndexRoot || m == kMarkIndexNode || m == kMarkIndexLeaf;
        }
        return n;
    }

    // A random tree below 0.1 with changes and deletions of leaf objects.
    void grow(int steps, uint32_t seed) {
        std::mt19937 rng(seed);
        Obj root{{0, 1}, {0, 0}, true, std::nullopt, std::nullopt, std::nullopt};
        refs[root.id] = save(root);
        objs[root.id] = root;
        uint32_t next = 2;
        auto pick = [&] {
            auto it = objs.begin();
            std::advance(it, rng() % objs.size());
            return it->first;
        };
        auto maybe = [&]() -> std::optional<NodeId> {
            if (rng() % 3) return std::nullopt;
            return NodeId{0, uint32_t(1 + rng() % 20)};
        };
        for (int s = 0; s < steps; ++s) {
            int op = int(rng() % 10);
            if (op < 6 || objs.size() < 5) {
                Obj o{{0, next++}, pick(), rng() % 4 != 0, maybe(), maybe(), maybe()};
                refs[o.id] = save(o);
                objs[o.id] = o;
            } else if (op < 9) {
                NodeId id = pick();
                Obj& o = objs[id];
                o.active = rng() % 2;
                o.inherits = maybe();
                if (rng() % 2) o.alert = maybe();
                refs[id] = save(o, refs[id]);
            } else {
                NodeId id = pick();
                bool hasChildren = false;
                for (auto& [k, o] : objs) hasChildren |= o.parent == id && k != id;
                if (id == NodeId{0, 1} || hasChildren) continue;
                deleteObject(refs[id], true, *e);
                refs.erase(id);
                objs.erase(id);
            }
        }
    }

    SimDb db;
    Engine* e = nullptr;
    std::unique_ptr<AllocatorBlockSource> blocks;
    std::unique_ptr<IndexStore> store;
    bool built[6] = {};
    std::map<NodeId, Obj> objs;
    std::map<NodeId, ObjectRef> refs;
};

TEST_F(IndexSetTest, SetUpCreatesEveryIndexOnceAndRefusesGaps) {
    EXPECT_EQ(e->file.indexCount(), 6u);
    for (uint32_t i = 2; i < 6; ++i) EXPECT_TRUE(built[i]);
    for (uint32_t i = 2; i < 6; ++i) store->publishIndexRoot(i);
    restart();
    for (uint32_t i = 2; i < 6; ++i) EXPECT_FALSE(built[i]) << i;
    EXPECT_EQ(blocks->blockMark(store->root(3)), kMarkIndexRoot);
    EXPECT_FALSE(store->ensureIndexRoot(store->root(0)));
    try {
        store->initOptionalIndex(6);
        ADD_FAILURE();
    } catch (const error_internal& x) {
        EXPECT_EQ(x.message(), "Attempt to initialize sparse index array");
    }
}

TEST_F(IndexSetTest, MaintenanceFollowsEveryStoreAndDelete) {
    for (uint32_t i = 2; i < 6; ++i) store->publishIndexRoot(i);
    grow(400, 5);
    // What every index must hold, from the objects themselves.
    std::multiset<std::pair<NodeId, ObjectRef>> want[6];
    for (auto& [id, o] : objs) {
        ObjectRef r = refs[id];
        want[0].insert({id, r});
        want[1].insert({o.parent, r});
        if (o.active) want[2].insert({o.parent, r});
        if (o.inherits) want[3].insert({*o.inherits, r});
        if (o.master) want[4].insert({*o.master, r});
        if (o.alert) want[5].insert({*o.alert, r});
    }
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(entries(i), want[i]) << "index " << i;
    for (auto& [id, r] : refs) EXPECT_EQ(store->uniqueLookup(0, id), r);
}

TEST_F(IndexSetTest, ARebuildEqualsTheMaintainedIndexes) {
    for (uint32_t i = 2; i < 6; ++i) store->publishIndexRoot(i);
    grow(400, 9);
    ObjectRef root = store->uniqueLookup(0, {0, 1});
    for (uint32_t t = 2; t < 6; ++t) {
        auto maintained = entries(t);
        uint32_t before = indexBlocks();
        store->dropIndex(t, true);
        // The slot stays, with root 0; the count and the others' numbers too.
        EXPECT_EQ(e->file.indexCount(), 6u);
        EXPECT_EQ(e->file.indexRoot(t), 0u);
        EXPECT_LT(indexBlocks(), before);
        EXPECT_TRUE(store->initOptionalIndex(t));
        store->rebuildIndex(t, root, store->storedRecords());
        EXPECT_NE(e->file.indexRoot(t), 0u);
        EXPECT_EQ(entries(t), maintained) << "index " << t;
    }
}

TEST_F(IndexSetTest, AnInterruptedBuildIsStartedAgainWithoutLeakingBlocks) {
    for (uint32_t i = 2; i < 6; ++i) store->publishIndexRoot(i);
    grow(300, 3);
    auto maintained = entries(2);
    size_t whole = indexBlocks();
    store->dropIndex(2, true);
    ASSERT_TRUE(store->initOptionalIndex(2));
    // Half a build: entries in a tree the header does not name.
    ObjectRef root = store->uniqueLookup(0, {0, 1});
    int n = 0;
    for (auto& [id, r] : refs)
        if (n++ < 150) store->reindexObject(r, 2, store->storedRecords());
    EXPECT_GT(indexBlocks(), whole - 3);
    e->journal.checkpoint();
    restart();
    EXPECT_TRUE(built[2]);
    EXPECT_EQ(e->file.indexRoot(2), 0u);
    store->rebuildIndex(2, root, store->storedRecords());
    EXPECT_EQ(entries(2), maintained);
    EXPECT_EQ(indexBlocks(), whole);  // the leftovers were freed, nothing more
    restart();
    EXPECT_FALSE(built[2]);
    EXPECT_EQ(entries(2), maintained);
}

TEST_F(IndexSetTest, AliasingAndDropErrors) {
    for (uint32_t i = 2; i < 6; ++i) store->publishIndexRoot(i);
    EXPECT_FALSE(store->indexHasAliasing(2));  // empty
    grow(100, 1);
    EXPECT_FALSE(store->indexHasAliasing(1));
    // A root whose child 0 the map gives to something else.
    uint32_t child = nodeChild(store->readBlock(store->root(1)).data.get(), 0);
    e->transactions.beginTransaction();
    blocks->setBlockMark(child, 7);
    e->transactions.endTransaction(false);
    EXPECT_TRUE(store->indexHasAliasing(1));
    try {
        store->dropIndex(6, true);
        ADD_FAILURE();
    } catch (const error_internal& x) {
        EXPECT_EQ(x.message(), "Index not known - cannot drop");
    }
    try {
        store->reindexObject(store->uniqueLookup(0, {0, 1}), 1, store->storedRecords());
        ADD_FAILURE();
    } catch (const error_internal& x) {
        EXPECT_EQ(x.message(), "Cannot reconstruct index 1");
    }
}

}  // namespace
}  // namespace mdbtest
