/*
 * Tests a block-addressed store file from opening to flushing. Most cases run on a simulated disk,
 * where a fault plan makes a chosen operation fail and a log shows which operations ran. The cases
 * about file types, reserved growth and page write-back use real files, since they depend on what
 * the kernel does. The usual order is to fill the disk, open the store, set its block size and
 * only then count, transfer or append blocks. Error texts are compared whole, so a changed word,
 * offset or byte count in a message fails a test.
 */
#include "server/tsdb/store/backing_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "server/tsdb/store/format.h"
#include "tests/server/tsdb/store/store_fixture.h"
#include "tests/support/scratch.h"

namespace tsdbtest {
namespace {

using tsdb::BackingStore;

struct DirCase {
    const char* label;
    const char* path;
    const char* directory;
};

class DirectoryPart : public testing::TestWithParam<DirCase> {};

TEST_P(DirectoryPart, IsThePathUpToItsLastSeparator) {
    EXPECT_EQ(BackingStore::directoryOf(GetParam().path), GetParam().directory);
}

// With no separator the directory is the empty string, which is how a bare file name can be told
// from a path. A lone drive is the exception: "E:" gains a backslash, giving "E:\". A path that
// already ends in a separator comes back whole.
INSTANTIATE_TEST_SUITE_P(
    Paths, DirectoryPart,
    testing::Values(DirCase{"backslashes", "D:\\data\\tsdb.db", "D:\\data\\"},
                    DirCase{"slashes", "/srv/tsdb.db", "/srv/"},
                    DirCase{"bare_drive", "E:", "E:\\"}, DirCase{"bare_name", "tsdb.db", ""},
                    DirCase{"empty", "", ""}, DirCase{"ends_with_separator", "/srv/", "/srv/"},
                    DirCase{"mixed_separators_use_backslash", "C:\\a/b\\c.db", "C:\\a/b\\"},
                    DirCase{"relative", "var/lib/tsdb.db", "var/lib/"}),
    [](const testing::TestParamInfo<DirCase>& info) { return std::string(info.param.label); });

// A simulated disk holding `length` zero bytes with a store already open on it. The block size is
// left unset, so each test sets its own before it works in blocks.
struct Opened {
    explicit Opened(uint64_t length = 0, size_t capacity = 4 << 20) : sim(capacity) {
        sim.disk->setContent(std::vector<uint8_t>(length, 0));
        store.open(kPath);
    }
    // Must stay declared before `store`: members are built in this order, and the store's
    // initializer uses this object's opener and volume.
    SimStore sim;
    BackingStore store{sim.opener, sim.volume};
};

TEST(BackingStore, OpenRefusesABareNameAMissingFileAndALockedOne) {
    SimStore sim;
    // Gives the file an empty content so that the later open of kPath finds it.
    sim.disk->setContent({});
    BackingStore store(sim.opener, sim.volume);
    EXPECT_EQ(textOf<tsdb::error_io>([&] { store.open("tsdb.db"); }),
              "Cannot give empty name to TSDB backing store");
    EXPECT_EQ(textOf<tsdb::error_open>([&] { store.open("/tsdb/none.db"); }),
              "Unable to open \"/tsdb/none.db\": No such file or directory");
    store.open(kPath);
    EXPECT_EQ(store.directory(), "/tsdb/");
    // The first store still has the file open here, so the refusal comes from its lock and not
    // from a missing file.
    BackingStore second(sim.opener, sim.volume);
    EXPECT_EQ(textOf<tsdb::error_open>([&] { second.open(kPath); }),
              "Unable to open \"/tsdb/tsdb.db\": Resource temporarily unavailable");
}

// A store file shorter than its header and its pointer chains need was cut
// short: the check before the open names it, by how much, and what to do,
// and reads nothing but the header and the pointer blocks. A longer file
// (growth cut short) passes, and so does one whose header is no store's:
// the open's own checks name that.
TEST(BackingStore, AFileShorterThanItsChainsNeedIsRefusedNamingIt) {
    SimStore made;
    made.create({1024, 2, 2});  // 2,048 blocks, the eight chains in blocks 1 to 8
    {
        // A level in the last eight blocks of the file, committed.
        auto store = made.open();
        // Blocks 2040 to 2047 end exactly at the end of the file: (2040 + 8) * 1024 = 2,097,152,
        // the size that the messages below call needed. With this entry, losing even the last 100
        // bytes cuts into a level.
        store->lblocks().setEntry(1, tsdb::LBlockEntry{2040, 8, 0, 60});
        store->commit();
    }
    // Taken after the inner scope has closed the store, so the image holds the committed entry.
    const std::vector<uint8_t> image = made.bytes();
    ASSERT_EQ(image.size(), 2048u * 1024);
    const std::string way = ": it was cut short; restore it from a backup";
    struct Case {
        const char* label;
        std::function<void(std::vector<uint8_t>&)> damage;
        std::string message;
    };
    // The missing bytes are the needed size less the size found: a file cut to 5 * 1024 + 10 =
    // 5,130 bytes lacks 2,097,152 - 5,130 = 2,092,022. When not even the header is whole, the
    // message measures against the header's block instead. The text "(no exception)" stands for a
    // check that passes.
    const Case cases[] = {
        {"as written", [](std::vector<uint8_t>&) {}, "(no exception)"},
        {"bytes appended", [](std::vector<uint8_t>& b) { b.resize(b.size() + 100, 0xAB); },
         "(no exception)"},
        {"cut by 100 bytes", [](std::vector<uint8_t>& b) { b.resize(b.size() - 100); },
         "/tsdb/tsdb.db is 100 bytes shorter than its pointer chains need (2,097,052 of "
         "2,097,152 bytes)" +
             way},
        {"cut to the level's start", [](std::vector<uint8_t>& b) { b.resize(2040 * 1024); },
         "/tsdb/tsdb.db is 8,192 bytes shorter than its pointer chains need (2,088,960 of "
         "2,097,152 bytes)" +
             way},
        {"cut into the chains", [](std::vector<uint8_t>& b) { b.resize(5 * 1024 + 10); },
         "/tsdb/tsdb.db is 2,092,022 bytes shorter than its pointer chains need (5,130 of "
         "2,097,152 bytes)" +
             way},
        {"cut into the header", [](std::vector<uint8_t>& b) { b.resize(500); },
         "/tsdb/tsdb.db is 524 bytes shorter than its header needs (500 of 1,024 bytes)" + way},
        {"block 0 cut short",
         [](std::vector<uint8_t>& b) {
             // The header now claims blocks of 8,192 bytes, so block 0 alone needs twice the 4,096
             // bytes left, although they would hold four blocks of 1,024.
             b.resize(4096);
             tsdb::format::put32(b.data() + tsdb::format::kBlockSizeAt, 8192);
         },
         "/tsdb/tsdb.db is 4,096 bytes shorter than its header needs (4,096 of 8,192 bytes)" + way},
        {"block 0 of 8 KiB cut inside its first kibibyte",
         [](std::vector<uint8_t>& b) {
             // The size is changed before the cut, and the 500 bytes left still carry it: the
             // message asks for 8,192 bytes, where the 500-byte case above asks for 1,024.
             tsdb::format::put32(b.data() + tsdb::format::kBlockSizeAt, 8192);
             b.resize(500);
         },
         "/tsdb/tsdb.db is 7,692 bytes shorter than its header needs (500 of 8,192 bytes)" + way},
        {"emptied", [](std::vector<uint8_t>& b) { b.clear(); },
         "/tsdb/tsdb.db is empty where its header needs 1,024 bytes: it was emptied; restore it "
         "from a backup"},
        {"no store's header",
         [](std::vector<uint8_t>& b) {
             // At 2,000 bytes the file is far too short for its chains, so it is the changed first
             // byte that makes the check pass it on.
             b.resize(2000);
             b[0] = 0;
         },
         "(no exception)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SimStore sim;
        // Each case damages its own copy, so the cases do not depend on their order.
        std::vector<uint8_t> bytes = image;
        c.damage(bytes);
        sim.disk->setContent(bytes);
        BackingStore file(sim.opener, sim.volume);
        // Opening succeeds on every one of these files, the empty one included; the length is
        // judged by the separate call that follows.
        file.open(kPath);
        EXPECT_EQ(textOf<tsdb::error_consistency>([&] { file.requireWholeStore(); }), c.message);
        // The check must leave the file as it found it, whether it throws or not.
        EXPECT_TRUE(sim.bytes() == bytes);
    }
}

// A path that names no regular file is refused before anything is read from
// it: the read of a FIFO would wait for a writer. A symbolic link is
// followed as before, to what it names.
TEST(BackingStore, APathThatNamesNoRegularFileIsRefusedUnread) {
    const std::string dir = testsupport::scratchDirectory("tsdb-not-regular");
    ASSERT_FALSE(dir.empty());
    const std::string fifo = dir + "/fifo.tsdb", directory = dir + "/directory.tsdb";
    const std::string toFifo = dir + "/to-fifo.tsdb", toReal = dir + "/to-real.tsdb";
    // Nothing ever opens this FIFO for writing, so a blocking read-only open or read of it would
    // hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(fifo.c_str(), toFifo.c_str()), 0);
    const std::string real = dir + "/real.tsdb";
    tsdb::createEmptyStore(real, {1024, 2, 2}, 0);
    ASSERT_EQ(::symlink(real.c_str(), toReal.c_str()), 0);
    const std::string way =
        ", not a regular file: the time-series store cannot be opened on it; put the file back "
        "in its place or restore it from a backup";
    // The message names the path that was given, not the target: the link to the FIFO is reported
    // under its own name. The link to a real store passes, so it is the target's type that
    // decides.
    const std::pair<std::string, std::string> cases[] = {
        {fifo, fifo + " is a FIFO" + way},
        {toFifo, toFifo + " is a FIFO" + way},
        {directory, directory + " is a directory" + way},
        {"/dev/null", "/dev/null is a character device" + way},
        {toReal, "(no exception)"},
    };
    for (const auto& [path, message] : cases) {
        SCOPED_TRACE(path);
        BackingStore file;
        // Both calls sit in one lambda, so the test does not fix which of them refuses the path.
        EXPECT_EQ(textOf<tsdb::error_open>([&] {
                      file.open(path);
                      file.requireWholeStore();
                  }),
                  message);
    }
}

struct CountCase {
    const char* label;
    uint64_t bytes;
    uint32_t blocks;
};

class BlockCount : public testing::TestWithParam<CountCase> {};

// The blocks whose first byte is in the file, found by probing.
TEST_P(BlockCount, CountsEveryBlockWhoseFirstByteIsThere) {
    Opened o(GetParam().bytes);
    o.store.setBlockSize(1024);
    EXPECT_EQ(o.store.blockCount(), GetParam().blocks);
}

// The count rounds up: 2048 * 1024 + 1 bytes hold the first byte of block 2048, which makes 2,049
// blocks. Since the count is found by probing, the sizes lie on and beside powers of two as well
// as at zero.
INSTANTIATE_TEST_SUITE_P(
    Sizes, BlockCount,
    testing::Values(CountCase{"empty", 0, 0}, CountCase{"one_byte", 1, 1},
                    CountCase{"one_block", 1024, 1}, CountCase{"exactly_1024", 1024 * 1024, 1024},
                    CountCase{"block_2049", 2049 * 1024, 2049},
                    CountCase{"first_byte_of_block_2048", 2048 * 1024 + 1, 2049},
                    CountCase{"block_1023", 1023 * 1024, 1023}),
    [](const testing::TestParamInfo<CountCase>& info) { return std::string(info.param.label); });

// One failing transfer and the exact text it must raise. The disk always holds four blocks of
// 1,024 bytes.
struct TransferCase {
    const char* label;
    std::function<void(BackingStore&)> transfer;
    uint64_t failAt;  // the write that fails with EIO (0: none)
    const char* message;
};

class Transfers : public testing::TestWithParam<TransferCase> {};

// Reads past the end fail rather than wait; failed writes are error_read too,
// with the bytes done so far.
TEST_P(Transfers, FailWithTheirOwnTexts) {
    Opened o(4 * 1024);
    o.store.setBlockSize(1024);
    // Zero plans no fault; those cases fail only because they read beyond the four blocks.
    o.sim.opener.plan.failAt = GetParam().failAt;
    o.sim.opener.plan.failKind = mdbtest::FaultPlan::kWrite;
    EXPECT_EQ(textOf<tsdb::error_read>([&] { GetParam().transfer(o.store); }), GetParam().message);
}

// At namespace scope because the lambdas in the table capture nothing. Its 8,192 bytes cover the
// largest transfer made with it, two blocks of 1,024.
std::vector<uint8_t> buffer(8192);

// The offset in a message is the number of bytes already done, not a place in the block. Reading
// 100 bytes at block 3 offset 1000 gets the 24 bytes before the end and reports offset 24; reading
// two blocks at block 3 gets one and reports 1024. The range write that starts at offset 5 reports
// 0, as nothing was written.
INSTANTIATE_TEST_SUITE_P(
    Operations, Transfers,
    testing::Values(
        TransferCase{"blocks_past_the_end",
                     [](BackingStore& s) { s.readBlocks(buffer.data(), 3, 2); }, 0,
                     "Cannot seq. read 2048 bytes at block 3 offset 1024: "
                     "\"Unexpected end of file\""},
        TransferCase{"range_past_the_end",
                     [](BackingStore& s) { s.readAt(buffer.data(), 3, 1000, 100); }, 0,
                     "Cannot ofs. seq. read 100 bytes at block 3 offset 24: "
                     "\"Unexpected end of file\""},
        TransferCase{"range_beyond_the_file",
                     [](BackingStore& s) { s.readAt(buffer.data(), 9, 0, 10); }, 0,
                     "Cannot ofs. seq. read 10 bytes at block 9 offset 0: "
                     "\"Unexpected end of file\""},
        TransferCase{"block_write", [](BackingStore& s) { s.writeBlocks(1, buffer.data(), 2); }, 1,
                     "Cannot seq. write 2048 bytes at block 1 offset 0: \"Input/output error\""},
        TransferCase{"range_write", [](BackingStore& s) { s.writeAt(2, 5, buffer.data(), 7); }, 1,
                     "Cannot ofs. seq. write 7 bytes at block 2 offset 0: "
                     "\"Input/output error\""}),
    [](const testing::TestParamInfo<TransferCase>& info) { return std::string(info.param.label); });

TEST(BackingStore, RangesAddressBlockAndOffset) {
    Opened o(4 * 1024);
    o.store.setBlockSize(1024);
    const uint8_t bytes[] = {1, 2, 3};
    // The range crosses a block border: it starts at byte 2 * 1024 + 1023 = 3071 and ends at 3073,
    // inside block 3. Offsets are therefore plain file positions, not confined to the block named.
    o.store.writeAt(2, 1023, bytes, 3);
    EXPECT_EQ(o.sim.bytes()[3071], 1);
    EXPECT_EQ(o.sim.bytes()[3073], 3);
    uint8_t back[3] = {};
    o.store.readAt(back, 2, 1023, 3);
    EXPECT_EQ(back[2], 3);
}

struct SpaceCase {
    const char* label;
    uint64_t freeBytes;
    uint32_t blocks;
};

class FreeSpace : public testing::TestWithParam<SpaceCase> {};

// A volume larger than 2^32 blocks counts as 2^32 - 1 blocks: growth is
// bounded by the store's own limit, and an error would make every growth on
// a large disk fail.
TEST_P(FreeSpace, IsWholeBlocksOfTheVolume) {
    Opened o(8192);
    o.store.setBlockSize(8192);
    o.sim.volume.free = GetParam().freeBytes;
    EXPECT_EQ(o.store.freeBlocks(), GetParam().blocks);
    // The query goes to the directory part of the opened path, not to the file itself.
    EXPECT_EQ(o.sim.volume.asked, "/tsdb/");
}

// Free bytes are divided by 8,192 and rounded down, so 8,191 bytes give no block. One byte below
// 2^32 * 8192 gives 2^32 - 1 blocks by the division alone; from 2^32 * 8192 on, the result is held
// at that same value instead of wrapping to a small count.
INSTANTIATE_TEST_SUITE_P(
    Volumes, FreeSpace,
    testing::Values(SpaceCase{"ten_mib", 10 << 20, 1280}, SpaceCase{"part_of_a_block", 8191, 0},
                    SpaceCase{"just_below_the_limit", (uint64_t(1) << 32) * 8192 - 1, 0xFFFFFFFFu},
                    SpaceCase{"the_limit", (uint64_t(1) << 32) * 8192, 0xFFFFFFFFu},
                    SpaceCase{"far_beyond", ~uint64_t(0), 0xFFFFFFFFu}),
    [](const testing::TestParamInfo<SpaceCase>& info) { return std::string(info.param.label); });

TEST(BackingStore, AFailedSpaceQueryNamesTheDirectory) {
    Opened o(8192);
    o.store.setBlockSize(8192);
    o.sim.volume.error = EACCES;
    EXPECT_EQ(textOf<tsdb::error_io>([&] { o.store.freeBlocks(); }),
              "Unable to get free space information from \"/tsdb/\": Permission denied");
}

TEST(BackingStore, AppendsBlocksByOneReservation) {
    Opened o(100 * 1024);
    o.store.setBlockSize(1024);
    // Marks the last byte before the growth, to show that appending leaves existing content alone.
    o.sim.bytes()[100 * 1024 - 1] = 7;
    o.sim.opener.plan.logOps = true;
    o.store.appendBlocks(3);
    EXPECT_EQ(o.store.blockCount(), 103u);
    // The log gains one letter for each operation, so a single "w" proves that the growth was not
    // split up.
    EXPECT_EQ(o.sim.opener.plan.log, "w");
    EXPECT_EQ(o.sim.bytes().size(), 103u * 1024);
    EXPECT_EQ(o.sim.bytes()[100 * 1024 - 1], 7);

    // However large the growth, one reservation, and the new blocks read as
    // zeros.
    o.sim.opener.plan.log.clear();
    o.store.appendBlocks(3000);
    EXPECT_EQ(o.store.blockCount(), 3103u);
    EXPECT_EQ(o.sim.opener.plan.log, "w");
    EXPECT_EQ(o.sim.bytes().size(), 3103u * 1024);
    EXPECT_TRUE(std::all_of(o.sim.bytes().begin() + 100 * 1024, o.sim.bytes().end(),
                            [](uint8_t b) { return b == 0; }));
    o.sim.opener.plan.log.clear();
    // Appending nothing must not reach the file at all.
    o.store.appendBlocks(0);
    EXPECT_EQ(o.sim.opener.plan.log, "");
}

TEST(BackingStore, AFailedReservationTakesNothing) {
    struct Case {
        int error;
        const char* text;
    };
    const Case cases[] = {{ENOSPC, "No space left on device"}, {EIO, "Input/output error"}};
    for (const Case& c : cases) {
        Opened o(10 * 1024);
        o.store.setBlockSize(1024);
        auto& plan = o.sim.opener.plan;
        // Operations are counted from the start of the plan, so one more than the count so far is
        // the very next one, the reservation.
        plan.failAt = plan.ops + 1;
        plan.failErrno = c.error;
        // The text has the form of a failed block write although space is being reserved: 500 *
        // 1024 = 512000 bytes, starting at the old end, block 10.
        EXPECT_EQ(
            textOf<tsdb::error_read>([&] { o.store.appendBlocks(500); }),
            "Cannot seq. write 512000 bytes at block 10 offset 0: \"" + std::string(c.text) + "\"");
        EXPECT_EQ(o.store.blockCount(), 10u);
        // The size is checked besides the block count: a partly kept reservation would leave a
        // longer file behind.
        EXPECT_EQ(o.sim.bytes().size(), 10u * 1024);
        // A full disk is not a failure of the file: the next growth is tried.
        o.store.appendBlocks(2);
        EXPECT_EQ(o.store.blockCount(), 12u);
    }
}

// On a real file: a store grown by reserving blocks holds the same bytes and
// counts the same blocks as one grown by writing zeroed blocks.
TEST(BackingStore, AReservedGrowthReadsAsAWrittenOne) {
    // mkdtemp replaces the six X characters in place, so the string must be writable, and
    // afterwards it holds the real name.
    std::string dir = testsupport::temporaryDirectory() + "/kelvun-tsdb-grow-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string reserved = std::string(dir) + "/reserved.db";
    const std::string written = std::string(dir) + "/written.db";
    // Ends 100 bytes into block 40, so the partial block counts and growth starts at block 41. The
    // remaining 924 bytes of block 40 must read the same however the file was grown.
    std::vector<uint8_t> start(40 * 1024 + 100);
    for (size_t i = 0; i < start.size(); ++i) start[i] = uint8_t(i * 13 + 1);
    for (const std::string& path : {reserved, written}) {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(start.data(), 1, start.size(), f), start.size());
        std::fclose(f);
    }
    const uint32_t grow = 3000;
    {
        BackingStore a;
        a.open(reserved);
        a.setBlockSize(1024);
        EXPECT_EQ(a.blockCount(), 41u);
        a.appendBlocks(grow);
        EXPECT_EQ(a.blockCount(), 41u + grow);
        a.flush();
        BackingStore b;
        b.open(written);
        b.setBlockSize(1024);
        std::vector<uint8_t> zeros(size_t(grow) * 1024, 0);
        // Writes at the first block past the end, which is how a file grows without a reservation.
        b.writeBlocks(b.blockCount(), zeros.data(), grow);
        b.flush();
    }
    // Returns an empty vector when the file cannot be opened. Two unreadable files would compare
    // equal, so the size check below has to accompany the comparison.
    auto content = [](const std::string& path) {
        std::vector<uint8_t> bytes;
        FILE* f = std::fopen(path.c_str(), "rb");
        if (f == nullptr) return bytes;
        uint8_t buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
        std::fclose(f);
        return bytes;
    };
    const std::vector<uint8_t> a = content(reserved), b = content(written);
    EXPECT_EQ(a.size(), size_t(41 + grow) * 1024);
    EXPECT_TRUE(a == b);
    // A fresh store must find the same count from the file alone, without what the growing store
    // remembered.
    for (const std::string& path : {reserved, written}) {
        BackingStore again;
        again.open(path);
        again.setBlockSize(1024);
        EXPECT_EQ(again.blockCount(), 41u + grow) << path;
    }
    std::remove(reserved.c_str());
    std::remove(written.c_str());
    rmdir(dir.c_str());
}

// The pages of a file that are dirty or under write-back in the page cache:
// cachestat(2), whose structures the C library does not declare yet. False
// where the kernel lacks it.
bool dirtyPages(const std::string& path, uint64_t& dirty, uint64_t& writing) {
    struct Range {
        // A length of zero asks about everything from the offset to the end of the file.
        uint64_t offset, length;
    } range{0, 0};
    struct Stat {
        uint64_t cache, dirty, writeback, evicted, recentlyEvicted;
    } stat{};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The outputs stay as the caller set them on this path. When the system call itself fails they
    // become zero, from the zeroed structure, so they mean something only if the result is true.
    if (fd < 0) return false;
    const long rc = ::syscall(451, fd, &range, &stat, 0);
    ::close(fd);
    dirty = stat.dirty;
    writing = stat.writeback;
    return rc == 0;
}

// On a real file: what the store wrote is on the disk after the write-back,
// none of it dirty or still being written, so that a commit's flush does not
// wait for it; it reads back the same, and the flush after it succeeds.
TEST(BackingStore, TheWriteBackLeavesNoPageDirtyOrBeingWritten) {
    std::string dir = testsupport::temporaryDirectory() + "/kelvun-tsdb-writeback-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string path = std::string(dir) + "/store.db";
    // Cleans up through a destructor because GTEST_SKIP and the ASSERT macros return from the
    // middle of the test. It is declared outside the inner scope, so the store is closed before
    // its file is removed.
    struct Removed {
        std::string path, dir;
        ~Removed() {
            std::remove(path.c_str());
            rmdir(dir.c_str());
        }
    } removed{path, dir};
    const uint32_t blocks = 512;
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        BackingStore store;
        store.open(path);
        store.setBlockSize(8192);
        store.appendBlocks(blocks);
        // Puts the growth on the disk first, so that the dirty pages found below stem from the
        // write that follows.
        store.flush();
        std::vector<uint8_t> bytes(size_t(blocks) * 8192);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + 3);
        store.writeBlocks(0, bytes.data(), blocks);
        uint64_t dirty = 0, writing = 0;
        if (!dirtyPages(path, dirty, writing)) GTEST_SKIP() << "the kernel has no cachestat";
        // Without a dirty page beforehand, the zeros expected after the write-back would prove
        // nothing.
        if (dirty == 0) GTEST_SKIP() << "this file system keeps no dirty pages";
        store.writeBack();
        ASSERT_TRUE(dirtyPages(path, dirty, writing));
        EXPECT_EQ(dirty, 0u);
        EXPECT_EQ(writing, 0u);
        std::vector<uint8_t> back(bytes.size());
        store.readBlocks(back.data(), 0, blocks);
        EXPECT_TRUE(back == bytes);
        store.flush();
    }
}

