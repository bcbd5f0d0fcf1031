#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "server/database/mdb/format.h"
#include "tests/param_names.h"
#include "tests/server/database/mdb/sim_db.h"

namespace mdbtest {
namespace {

// A miss of the buffer cache reads the block from the file and lays over it
// the committed entries not yet applied. Each case runs a sequence of
// transactions, applies, flips and restarts, and at every read compares
// each block of a small area, read through a miss, with a model of the
// area that takes every committed write in order.

constexpr uint32_t kB = 8192;
constexpr uint32_t kAreaBlocks = 40;  // more than the smallest cache holds

enum Op {
    kBegin,       // a transaction (inside the open one, if any)
    kWrite,       // n bytes at an offset of the area, in the open transaction
    kCommit,      // ends the innermost open transaction
    kAbort,       // takes the innermost open transaction back
    kFailCommit,  // ends the outermost transaction, whose journal write fails
    kRead,        // every block of the area through a miss
    kApply,       // the once-a-second apply
    kFlip,        // checkpoint and flip, as a semi-full journal does
    kFill,        // 1000-byte commits at an offset until the journal flips
    kRestart,     // close and open: the unapplied commits are replayed
};

struct Step {
    Op op;
    uint64_t at = 0;
    uint32_t n = 0;
    char fill = 0;
};

Step W(uint64_t at, uint32_t n, char fill) { return {kWrite, at, n, fill}; }
const Step B{kBegin}, C{kCommit}, A{kAbort}, R{kRead}, FailCommit{kFailCommit}, Apply{kApply},
    Flip{kFlip}, Restart{kRestart};

std::string bytesOf(const Step& w) {
    std::string s(w.n, '\0');
    for (uint32_t i = 0; i < w.n; ++i) s[i] = char(w.fill + i % 5);
    return s;
}

struct OverlayCase {
    const char* label;
    std::vector<Step> steps;
};

class CommittedOverlay : public ::testing::TestWithParam<OverlayCase> {};

TEST_P(CommittedOverlay, AMissReadsTheCommittedBytes) {
    DbShape shape;
    shape.fileBlocks = shape.dataStart() + kAreaBlocks;
    SimDb db(shape);
    const uint32_t first = shape.dataStart();
    const uint64_t area = uint64_t(first) * kB;
    mdb::Engine* e = &db.open();
    auto smallCache = [&] { e->cache.setCapacity(mdb::BufferCache::kMinCapacity); };
    smallCache();
    std::string model(size_t(kAreaBlocks) * kB, '\0');
    e->file.readBytes(model.data(), area, model.size());
    // The writes of each open transaction, innermost last.
    std::vector<std::vector<Step>> open;
    auto write = [&](const Step& w) {
        std::string bytes = bytesOf(w);
        e->transactions.journalWrite(bytes.data(), bytes.size(), area + w.at);
        open.back().push_back(w);
    };
    auto commitOutermost = [&] {
        for (const Step& w : open.back()) model.replace(w.at, w.n, bytesOf(w));
        open.pop_back();
    };
    int reads = 0;
    for (const Step& s : GetParam().steps) {
        switch (s.op) {
            case kBegin:
                e->transactions.beginTransaction();
                open.emplace_back();
                break;
            case kWrite:
                write(s);
                break;
            case kCommit:
                e->transactions.endTransaction(true);
                if (open.size() == 1) {
                    commitOutermost();
                } else {
                    std::vector<Step> inner = std::move(open.back());
                    open.pop_back();
                    open.back().insert(open.back().end(), inner.begin(), inner.end());
                }
                break;
            case kAbort:
                e->transactions.abortTransaction();
                open.pop_back();
                break;
            case kFailCommit:
                ASSERT_EQ(open.size(), 1u);
                db.opener.plan.failKind = FaultPlan::kWrite;
                db.opener.plan.failAt = db.opener.plan.ops + 1;
                EXPECT_THROW(e->transactions.endTransaction(true), mdb::error_io);
                db.opener.plan.failAt = 0;
                open.pop_back();
                break;
            case kRead: {
                ++reads;
                std::vector<uint8_t> buf(kB);
                uint64_t misses = e->cache.misses();
                for (uint32_t i = 0; i < kAreaBlocks; ++i) {
                    SCOPED_TRACE("read " + std::to_string(reads) + ", block " + std::to_string(i));
                    const char* want = model.data() + size_t(i) * kB;
                    e->file.readBlocks(buf.data(), first + i, 1);
                    e->journal.overlayCommitted(buf.data(), kB, area + uint64_t(i) * kB);
                    EXPECT_EQ(std::memcmp(buf.data(), want, kB), 0);
                    EXPECT_EQ(std::memcmp(e->cache.get(first + i), want, kB), 0);
                }
                // The area read in order thrashes the smallest cache.
                EXPECT_EQ(e->cache.misses(), misses + kAreaBlocks);
                break;
            }
            case kApply:
                e->journal.flushIfDue(true);
                EXPECT_EQ(e->journal.appliedCount(), e->journal.committed());
                break;
            case kFlip:
                e->journal.checkpoint();
                e->journal.flipJournal(false);
                break;
            case kFill: {
                const int half = e->journal.halfInUse();
                for (int k = 0; e->journal.halfInUse() == half; ++k) {
                    ASSERT_LT(k, 200);
                    e->transactions.beginTransaction();
                    open.emplace_back();
                    write(Step{kWrite, s.at + uint64_t(k % 7) * 3, 1000, char(s.fill + k)});
                    e->transactions.endTransaction(true);
                    commitOutermost();
                }
                break;
            }
            case kRestart:
                ASSERT_TRUE(open.empty());
                // Commits wait in the journal only.
                ASSERT_LT(e->journal.appliedCount(), e->journal.committed());
                db.close();
                e = &db.open();
                smallCache();
                break;
        }
    }
    EXPECT_GT(reads, 0);
    EXPECT_TRUE(open.empty());
    // The journal replayed over the file at the next start gives the same.
    db.close();
    e = &db.open();
    std::string replayed(model.size(), '\0');
    e->file.readBytes(replayed.data(), area, replayed.size());
    EXPECT_TRUE(replayed == model);
}

const uint64_t kEdge = 5 * kB;  // the boundary between blocks 4 and 5

INSTANTIATE_TEST_SUITE_P(
    Sequences, CommittedOverlay,
    ::testing::Values(
        OverlayCase{"one_block_written_again_and_again",
                    {B, W(100, 50, 'a'), C, B, W(120, 10, 'b'), W(90, 20, 'c'), C, B,
                     W(100, 5, 'd'), C, B, W(95, 40, 'e'), W(130, 3, 'f'), C, R}},
        OverlayCase{"entries_across_a_block_boundary",
                    {B, W(kEdge - 3, 8, 'a'), C, B, W(kEdge + 1, 2, 'b'), C, B,
                     W(kEdge - 5, 3, 'c'), C, R, B, W(kEdge - 1, 2, 'd'), C, R}},
        OverlayCase{"an_entry_over_three_blocks_and_writes_inside_it",
                    {B, W(kB - 10, kB + 20, 'a'), C, B, W(kB + 4000, 10, 'b'), C, B,
                     W(kB - 12, 4, 'c'), W(2 * kB + 5, 20, 'd'), C, B, W(kB, kB + 16, 'e'), C, R}},
        OverlayCase{"a_miss_after_an_apply",
                    {B, W(10, 30, 'a'), W(kEdge - 2, 4, 'b'), C, R, Apply, R, B, W(20, 5, 'c'), C,
                     Apply, B, W(kEdge, 6, 'd'), C, R}},
        OverlayCase{"a_miss_after_a_flip",
                    {B, W(10, 30, 'a'), C, B, W(kEdge - 2, 4, 'b'), C, R, Flip, R, B, W(12, 3, 'c'),
                     C, B, W(kEdge - 4, 8, 'd'), C, R}},
        OverlayCase{"a_miss_after_flips_of_a_filled_journal",
                    {B,
                     W(7 * kB, 9, 'a'),
                     C,
                     {kFill, 3 * kB - 500, 0, 'A'},
                     R,
                     B,
                     W(3 * kB + 2, 4, 'z'),
                     C,
                     {kFill, 20 * kB, 0, 'a'},
                     R}},
        OverlayCase{"a_miss_after_aborts",
                    {B, W(10, 30, 'a'), C, B, W(15, 10, 'x'), W(kEdge - 2, 4, 'x'), A, R, B,
                     W(20, 5, 'b'), B, W(22, 6, 'y'), A, W(kEdge, 2, 'c'), C, R}},
        OverlayCase{"a_miss_inside_an_open_transaction_reads_only_committed_bytes",
                    {B, W(10, 30, 'a'), C, B, W(12, 5, 'x'), W(kEdge - 1, 2, 'x'), R, A, B,
                     W(14, 4, 'b'), B, W(30, 3, 'c'), C, R, C, R}},
        OverlayCase{"a_miss_after_a_commit_that_failed_to_reach_the_journal",
                    {B, W(10, 30, 'a'), C, B, W(15, 10, 'x'), W(kEdge, 3, 'x'), FailCommit, R, B,
                     W(40, 2, 'b'), C, R}},
        OverlayCase{"a_miss_after_a_restart_replay",
                    {B, W(10, 30, 'a'), W(kEdge - 2, 4, 'b'), C, B, W(12, 3, 'c'), C, Restart, R, B,
                     W(11, 2, 'd'), C, B, W(kEdge - 3, 2, 'e'), C, R, Restart, R}}),
    testnames::ByLabel());

}  // namespace
}  // namespace mdbtest
