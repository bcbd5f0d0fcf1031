/*
 * Checks how the engine's block file is opened, validated, grown, read, written, synced and
 * locked, and how write batches, the journal and the trace mask behave with it. Many tests alter
 * the bytes of a simulated disk before the engine sees them; those on locks, file kinds and
 * allocated space use real files in a temporary directory. make() gives an engine that is not open
 * yet, on which a test calls openBlockFile() and then readHeader() to stop at the header, while
 * open() runs the whole start-up. Refusals are mostly compared by their exact text.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "server/database/mdb/format.h"
#include "tests/server/database/mdb/sim_db.h"

namespace mdbtest {
namespace {

using mdb::format::put32;

// Gives the message of an E thrown by f, or a fixed text when f returns, so that success can stand
// in the same column of a table as a refusal. Exceptions of unrelated types leave it and fail the
// test.
template <class E>
std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.message();
    }
    return "(no exception)";
}

// at is a byte offset into the header, and value replaces the 32-bit word there.
struct HeaderCase {
    const char* name;
    size_t at;
    uint32_t value;
    const char* message;
};

class HeaderCheck : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderCheck, RefusesWithTheText) {
    SimDb db;
    // Just one word of a freshly created header is changed, and before the engine exists, so the
    // refusal can be put down to that word.
    put32(db.blockDisk().data.data() + GetParam().at, GetParam().value);
    mdb::Engine& e = db.make();
    e.file.openBlockFile(db.path);
    EXPECT_EQ(messageOf<mdb::error_consistency>([&] { e.file.readHeader(nullptr); }),
              GetParam().message);
}

// 6144 is 4096 + 2048, so it has two bits set. 0 has a case of its own because the common test n &
// (n - 1) gives 0 for it as well and would let it pass. Byte 24 is the index count when the
// journal is internal: 20 plus a descriptor of 4 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderCheck,
    ::testing::Values(
        HeaderCase{"magic", 0, 0x4B4D4443, "MDB file does not look like a Kelvun Meta Database"},
        HeaderCase{"version", 4, 2, "This version of Kelvun does not support version 2 databases"},
        HeaderCase{"blocksize6144", 8, 6144,
                   "Blocksize is 6144 bytes - but it must be a power of two"},
        HeaderCase{"blocksize0", 8, 0, "Blocksize is 0 bytes - but it must be a power of two"},
        HeaderCase{"journaltype", 12, 3, "Unknown journal type"},
        HeaderCase{"indexcount", 24, 7, "MDB header is damaged"}),
    [](const auto& info) { return std::string(info.param.name); });

// The internal journal lies inside the file: a header whose journal range
// ends past the file is damaged, and nothing is allocated for it.
struct JournalRangeCase {
    const char* name;
    uint32_t first;
    uint32_t count;
    bool damaged;
};

class JournalRange : public ::testing::TestWithParam<JournalRangeCase> {};

TEST_P(JournalRange, MustEndInsideTheFile) {
    const JournalRangeCase& c = GetParam();
    SimDb db;  // header, 16 journal blocks, map, data start: 19 blocks
    uint8_t* h = db.blockDisk().data.data();
    put32(h + mdb::format::kJournalFirstBlockAt, c.first);
    put32(h + mdb::format::kJournalBlockCountAt, c.count);
    const size_t size = db.blockDisk().data.size();
    // The cases are worked out for 19 blocks, so another default shape stops the test here and
    // does not show up as a puzzling range result.
    ASSERT_EQ(size, 19u * 8192);
    mdb::Engine& e = db.make();
    e.file.openBlockFile(db.path);
    std::string text = messageOf<mdb::error_consistency>([&] { e.file.readHeader(nullptr); });
    EXPECT_EQ(text, c.damaged ? "MDB header is damaged" : "(no exception)");
    EXPECT_EQ(db.blockDisk().data.size(), size);
}

// Blocks 1 to 18 end exactly with the file, 1 + 18 = 19, and pass; 1 + 19 = 20 is one too many.
// The large values test the arithmetic: 0xFFFFFFFF + 0xFFFFFFFF needs 33 bits, and 0x7FFFFFFF
// blocks of 8192 bytes need 44, so 32-bit sums or products would wrap.
INSTANTIATE_TEST_SUITE_P(Cases, JournalRange,
                         ::testing::Values(JournalRangeCase{"asCreated", 1, 16, false},
                                           JournalRangeCase{"toTheLastBlock", 1, 18, false},
                                           JournalRangeCase{"oneBlockPast", 1, 19, true},
                                           JournalRangeCase{"count7FFFFFFF", 1, 0x7FFFFFFF, true},
                                           JournalRangeCase{"firstFarPast", 0x7FFFFFFF, 16, true},
                                           JournalRangeCase{"bothAtTheirEnd", 0xFFFFFFFF,
                                                            0xFFFFFFFF, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file shorter than its header, or than the blocks the header names
// below the first data block (journal and map), was cut short: the open
// names it, by how much, and what to do, before it reads or maps anything.
TEST(BlockFile, AFileCutShortIsRefusedNamingItAndLeftAsItWas) {
    struct Case {
        const char* label;
        uint64_t size;
        const char* message;
    };
    // The blocks below the data start take 18 * 8192 = 147,456 bytes; a file of 8 blocks has
    // 65,536 and lacks 81,920. A file that ends right at the data start passes, without a single
    // data block. The 1,024 header bytes are a separate, earlier demand, since the layout is known
    // only from them.
    const Case cases[] = {
        {"emptied", 0,
         "main.odb is empty where its header needs 1,024 bytes: it was emptied; restore it from "
         "a backup"},
        {"into the header", 1000,
         "main.odb is 24 bytes shorter than its header needs (1,000 of 1,024 bytes): it was cut "
         "short; restore it from a backup"},
        {"one byte off the map", 18 * 8192 - 1,
         "main.odb is 1 byte shorter than its header says (147,455 of 147,456 bytes): it was cut "
         "short; restore it from a backup"},
        {"into the journal", 8 * 8192,
         "main.odb is 81,920 bytes shorter than its header says (65,536 of 147,456 bytes): it "
         "was cut short; restore it from a backup"},
        {"to the first data block", 18 * 8192, "(no exception)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SimDb db;  // header, 16 journal blocks, map: the data start is block 18
        // Only the length changes. The header words that are left still describe the full layout,
        // which is what the open compares the length with.
        db.blockDisk().data.resize(c.size);
        const std::vector<uint8_t> before = db.blockDisk().data;
        mdb::Engine& e = db.make();
        e.file.openBlockFile(db.path);
        EXPECT_EQ(messageOf<mdb::error_consistency>([&] { e.file.readHeader(nullptr); }),
                  c.message);
        EXPECT_TRUE(db.blockDisk().data == before);
    }
}

// A path that names no regular file is refused before anything is read from
// it (a FIFO would block the read, a device answer it); a symbolic link is
// followed as before, to what it names.
TEST(BlockFile, APathThatNamesNoRegularFileIsRefusedUnread) {
    TempDir dir;
    const std::string database = dir.file("real.odb");
    createDatabaseFiles(database, DbShape());
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(dir.file("directory").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(dir.file("fifo").c_str(), dir.file("to-fifo").c_str()), 0);
    ASSERT_EQ(::symlink(database.c_str(), dir.file("to-real").c_str()), 0);
    struct Case {
        std::string path;
        std::string message;
    };
    const std::string wayOut =
        ", not a regular file: the object database cannot be opened on it; put the file back in "
        "its place or restore it from a backup";
    // The kind is that of the link's target, but the message names the path that was given, so
    // to-fifo is reported under its own name.
    const Case cases[] = {
        {dir.file("fifo"), dir.file("fifo") + " is a FIFO" + wayOut},
        {dir.file("to-fifo"), dir.file("to-fifo") + " is a FIFO" + wayOut},
        {dir.file("directory"), dir.file("directory") + " is a directory" + wayOut},
        {"/dev/null", "/dev/null is a character device" + wayOut},
        {dir.file("to-real"), "(no exception)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // An engine made without an opener works on real files.
        mdb::Engine e;
        EXPECT_EQ(messageOf<mdb::error_open>([&] { e.file.openBlockFile(c.path); }), c.message);
    }
    // The path must still be a FIFO afterwards: the refused open has not put a file in its place.
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// The count asks for about 2^31 journal blocks of 8192 bytes, some 16 TiB. The whole open runs
// here, on a real file, and must refuse before it reserves space for them.
TEST(BlockFile, AHugeJournalCountLeavesARealFileAsItWas) {
    TempDir dir;
    const std::string path = dir.file("main.odb");
    createDatabaseFiles(path, DbShape());
    {
        std::vector<uint8_t> word(4);
        put32(word.data(), 0x7FFFFFFF);
        // Without O_TRUNC, and with pwrite at the offset of the word, just these 4 bytes change
        // and the rest of the database stays.
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, word.data(), 4, mdb::format::kJournalBlockCountAt), 4);
        ::close(fd);
    }
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    mdb::Engine e;
    EXPECT_EQ(messageOf<mdb::error_consistency>([&] { e.open(path); }), "MDB header is damaged");
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    // The length alone would miss space reserved behind the end of the file; st_blocks counts what
    // is really allocated.
    EXPECT_EQ(after.st_blocks, before.st_blocks);
}

// With blocks smaller than 1024 bytes the header's own bytes end with block
// 0: an index table that does not fit in them is damaged.
TEST(BlockFile, AnIndexTableBehindBlockZeroIsDamaged) {
    struct Case {
        uint32_t blockSize;
        uint32_t descriptor;  // D of the external journal's path field
        bool damaged;
    };
    // D = 472 ends the table at 508, inside a block of 512 bytes. D = 480 is 4 bytes over there,
    // but fits easily in a block of 8192.
    const Case cases[] = {{512, 480, true}, {512, 472, false}, {8192, 480, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.blockSize) + " " + std::to_string(c.descriptor));
        DbShape shape;
        shape.blockSize = c.blockSize;
        shape.external = true;
        // With 512-byte blocks the quotient is 2, the least that holds the 1,024 header bytes, so
        // the file cannot be refused as cut short before the table is looked at. With 8192 it is 0
        // and the data start decides.
        shape.fileBlocks = std::max(shape.dataStart() + 2, 1024 / c.blockSize);
        SimDb db(shape);
        // The table of no roots and its two words start at 20 + D: the
        // last of them ends at 20 + D + 16 (516 for D = 480).
        put32(db.blockDisk().data.data() + mdb::format::kJournalPathLengthAt, c.descriptor);
        mdb::Engine& e = db.make();
        e.file.openBlockFile(db.path);
        EXPECT_EQ(messageOf<mdb::error_consistency>([&] { e.file.readHeader(nullptr); }),
                  c.damaged ? "MDB header is damaged" : "(no exception)");
    }
}

TEST(BlockFile, AcceptsBlockSize4096AndSaysSo) {
    DbShape shape;
    shape.blockSize = 4096;
    SimDb db(shape);
    // The notice comes during the open, so the capture has to start before it.
    TraceCapture trace(mdb::kTraceWarnings);
    mdb::Engine& e = db.open();
    EXPECT_EQ(e.file.blockSize(), 4096u);
    EXPECT_TRUE(trace.has("MDB: Using 4096 byte MDB blocks"));
}

TEST(BlockFile, InternalIndexTableStartsBehindTheDescriptor) {
    SimDb db;
    uint8_t* h = db.blockDisk().data.data();
    // With a 4-byte descriptor the count is at 20 + 4 = 24 and the roots start at 28. The map
    // start word is at 28 + 4 * N + 4 and the data start word follows it, which for N = 2 gives 40
    // and 44.
    put32(h + 24, 2);   // N
    put32(h + 28, 77);  // root 0
    put32(h + 32, 78);  // root 1
    put32(h + 40, 17);  // map start
    put32(h + 44, 18);  // data start
    mdb::Engine& e = db.open();
    EXPECT_EQ(e.file.indexCount(), 2u);
    EXPECT_EQ(e.file.indexRoot(1), 78u);
    EXPECT_EQ(e.file.mapStart(), 17u);
    EXPECT_EQ(e.file.firstDataBlock(), 18u);
    // Two indexes have the numbers 0 and 1, so 2 is the first one refused. The text is the
    // caller's own.
    EXPECT_EQ(messageOf<mdb::error_internal>([&] { e.file.checkIndexNumber(2, "bad index"); }),
              "bad index");
    // With one root fewer the two start words belong at 36 and 40 instead of 40 and 44. The
    // accessors must go on giving 17 and 18, not whatever lay at the new places.
    e.file.setIndexCount(1);
    EXPECT_EQ(e.file.indexCount(), 1u);
    EXPECT_EQ(e.file.mapStart(), 17u);
    EXPECT_EQ(e.file.dataStart(), 18u);
}

// The path field is as long as the path itself, and the word at 16 holds that length. The index
// count follows directly at 20 + 8 = 28, so a reader has to go by the length and cannot count on a
// zero byte after the path.
TEST(BlockFile, JournalPathOfEightCharactersHasNoNul) {
    DbShape shape;
    shape.external = true;
    shape.journalPath = "main.odj";  // 8 characters
    SimDb db(shape);
    const uint8_t* h = db.blockDisk().data.data();
    EXPECT_EQ(mdb::format::get32(h + 16), 8u);
    EXPECT_EQ(std::memcmp(h + 20, "main.odj", 8), 0);
    EXPECT_EQ(mdb::format::indexCountAt(8), 28u);
    mdb::Engine& e = db.open();
    EXPECT_EQ(e.file.descriptorLength(), 8u);
    EXPECT_EQ(e.file.dataStart(), shape.dataStart());
    EXPECT_EQ(e.file.journalLength(), shape.journalBytes);
}

// The header names elsewhere.odbj, while the opener knows the journal only as other.odbj. With
// nullptr readHeader() takes the stored path and fails with ENOENT; given a path, it opens that
// one instead.
TEST(BlockFile, JournalOverrideReplacesTheStoredPath) {
    DbShape shape;
    shape.external = true;
    shape.journalPath = "elsewhere.odbj";
    SimDb db(shape);
    db.opener.disks["other.odbj"] = db.opener.disks["elsewhere.odbj"];
    db.opener.disks.erase("elsewhere.odbj");
    mdb::Engine& e = db.make();
    e.file.openBlockFile(db.path);
    EXPECT_EQ(messageOf<mdb::error_open>([&] { e.file.readHeader(nullptr); }),
              "Cannot open journal in \"elsewhere.odbj\": " + error::systemErrorText(ENOENT));
    mdb::Engine& e2 = db.make();
    e2.file.openBlockFile(db.path);
    e2.file.readHeader("other.odbj");
    e2.initStorage();
    // A serial can be read only from a journal that was really opened, so this shows that the
    // override reached it.
    EXPECT_EQ(e2.journal.serial(), 1u);
}

// A fifth of 1,000,000 is 200,000, cut down to 24 whole blocks, 196,608 bytes. ensureBlock(10)
// changes nothing because block 10 ends at 90,112, whereas growBlockFile(10) grows the file
// although the block is there.
TEST(BlockFile, GrowsByAFifthRoundedToBlocks) {
    SimDb db;
    db.blockDisk().data.resize(1000000);
    db.blockDisk().durable.resize(1000000);
    TraceCapture trace(mdb::kTraceNotes);
    mdb::Engine& e = db.open();
    ASSERT_EQ(e.file.length(), 1000000u);
    e.file.ensureBlock(10);
    EXPECT_EQ(e.file.length(), 1000000u);  // block 10 exists already
    e.file.growBlockFile(10);
    EXPECT_EQ(e.file.length(), 1000000u + 196608u);
    EXPECT_EQ(db.blockDisk().data.size(), 1196608u);
    SimDb db2;
    db2.blockDisk().data.resize(1000000);
    mdb::Engine& e2 = db2.open();
    // Block 200 ends at 201 * 8192 = 1,646,592, past the 1,196,608 that a fifth more would give,
    // so the end of the block becomes the new length.
    e2.file.ensureBlock(200);
    EXPECT_TRUE(trace.has("MDB: Attempting to grow MDB from 1000000 bytes to 1646592 bytes"));
    EXPECT_TRUE(e2.file.blockExists(200));
}

// The range starts 512 bytes before the end, so half of it lies behind the file. Reading it is
// refused, and so is writing it unless the last argument allows growth. After that write length()
// must follow to l + 512, or the same read would be refused again.
TEST(BlockFile, ByteRangesEndAtTheLength) {
    SimDb db;
    mdb::Engine& e = db.open();
    uint64_t l = e.file.length();
    std::vector<uint8_t> buf(1024, 0xAB);
    EXPECT_EQ(messageOf<mdb::error_range>([&] { e.file.readBytes(buf.data(), l - 512, 1024); }),
              "Read beyond end of object backing store attempted");
    EXPECT_EQ(
        messageOf<mdb::error_range>([&] { e.file.writeBytes(buf.data(), l - 512, 1024, false); }),
        "Write beyond end of object backing store attempted");
    e.file.writeBytes(buf.data(), l - 512, 1024, true);
    EXPECT_EQ(db.blockDisk().data.size(), l + 512);
    EXPECT_EQ(e.file.length(), l + 512);
    std::vector<uint8_t> back(1024);
    e.file.readBytes(back.data(), l - 512, 1024);
    EXPECT_EQ(back, buf);
}

TEST(BlockFile, FailedTransfersRaiseTheirTexts) {
    SimDb db;
    mdb::Engine& e = db.open();
    std::vector<uint8_t> block(8192);
    // Three blocks behind the last one, where a block read gets no bytes. Unlike readBytes(),
    // readBlocks() answers this with an I/O error and not a range error.
    uint32_t past = uint32_t(e.file.length() / 8192) + 3;
    const std::string eio = "\"" + error::systemErrorText(EIO) + "\"";
    EXPECT_EQ(messageOf<mdb::error_io>([&] { e.file.readBlocks(block.data(), past, 1); }),
              "Could not block-read: " + eio);
    // ops counts the operations so far, so ops + 1 makes the next one fail. It has to be set again
    // right before each call under test, as other operations move the count on.
    db.opener.plan.failAt = db.opener.plan.ops + 1;
    EXPECT_EQ(messageOf<mdb::error_io>([&] { e.file.writeBlocks(block.data(), 2, 1); }),
              "Could not block-write " + eio);
    db.opener.plan.failAt = db.opener.plan.ops + 1;
    EXPECT_EQ(messageOf<mdb::error_io>([&] { e.file.writeBytes(block.data(), 100, 10, false); }),
              "Could not byte-write: " + eio);
    db.opener.plan.failAt = db.opener.plan.ops + 1;
    // The block does not exist, so ensureBlock() has to grow the file and meets the planned
    // failure there.
    EXPECT_THROW(e.file.ensureBlock(past + 100), mdb::error_io);
}

TEST(BlockFile, OpenErrors) {
    SimDb db;
    mdb::Engine& e = db.make();
    // The text for a missing file gives no system reason, while the one for a locked file below
    // ends with it.
    EXPECT_EQ(messageOf<mdb::error_open>([&] { e.file.openBlockFile("missing.odb"); }),
              "Cannot open database for read/write in \"missing.odb\"");
    db.blockDisk().locked = true;
    EXPECT_EQ(messageOf<mdb::error_open>([&] { e.file.openBlockFile(db.path); }),
              "Cannot open database for read/write in \"main.odb\": " +
                  error::systemErrorText(EWOULDBLOCK));
    // openBlockFile() has not run on this engine, and initRawAccess() must notice that rather than
    // work without a file.
    mdb::Engine raw(db.opener);
    EXPECT_EQ(messageOf<mdb::error_internal>([&] { raw.file.initRawAccess(); }),
              "Attempt to initialize raw access layer before MDB I/O was initialized");
}

// Two engines in the same process have to shut each other out. A classic fcntl record lock would
// not do that, because it belongs to the process, so the lock has to belong to the open file. The
// first engine must still be open at the second attempt.
TEST(BlockFile, RealFilesAreLockedOncePerProcess) {
    TempDir dir;
    DbShape shape;
    shape.external = true;
    shape.journalPath = dir.file("main.odbj");
    createDatabaseFiles(dir.file("main.odb"), shape);
    mdb::Engine first;
    first.open(dir.file("main.odb"));
    mdb::Engine second;
    EXPECT_EQ(messageOf<mdb::error_open>([&] { second.file.openBlockFile(dir.file("main.odb")); }),
              "Cannot open database for read/write in \"" + dir.file("main.odb") +
                  "\": " + error::systemErrorText(EWOULDBLOCK));
}

// Two block files name one journal. The block files are different, so openBlockFile() succeeds on
// b.odb, and the clash appears only in readHeader(), where the journal is opened.
TEST(BlockFile, AnExternalJournalIsLockedToo) {
    TempDir dir;
    DbShape shape;
    shape.external = true;
    shape.journalPath = dir.file("main.odbj");
    createDatabaseFiles(dir.file("a.odb"), shape);
    createDatabaseFiles(dir.file("b.odb"), shape);  // the same journal file
    mdb::Engine first;
    first.open(dir.file("a.odb"));
    mdb::Engine second;
    second.file.openBlockFile(dir.file("b.odb"));
    EXPECT_EQ(messageOf<mdb::error_open>([&] { second.file.readHeader(nullptr); }),
              "Cannot open journal in \"" + shape.journalPath +
                  "\": " + error::systemErrorText(EWOULDBLOCK));
}

// The result is the offset of the last readable byte, one less than the size: 0 for a file of a
// single byte. The sizes sit on a block border, one byte to either side of it and well away from
// one, where a search by steps would most easily be off by one.
TEST(BlockFile, ProbesTheLastReadableByte) {
    for (uint64_t size : {1ull, 8191ull, 8192ull, 8193ull, 16384ull, 100000ull, 1000000ull}) {
        SimDb db;
        db.blockDisk().data.resize(size);
        mdb::BlockFile f(db.opener);
        auto r = db.opener.open(db.path);
        EXPECT_EQ(f.probeFileSize(*r.file), size - 1) << size;
    }
}

using BlockFileDeath = ::testing::Test;

TEST(BlockFileDeath, FailedFlushesEndTheProcess) {
    // In this style the child is a new run of the test program and not a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // After a failed sync the system may have dropped the unwritten pages and report success the
    // next time, so trying again proves nothing. The process therefore ends with code 1, where a
    // failed read or write raises an exception.
    EXPECT_EXIT(
        {
            SimDb db;
            mdb::Engine& e = db.open();
            db.opener.plan.failAt = db.opener.plan.ops + 1;
            e.file.syncBlockFile();
        },
        ::testing::ExitedWithCode(1), "Fatal: sync error on backing store: ");
    // The journal lies inside the block file in this shape, yet its failed sync is reported with a
    // text of its own.
    EXPECT_EXIT(
        {
            SimDb db;
            mdb::Engine& e = db.open();
            db.opener.plan.failAt = db.opener.plan.ops + 1;
            e.file.syncJournal();
        },
        ::testing::ExitedWithCode(1), "Fatal: Error when syncing journal: ");
}

}  // namespace
}  // namespace mdbtest

namespace mdbtest {
namespace {

// Gathered writes end as the same bytes and the same length as the writes
// made one by one, also behind the end of the file.
TEST(WriteBatch, EqualsTheWritesInOrder) {
    // The fixed seed gives the same writes on each run, so a failing round can be repeated.
    std::mt19937_64 rng(3);
    for (int round = 0; round < 20; ++round) {
        SimDb one;
        SimDb batched;
        mdb::Engine& a = one.open();
        mdb::Engine& b = batched.open();
        uint64_t base = uint64_t(one.shape.dataStart()) * 8192;
        mdb::WriteBatch batch(b.file);
        // 200 writes of about 1,500 bytes fall on six blocks, 49,152 bytes, so a byte is hit some
        // six times on average and the later write has to win when writes are joined. The file
        // holds only the first of these blocks; the others lie behind its end.
        for (int i = 0; i < 200; ++i) {
            std::vector<uint8_t> bytes(1 + rng() % 3000);
            for (auto& x : bytes) x = uint8_t(rng());
            uint64_t pos = base + rng() % (6 * 8192);
            a.file.writeBytes(bytes.data(), pos, bytes.size(), true);
            // bytes ends with this turn of the loop, long before flush() below, so the batch must
            // not depend on the caller's buffer after add().
            batch.add(bytes.data(), pos, bytes.size());
        }
        batch.flush();
        EXPECT_EQ(one.blockDisk().data, batched.blockDisk().data) << round;
        EXPECT_EQ(a.file.length(), b.file.length());
    }
}

// A commit whose journal write fails must leave the journal as if the transaction had not been
// there: the position is back at p, nothing counts as committed and no transaction is open. The
// abort hook receives the ids noted as changed, here 5.
TEST(Journal, AFailedJournalWriteAbortsTheTransaction) {
    SimDb db;
    mdb::Engine& e = db.open();
    uint64_t data = uint64_t(db.shape.dataStart()) * 8192;
    std::set<uint64_t> aborted;
    e.transactions.setAbortHook([&](const std::set<uint64_t>& ids) { aborted = ids; });
    uint32_t p = e.journal.position();
    e.transactions.beginTransaction();  // flushes once: the clock stands still after it
    e.transactions.noteChanged(5);
    e.transactions.journalWrite("lost", 4, data);
    // Set only now, because the flush in beginTransaction() would otherwise use up the planned
    // failure.
    db.opener.plan.failAt = db.opener.plan.ops + 1;
    try {
        e.transactions.endTransaction(true);
        ADD_FAILURE();
    } catch (const mdb::error_io& x) {
        EXPECT_EQ(x.message(), "Could not write journal: \"" + error::systemErrorText(EIO) + "\"");
    }
    EXPECT_EQ(e.journal.position(), p);
    EXPECT_FALSE(e.transactions.inTransaction());
    EXPECT_EQ(aborted, std::set<uint64_t>{5});
    EXPECT_EQ(e.journal.committed(), 0u);
    // The next transaction goes on from the restored position. Its bytes have to be in the file
    // after a reopen, so the failed write must leave nothing behind that spoils what follows it.
    e.transactions.beginTransaction();
    e.transactions.journalWrite("kept", 4, data);
    e.transactions.endTransaction(false);
    db.close();
    mdb::Engine& again = db.open();
    std::string s(4, '\0');
    again.file.readBytes(s.data(), data, 4);
    EXPECT_EQ(s, "kept");
}

}  // namespace
}  // namespace mdbtest

namespace mdbtest {
namespace {

// 2 becomes 14 = 2 + 4 + 8, and 5 becomes 12 = 4 + 8: bits 4 and 8 are added and bit 1 is taken
// out. With a mask of 0 the line about the block size therefore still appears.
TEST(Trace, ServerMaskAndSilentBits) {
    EXPECT_EQ(mdb::serverTraceMask(2), 14u);
    EXPECT_EQ(mdb::serverTraceMask(5), 12u);
    TraceCapture trace(mdb::serverTraceMask(0));
    SimDb db;
    db.open();
    // Bit 1 stays silent in the server: no replay detail.
    EXPECT_FALSE(trace.has("MDB: Starting replay at journal offset 0"));
    EXPECT_TRUE(trace.has("MDB: Using 8192 byte MDB blocks"));
}

}  // namespace
}  // namespace mdbtest