// After a failed flush the dirty pages may be gone: nothing is retried, and
// every later write or flush raises the same failure without touching the
// file.
TEST(BackingStore, AFailedFlushIsNeverRetried) {
    Opened o(4 * 1024);
    o.store.setBlockSize(1024);
    // A flush that succeeds first shows that the failure below comes from the planned fault.
    o.store.flush();
    auto& plan = o.sim.opener.plan;
    plan.failAt = plan.ops + 1;
    const char* text = "flush failed with error: \"Input/output error\"";
    EXPECT_EQ(textOf<tsdb::error_io>([&] { o.store.flush(); }), text);
    // Taken after the failed flush. If the count is the same at the end, the later calls raised
    // the remembered failure without an operation on the disk.
    uint64_t ops = plan.ops;
    EXPECT_EQ(textOf<tsdb::error_io>([&] { o.store.flush(); }), text);
    // This is error_io with the flush's text, not the error_read that a failed write raises by
    // itself.
    EXPECT_EQ(textOf<tsdb::error_io>([&] { o.store.writeBlocks(0, buffer.data(), 1); }), text);
    EXPECT_EQ(textOf<tsdb::error_io>([&] { o.store.appendBlocks(1); }), text);
    EXPECT_EQ(plan.ops, ops);
    // Reading is still allowed after the failure; only calls that write or flush are refused.
    o.store.readBlocks(buffer.data(), 0, 1);
}

}  // namespace
}  // namespace tsdbtest
