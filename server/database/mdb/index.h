// The B+-tree indexes of the object database. Each index maps node ids to
// object references and lives in whole blocks of the block file: internal
// nodes ("RINT") and leaves ("LEAF"), every number big-endian.
//
//   internal node                      leaf
//   0        magic "RINT"              0        magic "LEAF"
//   4        nkeys                     4        left leaf (0 = none)
//   8        child 0                   8        right leaf (0 = none)
//   12+12i   key i (first, second)     12       nkeys
//   20+12i   child i+1                 16+16i   key i (first, second)
//                                      24+16i   value i (block, offset)
//
// A node holds at most (B-12)/12 keys, a leaf (B-16)/16 entries. The root is
// an internal node in a fixed block (marked 4); other nodes are marked 5 and
// leaves 6. All leaves lie at one depth and form a doubly linked chain in
// key order. Separator i equals the first key of the leftmost leaf below
// child i+1 when it was set; a search for a key equal to or greater than
// separator i goes to child i+1. Removal never merges: blocks go only when
// they become empty, and the tree never loses a level.
//
// Every block is read into a private buffer and written back through the
// open transaction. Only the bytes an operation changed are journalled: the
// result is the same block as a whole-block write.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "server/database/mdb/errors.h"
#include "server/database/mdb/format.h"
#include "server/database/mdb/object_ref.h"

namespace mdb {

class Engine;

inline bool keyGreater(NodeId a, NodeId b) { return a > b; }
inline bool keyLessOrEqual(NodeId a, NodeId b) { return a <= b; }

namespace index_layout {
constexpr uint32_t kNodeMagic = format::fourcc("RINT");
constexpr uint32_t kLeafMagic = format::fourcc("LEAF");
constexpr uint32_t kNodeKeysAt = 4;
constexpr uint32_t kNodeEntriesAt = 12;  // key 0
constexpr uint32_t kNodeStride = 12;
constexpr uint32_t kLeafLeftAt = 4;
constexpr uint32_t kLeafRightAt = 8;
constexpr uint32_t kLeafKeysAt = 12;
constexpr uint32_t kLeafEntriesAt = 16;
constexpr uint32_t kLeafStride = 16;
constexpr uint32_t childAt(uint32_t c) { return 8 + 12 * c; }
constexpr uint32_t nodeKeyAt(uint32_t i) { return 12 + 12 * i; }
constexpr uint32_t leafKeyAt(uint32_t i) { return 16 + 16 * i; }
constexpr uint32_t leafValueAt(uint32_t i) { return 24 + 16 * i; }
constexpr uint32_t nodeCapacity(uint32_t blockSize) { return (blockSize - 12) / 12; }
constexpr uint32_t leafCapacity(uint32_t blockSize) { return (blockSize - 16) / 16; }
}  // namespace index_layout

// Allocation marks of index blocks.
constexpr uint8_t kMarkFree = 0;
constexpr uint8_t kMarkIndexRoot = 4;
constexpr uint8_t kMarkIndexNode = 5;
constexpr uint8_t kMarkIndexLeaf = 6;

constexpr uint32_t kIndexCount = 6;
constexpr uint32_t kNoBlock = 0xFFFFFFFF;

// Where index blocks come from: the block allocator, or a stand-in in tests.
class IndexBlockSource {
  public:
    virtual ~IndexBlockSource() = default;
    // A free block, preferably at or after near, not freed in the open
    // transaction; the caller sets its mark.
    virtual uint32_t allocateFreshBlock(uint32_t near) = 0;
    virtual uint8_t blockMark(uint32_t n) = 0;
    // Inside the caller's transaction.
    virtual void setBlockMark(uint32_t n, uint8_t mark) = 0;
    // One past the last block that can carry a mark.
    virtual uint32_t blockLimit() = 0;
};

// The engine's block allocator as the source of index blocks.
class AllocatorBlockSource final : public IndexBlockSource {
  public:
    explicit AllocatorBlockSource(Engine& engine) : engine_(engine) {}
    uint32_t allocateFreshBlock(uint32_t near) override;
    uint8_t blockMark(uint32_t n) override;
    void setBlockMark(uint32_t n, uint8_t mark) override;
    uint32_t blockLimit() override;

  private:
    Engine& engine_;
};

// A block number and a private copy of the block. Changes made through
// set32/moveBytes/clear are remembered and journalled by write().
struct BlockHandle {
    uint32_t block = kNoBlock;
    std::unique_ptr<uint8_t[]> data;
    static constexpr uint32_t kHeadBytes = 16;
    bool headDirty = false;
    uint32_t dirtyFrom = UINT32_MAX;
    uint32_t dirtyTo = 0;

