// Appending to an lblock's ring, reading it through the block cache, and
// reading records at ring positions.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "tests/server/tsdb/store/level_fixture.h"

namespace tsdbtest {
namespace {

using namespace tsdb;

// Tests put a ring into a given state by writing its heads and tail straight into the pointer
// chains, so none has to fill and drain a ring first to get, say, a tail behind the head.
class RingTest : public LevelTest {
  protected:
    // An lblock of `dblocks` blocks with these offsets, the head committed.
    uint32_t ring(uint32_t dblocks, uint32_t headAt = 0, uint32_t tailAt = 0) {
        uint32_t l = allocate_level(*store, dblocks, 0, 0);
        setOffsets(l, headAt, tailAt);
        return l;
    }
    // Gives both heads the same value, because free room is counted from the committed head while
    // the records start at the working one. The offsets are not checked here, so a test can also
    // place a tail outside the ring.
    void setOffsets(uint32_t l, uint32_t headAt, uint32_t tailAt) {
        store->heads().setEntry(l, headAt);
        store->committedHeads().setEntry(l, headAt);
        store->tails().setEntry(l, tailAt);
    }
    // The ring's byte at offset o, as the disk holds it.
    uint8_t byteAt(uint32_t l, uint32_t o) {
        // startDblock counts blocks, so it is widened to 64 bits before the multiplication to keep
        // the byte address from overflowing.
        return sim.bytes()[uint64_t(store->lblocks().entry(l).startDblock) * kB + o];
    }
};

// newTail counts for a write that fits; a refused write is checked against the old tail, and its
// cases put 0 there.
struct WriteCase {
    const char* label;
    uint32_t head, tail, length;
    bool fits;
    uint32_t newTail;
};

class RingWrite : public RingTest, public testing::WithParamInterface<WriteCase> {};

// A 2048-byte ring: free space is measured from the committed head, one
// byte always stays free, and a write wraps at the end.
TEST_P(RingWrite, AppendsWhatFitsAndNothingElse) {
    const WriteCase& c = GetParam();
    uint32_t l = ring(2, c.head, c.tail);
    std::vector<uint8_t> data(c.length);
    // The bytes run 1, 2, up to 255, then 0, 1 and so on, so data written at a shifted offset
    // differs from what is expected unless the shift is a multiple of 256.
    std::iota(data.begin(), data.end(), uint8_t(1));
    // The whole disk is kept, not just the ring, so that a refused write is caught if it changes
    // anything at all.
    std::vector<uint8_t> before = sim.bytes();
    EXPECT_EQ(store->writeToLblock(l, data.data(), c.length), c.fits);
    if (!c.fits) {
        EXPECT_EQ(tail(l), c.tail);
        EXPECT_EQ(sim.bytes(), before);
        return;
    }
    EXPECT_EQ(tail(l), c.newTail);
    // With tail 2000 and length 100, bytes 0 to 47 belong at 2000 to 2047 and bytes 48 to 99 at 0
    // to 51.
    for (uint32_t i = 0; i < c.length; ++i)
        ASSERT_EQ(byteAt(l, (c.tail + i) % 2048), data[i]) << "byte " << i;
}

// The free room is (2048 + head - tail - 1) % 2048: 2047 for an empty ring at 0, 147 for head 100
// and tail 2000, 989 for head 1000 and tail 10, and 0 for head 0 and tail 2047.
INSTANTIATE_TEST_SUITE_P(
    Offsets, RingWrite,
    testing::Values(WriteCase{"all_but_one_byte", 0, 0, 2047, true, 2047},
                    WriteCase{"full_ring_takes_no_byte", 0, 2047, 1, false, 0},
                    WriteCase{"wraps_48_then_52", 100, 2000, 100, true, 52},
                    WriteCase{"exactly_the_free_space", 100, 2000, 147, true, 99},
                    WriteCase{"one_byte_more_than_free", 100, 2000, 148, false, 0},
                    WriteCase{"up_to_the_end_leaves_tail_0", 100, 2000, 48, true, 0},
                    WriteCase{"tail_behind_head", 1000, 10, 989, true, 999}),
    [](const testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.label); });

// A ring without enough room makes writeToLblock return false, and moving the head can cure that.
// The three cases here throw instead, because no move of the head would help.
TEST_F(RingTest, RefusesWritesThatCanNeverFit) {
    uint32_t l = ring(2);
    std::vector<uint8_t> data(2048);
    // One byte has to stay free, so a write of the ring's full size is refused even though this
    // ring is empty.
    EXPECT_EQ(textOf<error_range>([&] { store->writeToLblock(l, data.data(), 2048); }),
              "Unable to write 2048 bytes to level of 2048 bytes");

    LBlockEntry e = store->lblocks().entry(l);
    // The second field is the number of blocks, so this makes a ring of length 0.
    store->lblocks().setEntry(l, {e.startDblock, 0, 0, 0});
    EXPECT_EQ(textOf<error_internal>([&] { store->writeToLblock(l, data.data(), 1); }),
              "Write to lblock (" + std::to_string(l) + ") with length 0 attempted");

    // The real entry has to be back before the tail is tested, or the ring would still have length
    // 0.
    store->lblocks().setEntry(l, e);
    setOffsets(l, 0, 3000);
    EXPECT_EQ(textOf<error_internal>([&] { store->writeToLblock(l, data.data(), 10); }),
              "Tail pointer positioned outside of lblock");
}

// Room released by moving the working head is usable only once the
// committed head follows it.
TEST_F(RingTest, MovedHeadMakesRoomAfterCommitOrSync) {
    for (bool commit : {true, false}) {
        reopen();
        // Head 0 and tail 1023 leave no free byte. Moving the working head to 500 changes nothing
        // while the committed head is 0; once that is 500 too, (1024 + 500 - 1023 - 1) % 1024 =
        // 500 bytes are free.
        uint32_t l = ring(1, 0, 1023);
        uint8_t byte = 7;
        store->heads().setEntry(l, 500);
        EXPECT_FALSE(store->writeToLblock(l, &byte, 1));
        if (commit)
            store->commit();
        else
            store->syncCommittedHeads(l);
        EXPECT_TRUE(store->writeToLblock(l, &byte, 1)) << (commit ? "commit" : "sync");
        // The byte went to offset 1023, the last of the ring, so the tail wraps to 0.
        EXPECT_EQ(tail(l), 0u);
    }
}

TEST_F(RingTest, ReaderReadsEachBlockOnce) {
    uint32_t l = ring(2);
    std::vector<uint8_t> data(2000);
    std::iota(data.begin(), data.end(), uint8_t(0));
    ASSERT_TRUE(store->writeToLblock(l, data.data(), 2000));
    LblockReader reader(store->backingStore(), store->lblocks().entry(l));
    // The counter runs on from before the reader existed, so the test compares differences.
    uint64_t reads = sim.opener.plan.reads;
    uint8_t out[10];
    // Bytes 1020 to 1023 lie in the first block and 1024 to 1029 in the second, which makes two
    // reads.
    reader.read(out, 1020, 10);
    EXPECT_EQ(sim.opener.plan.reads - reads, 2u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 10),
              std::vector<uint8_t>(data.begin() + 1020, data.begin() + 1030));
    // Byte 1500 lies in the second block, which the reader still holds.
    reader.read(out, 1500, 4);
    EXPECT_EQ(sim.opener.plan.reads - reads, 2u);
    EXPECT_EQ(out[0], data[1500]);
    reader.read(out, 0, 0);
    EXPECT_EQ(sim.opener.plan.reads - reads, 2u);
}

