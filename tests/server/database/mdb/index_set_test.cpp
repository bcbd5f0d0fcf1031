// The index set on the real allocator and object records: set-up, drop in
// place, maintenance by every store and delete, and the rebuild from the
// object tree, also after a build that never finished.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "server/database/mdb/index.h"
#include "server/database/mdb/object.h"
#include "server/database/mdb/property.h"
#include "server/database/mdb/serialization_cache.h"
#include "tests/param_names.h"
#include "tests/server/database/mdb/sim_db.h"

namespace mdbtest {
namespace {

using namespace mdb;

DbShape shape() {
    DbShape s;
    s.journalBlocks = 256;
    return s;
}

// An optional left empty is not written to the record at all, so the object has no entry in the
// matching index: inherits feeds index 3, master 4 and alert 5.
struct Obj {
    NodeId id;
    NodeId parent;
    bool active = true;
    std::optional<NodeId> inherits, master, alert;
};

// db is declared first and so destroyed last, after the block source and store that refer to its
// engine. built[i] is true when the last start found index i still to be built.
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
            e->journalHeader();
            e->transactions.endTransaction(false);
        }
        store->initIndexes();
        for (uint32_t i = 2; i < 6; ++i) built[i] = store->initOptionalIndex(i);
        // save and deleteObject hand over only the engine, so the store must be attached to it
        // before the first object is written, or the indexes would not follow.
        store->attach();
    }
    // The store goes before the engine closes; start then replaces it and the block source and
    // fills built anew.
    void restart() {
        store.reset();
        db.close();
        start(false);
    }

    // An empty at makes a new object, a known ref rewrites that one. Callers must keep the ref
    // returned, as it is what the index entries are compared with.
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

    // A multiset, so the order of refs under one key does not count in comparisons.
    std::multiset<std::pair<NodeId, ObjectRef>> entries(uint32_t i) {
        std::multiset<std::pair<NodeId, ObjectRef>> s;
        for (FullIndexIterator it = store->beginFullIndex(i); !it.atEnd(); ++it)
            s.insert({it.key(), it.value()});
        return s;
    }
    // Counts by mark and not by walking the trees, so blocks that no root reaches are counted as
    // well; this is what makes a leak visible.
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
        // The root names 0.0 as its parent, which is no object here; the deletions below spare it
        // because a rebuild starts from it.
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
            // One time in three there is a value. Only 20 targets are drawn from, so many objects
            // share a key, and a target need not exist.
            if (rng() % 3) return std::nullopt;
            return NodeId{0, uint32_t(1 + rng() % 20)};
        };
        for (int s = 0; s < steps; ++s) {
            // Of ten steps about six create, three change and one deletes; below five objects a
            // step always creates.
            int op = int(rng() % 10);
            if (op < 6 || objs.size() < 5) {
                // The initializers run left to right, so the draws come in a fixed order. The
                // parent is picked before o joins objs and cannot be o itself.
                Obj o{{0, next++}, pick(), rng() % 4 != 0, maybe(), maybe(), maybe()};
                refs[o.id] = save(o);
                objs[o.id] = o;
            } else if (op < 9) {
                NodeId id = pick();
                // The parent is left as it was, so changes cannot close a loop in the tree. The
                // flag, inherits and alert may appear, vanish or change, which adds, removes or
                // moves entries in indexes 2, 3 and 5.
                Obj& o = objs[id];
                o.active = rng() % 2;
                o.inherits = maybe();
                if (rng() % 2) o.alert = maybe();
                refs[id] = save(o, refs[id]);
            } else {
                // An object with children stays, otherwise they would be cut off from the root and
                // a rebuild could not reach them. The step is then simply spent.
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
    // Before this the roots of 2 to 5 are still 0 in the header, and a restart would ask for the
    // builds again.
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
    // grow keeps objs and refs apart from the indexes, so they serve as the reference. Index 2
    // holds those pairs of index 1 whose object is active.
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
    // The rebuild finds its way from this ref, so index 0 is asked before anything is dropped;
    // indexes 0 and 1 stay in place throughout.
    ObjectRef root = store->uniqueLookup(0, {0, 1});
    for (uint32_t t = 2; t < 6; ++t) {
        auto maintained = entries(t);
        uint32_t before = indexBlocks();
        store->dropIndex(t, true);
        // The slot stays, with root 0; the count and the others' numbers too.
        EXPECT_EQ(e->file.indexCount(), 6u);
        EXPECT_EQ(e->file.indexRoot(t), 0u);
        EXPECT_LT(indexBlocks(), before);
        // A slot with root 0 counts as an index to build, which initOptionalIndex reports by
        // returning true. rebuildIndex has to publish the new root itself, as the test expects it
        // to be set right afterwards.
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
    // refs is ordered by id, so this enters the first 150 objects. publishIndexRoot is not called,
    // so the header root remains 0, the state of a build cut halfway.
    for (auto& [id, r] : refs)
        if (n++ < 150) store->reindexObject(r, 2, store->storedRecords());
    EXPECT_GT(indexBlocks(), whole - 3);
    e->journal.checkpoint();
    restart();
    EXPECT_TRUE(built[2]);
    // A root still 0 marks the build as unfinished, however many entries went in. Starting over
    // must free the old blocks, or the count below would end above whole.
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
        // Index 1 is the parent index that a rebuild itself follows to the children, so it is
        // refused as a target.
        store->reindexObject(store->uniqueLookup(0, {0, 1}), 1, store->storedRecords());
        ADD_FAILURE();
    } catch (const error_internal& x) {
        EXPECT_EQ(x.message(), "Cannot reconstruct index 1");
    }
}

// Records written entry by entry, for the type codes the rebuild must check.
struct RawEntry {
    uint32_t number;
    uint32_t type;               // bits 0-27 code, 30 null, 31 inherited
    std::vector<uint8_t> value;  // padded to a multiple of 8 behind the header
    bool zeroLength = false;     // a damaged entry that claims 0 bytes
};

std::vector<uint8_t> nodeIdBytes(NodeId v) {
    std::vector<uint8_t> b(8);
    format::put32(b.data(), v.first);
    format::put32(b.data() + 4, v.second);
    return b;
}

// type can be given with flag bits on top of the code, such as 0x80000000 for inherited.
RawEntry nodeIdEntry(uint32_t number, NodeId v, uint32_t type = PropertyNodeId::kCode) {
    return {number, type, nodeIdBytes(v)};
}
RawEntry boolEntry(uint32_t number, bool v, uint32_t type = PropertyBool::kCode) {
    return {number, type, {uint8_t(v)}};
}
RawEntry nullEntry(uint32_t number, uint32_t code) { return {number, code | 0x40000000, {}}; }

// An 8-byte node id takes 24 bytes and a flag 16, header included; a null entry is the 12-byte
// header alone. The total in the first four bytes is known only at the end.
std::vector<uint8_t> rawRecord(const std::vector<RawEntry>& entries) {
    std::vector<uint8_t> r(4);
    for (const RawEntry& e : entries) {
        size_t at = r.size();
        size_t length = 12 + (e.value.empty() ? 0 : paddedLength(uint32_t(e.value.size()), 12));
        r.resize(at + length);
        format::put32(r.data() + at, e.number);
        // zeroLength changes only the length written; the bytes of the entry are still there, so a
        // reader that steps by length would not move on.
        format::put32(r.data() + at + 4, e.zeroLength ? 0 : uint32_t(length));
        format::put32(r.data() + at + 8, e.type);
        std::copy(e.value.begin(), e.value.end(), r.begin() + long(at) + 12);
    }
    format::put32(r.data(), uint32_t(r.size()));
    return r;
}

enum class Outcome { entered, skipped, wrongType, needsRepair };

struct RebuildCase {
    const char* what;
    uint32_t index;
    std::vector<RawEntry> entries;
    Outcome outcome;
    std::string text;  // the key entered ("first.second") or the error's text
};

struct RebuildTypes : IndexSetTest, ::testing::WithParamInterface<RebuildCase> {};

TEST_P(RebuildTypes, ReadsEachPropertyAsItsTypeAndSkipsOnlyMissingOrNullOnes) {
    const RebuildCase& c = GetParam();
    // No such object is stored: the loader alone supplies its record, and the ref only has to
    // reappear as the entry's value and as 700:8 in error texts.
    const ObjectRef ref{700, 8};
    std::vector<uint8_t> record = rawRecord(c.entries);
    RecordLoader load = [&](ObjectRef r) {
        EXPECT_EQ(r, ref);
        return record;
    };
    std::string error;
    try {
        store->reindexObject(ref, c.index, load);
        // Returning without an error is right for both entered and skipped; the contents read
        // below tell the two apart.
        EXPECT_TRUE(c.outcome == Outcome::entered || c.outcome == Outcome::skipped) << c.what;
    } catch (const error_wrongtype& x) {
        EXPECT_EQ(c.outcome, Outcome::wrongType) << c.what;
        error = x.message();
    } catch (const error_need_repair& x) {
        EXPECT_EQ(c.outcome, Outcome::needsRepair) << c.what;
        error = x.message();
    }
    auto found = entries(c.index);
    if (c.outcome == Outcome::entered) {
        ASSERT_EQ(found.size(), 1u) << c.what;
        EXPECT_EQ(toString(found.begin()->first), c.text) << c.what;
        EXPECT_EQ(found.begin()->second, ref) << c.what;
    } else {
        // An error must leave the index as empty as a skip does.
        EXPECT_TRUE(found.empty()) << c.what;
    }
    if (c.outcome == Outcome::wrongType || c.outcome == Outcome::needsRepair) {
        EXPECT_EQ(error, c.text) << c.what;
    }
}

const NodeId kParent{0, 9};
const std::string kBadType = "Attempt to read badly typed property id ";

// Types are compared by bits 0 to 27, so inherited (bit 31) and bits 28 and 29 make no mismatch,
// while 256 + 4 = 260 does. The active flag is read before the parent: when it is false, a parent
// of the wrong type goes unnoticed.
INSTANTIATE_TEST_SUITE_P(
    Records, RebuildTypes,
    ::testing::Values(
        RebuildCase{"active, with a parent",
                    2,
                    {boolEntry(502, true), nodeIdEntry(2, kParent)},
                    Outcome::entered,
                    "0.9"},
        RebuildCase{
            "inactive", 2, {boolEntry(502, false), nodeIdEntry(2, kParent)}, Outcome::skipped, ""},
        RebuildCase{"no active flag", 2, {nodeIdEntry(2, kParent)}, Outcome::skipped, ""},
        RebuildCase{"active flag null",
                    2,
                    {nullEntry(502, PropertyBool::kCode), nodeIdEntry(2, kParent)},
                    Outcome::skipped,
                    ""},
        RebuildCase{
            "active flag inherited",
            2,
            {boolEntry(502, true, PropertyBool::kCode | 0x80000000), nodeIdEntry(2, kParent)},
            Outcome::entered,
            "0.9"},
        RebuildCase{"active flag of another type",
                    2,
                    {{502, 1, {0, 0, 0, 1}}, nodeIdEntry(2, kParent)},
                    Outcome::wrongType,
                    kBadType + "502 in object 700:8 had type ID 1, wanted 6"},
        RebuildCase{"inactive: the parent is not read",
                    2,
                    {boolEntry(502, false), {2, 1, {0, 0, 0, 9}}},
                    Outcome::skipped,
                    ""},
        RebuildCase{"parent of another type",
                    2,
                    {boolEntry(502, true), {2, 3, {'0', '.', '9', 0}}},
                    Outcome::wrongType,
                    kBadType + "2 in object 700:8 had type ID 3, wanted 4"},
        RebuildCase{"parent null",
                    2,
                    {boolEntry(502, true), nullEntry(2, PropertyNodeId::kCode)},
                    Outcome::skipped,
                    ""},
        RebuildCase{"no parent", 2, {boolEntry(502, true)}, Outcome::skipped, ""},
        RebuildCase{"the first of two active flags counts",
                    2,
                    {boolEntry(502, false), boolEntry(502, true), nodeIdEntry(2, kParent)},
                    Outcome::skipped,
                    ""},
        RebuildCase{"an entry of zero size",
                    2,
                    {{7, 1, {0, 0, 0, 0}, true}, boolEntry(502, true), nodeIdEntry(2, kParent)},
                    Outcome::needsRepair,
                    "Property of zero size in 700:8"},
        RebuildCase{"inherits", 3, {nodeIdEntry(59, {0, 4})}, Outcome::entered, "0.4"},
        RebuildCase{
            "inherits as a list of node ids",
            3,
            {{59, 256 + PropertyNodeId::kCode, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4}}},
            Outcome::wrongType,
            kBadType + "59 in object 700:8 had type ID 260, wanted 4"},
        RebuildCase{
            "master null", 4, {nullEntry(3800, PropertyNodeId::kCode)}, Outcome::skipped, ""},
        RebuildCase{"alert object, type bits 28 and 29 set",
                    5,
                    {nodeIdEntry(3901, {7, 1}, PropertyNodeId::kCode | 0x30000000)},
                    Outcome::entered,
                    "7.1"},
        RebuildCase{"no alert object", 5, {nodeIdEntry(59, {0, 4})}, Outcome::skipped, ""}),
    [](const ::testing::TestParamInfo<RebuildCase>& info) {
        // Test names allow no spaces or commas, which the labels contain.
        return testnames::fromLabel(info.param.what);
    });

TEST_F(IndexSetTest, ARebuildEndsAtAnObjectWhoseOwnIdIsWronglyTyped) {
    const ObjectRef ref{700, 8};
    // Only the object's own id, number 0, has a wrong type. Flag and parent are good, so index 2
    // accepts the object and the error comes when its children are looked for.
    std::vector<uint8_t> record =
        rawRecord({{0, 1, {0, 0, 0, 1}}, boolEntry(502, true), nodeIdEntry(2, kParent)});
    RecordLoader load = [&](ObjectRef) { return record; };
    try {
        store->reindexTree(ref, 2, load);
        ADD_FAILURE();
    } catch (const error_wrongtype& x) {
        EXPECT_EQ(x.message(), kBadType + "0 in object 700:8 had type ID 1, wanted 4");
    }
    // The object itself went in before its id was read for its children.
    EXPECT_EQ(entries(2).size(), 1u);
}

}  // namespace
}  // namespace mdbtest
