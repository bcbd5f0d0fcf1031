/*
 * Exercises the shared pool piece by piece inside one process: blocks within an area, areas within
 * the pool, the environment settings, the mapping itself and the wait records. The block tests
 * share a fixture that must be opened before use; they commit and release messages, then walk the
 * chain of headers to see how blocks were cut or merged. The callback for writability is recorded
 * along the way, so its order counts as much as its values. The area table is tested with plain
 * numbers and needs no memory behind it.
 */
#include "io/smem_pool.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <optional>
#include <vector>

#include "common/errors.h"
#include "tests/param_names.h"

namespace io {
namespace {

// Blocks begin above offset 0, so a previous offset of 0 can mark the first block of the area.
constexpr uint64_t kStart = 4096;

// A pool in ordinary memory with one area at kStart.
struct AreaFixture : ::testing::Test {
    // The filler is not zero, so a header field that initBlocks failed to write would show up as
    // 0xee bytes. This member must stay above blocks, which is built from its address and size.
    std::vector<uint8_t> memory = std::vector<uint8_t>(64 * 1024, 0xee);
    PoolBlocks blocks{memory.data(), memory.size()};
    std::vector<bool> writable;

    // The callback is set before initBlocks because laying out the area already reports it
    // writable; set afterwards, that first true would be missing from the recorded list.
    void open(uint64_t size) {
        blocks.onWritable = [this](bool v) { writable.push_back(v); };
        blocks.initBlocks(kStart, size);
    }
    // The blocks of the area as (offset, used, length), checking that each
    // header's previous offset names the block before it.
    std::vector<std::tuple<uint64_t, bool, uint64_t>> walk() {
        std::vector<std::tuple<uint64_t, bool, uint64_t>> out;
        uint64_t prev = 0;
        for (uint64_t off = blocks.mastart(); off != blocks.areaEnd();
             off = blocks.nextOffset(off)) {
            // EXPECT is used here since ASSERT needs a function returning void. Checking the back
            // link on each step means a test that calls walk for its list also checks the links.
            EXPECT_EQ(blocks.prevOffset(off), prev) << "at " << off;
            EXPECT_LE(blocks.nextOffset(off), blocks.areaEnd());
            out.emplace_back(off, blocks.used(off), blocks.length(off));
            prev = off;
        }
        return out;
    }
};

TEST_F(AreaFixture, FreshAreaIsOneFreeBlockAndWritable) {
    open(1024);
    // A block header takes 16 bytes, so an area of 1024 leaves 1024 - 16 = 1008 for the message.
    EXPECT_EQ(walk(), (std::vector<std::tuple<uint64_t, bool, uint64_t>>{{kStart, false, 1008}}));
    EXPECT_EQ(blocks.searchOff(), kStart);
    EXPECT_EQ(writable, std::vector<bool>{true});
    // The first eight bytes of a free first block are all zero: it has no previous block and is
    // not marked used.
    EXPECT_EQ(smem::load64(memory.data() + kStart), 0u);
}

// Commit of one message into a fresh 1024-byte area: how the block is cut.
struct CommitCase {
    uint64_t length;
    bool split;
    bool padded;
    uint64_t next;
};

// Inherits open and walk from the fixture and adds the parameter, so each case starts with its own
// fresh area.
class CommitTest : public AreaFixture, public ::testing::WithParamInterface<CommitCase> {};

TEST_P(CommitTest, CutsTheFreeBlock) {
    const CommitCase& c = GetParam();
    open(1024);
    EXPECT_EQ(blocks.commit(c.length), kStart);
    EXPECT_TRUE(blocks.used(kStart));
    EXPECT_EQ(blocks.padded(kStart), c.padded);
    EXPECT_EQ(blocks.length(kStart), c.length);
    EXPECT_EQ(blocks.nextOffset(kStart), c.next);
    auto b = walk();
    if (c.split) {
        ASSERT_EQ(b.size(), 2u);
        EXPECT_EQ(std::get<0>(b[1]), c.next);
        EXPECT_FALSE(std::get<1>(b[1]));
        // The rest of the area, less its own header, is free. For length 100 the next block is at
        // 4216, which leaves 5120 - 4216 - 16 = 888 bytes.
        EXPECT_EQ(std::get<2>(b[1]), kStart + 1024 - c.next - 16);
    } else {
        EXPECT_EQ(b.size(), 1u);
    }
}

// The cases sit on both sides of each limit. For 993, header and message take 1009 bytes, rounded
// up to 1016; the 8 bytes left cannot hold a 16-byte header, so the block takes them as padding.
// For 1001 the rounding itself reaches 1024, and no padding is marked.
INSTANTIATE_TEST_SUITE_P(Lengths, CommitTest,
                         ::testing::Values(CommitCase{100, true, false,
                                                      kStart + 120},  // rounded up to 8
                                           CommitCase{8, true, false, kStart + 24},
                                           // exactly 16 bytes left: split off a bare header
                                           CommitCase{992, true, false, kStart + 1008},
                                           // 8 bytes short of the block end: whole block, padded
                                           CommitCase{993, false, true, kStart + 1024},
                                           CommitCase{1000, false, true, kStart + 1024},
                                           CommitCase{1001, false, false, kStart + 1024},
                                           CommitCase{1008, false, false, kStart + 1024}),
                         [](const ::testing::TestParamInfo<CommitCase>& info) {
                             return "length" + std::to_string(info.param.length);
                         });

TEST_F(AreaFixture, BareHeaderIsSkippedAndFillsTheArea) {
    open(1024);
    blocks.commit(992);
    // The only free block left has length 0: the area is full.
    EXPECT_TRUE(blocks.full());
    // The commit that uses up the last room reports false at once, without waiting for a further
    // commit to fail.
    EXPECT_EQ(writable, (std::vector<bool>{true, false}));
    blocks.release(kStart);
    EXPECT_EQ(walk(), (std::vector<std::tuple<uint64_t, bool, uint64_t>>{{kStart, false, 1008}}));
    EXPECT_EQ(blocks.searchOff(), kStart);
    // The release merges the block with the bare header behind it and reports the area writable
    // again.
    EXPECT_EQ(writable, (std::vector<bool>{true, false, true}));
}

TEST_F(AreaFixture, FullAreaBecomesWritableAtTheFirstFreedBlock) {
    open(1024);
    std::vector<uint64_t> offs;
    // Eight messages of 100 take 120 bytes each, 960 in all. The last 64 bytes hold a header and a
    // message of 48, which is why the length is capped by the room at the search offset.
    while (!blocks.full())
        offs.push_back(blocks.commit(std::min<uint64_t>(100, blocks.length(blocks.searchOff()))));
    EXPECT_EQ(writable.back(), false);
    blocks.release(offs[3]);
    // With no free block elsewhere, the search offset has to move to the freed one, and the next
    // message of 100 fits it exactly.
    EXPECT_EQ(blocks.searchOff(), offs[3]);
    EXPECT_EQ(writable.back(), true);
    EXPECT_EQ(blocks.commit(100), offs[3]);
}

TEST_F(AreaFixture, ReleaseMergesBothFreeNeighbours) {
    open(2048);
    uint64_t a = blocks.commit(40), b = blocks.commit(40), c = blocks.commit(40),
             d = blocks.commit(40);
    // b goes last so that both its neighbours are already free. Each block takes 56 bytes, so the
    // merged one spans 168 and has room for 152.
    blocks.release(a);
    blocks.release(c);
    blocks.release(b);
    auto w = walk();  // also checks d's previous offset
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0], std::make_tuple(a, false, d - a - 16));
    EXPECT_EQ(std::get<0>(w[1]), d);
    // The merge removes the headers of b and c, so d's back link must be moved from c to a.
    EXPECT_EQ(blocks.prevOffset(d), a);
    blocks.release(d);
    EXPECT_EQ(walk(), (std::vector<std::tuple<uint64_t, bool, uint64_t>>{{kStart, false, 2032}}));
    EXPECT_EQ(blocks.searchOff(), kStart);
}

