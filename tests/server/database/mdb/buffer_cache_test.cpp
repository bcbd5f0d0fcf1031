/*
 * Exercises an engine's block cache over a simulated database, telling cached blocks from reloaded
 * ones by the miss and hit counters and by the buffers handed out. Every test opens a fresh
 * database, so the counters can be compared with absolute numbers. The last two tests add a
 * failing read and committed journal writes.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tests/server/database/mdb/sim_db.h"

namespace mdbtest {
namespace {

struct CacheTest : ::testing::Test {
    void SetUp() override {
        DbShape shape;
        shape.fileBlocks = 200;
        db = std::make_unique<SimDb>(shape);
        e = &db->open();
        first = shape.dataStart();
    }
    std::unique_ptr<SimDb> db;
    mdb::Engine* e = nullptr;
    uint32_t first = 0;
};

TEST_F(CacheTest, RecyclesTheLeastRecentlyUsed) {
    e->cache.setCapacity(32);
    uint8_t* firstBuffer = e->cache.get(first);
    for (uint32_t i = 1; i < 32; ++i) e->cache.get(first + i);
    EXPECT_EQ(e->cache.get(first + 32), firstBuffer);
    e->cache.get(first);
    // 32 misses fill the cache, one loads first + 32 in the place of first, and one reloads first
    // itself.
    EXPECT_EQ(e->cache.misses(), 34u);
    EXPECT_EQ(e->cache.hits(), 0u);
    EXPECT_EQ(e->cache.entries(), 32u);
    EXPECT_EQ(e->cache.sizeKb(), 32u * 8);
}

TEST_F(CacheTest, ASecondReadIsAHit) {
    e->cache.get(first);
    e->cache.get(first);
    EXPECT_EQ(e->cache.misses(), 1u);
    EXPECT_EQ(e->cache.hits(), 1u);
}

TEST_F(CacheTest, TheTableGrowsAtTheHundredAndTwentyEighthBlock) {
    for (uint32_t i = 0; i < 127; ++i) e->cache.get(first + i % 150);
    // The table grows once four times the entries exceed its size: 4 * 127 = 508 fits in 509, 4 *
    // 128 = 512 does not.
    EXPECT_EQ(e->cache.tableSize(), 509u);
    e->cache.get(first + 127);
    EXPECT_EQ(e->cache.tableSize(), 1021u);
    EXPECT_EQ(e->cache.rebuilds(), 1u);
    for (uint32_t i = 0; i < 128; ++i) e->cache.get(first + i);
    EXPECT_EQ(e->cache.misses(), 128u);
}

TEST_F(CacheTest, DeletedSlotsAreCleanedByARebuild) {
    e->cache.setCapacity(32);
    for (uint32_t i = 0; i < 180; ++i) e->cache.get(first + i);
    EXPECT_EQ(e->cache.usedSlots(), 32u);
    // 148 of the 180 reads recycle an entry and give up its slot; without rebuilds the deleted
    // slots could pile up past 96.
    EXPECT_LE(e->cache.occupiedSlots(), 3 * 32u);
    EXPECT_GE(e->cache.rebuilds(), 1u);
    EXPECT_EQ(e->cache.tableSize(), 509u);
}

TEST_F(CacheTest, ARecycledEntryWhoseReadFailedIsRecycledAgain) {
    e->cache.setCapacity(32);
    for (uint32_t i = 0; i < 32; ++i) e->cache.get(first + i);
    db->opener.plan.failReadAt = db->opener.plan.reads + 1;
    EXPECT_THROW(e->cache.get(first + 40), mdb::error_io);
    // The first block lost its slot; the failed entry is taken again.
    uint64_t misses = e->cache.misses();
    uint8_t* again = e->cache.get(first + 41);
    EXPECT_EQ(e->cache.misses(), misses + 1);
    EXPECT_EQ(e->cache.usedSlots(), 32u);
    EXPECT_EQ(e->cache.entries(), 32u);
    // Had the failed entry counted as the newest, first + 41 would have pushed out first + 1
    // instead.
    e->cache.get(first + 1);  // still cached
    EXPECT_EQ(e->cache.misses(), misses + 1);
    EXPECT_EQ(e->cache.get(first + 41), again);
    e->cache.get(first);  // recycled before the failed read
    EXPECT_EQ(e->cache.misses(), misses + 2);
}

TEST_F(CacheTest, AMissLaysCommittedUpdatesOverTheFileBlock) {
    // The eight bytes split three and five: "str" ends block first + 4 and "addle" begins first +
    // 5, where pos + 20 is byte 17.
    uint64_t pos = uint64_t(first + 5) * 8192 - 3;  // across two blocks
    e->transactions.beginTransaction();
    e->transactions.journalWrite("straddle", 8, pos);
    e->transactions.endTransaction(true);
    e->transactions.beginTransaction();
    e->transactions.journalWrite("x", 1, pos + 20);
    e->transactions.endTransaction(true);  // neither applied
    EXPECT_EQ(std::memcmp(e->cache.get(first + 4) + 8189, "str", 3), 0);
    EXPECT_EQ(std::memcmp(e->cache.get(first + 5), "addle", 5), 0);
    EXPECT_EQ(e->cache.get(first + 5)[17], 'x');
    // A later commit updates the cached block in place.
    e->transactions.beginTransaction();
    e->transactions.journalWrite("in place", 8, pos + 3);
    e->transactions.endTransaction(true);
    // Taken after the commit, so an unchanged count shows that the new bytes came from the cached
    // buffer.
    uint64_t misses = e->cache.misses();
    EXPECT_EQ(std::memcmp(e->cache.get(first + 5), "in place", 8), 0);
    EXPECT_EQ(e->cache.misses(), misses);
}

}  // namespace
}  // namespace mdbtest
