// Opening, recovering and committing the store, and the operations built
// on the chains.
#include "server/tsdb/store/store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "server/tsdb/store/errors.h"
#include "tests/server/tsdb/store/store_fixture.h"

namespace tsdbtest {
namespace {

using namespace tsdb;
using format::ChainKind;

// One-block chains: n replicas of each kind on 1024-byte blocks, sized for 1 check. The tests
// count on the capacities this gives, 252 heads or tails, 63 lblocks and 126 checks per block, and
// on a file of 1024 blocks.
EmptyStoreLayout small(uint32_t n = 2) { return {1024, n, 1}; }

// Block 0 is the header, and each replica follows as four neighbouring blocks, one per kind: the
// kind with value 0 in replica 1 is at 1 + 4 + 0 = 5. This holds only while every chain is a
// single block, as small() makes them.
uint32_t blockOf(ChainKind kind, uint32_t r) { return 1 + 4 * r + uint32_t(kind); }

struct CounterCase {
    const char* label;
    std::vector<uint64_t> counters;
    std::vector<bool> valid;
    uint32_t consistent;
};

class ConsistentChain : public testing::TestWithParam<CounterCase> {};

// The greatest valid counter wins, the highest replica among equals; the
// working replica is the next one around the ring.
TEST_P(ConsistentChain, IsTheGreatestValidCounter) {
    const CounterCase& c = GetParam();
    uint32_t n = uint32_t(c.counters.size());
    SimStore sim;
    sim.create(small(n));
    for (uint32_t r = 0; r < n; ++r) {
        // The first block is stored as it already was, so the counter alone decides. putSlot
        // writes a valid checksum, so the damage has to come after it.
        sim.putSlot(ChainKind::Head, r, c.counters[r], blockOf(ChainKind::Head, r));
        if (!c.valid[r]) sim.breakSlot(ChainKind::Head, r);
    }
    TraceLog log;
    auto store = sim.open(kTraceStore);
    EXPECT_TRUE(log.has("Head chain " + std::to_string(c.consistent) + " is our consistent chain"));
    EXPECT_EQ(store->committedHeadIndex(), c.consistent);
    // For {7, 9, 9} the open takes replica 2 and works on (2 + 1) % 3 = 0, so the next commit
    // overwrites the 7 and leaves both 9s intact.
    EXPECT_EQ(store->workingIndex(ChainKind::Head), (c.consistent + 1) % n);
}

// In damaged_greater_loses the 12 has a broken checksum, so the 3 wins. In unsigned_comparison the
// first counter has its top bit set: read as signed it would be negative and lose to 5. The fresh
// stores tie at 0, so the last replica is taken and work starts at replica 0, which many tests
// below count on.
INSTANTIATE_TEST_SUITE_P(
    Counters, ConsistentChain,
    testing::Values(CounterCase{"later_of_two_equals", {7, 9, 9}, {true, true, true}, 2},
                    CounterCase{"fresh_store", {0, 0, 0}, {true, true, true}, 2},
                    CounterCase{
                        "fresh_store_of_five", {0, 0, 0, 0, 0}, {true, true, true, true, true}, 4},
                    CounterCase{"damaged_greater_loses", {12, 3}, {false, true}, 1},
                    CounterCase{"unsigned_comparison", {0x8000000000000000u, 5}, {true, true}, 0},
                    CounterCase{"first_of_three", {10, 9, 8}, {true, true, true}, 0}),
    [](const testing::TestParamInfo<CounterCase>& info) { return std::string(info.param.label); });

class NoValidSlot : public testing::TestWithParam<ChainKind> {};

// With two replicas, both slots of one kind are broken while the other three kinds stay valid, so
// the message can come only from the kind under test.
TEST_P(NoValidSlot, RefusesTheOpenWithTheKindsMessage) {
    SimStore sim;
    sim.create(small());
    sim.breakSlot(GetParam(), 0);
    sim.breakSlot(GetParam(), 1);
    EXPECT_EQ(
        textOf<error_consistency>([&] { sim.open(); }),
        std::string("No valid ") + format::info(GetParam()).lowerName + " pointer chain found");
}

INSTANTIATE_TEST_SUITE_P(Kinds, NoValidSlot,
                         testing::Values(ChainKind::Head, ChainKind::Tail, ChainKind::LBlock,
                                         ChainKind::Check),
                         [](const testing::TestParamInfo<ChainKind>& info) {
                             return std::string(format::info(info.param).name);
                         });

// The tie at counter 0 makes replica 1 of 2 consistent, so each kind shifts to replica 0. The
// commit that ends the open finds nothing dirty and reports the shift avoided. The 9 blocks are
// the header plus 4 kinds times 2 replicas.
TEST(Open, TracesItsStepsAndCommits) {
    SimStore sim;
    sim.create(small());
    TraceLog log;
    auto store = sim.open(kTraceStore | kTraceRepair | kTraceRemoval);
    const std::vector<std::string> expected = {
        "Block size set to: 1024",
        "Head chain 1 is our consistent chain",
        "Tail chain 1 is our consistent chain",
        "LBlock chain 1 is our consistent chain",
        "Check chain 1 is our consistent chain",
        "Phase shift from Head chain 1 to chain 0 complete!",
        "Phase shift from Tail chain 1 to chain 0 complete!",
        "Phase shift from LBlock chain 1 to chain 0 complete!",
        "Phase shift from Check chain 1 to chain 0 complete!",
        "Phase shift of all chains avoided",
        "Database file has 9 allocated blocks",
    };
    EXPECT_EQ(log.lines, expected);
    for (ChainKind kind : format::kKindOrder) EXPECT_EQ(store->workingIndex(kind), 0u);
}

TEST(Open, WithoutTraceBitsLogsNothing) {
    SimStore sim;
    sim.create(small());
    TraceLog log;
    sim.open();
    EXPECT_TRUE(log.lines.empty());
}

// Heads and tails are indexed by lblock number, so they grow to the LBlock
// chain's capacity, Tail first, one block at a time.
TEST(Open, GrowsTailAndHeadToTheLblockCapacity) {
    SimStore sim;
    sim.createWith(small(), [](ChainKind kind, uint32_t) {
        // The size is counted in head-sized entries, 252 to a block; an lblock entry takes the
        // place of four, so 1260 gives 315 lblocks. One block of 252 heads is too few, and a
        // second makes 504, the first capacity that covers 315.
        return kind == ChainKind::LBlock ? 5 * 252 : 1;  // 5 blocks: 315 lblocks
    });
    TraceLog log;
    auto store = sim.open(kTraceStore);
    EXPECT_EQ(store->lblocks().capacity(), 315u);
    EXPECT_EQ(store->tails().capacity(), 504u);
    EXPECT_EQ(store->heads().capacity(), 504u);
    EXPECT_EQ(log.count("Will grow tail chain to match lblock chain"), 1u);
    EXPECT_EQ(log.count("Will grow head chain to match lblock chain"), 1u);
    auto tail =
        std::find(log.lines.begin(), log.lines.end(), "Will grow tail chain to match lblock chain");
    auto head =
        std::find(log.lines.begin(), log.lines.end(), "Will grow head chain to match lblock chain");
    EXPECT_LT(tail, head);
    // The growth is committed by the open.
    EXPECT_EQ(store->workingIndex(ChainKind::Tail), 1u);
    // Work started on replica 0; growing dirtied Tail and Head, so the commit at the end of the
    // open stored replica 0 and moved both on to 1.
    EXPECT_EQ(store->workingIndex(ChainKind::Head), 1u);
}

struct SweepCase {
    const char* label;
    LBlockEntry entry;
    uint64_t fileBlocks;
    bool kept;
    const char* line;
};

class LblockSweep : public testing::TestWithParam<SweepCase> {};

// An lblock beyond the end of the file or over blocks already in use is
// dropped at open; the checks that started at it go with it.
TEST_P(LblockSweep, DropsLblocksThatCannotBeRight) {
    const SweepCase& c = GetParam();
    SimStore sim;
    sim.create(small());
    {
        auto store = sim.open();
        // Lblock 2 holds blocks 50 to 53, which an entry starting at 53 collides with. Check 7
        // starts at lblock 3 and must share its fate.
        store->lblocks().setEntry(2, {50, 4, 0, 60});
        store->lblocks().setEntry(3, c.entry);
        store->checks().setEntry(7, {1, 3});
        store->commit();
    }
    sim.resize(c.fileBlocks * 1024);
    TraceLog log;
    auto store = sim.open(kTraceRepair | kTraceRemoval);
    EXPECT_EQ(store->lblocks().entry(3), c.kept ? c.entry : LBlockEntry{});
    EXPECT_EQ(store->checks().entry(7), (c.kept ? CheckEntry{1, 3} : CheckEntry{}));
    if (c.kept) {
        EXPECT_TRUE(store->bitmap().isAllocated(c.entry.startDblock));
        EXPECT_TRUE(log.lines.empty());
        // The header and 8 pointer blocks make 9, lblock 2 adds 4 and the kept entry 5, so 18 in
        // fits_the_file.
        EXPECT_EQ(store->bitmap().allocatedCount(), 9 + 4 + int32_t(c.entry.dblockCount));
    } else {
        EXPECT_TRUE(log.has(c.line));
        EXPECT_TRUE(log.has("Check #7 referenced unallocated lblock. Removing check!"));
    }
}

// An entry from 100 with 5 blocks ends before block 105, so a file of 105 blocks holds it and one
// of 104 does not. Blocks 1 to 8 are pointer blocks, so a start at 8 touches the last of them. Of
// two overlapping lblocks the one with the higher number is dropped, here 3 against 2.
INSTANTIATE_TEST_SUITE_P(
    Entries, LblockSweep,
    testing::Values(SweepCase{"fits_the_file", {100, 5, 0, 60}, 105, true, ""},
                    SweepCase{"one_block_beyond",
                              {100, 5, 0, 60},
                              104,
                              false,
                              "LBlock 3 points beyond the end of the TSDB - removing LBlock!"},
                    SweepCase{"over_a_pointer_block",
                              {8, 2, 0, 60},
                              1024,
                              false,
                              "LBlock 3 points to referenced space - removing LBlock!"},
                    SweepCase{"over_an_earlier_lblock",
                              {53, 2, 0, 60},
                              1024,
                              false,
                              "LBlock 3 points to referenced space - removing LBlock!"}),
    [](const testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.label); });

TEST(Open, DropsChecksThatReferenceNoLblock) {
    SimStore sim;
    sim.create(small());
    {
        auto store = sim.open();
        store->lblocks().setEntry(5, {100, 1, 0, 60});
        // A first lblock of 0 means that the check has no level, so this one is kept. One LBlock
        // block holds entries 0 to 62, which makes 63 the first number out of bounds.
        store->checks().setEntry(0, {1, 0});
        store->checks().setEntry(1, {1, 5});
        store->checks().setEntry(2, {2, 63});  // the LBlock capacity
        store->checks().setEntry(3, {3, 6});   // a free lblock
        store->commit();
    }
    TraceLog log;
    auto store = sim.open(kTraceRepair);
    EXPECT_EQ(store->checks().entry(0), (CheckEntry{1, 0}));
    EXPECT_EQ(store->checks().entry(1), (CheckEntry{1, 5}));
    EXPECT_EQ(store->checks().entry(2), CheckEntry{});
    EXPECT_EQ(store->checks().entry(3), CheckEntry{});
    EXPECT_TRUE(log.has("Check #2 referenced lblock 63 which is out of bounds. Removing check!"));
    EXPECT_TRUE(log.has("Check #3 referenced unallocated lblock. Removing check!"));
    // The removals are committed by the open itself.
    store.reset();
    TraceLog again;
    sim.open(kTraceRepair);
    EXPECT_TRUE(again.lines.empty());
}

TEST(Commit, WithNothingDirtyOnlyNotesTheTime) {
    SimStore sim;
    sim.create(small());
    auto store = sim.open();
    meter::IntegerCounter shifts(nullptr, "test_shifts_clean", "", "");
    store->setMetrics({&shifts, nullptr});
    sim.opener.plan.logOps = true;
    int64_t before = store->lastCommitTime();
    store->commit();
    EXPECT_EQ(sim.opener.plan.log, "");
    EXPECT_EQ(shifts.value, 0u);
    EXPECT_GE(store->lastCommitTime(), before);
    EXPECT_GT(store->lastCommitTime(), 1600000000);
    for (ChainKind kind : format::kKindOrder) EXPECT_EQ(store->workingIndex(kind), 0u);
}

// ops holds one letter per disk operation in order, w for a write and s for a flush. One dirty
// kind gives wsws: its blocks, a flush, block 0, a flush. Four dirty kinds put four writes in
// front of the first flush and still need a single write of block 0.
struct DirtyCase {
    const char* label;
    std::vector<ChainKind> dirty;
    const char* ops;  // writes and flushes
};

class Commit : public testing::TestWithParam<DirtyCase> {};

// The dirty working replicas are written, flushed, their slots stored in
// one write of block 0, flushed again; only the dirty kinds shift.
TEST_P(Commit, WritesStoresAndShiftsTheDirtyKindsOnly) {
    SimStore sim;
    sim.create(small(3));
    auto store = sim.open();
    meter::IntegerCounter shifts(nullptr, "test_shifts", "", "");
    meter::Timing time(nullptr, "test_shift_time", "ms", "");
    store->setMetrics({&shifts, &time});
    for (ChainKind kind : GetParam().dirty) store->chain(kind, 0).markDirty();
    sim.opener.plan.logOps = true;
    TraceLog log;
    store->setTraceMask(kTraceStore);
    store->commit();
    EXPECT_EQ(sim.opener.plan.log, GetParam().ops);
    for (ChainKind kind : format::kKindOrder) {
        bool dirty = std::find(GetParam().dirty.begin(), GetParam().dirty.end(), kind) !=
                     GetParam().dirty.end();
        EXPECT_EQ(store->workingIndex(kind), dirty ? 1u : 0u);
        size_t slot = format::slotOffset(kind, 0, 3);
        EXPECT_EQ(format::slotCounter(sim.bytes().data(), slot), dirty ? 1u : 0u);
        EXPECT_EQ(format::slotIsValid(sim.bytes().data(), slot), true);
        EXPECT_EQ(log.has("Phase shift from " + std::string(format::info(kind).name) +
                          " chain 0 to chain 1 complete!"),
                  dirty);
    }
    bool head = std::find(GetParam().dirty.begin(), GetParam().dirty.end(), ChainKind::Head) !=
                GetParam().dirty.end();
    // With three replicas a fresh store has replica 2 committed, and a commit without Head must
    // leave it there.
    EXPECT_EQ(store->committedHeadIndex(), head ? 0u : 2u);
    // The metrics count commits that shifted, not kinds, so four dirty kinds still add 1.
    EXPECT_EQ(shifts.value, 1u);
    EXPECT_EQ(time.count, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Commit,
    testing::Values(DirtyCase{"tail_only", {ChainKind::Tail}, "wsws"},
                    DirtyCase{
                        "all_four",
                        {ChainKind::Head, ChainKind::Tail, ChainKind::LBlock, ChainKind::Check},
                        "wwwwsws"},
                    DirtyCase{"lblock_and_check", {ChainKind::LBlock, ChainKind::Check}, "wwsws"}),
    [](const testing::TestParamInfo<DirtyCase>& info) { return std::string(info.param.label); });

TEST(Commit, OfTheHeadKindMovesTheCommittedHead) {
    SimStore sim;
    sim.create(small(3));
    auto store = sim.open();
    EXPECT_EQ(store->committedHeadIndex(), 2u);
    store->heads().setEntry(4, 44);
    store->commit();
    EXPECT_EQ(store->committedHeadIndex(), 0u);
    EXPECT_EQ(store->workingIndex(ChainKind::Head), 1u);
    // Both replicas have the value: 0 because it was committed, 1 because the shift copied it, so
    // later changes start from the committed state.
    EXPECT_EQ(store->committedHeads().entry(4), 44u);
    EXPECT_EQ(store->heads().entry(4), 44u);
}

// n = 2: the LBlock replica that took the copy carries the committed counter
// with a stale checksum; a later store of block 0 for another kind puts it
// in the file that way, and the open still takes the committed replica.
TEST(Commit, ACopiedCounterNeverTiesWithTheCommittedReplica) {
    SimStore sim;
    sim.create(small());
    {
        auto store = sim.open();
        // The first commit stores LBlock replica 0 with counter 1 and shifts to replica 1. The
        // second has only Check dirty, but it writes all of block 0 and so carries the LBlock slot
        // of replica 1 into the file.
        store->lblocks().setEntry(1, {100, 1, 0, 60});
        store->commit();
        store->checks().setEntry(1, {1, 1});
        store->commit();
    }
    const uint8_t* h = sim.bytes().data();
    size_t s0 = format::slotOffset(ChainKind::LBlock, 0, 2);
    size_t s1 = format::slotOffset(ChainKind::LBlock, 1, 2);
    EXPECT_TRUE(format::slotIsValid(h, s0));
    EXPECT_EQ(format::slotCounter(h, s0), 1u);
    // Were this slot valid, both replicas would have counter 1 and the tie would go to the higher
    // one, replica 1, which was never committed.
    EXPECT_FALSE(format::slotIsValid(h, s1));
    EXPECT_EQ(format::slotCounter(h, s1), 1u);
    TraceLog log;
    auto store = sim.open(kTraceStore);
    EXPECT_TRUE(log.has("LBlock chain 0 is our consistent chain"));
    EXPECT_EQ(store->lblocks().entry(1), (LBlockEntry{100, 1, 0, 60}));
}

// A chain of eight blocks, one entry changed per commit: once every replica
// has been written, a commit writes the changed block and the blocks the
// other replicas' commits changed since this one was last written, and the
// shift copies no more; every state reopens as committed, with every
// replica count.
TEST(Commit, WritesAndCopiesOnlyTheBlocksThatChanged) {
    constexpr uint32_t kPpb = 252;  // Head entries per 1024-byte block
    for (uint32_t n : {2u, 3u, 5u}) {
        SimStore sim;
        sim.createWith(small(n), [](ChainKind kind, uint32_t) {
            return kind == ChainKind::Head ? 8 * kPpb : 1;
        });
        std::vector<uint32_t> model(8 * kPpb, 0);
        {
            auto store = sim.open();
            for (uint32_t round = 0; round < 4 * n + 8; ++round) {
                // Steps of 3 modulo 8 visit blocks 0, 3, 6, 1, 4, 7, 2, 5, so eight commits in a
                // row change eight different blocks. Adding round picks a new entry each time; the
                // greatest round, 27 for five replicas, stays below 252.
                const uint32_t i = kPpb * ((round * 3) % 8) + round;
                store->heads().setEntry(i, round + 1);
                model[i] = round + 1;
                if (round >= n) {
                    // From round n on, each replica has been written since the open. The working
                    // one misses what the n - 1 commits of the others changed, and this round's
                    // entry adds one block: with n = 3, at most 2 + 1 = 3.
                    EXPECT_LE(store->heads().blocksToWrite(), n) << n << " " << round;
                }
                store->commit();
                if (round >= n) {
                    // The new working replica was last written before the latest n - 1 commits, so
                    // only their blocks still differ in the file: with n = 2, one block.
                    EXPECT_LE(store->heads().blocksToWrite(), n - 1) << n << " " << round;
                }
                EXPECT_EQ(store->heads().entry(i), round + 1);
            }
        }
        auto store = sim.open();
        for (uint32_t i = 0; i < model.size(); ++i)
            ASSERT_EQ(store->heads().entry(i), model[i]) << n << " " << i;
    }
}

// A crash after the working replica's blocks were written but before its
// slot was stored leaves the previous choice.
TEST(Commit, InterruptedBeforeTheSlotKeepsThePreviousState) {
    SimStore sim;
    sim.create(small(3));
    {
        auto store = sim.open();
        store->lblocks().setEntry(1, {100, 1, 0, 60});
        sim.opener.plan.crashAt = sim.opener.plan.ops + 2;  // the flush after the write
        EXPECT_THROW(store->commit(), mdbtest::SimCrash);
    }
    sim.opener.plan.crashAt = 0;
    auto store = sim.open();
    // Replica 2 is still the consistent one, so the open works on replica 0 again, and the blocks
    // the crash left there will be written over.
    EXPECT_EQ(store->workingIndex(ChainKind::LBlock), 0u);
    EXPECT_EQ(store->lblocks().entry(1), LBlockEntry{});
}

TEST(Commit, AFailedWriteLeavesTheChangesToTheNextCommit) {
    SimStore sim;
    sim.create(small());
    auto store = sim.open();
    store->tails().setEntry(3, 33);
    // The plan fails one operation by its number, counted on from those already done: here the
    // write of the tail blocks. No flush has failed, so the store does not keep the error, and the
    // second commit writes the same changes.
    sim.opener.plan.failAt = sim.opener.plan.ops + 1;
    EXPECT_THROW(store->commit(), error_read);
    EXPECT_EQ(store->workingIndex(ChainKind::Tail), 0u);
    store->commit();
    EXPECT_EQ(store->workingIndex(ChainKind::Tail), 1u);
    // The comma expression closes the first store before the second opens the file.
    auto again = (store.reset(), sim.open());
    EXPECT_EQ(again->tails().entry(3), 33u);
}

// A failed flush may have lost written blocks: the store raises it again on
// every later commit instead of storing a slot over them.
TEST(Commit, AFailedFlushIsRaisedByEveryLaterCommit) {
    SimStore sim;
    sim.create(small());
    auto store = sim.open();
    store->tails().setEntry(3, 33);
    sim.opener.plan.failAt = sim.opener.plan.ops + 2;
    const char* text = "flush failed with error: \"Input/output error\"";
    EXPECT_FALSE(store->backingStore().failed());
    EXPECT_EQ(textOf<error_io>([&] { store->commit(); }), text);
    EXPECT_TRUE(store->backingStore().failed());
    uint64_t ops = sim.opener.plan.ops;
    EXPECT_EQ(textOf<error_io>([&] { store->commit(); }), text);
    EXPECT_EQ(textOf<error_io>([&] { store->allocateCheckId(1, 0); }), text);
    // An unchanged count shows that the later calls raised the kept error before they touched the
    // disk; a retried flush could succeed and hide the lost blocks.
    EXPECT_EQ(sim.opener.plan.ops, ops);
}

// What reached the slots of a failed write of block 0 is unknown: it is kept
// like a failed flush, and nothing is written after it.
TEST(Commit, AFailedSlotWriteIsKeptLikeAFailedFlush) {
    SimStore sim;
    sim.create(small());
    auto store = sim.open();
    store->tails().setEntry(3, 33);
    sim.opener.plan.failAt = sim.opener.plan.ops + 3;  // tail run, flush, block 0
    const char* text = "Cannot seq. write 1024 bytes at block 0 offset 0: \"Input/output error\"";
    EXPECT_EQ(textOf<error_read>([&] { store->commit(); }), text);
    EXPECT_TRUE(store->backingStore().failed());
    uint64_t ops = sim.opener.plan.ops;
    EXPECT_EQ(textOf<error_read>([&] { store->commit(); }), text);
    EXPECT_EQ(sim.opener.plan.ops, ops);
    EXPECT_EQ(store->workingIndex(ChainKind::Tail), 0u);
}

// Type 4 has size 1 because its levels are asked for in bytes rather than records. 0 and 5 are the
// nearest values outside the range 1 to 4.
TEST(Store, RecordSizesFollowTheDatatype) {
    EXPECT_EQ(Store::recordSize(1), 28u);
    EXPECT_EQ(Store::recordSize(2), 20u);
    EXPECT_EQ(Store::recordSize(3), 28u);
    EXPECT_EQ(Store::recordSize(4), 1u);
    for (uint32_t t : {0u, 5u})
        EXPECT_EQ(textOf<error_dbtype>([&] { Store::recordSize(t); }), "Datatype out of range");
}

TEST(Store, AllocatesCheckIdsLowestFirstAndGrowsTheCheckChain) {
    SimStore sim;
    sim.create(small());
    auto store = sim.open();
    EXPECT_EQ(store->allocateCheckId(1, 0), 0u);
    EXPECT_EQ(store->allocateCheckId(2, 0), 1u);
    store->releaseCheckId(0);
    EXPECT_EQ(store->checks().entry(0), CheckEntry{});
    EXPECT_EQ(store->allocateCheckId(3, 0), 0u);
    // IDs 0 and 1 are taken, so this fills the 126 entries of the single Check block. The next ID
    // needs a second block and is its first entry, 126; the capacity doubles to 252.
    for (uint32_t i = 2; i < 126; ++i) store->checks().setEntry(i, {1, 0});
    TraceLog log;
    store->setTraceMask(kTraceStore);
    EXPECT_EQ(store->allocateCheckId(4, 0), 126u);
    EXPECT_TRUE(log.has("No free check IDs in check chain - will attempt to grow check chain"));
    EXPECT_EQ(store->checks().capacity(), 252u);
    // Committed: a new open sees it.
    store.reset();
    auto again = sim.open();
    EXPECT_EQ(again->checks().entry(126), (CheckEntry{4, 0}));
}

TEST(Store, ACheckIdThatCannotBeHadIsNoSpace) {
    SimStore sim;
    sim.create(small());
    auto store = sim.open();
    for (uint32_t i = 0; i < 126; ++i) store->checks().setEntry(i, {1, 0});
    // allocate gives 0 when no run is free, which no real run can start at because block 0 is the
    // header. The full bitmap and the empty volume together leave the check chain no block to grow
    // into.
    while (store->bitmap().allocate(1) != 0) {
    }
    sim.volume.free = 0;
    EXPECT_EQ(textOf<error_dbnospace>([&] { store->allocateCheckId(1, 0); }),
              "Unable to allocate 1 blocks even after attempted database growth!");
}

// Freed dblocks join the bitmap only once a commit stored the LBlock slot:
// until then the committed state still names them.
TEST(Store, ReleasedLblocksStayInUseUntilCommitted) {
    SimStore sim;
    sim.create(small());
    auto store = sim.open();
    uint32_t s = store->bitmap().allocate(4);
    store->lblocks().setEntry(2, {s, 4, 0, 60});
    store->heads().setEntry(2, 10);
    store->tails().setEntry(2, 20);
    store->commit();
    store->releaseLblock(2);
    EXPECT_EQ(store->lblocks().entry(2), LBlockEntry{});
    EXPECT_EQ(store->heads().entry(2), 0u);
    EXPECT_EQ(store->tails().entry(2), 0u);
    EXPECT_TRUE(store->bitmap().isAllocated(s));
    EXPECT_EQ(store->pendingReleases(), 1u);
    // A request of the same length must be served elsewhere: the committed LBlock replica still
    // points at s, and new data there would damage the state a crash returns to.
    EXPECT_NE(store->bitmap().allocate(4), s);
    store->commit();
    EXPECT_EQ(store->pendingReleases(), 0u);
    EXPECT_FALSE(store->bitmap().isAllocated(s + 3));
}

TEST(Store, ReleasesAndSyncsWholeLevelLists) {
    SimStore sim;
    sim.create(small());
    auto store = sim.open();
    // The third field is the next lblock, 0 at the end: 1, 4 and 9 form one list, and 5 is a list
    // of its own that neither call may touch.
    store->lblocks().setEntry(1, {100, 2, 4, 60});
    store->lblocks().setEntry(4, {110, 2, 9, 300});
    store->lblocks().setEntry(9, {120, 2, 0, 3600});
    store->lblocks().setEntry(5, {130, 2, 0, 60});
    for (uint32_t l : {1u, 4u, 9u, 5u}) store->heads().setEntry(l, l * 10);
    store->syncCommittedHeads(1);
    for (uint32_t l : {1u, 4u, 9u}) EXPECT_EQ(store->committedHeads().entry(l), l * 10);
    EXPECT_EQ(store->committedHeads().entry(5), 0u);
    store->releaseLevelList(1);
    for (uint32_t l : {1u, 4u, 9u}) EXPECT_EQ(store->lblocks().entry(l), LBlockEntry{});
    EXPECT_EQ(store->lblocks().entry(5), (LBlockEntry{130, 2, 0, 60}));
    EXPECT_EQ(store->pendingReleases(), 3u);
}

struct GrowthCase {
    const char* label;
    uint32_t blocks;
    uint32_t wanted;
    uint64_t freeBlocks;
    uint32_t grown;
    const char* line;
    // The free blocks left at the file's end, every other block in use;
    // -1: the file as made, its end free.
    int64_t endFree = -1;
    // The room kept free on the volume, in blocks.
    uint64_t keptBlocks = 0;
};

class Growth : public testing::TestWithParam<GrowthCase> {};

TEST_P(Growth, TakesTenPercentWithinTheFreeSpace) {
    const GrowthCase& c = GetParam();
    SimStore sim;
    sim.create(small());
    sim.resize(uint64_t(c.blocks) * 1024);
    auto store = sim.open();
    sim.volume.free = c.freeBlocks * 1024;
    if (c.endFree >= 0) {
        while (store->bitmap().allocate(1) != 0) {
        }
        const uint32_t total = store->bitmap().total();
        // With 1000 blocks and endFree 20, blocks 980 to 999 become the only free run, next to
        // where new blocks are added.
        if (c.endFree > 0) store->bitmap().release(total - uint32_t(c.endFree), uint32_t(c.endFree));
    }
    TraceLog log;
    store->setTraceMask(kTraceStore | kTraceRepair);
    store->keepFree(c.keptBlocks * 1024);
    store->growStore(c.wanted);
    EXPECT_EQ(store->backingStore().blockCount(), c.blocks + c.grown);
    EXPECT_EQ(store->bitmap().total(), c.blocks + c.grown);
    EXPECT_EQ(sim.bytes().size(), uint64_t(c.blocks + c.grown) * 1024);
    EXPECT_TRUE(log.has(c.line));
}

// A run may use the free blocks at the end: 20 there and 30 from the volume make the 50 wanted,
// while 19 make 49 and the file stays as it is. The store of 99 blocks grows by the 1 asked for,
// not by 9. Room kept is subtracted first: 130 - 30 leaves the full tenth of 100; 100 - 30 leaves
// 70, and only the run's 50 are taken; 100 - 60 leaves 40, and nothing is. Keeping 40 of 30 gives
// 0 and does not wrap below zero.
INSTANTIATE_TEST_SUITE_P(
    Sizes, Growth,
    testing::Values(GrowthCase{"ten_percent", 1000, 1, 1000, 100, "Growing TSDB with 100 blocks"},
                    GrowthCase{"small_store", 99, 1, 1000, 1, "Growing TSDB with 1 blocks"},
                    GrowthCase{"asked_for_more", 1000, 250, 1000, 250,
                               "Growing TSDB with 250 blocks"},
                    // Short of its tenth, the file takes only what the
                    // run needs: the rest of the volume is the journals'
                    // and the object database's.
                    GrowthCase{"shortfall", 1000, 1, 30, 1,
                               "Wanted to grow TSDB with 100 blocks, but only 30 blocks are "
                               "available",
                               0},
                    GrowthCase{"no_room", 1000, 1, 0, 0,
                               "Wanted to grow TSDB with 100 blocks, but only 0 blocks are "
                               "available"},
                    // A run the volume cannot make fit leaves the file as it
                    // is; one it can, with the free blocks at the file's
                    // end, grows it by what the run needs.
                    GrowthCase{"run_short_of_the_volume", 1000, 50, 30, 0,
                               "Wanted to grow TSDB with 100 blocks, but only 30 blocks are "
                               "available",
                               0},
                    GrowthCase{"run_one_short_with_the_end", 1000, 50, 30, 0,
                               "Wanted to grow TSDB with 100 blocks, but only 30 blocks are "
                               "available",
                               19},
                    GrowthCase{"run_fits_with_the_end", 1000, 50, 30, 30,
                               "Wanted to grow TSDB with 100 blocks, but only 30 blocks are "
                               "available",
                               20},
                    GrowthCase{"run_fits_under_ten_percent", 1000, 50, 60, 50,
                               "Wanted to grow TSDB with 100 blocks, but only 60 blocks are "
                               "available",
                               0},
                    // The room kept is not the file's to take.
                    GrowthCase{"ten_percent_beside_the_room_kept", 1000, 1, 130, 100,
                               "Growing TSDB with 100 blocks", -1, 30},
                    GrowthCase{"run_fits_beside_the_room_kept", 1000, 50, 100, 50,
                               "Wanted to grow TSDB with 100 blocks, but only 70 blocks are "
                               "available",
                               0, 30},
                    GrowthCase{"run_only_in_the_room_kept", 1000, 50, 100, 0,
                               "Wanted to grow TSDB with 100 blocks, but only 40 blocks are "
                               "available",
                               0, 60},
                    GrowthCase{"room_kept_beyond_the_free_space", 1000, 1, 30, 0,
                               "Wanted to grow TSDB with 100 blocks, but only 0 blocks are "
                               "available",
                               0, 40}),
    [](const testing::TestParamInfo<GrowthCase>& info) { return std::string(info.param.label); });

TEST(Store, GrowthPastThirtyTwoBitBlockNumbersIsRefused) {
    SimStore sim;
    sim.create(small());
    auto store = sim.open();
    // The volume claims unlimited room so that only the block count can refuse: 1024 + 4294967040
    // = 4294968064 is past 4294967296, the 32-bit limit.
    sim.volume.free = ~uint64_t(0);
    EXPECT_EQ(textOf<error_dbspacewrap>([&] { store->growStore(0xFFFFFF00u); }),
              "Growing the database with 4294967040 blocks will make it exceed internal limits "
              "for TSDB size");
    EXPECT_EQ(store->backingStore().blockCount(), 1024u);
}

// The room a create keeps is kept for the commits: one whose other
// replicas must follow the working chain's growth grows the file into it,
// and the room is kept again after it.
TEST(Store, ACommitGrowsTheReplicasIntoTheRoomKept) {
    SimStore sim;
    sim.create(small());
    auto store = sim.open();
    // Only the working replica, 0, grows here, and it needs a free block inside the file, so this
    // must come before the loop takes them all. Replica 1 is left for the commit to grow.
    store->lblocks().grow(1);
    while (store->bitmap().allocate(1) != 0) {
    }
    const uint32_t blocks = store->backingStore().blockCount();
    sim.volume.free = 4 * 1024;
    store->keepFree(sim.volume.free);
    ASSERT_NO_THROW(store->commit());
    EXPECT_EQ(store->backingStore().blockCount(), blocks + 1);
    EXPECT_EQ(store->lblock(0).capacity(), store->lblock(1).capacity());
    EXPECT_EQ(store->keptFree(), 4096u);
    // Outside a commit the room stays the volume's.
    EXPECT_EQ(store->growableBlocks(), 0u);
}

TEST(Store, AGrowthThatFindsTheDiskFullLeavesTheStoreAsItWas) {
    SimStore sim;
    sim.create(small());
    auto store = sim.open();
    const uint32_t before = store->backingStore().blockCount();
    const size_t length = sim.bytes().size();
    // The first operation of the growth fails. The block count, the bitmap and the file length
    // must all stay, or blocks would be handed out that the file does not have.
    sim.opener.plan.failAt = sim.opener.plan.ops + 1;
    sim.opener.plan.failErrno = ENOSPC;
    EXPECT_THROW(store->growStore(300), error_read);
    EXPECT_EQ(store->backingStore().blockCount(), before);
    EXPECT_EQ(store->bitmap().total(), before);
    EXPECT_EQ(sim.bytes().size(), length);
    // This error is not kept as a failed flush is: the same call now succeeds, and it grows by the
    // 300 wanted because that is more than a tenth of 1024.
    store->growStore(300);
    EXPECT_EQ(store->backingStore().blockCount(), before + 300);
    EXPECT_EQ(store->bitmap().total(), before + 300);
}

}  // namespace
}  // namespace tsdbtest