struct PositionCase {
    const char* label;
    uint32_t writeAt;  // where the record is appended
    uint32_t readAt;   // where it is read
    uint32_t next;
};

class RecordPosition : public RingTest, public testing::WithParamInterface<PositionCase> {};

// A record read at a position of a 1024-byte ring, in both forms.
TEST_P(RecordPosition, WrapsMidFieldAndGivesTheNextPosition) {
    const PositionCase& c = GetParam();
    // Head and tail are equal, so the ring is empty and the record starts exactly at writeAt.
    uint32_t l = ring(1, c.writeAt, c.writeAt);
    continuous_record_t r{100, 60, 2, 1, 1.5f, 2.5f, 2.0f};
    std::vector<uint8_t> bytes = encode_record(r);
    ASSERT_TRUE(store->writeToLblock(l, bytes.data(), uint32_t(bytes.size())));
    LBlockEntry e = store->lblocks().entry(l);
    continuous_record_t direct, cached;
    EXPECT_EQ(read_lblock_record(store->backingStore(), e, c.readAt, direct), c.next);
    LblockReader reader(store->backingStore(), e);
    EXPECT_EQ(read_lblock_record(reader, c.readAt, cached), c.next);
    EXPECT_EQ(record_text(direct), record_text(r));
    EXPECT_EQ(record_text(cached), record_text(r));
}

