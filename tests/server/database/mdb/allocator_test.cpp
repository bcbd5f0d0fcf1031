/*
 * Runs the engine's block allocator on a simulated disk, checking block marks, the blocks and free
 * chunks a request gets, and how the open answers a damaged map or header. A test first shapes a
 * byte image with marks, chunks and header words; AllocDb puts it on the disk and opens the
 * engine, and the test then calls the allocator, inside transactions where marks change. In the
 * default layout block 0 is the header, 1 to 16 the journal, 17 the map with one byte for each
 * block, and data starts at block 18. The byte positions in the expected messages follow from
 * that.
 */
#include "server/database/mdb/allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "server/database/mdb/errors.h"
#include "server/database/mdb/format.h"
#include "tests/server/database/mdb/sim_db.h"

namespace mdbtest {
namespace {

using mdb::format::get32;
using mdb::format::put32;
using namespace mdb::format;

// A database whose block file image the test prepares before the open.
struct AllocDb {
    // The image comes from the shape alone, so a test can still change marks, chunks and header
    // words until open() puts it on the disk. The disk registered here under db.path is the one
    // the engine finds, so it has to be in place before anything opens that path.
    explicit AllocDb(DbShape s = DbShape(), size_t capacity = 8 << 20) : db(s) {
        image = blockFileImage(db.shape);
        auto disk = std::make_shared<SimDisk>(capacity);
        db.opener.disk(db.path) = disk;
    }
    uint32_t b() const { return db.shape.blockSize; }
    uint32_t e() const { return db.shape.dataStart(); }
    // The map is one run of bytes from mapStart(), so the mark of block n lies n bytes in, even
    // across map blocks: with two of them, block 8,197 lands at byte 5 of the second. n must lie
    // inside the map, as nothing grows the image here.
    void setMarkInImage(uint32_t n, uint8_t m) {
        image[uint64_t(db.shape.mapStart()) * b() + n] = m;
    }
    // Grows the image to hold block n.
    uint8_t* blockInImage(uint32_t n) {
        // New bytes are zero, so a block reached this way and not written further is an empty
        // block inside the file. Growing may move the image's storage, so pointers taken earlier
        // are no longer good.
        if (image.size() < uint64_t(n + 1) * b()) image.resize(uint64_t(n + 1) * b());
        return image.data() + uint64_t(n) * b();
    }
    // Chunks of the given lengths (free when odd) from offset 0.
    void chunksInImage(uint32_t n, std::initializer_list<uint32_t> words) {
        uint8_t* p = blockInImage(n);
        uint32_t o = 0;
        for (uint32_t w : words) {
            // The stored word keeps the free bit, but the next chunk starts only the length
            // further on: 1000 | 1 is stored as 1001 and moves o by 1000.
            put32(p + o, w);
            o += mdb::chunk::lengthOf(w);
        }
    }
    mdb::Engine& open() {
        // The content has to be set first, because coverMarkedBlocks() reads the layout and the
        // marks back from the disk and not from the image.
        db.blockDisk().setContent(image);
        coverMarkedBlocks();
        return db.open();
    }
    // Marks set while the engine ran may name blocks behind the end of the file, so the hole is
    // measured again between close and open. A mark on block 8191 needs 8,192 blocks of file,
    // which is 64 MiB.
    void reopen() {
        db.close();
        coverMarkedBlocks();
        db.open();
    }
    // The open refuses a file that ends before the last block its map
    // marks: the file reaches that block, as a hole behind the bytes the
    // test wrote (the marks lie far out, and the blocks are never read).
    void coverMarkedBlocks() {
        SimDisk& disk = db.blockDisk();
        // The layout is taken from the header on the disk, not from the shape, since a test may
        // have moved the data start or added index roots. The index count is read first because
        // the places of the two start words depend on it.
        const uint8_t* h = disk.data.data();
        const uint32_t d = mdb::format::kInternalDescriptorLength;
        const uint32_t indexes = get32(h + mdb::format::indexCountAt(d));
        const uint64_t from = uint64_t(get32(h + mdb::format::mapStartAt(d, indexes))) * b();
        const uint64_t to = uint64_t(get32(h + mdb::format::dataStartAt(d, indexes))) * b();
        // Looks for the last mark from the end of the map down. The condition compares before it
        // decrements, so the body sees to - 1 down to from. at - from is the block number: a last
        // mark on block 30 gives a file end of 31 * 8192 = 253,952 bytes. The maximum keeps a
        // longer hole from before, and a map without marks leaves the file as it is.
        for (uint64_t at = to; at-- > from;)
            if (disk.data[at] != mdb::mark::kEmpty) {
                disk.holeEnd = std::max(disk.holeEnd, (at - from + 1) * b());
                return;
            }
    }
    mdb::Allocator& alloc() { return db.engine->allocator; }
    mdb::Transactions& tx() { return db.engine->transactions; }
    // Commits what f did. If f throws, nothing ends the transaction, so tests that expect an error
    // inside one begin and end it by hand.
    void inTransaction(const std::function<void()>& f) {
        tx().beginTransaction();
        f();
        tx().endTransaction(true);
    }
    SimDb db;
    std::vector<uint8_t> image;
};

// Gives the message of an E thrown by f, or a fixed text when f returns, so a table of cases can
// hold refusals and successes in one column. An exception of an unrelated type passes through and
// fails the test, which makes the type part of the check.
template <class E>
std::string textOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& x) {
        return x.message();
    }
    return "(no exception)";
}

