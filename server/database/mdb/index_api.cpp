// The process's index set and the index operations on it.
#include "server/database/mdb/index.h"
#include "server/database/mdb/storage.h"

namespace mdb {

namespace {
// Keeps one index store for the whole process and passes the module's free functions on to it.
// Most calls go straight through. The rebuild functions also supply storedRecords(), so that
// objects are read from the database itself. initIndexes() has to run before the other operations,
// because it loads the roots from which the trees are descended. The block source stands ahead of
// the store because members are constructed in the order of their declaration, and the store's
// constructor takes it.
struct ProcessIndexes {
    ProcessIndexes() : blocks(engine()), store(engine(), blocks) {}
    AllocatorBlockSource blocks;
    IndexStore store;
};
}  // namespace

IndexStore& indexStore() {
    // Constructed at the first call, so engine() is first asked for then and not during static
    // initialization.
    static ProcessIndexes indexes;
    return indexes.store;
}

void initIndexes() {
    indexStore().initIndexes();
    // Attached last: updateIndexes descends from the roots that the line above loads. If loading
    // raises, the engine is left without the hook.
    indexStore().attach();
}
bool initOptionalIndex(uint32_t i) { return indexStore().initOptionalIndex(i); }
bool ensureIndexRoot(uint32_t block) { return indexStore().ensureIndexRoot(block); }
void dropIndex(uint32_t i, bool recursive) { indexStore().dropIndex(i, recursive); }
void dropIndexTree(uint32_t block) { indexStore().dropIndexTree(block); }
bool indexHasAliasing(uint32_t i) { return indexStore().indexHasAliasing(i); }
void updateIndexes(const ObjectImage& before, const ObjectImage& after) {
    indexStore().updateIndexes(before, after);
}
void updateActiveParentIndex(const IndexedEntries& before, const IndexedEntries& after, ObjectRef r,
                             ObjectRef s) {
    indexStore().updateActiveParentIndex(before, after, r, s);
}
void updateNonUniqueIndex(const uint8_t* before, const uint8_t* after, ObjectRef r, ObjectRef s,
                          uint32_t x) {
    indexStore().updateNonUniqueIndex(before, after, r, s, x);
}
void reindexObject(ObjectRef ref, uint32_t t) {
    // Adds the entry of this one object and leaves the root in the header as it is, unlike
    // reindexTree below.
    indexStore().reindexObject(ref, t, indexStore().storedRecords());
}
// The set-up rebuilds from the root object: when the walk is through, the
// build is complete and its root goes into the header.
void reindexTree(ObjectRef ref, uint32_t t) {
    indexStore().rebuildIndex(t, ref, indexStore().storedRecords());
}

void uniquePut(uint32_t i, NodeId k, ObjectRef r, bool update) {
    indexStore().uniquePut(i, k, r, update);
}
void uniqueErase(uint32_t i, NodeId k) { indexStore().uniqueErase(i, k); }
ObjectRef uniqueLookup(uint32_t i, NodeId k) { return indexStore().uniqueLookup(i, k); }
FullIndexIterator uniqueFindAfter(uint32_t i, NodeId k) {
    return indexStore().uniqueFindAfter(i, k);
}
IndexIterator findNonUnique(uint32_t i, NodeId k) { return indexStore().findNonUnique(i, k); }
void nonUniqueInsert(uint32_t i, NodeId k, ObjectRef r) { indexStore().nonUniqueInsert(i, k, r); }
void nonUniqueUpdate(uint32_t i, NodeId k, ObjectRef oldRef, ObjectRef newRef) {
    indexStore().nonUniqueUpdate(i, k, oldRef, newRef);
}
void nonUniqueErase(uint32_t i, NodeId k, ObjectRef r) { indexStore().nonUniqueErase(i, k, r); }
FullIndexIterator beginFullIndex(uint32_t i) { return indexStore().beginFullIndex(i); }
LeafPosition firstNonEmptyLeaf(uint32_t block) { return indexStore().firstNonEmptyLeaf(block); }

}  // namespace mdb
