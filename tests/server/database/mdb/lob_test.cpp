/*
 * Writes large objects through the engine, then checks both what read_lob returns and the raw
 * block layout in the file. An object is a chain of 8192-byte blocks: a header with its length at
 * byte 8, the next block number at byte 12 and payload from byte 16, then data blocks with the
 * next number at byte 4 and payload from byte 8. A next number of 0 ends the chain. The fixture
 * wraps each write in its own transaction, while freeing runs inside a transaction that the test
 * opens, so the tests can abort it or watch the journal. Later tests overwrite single words of a
 * stored chain and expect either a catchable repair error or the end of the process.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>

#include "server/database/mdb/object.h"
#include "tests/server/database/mdb/sim_db.h"

namespace mdbtest {
namespace {

using mdb::format::get32;
using mdb::format::put32;

// The same n and seed give the same bytes on every run, since the generator is fully determined by
// its seed and keeps only the low byte of each draw.
std::vector<uint8_t> bytes(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

struct LobTest : ::testing::Test {
    void SetUp() override { e = &db.open(); }
    // Opens and ends its own transaction and returns the header's block number, which is the
    // handle that read_lob and free_lob take.
    uint32_t write(const std::vector<uint8_t>& s) {
        e->transactions.beginTransaction();
        uint32_t a = mdb::writeLob(s, *e);
        e->transactions.endTransaction(true);
        return a;
    }
    // Reads from the file and not through e->cache, so the tests see what was really written out.
    std::vector<uint8_t> block(uint32_t n) {
        std::vector<uint8_t> b(8192);
        e->file.readBlocks(b.data(), n, 1);
        return b;
    }
    SimDb db;
    mdb::Engine* e = nullptr;
};

// Lengths around the payloads of the header (8176) and data blocks (8184).
TEST_F(LobTest, LengthsAtTheBlockBoundaries) {
    // lastPayload is the number of object bytes in the final data block, 0 when the header holds
    // everything. For 8176 + 8184 + 1 = 16361 bytes, the header takes 8176, the first data block
    // 8184 and the second the 1 left over.
    struct Case {
        size_t length;
        int dataBlocks;
        uint32_t lastPayload;
    } cases[] = {
        {0, 0, 0},
        {1, 0, 0},
        {8176, 0, 0},
        {8177, 1, 1},
        {8176 + 8184, 1, 8184},
        {8176 + 8184 + 1, 2, 1},
        {8176 + 3 * 8184, 3, 8184},
    };
    uint64_t seed = 1;
    for (const Case& c : cases) {
        // A new seed per case gives each object different content, so bytes left from an earlier
        // case would not pass as correct.
        std::vector<uint8_t> s = bytes(c.length, ++seed);
        uint32_t a = write(s);
        std::vector<uint8_t> h = block(a);
        EXPECT_EQ(get32(h.data()), mdb::format::fourcc("LOBh"));
        EXPECT_EQ(get32(h.data() + 4), 1u);
        EXPECT_EQ(get32(h.data() + 8), c.length);
        EXPECT_EQ(e->allocator.blockMark(a), mdb::mark::kLob);
        size_t head = std::min<size_t>(c.length, 8176);
        // An empty vector may return a null data(), which memcmp must not be given even for length
        // 0.
        if (head != 0) {
            EXPECT_EQ(std::memcmp(h.data() + 16, s.data(), head), 0);
        }
        // The unused rest of the header block must be zero; for length 1 that is bytes 17 to 8191.
        for (size_t i = 16 + head; i < 8192; ++i) ASSERT_EQ(h[i], 0) << c.length;
        int count = 0;
        uint32_t lastPayload = 0;
        for (uint32_t n = get32(h.data() + 12); n != 0;) {
            ++count;
            EXPECT_EQ(e->allocator.blockMark(n), mdb::mark::kLob);
            std::vector<uint8_t> d = block(n);
            EXPECT_EQ(get32(d.data()), mdb::format::fourcc("LOBd"));
            n = get32(d.data() + 4);
            // Data blocks store no payload size of their own, so it is derived from the total
            // length and the block's position in the chain.
            lastPayload = uint32_t(std::min<size_t>(8184, c.length - 8176 - (count - 1) * 8184));
        }
        EXPECT_EQ(count, c.dataBlocks) << c.length;
        EXPECT_EQ(lastPayload, c.lastPayload) << c.length;
        // Starts with a stray byte to show that read_lob replaces the old content, which matters
        // most for the empty object.
        std::vector<uint8_t> back{9};
        mdb::read_lob(a, back, *e);
        EXPECT_EQ(back, s) << c.length;
    }
}

TEST_F(LobTest, FreeingReleasesEveryBlockInTheCallersTransaction) {
    // 24576 bytes leave 16400 after the header, which is two full data blocks and 32 bytes in a
    // third, hence the chain of four.
    uint32_t a = write(bytes(3 * 8192, 5));
    std::vector<uint32_t> chain = {a};
    for (uint32_t n = get32(block(a).data() + 12); n != 0; n = get32(block(n).data() + 4))
        chain.push_back(n);
    ASSERT_EQ(chain.size(), 4u);
    e->transactions.beginTransaction();
    mdb::free_lob(a, *e);
    for (uint32_t n : chain) EXPECT_EQ(e->allocator.blockMark(n), 0);
    // Aborting must bring back every mark, which shows that free_lob works within the open
    // transaction and does not commit by itself. The chain is then whole again and can be freed a
    // second time.
    e->transactions.abortTransaction();
    for (uint32_t n : chain) EXPECT_EQ(e->allocator.blockMark(n), mdb::mark::kLob);
    e->transactions.beginTransaction();
    mdb::free_lob(a, *e);
    e->transactions.endTransaction(true);
    for (uint32_t n : chain) EXPECT_EQ(e->allocator.blockMark(n), 0);
    // Freed in this half of the journal: not written over until the next flip.
    uint32_t b = write(bytes(10, 6));
    for (uint32_t n : chain) EXPECT_NE(b, n);
    e->journal.checkpoint();
    e->journal.flipJournal(false);
    // After the checkpoint and the flip the freed blocks may be used again, and the old header
    // block is the first one handed out.
    EXPECT_EQ(write(bytes(10, 7)), chain.front());
}

TEST_F(LobTest, ADirectWriteKeepsTheCachedCopyInStep) {
    uint32_t a = write(bytes(100, 8));
    std::vector<uint8_t> s = bytes(100, 9);
    // The block the next object will land in has to exist in the file before it can be pulled into
    // the cache.
    e->file.ensureBlock(a + 1);
    e->cache.get(a + 1);  // cached while still empty
    uint32_t next = write(s);
    // If the object landed elsewhere, the comparison below would say nothing about a block that
    // was cached beforehand.
    ASSERT_EQ(next, a + 1);
    EXPECT_EQ(std::memcmp(e->cache.get(next) + 16, s.data(), s.size()), 0);
}

// The blocks of a LOB, header first.
std::vector<uint32_t> chainOf(LobTest& t, uint32_t a) {
    std::vector<uint32_t> chain = {a};
    // The size limit ends the walk even if the chain loops.
    for (uint32_t n = get32(t.block(a).data() + 12); n != 0 && chain.size() < 100;
         n = get32(t.block(n).data() + 4))
        chain.push_back(n);
    return chain;
}

// Puts word at byte `at` of block n, straight into the file.
void damage(LobTest& t, uint32_t n, size_t at, uint32_t word) {
    std::vector<uint8_t> b = t.block(n);
    put32(b.data() + at, word);
    t.e->file.writeBlocks(b.data(), n, 1);
}

// A chain may run on behind its last byte: the blocks there add nothing, and
// freeing takes them too.
TEST_F(LobTest, TrailingDataBlocksAreReadAsEmpty) {
    // Exactly fills the header and one data block, so every block appended later lies behind the
    // last byte.
    const size_t length = 8176 + 8184;
    for (int trailing : {0, 1, 2}) {
        SCOPED_TRACE(trailing);
        std::vector<uint8_t> s = bytes(length, 20 + uint64_t(trailing));
        uint32_t a = write(s);
        std::vector<uint32_t> chain = chainOf(*this, a);
        ASSERT_EQ(chain.size(), 2u);
        e->transactions.beginTransaction();
        for (int i = 0; i < trailing; ++i) {
            uint32_t n = e->allocator.allocateDirectBlock(chain.back());
            e->allocator.setBlockMark(n, mdb::mark::kLob);
            // The filler is not zero, so any byte taken from a trailing block would show up as a
            // difference from s.
            std::vector<uint8_t> d(8192, 0xEE);
            put32(d.data(), mdb::format::fourcc("LOBd"));
            put32(d.data() + 4, 0);
            e->file.writeBlocks(d.data(), n, 1);
            // Byte 4 is the next field of a data block only; the header keeps it at byte 12. It
            // fits here because the chain already has two blocks, so its last one is never the
            // header.
            damage(*this, chain.back(), 4, n);
            chain.push_back(n);
        }
        e->transactions.endTransaction(true);
        ASSERT_EQ(chainOf(*this, a), chain);
        std::vector<uint8_t> back;
        mdb::read_lob(a, back, *e);
        EXPECT_EQ(back, s);
        e->transactions.beginTransaction();
        mdb::free_lob(a, *e);
        e->transactions.endTransaction(true);
        for (uint32_t n : chain) EXPECT_EQ(e->allocator.blockMark(n), mdb::mark::kEmpty) << n;
    }
}

// Damaged chains raise the damaged-object error. A refused free changes no
// mark and writes nothing into the journal.
TEST_F(LobTest, DamagedChainsAreRefused) {
    struct Case {
        const char* label;
        // Damages the chain of a LOB of 8176 + 3 * 8184 bytes (header, d1,
        // d2, d3) and names the blocks that matter.
        std::function<void(const std::vector<uint32_t>& chain)> damaged;
        const char* readText;  // with %N: the block the chain returns to
        const char* freeText;  // null: freeing is sound
        // Only used where a text contains %N. For "d2 back to d1" it is 1, so the message must
        // name the block number in chain[1].
        int returnsTo;         // index in the chain of the block for %N
    };
    const Case cases[] = {
        {"a data block to itself",
         [&](const std::vector<uint32_t>& c) { damage(*this, c[2], 4, c[2]); },
         "getNext points to self!", "getNext points to self!", 0},
        {"d2 back to d1", [&](const std::vector<uint32_t>& c) { damage(*this, c[2], 4, c[1]); },
         "read_lob: chain returns to block %N", "free_lob: chain returns to block %N", 1},
        {"d3 back to the header",
         [&](const std::vector<uint32_t>& c) { damage(*this, c[3], 4, c[0]); },
         "read_lob: chain returns to block %N", "free_lob: chain returns to block %N", 0},
        {"the header to itself",
         [&](const std::vector<uint32_t>& c) { damage(*this, c[0], 12, c[0]); },
         "getNext points to self!", "getNext points to self!", 0},
        {"one byte more than the chain holds",
         [&](const std::vector<uint32_t>& c) { damage(*this, c[0], 8, 8176 + 3 * 8184 + 1); },
         "read_lob: read count is wrong", nullptr, 0},
        {"no data block for more than a block",
         [&](const std::vector<uint32_t>& c) { damage(*this, c[0], 12, 0); },
         "read_lob: bad length for single block lob", "free_lob: bad length for single block lob",
         0},
        {"no data block for more than the header holds",
         [&](const std::vector<uint32_t>& c) {
             // With no next block, 8177 is one byte more than the header's 8176 but still less
             // than a whole block of 8192. So reading fails on the count and not on the single
             // block length, and freeing is accepted. The case before keeps the length 32728,
             // which is over 8192 and is refused by both.
             damage(*this, c[0], 12, 0);
             damage(*this, c[0], 8, 8177);
         },
         "read_lob: read count is wrong", nullptr, 0},
    };
    uint64_t seed = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case needs a new object, because the damaged one from the case before is left in
        // place. The chain is recorded before the damage, as it may not be walkable afterwards.
        uint32_t a = write(bytes(8176 + 3 * 8184, ++seed));
        std::vector<uint32_t> chain = chainOf(*this, a);
        ASSERT_EQ(chain.size(), 4u);
        c.damaged(chain);
        auto expand = [&](std::string text) {
            size_t at = text.find("%N");
            if (at != std::string::npos)
                text.replace(at, 2, std::to_string(chain[size_t(c.returnsTo)]));
            return text;
        };
        std::vector<uint8_t> out;
        try {
            mdb::read_lob(a, out, *e);
            ADD_FAILURE() << "read without an error";
        } catch (const mdb::error_need_repair& x) {
            EXPECT_EQ(x.message(), expand(c.readText));
        }
        if (c.freeText == nullptr) continue;
        e->transactions.beginTransaction();
        // Taken after beginTransaction, so that only what free_lob itself writes could move the
        // position.
        const uint32_t position = e->journal.position();
        try {
            mdb::free_lob(a, *e);
            ADD_FAILURE() << "freed without an error";
        } catch (const mdb::error_need_repair& x) {
            EXPECT_EQ(x.message(), expand(c.freeText));
        }
        EXPECT_EQ(e->journal.position(), position);
        // Checked before the abort, since a rollback could otherwise hide marks that free_lob had
        // changed.
        for (uint32_t n : chain) EXPECT_EQ(e->allocator.blockMark(n), mdb::mark::kLob) << n;
        e->transactions.abortTransaction();
    }
}

using LobDeathTest = LobTest;

// A block that is no part of a large object at all.
TEST_F(LobDeathTest, AWrongMagicWordEndsTheProcess) {
    // In this style the child process runs the test again from its start up to the death
    // statement. Each block below therefore damages its own object, and the header damage of one
    // does not reach the next.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 9000 bytes are more than the header's 8176, so there is one data block, holding 824 bytes,
    // whose magic word can be damaged.
    uint32_t a = write(bytes(9000, 10));
    uint32_t data = get32(block(a).data() + 12);
    std::vector<uint8_t> out;
    auto damage = [&](uint32_t n, size_t at, uint32_t word) {
        std::vector<uint8_t> b = block(n);
        put32(b.data() + at, word);
        e->file.writeBlocks(b.data(), n, 1);
    };
    EXPECT_DEATH(
        {
            damage(a, 0, 0);
            mdb::read_lob(a, out, *e);
        },
        "Assertion failed: read_lob: Bad magic cookie in header");
    EXPECT_DEATH(
        {
            damage(data, 0, 0);
            mdb::read_lob(a, out, *e);
        },
        "Assertion failed: read_lob: Bad magic cookie in data block");
    EXPECT_DEATH(
        {
            damage(a, 0, 0);
            e->transactions.beginTransaction();
            mdb::free_lob(a, *e);
        },
        "Assertion failed: free_lob: Bad magic cookie in header");
    EXPECT_DEATH(
        {
            damage(data, 0, 0);
            e->transactions.beginTransaction();
            mdb::free_lob(a, *e);
        },
        "Assertion failed: free_lob: Bad magic cookie in data block");
}

// A header that claims 4 GiB over a chain of two blocks is refused with no
// more memory than the chain needs: under an address-space limit far below
// the claimed length, the read still ends with the damaged-object error.
TEST_F(LobDeathTest, AHugeLengthOverAShortChainAllocatesOnlyWhatTheChainHolds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    uint32_t a = write(bytes(8176 + 8184, 40));
    // Overwrites the length field only; the chain still holds 16360 bytes.
    damage(*this, a, 8, 0xFFFFFFFF);
    // The limit is set in the child process, so the other tests keep their address space. Exit
    // code 0 means the expected error with a small buffer, 1 a read without error, 2 a buffer of 1
    // MiB or more, and 3 that the limit could not be set.
    EXPECT_EXIT(
        {
            // What the process has mapped now, plus 512 MiB.
            std::ifstream statm("/proc/self/statm");
            uint64_t pages = 0;
            statm >> pages;
            struct rlimit limit;
            limit.rlim_cur = limit.rlim_max =
                pages * uint64_t(::sysconf(_SC_PAGESIZE)) + (uint64_t(512) << 20);
            if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
            std::vector<uint8_t> out;
            try {
                // Reserving the claimed length up front would go beyond the 512 MiB of headroom,
                // and the resulting bad_alloc is not caught here, so the child would not exit with
                // 0.
                mdb::read_lob(a, out, *e);
            } catch (const mdb::error_need_repair& x) {
                // EXPECT_EXIT matches its pattern against the child's stderr, so the message has
                // to be printed there.
                std::fprintf(stderr, "%s\n", x.message().c_str());
                std::_Exit(out.capacity() < (uint64_t(1) << 20) ? 0 : 2);
            }
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(0), "read_lob: read count is wrong");
}

}  // namespace
}  // namespace mdbtest
