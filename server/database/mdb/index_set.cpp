// The set of six indexes: set-up at start, drop, the aliasing check, keeping
// every index in step with stored records, and the rebuild from the object
// tree.
//
// A slot whose root in the header is 0 has no usable tree (block 0 is the
// header, never a root): it was dropped, or its build never finished. Such a
// slot gets a fresh root in memory only; the header names it when the build
// is complete (publishIndexRoot), so an interrupted build is simply started
// again at the next start, after the blocks it left behind are freed.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "server/database/mdb/index.h"
#include "server/database/mdb/object.h"
#include "server/database/mdb/property.h"
#include "server/database/mdb/storage.h"
#include "server/database/mdb/trace.h"

namespace mdb {

using namespace index_layout;
using format::get32;
using format::put32;

namespace {
// Brings the index trees up from the roots in the file header, keeps them in step with stored
// objects and fills new ones from the object tree. initIndexes loads slots 0 and 1;
// initOptionalIndex prepares a further slot and returns true when its tree is empty, for
// rebuildIndex to fill and publish. In normal running the engine calls updateIndexes through the
// hook set by attach, with the object as it was and as it is. A property's place in this table is
// also its place in IndexedEntries, so the constants and subscripts further down depend on the
// order.
constexpr uint32_t kProperties[kIndexedProperties] = {0, 2, 59, 502, 3800, 3901};
}  // namespace

// Callers change the header bytes first and call this inside a transaction, so that the change is
// journaled with whatever else the transaction does.
void IndexStore::writeHeader() { engine_.journalHeader(); }

void IndexStore::initIndexes() {
    if (engine_.file.blockSize() == 0 || !engine_.file.header())
        throw error_internal("Index initialization attempted before MDB was initialized");
    if (engine_.file.indexCount() < 2)
        throw error_fubar("Meta database does not have the two required indexes defined");
    // Slots from 2 on stay 0 until initOptionalIndex gives them a root.
    roots_.fill(0);
    roots_[0] = engine_.file.indexRoot(0);
    roots_[1] = engine_.file.indexRoot(1);
    ensureIndexRoot(roots_[0]);
    ensureIndexRoot(roots_[1]);
    if (tracing(kTraceNotes)) trace("Node ID and Parent ID indexes are initialized");
}

// Returns true when the tree is new and empty and its entries have yet to be inserted, false when
// a root was already in place.
bool IndexStore::initOptionalIndex(uint32_t i) {
    if (engine_.file.blockSize() == 0 || !engine_.file.header())
        throw error_internal("Index initialization attempted before MDB was initialized");
    uint32_t n = engine_.file.indexCount();
    // Slots are added without gaps: with a count of 3, i = 3 extends the table and i = 4 raises.
    if (i > n || i >= kIndexCount) throw error_internal("Attempt to initialize sparse index array");
    uint8_t* h = engine_.file.header();
    uint32_t d = engine_.file.descriptorLength();
    if (i == n) {
        engine_.transactions.beginTransaction();
        engine_.file.setIndexCount(i + 1);
        // Root 0 marks the new slot as unbuilt. It goes into the same transaction as the raised
        // count, so the slot is not recorded without it.
        put32(h + format::indexRootAt(d, i), 0);
        writeHeader();
        engine_.transactions.endTransaction(false);
    }
    uint32_t published = get32(h + format::indexRootAt(d, i));
    if (published != 0) {
        roots_[i] = published;
        return ensureIndexRoot(published);
    }
    // To be built: first free what an interrupted build left behind.
    freeUnreachableIndexBlocks();
    roots_[i] = blocks_.allocateFreshBlock(0);
    // Relies on the allocator handing out a block still marked free, since ensureIndexRoot formats
    // no other.
    ensureIndexRoot(roots_[i]);
    return true;
}

// Call it only when the tree is filled: from then on initOptionalIndex takes the slot as built and
// does not ask for a rebuild.
void IndexStore::publishIndexRoot(uint32_t i) {
    uint8_t* h = engine_.file.header();
    engine_.transactions.beginTransaction();
    put32(h + format::indexRootAt(engine_.file.descriptorLength(), i), roots_[i]);
    writeHeader();
    engine_.transactions.endTransaction(false);
}

// The block's mark decides. A root is left untouched, a free block becomes an empty root, and a
// block marked as anything else raises, so that its contents are not overwritten. True means that
// the root was created here.
bool IndexStore::ensureIndexRoot(uint32_t b) {
    uint8_t mark = blocks_.blockMark(b);
    if (mark == kMarkIndexRoot) return false;
    if (mark != kMarkFree) throw error_fubar("Non-index node at index-block " + std::to_string(b));
    engine_.file.ensureBlock(b);  // the table may name a block behind the file's end
    engine_.transactions.beginTransaction();
    blocks_.setBlockMark(b, kMarkIndexRoot);
    BlockHandle h = readBlock(b);
    // Zeroed first, so that the key count and the child numbers read as 0: a node without keys or
    // children.
    h.clear(blockSize());
    h.set32(0, kNodeMagic);
    writeBlock(h);
    engine_.transactions.endTransaction(false);
    if (tracing(kTraceNotes)) trace("Created root index node at block " + std::to_string(b));
    return true;
}

void IndexStore::dropIndex(uint32_t i, bool recursive) {
    checkKnown(i, "Index not known - cannot drop");
    engine_.transactions.beginTransaction();
    uint32_t r = roots_[i];
    if (r != 0) {
        if (recursive)
            dropIndexTree(r);
        else
            blocks_.setBlockMark(r, kMarkFree);
    }
    // The slot stays, with root 0: the other indexes keep their numbers.
    put32(engine_.file.header() + format::indexRootAt(engine_.file.descriptorLength(), i), 0);
    writeHeader();
    engine_.transactions.endTransaction(false);
    // Cleared after the transaction has ended; if the drop raises, memory still names the tree.
    roots_[i] = 0;
    // Carries the drop through the journal into the block file and syncs both before returning.
    engine_.journal.checkpoint();
}

// Frees the children before their parent. A block that is neither node nor leaf raises before its
// own mark is changed. Block 0 must not be passed in; the loop and dropIndex leave it out.
void IndexStore::dropIndexTree(uint32_t block) {
    BlockHandle h = readBlock(block);
    const uint8_t* b = h.data.get();
    if (isNode(b)) {
        uint32_t n = get32(b + kNodeKeysAt);
        for (uint32_t c = 0; c <= n; ++c)
            if (uint32_t child = nodeChild(b, c)) dropIndexTree(child);
    } else if (!isLeaf(b)) {
        throw error_fubar("In recursive index drop: met block which was neither index nor leaf");
    }
    blocks_.setBlockMark(block, kMarkFree);
}

// Looks at the root's first child alone: true means that this block is marked as something other
// than an index block, so another use has claimed it. An empty tree gives false, and false says
// nothing about the other children.
bool IndexStore::indexHasAliasing(uint32_t i) {
    checkKnown(i, "Index not known - cannot detect aliasing");
    BlockHandle h = readBlock(roots_[i]);
    checkInternalMagic(h.data.get());
    uint32_t c = nodeChild(h.data.get(), 0);
    if (c == 0) return false;
    uint8_t m = blocks_.blockMark(c);
    return m != kMarkIndexNode && m != kMarkIndexLeaf;
}

void IndexStore::collectTree(uint32_t block, std::unordered_set<uint32_t>& into) {
    // A block met before is not entered again, so even links that form a loop come to an end.
    if (block == 0 || !into.insert(block).second) return;
    BlockHandle h = readBlock(block);
    const uint8_t* b = h.data.get();
    if (!isNode(b)) return;
    uint32_t n = get32(b + kNodeKeysAt);
    for (uint32_t c = 0; c <= n; ++c) collectTree(nodeChild(b, c), into);
}

// Marks and sweeps: gathers the blocks reachable from the roots, then frees the index blocks
// outside that set and returns their number.
uint32_t IndexStore::freeUnreachableIndexBlocks() {
    std::unordered_set<uint32_t> reachable;
    uint32_t n = engine_.file.indexCount();
    uint32_t d = engine_.file.descriptorLength();
    for (uint32_t i = 0; i < n; ++i) {
        collectTree(get32(engine_.file.header() + format::indexRootAt(d, i)), reachable);
        // A tree under construction is named in memory alone. Without this line, setting up one
        // index would free the blocks of another still being built.
        collectTree(roots_[i], reachable);
    }
    uint32_t freed = 0;
    uint32_t limit = blocks_.blockLimit();
    engine_.transactions.beginTransaction();
    for (uint32_t b = engine_.file.dataStart(); b < limit; ++b) {
        uint8_t m = blocks_.blockMark(b);
        // Blocks with other marks are passed over, since this walk cannot tell whether they are in
        // use.
        if ((m == kMarkIndexRoot || m == kMarkIndexNode || m == kMarkIndexLeaf) &&
            !reachable.count(b)) {
            blocks_.setBlockMark(b, kMarkFree);
            ++freed;
        }
    }
    engine_.transactions.endTransaction(false);
    return freed;
}

// ---- maintenance ------------------------------------------------------------------

IndexedEntries scanIndexedProperties(const uint8_t* record) {
    // A null entry means that the record lacks the property. The others point into the record
    // itself and are valid only as long as it is.
    IndexedEntries found{};
    // The lowest bit of the first word is no part of the length: a word of 101 gives 100.
    uint32_t length = get32(record) & ~uint32_t(1);
    uint32_t seen = 0;
    // Entries begin behind the length word, and at least 12 bytes must remain for one to be read.
    // With six properties the scan ends early once seen reaches 63, all six bits set.
    for (uint32_t at = 4; at + 12 <= length && seen != (1u << kIndexedProperties) - 1;) {
        uint32_t number = get32(record + at);
        uint32_t size = get32(record + at + 4);
        // A size of zero would keep the loop at the same entry for ever.
        if (size == 0) throw error_need_repair("Property of zero size in an indexed record");
        for (uint32_t j = 0; j < kIndexedProperties; ++j)
            if (kProperties[j] == number) {
                found[j] = record + at;
                seen |= 1u << j;
            }
        at += size;
    }
    return found;
}

namespace {
// The value lies 12 bytes into the entry. The entry must not be null.
NodeId nodeIdOf(const uint8_t* entry) { return {get32(entry + 12), get32(entry + 16)}; }
bool flagOf(const uint8_t* entry) { return entry[12] != 0; }
}  // namespace

// Null stands for a missing property, so the four combinations are removal, change, addition and
// nothing to do. The old entry is found under r, the new one is written with s.
void IndexStore::updateNonUniqueIndex(const uint8_t* before, const uint8_t* after, ObjectRef r,
                                      ObjectRef s, uint32_t x) {
    if (before && !after) {
        nonUniqueErase(x, nodeIdOf(before), r);
    } else if (before && after) {
        NodeId a = nodeIdOf(before), b = nodeIdOf(after);
        if (a == b) {
            // With the same key and the same reference the entry is already right.
            if (r != s) nonUniqueUpdate(x, a, r, s);
        } else {
            nonUniqueErase(x, a, r);
            nonUniqueInsert(x, b, s);
        }
    } else if (after) {
        nonUniqueInsert(x, nodeIdOf(after), s);
    }
}

// Index 2 holds an object under its parent only while the object has both properties and the flag
// is set. A flag going from true to false therefore only erases, and one going from false to true
// only inserts.
void IndexStore::updateActiveParentIndex(const IndexedEntries& before, const IndexedEntries& after,
                                         ObjectRef r, ObjectRef s) {
    // Places in kProperties: 1 is property 2, the key, and 3 is property 502, the flag.
    constexpr int kParent = 1, kActive = 3;
    bool oldIn = before[kParent] && before[kActive];
    bool newIn = after[kParent] && after[kActive];
    if (oldIn) {
        bool oldFlag = flagOf(before[kActive]);
        NodeId oldKey = nodeIdOf(before[kParent]);
        if (newIn && flagOf(after[kActive]) == oldFlag && nodeIdOf(after[kParent]) == oldKey) {
            // With the flag off there is no entry to move.
            if (r != s && oldFlag) nonUniqueUpdate(2, oldKey, r, s);
            return;
        }
        if (oldFlag) nonUniqueErase(2, oldKey, r);
        if (newIn && flagOf(after[kActive])) nonUniqueInsert(2, nodeIdOf(after[kParent]), s);
        return;
    }
    if (newIn && flagOf(after[kActive])) nonUniqueInsert(2, nodeIdOf(after[kParent]), s);
}

// An empty image scans as six nulls, so a new object leads to insertions and a removed one to
// erasures. The unique index comes first: a conflict there raises before the other indexes are
// touched.
void IndexStore::updateIndexes(const ObjectImage& before, const ObjectImage& after) {
    IndexedEntries o = before.empty() ? IndexedEntries{} : scanIndexedProperties(before.record());
    IndexedEntries n = after.empty() ? IndexedEntries{} : scanIndexedProperties(after.record());
    ObjectRef r = before.ref, s = after.ref;
    if (o[0] && n[0]) {
        NodeId a = nodeIdOf(o[0]), b = nodeIdOf(n[0]);
        if (a != b) {
            uniqueErase(0, a);
            // Passing false makes a new ID that is already in use raise instead of taking over the
            // other object's entry.
            uniquePut(0, b, s, false);
        } else if (r != s) {
            uniquePut(0, a, s, true);
        }
    } else if (o[0]) {
        uniqueErase(0, nodeIdOf(o[0]));
    } else if (n[0]) {
        uniquePut(0, nodeIdOf(n[0]), s, false);
    }
    // From here on the place in the table and the index number differ: place 2 feeds index 3,
    // while places 4 and 5 feed indexes 4 and 5. Place 3 has no index of its own and serves index
    // 2.
    updateNonUniqueIndex(o[1], n[1], r, s, 1);
    updateActiveParentIndex(o, n, r, s);
    updateNonUniqueIndex(o[2], n[2], r, s, 3);
    updateNonUniqueIndex(o[4], n[4], r, s, 4);
    updateNonUniqueIndex(o[5], n[5], r, s, 5);
}

// ---- rebuild --------------------------------------------------------------------------

namespace {
// Reads a property of a record as the loads of stored values do (the first
// entry of its number, its type code checked); false when the record has
// none or holds it as null: the object is then left out of the index. A
// wrongly typed or damaged entry ends the rebuild.
bool readProperty(Property& p, const std::vector<uint8_t>& record, ObjectRef ref) {
    try {
        p.loadFrom(record.data(), ref);
        return true;
    } catch (const error_nullprop&) {
        return false;
    }
}
}  // namespace

void IndexStore::reindexObject(ObjectRef ref, uint32_t t, const RecordLoader& load) {
    // Indexes 0 and 1 cannot be rebuilt this way, because the walk over the objects itself reads
    // index 1.
    if (t < 2 || t > 5) throw error_internal("Cannot reconstruct index " + std::to_string(t));
    std::vector<uint8_t> record = load(ref);
    if (t == 2) {
        PropertyBool active(502);
        if (!readProperty(active, record, ref) || !active.value) return;
    }
    // Must name the same property for each index as updateIndexes does, or rebuilt entries would
    // not be found by later updates.
    PropertyNodeId key(t == 2 ? 2 : t == 3 ? 59 : t == 4 ? 3800 : 3901);
    if (!readProperty(key, record, ref)) return;
    engine_.transactions.beginTransaction();
    nonUniqueInsert(t, key.value, ref);
    engine_.transactions.endTransaction(true);
}

// Indexes the object, then its children as index 1 lists them, so index 1 must be complete
// beforehand and an object it does not lead to is left out. An object without property 0 ends its
// branch, as there is no key to find children by.
void IndexStore::reindexTree(ObjectRef ref, uint32_t t, const RecordLoader& load) {
    reindexObject(ref, t, load);
    PropertyNodeId self(0);
    if (!readProperty(self, load(ref), ref)) return;
    std::vector<ObjectRef> children;
    // The children are gathered first, so that no iterator stays on a leaf while the recursion
    // inserts.
    for (IndexIterator it = findNonUnique(1, self.value); it.onEntry(); ++it)
        children.push_back(it.value());
    for (ObjectRef child : children) reindexTree(child, t, load);
}

// Expects an empty tree in roots_[t], as initOptionalIndex leaves it: reindexObject does not look
// for entries already there.
void IndexStore::rebuildIndex(uint32_t t, ObjectRef rootObject, const RecordLoader& load) {
    reindexTree(rootObject, t, load);
    publishIndexRoot(t);
}

uint32_t AllocatorBlockSource::allocateFreshBlock(uint32_t near) {
    return engine_.allocator.allocateFreshBlock(near);
}
uint8_t AllocatorBlockSource::blockMark(uint32_t n) { return engine_.allocator.blockMark(n); }
void AllocatorBlockSource::setBlockMark(uint32_t n, uint8_t mark) {
    engine_.allocator.setBlockMark(n, mark);
}
uint32_t AllocatorBlockSource::blockLimit() {
    // Widened before multiplying, so that the product cannot overflow 32 bits. The map covers one
    // block per byte: 2 map blocks of 8192 bytes cover 16384 blocks. If the file is only 10000
    // blocks long, the limit is 10000.
    uint64_t covered = uint64_t(engine_.allocator.mapBlocks()) * engine_.file.blockSize();
    uint64_t inFile = engine_.file.length() / engine_.file.blockSize();
    return uint32_t(std::min(covered, inFile));
}

RecordLoader IndexStore::storedRecords() {
    return [this](ObjectRef r) {
        ObjectBuffer b = ObjectBuffer::load(r, engine_);
        // Copies the bytes out, because the buffer ends with this call.
        return std::vector<uint8_t>(b.record(), b.record() + b.recordLength());
    };
}

void IndexStore::attach() {
    // The hook captures this, so the store has to outlive the engine's use of it.
    engine_.indexUpdater = [this](const ObjectImage& before, const ObjectImage& after) {
        updateIndexes(before, after);
    };
}

}  // namespace mdb