    explicit operator bool() const { return data != nullptr; }
    uint32_t get32(uint32_t at) const { return format::get32(data.get() + at); }
    void set32(uint32_t at, uint32_t v);
    void moveBytes(uint32_t to, uint32_t from, uint32_t length);
    void copyIn(uint32_t to, const uint8_t* from, uint32_t length);
    void clear(uint32_t blockSize);
    void touch(uint32_t from, uint32_t to);
    void reset() {
        block = kNoBlock;
        data.reset();
        headDirty = false;
        dirtyFrom = UINT32_MAX;
        dirtyTo = 0;
    }
};

struct LeafPosition {
    BlockHandle leaf;
    uint32_t index = 0;
};

struct PathElement {
    BlockHandle node;
    uint32_t position = 0;
};

// From the root (first) to the parent of the leaf reached (last). Operations
// that work "on the path without its bottom" take a depth: the number of
// elements from the root that they may see.
struct SearchPath {
    std::vector<PathElement> elements;
    size_t size() const { return elements.size(); }
    bool empty() const { return elements.empty(); }
    PathElement& bottom() { return elements.back(); }
    // Under trace bit 1: one line per level.
    void dump() const;
};

// Searches inside one block (n > 0 entries).
uint32_t leafFindAny(const uint8_t* block, NodeId k);
uint32_t nodeFindAny(const uint8_t* block, NodeId k);
uint32_t leafLowerBound(const uint8_t* block, NodeId k);
uint32_t nodeLowerBound(const uint8_t* block, NodeId k);
uint32_t leafUpperBound(const uint8_t* block, NodeId k);

void checkInternalMagic(const uint8_t* block);
void checkLeafMagic(const uint8_t* block);
std::string dumpLeaf(const uint8_t* block);
std::string dumpNode(const uint8_t* block);

inline NodeId leafKey(const uint8_t* b, uint32_t i) {
    return {format::get32(b + index_layout::leafKeyAt(i)),
            format::get32(b + index_layout::leafKeyAt(i) + 4)};
}
inline ObjectRef leafValue(const uint8_t* b, uint32_t i) {
    return {format::get32(b + index_layout::leafValueAt(i)),
            format::get32(b + index_layout::leafValueAt(i) + 4)};
}
inline NodeId nodeKey(const uint8_t* b, uint32_t i) {
    return {format::get32(b + index_layout::nodeKeyAt(i)),
            format::get32(b + index_layout::nodeKeyAt(i) + 4)};
}
inline uint32_t nodeChild(const uint8_t* b, uint32_t c) {
    return format::get32(b + index_layout::childAt(c));
}
inline uint32_t blockKeys(const uint8_t* b, bool leaf) {
    return format::get32(b + (leaf ? index_layout::kLeafKeysAt : index_layout::kNodeKeysAt));
}
inline bool isLeaf(const uint8_t* b) { return format::get32(b) == index_layout::kLeafMagic; }
inline bool isNode(const uint8_t* b) { return format::get32(b) == index_layout::kNodeMagic; }

class IndexStore;

// The entries of one key in a non-unique index, in insertion order.
class IndexIterator {
  public:
    IndexIterator(IndexStore& store, LeafPosition position, NodeId key)
        : store_(&store), pos_(std::move(position)), key_(key) {}
    bool onEntry() const;
    NodeId key() const { return leafKey(pos_.leaf.data.get(), pos_.index); }
    ObjectRef value() const { return leafValue(pos_.leaf.data.get(), pos_.index); }
    IndexIterator& operator++();
    LeafPosition& position() { return pos_; }

  private:
    IndexStore* store_;
    LeafPosition pos_;
    NodeId key_;
};

// All entries of an index in key order; without a buffer it is at the end.
class FullIndexIterator {
  public:
    FullIndexIterator(IndexStore& store, LeafPosition position)
        : store_(&store), pos_(std::move(position)) {}
    bool atEnd() const { return !pos_.leaf; }
    NodeId key() const { return leafKey(pos_.leaf.data.get(), pos_.index); }
    ObjectRef value() const { return leafValue(pos_.leaf.data.get(), pos_.index); }
    FullIndexIterator& operator++();
    // Moves to the next entry; false at the end.
    bool next() {
        ++*this;
        return !atEnd();
    }