TEST(Allocator, StartUpScanCountsMarksAndRefusesUnknownOnes) {
    {
        AllocDb a;
        a.setMarkInImage(30, mdb::mark::kUsed);
        a.setMarkInImage(31, mdb::mark::kFull);
        a.setMarkInImage(32, mdb::mark::kIndexRoot);
        a.setMarkInImage(33, mdb::mark::kIndexInner);
        a.setMarkInImage(34, mdb::mark::kIndexLeaf);
        a.setMarkInImage(35, mdb::mark::kLob);
        a.setMarkInImage(36, mdb::mark::kLob);
        // The scan reports its counts while the open runs, so the capture has to exist before it.
        TraceCapture t(mdb::kTraceNotes);
        a.open();
        // Seven marks are set, and 8192 - 7 = 8185. The header, journal and map blocks are
        // therefore counted as empty: they carry no mark of their own.
        EXPECT_TRUE(t.has("MDB: Empty blocks: 8185"));
        EXPECT_TRUE(t.has("MDB: Used blocks: 1"));
        EXPECT_TRUE(t.has("MDB: Full blocks: 1"));
        EXPECT_TRUE(t.has("MDB: Root index blocks: 1"));
        EXPECT_TRUE(t.has("MDB: Non-root index blocks: 1"));
        EXPECT_TRUE(t.has("MDB: Leaf blocks: 1"));
        EXPECT_TRUE(t.has("MDB: Lob blocks: 2"));
        EXPECT_EQ(a.alloc().blockMark(35), mdb::mark::kLob);
        EXPECT_LT(a.alloc().cachedMapBlocks(), 4u);
    }
    // 3 lies between the known marks 2 (full) and 6 (index leaf), so a plain upper limit would not
    // catch it. The mark of block 9 is byte 17 * 8192 + 9 = 139,273.
    for (uint8_t bad : {3, 8, 255}) {
        AllocDb a;
        a.setMarkInImage(9, bad);
        EXPECT_EQ(textOf<mdb::error_consistency>([&] { a.open(); }),
                  "Unknown alloc. bitmap (" + std::to_string(bad) +
                      ") for block 9: the block map of main.odb is damaged at byte 139,273 (in "
                      "block 17); restore it from a backup");
    }
}

