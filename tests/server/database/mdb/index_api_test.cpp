// The index set of the process: the operations in the engine's vocabulary
// act on the process's engine, and from the set-up on every stored or
// deleted record keeps the indexes in step. (The process has one engine:
// this is the only test that opens it.)
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "server/database/mdb/index.h"
#include "server/database/mdb/object.h"
#include "server/database/mdb/property.h"
#include "server/database/mdb/serialization_cache.h"
#include "server/database/mdb/storage.h"
#include "tests/server/database/mdb/test_db.h"

namespace mdbtest {
namespace {

using namespace mdb;

ObjectRef save(NodeId id, NodeId parent, bool active) {
    SerializationCache& c = engine().serializationCache;
    c.reset();
    PropertyNodeId(0, id).serialize(c);
    PropertyNodeId(2, parent).serialize(c);
    PropertyBool(502, active).serialize(c);
    return storeSerialized(ObjectRef{});
}

std::multiset<std::pair<NodeId, ObjectRef>> entries(uint32_t i) {
    std::multiset<std::pair<NodeId, ObjectRef>> s;
    for (FullIndexIterator it = beginFullIndex(i); !it.atEnd(); ++it)
        s.insert({it.key(), it.value()});
    return s;
}

TEST(ProcessIndexes, TheSetUpKeepsThemInStepAndARebuildFindsTheSame) {
    TempDir dir;
    DbShape shape;
    shape.journalBlocks = 64;
    const std::string path = dir.file("main.odb");
    createDatabaseFiles(path, shape);
    openBlockFile(path);
    readHeader(nullptr);
    initStorage();
    EXPECT_EQ(blockOffset(3), 3u * shape.blockSize);
    EXPECT_EQ(blockOfOffset(3u * shape.blockSize + 17), 3u);
    // The table of the two required roots, as the creation tool writes it.
    uint32_t first = engine().file.dataStart();
    beginTransaction();
    setIndexCount(2);
    uint32_t d = engine().file.descriptorLength();
    format::put32(engine().file.header() + format::indexRootAt(d, 0), first);
    format::put32(engine().file.header() + format::indexRootAt(d, 1), first + 1);
    engine().journalHeader();
    endTransaction(false);

    initIndexes();
    for (uint32_t i = 2; i < 6; ++i) EXPECT_TRUE(initOptionalIndex(i)) << i;
    ObjectRef root = save({0, 1}, {0, 0}, true);
    ObjectRef on = save({0, 2}, {0, 1}, true);
    ObjectRef off = save({0, 3}, {0, 1}, false);
    EXPECT_EQ(uniqueLookup(0, {0, 3}), off);
    std::multiset<std::pair<NodeId, ObjectRef>> active{{{0, 0}, root}, {{0, 1}, on}};
    EXPECT_EQ(entries(2), active);
    std::set<ObjectRef> children;
    for (IndexIterator it = findNonUnique(1, {0, 1}); it.onEntry(); ++it)
        children.insert(it.value());
    EXPECT_EQ(children, (std::set<ObjectRef>{on, off}));

    deleteObject(off, true);
    EXPECT_THROW(uniqueLookup(0, {0, 3}), error_nomatch);

    dropIndex(2, true);
    EXPECT_TRUE(initOptionalIndex(2));
    EXPECT_TRUE(entries(2).empty());
    EXPECT_EQ(engine().file.indexRoot(2), 0u);
    reindexTree(root, 2);
    EXPECT_EQ(entries(2), active);
    EXPECT_EQ(engine().file.indexRoot(2), indexStore().root(2));
}

}  // namespace
}  // namespace mdbtest
