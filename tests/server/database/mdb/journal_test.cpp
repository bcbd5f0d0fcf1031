#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/logging.h"
#include "server/database/mdb/format.h"
#include "tests/param_names.h"
#include "tests/server/database/mdb/sim_db.h"

namespace mdbtest {
namespace {

using namespace mdb::format;

// Entries written by hand, for journals the engine would not write itself.
struct Crafter {
    uint8_t* j;
    uint64_t at;
    security::Crc32 crc;
    void begin(uint64_t serial) {
        put32(j + at, kBeginMagic);
        put32(j + at + 4, 0);
        put64(j + at + 8, serial);
        crc.reset();
        crc.update(16, j + at);
        at += 16;
    }
    void update(uint64_t pos, const std::string& data) {
        uint64_t size = updateEntrySize(data.size());
        std::memset(j + at, 0, size);
        put32(j + at, kUpdateMagic);
        put32(j + at + 4, uint32_t(data.size()));
        put64(j + at + 8, pos);
        std::memcpy(j + at + 20, data.data(), data.size());
        crc.update(size, j + at);
        at += size;
    }
    void end(uint32_t delta = 0) {
        put32(j + at, kEndMagic);
        put32(j + at + 4, crc.value() + delta);
        at += 8;
    }
    void redirect(uint32_t target) {
        put32(j + at, kRedirectMagic);
        put32(j + at + 4, target);
        at += 8;
    }
};

// The lines logged at the default level while it lives.
struct LoggedLines final : logging::ParentLog {
    LoggedLines() { logging::setParentLog(this); }
    ~LoggedLines() override { logging::setParentLog(nullptr); }
    void logToParent(const std::string& text, int32_t) override { lines.push_back(text); }
    std::vector<std::string> lines;
};

// 1048576 as 1,048,576.
std::string grouped(uint64_t n) {
    std::string digits = std::to_string(n);
    for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

std::string bytesAt(mdb::Engine& e, uint64_t pos, size_t n) {
    std::string s(n, '\0');
    e.file.readBytes(s.data(), pos, n);
    return s;
}

TEST(Journal, FreshJournalFlipsIntoTheFirstHalf) {
    SimDb db;
    TraceCapture trace(mdb::kTraceDetail | mdb::kTraceNotes);
    LoggedLines logged;
    mdb::Engine& e = db.open();
    // Nothing replayed, nothing said.
    EXPECT_TRUE(logged.lines.empty());
    EXPECT_TRUE(trace.has("MDB: Starting replay at journal offset 0"));
    EXPECT_TRUE(trace.has("MDB: End of valid transaction-begin entries in journal."));
    EXPECT_TRUE(trace.has("MDB: Journal flipped. Now using serial 1, index 0, jpos 48"));
    EXPECT_EQ(e.journal.serial(), 1u);
    EXPECT_EQ(e.journal.halfInUse(), 0);
    EXPECT_EQ(e.journal.position(), 48u);
    // The flip's index record is durable at once.
    const SimDisk& d = db.journalDisk();
    EXPECT_EQ(std::memcmp(d.durable.data() + db.journalPos(), d.data.data() + db.journalPos(), 48),
              0);
}

struct ChoiceCase {
    const char* label;
    bool valid0;
    uint64_t s0;
    uint32_t start0;
    bool valid1;
    uint64_t s1;
    int chosen;  // -1: refused
};

class IndexChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(IndexChoice, PicksTheNewestValidRecord) {
    const ChoiceCase& c = GetParam();
    SimDb db;
    uint8_t* j = db.journal();
    uint64_t half = db.shape.journalBlocks * 8192ull / 2;
    putIndexRecord(j + 16, c.s0, c.start0);
    putIndexRecord(j + 32, c.s1, uint32_t(half));
    if (!c.valid0) j[16 + 12] ^= 1;
    if (!c.valid1) j[32 + 12] ^= 1;
    if (c.start0 == 48) j[48] = 0;  // nothing to replay
    mdb::Engine& e = db.make();
    e.file.openBlockFile(db.path);
    e.file.readHeader(nullptr);
    if (c.chosen < 0) {
        TraceCapture trace(mdb::kTraceWarnings);
        EXPECT_THROW(e.initStorage(), mdb::error_need_repair);
        EXPECT_TRUE(trace.has("MDB: POSSIBLE DATA LOSS: REPLAY IMPOSSIBLE"));
        return;
    }
    e.initStorage();
    EXPECT_EQ(e.journal.halfInUse(), 1 - c.chosen);
    EXPECT_EQ(e.journal.serial(), (c.chosen == 0 ? c.s0 : c.s1) + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IndexChoice,
    ::testing::Values(ChoiceCase{"second_newer", true, 4, 48, true, 5, 1},
                      ChoiceCase{"first_newer", true, 5, 48, true, 4, 0},
                      ChoiceCase{"equal_serials_take_the_first", true, 5, 48, true, 5, 0},
                      ChoiceCase{"first_starts_at_zero", true, 0, 0, true, 0, 1},
                      ChoiceCase{"first_damaged", false, 9, 48, true, 3, 1},
                      ChoiceCase{"second_damaged", true, 3, 48, false, 9, 0},
                      ChoiceCase{"both_damaged", false, 3, 48, false, 9, -1}),
    testnames::ByLabel());

// Cuts the journal file to `kept` bytes (SIZE_MAX: all kept) and opens the
// database: the open is refused with the text, and neither file changes.
void expectRefusedUnchanged(SimDb& db, size_t kept, const std::string& text) {
    if (kept != SIZE_MAX) db.journalDisk().data.resize(kept);
    const std::vector<uint8_t> blockFile = db.blockDisk().data;
    const std::vector<uint8_t> journal = db.journalDisk().data;
    mdb::Engine& e = db.make();
    try {
        e.open(db.path);
        ADD_FAILURE() << "no error";
    } catch (const mdb::error_consistency& x) {
        EXPECT_EQ(x.message(), text);
    }
    EXPECT_TRUE(db.blockDisk().data == blockFile);
    EXPECT_TRUE(db.journalDisk().data == journal);
}

// A journal's damaged header is named with its file and place (an
// external journal's header is its first bytes, an internal one's lies
// behind block 0), and the open writes nothing: not to a journal file too
// short to hold its header either, which is neither grown nor mapped.
TEST(Journal, HeaderChecks) {
    const std::string noHeader = "Journal does not start with a journal header: ";
    const std::string wayOut = ", where its journal header begins; restore it from a backup";
    struct Case {
        bool external;
        size_t at;
        uint32_t value;
        size_t kept;  // bytes of the journal file left; SIZE_MAX: all
        std::string text;
    };
    const Case cases[] = {
        {false, 0, 0, SIZE_MAX, noHeader + "main.odb is damaged at byte 8,192" + wayOut},
        {true, 0, 0, SIZE_MAX, noHeader + "main.odbj is damaged at byte 0" + wayOut},
        {true, 0, 0x5eed1e55, SIZE_MAX, noHeader + "main.odbj is damaged at byte 0" + wayOut},
        {false, 4, 7, SIZE_MAX,
         "Journal version 7 is unsupported: the journal in main.odb was written by another "
         "release or is damaged at byte 8,196; start the release that wrote it, or restore it "
         "from a backup"},
        {true, 4, 2, SIZE_MAX,
         "Journal version 2 is unsupported: main.odbj was written by another release or is "
         "damaged at byte 4; start the release that wrote it, or restore it from a backup"},
        {true, 0, kJournalMagic, 0,
         "main.odbj is empty where its journal header needs 48 bytes: it was emptied; restore it "
         "from a backup"},
        {true, 0, kJournalMagic, 20,
         "main.odbj is 28 bytes shorter than its journal header needs (20 of 48 bytes): it was "
         "cut short; restore it from a backup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DbShape shape;
        shape.external = c.external;
        SimDb db(shape);
        put32(db.journal() + c.at, c.value);
        expectRefusedUnchanged(db, c.kept, c.text);
    }
}

// The index record names where its half began: a journal whose length no
// longer puts a half there is refused, naming the length and the record,
// before anything is read from where the replay would look or written.
TEST(Journal, AnIndexRecordOfAnotherLengthIsRefused) {
    struct Case {
        bool external;
        size_t kept;      // bytes of the journal file left; SIZE_MAX: all
        uint32_t start;   // where the second record starts (48: the first is newer); 0: its
                          // half's start
        std::string text;
    };
    const uint64_t J = 16 * 8192;
    const std::string wayOut = "; restore it from a backup";
    const Case cases[] = {
        {true, 100, 0,
         "main.odbj is 100 bytes long, but its index record at byte 32 starts the replay at byte "
         "65,536: it was cut short" + wayOut},
        // Newer in the first half: the record holds for any length, the
        // file's is made whole blocks, and a half holds a block's update.
        {true, 100, 48,
         "main.odbj is 100 bytes long, not a whole number of the 8,192-byte blocks a journal "
         "file is made of: it was cut short" + wayOut},
        {true, 8192, 48,
         "main.odbj is 8,192 bytes long, where each half of a journal holds a transaction of a "
         "block of 8,192 bytes only from 16,592 bytes: it was cut short" + wayOut},
        {true, J / 2 + 8192, 0,
         "main.odbj is 73,728 bytes long, but its index record at byte 32 starts the replay at "
         "byte 65,536, where neither half of a journal of that length begins: its length was "
         "changed" + wayOut},
        {false, SIZE_MAX, 4096,
         "The journal in main.odb is 131,072 bytes long, but its index record at byte 8,224 "
         "starts the replay at byte 12,288, where neither half of a journal of that length "
         "begins: its header is damaged" + wayOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DbShape shape;
        shape.external = c.external;
        SimDb db(shape);
        putIndexRecord(db.journal() + 16, c.start == 48 ? 7 : 5, 48);
        putIndexRecord(db.journal() + 32, 6, c.start != 0 ? c.start : uint32_t(J / 2));
        expectRefusedUnchanged(db, c.kept, c.text);
    }
}

TEST(Journal, HalvesOfAnEightMebibyteJournal) {
    EXPECT_EQ(halfStart(1, 8 << 20), 4194304u);
    EXPECT_EQ(halfStart(0, 8 << 20), 48u);
    EXPECT_EQ(updateEntrySize(5), 32u);
    EXPECT_EQ(updateEntrySize(12), 32u);
    EXPECT_EQ(updateEntrySize(0), 24u);
}

class Recovery : public ::testing::TestWithParam<bool> {};

// Commits that were neither flushed nor applied are replayed from the
// journal at the next start, up to the first broken transaction.
TEST_P(Recovery, ReplaysUpToTheFirstBrokenTransaction) {
    DbShape shape;
    shape.external = GetParam();
    SimDb db(shape);
    uint64_t data = uint64_t(shape.dataStart()) * 8192;
    db.open();
    uint64_t half = db.engine->journal.length() / 2;
    db.close();
    // 4-6: a wrong CRC, a serial and an end entry's magic damaged, each
    // with whole transactions behind it: damaged after it was written.
    for (int variant = 0; variant < 7; ++variant) {
        SimDb fresh(shape);
        uint8_t* j = fresh.journal();
        putIndexRecord(j + 16, 7, 48);
        Crafter c{j, 48, {}};
        c.begin(7);
        c.update(data, "first");
        c.update(data + 100, "second");
        c.end();
        const uint64_t damaged = c.at;
        c.begin(variant == 1 || variant == 5 ? 6 : 7);  // an older serial: stale
        c.update(data + 200, "third");
        c.end(variant == 2 || variant == 4 ? 1 : 0);  // a wrong CRC
        if (variant == 6) j[c.at - 8] ^= 0x20;  // "tEND"
        if (variant == 3) {
            c.redirect(uint32_t(half));
            c.at = half;
            c.begin(8);
            c.update(data + 300, "fourth");
            c.end();
        }
        if (variant >= 4) {
            for (int n = 0; n < 2; ++n) {
                c.begin(7);
                c.update(data + 300, "fourth");
                c.end();
            }
        }
        TraceCapture trace(mdb::kTraceNotes);
        LoggedLines logged;
        mdb::Engine& e = fresh.open();
        // Said once, at the default level, with the transactions replayed.
        const int replayed = variant == 0 ? 2 : variant == 3 ? 3 : 1;
        std::vector<std::string> lines{"The object database was not closed cleanly: " +
                                       std::to_string(replayed) +
                                       " journaled transactions replayed"};
        if (variant >= 4)
            lines.push_back("The object database's journal " +
                            std::string(shape.external ? "main.odbj" : "main.odb") +
                            " is damaged at byte " +
                            grouped(damaged + (shape.external ? 0 : 8192)) +
                            ": the replay stopped at a journaled transaction " +
                            (variant == 4 ? "whose check sum does not match" : "that is not whole") +
                            ", and the 2 whole journaled transactions behind it were not replayed");
        EXPECT_EQ(logged.lines, lines) << variant;
        EXPECT_EQ(bytesAt(e, data + 300, 6) == "fourth", variant == 3) << variant;
        EXPECT_EQ(bytesAt(e, data, 5), "first");
        EXPECT_EQ(bytesAt(e, data + 100, 6), "second");
        EXPECT_EQ(bytesAt(e, data + 200, 5) == "third", variant == 0 || variant == 3) << variant;
        if (variant == 1) {
            EXPECT_TRUE(trace.has("MDB: Found stale transaction in journal - end of replay."));
        }
        if (variant == 2) {
            EXPECT_TRUE(trace.has("MDB: Invalid CRC in transaction - no more valid entries."));
        }
        if (variant == 3) {
            EXPECT_EQ(bytesAt(e, data + 300, 6), "fourth");
            EXPECT_EQ(e.journal.serial(), 9u);
        }
        // The replayed state is flushed before the journal moves on.
        const SimDisk& d = fresh.blockDisk();
        EXPECT_EQ(std::memcmp(d.durable.data() + data, "first", 5), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Placement, Recovery, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "external" : "internal"; });

class MapCheck : public ::testing::TestWithParam<bool> {};

// The block map is checked before anything is written, as the journal's
// replay will leave it: a mark of no known kind is refused naming the file,
// the map's byte and its block, and neither file changes; a damaged byte
// that the replay writes anew is no damage.
TEST_P(MapCheck, ADamagedMarkIsRefusedAsTheReplayLeavesItBeforeAnythingIsWritten) {
    DbShape shape;
    shape.external = GetParam();
    struct Case {
        const char* label;
        uint8_t onDisk;
        int replayed;  // the mark a replayed transaction writes; -1: none
        bool refused;
    };
    const Case cases[] = {
        {"damaged on the disk", 255, -1, true},
        {"damaged on the disk, written anew by the replay", 255, mdb::mark::kEmpty, false},
        {"written damaged by the replay", 0, 3, true},
    };
    const uint64_t byte = uint64_t(shape.mapStart()) * 8192 + 9;
    const std::string text =
        "Unknown alloc. bitmap (%) for block 9: the block map of main.odb is "
        "damaged at byte " +
        grouped(byte) + " (in block " + std::to_string(shape.mapStart()) +
        "); restore it from a backup";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SimDb db(shape);
        db.blockDisk().data[byte] = c.onDisk;
        if (c.replayed >= 0) {
            uint8_t* j = db.journal();
            putIndexRecord(j + 16, 7, 48);
            Crafter t{j, 48, {}};
            t.begin(7);
            t.update(byte, std::string(1, char(c.replayed)));
            t.end();
        }
        const std::vector<uint8_t> blockFile = db.blockDisk().data;
        const std::vector<uint8_t> journal = db.journalDisk().data;
        std::string refusal;
        try {
            db.open();
        } catch (const mdb::error_consistency& x) {
            refusal = x.message();
        }
        if (!c.refused) {
            EXPECT_EQ(refusal, "");
            EXPECT_EQ(db.engine->allocator.blockMark(9), uint8_t(c.replayed));
            continue;
        }
        std::string expected = text;
        expected.replace(expected.find('%'), 1,
                         std::to_string(c.replayed >= 0 ? c.replayed : c.onDisk));
        // The damage lies in the journal when its transaction writes it.
        if (c.replayed >= 0)
            expected.insert(expected.find("; restore"),
                            std::string(" as a transaction of ") +
                                (shape.external ? "main.odbj" : "the journal in main.odb") +
                                " writes it");
        EXPECT_EQ(refusal, expected);
        EXPECT_TRUE(db.blockDisk().data == blockFile);
        EXPECT_TRUE(db.journalDisk().data == journal);
    }
}

INSTANTIATE_TEST_SUITE_P(Placement, MapCheck, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "external" : "internal"; });

TEST(Journal, RedirectionsAreFollowedOnceAndChecked) {
    for (int variant = 0; variant < 2; ++variant) {
        SimDb db;
        uint8_t* j = db.journal();
        uint64_t J = 16 * 8192;
        uint64_t data = uint64_t(db.shape.dataStart()) * 8192;
        putIndexRecord(j + 16, 3, 48);
        Crafter c{j, 48, {}};
        c.redirect(variant == 0 ? uint32_t(J / 2) : uint32_t(J - 4));
        c.at = J / 2;
        c.begin(4);
        c.update(data, "once");
        c.end();
        c.redirect(48);
        TraceCapture trace(mdb::kTraceNotes);
        mdb::Engine& e = db.open();
        EXPECT_EQ(bytesAt(e, data, 4) == "once", variant == 0);
        EXPECT_TRUE(trace.has(
            variant == 0 ? "MDB: Encountered second redirection entry - end of replay."
                         : "MDB: Encountered bad index in redirection entry - replay end."));
    }
}

// A journal file cut by whole blocks with its first half in use reads as a
// shorter journal whose first half ends early: the transaction its new end
// cuts runs past the half, and the whole ones behind it are named as not
// replayed; the start goes on with what lies before.
TEST(Journal, ATransactionPastItsHalfAfterACutIsNamedWithTheOnesBehindIt) {
    DbShape shape;
    shape.external = true;
    SimDb db(shape);
    uint8_t* j = db.journal();
    const uint64_t data = uint64_t(shape.dataStart()) * 8192;
    putIndexRecord(j + 16, 7, 48);
    Crafter c{j, 48, {}};
    std::vector<uint64_t> starts;
    for (int n = 0; n < 12; ++n) {
        starts.push_back(c.at);
        c.begin(7);
        c.update(data, std::string(4000, char('a' + n)));
        c.end();
    }
    // Halves of 32 KiB: the ninth transaction runs past the first.
    db.journalDisk().data.resize(64 * 1024);
    LoggedLines logged;
    mdb::Engine& e = db.open();
    EXPECT_EQ(logged.lines,
              (std::vector<std::string>{
                  "The object database was not closed cleanly: 8 journaled transactions replayed",
                  "The object database's journal main.odbj is damaged at byte " +
                      grouped(starts[8]) +
                      ": the replay stopped at a journaled transaction that runs past the end of "
                      "its half, and the 3 whole journaled transactions behind it were not "
                      "replayed (the journal's length was changed, or those bytes are damaged)"}));
    EXPECT_EQ(bytesAt(e, data, 4000), std::string(4000, 'h'));
}

TEST(Journal, AnUpdateThatPassesTheHalfEndsTheReplayQuietly) {
    SimDb db;
    uint8_t* j = db.journal();
    putIndexRecord(j + 16, 3, 48);
    Crafter c{j, 48, {}};
    c.begin(3);
    put32(j + c.at, kUpdateMagic);
    put32(j + c.at + 4, 0x7FFFFFF0);  // bytes of an older use, not an entry
    TraceCapture trace(mdb::kTraceNotes);
    EXPECT_NO_THROW(db.open());
    EXPECT_TRUE(trace.has("MDB: End of valid update entries in journal."));
}

TEST(Journal, SemiFullCheckpointFlushesTheJournalBeforeTheBlockFile) {
    SimDb db;
    mdb::Engine& e = db.open();
    uint64_t data = uint64_t(db.shape.dataStart()) * 8192;
    std::string payload(1000, 'x');
    TraceCapture trace(mdb::kTraceNotes);
    int commits = 0;
    db.opener.plan.logOps = true;
    while (!trace.has("MDB: Checkpoint initiated because of semi-full log")) {
        db.opener.plan.log.clear();
        e.transactions.beginTransaction();
        e.transactions.journalWrite(payload.data(), payload.size(), data);
        e.transactions.endTransaction(true);  // the clock stands still: no flush
        ASSERT_LT(++commits, 100);
    }
    // The begin that checkpointed: msync, apply (writes), fdatasync, then
    // the flip's header msync.
    const std::string log = db.opener.plan.syncsAndWrites();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), 'm');
    EXPECT_EQ(log.substr(log.size() - 2), "sm");
    EXPECT_NE(log.find('w'), std::string::npos);
    EXPECT_EQ(e.journal.halfInUse(), 1);
    EXPECT_EQ(bytesAt(e, data, 1000), payload);
}

TEST(Journal, AnEightMebibyteJournalCheckpointsBelowOneMebibyteFree) {
    DbShape shape;
    shape.external = true;
    shape.journalBytes = 8 << 20;
    SimDb db(shape);
    mdb::Engine& e = db.open();
    uint64_t data = uint64_t(shape.dataStart()) * 8192;
    e.file.ensureBlock(shape.dataStart() + 20);
    std::vector<uint8_t> payload(100000, 7);
    TraceCapture trace(mdb::kTraceNotes);
    uint64_t freeBefore = 0;
    while (!trace.has("MDB: Checkpoint initiated because of semi-full log")) {
        freeBefore = e.journal.journalFree();
        ASSERT_EQ(e.journal.halfInUse(), 0);
        e.transactions.beginTransaction();
        e.transactions.journalWrite(payload.data(), payload.size(), data);
        e.transactions.endTransaction(true);
    }
    EXPECT_LT(freeBefore, 1048576u);
    EXPECT_GE(freeBefore + 100000 + 16 + 24 + 8, 1048576u);
    EXPECT_EQ(e.journal.halfInUse(), 1);
    EXPECT_EQ(e.journal.position(), 4194304u + 100048u);
}

TEST(Journal, NoCheckpointFlipInsideATransaction) {
    SimDb db;
    mdb::Engine& e = db.open();
    uint64_t data = uint64_t(db.shape.dataStart()) * 8192;
    std::string payload(1000, 'y');
    e.transactions.beginTransaction();
    try {
        for (;;) e.transactions.journalWrite(payload.data(), payload.size(), data);
    } catch (const mdb::error_transact& x) {
        EXPECT_EQ(x.message(), "Transaction log full");
    }
    // The end entry still has its room.
    EXPECT_GE(e.journal.journalFree(), 8u);
    e.journal.checkpointIfNeeded();
    EXPECT_EQ(e.journal.halfInUse(), 0);
    e.transactions.endTransaction(false);
    e.transactions.beginTransaction();  // now it checkpoints and flips
    EXPECT_EQ(e.journal.halfInUse(), 1);
    e.transactions.journalWrite("ok", 2, data);
    e.transactions.endTransaction(false);
    EXPECT_EQ(bytesAt(e, data, 2), "ok");
    db.close();
    mdb::Engine& again = db.open();
    EXPECT_EQ(bytesAt(again, data, 2), "ok");
    EXPECT_EQ(bytesAt(again, data + 2, 998), payload.substr(2));
}

// An update must leave room for its transaction's end in the same half.
// One whose entry is exactly the free room is refused and changes nothing;
// one 8 bytes smaller is taken, and the end entry behind it fills the half
// up to its redirection reserve.
TEST(Journal, TheLastUpdateOfAHalfLeavesRoomForItsEnd) {
    struct Case {
        const char* label;
        int64_t entryBelowFree;  // the entry's size is the free room less this
        uint32_t padding;        // data bytes short of the entry's size
        bool taken;
    };
    const Case cases[] = {
        {"exactly the free room", 0, 0, false},
        {"the free room once padded", 0, 7, false},
        {"8 bytes smaller", 8, 0, true},
        {"8 bytes smaller once padded", 8, 7, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SimDb db;
        mdb::Engine& e = db.open();
        const uint64_t data = uint64_t(db.shape.dataStart()) * 8192;
        e.file.ensureBlock(db.shape.dataStart() + 12);
        const uint64_t J = e.journal.length();
        e.transactions.beginTransaction();
        // Most of the half in one update, leaving a few kilobytes.
        std::string filler(size_t(e.journal.journalFree() - 4000 - 20 - 8), 'f');
        e.transactions.journalWrite(filler.data(), filler.size(), data);
        const uint64_t room = e.journal.journalFree();
        ASSERT_EQ(room % 8, 0u);
        const uint32_t before = e.journal.position();
        const uint64_t entry = room - uint64_t(c.entryBelowFree);
        std::string last(size_t(entry - kUpdateHeaderSize - c.padding), 'L');
        ASSERT_EQ(updateEntrySize(last.size()), entry);
        const uint64_t at = data + 70000;
        if (c.taken) {
            e.transactions.journalWrite(last.data(), last.size(), at);
            EXPECT_EQ(e.journal.position(), before + entry);
        } else {
            try {
                e.transactions.journalWrite(last.data(), last.size(), at);
                ADD_FAILURE() << "taken";
            } catch (const mdb::error_transact& x) {
                EXPECT_EQ(x.message(), "Transaction log full");
            }
            EXPECT_EQ(e.journal.position(), before);
        }
        e.transactions.endTransaction(false);
        EXPECT_EQ(e.journal.halfInUse(), 0);
        if (c.taken) {
            EXPECT_EQ(e.journal.position(), halfEnd(0, J) - kRedirectSize);
        }
        db.close();
        mdb::Engine& again = db.open();
        EXPECT_EQ(bytesAt(again, data, 16), filler.substr(0, 16));
        EXPECT_EQ(bytesAt(again, at, last.size()), c.taken ? last : std::string(last.size(), '\0'));
    }
}

TEST(Journal, OverlayChecks) {
    uint8_t buf[16] = {};
    mdb::overlayUpdate(buf, 16, 100, reinterpret_cast<const uint8_t*>("abcdef"), 6, 98);
    EXPECT_EQ(std::memcmp(buf, "cdef", 4), 0);
    mdb::overlayUpdate(buf, 16, 100, reinterpret_cast<const uint8_t*>("zz"), 2, 116);  // behind
    EXPECT_EQ(buf[15], 0);
    try {
        mdb::overlayUpdate(buf, 16, 100, reinterpret_cast<const uint8_t*>(""), 0, 104);
        ADD_FAILURE();
    } catch (const mdb::error_internal& x) {
        EXPECT_EQ(x.message(), "Non-positive overlap during local replay");
    }
}

TEST(Journal, AfterAReplayGrowthKeepsTheReplayedBytes) {
    SimDb db;
    mdb::Engine& e = db.open();
    uint32_t block = uint32_t(e.file.length() / 8192) + 2;
    e.file.ensureBlock(block);
    e.transactions.beginTransaction();
    e.transactions.journalWrite("replayed", 8, uint64_t(block) * 8192 + 16);
    e.transactions.endTransaction(false);  // durable in the journal
    db.close();
    // The growth and the apply never reached the disk.
    std::mt19937_64 rng(1);
    db.blockDisk().powerLoss(rng, 0.0, 0.0);
    mdb::Engine& again = db.open();
    EXPECT_EQ(again.file.length(), uint64_t(block) * 8192 + 24);
    again.file.ensureBlock(block);
    EXPECT_EQ(bytesAt(again, uint64_t(block) * 8192 + 16, 8), "replayed");
}

// With blocks smaller than the header's 1024 bytes, what lies behind block 0
// is the journal's own header and first entries, or (with a journal of its
// own) the map and the first data block. A header written through the
// journal carries block 0's bytes only: the rest would put back, when it is
// applied, what those bytes held when the header was read, and the next
// start would then replay an old half over newer blocks or lose marks.
struct SmallBlockCase {
    uint32_t blockSize;
    bool external;
};

class HeaderWrite : public ::testing::TestWithParam<SmallBlockCase> {};

TEST_P(HeaderWrite, KeepsWhatLiesBehindBlockZero) {
    DbShape shape;
    shape.blockSize = GetParam().blockSize;
    shape.external = GetParam().external;
    shape.journalBlocks = 16;
    // The header is read as 1024 bytes.
    shape.fileBlocks = std::max(shape.dataStart() + 2, 1024 / shape.blockSize);
    SimDb db(shape);
    const uint32_t b = shape.blockSize;
    const uint64_t x = uint64_t(shape.dataStart()) * b;
    const uint32_t marked = shape.dataStart() + 1;
    auto commit = [](mdb::Engine& e, const auto& change) {
        e.transactions.beginTransaction();
        change();
        e.transactions.endTransaction(false);
        e.journal.checkpoint();
    };
    {
        mdb::Engine& e = db.open();
        e.file.ensureBlock(marked);
        commit(e, [&] { e.transactions.journalWrite("one", 4, x); });
    }
    db.close();
    {
        mdb::Engine& e = db.open();
        commit(e, [&] {
            e.transactions.journalWrite("two", 4, x);
            e.allocator.setBlockMark(marked, mdb::mark::kUsed);
        });
        commit(e, [&] { e.journalHeader(); });
    }
    db.close();
    mdb::Engine& e = db.open();
    EXPECT_EQ(bytesAt(e, x, 4), std::string("two", 4));
    EXPECT_EQ(e.allocator.blockMark(marked), mdb::mark::kUsed);
    EXPECT_EQ(e.file.headerExtent(), std::min<uint32_t>(b, kHeaderSize));
}

INSTANTIATE_TEST_SUITE_P(Blocks, HeaderWrite,
                         ::testing::Values(SmallBlockCase{256, false}, SmallBlockCase{512, false},
                                           SmallBlockCase{256, true}, SmallBlockCase{512, true},
                                           SmallBlockCase{8192, false}),
                         [](const ::testing::TestParamInfo<SmallBlockCase>& info) {
                             return std::to_string(info.param.blockSize) +
                                    (info.param.external ? "External" : "Internal");
                         });

}  // namespace
}  // namespace mdbtest