TEST_F(AreaFixture, WritingWrapsToTheAreaStart) {
    open(1024);
    uint64_t a = blocks.commit(400);
    uint64_t b = blocks.commit(400);
    // Freeing a while the area still has room does not pull the search back: the next commit still
    // goes behind b, into the 192 bytes left there.
    blocks.release(a);
    // What is left after b is too small for a header with room: the walk
    // wraps to the freed block at the start.
    uint64_t c = blocks.commit(blocks.length(blocks.searchOff()));
    EXPECT_GT(c, b);
    EXPECT_EQ(blocks.searchOff(), a);
    EXPECT_EQ(blocks.commit(100), a);
}

TEST_F(AreaFixture, RandomTrafficKeepsTheChainSound) {
    open(8192);
    std::vector<uint64_t> live;
    // A fixed seed makes the run repeatable, so a failing step can be reached again.
    unsigned seed = 7;
    for (int i = 0; i < 5000; ++i) {
        // A full area forces a release, which keeps room above 0 for the modulo below. With
        // nothing live, everything has merged into one free block, so a commit is possible.
        bool release = !live.empty() && (blocks.full() || rand_r(&seed) % 2 == 0);
        if (release) {
            size_t k = rand_r(&seed) % live.size();
            blocks.release(live[k]);
            live.erase(live.begin() + k);
        } else {
            uint64_t room = blocks.length(blocks.searchOff());
            live.push_back(blocks.commit(1 + rand_r(&seed) % room));
        }
        // Walking after every step ties a broken link to the operation that caused it. Two free
        // blocks side by side would mean that a release missed a merge.
        auto w = walk();
        for (size_t j = 1; j < w.size(); ++j)
            ASSERT_FALSE(!std::get<1>(w[j]) && !std::get<1>(w[j - 1])) << "two free blocks touch";
    }
}

