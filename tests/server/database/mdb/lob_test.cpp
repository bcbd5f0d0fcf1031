#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "server/database/mdb/object.h"
#include "tests/server/database/mdb/sim_db.h"

namespace mdbtest {
namespace {

using mdb::format::get32;
using mdb::format::put32;

std::vector<uint8_t> bytes(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

struct LobTest : ::testing::Test {
    void SetUp() override { e = &db.open(); }
    uint32_t write(const std::vector<uint8_t>& s) {
        e->transactions.beginTransaction();
        uint32_t a = mdb::writeLob(s, *e);
        e->transactions.endTransaction(true);
        return a;
    }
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
        std::vector<uint8_t> s = bytes(c.length, ++seed);
        uint32_t a = write(s);
        std::vector<uint8_t> h = block(a);
        EXPECT_EQ(get32(h.data()), mdb::format::fourcc("LOBh"));
        EXPECT_EQ(get32(h.data() + 4), 1u);
        EXPECT_EQ(get32(h.data() + 8), c.length);
        EXPECT_EQ(e->allocator.blockMark(a), mdb::mark::kLob);
        size_t head = std::min<size_t>(c.length, 8176);
        if (head != 0) {
            EXPECT_EQ(std::memcmp(h.data() + 16, s.data(), head), 0);
        }
        for (size_t i = 16 + head; i < 8192; ++i) ASSERT_EQ(h[i], 0) << c.length;
        int count = 0;
        uint32_t lastPayload = 0;
        for (uint32_t n = get32(h.data() + 12); n != 0;) {
            ++count;
            EXPECT_EQ(e->allocator.blockMark(n), mdb::mark::kLob);
            std::vector<uint8_t> d = block(n);
            EXPECT_EQ(get32(d.data()), mdb::format::fourcc("LOBd"));
            n = get32(d.data() + 4);
            lastPayload = uint32_t(std::min<size_t>(8184, c.length - 8176 - (count - 1) * 8184));
        }
        EXPECT_EQ(count, c.dataBlocks) << c.length;
        EXPECT_EQ(lastPayload, c.lastPayload) << c.length;
        std::vector<uint8_t> back{9};
        mdb::read_lob(a, back, *e);
        EXPECT_EQ(back, s) << c.length;
    }
}

TEST_F(LobTest, FreeingReleasesEveryBlockInTheCallersTransaction) {
    uint32_t a = write(bytes(3 * 8192, 5));
    std::vector<uint32_t> chain = {a};
    for (uint32_t n = get32(block(a).data() + 12); n != 0; n = get32(block(n).data() + 4))
        chain.push_back(n);
    ASSERT_EQ(chain.size(), 4u);
    e->transactions.beginTransaction();
    mdb::free_lob(a, *e);
    for (uint32_t n : chain) EXPECT_EQ(e->allocator.blockMark(n), 0);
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
    EXPECT_EQ(write(bytes(10, 7)), chain.front());
}

TEST_F(LobTest, ADirectWriteKeepsTheCachedCopyInStep) {
    uint32_t a = write(bytes(100, 8));
    std::vector<uint8_t> s = bytes(100, 9);
    e->file.ensureBlock(a + 1);
    e->cache.get(a + 1);  // cached while still empty
    uint32_t next = write(s);
    ASSERT_EQ(next, a + 1);
    EXPECT_EQ(std::memcmp(e->cache.get(next) + 16, s.data(), s.size()), 0);
}

using LobDeathTest = LobTest;

TEST_F(LobDeathTest, DamagedChainsEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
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
            damage(a, 12, 0);
            mdb::read_lob(a, out, *e);
        },
        "Assertion failed: read_lob: bad length for single block lob");
    EXPECT_DEATH(
        {
            damage(a, 0, 0);
            e->transactions.beginTransaction();
            mdb::free_lob(a, *e);
        },
        "Assertion failed: free_lob: Bad magic cookie in header");
    EXPECT_DEATH(
        {
            damage(data, 4, data);
            e->transactions.beginTransaction();
            mdb::free_lob(a, *e);
        },
        "Assertion failed: getNext points to self!");
    EXPECT_DEATH(
        {
            damage(a, 8, 100);
            mdb::read_lob(a, out, *e);
        },
        "Assertion failed: read_lob: offset exceeds length");
}

}  // namespace
}  // namespace mdbtest
