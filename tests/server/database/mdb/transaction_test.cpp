/*
 * Checks transactions from the journal's bytes up to the scope that ends or aborts them. The
 * fixture opens a fresh engine for each test, and the tests watch it from outside: the journal's
 * position and counters, its raw bytes, the plan's log of writes and syncs, and the block as the
 * cache, the file and an open transaction show it. The clock stands still unless a test moves it,
 * which decides when asynchronous ends flush.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "server/database/mdb/format.h"
#include "tests/server/database/mdb/sim_db.h"

namespace mdbtest {
namespace {

struct TransactionTest : ::testing::Test {
    void SetUp() override {
        e = &db.open();
        // The file position of the first data block, 18 * 8192 = 147456 in the default shape.
        data = uint64_t(db.shape.dataStart()) * 8192;
    }
    mdb::Transactions& tx() { return e->transactions; }
    SimDb db;
    mdb::Engine* e = nullptr;
    uint64_t data = 0;
};

TEST_F(TransactionTest, AnEmptyTransactionLeavesNoBytes) {
    uint32_t p = e->journal.position();
    uint64_t commits = e->journal.metrics().commits;
    tx().beginTransaction();
    // The begin entry takes 16 bytes, and the end takes them back when nothing was written in
    // between.
    EXPECT_EQ(e->journal.position(), p + 16);
    tx().endTransaction(false);
    EXPECT_EQ(e->journal.position(), p);
    EXPECT_EQ(e->journal.metrics().commits, commits);
}

TEST_F(TransactionTest, AnInnerAbortTakesBackItsEntries) {
    uint32_t p = e->journal.position();
    tx().beginTransaction();
    tx().beginTransaction();
    tx().journalWrite("12345678", 8, data);
    // The inner begin adds no entry of its own. The update is 20 bytes of header and 8 of data, 28
    // in all, padded to 32.
    EXPECT_EQ(e->journal.position(), p + 16 + 32);
    tx().abortTransaction();
    EXPECT_EQ(e->journal.position(), p + 16);
    // The abort left the outer transaction without updates, so its end removes the begin entry as
    // well.
    tx().endTransaction(true);
    EXPECT_EQ(e->journal.position(), p);
    EXPECT_EQ(e->journal.metrics().aborts, 1u);
}

TEST_F(TransactionTest, TheAbortHookGetsInnerAndOuterIds) {
    std::set<uint64_t> got;
    tx().setAbortHook([&](const std::set<uint64_t>& ids) { got = ids; });
    tx().beginTransaction();
    tx().noteChanged(7);
    tx().beginTransaction();
    tx().noteChanged(9);
    tx().noteChanged(7);
    // Ending the inner transaction hands its ids to the outer one, so the outer abort reports 7
    // and 9, with 7 once although both noted it.
    tx().endTransaction(true);
    tx().abortTransaction();
    EXPECT_EQ(got, (std::set<uint64_t>{7, 9}));
    tx().noteChanged(3);  // outside a transaction: nothing
    EXPECT_FALSE(tx().inTransaction());
}

TEST_F(TransactionTest, MisuseIsRefusedWithItsText) {
    struct Case {
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {[&] { tx().endTransaction(true); }, "End of non-existing transaction"},
        {[&] { tx().abortTransaction(); }, "Abort of non-existing transaction"},
        {[&] { tx().journalWrite("x", 1, data); }, "Update outside of transaction attempted"},
    };
    for (auto& c : cases) {
        // None of the calls opens a transaction, so the cases do not affect each other.
        try {
            c.call();
            ADD_FAILURE() << c.text;
        } catch (const mdb::error_internal& x) {
            EXPECT_EQ(x.message(), c.text);
        }
    }
}

TEST_F(TransactionTest, EntriesAndTheirCrc) {
    uint32_t p = e->journal.position();
    tx().beginTransaction();
    tx().journalWrite("abcde", 5, data + 3);
    tx().journalWrite("0123456789ab", 12, data + 40);
    tx().endTransaction(true);
    // Looks straight into the disk's bytes, where the journal is mapped, so no flush is needed
    // first.
    const uint8_t* j = db.journal() + p;
    using namespace mdb::format;
    EXPECT_EQ(get32(j), kBeginMagic);
    EXPECT_EQ(get32(j + 4), 0u);
    EXPECT_EQ(get64(j + 8), e->journal.serial());
    EXPECT_EQ(get32(j + 16), kUpdateMagic);
    EXPECT_EQ(get32(j + 20), 5u);
    EXPECT_EQ(get64(j + 24), data + 3);
    EXPECT_EQ(get32(j + 32), 0u);
    EXPECT_EQ(std::memcmp(j + 36, "abcde\0\0\0\0\0\0\0", 12), 0);  // 7 padding bytes
    // The first update fills 16 to 48: 20 bytes of header, 5 of data and 7 of padding. The second
    // has 12 bytes of data and fills 48 to 80 without padding.
    EXPECT_EQ(get32(j + 48), kUpdateMagic);
    EXPECT_EQ(get32(j + 80), kEndMagic);
    // The sum covers the begin entry and both updates, 16 + 32 + 32 = 80 bytes, and leaves out the
    // end entry that holds it.
    EXPECT_EQ(get32(j + 84), security::crc32(j, 80));
    EXPECT_EQ(e->journal.position(), p + 88);
}

TEST_F(TransactionTest, AsynchronousEndsFlushOncePerSecond) {
    db.opener.plan.logOps = true;
    auto commit = [&](bool async) {
        // Cleared for each commit, so the result shows this one alone; journal writes are left out
        // of it.
        db.opener.plan.log.clear();
        tx().beginTransaction();
        tx().journalWrite("z", 1, data);
        tx().endTransaction(async);
        return db.opener.plan.syncsAndWrites();
    };
    commit(true);                    // the first one after start flushes
    EXPECT_EQ(commit(true), "");     // within the same second: neither sync nor apply
    // The order matters: the journal is synced before the block file is written, so a change in
    // the file can be found in the durable journal.
    EXPECT_EQ(commit(false), "mw");  // the flush applies all three, in one write
    EXPECT_EQ(commit(true), "");
    ++db.now;
    EXPECT_EQ(commit(true), "mw");
}

TEST_F(TransactionTest, TheLogFullRefusalKeepsRoomForTheEnd) {
    std::vector<uint8_t> big(4000, 1);
    tx().beginTransaction();
    uint64_t writes = 0;
    try {
        for (;;) {
            // Each entry takes 4000 + 20 bytes, padded to 4024, so the default journal of 131072
            // bytes has room for 32 at most.
            tx().journalWrite(big.data(), big.size(), data);
            ++writes;
        }
    } catch (const mdb::error_transact&) {
    }
    EXPECT_GT(writes, 0u);
    // The refused update leaves the transaction open, and the end entry, a magic and a checksum of
    // 4 bytes each, must still fit.
    uint64_t before = e->journal.journalFree();
    EXPECT_GE(before, 8u);
    tx().endTransaction(false);
    EXPECT_EQ(e->journal.journalFree(), before - 8);
}

TEST_F(TransactionTest, IdenticalHistoriesGiveIdenticalFiles) {
    SimDb other;
    // A second database with its own disks and the same clock value. The journal lies inside the
    // block file, so the comparison at the end covers the journal's bytes and padding too.
    mdb::Engine& f = other.open();
    for (mdb::Engine* x : {e, &f}) {
        for (int i = 0; i < 20; ++i) {
            x->transactions.beginTransaction();
            // The length is 3 or 4; the fourth byte is the literal's closing zero.
            x->transactions.journalWrite("abc", 3 + i % 2, data + i * 13);
            x->transactions.beginTransaction();
            x->transactions.journalWrite("inner", 5, data + 500);
            // Aborts the inner transaction in 7 of the 20 rounds, so that space taken back in the
            // journal and used again is compared as well.
            if (i % 3 == 0)
                x->transactions.abortTransaction();
            else
                x->transactions.endTransaction(true);
            x->transactions.endTransaction(i % 2 == 0);
        }
    }
    EXPECT_EQ(db.blockDisk().data, other.blockDisk().data);
}

TEST_F(TransactionTest, ViewsOfCommittedAndOpenChanges) {
    uint32_t block = db.shape.dataStart();
    tx().beginTransaction();
    tx().journalWrite("committed", 9, data + 10);
    tx().endTransaction(true);  // in the cache and the journal, not yet in the file
    EXPECT_EQ(std::memcmp(e->cache.get(block) + 10, "committed", 9), 0);
    std::vector<uint8_t> file(9);
    e->file.readBytes(file.data(), data + 10, 9);
    EXPECT_NE(std::memcmp(file.data(), "committed", 9), 0);
    tx().beginTransaction();
    tx().journalWrite("open", 4, data + 10);
    // The cache still shows the committed bytes while the transaction is open.
    EXPECT_EQ(std::memcmp(e->cache.get(block) + 10, "committed", 9), 0);
    auto copy = e->readBlockCopy(block);
    // The copy has the open change laid over the committed block: the 4 bytes of "open" replace
    // "comm" and leave "itted".
    EXPECT_EQ(std::memcmp(copy.get() + 10, "openitted", 9), 0);
    tx().abortTransaction();
    copy = e->readBlockCopy(block);
    EXPECT_EQ(std::memcmp(copy.get() + 10, "committed", 9), 0);
}

using TransactionDeath = ::testing::Test;

// A scope that is left with its end commits; one left by an exception is
// taken back, inside an open transaction too; one whose end failed to reach
// the journal is not aborted twice.
TEST_F(TransactionTest, AScopeAbortsUnlessEnded) {
    struct Case {
        const char* label;
        bool outer;       // inside an open transaction
        bool end;         // the scope reaches its end
        bool failTheEnd;  // the end's journal write fails
        uint64_t commits, aborts;
    } cases[] = {
        {"ended", false, true, false, 1, 0},
        {"left by an exception", false, false, false, 0, 1},
        {"nested, left by an exception", true, false, false, 0, 1},
        {"nested, ended", true, true, false, 0, 0},
        {"its end failed", false, true, true, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        uint32_t p = e->journal.position();
        uint64_t commits = e->journal.metrics().commits;
        uint64_t aborts = e->journal.metrics().aborts;
        if (c.outer) tx().beginTransaction();
        try {
            // Declared inside the try block, so its destructor has run before a handler checks
            // anything.
            mdb::TransactionScope scope(tx());
            tx().journalWrite("scoped", 6, data);
            // The update is already in the journal, so the next operation is the write of the end
            // entry.
            if (c.failTheEnd) db.opener.plan.failAt = db.opener.plan.ops + 1;
            if (!c.end) throw std::runtime_error("left");
            scope.end(true);
        } catch (const std::runtime_error&) {
            EXPECT_FALSE(c.end);
        } catch (const mdb::error_io&) {
            EXPECT_TRUE(c.failTheEnd);
        }
        // Reset before the outer end below, which must not meet the planned fault.
        db.opener.plan.failAt = 0;
        EXPECT_EQ(tx().depth(), c.outer ? 1u : 0u);
        if (c.outer) tx().endTransaction(true);
        // An inner end counts no commit by itself. The outer end adds one only if the scope ended,
        // since after an inner abort the outer transaction is empty.
        EXPECT_EQ(e->journal.metrics().commits - commits, c.commits + (c.outer && c.end ? 1 : 0));
        // For the failed end this is 1 and not 2: the destructor still runs after the error but
        // must not abort again.
        EXPECT_EQ(e->journal.metrics().aborts - aborts, c.aborts);
        if (c.aborts != 0) {
            EXPECT_EQ(e->journal.position(), p);
        }
    }
}

TEST(TransactionDeath, ASynchronousNestedEndIsAnAssertion) {
    // In this style the child process runs the test anew from its start, so the database is built
    // inside the statement and exists only in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            SimDb db;
            mdb::Engine& e = db.open();
            e.transactions.beginTransaction();
            e.transactions.beginTransaction();
            e.transactions.endTransaction(false);
        },
        "Assertion failed: Syncronous nested transactions not supported");
}

}  // namespace
}  // namespace mdbtest
