/*
 * Checks how chains of pointer blocks are loaded, read, changed, copied and grown, and which
 * damage on disk makes a store refuse to open. The tests build an image in a SimStore, open it and
 * compare the chain objects with expected entries or with the raw bytes. Damage and special slots
 * have to be put into the image before the open, which loads every replica, picks a consistent one
 * and copies it into the working one. Changed entries are committed before the disk is examined,
 * whereas a grown run is written at once and just its link waits.
 */
#include "server/tsdb/store/pointer_chain.h"

#include <gtest/gtest.h>

#include <string>

#include "server/tsdb/store/errors.h"
#include "tests/server/tsdb/store/store_fixture.h"

namespace tsdbtest {
namespace {

using namespace tsdb;
using format::ChainKind;

// A block has a 16-byte head and 4-byte entries here: (1024 - 16) / 4 = 252. In the same way a
// block holds 63 LBlock entries of 16 bytes or 126 Check entries of 8.
constexpr uint32_t kPpb = 252;  // Head and Tail entries per 1024-byte block

// n = 2, B = 1024, one block per chain: Head #0 at 1, Tail #0 at 2, LBlock #0
// at 3, Check #0 at 4, Head #1 at 5 ... Check #1 at 8.
EmptyStoreLayout small(uint32_t n = 2) { return {1024, n, 1}; }

// Holds for the layout of small() with one block per chain, where block 0 belongs to no chain.
// Check #1 is 1 + 4 * 1 + 3 = 8.
uint32_t blockOf(ChainKind kind, uint32_t r) { return 1 + 4 * r + uint32_t(kind); }

// A replica made of a run of 3 blocks and a run of 1 block elsewhere.
TEST(PointerChain, LoadsEveryRunOfTheChain) {
    SimStore sim;
    // The callback gives the number of entries, which is rounded up to whole blocks: Head #0 gets
    // 3 blocks, Head #1 gets 4, and a chain asked for 1 entry gets one block.
    sim.createWith(small(), [](ChainKind kind, uint32_t r) {
        return kind == ChainKind::Head ? (r == 0 ? 3 : 4) * kPpb : 1;
    });
    {
        // Replica 1 (4 blocks) is consistent; the copy into replica 0 grows
        // it by a run of one block, and the open commits it.
        auto store = sim.open();
        EXPECT_EQ(store->committedHeadIndex(), 0u);
        EXPECT_EQ(store->head(0).runs().size(), 2u);
        // Entry 1007 is the last of 4 * 252, so it lies in the run that was added. Reading it back
        // after the second open shows that the link to that run reached the disk.
        store->heads().setEntry(1007, 77);
        store->commit();
    }
    auto store = sim.open();
    const HeadChain& head = store->head(0);
    ASSERT_EQ(head.runs().size(), 2u);
    EXPECT_EQ(head.runs()[0].count, 3u);
    EXPECT_EQ(head.runs()[1].count, 1u);
    EXPECT_EQ(head.capacity(), 4u * kPpb);
    EXPECT_EQ(store->heads().entry(1007), 77u);
}

TEST(PointerChain, EntriesBeyondTheCapacityDoNotExist) {
    SimStore sim;
    sim.create(small());
    auto store = sim.open();
    HeadChain& head = store->heads();
    head.setEntry(kPpb - 1, 5);
    EXPECT_EQ(head.entry(kPpb - 1), 5u);
    // Entries count from 0, so 252 is the first index past a single block, and 63 is the same for
    // the larger LBlock entries below.
    EXPECT_EQ(textOf<error_internal>([&] { head.entry(kPpb); }),
              "Pointer for lblock 252 cannot be fetched in chain 0");
    EXPECT_EQ(textOf<error_internal>([&] { head.setEntry(kPpb, 1); }),
              "Pointer for lblock 252 does not exist in chain 0");
    EXPECT_EQ(textOf<error_internal>([&] { store->lblocks().entry(63); }),
              "Pointer for lblock 63 cannot be fetched in chain 0");
}

TEST(PointerChain, EntriesLieBigEndianAfterTheBlockHead) {
    SimStore sim;
    sim.create(small());
    auto store = sim.open();
    store->lblocks().setEntry(1, {0x01020304, 2, 3, 4});
    store->checks().setEntry(2, {1, 0x0A0B0C0D});
    store->commit();
    uint64_t lb = uint64_t(blockOf(ChainKind::LBlock, 0)) * 1024;
    // Entry 1 starts after the 16-byte block head and one 16-byte entry. Its first field,
    // 0x01020304, has its highest byte first; the fourth field lies 12 bytes further on.
    EXPECT_EQ(sim.bytes()[lb + 16 + 16], 0x01);
    EXPECT_EQ(sim.get32(lb + 16 + 16 + 12), 4u);
    uint64_t ch = uint64_t(blockOf(ChainKind::Check, 0)) * 1024;
    // Entry 2 of a Check block starts at 16 + 2 * 8 = 32, and its second field 4 bytes later.
    EXPECT_EQ(sim.get32(ch + 16 + 2 * 8 + 4), 0x0A0B0C0Du);
    EXPECT_EQ(sim.get32(ch), format::fourcc("CHCK"));
    EXPECT_EQ(sim.get32(ch + 8), 0u);  // owner
}

TEST(PointerChain, FirstFreeLooksAtStartDblockOrDatatypeOnly) {
    SimStore sim;
    sim.create(small());
    auto store = sim.open();
    LBlockChain& lb = store->lblocks();
    lb.setEntry(0, {10, 1, 0, 60});
    lb.setEntry(1, {11, 1, 0, 60});
    // The start block is 0, so the entry counts as free although its other fields are set.
    lb.setEntry(2, {0, 5, 7, 60});
    EXPECT_EQ(lb.firstFree(), 2);
    // Fills entry 2 as well, with start blocks from 22 up, so that no entry is left with a start
    // of 0 and the search gives -1.
    for (uint32_t i = 2; i < lb.capacity(); ++i) lb.setEntry(i, {20 + i, 1, 0, 0});
    EXPECT_EQ(lb.firstFree(), -1);
    lb.setEntry(40, {});
    EXPECT_EQ(lb.firstFree(), 40);
    CheckChain& ch = store->checks();
    ch.setEntry(0, {1, 0});
    // A datatype of 0 makes the entry free, whatever its second field holds.
    ch.setEntry(1, {0, 9});
    EXPECT_EQ(ch.firstFree(), 1);
}

// Source of runs 3 + 1 into a destination of one run of 4: every entry.
TEST(PointerChain, CopyWalksRunsOfDifferentShapes) {
    SimStore sim;
    sim.createWith(small(), [](ChainKind kind, uint32_t r) {
        return kind == ChainKind::Head ? (r == 0 ? 3 : 4) * kPpb : 1;
    });
    auto store = sim.open();
    HeadChain& source = store->head(0);
    HeadChain& destination = store->head(1);
    ASSERT_EQ(source.runs().size(), 2u);
    ASSERT_EQ(destination.runs().size(), 1u);
    // Entry 756 is the first of the source's second run but lies inside the destination's single
    // run, so the copy has to step through both sides separately. Values from 1000 up make a
    // shifted or zeroed entry stand out.
    for (uint32_t i = 0; i < source.capacity(); ++i) source.setEntry(i, 1000 + i);
    destination.copyFrom(source);
    ASSERT_EQ(destination.capacity(), 4u * kPpb);
    for (uint32_t i = 0; i < destination.capacity(); ++i)
        ASSERT_EQ(destination.entry(i), 1000 + i) << i;
}

// A source of ppb entries into a destination of 2 ppb: the rest is zero.
TEST(PointerChain, CopyZeroesWhatTheSourceDoesNotHave) {
    SimStore sim;
    sim.createWith(small(3), [](ChainKind kind, uint32_t r) {
        return kind == ChainKind::Head && r == 1 ? 2 * kPpb : 1;
    });
    auto store = sim.open();
    HeadChain& source = store->head(0);
    HeadChain& destination = store->head(1);
    ASSERT_EQ(source.capacity(), kPpb);
    ASSERT_EQ(destination.capacity(), 2 * kPpb);
    for (uint32_t i = 0; i < kPpb; ++i) source.setEntry(i, i + 1);
    // The old value is not 0, so zeros found after the copy must have been written by it.
    for (uint32_t i = 0; i < 2 * kPpb; ++i) destination.setEntry(i, 9999);
    destination.copyFrom(source);
    for (uint32_t i = 0; i < kPpb; ++i) ASSERT_EQ(destination.entry(i), i + 1);
    for (uint32_t i = kPpb; i < 2 * kPpb; ++i) ASSERT_EQ(destination.entry(i), 0u);
}

// The copy takes the source's counter but keeps its own checksum, so the
// slot does not validate until its own commit, and dirty flags stay.
TEST(PointerChain, CopyTakesTheCounterWithAStaleChecksum) {
    SimStore sim;
    sim.create(small());
    // The counter of 41 puts Tail #1 ahead, while its first block stays its own block 6. The open
    // therefore copies it into Tail #0, the working replica examined below.
    sim.putSlot(ChainKind::Tail, 1, 41, blockOf(ChainKind::Tail, 1));
    auto store = sim.open();
    TailChain& working = store->tails();
    EXPECT_EQ(working.replica(), 0u);
    EXPECT_EQ(working.counter(), 41u);
    EXPECT_FALSE(working.slotIsValid());
    EXPECT_FALSE(working.isDirty());
}

TEST(PointerChain, GrowingLinksANewRunAndWritesItAtOnce) {
    SimStore sim;
    sim.create(small());
    auto store = sim.open();
    TraceLog log;
    store->setTraceMask(tsdb::kTraceStore);
    // Logging starts after the open, so the log holds nothing but the operations of grow.
    sim.opener.plan.logOps = true;
    store->checks().grow(2);
    // The new run, then the flush that makes it durable before the link.
    EXPECT_EQ(sim.opener.plan.log, "ws");
    const std::vector<ChainElm>& runs = store->checks().runs();
    ASSERT_EQ(runs.size(), 2u);
    uint32_t s = runs[1].first;
    // Inside the new run each block links to the next one, and the last has 0 as its link.
    EXPECT_EQ(sim.get32(uint64_t(s) * 1024 + 4), s + 1);
    EXPECT_EQ(sim.get32(uint64_t(s + 1) * 1024 + 4), 0u);
    EXPECT_EQ(sim.get32(uint64_t(s + 1) * 1024 + 12), 1u);
    // The link from the old run to the new one exists in memory so far, which is why the old run
    // is dirty. Until a commit writes it, the chain on disk still ends where it did.
    EXPECT_TRUE(runs[0].dirty);
    EXPECT_FALSE(runs[1].dirty);
    EXPECT_EQ(format::get32(runs[0].buffer.data() + 4), s);
    // 378 is 3 blocks of 126 Check entries.
    EXPECT_TRUE(
        log.has("Chain 0 in chain-block 3 was grown with 2 blocks to 2 chain elements "
                "(378 pointers)"));
}

TEST(PointerChain, GrowingIntoAFullBitmapGrowsTheStoreFirst) {
    SimStore sim;
    sim.create(small());
    auto store = sim.open();
    BlockBitmap& bitmap = store->bitmap();
    ASSERT_EQ(bitmap.total(), 1024u);
    // Takes single blocks until the bitmap gives 0, its answer when there is no room, so that grow
    // finds nothing free.
    while (bitmap.allocate(1) != 0) {
    }
    TraceLog log;
    store->setTraceMask(kTraceStore);
    store->heads().grow(1);
    EXPECT_TRUE(log.has("Growing TSDB with 100 blocks"));
    EXPECT_EQ(store->backingStore().blockCount(), 1124u);
    // Blocks count from 0, so a store of 1024 blocks gets 1024 as its first new one.
    EXPECT_EQ(store->heads().runs().back().first, 1024u);
}

TEST(PointerChain, AChainThatCannotGrowStaysAsItWas) {
    SimStore sim;
    sim.create(small());
    auto store = sim.open();
    while (store->bitmap().allocate(1) != 0) {
    }
    // With the bitmap used up and no room on the volume, growing the store fails too, and grow has
    // nowhere left to turn.
    sim.volume.free = 0;
    TraceLog log;
    store->setTraceMask(kTraceRepair);
    HeadChain& head = store->heads();
    EXPECT_EQ(textOf<error_dbnospace>([&] { head.grow(1); }),
              "Unable to allocate 1 blocks even after attempted database growth!");
    EXPECT_TRUE(log.has("Wanted to grow TSDB with 100 blocks, but only 0 blocks are available"));
    // The failure comes before the chain is touched: still one run, no link to another and nothing
    // to write.
    ASSERT_EQ(head.runs().size(), 1u);
    EXPECT_EQ(format::get32(head.runs()[0].buffer.data() + 4), 0u);
    EXPECT_FALSE(head.isDirty());
    EXPECT_EQ(textOf<error_consistency>([&] { head.grow(0); }),
              "Zero blocks in pointer block sub-chain");
}

// expect is a function and not just a message, because the type of the error differs from case to
// case and has to be fixed at compile time.
struct DamageCase {
    const char* label;
    std::function<void(SimStore&)> damage;
    std::function<void(SimStore&)> expect;
};

template <class E>
std::function<void(SimStore&)> refusedWith(const char* message) {
    // The closure keeps the pointer, not a copy of the text, so message must outlive it, as a
    // string literal does.
    return [message](SimStore& sim) { EXPECT_EQ(textOf<E>([&] { sim.open(); }), message); };
}

void setNext(SimStore& sim, uint32_t block, uint32_t next) {
    sim.put32(uint64_t(block) * 1024 + format::kBlockNextAt, next);
}

class Damage : public testing::TestWithParam<DamageCase> {};

// Damage to any replica, committed or not, refuses the open and writes
// nothing.
TEST_P(Damage, RefusesTheOpen) {
    SimStore sim;
    sim.create(small());
    GetParam().damage(sim);
    // Taken after the damage and before the open, so the comparison shows what the refused open
    // itself wrote.
    std::vector<uint8_t> before = sim.bytes();
    GetParam().expect(sim);
    EXPECT_EQ(sim.bytes(), before);
}

// The block numbers in the messages follow from blockOf: 2 is Tail #0, 4 is Check #0, 5 is Head
// #1, 6 is Tail #1 and 7 is LBlock #1.
INSTANTIATE_TEST_SUITE_P(
    Files, Damage,
    testing::Values(
        DamageCase{"unreachable_first_block",
                   [](SimStore& s) { s.putSlot(ChainKind::LBlock, 1, 0, 5000); },
                   refusedWith<error_red_pointer>("Unable to seek to offset of chain 1")},
        DamageCase{"head_magic",
                   [](SimStore& s) { s.put32(uint64_t(blockOf(ChainKind::Head, 1)) * 1024, 0); },
                   refusedWith<error_red_magic>("H/T pointer block has bad magic at dblock 5")},
        DamageCase{"tail_magic",
                   [](SimStore& s) { s.put32(uint64_t(blockOf(ChainKind::Tail, 0)) * 1024, 1); },
                   refusedWith<error_red_magic>("H/T pointer block has bad magic at dblock 2")},
        DamageCase{"lblock_magic",
                   [](SimStore& s) {
                       // A magic that is valid for another kind of chain is refused just like a
                       // meaningless one.
                       s.put32(uint64_t(blockOf(ChainKind::LBlock, 1)) * 1024,
                               format::fourcc("HEAD"));
                   },
                   refusedWith<error_red_magic>("LBlock pointer block has bad magic at dblock 7")},
        DamageCase{"check_magic",
                   [](SimStore& s) { s.put32(uint64_t(blockOf(ChainKind::Check, 0)) * 1024, 0); },
                   refusedWith<error_red_magic>("CBlock pointer block has bad magic at dblock 4")},
        DamageCase{"chain_links_to_itself", [](SimStore& s) { setNext(s, 1, 1); },
                   refusedWith<error_dcalloc>("Block 1 doubly allocated")},
        DamageCase{"two_replicas_share_a_block",
                   [](SimStore& s) { s.putSlot(ChainKind::Check, 1, 0, 4); },
                   refusedWith<error_dcalloc>("Block 4 doubly allocated")},
        DamageCase{"link_into_another_kind", [](SimStore& s) { setNext(s, 5, 6); },
                   refusedWith<error_red_magic>("H/T pointer block has bad magic at dblock 6")},
        DamageCase{"link_beyond_the_file", [](SimStore& s) { setNext(s, 1, 2000); },
                   refusedWith<error_read>("Cannot seq. read 1024 bytes at block 2000 offset 0: "
                                           "\"Unexpected end of file\"")},
        DamageCase{"run_going_on_past_the_end",
                   [](SimStore& s) {
                       // The file keeps blocks 0 to 8, so the link from block 8, the last one,
                       // points at the first block past the end.
                       s.resize(9 * 1024);
                       setNext(s, 8, 9);
                   },
                   refusedWith<error_read>("Cannot seq. read 1024 bytes at block 9 offset 0: "
                                           "\"Unexpected end of file\"")},
        DamageCase{"no_valid_slot_of_a_kind",
                   [](SimStore& s) {
                       // Both replicas have to be broken, since one valid slot is enough to open
                       // the store.
                       s.breakSlot(ChainKind::Tail, 0);
                       s.breakSlot(ChainKind::Tail, 1);
                   },
                   refusedWith<error_consistency>("No valid tail pointer chain found")}),
    [](const testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.label); });

TEST(PointerChain, ABadChecksumOnlyMakesTheReplicaIneligible) {
    SimStore sim;
    sim.create(small());
    // The open succeeds here because Head #0 is still valid. The broken replica becomes the
    // working one, so the consistent copy is not the one that changes next.
    sim.breakSlot(ChainKind::Head, 1);
    TraceLog log;
    auto store = sim.open(kTraceStore);
    EXPECT_TRUE(log.has("Checksum for pointer chain 1 does not match."));
    EXPECT_TRUE(log.has("Head chain 0 is our consistent chain"));
    EXPECT_EQ(store->workingIndex(ChainKind::Head), 1u);
}

}  // namespace
}  // namespace tsdbtest
