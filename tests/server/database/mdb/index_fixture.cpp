/*
 * Walks an index tree depth first from its root and reports broken rules through gtest. The walker
 * reads blocks from the store, narrows the allowed key range on the way down and collects leaves
 * and entries from left to right. checkTree starts it with no bounds, then reads the collected
 * leaves again to compare their sibling links with the order of the walk. Failures are recorded in
 * the running test, so the entries returned from a broken tree may be incomplete.
 */
#include "tests/server/database/mdb/index_fixture.h"

#include "server/database/mdb/storage.h"

namespace mdbtest {

using namespace mdb;

namespace {

// visit returns nothing because the ASSERT macros need a void function; results gather in the
// members. With marks null the block marks go unchecked.
struct Walker {
    IndexStore& store;
    IndexBlockSource* marks;
    bool unique;
    uint32_t bs;
    int leafDepth = -1;
    std::vector<uint32_t> leaves;
    std::vector<Entry> entries;

    // Keys below this block lie in [lo, hi] (hi exclusive for a unique index).
    void visit(uint32_t block, int depth, const NodeId* lo, const NodeId* hi, bool isRoot) {
        BlockHandle h = store.readBlock(block);
        const uint8_t* b = h.data.get();
        if (isRoot) {
            ASSERT_TRUE(isNode(b)) << "root " << block;
            if (marks) {
                EXPECT_EQ(marks->blockMark(block), kMarkIndexRoot);
            }
        }
        if (isLeaf(b)) {
            if (marks) {
                EXPECT_EQ(marks->blockMark(block), kMarkIndexLeaf) << block;
            }
            if (leafDepth < 0) leafDepth = depth;
            EXPECT_EQ(depth, leafDepth) << "leaf " << block << " at another depth";
            uint32_t n = blockKeys(b, true);
            EXPECT_LE(n, index_layout::leafCapacity(bs));
            for (uint32_t i = 0; i < n; ++i) {
                NodeId k = leafKey(b, i);
                if (i > 0) {
                    if (unique) {
                        EXPECT_LT(leafKey(b, i - 1), k) << dumpLeaf(b);
                    } else {
                        EXPECT_LE(leafKey(b, i - 1), k) << dumpLeaf(b);
                    }
                }
                if (lo) {
                    EXPECT_LE(*lo, k) << "leaf " << block;
                }
                // Between separators 10 and 20 a unique leaf holds 10 to 19; in a non-unique tree
                // a run of 20s may begin left of its separator, so 20 is allowed too.
                if (hi) {
                    if (unique) {
                        EXPECT_LT(k, *hi) << "leaf " << block;
                    } else {
                        EXPECT_LE(k, *hi) << "leaf " << block;
                    }
                }
                entries.push_back({k, leafValue(b, i)});
            }
            leaves.push_back(block);
            return;
        }
        ASSERT_TRUE(isNode(b)) << "block " << block << " of neither kind";
        if (marks && !isRoot) {
            EXPECT_EQ(marks->blockMark(block), kMarkIndexNode) << block;
        }
        uint32_t n = blockKeys(b, false);
        EXPECT_LE(n, index_layout::nodeCapacity(bs));
        // Only the root may be without children, when its tree is empty.
        if (!isRoot) {
            EXPECT_NE(nodeChild(b, 0), 0u) << "empty inner node " << block;
        }
        for (uint32_t i = 1; i < n; ++i) {
            EXPECT_LE(nodeKey(b, i - 1), nodeKey(b, i)) << dumpNode(b);
        }
        for (uint32_t c = 0; c <= n; ++c) {
            uint32_t child = nodeChild(b, c);
            if (child == 0) {
                EXPECT_TRUE(isRoot && n == 0) << "null child in " << dumpNode(b);
                continue;
            }
            // The outermost children inherit the bounds of this block; the others get its
            // separators. l and r live through the recursive call that points to them.
            NodeId l = c > 0 ? nodeKey(b, c - 1) : NodeId{};
            NodeId r = c < n ? nodeKey(b, c) : NodeId{};
            visit(child, depth + 1, c > 0 ? &l : lo, c < n ? &r : hi, false);
        }
    }
};

}  // namespace

std::vector<Entry> checkTree(IndexStore& store, IndexBlockSource* marks, uint32_t root,
                             bool unique) {
    Walker w{store, marks, unique, store.blockSize(), -1, {}, {}};
    w.visit(root, 0, nullptr, nullptr, true);
    // The chain links the leaves in tree order, both ways.
    for (size_t i = 0; i < w.leaves.size(); ++i) {
        BlockHandle h = store.readBlock(w.leaves[i]);
        uint32_t left = h.get32(index_layout::kLeafLeftAt);
        uint32_t right = h.get32(index_layout::kLeafRightAt);
        EXPECT_EQ(left, i > 0 ? w.leaves[i - 1] : 0u) << "leaf " << w.leaves[i];
        EXPECT_EQ(right, i + 1 < w.leaves.size() ? w.leaves[i + 1] : 0u) << "leaf " << w.leaves[i];
        // Erasing everything may leave one empty leaf, but not an empty one among others.
        if (w.leaves.size() > 1) {
            EXPECT_GT(h.get32(index_layout::kLeafKeysAt), 0u) << "empty leaf " << w.leaves[i];
        }
    }
    return w.entries;
}

}  // namespace mdbtest