using AreaDeath = AreaFixture;

TEST_F(AreaDeath, InconsistenciesAreAssertions) {
    // EXPECT_DEATH runs its statement in a child process, so the area here stays fresh for each
    // check, even after calls that write headers.
    open(1024);
    EXPECT_DEATH(blocks.checkOffset(memory.size()),
                 "Assertion failed: Offset out of range: 65536 !< 65536");
    EXPECT_DEATH(blocks.initUsed(kStart, 0, kStart + 32, 0), "Creating empty block");
    EXPECT_DEATH(blocks.initUsed(kStart, 6, kStart + 32, 8), "Misaligned prev_offset: 6");
    // A message of 8 at 4096 ends at 4096 + 16 + 8 = 4120. A next offset of 4144 lies 24 bytes
    // further, more than padding can explain.
    EXPECT_DEATH(blocks.initUsed(kStart, 0, kStart + 48, 8),
                 "Invalid next_offset: 4144, align: 4120, my: 4096, len: 8");
    EXPECT_DEATH(blocks.initFree(kStart, 0x1a, kStart + 32), "Misaligned prev_offset: 1a");
    EXPECT_DEATH(blocks.setPrevOffset(kStart, 2), "prev_offset misaligned");
    // One byte more than the 1008 that a fresh area of 1024 can hold.
    EXPECT_DEATH(blocks.commit(1009), "Overcommit in SiblingOStream");
}

TEST(AreaTableTest, FirstFitFromThePageSize) {
    AreaTable t(4096, 1 << 20);
    // The first page is kept out of the areas: the lowest offset handed out equals the page size.
    EXPECT_EQ(t.allocateArea(0, 8192), 4096u);
    EXPECT_EQ(t.allocateArea(5, 4096), 4096u + 8192);
    t.releaseArea(5);
    // 5's space stays reserved for 5.
    EXPECT_EQ(t.allocateArea(7, 1024), 4096u + 8192 + 4096);
    // 5 comes back with another size: its old area.
    EXPECT_EQ(t.allocateArea(5, 65536), 4096u + 8192);
    // The returned offset follows the id and not the size asked for: 65536 bytes from 12288 would
    // run into 7's area at 16384.
    EXPECT_TRUE(t.areas().at(4096 + 8192).in_use);
}

