/*
 * Keeps ordered indexes from NodeId to ObjectRef as trees of blocks: inner nodes route by key,
 * leaves hold the entries and link to both neighbours. A descent loads blocks into handles and
 * records the nodes and child positions it took in a SearchPath, which insertion and removal then
 * climb to split nodes, drop children or rename separators. Edits stay in a handle until
 * writeBlock passes its dirty bytes to the transaction's journal. lookupCommitted goes another
 * way: it reads blocks from the cache, keeps no path and changes nothing. A root that splits keeps
 * its block number, so the number that names an index stays good.
 */
#include "server/database/mdb/index.h"

#include <algorithm>
#include <cstring>

#include "server/database/mdb/storage.h"
#include "server/database/mdb/trace.h"

namespace mdb {

using namespace index_layout;
using format::get32;
using format::put32;

// ---- handles ----------------------------------------------------------------

void BlockHandle::touch(uint32_t from, uint32_t to) {
    // The block's head (magic, counts, links) is kept apart, so that a
    // change of the count and of one entry far behind it stays small.
    if (to <= kHeadBytes) {
        headDirty = true;
        return;
    }
    // One range covers every change outside the head, so two distant edits also journal the bytes
    // between them. A change that starts in the head but reaches past it is counted here as well.
    dirtyFrom = std::min(dirtyFrom, from);
    dirtyTo = std::max(dirtyTo, to);
}
void BlockHandle::set32(uint32_t at, uint32_t v) {
    put32(data.get() + at, v);
    touch(at, at + 4);
}
void BlockHandle::moveBytes(uint32_t to, uint32_t from, uint32_t length) {
    // An empty move must not stretch the dirty range to a place where nothing changed.
    if (length == 0) return;
    std::memmove(data.get() + to, data.get() + from, length);
    touch(to, to + length);
}
void BlockHandle::copyIn(uint32_t to, const uint8_t* from, uint32_t length) {
    if (length == 0) return;
    std::memcpy(data.get() + to, from, length);
    touch(to, to + length);
}
// Marks the whole block dirty, so the next writeBlock journals all of it, whatever was there
// before.
void BlockHandle::clear(uint32_t blockSize) {
    std::memset(data.get(), 0, blockSize);
    touch(0, blockSize);
}

// ---- searches inside a block ------------------------------------------------

namespace {

enum class Bisect { any, lower, upper };

// The first word decides and the second only breaks a tie; the keys of a block have to be sorted
// in this order for bisect to work.
int compareAt(const uint8_t* p, NodeId k) {
    uint32_t a = get32(p);
    if (a != k.first) return a < k.first ? -1 : 1;
    uint32_t b = get32(p + 4);
    if (b != k.second) return b < k.second ? -1 : 1;
    return 0;
}

// any and lower give the first index whose key is not below k, except that any may stop at
// whichever equal key it meets, and both stay at n - 1 when all keys are smaller. upper gives the
// first index whose key is above k, and so can return n. For first words 10, 20, 30: k = 25 gives
// 2 in each mode, while k = 40 gives 2 for any and lower but 3 for upper.
uint32_t bisect(const uint8_t* block, uint32_t n, uint32_t base, uint32_t stride, NodeId k,
                Bisect how) {
    // With n = 0 the start value n - 1 would wrap round to the largest uint32_t, so callers test
    // the count before they search.
    if (n == 0) throw error_internal("Binary search attempted on empty node");
    uint32_t lo = 0, hi = n - 1, mid = hi / 2;
    for (;;) {
        int c = compareAt(block + base + stride * mid, k);
        if (lo == hi) {
            if (how == Bisect::upper) return c <= 0 ? mid + 1 : mid;
            return mid;
        }
        if (how == Bisect::upper) {
            if (c <= 0)
                lo = mid + 1;
            else
                hi = mid;
        } else if (c < 0) {
            lo = mid + 1;
        } else if (c == 0) {
            if (how == Bisect::any) return mid;
            hi = mid;
        } else {
            hi = mid;
        }
        // Rounds down, so mid stays below hi while the range is open; hi = mid and lo = mid + 1
        // therefore both shrink it and the loop ends.
        mid = (lo + hi) / 2;
    }
}

}  // namespace

uint32_t leafFindAny(const uint8_t* b, NodeId k) {
    return bisect(b, get32(b + kLeafKeysAt), kLeafEntriesAt, kLeafStride, k, Bisect::any);
}
uint32_t nodeFindAny(const uint8_t* b, NodeId k) {
    return bisect(b, get32(b + kNodeKeysAt), kNodeEntriesAt, kNodeStride, k, Bisect::any);
}
// The result is n - 1 even when that key is below k, so a caller still has to compare the key it
// lands on.
uint32_t leafLowerBound(const uint8_t* b, NodeId k) {
    return bisect(b, get32(b + kLeafKeysAt), kLeafEntriesAt, kLeafStride, k, Bisect::lower);
}
uint32_t nodeLowerBound(const uint8_t* b, NodeId k) {
    return bisect(b, get32(b + kNodeKeysAt), kNodeEntriesAt, kNodeStride, k, Bisect::lower);
}
uint32_t leafUpperBound(const uint8_t* b, NodeId k) {
    return bisect(b, get32(b + kLeafKeysAt), kLeafEntriesAt, kLeafStride, k, Bisect::upper);
}

void checkInternalMagic(const uint8_t* b) {
    if (!isNode(b)) throw error_need_repair("Index internal node block had bad magic");
}
void checkLeafMagic(const uint8_t* b) {
    if (!isLeaf(b)) throw error_need_repair("Index data block had bad magic");
}

std::string dumpLeaf(const uint8_t* b) {
    uint32_t n = get32(b + kLeafKeysAt);
    std::string s = "Leaf node: (left: " + std::to_string(get32(b + kLeafLeftAt)) + ")" +
                    "(right: " + std::to_string(get32(b + kLeafRightAt)) + ")" +
                    "(nkeys: " + std::to_string(n) + ")";
    for (uint32_t i = 0; i < n; ++i)
        s += "(key " + std::to_string(i) + ": " + toString(leafKey(b, i)) + "->" +
             toString(leafValue(b, i)) + ")";
    return s;
}

std::string dumpNode(const uint8_t* b) {
    uint32_t n = get32(b + kNodeKeysAt);
    std::string s = "Index node: (nkeys: " + std::to_string(n) + ")" +
                    "(ptr0: " + std::to_string(nodeChild(b, 0)) + ")";
    for (uint32_t i = 0; i < n; ++i)
        s += "(key " + std::to_string(i) + ": " + toString(nodeKey(b, i)) +
             " rptr=" + std::to_string(nodeChild(b, i + 1)) + ")";
    return s;
}

void SearchPath::dump() const {
    if (!tracing(kTraceDetail)) return;
    for (size_t j = 0; j < elements.size(); ++j) {
        // Elements without data or with an unknown magic get a placeholder instead of being
        // decoded, since removeChild dumps a path that has just failed a check.
        const uint8_t* b = elements[j].node.data.get();
        std::string d = !b          ? "<!!not an index block!!>"
                        : isLeaf(b) ? dumpLeaf(b)
                        : isNode(b) ? dumpNode(b)
                                    : "<!!not an index block!!>";
        trace("Level " + std::to_string(j) + ": index=" + std::to_string(elements[j].position) +
              " " + d);
    }
}

// ---- blocks -------------------------------------------------------------------

IndexStore::IndexStore(Engine& engine, IndexBlockSource& blocks)
    : engine_(engine), blocks_(blocks) {}

uint32_t IndexStore::blockSize() const { return engine_.file.blockSize(); }

// The handle starts with nothing dirty; what is edited in it reaches the transaction only through
// writeBlock.
BlockHandle IndexStore::readBlock(uint32_t n) {
    BlockHandle h;
    h.block = n;
    h.data = engine_.readBlockCopy(n);
    return h;
}

void IndexStore::writeBlock(BlockHandle& h) {
    uint64_t at = uint64_t(h.block) * blockSize();
    // The head and the range overlap or touch, so a single write from 0 covers both. Otherwise the
    // head goes out as a write of its own and the untouched bytes between are not journalled.
    if (h.headDirty && h.dirtyFrom <= BlockHandle::kHeadBytes) {
        h.dirtyFrom = 0;
    } else if (h.headDirty) {
        engine_.transactions.journalWrite(h.data.get(), BlockHandle::kHeadBytes, at);
    }
    if (h.dirtyTo > h.dirtyFrom)
        engine_.transactions.journalWrite(h.data.get() + h.dirtyFrom, h.dirtyTo - h.dirtyFrom,
                                          at + h.dirtyFrom);
    // Clean again: a further writeBlock without new edits journals nothing. leafInsertSplit relies
    // on this when it writes a leaf that leafInsertSimple has already written.
    h.headDirty = false;
    h.dirtyFrom = UINT32_MAX;
    h.dirtyTo = 0;
}

// The node comes back with no keys and child 0 set to 0, which walk reads as a subtree without a
// leaf until the caller fills it.
BlockHandle IndexStore::newIndexNode(uint32_t near) {
    uint32_t n = blocks_.allocateFreshBlock(near);
    BlockHandle h = readBlock(n);
    h.clear(blockSize());
    h.set32(0, kNodeMagic);
    writeBlock(h);
    blocks_.setBlockMark(n, kMarkIndexNode);
    return h;
}

// The leaf comes back with no entries and both links 0, which stands for no neighbour.
BlockHandle IndexStore::newIndexLeaf(uint32_t near) {
    uint32_t n = blocks_.allocateFreshBlock(near);
    blocks_.setBlockMark(n, kMarkIndexLeaf);
    BlockHandle h = readBlock(n);
    h.clear(blockSize());
    h.set32(0, kLeafMagic);
    writeBlock(h);
    return h;
}

void IndexStore::freeIndexBlock(BlockHandle& h) {
    // The allocation map is asked before a byte is wiped: a block that is already free, or marked
    // as something other than an index block, raises error_fubar and keeps its contents.
    uint8_t mark = blocks_.blockMark(h.block);
    if (mark == kMarkFree)
        throw error_fubar("When deleting index block " + std::to_string(h.block) +
                          " we found that the block is already marked as free");
    if (mark == kMarkIndexRoot) {
        if (tracing(kTraceFlips)) trace("Deallocating index root node " + std::to_string(h.block));
    } else if (mark != kMarkIndexNode && mark != kMarkIndexLeaf) {
        throw error_fubar("When deleting index block " + std::to_string(h.block) +
                          " we found that the allocation map does not agree that this is an "
                          "index block");
    }
    h.clear(blockSize());
    writeBlock(h);
    blocks_.setBlockMark(h.block, kMarkFree);
}

// ---- walks ----------------------------------------------------------------------

namespace {
[[noreturn]] void corrupt(uint32_t n) {
    throw error_need_repair("Corrupt index block at " + std::to_string(n));
}
}  // namespace

// Gives a node without children its first leaf, so that a descent made for an insertion always
// ends in one. The returned leaf has no entries, so index 0 names a place and not an existing key.
LeafPosition IndexStore::firstLeaf(BlockHandle& node, SearchPath& path) {
    // A descent can arrive here with no transaction open, and the new blocks have to be journalled
    // in one. A transaction the caller opened is left for the caller to end.
    bool began = !engine_.transactions.inTransaction();
    if (began) engine_.transactions.beginTransaction();
    BlockHandle leaf = newIndexLeaf(node.block);
    node.set32(childAt(0), leaf.block);
    checkLeafMagic(leaf.data.get());
    // The path does not hold node itself yet, so this finds the block beside node on its own
    // level. For a root the path is empty and there is no neighbour on either side.
    if (BlockHandle r = rightNeighbour(path)) {
        if (!isLeaf(r.data.get())) throw error_fubar("Right neighbor is not a leaf node");
        leaf.set32(kLeafRightAt, r.block);
        r.set32(kLeafLeftAt, leaf.block);
        writeBlock(r);
    }
    if (BlockHandle l = leftNeighbour(path)) {
        if (!isLeaf(l.data.get())) throw error_fubar("Left neighbor is not a leaf node");
        leaf.set32(kLeafLeftAt, l.block);
        l.set32(kLeafRightAt, leaf.block);
        writeBlock(l);
    }
    writeBlock(node);
    writeBlock(leaf);
    if (began) engine_.transactions.endTransaction(true);
    return {std::move(leaf), 0};
}

// exact throws error_nomatch when k is absent and is the one mode that accepts a null path. The
// other modes return a leaf in any case, with index 0 when k is not in it, so their callers must
// check the count and compare the key. Each path element records the child position that was
// taken.
LeafPosition IndexStore::walk(uint32_t block, NodeId k, SearchPath* path, Walk how) {
    for (;;) {
        BlockHandle h = readBlock(block);
        const uint8_t* b = h.data.get();
        if (isLeaf(b)) {
            uint32_t n = get32(b + kLeafKeysAt);
            if (how == Walk::exact) {
                uint32_t i = n ? leafFindAny(b, k) : 0;
                if (n == 0 || leafKey(b, i) != k)
                    throw error_nomatch("End of binary search in leaf node - no match");
                return {std::move(h), i};
            }
            uint32_t i = 0;
            if (n != 0) {
                // last also takes the lowest match inside its leaf; it differs from first in which
                // leaf it reaches.
                i = (how == Walk::first || how == Walk::last) ? leafLowerBound(b, k)
                                                              : leafFindAny(b, k);
                if (leafKey(b, i) != k) i = 0;
            }
            return {std::move(h), i};
        }
        if (!isNode(b)) corrupt(block);
        uint32_t n = get32(b + kNodeKeysAt);
        // No keys and no child 0 means nothing lies below this node. A node without keys that does
        // have child 0 is valid and is simply passed through.
        if (n == 0 && nodeChild(b, 0) == 0) {
            if (how == Walk::exact)
                throw error_nomatch("End of binary search in index node - no match");
            return firstLeaf(h, *path);
        }
        uint32_t c = 0;
        if (n != 0) {
            bool lower = how == Walk::first || how == Walk::last;
            uint32_t i = lower ? nodeLowerBound(b, k) : nodeFindAny(b, k);
            // Step to the last separator equal to k, so that the descent goes to the right of the
            // whole run of equal keys.
            if (how == Walk::uniqueInsert || how == Walk::last)
                while (i + 1 < n && nodeKey(b, i + 1) == k) ++i;
            if (how == Walk::first && nodeKey(b, i) == k) {
                // The run of k may end in the left subtree: try it first.
                uint32_t left = nodeChild(b, i);
                // The recursive try pushes its own levels on the same path; this length is what a
                // failed try is cut back to.
                size_t keep = path->size();
                path->elements.push_back({std::move(h), i});
                LeafPosition tried = walk(left, k, path, how);
                const uint8_t* lb = tried.leaf.data.get();
                // The count is tested first, because the left try may end in a leaf without
                // entries.
                if (get32(lb + kLeafKeysAt) > 0 && leafKey(lb, tried.index) == k) return tried;
                path->elements.resize(keep + 1);
                // The node was moved into the path above, so its position is corrected there and
                // its children are read from there, not from h.
                path->elements[keep].position = i + 1;
                block = nodeChild(path->elements[keep].node.data.get(), i + 1);
                continue;
            }
            // Child i lies left of key i and child i + 1 right of it, and keys equal to a
            // separator are looked for on the right. With separators 10 and 20, k = 15 finds i = 1
            // and takes child 1, while 20 and 25 take child 2.
            c = nodeKey(b, i) <= k ? i + 1 : i;
        }
        block = nodeChild(b, c);
        if (path) path->elements.push_back({std::move(h), c});
    }
}

LeafPosition IndexStore::findExact(uint32_t root, NodeId k) {
    return walk(root, k, nullptr, Walk::exact);
}
LeafPosition IndexStore::findExactWithPath(uint32_t root, NodeId k, SearchPath& path) {
    return walk(root, k, &path, Walk::exact);
}
LeafPosition IndexStore::descendUniqueInsert(uint32_t root, NodeId k, SearchPath& path) {
    return walk(root, k, &path, Walk::uniqueInsert);
}
LeafPosition IndexStore::descendUnique(uint32_t root, NodeId k, SearchPath& path) {
    return walk(root, k, &path, Walk::unique);
}
LeafPosition IndexStore::descendFirst(uint32_t root, NodeId k, SearchPath& path) {
    return walk(root, k, &path, Walk::first);
}
LeafPosition IndexStore::descendLast(uint32_t root, NodeId k, SearchPath& path) {
    return walk(root, k, &path, Walk::last);
}

// Unlike walk, an index without leaves is just a miss: no leaf is created. out is written only
// when true is returned; a block that is neither leaf nor node still throws.
bool IndexStore::lookupCommitted(uint32_t block, NodeId k, ObjectRef& out) {
    for (;;) {
        const uint8_t* b = engine_.cache.get(block);
        if (isLeaf(b)) {
            uint32_t n = get32(b + kLeafKeysAt);
            if (n == 0) return false;
            uint32_t i = leafFindAny(b, k);
            if (leafKey(b, i) != k) return false;
            out = leafValue(b, i);
            return true;
        }
        if (!isNode(b)) corrupt(block);
        uint32_t n = get32(b + kNodeKeysAt);
        if (n == 0) {
            block = nodeChild(b, 0);
            if (block == 0) return false;
            continue;
        }
        uint32_t i = nodeFindAny(b, k);
        block = nodeChild(b, nodeKey(b, i) <= k ? i + 1 : i);
    }
}

// Finds the block to the right of the one the first depth elements lead to, on the same level.
// Within the parent it is the next child; from the last child it is child 0 of the parent's own
// right neighbour, found by climbing. The result is empty at the right edge of the tree.
BlockHandle IndexStore::rightNeighbour(SearchPath& path, size_t depth) {
    if (depth == 0) return {};
    PathElement& e = path.elements[depth - 1];
    const uint8_t* b = e.node.data.get();
    if (e.position < get32(b + kNodeKeysAt)) return readBlock(nodeChild(b, e.position + 1));
    BlockHandle up = rightNeighbour(path, depth - 1);
    if (!up) return {};
    checkInternalMagic(up.data.get());
    uint32_t c = nodeChild(up.data.get(), 0);
    return c ? readBlock(c) : BlockHandle{};
}

// The mirror of rightNeighbour: after a climb it takes the last child, whose index equals the key
// count because a node has one child more than keys.
BlockHandle IndexStore::leftNeighbour(SearchPath& path, size_t depth) {
    if (depth == 0) return {};
    PathElement& e = path.elements[depth - 1];
    const uint8_t* b = e.node.data.get();
    if (e.position > 0) return readBlock(nodeChild(b, e.position - 1));
    BlockHandle up = leftNeighbour(path, depth - 1);
    if (!up) return {};
    checkInternalMagic(up.data.get());
    uint32_t c = nodeChild(up.data.get(), get32(up.data.get() + kNodeKeysAt));
    return c ? readBlock(c) : BlockHandle{};
}

// ---- insertion --------------------------------------------------------------------

void IndexStore::leafInsertSimple(BlockHandle& leaf, NodeId k, ObjectRef v) {
    // The caller has made sure that there is room for one more entry. b stays good through the
    // edits below, since they change the handle's bytes in place.
    const uint8_t* b = leaf.data.get();
    uint32_t n = get32(b + kLeafKeysAt);
    uint32_t p;
    // The two ends are settled without a search, which also keeps an empty leaf away from bisect.
    // In between, the upper bound puts a duplicate of k behind the entries that equal it.
    if (n == 0 || k < leafKey(b, 0))
        p = 0;
    else if (leafKey(b, n - 1) < k)
        p = n;
    else
        p = leafUpperBound(b, k);
    // After the search the entry at p must be above k; if it is not, the leaf was out of order
    // before this insertion, and nothing has been changed yet.
    if (p < n && leafKey(b, p) <= k)
        throw error_fubar("Simple leafnode insertion invariant failed: leafnode key at index " +
                          std::to_string(p) + " is " + toString(leafKey(b, p)) + " which is < " +
                          toString(k) + ". " + dumpLeaf(b));
    leaf.moveBytes(leafKeyAt(p + 1), leafKeyAt(p), kLeafStride * (n - p));
    leaf.set32(leafKeyAt(p), k.first);
    leaf.set32(leafKeyAt(p) + 4, k.second);
    leaf.set32(leafValueAt(p), v.block);
    leaf.set32(leafValueAt(p) + 4, v.offset);
    leaf.set32(kLeafKeysAt, n + 1);
    writeBlock(leaf);
}

void IndexStore::nodeInsertAt(PathElement& e, NodeId k, uint32_t child) {
    BlockHandle& node = e.node;
    const uint8_t* b = node.data.get();
    checkInternalMagic(b);
    uint32_t n = get32(b + kNodeKeysAt);
    // The position names the child that was split: the new key takes slot p and the new block
    // becomes child p + 1. With keys 10, 20 and children A, B, C, splitting B (p = 1) at 15 gives
    // 10, 15, 20 and A, B, new, C.
    uint32_t p = e.position;
    if (n > 0 && p > n)
        throw error_internal("Index node fixed-pos. insertion in node " + dumpNode(b) +
                             " got index " + std::to_string(p));
    if (p < n && nodeKey(b, p) < k)
        throw error_fubar(
            "Index node holds badly ordered keys - or fixed position insert had bad "
            "value (" +
            std::to_string(p) + "). " + dumpNode(b));
    // Each shifted unit is a key with the child to its right, so child p stays where it is.
    node.moveBytes(nodeKeyAt(p + 1), nodeKeyAt(p), kNodeStride * (n - p));
    node.set32(nodeKeyAt(p), k.first);
    node.set32(nodeKeyAt(p) + 4, k.second);
    node.set32(childAt(p + 1), child);
    node.set32(kNodeKeysAt, n + 1);
    writeBlock(node);
}

void IndexStore::leafInsertSplit(SearchPath& path, BlockHandle& leaf, NodeId k, ObjectRef v,
                                 bool unique) {
    checkLeafMagic(leaf.data.get());
    uint32_t n = get32(leaf.data.get() + kLeafKeysAt);
    if (n < leafCapacity(blockSize())) {
        leafInsertSimple(leaf, k, v);
        return;
    }
    // The new leaf goes to the right of the full one, which keeps its block number; the parent's
    // pointer to it remains valid and only one new child has to be added.
    BlockHandle fresh = newIndexLeaf(leaf.block);
    checkLeafMagic(fresh.data.get());
    const uint8_t* b = leaf.data.get();
    uint32_t s = (n + 1) / 2;
    // With duplicates allowed, a run of equal keys is not cut if it can be helped: s moves back to
    // the start of the run. For 1, 2, 2, 2, 3 it goes from 3 to 1. Since key 0 differs, s cannot
    // reach 0; a run that starts at key 0 is cut at s.
    if (!unique && leafKey(b, 0) != leafKey(b, s)) {
        uint32_t t = leafLowerBound(b, leafKey(b, s));
        if (t > s)
            throw error_internal(
                "When fixing up first-key assumption in leaf: couldn't find ourselves...");
        s = t;
    }
    fresh.copyIn(leafKeyAt(0), b + leafKeyAt(s), kLeafStride * (n - s));
    fresh.set32(kLeafKeysAt, n - s);
    leaf.set32(kLeafKeysAt, s);
    // Equal keys go to the right leaf, behind its first entry, so the first key of fresh is still
    // the separator handed to the parent below.
    if (k < leafKey(fresh.data.get(), 0))
        leafInsertSimple(leaf, k, v);
    else
        leafInsertSimple(fresh, k, v);
    // Read before the leaf's own link is overwritten: the old right neighbour has to point back to
    // fresh, and fresh on to it.
    uint32_t right = leaf.get32(kLeafRightAt);
    if (right != 0) {
        BlockHandle r = readBlock(right);
        // The neighbour must still name this leaf as its left one; a mismatch means the chain was
        // damaged earlier, and linking fresh into it would spread that.
        if (r.get32(kLeafLeftAt) != leaf.block)
            throw error_fubar("Mismatched left/right pairs found");
        r.set32(kLeafLeftAt, fresh.block);
        writeBlock(r);
    }
    fresh.set32(kLeafRightAt, right);
    fresh.set32(kLeafLeftAt, leaf.block);
    leaf.set32(kLeafRightAt, fresh.block);
    writeBlock(leaf);
    writeBlock(fresh);
    insertInParent(path, path.size(), leafKey(fresh.data.get(), 0), fresh.block, unique);
}

// Adds k and the block to its right to the node at depth - 1, splitting that node when it is full
// and carrying the middle key one level up, as far as the root if need be.
void IndexStore::insertInParent(SearchPath& path, size_t depth, NodeId k, uint32_t child,
                                bool unique) {
    if (depth == 0) throw error_internal("Wanted to insert in index node with no self");
    PathElement& e = path.elements[depth - 1];
    checkInternalMagic(e.node.data.get());
    uint32_t n = e.node.get32(kNodeKeysAt);
    uint32_t p = e.position;
    if (n < nodeCapacity(blockSize())) {
        nodeInsertAt(e, k, child);
        return;
    }
    bool isRoot = depth == 1;
    // Held as a path element so that nodeInsertAt can work on it with a position, although it does
    // not join the path.
    PathElement right{newIndexNode(e.node.block), 0};
    BlockHandle newLeft;
    if (isRoot) newLeft = newIndexNode(e.node.block);
    checkInternalMagic(right.node.data.get());
    if (isRoot) checkInternalMagic(newLeft.data.get());
    if (isRoot && n < 2) throw error_internal("Root is split but has less than two keys");

    const uint8_t* b = e.node.data.get();
    // Key s moves up and stays in neither half. With n = 4 and s = 2 the left keeps keys 0 and 1
    // with children 0 to 2, and the right gets key 3 with children 3 and 4.
    uint32_t s = n / 2;
    // As in the leaf split, the cut moves back to the first of equal separators, so that they stay
    // together on the right of the left half.
    if (!unique && nodeKey(b, 0) != nodeKey(b, s)) {
        uint32_t t = nodeLowerBound(b, nodeKey(b, s));
        if (t > s)
            throw error_internal(isRoot ? "When fixing up first-key assumption in root: couldn't "
                                          "find ourselves..."
                                        : "When fixing up first-key assumption in index: "
                                          "couldn't find ourselves...");
        s = t;
    }
    // Taken now, because in a root split the slots that b points to are overwritten below.
    NodeId up = nodeKey(b, s);
    // Right node: child s+1 as its child 0, then keys s+1.. with their right children.
    right.node.copyIn(childAt(0), b + childAt(s + 1), 4 + kNodeStride * (n - s - 1));
    right.node.set32(kNodeKeysAt, n - s - 1);
    PathElement left;
    if (isRoot) {
        newLeft.copyIn(childAt(0), b + childAt(0), 4 + kNodeStride * s);
        newLeft.set32(kNodeKeysAt, s);
        // The root's contents move out to two new blocks and its own block becomes their parent
        // with one key, so the tree grows a level without a new root number. Both copies are
        // finished before these writes.
        BlockHandle& rootNode = e.node;
        rootNode.set32(kNodeKeysAt, 1);
        rootNode.set32(childAt(0), newLeft.block);
        rootNode.set32(nodeKeyAt(0), up.first);
        rootNode.set32(nodeKeyAt(0) + 4, up.second);
        rootNode.set32(childAt(1), right.node.block);
        writeBlock(newLeft);
        writeBlock(right.node);
        writeBlock(rootNode);
        left.node = std::move(newLeft);
        // p still counts children of the node before the split. Children from s + 1 on now belong
        // to the right half, so with s = 2 the old child 3 is child 0 there; child 2 is the last
        // one on the left.
        if (p > s) {
            right.position = p - s - 1;
            nodeInsertAt(right, k, child);
        } else {
            left.position = p;
            nodeInsertAt(left, k, child);
        }
        return;
    }
    // Only the count shrinks; the bytes behind it are left as they are. The block is written
    // further down, together with the insertion or on its own.
    e.node.set32(kNodeKeysAt, s);
    // The parent is served first and may split itself. That does not disturb this level, whose
    // path element is still the left half.
    insertInParent(path, depth - 1, up, right.node.block, unique);
    PathElement& self = path.elements[depth - 1];
    if (p > s) {
        right.position = p - s - 1;
        nodeInsertAt(right, k, child);
        writeBlock(self.node);
    } else {
        uint32_t keep = self.position;
        nodeInsertAt(self, k, child);
        self.position = keep;
        writeBlock(right.node);
    }
}

// ---- removal -----------------------------------------------------------------------

void IndexStore::leafRemove(LeafPosition& pos, SearchPath& path) {
    BlockHandle& leaf = pos.leaf;
    checkLeafMagic(leaf.data.get());
    uint32_t n = leaf.get32(kLeafKeysAt);
    // The path must be the one that led to this leaf, since the parent is changed through its
    // positions.
    uint32_t p = pos.index;
    if (p >= n)
        throw error_internal("Cannot delete index " + std::to_string(p) + " in leaf with " +
                             std::to_string(n) + " elements");
    // The last entry takes the leaf with it, so the parent lets go of the block first; the leaf is
    // then unlinked from its neighbours and freed. Leaves that still hold entries are not merged,
    // however few are left.
    if (n == 1) removeChild(leaf.block, path, path.size());
    leaf.moveBytes(leafKeyAt(p), leafKeyAt(p + 1), kLeafStride * (n - p - 1));
    leaf.set32(kLeafKeysAt, n - 1);
    if (n > 1) {
        // Done for a removal at any index: if the first key stayed the same, the separator is just
        // rewritten with the key that the leaf begins with.
        renameKey(path, path.size(), leafKey(leaf.data.get(), 0));
        writeBlock(leaf);
        return;
    }
    // The two neighbours are joined to each other before the leaf is wiped, as its links are lost
    // with it. A 0 passed on from one side makes the other the end of the chain.
    uint32_t left = leaf.get32(kLeafLeftAt), right = leaf.get32(kLeafRightAt);
    if (left != 0) {
        BlockHandle l = readBlock(left);
        l.set32(kLeafRightAt, right);
        writeBlock(l);
    }
    if (right != 0) {
        BlockHandle r = readBlock(right);
        r.set32(kLeafLeftAt, left);
        writeBlock(r);
    }
    freeIndexBlock(leaf);
}

// Drops block c from the node at depth - 1. The path position may name c itself or the child just
// after it; any other place is an error. A node that loses its only child goes too, which repeats
// upwards.
void IndexStore::removeChild(uint32_t c, SearchPath& path, size_t depth) {
    if (depth == 0) throw error_internal("Index node deletion called with empty search path");
    PathElement& e = path.elements[depth - 1];
    BlockHandle& node = e.node;
    checkInternalMagic(node.data.get());
    uint32_t n = node.get32(kNodeKeysAt);
    uint32_t p = e.position;
    if (n < p) {
        if (tracing(kTraceDetail)) {
            trace("delblock=" + std::to_string(c) + ":");
            path.dump();
        }
        throw error_internal("Cannot delete key left of key " + std::to_string(p) +
                             " in index node with " + std::to_string(n) + " elements");
    }
    if (n > 0) {
        uint32_t from;  // start of the 12 bytes (a key and a child) that go
        // For c at position p the key to its left goes with it; child 0 has none, so the key to
        // its right goes. With children A, B, C and keys 10, 20, removing B leaves A, 20, C, and
        // removing A leaves B, 20, C.
        if (nodeChild(node.data.get(), p) == c)
            from = p == 0 ? childAt(0) : nodeKeyAt(p - 1);
        else if (p > 0 && nodeChild(node.data.get(), p - 1) == c)
            from = childAt(p - 1);
        else
            throw error_internal("In index node " + dumpNode(node.data.get()) +
                                 " - Neither left nor right pointer of index " + std::to_string(p) +
                                 " pointed to the deleted leaf (block " + std::to_string(c) + ")");
        // Closes the gap up to the end of the used part; for the last child the length is 0 and
        // only the count changes.
        node.moveBytes(from, from + 12, nodeKeyAt(n) - (from + 12));
        node.set32(kNodeKeysAt, n - 1);
        writeBlock(node);
        return;
    }
    if (depth > 1) {
        // The parent forgets this node before its block is freed, so no pointer to a free block is
        // left behind.
        removeChild(node.block, path, depth - 1);
        freeIndexBlock(path.elements[depth - 1].node);
    } else {
        // The root is never freed: with child 0 cleared it is an empty index, which walk
        // recognises and gives a new leaf when needed.
        node.set32(childAt(0), 0);
        writeBlock(node);
    }
}

// Sets the separator left of the path's subtree to k, the new first key of its leaf. Where the
// path took child 0 there is no such separator in that node, so the search goes on in the one
// above.
void IndexStore::renameKey(SearchPath& path, size_t depth, NodeId k) {
    while (depth > 0) {
        PathElement& e = path.elements[depth - 1];
        const uint8_t* b = e.node.data.get();
        checkInternalMagic(b);
        uint32_t n = get32(b + kNodeKeysAt);
        uint32_t p = e.position;
        // Key p - 1 is replaced only if the node stays sorted. With keys 10, 20, 30 and p = 2, k =
        // 25 lies between 10 and 30 and replaces 20.
        if (p > 0 && (p == 1 || nodeKey(b, p - 2) <= k) && (p >= n || k <= nodeKey(b, p))) {
            e.node.set32(nodeKeyAt(p - 1), k.first);
            e.node.set32(nodeKeyAt(p - 1) + 4, k.second);
            writeBlock(e.node);
            return;
        }
        --depth;
        // Past the root without a match, as for the leftmost leaf of the tree, which has no
        // separator: there is nothing to rename.
        if (depth == 0) return;
    }
    // Reached only when the call came with depth 0, because the loop itself returns at the root.
    throw error_fubar("Index key rename above root attempted");
}

// Moves the path on to the next leaf, for a caller that goes from leaf to leaf. A next leaf must
// exist: beyond the last one advanceBottom runs out of levels and throws, with positions already
// changed.
void IndexStore::linkToRight(SearchPath& path) {
    PathElement& e = path.bottom();
    ++e.position;
    // A node with n keys has children 0 to n, so a position equal to the key count is still valid.
    if (e.position <= e.node.get32(kNodeKeysAt)) return;
    if (tracing(kTraceDetail))
        trace("In searchpath_linkto_right: must alter parents in the searchpath");
    advanceBottom(path, path.size());
    path.bottom().position = 0;
}

// Replaces the node at depth - 1 by the next one on its level. If its parent has no further child,
// the parent is replaced the same way first and starts again at child 0.
void IndexStore::advanceBottom(SearchPath& path, size_t depth) {
    if (depth < 2)
        throw error_internal("Attempted to modify searchpath bottom element with length " +
                             std::to_string(depth) + "searchpath");
    PathElement& f = path.elements[depth - 2];
    ++f.position;
    if (f.position > f.node.get32(kNodeKeysAt)) {
        advanceBottom(path, depth - 1);
        path.elements[depth - 2].position = 0;
    }
    PathElement& above = path.elements[depth - 2];
    uint32_t next = nodeChild(above.node.data.get(), above.position);
    // Only the node is exchanged here; its position still belongs to the old one until the caller
    // sets it to 0.
    path.elements[depth - 1].node = readBlock(next);
}

}  // namespace mdb
