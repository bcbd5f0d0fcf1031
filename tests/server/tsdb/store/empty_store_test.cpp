/*
 * Creates time-series files from different layouts, mostly in a simulated store, and checks the
 * resulting bytes against block and slot arithmetic worked out in the tests. Block 0 holds the
 * header, whose slots name the first block of each chain; the chains follow from block 1. Several
 * tests then open the file through the store, which shows that what creation wrote is also
 * accepted by the reader. The remaining tests cover the file's size, the refusals for lack of
 * space, and creation on a real disk, where permissions, existing files and a second opener
 * matter.
 */
#include "server/tsdb/store/empty_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "server/database/mdb/errors.h"
#include "server/tsdb/store/errors.h"
#include "tests/server/tsdb/store/store_fixture.h"

namespace tsdbtest {
namespace {

using namespace tsdb;
using namespace tsdb::format;

TEST(EmptyStore, TheDefaultLayoutHasTwelveOneBlockChains) {
    SimStore sim(12 << 20);
    sim.create(EmptyStoreLayout{}, 0x61a8c0de);
    ASSERT_EQ(sim.bytes().size(), 1280u * 8192);
    EXPECT_EQ(sim.get32(kMagicAt), kMagic);
    EXPECT_EQ(sim.get32(kVersionAt), 1u);
    EXPECT_EQ(sim.get32(kBlockSizeAt), 8192u);
    EXPECT_EQ(sim.get32(kReservedAt), 0u);
    EXPECT_EQ(sim.get32(kCreationTimeAt), 0x61a8c0deu);
    EXPECT_EQ(sim.get32(kReplicaCountAt), 3u);
    // Blocks are handed out replica by replica, while the slots are grouped by kind. The first
    // kind of replica 1 therefore starts at block 5, yet its slot is the second in the header, at
    // 24 + 16 = 40.
    uint32_t block = 1;
    for (uint32_t r = 0; r < 3; ++r) {
        for (ChainKind kind : kKindOrder) {
            size_t slot = slotOffset(kind, r, 3);
            EXPECT_EQ(slotCounter(sim.bytes().data(), slot), 0u);
            EXPECT_EQ(slotFirstBlock(sim.bytes().data(), slot), block);
            EXPECT_TRUE(slotIsValid(sim.bytes().data(), slot));
            uint64_t at = uint64_t(block) * 8192;
            EXPECT_EQ(sim.get32(at + kBlockMagicAt), info(kind).magic);
            EXPECT_EQ(sim.get32(at + kBlockNextAt), 0u);
            EXPECT_EQ(sim.get32(at + kBlockOwnerAt), r);
            EXPECT_EQ(sim.get32(at + kBlockIndexAt), 0u);
            ++block;
        }
    }
    // Nothing after the twelve slots, and every entry zero.
    for (size_t i = 24 + 12 * 16; i < 8192; ++i) ASSERT_EQ(sim.bytes()[i], 0) << i;
    // Blocks 1 to 12 are the chains. The first 16 bytes of each are the block header checked
    // above, so only the entries behind them have to be zero.
    for (size_t i = 8192; i < 13 * 8192; ++i)
        if (i % 8192 >= 16) {
            ASSERT_EQ(sim.bytes()[i], 0) << i;
        }
    auto store = sim.open();
    // Thirteen is the header block plus the twelve chain blocks. The 1022 checks are one block's
    // worth: (8192 - 16) / 8.
    EXPECT_EQ(store->bitmap().allocatedCount(), 13);
    EXPECT_EQ(store->checks().capacity(), 1022u);
}

// 5000 checks take three blocks per chain, linked in order. The volume here
// reports no free space, so the blocks are not appended first.
TEST(EmptyStore, ChainsHoldTheEstimatedChecks) {
    SimStore sim(2 << 20);
    sim.volume.free = 0;
    sim.create(EmptyStoreLayout{8192, 3, 5000});
    // Here chain counts in block order, four kinds to a replica. Chain 4 is the first kind of
    // replica 1: it starts at block 1 + 3 * 4 = 13, and its slot index is 0 * 3 + 1 = 1.
    for (uint32_t chain = 0; chain < 12; ++chain) {
        uint32_t first = 1 + 3 * chain;
        EXPECT_EQ(slotFirstBlock(sim.bytes().data(), kSlotsAt + 16 * (chain % 4 * 3 + chain / 4)),
                  first);
        for (uint32_t j = 0; j < 3; ++j) {
            uint64_t at = uint64_t(first + j) * 8192;
            // A next pointer of 0 ends the chain; block 0 is the header and can't be a chain
            // block.
            EXPECT_EQ(sim.get32(at + kBlockNextAt), j < 2 ? first + j + 1 : 0);
            EXPECT_EQ(sim.get32(at + kBlockIndexAt), j);
        }
    }
    // This is 128 blocks, or 1 MiB, for each check, far more than the simulated file could hold.
    EXPECT_EQ(EmptyStoreWriter::blocksFor(5000, 8192), 640000u);
}

// Four kinds of five replicas make 20 slots of 16 bytes, which end at 24 + 320 = 344, so the word
// there must still be zero.
TEST(EmptyStore, FiveReplicasOfSmallBlocksEndTheSlotsAt344) {
    SimStore sim;
    sim.create(EmptyStoreLayout{1024, 5, 1});
    for (uint32_t slot = 0; slot < 20; ++slot)
        EXPECT_TRUE(slotIsValid(sim.bytes().data(), kSlotsAt + 16 * slot));
    EXPECT_EQ(sim.get32(344), 0u);
    EXPECT_EQ(sim.bytes().size(), 1024u * 1024);
    auto store = sim.open();
    EXPECT_EQ(store->replicas(), 5u);
}

TEST(EmptyStore, TheFileIsAWholeNumberOfBitmapWords) {
    // Each check counts for 1 MiB and the block count is rounded up to a multiple of 32. With
    // 3072-byte blocks, 1 MiB takes 342 blocks, which becomes 352; the other rows are multiples
    // already.
    const struct {
        uint32_t checks, blockSize, blocks;
    } cases[] = {{1, 16384, 64}, {10, 8192, 1280}, {1, 3072, 352}, {3, 16384, 192}};
    for (auto c : cases) {
        SimStore sim(12 << 20);
        sim.create(EmptyStoreLayout{c.blockSize, 2, c.checks});
        EXPECT_EQ(sim.bytes().size(), uint64_t(c.blocks) * c.blockSize) << c.checks;
    }
}

TEST(EmptyStore, AFileTooSmallForItsChainsIsNoSpace) {
    SimStore sim;
    // One check with 16384-byte blocks gives a file of 64 blocks. A head block of that size has
    // 4092 entries, so the callback asks for at least eight blocks per chain; eight chains of
    // eight blocks and the header would need 65.
    EXPECT_EQ(textOf<error_dbnospace>([&] {
                  sim.createWith(EmptyStoreLayout{16384, 2, 1},
                                 [](ChainKind, uint32_t) { return 8 * 4092; });
              }),
              "No space available for pointer chain allocation");
}

// A volume with free space, but less than the estimated checks take, fails
// before a block is written: a large estimate never fills the disk. Exactly
// enough is enough.
TEST(EmptyStore, AVolumeWithoutRoomForTheWholeFileFailsBeforeWriting) {
    const struct {
        uint32_t checks;
        uint64_t free;
        bool fits;
    } cases[] = {
        // 64 TiB of 16 KiB blocks, within the file's limits.
        {60000000, uint64_t(1) << 40, false},
        {10, 1280u * 8192 - 1, false},
        {10, 1280u * 8192, true},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.free);
        SimStore sim(12 << 20);
        sim.volume.free = c.free;
        // The block size follows the estimate: the large case uses 16384-byte blocks, while the
        // cases of 10 checks need exactly 1280 * 8192 bytes, so their free space lies one byte
        // below the limit and on it.
        const EmptyStoreLayout layout{c.checks > 10 ? 16384u : 8192u, 2, c.checks};
        if (c.fits) {
            sim.create(layout);
            EXPECT_EQ(sim.bytes().size(), 1280u * 8192);
            continue;
        }
        // The message reports the size after rounding to whole bitmap words, so the expected
        // figure has to be rounded in the same way.
        const uint64_t blocks =
            (EmptyStoreWriter::blocksFor(c.checks, layout.blockSize) + 31) / 32 * 32;
        EXPECT_EQ(textOf<error_dbnospace>([&] { sim.create(layout); }),
                  "Not enough free space for the time-series file: " +
                      mdb::grouped(blocks * layout.blockSize) + " bytes needed, " +
                      mdb::grouped(c.free) + " bytes free");
        EXPECT_TRUE(sim.bytes().empty());
    }
}

// New stores are for the server alone.
TEST(EmptyStore, IsCreatedForItsOwnerOnlyAndNeverOverAnotherFile) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tsdb-create.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so from here on tmpl is the name of the real
    // directory.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    std::string path = tmpl + "/tsdb.db";
    createEmptyStore(path, EmptyStoreLayout{1024, 2, 1}, 1);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 1024 * 1024);
    EXPECT_EQ(textOf<error::EFileExistsError>([&] {
                  createEmptyStore(path, EmptyStoreLayout{1024, 2, 1}, 1);
              }),
              "Unable to create file \"" + path + "\": File exists");
    {
        // Both stores live in an inner scope, so they are destroyed before the directory is
        // removed.
        Store store;
        store.open(path);
        EXPECT_EQ(store.allocateCheckId(1, 0), 0u);
        // One process at a time.
        Store second;
        EXPECT_THROW(second.open(path), error_open);
    }
    std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace tsdbtest
