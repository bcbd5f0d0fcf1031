// The operations through which the rest of the server uses the indexes, and
// the iterators over one key's entries and over a whole index.
#include "server/database/mdb/index.h"
#include "server/database/mdb/storage.h"

namespace mdb {

using namespace index_layout;
using format::get32;

// Looks up, adds, changes and removes entries in the index trees, and steps iterators along the
// chained leaves. An operation descends from roots_[i] to a position in a leaf, then either
// rewrites the value there or hands the leaf and its search path to leafInsert,
// leafInsertNonUnique or leafRemove. In a unique index a key has one entry at most; in the others
// the entries of a key may run on through the right links into further leaves. No function here
// begins a transaction, so grouping several changes is left to the caller.
void IndexStore::checkKnown(uint32_t i, const char* message) {
    engine_.file.checkIndexNumber(i, message);
}

// The flag update picks one of two strict modes: true replaces the reference of a key that must
// exist, false adds a key that must not. A mismatch raises, so that an index out of step with the
// records is noticed.
void IndexStore::uniquePut(uint32_t i, NodeId k, ObjectRef r, bool update) {
    if (!isUnique(i)) throw error_internal("Attempt to use unique update on non-unique index");
    SearchPath path;
    LeafPosition pos = descendUniqueInsert(roots_[i], k, path);
    BlockHandle& leaf = pos.leaf;
    const uint8_t* b = leaf.data.get();
    // The count is tested first: an empty leaf has no key at pos.index to compare.
    if (get32(b + kLeafKeysAt) > 0 && leafKey(b, pos.index) == k) {
        if (!update)
            throw error_index_conflict("Conflict on ID " + toString(k) + " previously " +
                                       toString(leafValue(b, pos.index)) + " new " + toString(r));
        // A value is two 32-bit words, the block and, four bytes on, the offset. The key stays as
        // it is, so the tree's order holds and no node above needs a change.
        leaf.set32(leafValueAt(pos.index), r.block);
        leaf.set32(leafValueAt(pos.index) + 4, r.offset);
        writeBlock(leaf);
        return;
    }
    if (update)
        throw error_index_noentry("Missing entry for ID " + toString(k) + " new " + toString(r));
    // The leaf's chain links must agree with the tree before it may split.
    {
        // The neighbour is found through the search path, independently of the leaf's own link,
        // which is what makes the comparison meaningful.
        BlockHandle l = leftNeighbour(path);
        if (leaf.get32(kLeafLeftAt) != 0 && !l)
            throw error_fubar("Left pointer set, but no data found");
        if (l && l.get32(kLeafRightAt) != leaf.block)
            throw error_fubar("Our left element points to a bad right element");
    }
    {
        BlockHandle rn = rightNeighbour(path);
        if (leaf.get32(kLeafRightAt) != 0 && !rn)
            throw error_fubar("Right pointer set, but no data found");
        if (rn && rn.get32(kLeafLeftAt) != leaf.block)
            throw error_fubar("Our right element points to a bad left element");
    }
    leafInsert(path, leaf, k, r);
}

// Erasing a key that is not there is an error, not a no-op.
void IndexStore::uniqueErase(uint32_t i, NodeId k) {
    if (!isUnique(i)) throw error_internal("Attempt to use unique delete on non-unique index");
    SearchPath path;
    LeafPosition pos = descendUnique(roots_[i], k, path);
    if (!pos.leaf) throw error_internal("Generic search for data returned no data");
    const uint8_t* b = pos.leaf.data.get();
    if (get32(b + kLeafKeysAt) == 0 || leafKey(b, pos.index) != k)
        throw error_fubar("NodeId index deletion could not find element to delete");
    leafRemove(pos, path);
}

ObjectRef IndexStore::uniqueLookup(uint32_t i, NodeId k) {
    if (!isUnique(i)) throw error_internal("Attempt to use unique search on non-unique index");
    // Changes of an open transaction are not yet committed state, so the direct walk below could
    // miss them; the general search is used instead.
    if (engine_.transactions.inTransaction()) {
        ++uniqGeneric_;
        SearchPath path;
        LeafPosition pos = findExactWithPath(roots_[i], k, path);
        return leafValue(pos.leaf.data.get(), pos.index);
    }
    ++uniqDirect_;
    // Outside a transaction the cached blocks are the committed state: the
    // walk reads them in place, one block per level.
    ObjectRef r;
    if (lookupCommitted(roots_[i], k, r)) return r;
    LeafPosition pos = findExact(roots_[i], k);  // raises the precise no-match text
    return leafValue(pos.leaf.data.get(), pos.index);
}

// Gives the first entry whose key is greater than k. With keys 10, 20 and 30 in a leaf, k = 20
// matches and one step leads to 30; k = 15 starts at index 0, passes 10 and stops at 20.
FullIndexIterator IndexStore::uniqueFindAfter(uint32_t i, NodeId k) {
    checkKnown(i, "Unknown index given for iterator find");
    if (!isUnique(i))
        throw error_internal("Attempt to use unique iterator search on non-unique index");
    SearchPath path;
    LeafPosition pos = descendUnique(roots_[i], k, path);
    // The iterator moves by the right links alone and has no use for the path.
    path.elements.clear();
    const uint8_t* b = pos.leaf.data.get();
    bool match = get32(b + kLeafKeysAt) > 0 && leafKey(b, pos.index) == k;
    uint32_t index = pos.index;
    if (get32(b + kLeafKeysAt) == 0) pos.leaf.reset();  // nothing to stand on: the end
    FullIndexIterator it(*this, std::move(pos));
    if (match) {
        ++it;
        return it;
    }
    // Without a match the walk has to begin at the start of the leaf; from a later index it could
    // skip keys greater than k.
    if (index != 0) throw error_internal("generic_search return index!=0 without id match");
    while (!it.atEnd() && it.key() <= k) ++it;
    return it;
}

// A key without entries raises nothing here: the iterator's onEntry() is then false, and callers
// test it before reading a value.
IndexIterator IndexStore::findNonUnique(uint32_t i, NodeId k) {
    checkKnown(i, "Attempt to search in non-existant non-unique index");
    SearchPath path;
    LeafPosition pos = descendFirst(roots_[i], k, path);
    return IndexIterator(*this, std::move(pos), k);
}

// Makes no test of its own for an entry that already pairs k with r.
void IndexStore::nonUniqueInsert(uint32_t i, NodeId k, ObjectRef r) {
    checkKnown(i, "Attempt to insert in non-unique non-existant index");
    SearchPath path;
    LeafPosition pos = descendLast(roots_[i], k, path);
    leafInsertNonUnique(path, pos.leaf, k, r);
}

// Walks the entries of k one by one until it meets oldRef, so the cost grows with the number of
// entries sharing the key. The key itself does not change; for a new key the entry is erased and
// inserted again.
void IndexStore::nonUniqueUpdate(uint32_t i, NodeId k, ObjectRef oldRef, ObjectRef newRef) {
    checkKnown(i, "Attempt to update non-existant non-unique index");
    IndexIterator it = findNonUnique(i, k);
    uint64_t count = 0;
    while (it.onEntry() && it.value() != oldRef) {
        ++count;
        ++it;
    }
    if (!it.onEntry())
        throw error_internal("Update of non-unique index using non-existing block handle (" +
                             std::to_string(count) + " candidates)");
    // A reference to the iterator's own position, so the leaf written is the one the walk stopped
    // in.
    LeafPosition& pos = it.position();
    pos.leaf.set32(leafValueAt(pos.index), newRef.block);
    pos.leaf.set32(leafValueAt(pos.index) + 4, newRef.offset);
    writeBlock(pos.leaf);
}

void IndexStore::nonUniqueErase(uint32_t i, NodeId k, ObjectRef r) {
    checkKnown(i, "Attempt to delete from non-unique non-existant index");
    SearchPath path;
    LeafPosition pos = descendFirst(roots_[i], k, path);
    if (!pos.leaf) throw error_internal("Generic search for data returned no data");
    const std::string which = std::to_string(i);
    {
        const uint8_t* b = pos.leaf.data.get();
        if (get32(b + kLeafKeysAt) == 0 || leafKey(b, pos.index) != k)
            throw error_fubar("Non-unique index (" + which +
                              ") deletion could not find non-empty leaf for deletion");
    }
    for (;;) {
        // Fetched anew in each round: moving to the right replaces pos.leaf, and the old pointer
        // would refer to the previous leaf.
        const uint8_t* b = pos.leaf.data.get();
        if (pos.index < get32(b + kLeafKeysAt)) {
            // Compares the reference alone; the key is checked after the loop. With entries (7,
            // A), (7, B) and (8, C), a call to erase (7, C) stops at C and then raises, because
            // its key is 8.
            if (leafValue(b, pos.index) == r) break;
            ++pos.index;
            continue;
        }
        uint32_t right = get32(b + kLeafRightAt);
        if (right == 0)
            throw error_fubar("Non-unique index (" + which +
                              ") deletion could not find element to delete");
        BlockHandle next = readBlock(right);
        if (!next)
            throw error_internal(
                "Could not load right leaf when searching for leaf to delete key from");
        pos.leaf = std::move(next);
        // The path has to follow the leaf to the right, since leafRemove is given both and they
        // must name the same place.
        linkToRight(path);
        pos.index = 0;
    }
    const uint8_t* b = pos.leaf.data.get();
    if (leafKey(b, pos.index) != k)
        throw error_internal(
            "Bad id (" + toString(leafKey(b, pos.index)) + ") when searching for " + toString(k) +
            " at index " + std::to_string(pos.index) + " with correct data in leaf " + dumpLeaf(b));
    leafRemove(pos, path);
}

bool IndexIterator::onEntry() const {
    const uint8_t* b = pos_.leaf.data.get();
    return b && pos_.index < get32(b + kLeafKeysAt) && leafKey(b, pos_.index) == key_;
}

// Steps to the next entry whatever its key; onEntry() tells whether it still belongs to key_.
// Empty leaves are passed over.
IndexIterator& IndexIterator::operator++() {
    ++pos_.index;
    const uint8_t* b = pos_.leaf.data.get();
    if (pos_.index < get32(b + kLeafKeysAt)) return *this;
    while (uint32_t right = get32(pos_.leaf.data.get() + kLeafRightAt)) {
        BlockHandle next = store_->readBlock(right);
        if (!isLeaf(next.data.get())) throw error_fubar("Loaded multi-leaf block not a leaf block");
        pos_.leaf = std::move(next);
        pos_.index = 0;
        if (get32(pos_.leaf.data.get() + kLeafKeysAt) > 0) return *this;
    }
    // At the end of the chain the index equals the key count, which makes onEntry() false. A
    // further step ends in the same place.
    pos_.index = get32(pos_.leaf.data.get() + kLeafKeysAt);
    return *this;
}

// Unlike IndexIterator this one marks its end by giving up the leaf, and a step beyond the end
// raises.
FullIndexIterator& FullIndexIterator::operator++() {
    if (!pos_.leaf) throw error_internal("Index iterator incremented after invalidation");
    ++pos_.index;
    if (pos_.index < get32(pos_.leaf.data.get() + kLeafKeysAt)) return *this;
    while (uint32_t right = get32(pos_.leaf.data.get() + kLeafRightAt)) {
        BlockHandle next = store_->readBlock(right);
        if (!isLeaf(next.data.get()))
            throw error_fubar(
                "Loaded multi-leaf block not a leaf block during full-index iteration");
        pos_.leaf = std::move(next);
        pos_.index = 0;
        if (get32(pos_.leaf.data.get() + kLeafKeysAt) > 0) return *this;
    }
    pos_.leaf.reset();
    pos_.index = 0;
    return *this;
}

// Searches depth first from the left and returns index 0 of the first leaf that holds a key, or a
// position without a leaf when the whole tree is empty.
LeafPosition IndexStore::firstNonEmptyLeaf(uint32_t block) {
    BlockHandle h = readBlock(block);
    const uint8_t* b = h.data.get();
    if (isLeaf(b)) {
        if (get32(b + kLeafKeysAt) > 0) return {std::move(h), 0};
        return {};
    }
    if (!isNode(b))
        throw error_need_repair("Block " + std::to_string(block) +
                                " is not a leaf and has bad internal magic (" +
                                std::to_string(get32(b)) + ")");
    uint32_t n = get32(b + kNodeKeysAt);
    // A node with n keys has n + 1 children: with 2 keys the children 0, 1 and 2 are tried. A
    // fresh root has no keys and a child 0 of 0, so nothing is found.
    for (uint32_t c = 0; c <= n; ++c) {
        uint32_t child = nodeChild(b, c);
        if (child == 0) continue;
        LeafPosition found = firstNonEmptyLeaf(child);
        if (found.leaf) return found;
    }
    return {};
}

FullIndexIterator IndexStore::beginFullIndex(uint32_t i) {
    checkKnown(i, "Unknown index given at full-index iteration");
    return FullIndexIterator(*this, firstNonEmptyLeaf(roots_[i]));
}

}  // namespace mdb