  private:
    IndexStore* store_;
    LeafPosition pos_;
};

// The entries of the properties 0, 2, 59, 502, 3800 and 3901 of a record, in
// that order (null where the record has none).
constexpr uint32_t kIndexedProperties = 6;
using IndexedEntries = std::array<const uint8_t*, kIndexedProperties>;
IndexedEntries scanIndexedProperties(const uint8_t* record);

// The bytes of the record stored at a reference (for the rebuild).
using RecordLoader = std::function<std::vector<uint8_t>(ObjectRef)>;

// The six indexes of one engine.
class IndexStore {
  public:
    IndexStore(Engine& engine, IndexBlockSource& blocks);

    Engine& engine() { return engine_; }
    IndexBlockSource& blocks() { return blocks_; }
    uint32_t blockSize() const;

    // --- blocks -----------------------------------------------------------
    BlockHandle readBlock(uint32_t n);
    void writeBlock(BlockHandle& h);
    BlockHandle newIndexNode(uint32_t near);
    BlockHandle newIndexLeaf(uint32_t near);
    void freeIndexBlock(BlockHandle& h);

    // --- walks from a root --------------------------------------------------
    LeafPosition findExact(uint32_t root, NodeId k);
    LeafPosition findExactWithPath(uint32_t root, NodeId k, SearchPath& path);
    LeafPosition descendUniqueInsert(uint32_t root, NodeId k, SearchPath& path);
    LeafPosition descendUnique(uint32_t root, NodeId k, SearchPath& path);
    LeafPosition descendFirst(uint32_t root, NodeId k, SearchPath& path);
    LeafPosition descendLast(uint32_t root, NodeId k, SearchPath& path);
    BlockHandle rightNeighbour(SearchPath& path) { return rightNeighbour(path, path.size()); }
    BlockHandle leftNeighbour(SearchPath& path) { return leftNeighbour(path, path.size()); }

    // --- changes ------------------------------------------------------------
    void leafInsertSimple(BlockHandle& leaf, NodeId k, ObjectRef v);
    void nodeInsertAt(PathElement& e, NodeId k, uint32_t child);
    void leafInsert(SearchPath& path, BlockHandle& leaf, NodeId k, ObjectRef v) {
        leafInsertSplit(path, leaf, k, v, true);
    }
    void leafInsertNonUnique(SearchPath& path, BlockHandle& leaf, NodeId k, ObjectRef v) {
        leafInsertSplit(path, leaf, k, v, false);
    }
    void insertInParent(SearchPath& path, NodeId k, uint32_t child) {
        insertInParent(path, path.size(), k, child, true);
    }
    void insertInParentNonUnique(SearchPath& path, NodeId k, uint32_t child) {
        insertInParent(path, path.size(), k, child, false);
    }
    void leafRemove(LeafPosition& pos, SearchPath& path);
    void removeChild(uint32_t block, SearchPath& path) { removeChild(block, path, path.size()); }
    void renameKey(SearchPath& path, NodeId k) { renameKey(path, path.size(), k); }
    void linkToRight(SearchPath& path);
    void advanceBottom(SearchPath& path) { advanceBottom(path, path.size()); }

    // --- index set ----------------------------------------------------------
    static bool isUnique(uint32_t i) { return i == 0; }
    uint32_t root(uint32_t i) const { return roots_[i]; }
    void setRoot(uint32_t i, uint32_t block) { roots_[i] = block; }
    void initIndexes();
    bool initOptionalIndex(uint32_t i);
    bool ensureIndexRoot(uint32_t block);
    void dropIndex(uint32_t i, bool recursive);
    void dropIndexTree(uint32_t block);
    bool indexHasAliasing(uint32_t i);
    // Writes root i into the header (through the journal): the index is
    // complete.
    void publishIndexRoot(uint32_t i);
    // Frees index blocks that no root in the header or in memory reaches
    // (what an interrupted build left behind); the number freed.
    uint32_t freeUnreachableIndexBlocks();

    void updateIndexes(const ObjectImage& before, const ObjectImage& after);
    void updateActiveParentIndex(const IndexedEntries& before, const IndexedEntries& after,
                                 ObjectRef r, ObjectRef s);
    void updateNonUniqueIndex(const uint8_t* before, const uint8_t* after, ObjectRef r, ObjectRef s,
                              uint32_t x);
    void reindexObject(ObjectRef ref, uint32_t t, const RecordLoader& load);
    void reindexTree(ObjectRef ref, uint32_t t, const RecordLoader& load);
    // Builds index t from the object tree below rootObject, then publishes
    // its root.
    void rebuildIndex(uint32_t t, ObjectRef rootObject, const RecordLoader& load);
    // The records as they are stored.
    RecordLoader storedRecords();
    // Every stored or deleted record keeps the indexes in step from now on.
    void attach();