// A file that ends before the last block its map marks in use was cut
// short inside its data blocks: the open names it, by how much, and what to
// do, before the journal writes anything to it. A mark of no known kind is
// no block in use: the start-up scan names it.
TEST(Allocator, AFileEndingBeforeItsLastMarkedBlockIsRefusedNamingIt) {
    struct Case {
        const char* label;
        uint32_t mapBlocks;
        uint32_t marked;
        uint8_t mark;
        uint64_t size;
        std::string message;
    };
    // The byte of the map that marks the block, for a damaged map.
    auto cut = [](uint64_t byte, uint32_t block, uint32_t marked) {
        return ": it was cut short, or its block map is damaged at byte " + mdb::grouped(byte) +
               " (in block " + std::to_string(block) + "), which marks block " +
               mdb::grouped(marked) + " in use; restore it from a backup";
    };
    // A marked block needs (marked + 1) * 8192 bytes of file: block 30 needs 253,952, which is
    // 98,304 more than 19 blocks hold. With two map blocks the mark of block 8,197 lies in block
    // 18, at 18 * 8192 + 5 = 147,461. In the third case the second map block is empty, so the
    // search for the last mark has to go on into the first. Mark 9 on block 40 lies behind the end
    // of the file too, yet the answer is the unknown mark and not the length.
    const Case cases[] = {
        {"a large object far out", 1, 30, mdb::mark::kLob, 19 * 8192,
         "main.odb is 98,304 bytes shorter than its block map needs (155,648 of 253,952 bytes)" +
             cut(139'294, 17, 30)},
        {"one byte off the first data block", 1, 18, mdb::mark::kUsed, 19 * 8192 - 1,
         "main.odb is 1 byte shorter than its block map needs (155,647 of 155,648 bytes)" +
             cut(139'282, 17, 18)},
        {"behind an empty map block", 2, 30, mdb::mark::kIndexLeaf, 20 * 8192,
         "main.odb is 90,112 bytes shorter than its block map needs (163,840 of 253,952 bytes)" +
             cut(139'294, 17, 30)},
        {"in the second map block", 2, 8192 + 5, mdb::mark::kFull, 20 * 8192,
         "main.odb is 66,994,176 bytes shorter than its block map needs (163,840 of 67,158,016 "
         "bytes)" +
             cut(147'461, 18, 8192 + 5)},
        {"longer than the map needs", 1, 18, mdb::mark::kUsed, 25 * 8192, "(no exception)"},
        {"a damaged mark far out", 1, 40, 9, 19 * 8192,
         "Unknown alloc. bitmap (9) for block 40: the block map of main.odb is damaged at byte "
         "139,304 (in block 17); restore it from a backup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        DbShape s;
        s.mapBlocks = c.mapBlocks;
        AllocDb a(s);
        a.setMarkInImage(c.marked, c.mark);
        a.image.resize(c.size);
        SimDisk& disk = a.db.blockDisk();
        // The image goes to the disk without AllocDb::open(), whose coverMarkedBlocks() would
        // stretch the file to the marked block and so remove the very cut under test.
        disk.setContent(a.image);
        EXPECT_EQ(textOf<mdb::error_consistency>([&] { a.db.open(); }), c.message);
        if (c.message != "(no exception)") {
            EXPECT_TRUE(disk.data == a.image);
        }
    }
}

// An index root the header names is marked as one before the header names
// it: one the map calls anything else is refused before anything is
// written, naming the map's byte, where the open would make it anew, empty.
// Roots not made yet, their blocks all zero, are a first open's, of a map
// that marks no block in use. A root outside the data blocks that the map
// covers is the header's damage.
TEST(Allocator, AnIndexRootTheMapDoesNotMarkAsOneIsRefusedNamingTheMapsByte) {
    struct Case {
        const char* label;
        uint8_t mark0, mark1;
        bool written;     // the roots hold a node
        bool otherInUse;  // a data block marked in use beside them
        uint32_t root1;   // kNext: the block behind the first root's
        std::string message;
    };
    const std::string damaged = "the block map of main.odb is damaged at byte ";
    const std::string header = "The header of main.odb names block ";
    const std::string wayOut = "; restore it from a backup";
    const uint8_t root = mdb::mark::kIndexRoot, free = mdb::mark::kEmpty;
    // Stands for a.e() + 1, which is known only once the case has its database.
    const uint32_t kNext = UINT32_MAX;
    // The roots are blocks 18 and 19, so their marks are bytes 139,264 + 18 and + 19. Zeroed,
    // unmarked roots pass while the map is empty, but are refused beside a used block. The cases
    // that blame the header point at byte 32, the word of root 1, as the count is at 24 and root 0
    // at 28. Block 100 stays unmarked because coverMarkedBlocks() would otherwise stretch the file
    // to 101 blocks and the root would no longer lie behind its end.
    const Case cases[] = {
        {"both marked", root, root, true, true, kNext, "(no exception)"},
        {"a written root marked free", free, root, true, false, kNext,
         "The root block 18 of index 0 is marked free (0): " + damaged +
             "139,282 (in block 17)" + wayOut},
        {"a root marked as a leaf", root, mdb::mark::kIndexLeaf, true, false, kNext,
         "The root block 19 of index 1 is marked an index leaf (6): " + damaged +
             "139,283 (in block 17)" + wayOut},
        {"roots never written", free, free, false, false, kNext, "(no exception)"},
        {"roots never written beside blocks in use", free, free, false, true, kNext,
         "The root block 18 of index 0 is marked free (0): " + damaged +
             "139,282 (in block 17)" + wayOut},
        {"a root in the map", root, root, true, true, 17,
         header + "17 as the root of index 1, which lies before its data blocks (from block 18): "
                  "the header is damaged at byte 32 (in block 0)" + wayOut},
        {"a root past the map", root, root, true, true, 8192,
         header + "8,192 as the root of index 1, past the 8,192 blocks its block map covers: "
                  "the header is damaged at byte 32 (in block 0)" + wayOut},
        {"a root behind the file's end", root, free, true, true, 100,
         header + "100 as the root of index 1, behind the end of the file (its 24 blocks): the "
                  "header is damaged at byte 32 (in block 0)" + wayOut},
        {"no root for a required index", root, free, true, true, 0,
         "The header of main.odb names no root for index 1, which every database has: the "
         "header is damaged at byte 32 (in block 0)" + wayOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        AllocDb a;
        // This pointer is used only up to the header writes below; blockInImage() may move the
        // storage after that.
        uint8_t* h = a.image.data();
        const uint32_t d = 4;  // an internal journal's descriptor
        const uint32_t second = c.root1 != kNext ? c.root1 : a.e() + 1;
        // The image was made without roots, so its map start and data start words are at bytes 32
        // and 36. Two roots take bytes 28 to 35 and push those words to 40 and 44, so both have to
        // be written again at their new places.
        put32(h + indexCountAt(d), 2);
        put32(h + indexRootAt(d, 0), a.e());
        put32(h + indexRootAt(d, 1), second);
        put32(h + mapStartAt(d, 2), a.db.shape.mapStart());
        put32(h + dataStartAt(d, 2), a.e());
        a.setMarkInImage(a.e(), c.mark0);
        // Block 8192 has no mark in a map of 8,192 bytes: writing one would hit the first byte of
        // data block 18 instead.
        if (second < 8192) a.setMarkInImage(second, c.mark1);
        if (c.otherInUse) a.setMarkInImage(a.e() + 5, mdb::mark::kUsed);
        for (uint32_t n : {a.e(), second}) {
            // Block 17 is skipped because a node written there would overwrite marks in the map,
            // and block 100 because touching it would grow the file past the root that has to lie
            // behind its end.
            if (n < a.e() || n >= 8192 || n == 100) continue;
            uint8_t* block = a.blockInImage(n);
            if (c.written) put32(block, fourcc("RINT"));
        }
        // Reaching block 23 makes the file 24 blocks long, the number the message for root 100
        // gives.
        if (c.otherInUse) a.blockInImage(a.e() + 5);
        const std::vector<uint8_t> image = a.image;
        EXPECT_EQ(textOf<mdb::error_consistency>([&] { a.open(); }), c.message);
        if (c.message != "(no exception)") {
            EXPECT_TRUE(a.db.blockDisk().data == image);
        }
    }
}

// A map block of 4,096 bytes covers 4,096 blocks, and six of them cannot stay loaded together
// under the limit checked here, so the scan has to let some go. The mark asked for afterwards
// belongs to block 20,580 in the last map block. Block 6 * 4096 = 24,576 is the first the map does
// not cover.
TEST(Allocator, AMapOfManyBlocksKeepsFewerThanFourLoadedDuringTheScan) {
    DbShape s;
    s.blockSize = 4096;
    s.journalBlocks = 16;
    AllocDb a(s);
    // Six map blocks: move the data start behind them.
    uint32_t d = mdb::format::kInternalDescriptorLength;
    uint32_t mapStart = s.mapStart();
    put32(a.image.data() + mdb::format::dataStartAt(d, 0), mapStart + 6);
    // Grows the image through block 23, so that the mark written next, in map block 22, lies
    // inside it.
    a.blockInImage(mapStart + 6);
    a.image[uint64_t(mapStart + 5) * 4096 + 100] = mdb::mark::kLob;  // block 5*4096+100
    a.open();
    EXPECT_LT(a.alloc().cachedMapBlocks(), 4u);
    EXPECT_EQ(a.alloc().mapBlocks(), 6u);
    EXPECT_EQ(a.alloc().queryBlockMark(5 * 4096 + 100), mdb::mark::kLob);
    EXPECT_EQ(textOf<mdb::error_range>([&] { a.alloc().queryBlockMark(6 * 4096); }),
              "Block 24576 for mark query is out of range");
}

TEST(Allocator, MarksGoThroughTheJournalAtTheirMapByte) {
    AllocDb a;
    mdb::Engine& e = a.open();
    // The refusal must come before the map changes, so block 40 still reads 0 afterwards.
    EXPECT_EQ(textOf<mdb::error_internal>([&] { a.alloc().setBlockMark(40, 6); }),
              "Update outside of transaction attempted");
    EXPECT_EQ(a.alloc().blockMark(40), 0);
    a.inTransaction([&] { a.alloc().setBlockMark(8191, mdb::mark::kIndexLeaf); });
    // This is 17 * 8192 + 8191 = 147,455, the last byte of the map. The committed mark shows in
    // the cached map block at once; the file is read only after the checkpoint.
    uint64_t pos = uint64_t(a.db.shape.mapStart()) * 8192 + 8191;
    EXPECT_EQ(e.cache.get(a.db.shape.mapStart())[8191], mdb::mark::kIndexLeaf);
    e.journal.checkpoint();
    uint8_t byte = 0;
    e.file.readBytes(&byte, pos, 1);
    EXPECT_EQ(byte, mdb::mark::kIndexLeaf);
    // The range check is tried inside a transaction, so that the error for a missing one cannot
    // answer in its place.
    a.tx().beginTransaction();
    EXPECT_EQ(textOf<mdb::error_range>([&] { a.alloc().markBlock(8192, 1); }),
              "Block 8192 for marking is out of range");
    a.tx().abortTransaction();
    // The marks survive a new start.
    a.reopen();
    EXPECT_EQ(a.alloc().blockMark(8191), mdb::mark::kIndexLeaf);
}

// Ending an inner transaction hands its changes to the outer one, so they fall with it; aborting
// an inner one puts back the values from before it began, not the committed ones. Block 40 shows
// both: free at first, a root in the outer transaction, an inner index block in the second inner
// one, a root again after that one's abort, and free after the outer abort.
TEST(Allocator, AnAbortPutsBackTheMarksItsTransactionChanged) {
    AllocDb a;
    a.setMarkInImage(50, mdb::mark::kLob);
    a.open();
    auto& al = a.alloc();
    // Outer change, inner ended, inner aborted, then the outer aborted.
    a.tx().beginTransaction();
    al.setBlockMark(40, mdb::mark::kIndexRoot);
    a.tx().beginTransaction();
    al.setBlockMark(41, mdb::mark::kIndexLeaf);
    al.setBlockMark(50, mdb::mark::kEmpty);
    a.tx().endTransaction(true);
    a.tx().beginTransaction();
    al.setBlockMark(42, mdb::mark::kIndexLeaf);
    al.setBlockMark(40, mdb::mark::kIndexInner);
    a.tx().abortTransaction();
    EXPECT_EQ(al.blockMark(42), 0);
    EXPECT_EQ(al.blockMark(40), mdb::mark::kIndexRoot);
    EXPECT_EQ(al.blockMark(41), mdb::mark::kIndexLeaf);
    EXPECT_EQ(al.blockMark(50), 0);
    // Block 50 was freed in this transaction: its map block hands out
    // nothing fresh until the commit.
    EXPECT_THROW(al.allocateFreshBlock(50), mdb::error_dbnospace);
    a.tx().abortTransaction();
    EXPECT_EQ(al.blockMark(40), 0);
    EXPECT_EQ(al.blockMark(41), 0);
    EXPECT_EQ(al.blockMark(50), mdb::mark::kLob);
    // The freed flag went with it: the next free is new.
    EXPECT_EQ(al.allocateFreshBlock(0), a.e());
    // A commit keeps them.
    a.inTransaction([&] { al.setBlockMark(40, mdb::mark::kIndexRoot); });
    // This abort may reach back only to the last commit: block 41 is free again and block 40 keeps
    // its root mark.
    a.tx().beginTransaction();
    al.setBlockMark(41, mdb::mark::kLob);
    a.tx().abortTransaction();
    EXPECT_EQ(al.blockMark(40), mdb::mark::kIndexRoot);
    EXPECT_EQ(al.blockMark(41), 0);
}

TEST(Allocator, AJournalFullRefusalChangesNoMark) {
    DbShape s;
    s.journalBlocks = 3;  // 12 KiB halves: room for one block and a little
    AllocDb a(s);
    a.open();
    a.tx().beginTransaction();
    std::vector<uint8_t> big(3000);
    // A half holds 3 * 8192 / 2 = 12,288 bytes. These 3,000 leave at most 9,288 for the marks, so
    // the loop below soon runs out of room.
    a.tx().journalWrite(big.data(), big.size(), uint64_t(a.e()) * 8192);
    uint32_t n = 60;
    try {
        // The loop has no end of its own: the full journal stops it, and n is then the block whose
        // mark was refused. That block must still read free while n - 1, the last that fitted, is
        // marked.
        for (;; ++n) a.alloc().setBlockMark(n, mdb::mark::kIndexLeaf);
    } catch (const mdb::error_transact& x) {
        EXPECT_EQ(x.message(), "Transaction log full");
    }
    EXPECT_EQ(a.alloc().blockMark(n), 0);
    EXPECT_EQ(a.alloc().blockMark(n - 1), mdb::mark::kIndexLeaf);
    a.tx().abortTransaction();
    EXPECT_EQ(a.alloc().blockMark(60), 0);
}

// Blocks 18 to 21 hold large objects and 21 is freed in the open transaction. The fresh search
// then refuses the whole map block, although 22 and the blocks after it are empty, while
// allocateEmptyBlock(0, true) does give the freed block.
TEST(Allocator, ABlockFreedInTheOpenTransactionWaitsForItsCommit) {
    AllocDb a;
    uint32_t lob = a.e() + 3;
    for (uint32_t n = a.e(); n <= lob; ++n) a.setMarkInImage(n, mdb::mark::kLob);
    a.open();
    auto& al = a.alloc();
    a.tx().beginTransaction();
    al.setBlockMark(lob, mdb::mark::kEmpty);
    EXPECT_THROW(al.allocateFreshBlock(0), mdb::error_dbnospace);
    EXPECT_EQ(al.allocateEmptyBlock(0, true), lob);
    a.tx().endTransaction(true);
    EXPECT_EQ(al.allocateFreshBlock(0), lob);
    // From a start behind the last empty block the search wraps once.
    EXPECT_EQ(al.allocateFreshBlock(lob + 1), lob + 1);
    // The block handed out has to exist in the file as well: block 22 ends at 23 * 8192 = 188,416
    // bytes.
    EXPECT_GE(a.db.engine->file.length(), uint64_t(lob + 2) * 8192);
}

// A chunk word is the chunk's length, with bit 0 set when it is free. The search gives the last
// chunk that fits, not the first, and adds up the free bytes on its way. The block is nearly full
// when they come to less than a quarter of it: 1000 + 1046 = 2046 is below 2048, 1000 + 1048 is
// not.
TEST(Allocator, SearchingABlockFindsTheLastFittingChunkAndJudgesItsFreeSpace) {
    AllocDb a;
    uint32_t n = a.e();
    // 2046 bytes free in all (lengths are even): nearly full.
    a.setMarkInImage(n, mdb::mark::kUsed);
    a.chunksInImage(n, {1000 | 1, 1046 | 1, 8192 - 2046});
    // 2048 bytes free: not.
    a.setMarkInImage(n + 1, mdb::mark::kUsed);
    a.chunksInImage(n + 1, {1000 | 1, 1048 | 1, 8192 - 2048});
    a.open();
    auto& al = a.alloc();
    // Size 1047 finds nothing in block n although 2046 bytes are free there, because free chunks
    // lying side by side are not joined and the larger has 1046. Size 900 fits both chunks and
    // gets the one at 1000.
    struct Case {
        uint32_t block;
        uint32_t size;
        bool found;
        uint32_t offset;
        bool nearlyFull;
    } cases[] = {
        {n, 1000, true, 1000, true},      {n, 1046, true, 1000, true},
        {n, 900, true, 1000, true},       {n, 1047, false, 0, true},
        {n + 1, 1000, true, 1000, false}, {n + 1, 1049, false, 0, false},
    };
    for (const Case& c : cases) {
        mdb::ChunkHandle h(*a.db.engine, c.block, 0, nullptr);
        bool nearly = false;
        uint64_t loads = al.metrics().bloads;
        EXPECT_EQ(al.findChunkInBlock(h, c.size, nearly), c.found) << c.size;
        EXPECT_EQ(al.metrics().bloads, loads + 1);
        EXPECT_EQ(nearly, c.nearlyFull) << c.block << " " << c.size;
        EXPECT_EQ(bool(h), c.found);
        if (c.found) {
            EXPECT_EQ(h.offset, c.offset);
        }
    }
    mdb::ChunkHandle empty(*a.db.engine, n + 2, 0, nullptr);
    bool nearly;
    EXPECT_EQ(textOf<mdb::error_internal>([&] { al.findChunkInBlock(empty, 8, nearly); }),
              "Search for placeholder in empty block");
    // Searched by the allocator, the nearly full block gets mark 2.
    TraceCapture t(mdb::kTraceNotes);
    // The request succeeds in the hinted block and still changes its mark: the same walk that
    // finds the chunk at 1000 sees only 2046 free bytes.
    mdb::ChunkHandle got = al.allocateSpace(n, 500);
    EXPECT_EQ(got.block, n);
    EXPECT_EQ(got.offset, 1000u);
    EXPECT_EQ(al.blockMark(n), mdb::mark::kFull);
    EXPECT_TRUE(t.has("MDB: Marked block " + std::to_string(n) + " as full"));
    // A nearly full block does not become the roving block.
    EXPECT_EQ(al.rovingBlock(), 0u);
}

// A walk adds each length to its offset, so a zero length would never move it on and too large a
// one would take it out of the block. In the first block 16 + 64 leads to the zero word at 80. In
// the second, the 9000 free bytes claimed at 16 would even satisfy the request for 100, so a
// length has to be checked before its chunk is accepted.
TEST(Allocator, DamagedChunkWordsStopTheWalks) {
    AllocDb a;
    uint32_t n = a.e();
    a.setMarkInImage(n, mdb::mark::kUsed);
    a.chunksInImage(n, {16, 64 | 1});  // then a zero word at 80
    a.setMarkInImage(n + 1, mdb::mark::kUsed);
    a.chunksInImage(n + 1, {16, 9000 | 1});
    a.open();
    mdb::ChunkHandle h(*a.db.engine, n, 0, nullptr);
    bool nearly;
    EXPECT_EQ(textOf<mdb::error_consistency>([&] { a.alloc().findChunkInBlock(h, 100, nearly); }),
              "Object at offset 80 in block " + std::to_string(n) + " has zero length");
    mdb::ChunkHandle h2(*a.db.engine, n + 1, 0, nullptr);
    EXPECT_THROW(a.alloc().findChunkInBlock(h2, 100, nearly), mdb::error_consistency);
    // The handle is given a copy of the block here, and blockState() has to stop at the same zero
    // word.
    mdb::ChunkHandle copy(*a.db.engine, n, 0, a.db.engine->readBlockCopy(n));
    EXPECT_THROW(copy.blockState(), mdb::error_consistency);
}

// The state follows from the chunk words alone. It is 0 when nothing is used, even with the free
// space in two chunks, and 16 used bytes are enough to make it 1. The border to 2 is the same
// quarter as in the search: 2048 free bytes give 1, 2040 give 2.
TEST(Allocator, BlockStateFromChunks) {
    AllocDb a;
    a.open();
    struct Case {
        std::vector<uint32_t> words;
        uint8_t state;
    } cases[] = {
        {{8192 | 1}, 0},
        {{4096 | 1, 4096 | 1}, 0},
        {{16, 8176 | 1}, 1},
        {{8192 - 2048, 2048 | 1}, 1},
        {{8192 - 2040, 2040 | 1}, 2},
        {{8192}, 2},
    };
    for (const Case& c : cases) {
        auto buf = std::make_unique<uint8_t[]>(8192);
        uint32_t o = 0;
        for (uint32_t w : c.words) {
            put32(buf.get() + o, w);
            o += mdb::chunk::lengthOf(w);
        }
        mdb::ChunkHandle h(*a.db.engine, a.e(), 0, std::move(buf));
        EXPECT_EQ(h.blockState(), c.state) << c.words[0];
    }
}

// A request for 100 bytes gets the whole block as one free chunk, word 8192 | 1: allocateSpace()
// finds room but does not cut it to size. Called without an open transaction it commits one of its
// own, hence one commit more.
TEST(Allocator, AnEmptyBlockBecomesOneFreeChunkAndTheRovingBlock) {
    AllocDb a;
    // Makes the file reach block 23, which serves as a hint below; a hint behind the end of the
    // file would be dropped.
    a.blockInImage(a.e() + 5);
    mdb::Engine& e = a.open();
    auto& al = a.alloc();
    uint64_t commits = e.journal.metrics().commits;
    mdb::ChunkHandle h = al.allocateSpace(0, 100);
    EXPECT_EQ(h.block, a.e());
    EXPECT_EQ(h.offset, 0u);
    EXPECT_EQ(h.word(), 8192u | 1);
    EXPECT_EQ(al.blockMark(a.e()), mdb::mark::kUsed);
    EXPECT_EQ(al.rovingBlock(), a.e());
    EXPECT_EQ(e.journal.metrics().commits, commits + 1);
    EXPECT_EQ(get32(e.cache.get(a.e())), 8192u | 1);
    EXPECT_EQ(al.metrics().nohintCalls, 1u);
    // The next unhinted request is served by the roving block.
    mdb::ChunkHandle again = al.allocateSpace(0, 100);
    EXPECT_EQ(again.block, a.e());
    // Still 1 after two requests: the first took a new block and had none to search.
    EXPECT_EQ(al.metrics().bloads, 1u);
    // Inside a caller's transaction the new block's mark goes with it.
    a.tx().beginTransaction();
    mdb::ChunkHandle hinted = al.allocateSpace(a.e() + 5, 100);
    EXPECT_EQ(al.metrics().hintCalls, 1u);
    EXPECT_EQ(hinted.block, a.e() + 5);
    EXPECT_EQ(al.blockMark(a.e() + 5), mdb::mark::kUsed);
    a.tx().abortTransaction();
    EXPECT_EQ(al.blockMark(a.e() + 5), 0);
}

// Block 18 has 4096 bytes free, block 19 none although it is marked used, and block 20 has 1024
// and is marked full. A hinted block is searched first, and hintfail counts only when nothing in
// it fits: 1000 bytes fit in block 20, 2000 do not and go to block 18.
TEST(Allocator, AFailedHintFallsBackToTheRovingBlock) {
    AllocDb a;
    uint32_t n = a.e();
    a.setMarkInImage(n, mdb::mark::kUsed);
    a.chunksInImage(n, {8192 - 4096, 4096 | 1});
    a.setMarkInImage(n + 1, mdb::mark::kUsed);
    a.chunksInImage(n + 1, {8192});
    a.setMarkInImage(n + 2, mdb::mark::kFull);
    a.chunksInImage(n + 2, {8192 - 1024, 1024 | 1});
    a.open();
    auto& al = a.alloc();
    // A full hint block is tried once.
    mdb::ChunkHandle h = al.allocateSpace(n + 2, 1000);
    EXPECT_EQ(h.block, n + 2);
    EXPECT_EQ(al.metrics().hintfail, 0u);
    h = al.allocateSpace(n + 2, 2000);
    EXPECT_EQ(h.block, n);
    EXPECT_EQ(al.metrics().hintfail, 1u);
    EXPECT_EQ(al.rovingBlock(), n);
    // The failed search still corrects the hinted block: with no byte free, block 19 goes from
    // used to full.
    h = al.allocateSpace(n + 1, 10);
    EXPECT_EQ(h.block, n);
    EXPECT_EQ(al.metrics().hintfail, 2u);
    EXPECT_EQ(al.blockMark(n + 1), mdb::mark::kFull);
    // A hint beyond the end of the file is dropped without growth.
    uint64_t length = a.db.engine->file.length();
    h = al.allocateSpace(n + 100, 10);
    EXPECT_EQ(h.block, n);
    EXPECT_EQ(a.db.engine->file.length(), length);
}

// With 3000 bytes free each, the three blocks are above the quarter and stay open to requests. The
// first serves 100 bytes and becomes the roving block. None can serve 4000, so the search counts
// one lastfail and takes block 21, which lies directly behind the file's 21 blocks: the file has
// to grow, and the roving block moves there.
TEST(Allocator, ARequestThatFitsNowhereWrapsOnceAndGrowsTheFile) {
    AllocDb a;
    uint32_t n = a.e();
    for (uint32_t i = 0; i < 3; ++i) {
        a.setMarkInImage(n + i, mdb::mark::kUsed);
        a.chunksInImage(n + i, {8192 - 3000, 3000 | 1});
    }
    a.open();
    auto& al = a.alloc();
    mdb::ChunkHandle h = al.allocateSpace(0, 100);
    EXPECT_EQ(h.block, n);
    EXPECT_EQ(al.rovingBlock(), n);
    uint64_t length = a.db.engine->file.length();
    EXPECT_EQ(length, uint64_t(n + 3) * 8192);
    h = al.allocateSpace(0, 4000);
    EXPECT_EQ(al.metrics().lastfail, 1u);
    EXPECT_EQ(h.block, n + 3);
    EXPECT_EQ(h.word(), 8192u | 1);
    EXPECT_GT(a.db.engine->file.length(), length);
    EXPECT_EQ(al.rovingBlock(), n + 3);
}

TEST(Allocator, AnExhaustedMapIsNoSpace) {
    DbShape s;
    s.blockSize = 4096;
    AllocDb a(s, 24 << 20);
    // One map block of 4,096 bytes covers blocks up to 4095, so from the data start on nothing is
    // left to hand out and no higher number exists to grow into.
    for (uint32_t n = a.e(); n < 4096; ++n) a.setMarkInImage(n, mdb::mark::kIndexLeaf);
    a.open();
    TraceCapture t(mdb::kTraceFlips);
    EXPECT_EQ(textOf<mdb::error_dbnospace>([&] { a.alloc().allocateSpace(0, 100); }),
              "No free blocks in meta database");
    EXPECT_TRUE(t.has("MDB: No valid block found for space allocation"));
    // The start of 7 lies among the journal blocks. Their marks are 0, yet they must not be handed
    // out as empty.
    EXPECT_EQ(textOf<mdb::error_dbnospace>([&] { a.alloc().allocateEmptyBlock(7, true); }),
              "No empty blocks in meta database");
    EXPECT_TRUE(t.has("MDB: No valid empty block found for empty block allocation"));
}

// Blocks that the current journal half names are never written directly.
TEST(Allocator, BlocksFreedOrJournalledSinceTheLastFlipAreHeldBackFromDirectWrites) {
    AllocDb a;
    uint32_t n = a.e();
    a.setMarkInImage(n + 1, mdb::mark::kLob);
    mdb::Engine& e = a.open();
    auto& al = a.alloc();
    EXPECT_EQ(al.quarantineSize(), 0u);
    // A zeroed index leaf written through the journal, then freed.
    a.inTransaction([&] {
        al.setBlockMark(n, mdb::mark::kIndexLeaf);
        std::vector<uint8_t> zeros(8192);
        e.transactions.journalWrite(zeros.data(), zeros.size(), uint64_t(n) * 8192);
    });
    a.inTransaction([&] { al.setBlockMark(n, mdb::mark::kEmpty); });
    // A large object block freed.
    a.inTransaction([&] { al.setBlockMark(n + 1, mdb::mark::kEmpty); });
    // Three kinds are held back: block 18, whose zeros the journal names, block 19, which was only
    // freed, and the map block, whose mark changes were journalled. A replay of that journal half
    // could otherwise lay old bytes over what was written past the journal since.
    EXPECT_TRUE(al.quarantined(n));
    EXPECT_TRUE(al.quarantined(n + 1));
    EXPECT_TRUE(al.quarantined(a.db.shape.mapStart()));
    // The two searches differ here: the fresh one gives block 18 although it is held back, the
    // direct one passes 18 and 19 and gives 20.
    EXPECT_EQ(al.allocateFreshBlock(0), n);
    EXPECT_EQ(al.allocateDirectBlock(0), n + 2);
    // An aborted write keeps its block held back too.
    a.tx().beginTransaction();
    e.transactions.journalWrite("x", 1, uint64_t(n + 2) * 8192);
    a.tx().abortTransaction();
    EXPECT_EQ(al.allocateDirectBlock(0), n + 3);
    // The flip of a checkpoint releases them.
    e.journal.checkpoint();
    e.journal.flipJournal(false);
    EXPECT_EQ(al.quarantineSize(), 0u);
    // Block 18 is free to be given again because the fresh search above only chose it. Setting the
    // mark is a separate step.
    EXPECT_EQ(al.allocateDirectBlock(0), n);
}

}  // namespace
}  // namespace mdbtest
