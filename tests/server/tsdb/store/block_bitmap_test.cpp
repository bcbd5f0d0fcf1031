/*
 * Tests the map of used and free blocks: handing out runs, releasing them, marking them and
 * resizing the map. An allocation returns the first block of its run, or 0 when none fits, which
 * is unambiguous because the tests keep block 0 in use. Hints, one per size class, say where the
 * next search of that class begins, so the order of calls within a test matters.
 */
#include "server/tsdb/store/block_bitmap.h"

#include <gtest/gtest.h>

#include "server/tsdb/store/errors.h"
#include "tests/server/tsdb/store/store_fixture.h"

namespace tsdbtest {
namespace {

using tsdb::BlockBitmap;

// A fresh bitmap with block 0 (the header) in use.
BlockBitmap fresh(uint32_t total) {
    BlockBitmap b;
    b.reset(total);
    b.markAllocated(0, 1);
    return b;
}

TEST(BlockBitmap, SizeClassesAreTheLog2OfTheCount) {
    // Counts round down to a power of two, so class 2 covers 4 to 7 blocks.
    const std::pair<uint32_t, int> cases[] = {{1, 0},   {2, 1},   {3, 1},   {4, 2},        {7, 2},
                                              {128, 7}, {255, 7}, {256, 8}, {1u << 31, 31}};
    for (auto [count, sizeClass] : cases) EXPECT_EQ(BlockBitmap::sizeClass(count), sizeClass);
}

TEST(BlockBitmap, FirstFitFillsAndHintsFollowTheRunsHandedOut) {
    BlockBitmap b = fresh(100);
    EXPECT_EQ(b.allocate(1), 1u);
    EXPECT_EQ(b.allocate(2), 2u);
    EXPECT_EQ(b.allocate(4), 4u);
    EXPECT_EQ(b.hint(0), 8u);
    EXPECT_EQ(b.hint(1), 8u);
    EXPECT_EQ(b.allocatedCount(), 8);
    // The hints lead the next requests of their classes on.
    EXPECT_EQ(b.allocate(1), 8u);
    // The hint for this class was 8, but the single block just took it, so the run starts at 9.
    EXPECT_EQ(b.allocate(3), 9u);
}

TEST(BlockBitmap, RefusesWhatDoesNotFit) {
    BlockBitmap b = fresh(100);
    EXPECT_EQ(b.allocate(0), 0u);
    EXPECT_EQ(b.allocate(100), 0u);  // block 0 is always in use
    EXPECT_EQ(b.allocate(99), 1u);
    EXPECT_EQ(b.allocate(1), 0u);
    EXPECT_EQ(b.allocatedCount(), 100);
}

TEST(BlockBitmap, LargeRequestsScanAndLeaveTheRunsTheyPassAsHints) {
    BlockBitmap b = fresh(2000);
    b.markAllocated(300, 1);
    // 1..299 is one block short; the scan goes on past block 300.
    EXPECT_EQ(b.allocate(300), 301u);
    // The scan passed the free run 1 to 299, which was too short for 300 blocks but serves these
    // smaller classes.
    for (int j = 0; j < BlockBitmap::kHintClasses; ++j) EXPECT_EQ(b.hint(j), 1u);
    EXPECT_EQ(b.allocate(128), 1u);
    EXPECT_EQ(b.allocate(2), 129u);
}

TEST(BlockBitmap, ReleaseHintsOnlyClassesTheRunCanServe) {
    BlockBitmap b = fresh(100);
    ASSERT_EQ(b.allocate(50), 1u);
    ASSERT_EQ(b.allocate(49), 51u);
    b.release(10, 8);
    EXPECT_EQ(b.hint(0), 10u);
    EXPECT_EQ(b.hint(1), 10u);
    EXPECT_EQ(b.hint(2), 10u);
    // Class 3 reaches from 8 to 15 blocks, and a run of 8 could not serve the larger ones. The
    // request for 8 below finds the run all the same.
    EXPECT_NE(b.hint(3), 10u);
    EXPECT_EQ(b.allocatedCount(), 92);
    b.release(30, 1);  // a single block fills no hint
    EXPECT_EQ(b.hint(0), 10u);
    EXPECT_EQ(b.allocate(8), 10u);
    EXPECT_EQ(b.allocate(1), 30u);
}

TEST(BlockBitmap, MarkingAUsedBlockNamesTheRunsFirstBlockAndMarksNothing) {
    BlockBitmap b = fresh(100);
    b.markAllocated(20, 1);
    // The run 15 to 24 collides at block 20, yet the error names 15. Nothing before the collision
    // stays marked.
    EXPECT_EQ(textOf<tsdb::error_dcalloc>([&] { b.markAllocated(15, 10); }),
              "Block 15 doubly allocated");
    EXPECT_FALSE(b.isAllocated(15));
    EXPECT_EQ(b.allocatedCount(), 2);
}

TEST(BlockBitmap, OverlapTestsRunsInsideTheBitmapOnly) {
    BlockBitmap b = fresh(100);
    b.markAllocated(64, 1);
    EXPECT_FALSE(b.overlaps(65, 35));
    EXPECT_TRUE(b.overlaps(33, 32));
    EXPECT_FALSE(b.overlaps(100, 0));
    // 65 + 36 = 101 passes the total of 100, whereas an empty run at 100 is still in range.
    EXPECT_EQ(textOf<tsdb::error_range>([&] { b.overlaps(65, 36); }),
              "Bad range (end at 101) given to overlap tester");
}

TEST(BlockBitmap, ResizeKeepsBitsAndRefusesToDropUsedWords) {
    BlockBitmap b = fresh(70);
    b.markAllocated(69, 1);
    b.resize(200);
    EXPECT_TRUE(b.isAllocated(69));
    EXPECT_FALSE(b.isAllocated(70));
    // Takes exactly 70 to 199, the whole of what the resize left free.
    EXPECT_EQ(b.allocate(130), 70u);
    // Shrinking to 64 would drop used blocks, so it throws and leaves the size and bits unchanged.
    EXPECT_EQ(textOf<tsdb::error_unref_used>([&] { b.resize(64); }),
              "Referenced block deallocated");
    EXPECT_EQ(b.total(), 200u);
    EXPECT_TRUE(b.isAllocated(199));
}

}  // namespace
}  // namespace tsdbtest