TEST(AreaTableTest, NegativeIdsAreErasedAndTheirSpaceReused) {
    AreaTable t(4096, 1 << 20);
    t.allocateArea(0, 4096);
    // A negative id may hold several areas at once, whereas a second request for an id such as 2
    // while its area is in use is an assertion.
    uint64_t a = t.allocateArea(-3, 4096);
    uint64_t b = t.allocateArea(-3, 4096);
    EXPECT_NE(a, b);
    t.releaseArea(-3);  // the first record of -3
    EXPECT_EQ(t.areas().count(a), 0u);
    EXPECT_EQ(t.allocateArea(-4, 2048), a);
    // Does not fit into the rest of the gap (2048 bytes): goes after b.
    EXPECT_EQ(t.allocateArea(-5, 4096), b + 4096);
    // The gap at a held 4096 bytes and -4 took the first 2048, so this request fits the rest
    // exactly. The search starts from the front again, although -5 was placed further back.
    EXPECT_EQ(t.allocateArea(-6, 2048), a + 2048);
}

TEST(AreaTableTest, NoRoomIsFatal) {
    AreaTable t(4096, 16384);
    t.allocateArea(0, 8192);
    try {
        t.allocateArea(7, 8192);
        FAIL();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), "No room for write area for ID 7");
    }
    // The refused request left no record behind: the 4096 bytes from 12288 are still free, and
    // this area ends exactly at the pool's end. After it even 8 bytes are too many.
    EXPECT_EQ(t.allocateArea(8, 4096), 12288u);
    EXPECT_THROW(t.allocateArea(9, 8), error::EFatal);
}

TEST(AreaTableDeath, MisuseIsAnAssertion) {
    AreaTable t(4096, 1 << 20);
    t.allocateArea(2, 4096);
    EXPECT_DEATH(t.allocateArea(2, 4096),
                 "Found shared memory area for sibling 2 at offset 4096 of size 4096 but it is "
                 "already in use.");
    t.releaseArea(2);
    EXPECT_DEATH(t.releaseArea(2),
                 "About to mark shared memory area for sibling 2 at offset 4096 of size 4096 as "
                 "unused, but it was not marked as used in the first place.");
    // The message prints the id as unsigned 32 bits, so -3 appears as 4294967296 - 3.
    EXPECT_DEATH(t.releaseArea(-3), "Could not find area for sibling 4294967293");
}

// The environment record reads its three variables in order.
struct EnvCase {
    const char* mapfile;
    const char* prefix;
    const char* mapsize;
    const char* error;  // null: parses
};

class ConfTest : public ::testing::TestWithParam<EnvCase> {
  protected:
    // The environment belongs to the whole process, so a variable left set would hide the missing
    // one that a later case expects.
    void TearDown() override {
        unsetenv("smemtest::mapfile");
        unsetenv("smemtest::fifoprefix");
        unsetenv("smemtest::mapsize");
    }
};

TEST_P(ConfTest, ReadsTheEnvironment) {
    const EnvCase& c = GetParam();
    if (c.mapfile) setenv("smemtest::mapfile", c.mapfile, 1);
    if (c.prefix) setenv("smemtest::fifoprefix", c.prefix, 1);
    if (c.mapsize) setenv("smemtest::mapsize", c.mapsize, 1);
    if (c.error == nullptr) {
        siblingmessenger_conf_t conf("smemtest");
        EXPECT_EQ(conf.mapfile, 3u);
        EXPECT_EQ(conf.fifoprefix, c.prefix);
        EXPECT_EQ(conf.mapsize, 1048576u);
        return;
    }
    try {
        siblingmessenger_conf_t conf("smemtest");
        FAIL() << "no error";
    } catch (const error::Exception& e) {
        EXPECT_EQ(e.message(), c.error);
    }
}

// Several cases have more than one variable wrong, and the expected error shows which is met
// first: "x" fails to parse before the missing prefix is noticed. "12k" shows that trailing
// characters are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfTest,
    ::testing::Values(EnvCase{"3", "/run/s/SMem", "1048576", nullptr},
                      EnvCase{nullptr, "/p", "1", "No mapfile passed in environment"},
                      EnvCase{"3", nullptr, nullptr, "No FIFO prefix passed in environment"},
                      EnvCase{"3", "/p", nullptr, "No mapsize passed in environment"},
                      EnvCase{"x", nullptr, nullptr, "Error parsing: \"x\""},
                      EnvCase{"3", "/p", "12k", "Error parsing: \"12k\""}),
    [](const ::testing::TestParamInfo<EnvCase>& info) {
        return testnames::fromLabel(info.param.error != nullptr ? info.param.error : "parses");
    });

