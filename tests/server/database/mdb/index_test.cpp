/*
 * Exercises the paged index both on hand-built blocks and through a whole store. The block tests
 * lay out a leaf byte by byte and check bisection, capacities and dumps. The differential tests
 * apply one seeded random operation per transaction to the store and to a standard map, then have
 * checkTree walk the tree and compare its entries with the map's. The remaining tests use
 * 8192-byte blocks, where 511 entries fill a leaf, to pin split points, long runs of one key,
 * error texts and the freeing of leaves. Index 0 serves as the unique index; indexes 1 to 4 are
 * used as non-unique ones.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "server/database/mdb/storage.h"
#include "tests/server/database/mdb/index_fixture.h"

namespace mdbtest {
namespace {

using namespace mdb;
using format::put32;

// A multimap keeps equal keys in insertion order, so the list fixes the order of duplicates as
// well as that of the keys.
std::vector<Entry> contents(const std::multimap<NodeId, ObjectRef>& m) {
    std::vector<Entry> v;
    for (auto& [k, r] : m) v.push_back({k, r});
    return v;
}

std::vector<Entry> scan(IndexStore& s, uint32_t i) {
    std::vector<Entry> v;
    for (FullIndexIterator it = s.beginFullIndex(i); !it.atEnd(); ++it)
        v.push_back({it.key(), it.value()});
    return v;
}

// ---- blocks and bisection -------------------------------------------------------

std::vector<uint8_t> leafWith(std::vector<NodeId> keys) {
    // The vector starts zeroed, so the sibling links and each entry's reference read as 0, which
    // is why the dumps below show "->0:0". Keys must be passed in ascending order, since nothing
    // here sorts them and the bisection depends on it.
    std::vector<uint8_t> b(8192);
    put32(b.data(), index_layout::kLeafMagic);
    put32(b.data() + 12, uint32_t(keys.size()));
    for (size_t i = 0; i < keys.size(); ++i) {
        put32(b.data() + index_layout::leafKeyAt(uint32_t(i)), keys[i].first);
        put32(b.data() + index_layout::leafKeyAt(uint32_t(i)) + 4, keys[i].second);
    }
    return b;
}

TEST(IndexBlocks, BisectionFamily) {
    struct Case {
        std::vector<NodeId> keys;
        NodeId k;
        // lower is the index of the first key not less than k, capped at the last entry; upper is
        // the number of keys not greater than k, so it can equal the key count. For keys 1, 3, 5,
        // 7 and k = 4 both are 2.
        uint32_t lower, upper;
    };
    std::vector<Case> cases = {
        {{{1, 1}}, {1, 1}, 0, 1},
        {{{1, 1}}, {0, 5}, 0, 0},
        {{{1, 1}}, {2, 0}, 0, 1},
        {{{1, 0}, {2, 0}, {3, 0}}, {9, 0}, 2, 3},  // all smaller: n-1 and n
        {{{1, 0}, {2, 0}, {2, 0}, {2, 0}, {3, 0}}, {2, 0}, 1, 4},
        {{{2, 0}, {2, 0}, {2, 0}, {2, 0}}, {2, 0}, 0, 4},
        {{{1, 0}, {3, 0}, {5, 0}, {7, 0}}, {4, 0}, 2, 2},
        {{{0x7FFFFFFF, 0xFFFFFFFF}, {0x80000000, 0}}, {0x80000000, 0}, 1, 2},
    };
    for (auto& c : cases) {
        auto b = leafWith(c.keys);
        EXPECT_EQ(leafLowerBound(b.data(), c.k), c.lower);
        EXPECT_EQ(leafUpperBound(b.data(), c.k), c.upper);
        // With duplicates, whichever entry of the run is found will do, so the key at the index is
        // compared and not the index. For an absent key the result is left unchecked.
        uint32_t any = leafFindAny(b.data(), c.k);
        bool present = false;
        for (auto& k : c.keys) present |= k == c.k;
        if (present) {
            EXPECT_EQ(leafKey(b.data(), any), c.k);
        }
    }
    // Keys compare as unsigned: a signed comparison would put 0x80000000 before 0x7FFFFFFF.
    EXPECT_TRUE(keyGreater({0x80000000, 0}, {0x7FFFFFFF, 0xFFFFFFFF}));
    auto empty = leafWith({});
    EXPECT_THROW(leafFindAny(empty.data(), {1, 1}), error_internal);
    EXPECT_EQ(dumpLeaf(empty.data()), "Leaf node: (left: 0)(right: 0)(nkeys: 0)");
    auto one = leafWith({{1, 27}});
    EXPECT_EQ(dumpLeaf(one.data()), "Leaf node: (left: 0)(right: 0)(nkeys: 1)(key 0: 1.27->0:0)");
}

TEST(IndexBlocks, CapacitiesOf8192ByteBlocks) {
    // The split tests below build on 511: the 512th entry is the one that splits a leaf.
    EXPECT_EQ(index_layout::leafCapacity(8192), 511u);
    EXPECT_EQ(index_layout::nodeCapacity(8192), 681u);
}

// ---- differential tests -----------------------------------------------------------

struct Differential : ::testing::TestWithParam<uint32_t> {};

TEST_P(Differential, NonUniqueIndexFollowsAMultimap) {
    IndexFixture f;
    std::minstd_rand rng(GetParam());
    std::multimap<NodeId, ObjectRef> model;
    // Odd seeds draw from 40 second parts and get many duplicate keys; even seeds draw from 400
    // and get a wider tree.
    uint32_t keySpace = GetParam() % 2 ? 40 : 400;
    for (int step = 0; step < 1500; ++step) {
        // The first part is 0, 1 or 2, and once in keySpace draws 0x80000000, which must sort
        // last.
        NodeId k{uint32_t(rng() % keySpace == 0 ? 0x80000000u : rng() % 3),
                 uint32_t(rng() % keySpace)};
        // Below 50 entries each step inserts, so the erase branch never meets an empty model. From
        // there about 60 of 100 steps insert, and the tree keeps growing while erasures are mixed
        // in.
        bool insert = model.size() < 50 || rng() % 100 < 60;
        f.begin();
        if (insert) {
            // The step number makes each reference unique, so an erasure by key and reference has
            // exactly one entry it can mean.
            ObjectRef r{uint32_t(step), uint32_t(rng() % 4)};
            f.store->nonUniqueInsert(3, k, r);
            model.insert({k, r});
        } else {
            auto it = model.begin();
            std::advance(it, rng() % model.size());
            NodeId key = it->first;
            ObjectRef r = it->second;
            f.store->nonUniqueErase(3, key, r);
            // The first entry of the key with that value goes.
            auto [lo, hi] = model.equal_range(key);
            for (auto j = lo; j != hi; ++j)
                if (j->second == r) {
                    // Erasing invalidates j, so the loop has to stop before it is incremented.
                    model.erase(j);
                    break;
                }
        }
        f.end();
        auto got = checkTree(*f.store, f.source.get(), f.store->root(3), false);
        ASSERT_EQ(got, contents(model)) << "step " << step;
        // EXPECT failures do not stop a test by themselves; this ends the run at the first step
        // that recorded one.
        if (::testing::Test::HasFailure()) FAIL() << "step " << step;
        // k is the key drawn in this step even when the step erased another one. If the model does
        // not hold k, both lists must be empty.
        if (step % 50 == 0) {
            // Every key's entries in insertion order through the key iterator.
            auto [lo, hi] = model.equal_range(k);
            std::vector<ObjectRef> want, have;
            for (auto j = lo; j != hi; ++j) want.push_back(j->second);
            for (IndexIterator it = f.store->findNonUnique(3, k); it.onEntry(); ++it)
                have.push_back(it.value());
            ASSERT_EQ(have, want);
        }
    }
    // Empty it again: only the root remains, with no child.
    f.begin();
    // The model itself stays unchanged here, which keeps the iteration valid while the store is
    // emptied in a single transaction.
    for (auto& [k, r] : model) f.store->nonUniqueErase(3, k, r);
    f.end();
    EXPECT_TRUE(checkTree(*f.store, f.source.get(), f.store->root(3), false).empty());
    BlockHandle root = f.store->readBlock(f.store->root(3));
    EXPECT_EQ(nodeChild(root.data.get(), 0), 0u);
    // The root carries neither of these marks, so the sum is 0 although the root block still
    // exists.
    EXPECT_EQ(f.source->count(kMarkIndexNode) + f.source->count(kMarkIndexLeaf), 0u);
}

TEST_P(Differential, UniqueIndexFollowsAMap) {
    IndexFixture f;
    std::minstd_rand rng(GetParam());
    std::map<NodeId, ObjectRef> model;
    for (int step = 0; step < 1500; ++step) {
        // Half of the keys have a first part in the top 16 values, 0xFFFFFFF0 to 0xFFFFFFFF, and
        // the others one from 0 to 3, so both ends of the unsigned range are used.
        NodeId k{uint32_t(rng() % 2 ? 0xFFFFFFF0u + rng() % 16 : rng() % 4), uint32_t(rng() % 300)};
        int op = rng() % 100;
        f.begin();
        ObjectRef r{uint32_t(step), 16};
        bool present = model.count(k) != 0;
        if (op < 55) {
            if (present) {
                // The refused call leaves the transaction open, and it is still ended below; the
                // comparison after it then shows that the index did not change.
                EXPECT_THROW(f.store->uniquePut(0, k, r, false), error_index_conflict);
            } else {
                f.store->uniquePut(0, k, r, false);
                model[k] = r;
            }
        } else if (op < 70) {
            if (present) {
                f.store->uniquePut(0, k, r, true);
                model[k] = r;
            } else {
                EXPECT_THROW(f.store->uniquePut(0, k, r, true), error_index_noentry);
            }
        } else if (!model.empty()) {
            auto it = model.begin();
            std::advance(it, rng() % model.size());
            f.store->uniqueErase(0, it->first);
            model.erase(it);
        }
        f.end();
        // contents() takes a multimap, so the map is copied into one; its keys stay unique.
        std::multimap<NodeId, ObjectRef> mm(model.begin(), model.end());
        ASSERT_EQ(checkTree(*f.store, f.source.get(), f.store->root(0), true), contents(mm))
            << "step " << step;
        if (::testing::Test::HasFailure()) FAIL() << "step " << step;
        // Lookups inside and outside a transaction, and the search after a key.
        if (model.count(k)) {
            // model[k] would insert a missing key, so it is used only after count() has found k.
            EXPECT_EQ(f.store->uniqueLookup(0, k), model[k]);
            f.begin();
            EXPECT_EQ(f.store->uniqueLookup(0, k), model[k]);
            f.end();
        } else {
            EXPECT_THROW(f.store->uniqueLookup(0, k), error_nomatch);
        }
        // upper_bound skips k itself: the search must give the next greater key whether or not k
        // is present.
        auto after = model.upper_bound(k);
        f.begin();
        FullIndexIterator it = f.store->uniqueFindAfter(0, k);
        f.end();
        if (after == model.end()) {
            EXPECT_TRUE(it.atEnd());
        } else {
            EXPECT_TRUE(!it.atEnd() && it.key() == after->first) << "step " << step;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, Differential, ::testing::Values(1u, 2u, 3u, 4u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                             return "seed" + std::to_string(info.param);
                         });

// ---- split points and edge cases with 8192-byte blocks ------------------------------

struct BigIndex : ::testing::Test {
    IndexFixture f{8192};
};

TEST_F(BigIndex, LeafSplitsOf511Entries) {
    f.begin();
    // The first 511 entries fill one leaf. The 512th splits it into 256 and 255 entries and joins
    // the right half, whose first key, 1.256, becomes the root's separator.
    for (uint32_t i = 0; i < 512; ++i) f.store->uniquePut(0, {1, i}, {i, 0}, false);
    f.end();
    BlockHandle root = f.store->readBlock(f.store->root(0));
    ASSERT_EQ(blockKeys(root.data.get(), false), 1u);
    BlockHandle left = f.store->readBlock(nodeChild(root.data.get(), 0));
    BlockHandle right = f.store->readBlock(nodeChild(root.data.get(), 1));
    EXPECT_EQ(blockKeys(left.data.get(), true), 256u);
    EXPECT_EQ(blockKeys(right.data.get(), true), 256u);  // 255 and the new entry
    EXPECT_EQ(nodeKey(root.data.get(), 0), (NodeId{1, 256}));
}

TEST_F(BigIndex, NonUniqueSplitMovesToTheStartOfARun) {
    f.begin();
    // 200 + 311 entries fill the leaf, and the next one splits it. The middle, 256, lies inside
    // the run of key 0.2, so the split moves back to the run's start at 200, leaving 311 + 1 = 312
    // entries on the right.
    for (uint32_t i = 0; i < 200; ++i) f.store->nonUniqueInsert(3, {0, 1}, {i, 0});
    for (uint32_t i = 0; i < 311; ++i) f.store->nonUniqueInsert(3, {0, 2}, {i, 1});
    f.store->nonUniqueInsert(3, {0, 2}, {999, 1});
    f.end();
    BlockHandle root = f.store->readBlock(f.store->root(3));
    BlockHandle left = f.store->readBlock(nodeChild(root.data.get(), 0));
    BlockHandle right = f.store->readBlock(nodeChild(root.data.get(), 1));
    EXPECT_EQ(blockKeys(left.data.get(), true), 200u);
    EXPECT_EQ(blockKeys(right.data.get(), true), 312u - 0u - 0u - 0u);
    EXPECT_EQ(nodeKey(root.data.get(), 0), (NodeId{0, 2}));
    // The returned entries are not needed; the call is made for the checks it does on the tree.
    checkTree(*f.store, f.source.get(), f.store->root(3), false);
}

TEST_F(BigIndex, OneKeyAcrossManyLeavesKeepsInsertionOrder) {
    f.begin();
    // At 511 entries a leaf, 2000 entries of one key need at least four leaves.
    for (uint32_t i = 0; i < 2000; ++i) f.store->nonUniqueInsert(4, {5, 5}, {i, 0});
    // Neighbours on both sides of the run: the iteration over 5.5 must start after 5.4 and stop
    // before 5.6.
    f.store->nonUniqueInsert(4, {5, 4}, {7, 7});
    f.store->nonUniqueInsert(4, {5, 6}, {8, 8});
    f.end();
    uint32_t expect = 0;
    for (IndexIterator it = f.store->findNonUnique(4, {5, 5}); it.onEntry(); ++it)
        EXPECT_EQ(it.value(), (ObjectRef{expect++, 0}));
    EXPECT_EQ(expect, 2000u);
    // Erase from the middle of the run, found by scanning across leaves.
    f.begin();
    f.store->nonUniqueErase(4, {5, 5}, {1500, 0});
    // An update replaces the reference without changing the count: 2002 entries less the one
    // erased leave 2001.
    f.store->nonUniqueUpdate(4, {5, 5}, {1700, 0}, {1700, 1});
    f.end();
    auto all = checkTree(*f.store, f.source.get(), f.store->root(4), false);
    EXPECT_EQ(all.size(), 2001u);
    f.begin();
    try {
        // This reference was erased above, so the whole run is searched in vain: 2000 - 1 = 1999
        // candidates.
        f.store->nonUniqueUpdate(4, {5, 5}, {1500, 0}, {1, 1});
        ADD_FAILURE();
    } catch (const error_internal& e) {
        EXPECT_EQ(e.message(),
                  "Update of non-unique index using non-existing block handle (1999 "
                  "candidates)");
    }
    f.end();
}

TEST_F(BigIndex, ErrorsOfTheOperations) {
    // An exact search on an empty index creates nothing.
    size_t before = f.source->count(kMarkIndexLeaf);
    try {
        f.store->uniqueLookup(0, {1, 1});
        ADD_FAILURE();
    } catch (const error_nomatch& e) {
        EXPECT_EQ(e.message(), "End of binary search in index node - no match");
    }
    EXPECT_EQ(f.source->count(kMarkIndexLeaf), before);
    // A walk with a path creates the first leaf in a transaction of its own.
    EXPECT_FALSE(f.e->transactions.inTransaction());
    FullIndexIterator it = f.store->uniqueFindAfter(0, {1, 1});
    EXPECT_TRUE(it.atEnd());
    // Advancing an iterator that is already at the end is an error, not a no-op.
    EXPECT_THROW(++it, error_internal);
    EXPECT_EQ(f.source->count(kMarkIndexLeaf), before + 1);
    EXPECT_FALSE(f.e->transactions.inTransaction());

    f.begin();
    // The cases below share these entries and the open transaction. In key order the leaf holds
    // 1.1, 1.1, 1.2, as the dump in one of the messages shows.
    f.store->nonUniqueInsert(2, {1, 1}, {10, 0});
    f.store->nonUniqueInsert(2, {1, 2}, {11, 0});
    f.store->nonUniqueInsert(2, {1, 1}, {10, 0});
    struct Case {
        std::function<void()> call;
        std::string text;
    };
    std::vector<Case> cases = {
        {[&] {
             f.store->uniquePut(1, {1, 1}, {}, false);
         },
         "Attempt to use unique update on non-unique index"},
        {[&] {
             f.store->uniqueErase(2, {1, 1});
         },
         "Attempt to use unique delete on non-unique index"},
        {[&] {
             f.store->uniqueErase(0, {1, 9});
         },
         "NodeId index deletion could not find element to delete"},
        {[&] {
             f.store->uniqueLookup(3, {1, 1});
         },
         "Attempt to use unique search on non-unique index"},
        {[&] {
             f.store->uniqueFindAfter(2, {1, 1});
         },
         "Attempt to use unique iterator search on non-unique index"},
        {[&] {
             // The reference exists, but under key 1.2, so this error differs from that of the
             // next case, whose reference is nowhere in the index.
             f.store->nonUniqueErase(2, {1, 1}, {11, 0});
         },
         "Bad id (1.2) when searching for 1.1 at index 2 with correct data in leaf Leaf node: "
         "(left: 0)(right: 0)(nkeys: 3)(key 0: 1.1->10:0)(key 1: 1.1->10:0)(key 2: "
         "1.2->11:0)"},
        {[&] {
             f.store->nonUniqueErase(2, {1, 1}, {12, 0});
         },
         "Non-unique index (2) deletion could not find element to delete"},
        {[&] {
             f.store->nonUniqueErase(2, {1, 0}, {12, 0});
         },
         "Non-unique index (2) deletion could not find non-empty leaf for deletion"},
    };
    // The calls may throw different types; catching their common base lets one loop compare the
    // texts.
    for (auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.text;
        } catch (const error_generic& e) {
            EXPECT_EQ(e.message(), c.text);
        }
    }
    // Erasing (k, r) twice present removes the first of them.
    f.store->nonUniqueErase(2, {1, 1}, {10, 0});
    f.end();
    EXPECT_EQ(scan(*f.store, 2).size(), 2u);
}

TEST_F(BigIndex, RemovalsUnlinkLeavesAndFreeThem) {
    for (uint32_t i = 0; i < 3000; ++i) {
        f.begin();
        f.store->uniquePut(0, {0, i}, {i, 0}, false);
        f.end();
    }
    size_t leaves = f.source->count(kMarkIndexLeaf);
    // 3000 entries at no more than 511 a leaf need at least six leaves.
    EXPECT_GT(leaves, 5u);
    // Erasing 1800 consecutive keys, each in its own transaction, empties whole leaves in the
    // middle of the chain; 3000 - 1800 = 1200 entries remain on its two sides.
    for (uint32_t i = 600; i < 2400; ++i) {
        f.begin();
        f.store->uniqueErase(0, {0, i});
        f.end();
    }
    auto all = checkTree(*f.store, f.source.get(), f.store->root(0), true);
    EXPECT_EQ(all.size(), 1200u);
    EXPECT_LT(f.source->count(kMarkIndexLeaf), leaves);
}

}  // namespace
}  // namespace mdbtest