    // --- operations ---------------------------------------------------------
    void uniquePut(uint32_t i, NodeId k, ObjectRef r, bool update);
    void uniqueErase(uint32_t i, NodeId k);
    ObjectRef uniqueLookup(uint32_t i, NodeId k);
    FullIndexIterator uniqueFindAfter(uint32_t i, NodeId k);
    IndexIterator findNonUnique(uint32_t i, NodeId k);
    void nonUniqueInsert(uint32_t i, NodeId k, ObjectRef r);
    void nonUniqueUpdate(uint32_t i, NodeId k, ObjectRef oldRef, ObjectRef newRef);
    void nonUniqueErase(uint32_t i, NodeId k, ObjectRef r);
    FullIndexIterator beginFullIndex(uint32_t i);
    LeafPosition firstNonEmptyLeaf(uint32_t block);

    // The metric group "index".
    uint64_t uniqDirectSearches() const { return uniqDirect_; }
    uint64_t uniqGenericSearches() const { return uniqGeneric_; }

    // The fast lookup used outside a transaction: reads the cached blocks in
    // place.
    bool lookupCommitted(uint32_t root, NodeId k, ObjectRef& out);

  private:
    enum class Walk { exact, uniqueInsert, unique, first, last };
    LeafPosition walk(uint32_t block, NodeId k, SearchPath* path, Walk how);
    LeafPosition firstLeaf(BlockHandle& node, SearchPath& path);
    BlockHandle rightNeighbour(SearchPath& path, size_t depth);
    BlockHandle leftNeighbour(SearchPath& path, size_t depth);
    void leafInsertSplit(SearchPath& path, BlockHandle& leaf, NodeId k, ObjectRef v, bool unique);
    void insertInParent(SearchPath& path, size_t depth, NodeId k, uint32_t child, bool unique);
    void removeChild(uint32_t block, SearchPath& path, size_t depth);
    void renameKey(SearchPath& path, size_t depth, NodeId k);
    void advanceBottom(SearchPath& path, size_t depth);
    void checkKnown(uint32_t i, const char* message);
    void collectTree(uint32_t block, std::unordered_set<uint32_t>& into);
    void writeHeader();

    Engine& engine_;
    IndexBlockSource& blocks_;
    std::array<uint32_t, kIndexCount> roots_{};
    uint64_t uniqDirect_ = 0;
    uint64_t uniqGeneric_ = 0;
};

// The process's index set: the six indexes of the process's engine
// (engine()), on its block allocator.
IndexStore& indexStore();

// The index set and its operations in the engine's own vocabulary, on the
// process's index set. initIndexes also brings the indexes into step with
// every record stored or deleted from then on; reindexObject and
// reindexTree read the records as they are stored, and reindexTree, the
// rebuild from the root object, publishes the index's root in the header
// when it is through.
void initIndexes();
bool initOptionalIndex(uint32_t i);
bool ensureIndexRoot(uint32_t block);
void dropIndex(uint32_t i, bool recursive);
void dropIndexTree(uint32_t block);
bool indexHasAliasing(uint32_t i);
void updateIndexes(const ObjectImage& before, const ObjectImage& after);
void updateActiveParentIndex(const IndexedEntries& before, const IndexedEntries& after, ObjectRef r,
                             ObjectRef s);
void updateNonUniqueIndex(const uint8_t* before, const uint8_t* after, ObjectRef r, ObjectRef s,
                          uint32_t x);
void reindexObject(ObjectRef ref, uint32_t t);
void reindexTree(ObjectRef ref, uint32_t t);

void uniquePut(uint32_t i, NodeId k, ObjectRef r, bool update);
void uniqueErase(uint32_t i, NodeId k);
ObjectRef uniqueLookup(uint32_t i, NodeId k);
FullIndexIterator uniqueFindAfter(uint32_t i, NodeId k);
IndexIterator findNonUnique(uint32_t i, NodeId k);
void nonUniqueInsert(uint32_t i, NodeId k, ObjectRef r);
void nonUniqueUpdate(uint32_t i, NodeId k, ObjectRef oldRef, ObjectRef newRef);
void nonUniqueErase(uint32_t i, NodeId k, ObjectRef r);
FullIndexIterator beginFullIndex(uint32_t i);
LeafPosition firstNonEmptyLeaf(uint32_t block);

}  // namespace mdb