// A continuous record takes 28 bytes, so next is (readAt + 28) % 1024. From 1014, 10 bytes fit
// before the end and 18 follow at 0, which splits the third 4-byte field. From 996 the record ends
// exactly at the end, and the next position is given as 0, not 1024.
INSTANTIATE_TEST_SUITE_P(Positions, RecordPosition,
                         testing::Values(PositionCase{"start", 0, 0, 28},
                                         PositionCase{"ten_bytes_before_the_end", 1014, 1014, 18},
                                         PositionCase{"ends_at_the_end", 996, 996, 0},
                                         PositionCase{"position_S_reads_as_0", 0, 1024, 28}),
                         [](const testing::TestParamInfo<PositionCase>& info) {
                             return std::string(info.param.label);
                         });

TEST_F(RingTest, IncidentTextWrapsToo) {
    uint32_t l = ring(1, 1010, 1010);
    incident_record_t r{5, 0, 3, "a text of 21 bytes.."};
    std::vector<uint8_t> bytes = encode_record(r);
    ASSERT_TRUE(store->writeToLblock(l, bytes.data(), uint32_t(bytes.size())));
    LBlockEntry e = store->lblocks().entry(l);
    incident_record_t direct, cached;
    // The text makes the length of an incident record vary, so the next position is worked out
    // from the encoded size.
    uint32_t next = (1010 + uint32_t(bytes.size())) % 1024;
    EXPECT_EQ(read_lblock_record(store->backingStore(), e, 1010, direct), next);
    LblockReader reader(store->backingStore(), e);
    EXPECT_EQ(read_lblock_record(reader, 1010, cached), next);
    EXPECT_EQ(record_text(direct), record_text(r));
    EXPECT_EQ(record_text(cached), record_text(r));
}

TEST_F(RingTest, ReadingBeyondTheRingOrTheFileFails) {
    uint32_t l = ring(1);
    LBlockEntry e = store->lblocks().entry(l);
    continuous_record_t c;
    // Position 1024, the size of the ring, is still accepted and means 0, so 1025 is the first one
    // refused. The direct and the cached form must agree on this.
    EXPECT_EQ(
        textOf<error_internal>([&] { read_lblock_record(store->backingStore(), e, 1025, c); }),
        "Read beyond end of lblock");
    LblockReader reader(store->backingStore(), e);
    EXPECT_EQ(textOf<error_internal>([&] { read_lblock_record(reader, 1025, c); }),
              "Read beyond end of lblock");

    incident_record_t i{5, 0, 3, "8 bytes!"};
    std::vector<uint8_t> bytes = encode_record(i);
    ASSERT_TRUE(store->writeToLblock(l, bytes.data(), uint32_t(bytes.size())));
    uint64_t start = uint64_t(e.startDblock) * kB;
    // The file now ends 20 bytes into the ring. Reading a continuous record asks for 28 bytes at
    // once, so it fails on the length before it matters that an incident record is stored there.
    sim.resize(start + 20);
    EXPECT_EQ(textOf<error_read>([&] { read_lblock_record(store->backingStore(), e, 0, c); }),
              "When reading lblock, got 20 bytes but requested 28");
    // The 16 fixed bytes are still present, so the first read succeeds and the second, for the 8
    // bytes of text, finds 19 - 16 = 3.
    sim.resize(start + 19);
    EXPECT_EQ(textOf<error_read>([&] { read_lblock_record(store->backingStore(), e, 0, i); }),
              "When dynamic-reading lblock, got 3 bytes but requested 8");
    // Each cut goes deeper than the one before, so the record need not be written again. Here the
    // fixed part itself is short.
    sim.resize(start + 10);
    EXPECT_EQ(textOf<error_read>([&] { read_lblock_record(store->backingStore(), e, 0, i); }),
              "When reading lblock, got 10 bytes but requested 16");
}

}  // namespace
}  // namespace tsdbtest