TEST(SharedMemoryTest, ChildFormSeesTheCreatedPool) {
    SharedMemory created(1 << 16);
    ASSERT_NE(created.base(), nullptr);
    // Handles from 10 up stay clear of the standard streams and of descriptor 3, which the harness
    // fills when it starts a child.
    EXPECT_GE(created.handle(), 10);
    smem::store32(created.base(), smem::kPoolMagic);
    SharedMemory mapped(created.handle(), 1 << 16);
    EXPECT_EQ(smem::load32(mapped.base()), smem::kPoolMagic);
    // Written through the second mapping and read through the first, the reverse of the magic
    // number, so both views share the same memory.
    mapped.base()[5000] = 42;
    EXPECT_EQ(created.base()[5000], 42);
}

TEST(SharedMemoryTest, PoolSmallerThanItsSizeIsRefused) {
    SharedMemory created(4096);
    try {
        SharedMemory mapped(created.handle(), 8192);
        FAIL();
    } catch (const error::ESystemError& e) {
        // rfind with position 0 tests for a prefix, which leaves the system's own error text out
        // of the comparison.
        EXPECT_EQ(e.message().rfind("Cannot map view for sibling messenger: ", 0), 0u);
    }
}

// The wait records lie in the pool's first page, one per id from 0 to 127,
// each little-endian at its place; writing one touches no other byte, and
// an id outside the range has none.
TEST(WaitRecordTest, EachIdHasItsOwnInTheFirstPage) {
    std::vector<uint8_t> page(4096, 0);
    std::vector<uint8_t> before = page;
    writeSiblingWait(page.data(), 5, SiblingWait{0x0102030405060708, 20, 31});
    // Each of the 8 bytes differs, so a wrong byte order or a shifted field cannot pass unnoticed.
    const uint64_t at = smem::kWaitRecordsAt + 5 * smem::kWaitRecordSize;
    EXPECT_EQ(smem::load64(page.data() + at), 0x0102030405060708u);
    EXPECT_EQ(smem::load32(page.data() + at + 8), 20u);
    EXPECT_EQ(smem::load32(page.data() + at + 12), 31u);
    for (uint64_t i = 0; i < page.size(); ++i) {
        if (i < at || i >= at + smem::kWaitRecordSize) {
            ASSERT_EQ(page[i], before[i]) << i;
        }
    }
    const std::optional<SiblingWait> read = readSiblingWait(page.data(), 5);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->sinceMs, 0x0102030405060708);
    EXPECT_EQ(read->peer, 20);
    EXPECT_EQ(read->request, 31);
    // An all-zero record reads as no wait, so a fresh page needs no setup, and clearing a record
    // is the same as writing a default one.
    EXPECT_FALSE(readSiblingWait(page.data(), 4).has_value());
    EXPECT_FALSE(readSiblingWait(page.data(), 6).has_value());
    // Waiting for nothing any more.
    writeSiblingWait(page.data(), 5, SiblingWait{});
    EXPECT_FALSE(readSiblingWait(page.data(), 5).has_value());
    // The last valid id, with a peer of -1: the sign survives the 32-bit field, and a request of 0
    // still counts as a wait.
    writeSiblingWait(page.data(), smem::kWaitRecordIds - 1, SiblingWait{7, -1, 0});
    EXPECT_EQ(readSiblingWait(page.data(), smem::kWaitRecordIds - 1)->peer, -1);
    // The whole table must end within the first page, because areas begin at offset 4096.
    EXPECT_LE(smem::kWaitRecordsAt + smem::kWaitRecordIds * smem::kWaitRecordSize, 4096u);
    // Taken again after the valid writes, so the comparison at the end covers just the ids out of
    // range, including the first one past the table.
    before = page;
    for (int id : {-1, smem::kWaitRecordIds, 1000}) {
        writeSiblingWait(page.data(), id, SiblingWait{9, 1, 1});
        EXPECT_FALSE(readSiblingWait(page.data(), id).has_value());
    }
    EXPECT_EQ(page, before);
}

}  // namespace
}  // namespace io
