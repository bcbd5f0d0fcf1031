// The header of the time-series file: its checks at open, the slots and
// what a slot store leaves alone.
#include <gtest/gtest.h>

#include <string>

#include "server/tsdb/store/errors.h"
#include "server/tsdb/store/format.h"
#include "tests/server/tsdb/store/store_fixture.h"

namespace tsdbtest {
namespace {

using namespace tsdb::format;
using tsdb::EmptyStoreLayout;

// The smallest layout used here: 1024-byte blocks, two replicas and one check.
constexpr EmptyStoreLayout kSmall{1024, 2, 1};

// One 32-bit header field to overwrite, given by its byte offset, and the message that opening
// must then give.
struct HeaderCase {
    const char* label;
    size_t at;
    uint32_t value;
    const char* message;
};

class BadHeader : public testing::TestWithParam<HeaderCase> {};

// Each refusal names the first field that is wrong, in the order magic,
// version, block size, replica count, and writes nothing.
TEST_P(BadHeader, IsRefusedAndLeavesTheFileAlone) {
    // The order matters: the file is created valid, one field is damaged, and only then are the
    // bytes copied and logging switched on. The log and the comparison therefore cover the open
    // alone and not the writes of creation.
    SimStore sim;
    sim.create(kSmall);
    sim.put32(GetParam().at, GetParam().value);
    std::vector<uint8_t> before = sim.bytes();
    sim.opener.plan.logOps = true;
    EXPECT_EQ(textOf<tsdb::error_fubar>([&] { sim.open(); }), GetParam().message);
    EXPECT_EQ(sim.opener.plan.log, "");
    EXPECT_EQ(sim.bytes(), before);
}

// The block sizes probe both rules: 1000 and 1536 are not multiples of 1024, and 17408 is 17 *
// 1024, one step above the largest accepted size of 16384. One and six chains lie just outside the
// accepted two to five.
INSTANTIATE_TEST_SUITE_P(
    Fields, BadHeader,
    testing::Values(
        HeaderCase{"reversed_magic", kMagicAt, fourcc("BDST"), "Invalid magic in header"},
        HeaderCase{"version_2", kVersionAt, 2, "Unsupported database format version (2)"},
        HeaderCase{"version_0", kVersionAt, 0, "Unsupported database format version (0)"},
        HeaderCase{"block_size_1000", kBlockSizeAt, 1000, "Unsupported block size (1000)"},
        HeaderCase{"block_size_1536", kBlockSizeAt, 1536, "Unsupported block size (1536)"},
        HeaderCase{"block_size_17408", kBlockSizeAt, 17408, "Unsupported block size (17408)"},
        HeaderCase{"block_size_0", kBlockSizeAt, 0, "Unsupported block size (0)"},
        HeaderCase{"one_chain", kReplicaCountAt, 1, "Invalid number of chains: 1"},
        HeaderCase{"six_chains", kReplicaCountAt, 6, "Invalid number of chains: 6"}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.label); });

// With two fields wrong at once, the message shows which check runs first.
TEST(Header, AMagicBeforeABadVersionIsNamedFirst) {
    SimStore sim;
    sim.create(kSmall);
    sim.put32(kMagicAt, 0);
    sim.put32(kVersionAt, 7);
    EXPECT_EQ(textOf<tsdb::error_fubar>([&] { sim.open(); }), "Invalid magic in header");
}

TEST(Header, AFileShorterThanTheProbeIsAReadError) {
    SimStore sim;
    sim.create(kSmall);
    // The open starts by reading 1024 bytes, before the block size is known. Cut to 1000 bytes,
    // the file ends inside that read, and the message gives the place where it ended.
    sim.resize(1000);
    EXPECT_EQ(textOf<tsdb::error_read>([&] { sim.open(); }),
              "Cannot seq. read 1024 bytes at block 0 offset 1000: \"Unexpected end of file\"");
}

class GoodLayout : public testing::TestWithParam<EmptyStoreLayout> {};

// The counterpart of the refusals above. 3072 shows that a block size need not be a power of two,
// and the layouts reach both ends of the accepted block sizes and replica counts.
TEST_P(GoodLayout, Opens) {
    SimStore sim(8 << 20);
    sim.create(GetParam());
    auto store = sim.open();
    EXPECT_EQ(store->blockSize(), GetParam().blockSize);
    EXPECT_EQ(store->replicas(), GetParam().chainCount);
}

INSTANTIATE_TEST_SUITE_P(Layouts, GoodLayout,
                         testing::Values(EmptyStoreLayout{1024, 2, 1}, EmptyStoreLayout{3072, 2, 1},
                                         EmptyStoreLayout{16384, 2, 1},
                                         EmptyStoreLayout{1024, 5, 1},
                                         EmptyStoreLayout{8192, 3, 2}),
                         [](const testing::TestParamInfo<EmptyStoreLayout>& info) {
                             // Both values are needed in the name, since 1024-byte blocks occur
                             // with two and with five chains.
                             return "B" + std::to_string(info.param.blockSize) + "_n" +
                                    std::to_string(info.param.chainCount);
                         });

TEST(Header, ReadingItTwiceIsAnInternalError) {
    SimStore sim;
    sim.create(kSmall);
    auto store = sim.open();
    // Opening has already read the header, so this direct call is the second read.
    EXPECT_EQ(textOf<tsdb::error_internal>([&] { store->readHeader(); }),
              "Header created, then re-created");
}

TEST(Slots, ChecksumCoversCounterAndFirstBlock) {
    uint8_t header[1024] = {};
    putSlot(header, 24, 0, 1);
    // The checksum is the last word of the 16-byte slot, after the counter and the first block.
    // The fixed number ties the calculation to files already on disk: a changed algorithm would
    // still agree with itself but fail here.
    EXPECT_EQ(get32(header + 24 + 12), 0x0cd2f6f9u);
    putSlot(header, 40, 5, 9);
    // Flips one bit in each covered byte in turn, on a fresh copy, so that each byte is shown to
    // count by itself. The neighbouring slot at 40 must stay valid, as the checksums are separate.
    for (size_t byte = 0; byte < kSlotCovered; ++byte) {
        uint8_t copy[1024];
        std::copy(header, header + 1024, copy);
        copy[24 + byte] ^= 0x10;
        EXPECT_FALSE(slotIsValid(copy, 24)) << byte;
        EXPECT_TRUE(slotIsValid(copy, 40)) << byte;
    }
    // Damage to the stored checksum itself also makes a slot invalid.
    header[40 + 13] ^= 1;
    EXPECT_TRUE(slotIsValid(header, 24));
    EXPECT_FALSE(slotIsValid(header, 40));
}

// An offset is 24 + 16 * (kind * replicas + replica), with the kinds in the order head, tail,
// lblock, check. Check replica 2 of 3 is thus slot 3 * 3 + 2 = 11.
TEST(Slots, SitOneTableOfReplicasPerKind) {
    EXPECT_EQ(slotOffset(ChainKind::Head, 0, 3), 24u);
    EXPECT_EQ(slotOffset(ChainKind::Tail, 0, 3), 24u + 48);
    EXPECT_EQ(slotOffset(ChainKind::Check, 2, 3), 24u + 16 * 11);
    EXPECT_EQ(slotOffset(ChainKind::Check, 4, 5) + kSlotSize, 344u);
}

// A block loses 16 bytes to its header and the rest is divided by the entry width: 4 bytes for
// head and tail, 16 for lblock, 8 for check. For 1024 bytes that is 1008 / 4 = 252, 1008 / 16 = 63
// and 1008 / 8 = 126.
TEST(Slots, EntriesPerBlockFollowTheEntryWidths) {
    const struct {
        uint32_t blockSize, head, lblock, check;
    } cases[] = {{1024, 252, 63, 126}, {8192, 2044, 511, 1022}, {16384, 4092, 1023, 2046}};
    for (auto c : cases) {
        EXPECT_EQ(entriesPerBlock(ChainKind::Head, c.blockSize), c.head);
        EXPECT_EQ(entriesPerBlock(ChainKind::Tail, c.blockSize), c.head);
        EXPECT_EQ(entriesPerBlock(ChainKind::LBlock, c.blockSize), c.lblock);
        EXPECT_EQ(entriesPerBlock(ChainKind::Check, c.blockSize), c.check);
    }
}

// The counter's low word carries into its high word.
TEST(Slots, TheCounterCrossesTheThirtyTwoBitBoundary) {
    SimStore sim;
    sim.create(kSmall);
    // Replica 1 gets the largest counter that fits in 32 bits and keeps its first block, so it is
    // the current copy and replica 0 is the next to be written.
    sim.putSlot(ChainKind::Check, 1, 0xFFFFFFFFu,
                sim.get32(slotOffset(ChainKind::Check, 1, 2) + 8));
    auto store = sim.open();
    ASSERT_EQ(store->workingIndex(ChainKind::Check), 0u);
    store->allocateCheckId(1, 0);
    size_t slot = slotOffset(ChainKind::Check, 0, 2);
    // 0xFFFFFFFF + 1 is 0x100000000, stored with the high byte first: the high word becomes 1 and
    // the low word 0.
    const uint8_t expected[] = {0, 0, 0, 1, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(expected, expected + 8, sim.bytes().begin() + long(slot)));
    EXPECT_TRUE(slotIsValid(sim.bytes().data(), slot));
}

TEST(Slots, StoresLeaveTheRestOfTheHeaderAsItWas) {
    SimStore sim;
    sim.create(EmptyStoreLayout{1024, 3, 1}, 0x12345678);
    // Marks three places that no slot covers: the reserved field, the first word after the twelve
    // slots at 24 + 64 * 3 = 216, and the last word of the 1024-byte header.
    sim.put32(kReservedAt, 0xA5A5A5A5);
    sim.put32(24 + 64 * 3, 0xC0FFEE00);
    sim.put32(1020, 0xDEADBEEF);
    auto store = sim.open();
    // Each round changes all four kinds before the commit, and five rounds outnumber the three
    // replicas, so slots are written repeatedly.
    for (uint32_t i = 0; i < 5; ++i) {
        uint32_t id = store->allocateCheckId(1, 0);
        store->heads().setEntry(i, i);
        store->tails().setEntry(i, i);
        store->lblocks().setEntry(i, {0, 0, 0, i});
        store->releaseCheckId(id);
        store->commit();
    }
    EXPECT_EQ(sim.get32(kReservedAt), 0xA5A5A5A5u);
    EXPECT_EQ(sim.get32(kCreationTimeAt), 0x12345678u);
    EXPECT_EQ(sim.get32(24 + 64 * 3), 0xC0FFEE00u);
    EXPECT_EQ(sim.get32(1020), 0xDEADBEEFu);
}

}  // namespace
}  // namespace tsdbtest
