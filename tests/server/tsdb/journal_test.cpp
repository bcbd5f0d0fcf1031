// The journal of the write buffers on a real time-series file: what the
// buffers held at a commit comes back after a crash, and a journal that is
// cut short, damaged, foreign, of another commit or planted as a link or a
// FIFO is read up to its last whole, checked frame and never past it.
#include "server/tsdb/store/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "server/tsdb/store/extraction.h"
#include "server/tsdb/store/series.h"
#include "server/tsdb/store/write_buffers.h"
#include "tests/server/tsdb/tsdb_harness.h"

namespace tsdbtest {
namespace {

using namespace tsdb;

const BufferSettings kDefaults{64, 16, 600, 8};

std::vector<uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

continuous_record_t value(uint32_t ts, float v) {
    continuous_record_t r;
    r.timestart = ts;
    r.duration = 1;
    r.ngood = 1;
    r.min = r.max = r.avg = v;
    return r;
}

// Every record of a series, as text.
template <uint32_t T>
std::vector<std::string> seriesText(Store& store, WriteBuffers& buffers, uint32_t id) {
    std::vector<record_of<T>> records;
    extract_range<T>(store, buffers, records, id, 0, int64_t(1) << 32);
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(record_text(r));
    return out;
}

class JournalTest : public testing::Test {
  protected:
    JournalTest() : files(64) { start(); }

    std::string journalPath() const { return files.store + ".journal"; }

    // The server's order: open, replay, then journal every commit.
    JournalContents start() {
        store = std::make_unique<Store>();
        store->open(files.store);
        buffers = std::make_unique<WriteBuffers>(*store, kDefaults);
        JournalContents found = Journal::read(journalPath(), store->openMark());
        replayed = buffers->replay(found.entries);
        journal = std::make_unique<Journal>(journalPath());
        store->setCommitListener([this] { journal->cut(*buffers, store->commitMark()); });
        buffers->setJournal(journal.get());
        store->commit();
        return found;
    }
    // A crash: nothing is flushed; then the next start.
    JournalContents crashAndStart() {
        journal->flush();
        buffers.reset();
        journal.reset();
        store.reset();
        return start();
    }

    uint32_t series(uint32_t datatype, uint32_t resolution) {
        time_series_layout_t layout;
        layout.data_type = datatype;
        layout.levels.push_back({1000, resolution});
        return allocate_described_ts(*store, layout);
    }

    TsdbFiles files;
    std::unique_ptr<Store> store;
    std::unique_ptr<WriteBuffers> buffers;
    std::unique_ptr<Journal> journal;
    WriteBuffers::Replayed replayed;
};

TEST_F(JournalTest, WhatTheBuffersHeldAtACommitAndWhatArrivedSinceComeBackAfterACrash) {
    const uint32_t plain = series(kContinuous, 1);
    const uint32_t merged = series(kContinuous, 60);
    const uint32_t states = series(kEnum, 1);
    const uint32_t incidents = series(kIncident, 1);
    for (uint32_t i = 0; i < 5; ++i) {
        buffers->buffer_insert<kContinuous>(plain, value(1000 + i, float(i)));
        buffers->buffer_insert<kContinuous>(merged, value(1000 + 10 * i, float(i)));
        enum_record_t e;
        e.timestart = 1000 + i;
        e.duration = 1;
        e.ngood = 1;
        e.mask = 1u << i;
        buffers->buffer_insert<kEnum>(states, e);
        incident_record_t n;
        n.timestart = 1000 + 2 * i;
        n.duration = 2;
        n.severity = i;
        n.text = "incident " + std::to_string(i);
        buffers->buffer_insert<kIncident>(incidents, n);
    }
    store->commit();
    // After the commit: appended, not cut.
    buffers->buffer_insert<kContinuous>(plain, value(2000, 7));
    buffers->buffer_insert<kContinuous>(merged, value(1050, 9));
    const auto plainBefore = seriesText<kContinuous>(*store, *buffers, plain);
    const auto mergedBefore = seriesText<kContinuous>(*store, *buffers, merged);
    const auto statesBefore = seriesText<kEnum>(*store, *buffers, states);
    const auto incidentsBefore = seriesText<kIncident>(*store, *buffers, incidents);
    const std::string newestBefore = record_text(buffers->buffer_newest<kContinuous>(merged));
    ASSERT_EQ(plainBefore.size(), 6u);

    const JournalContents found = crashAndStart();
    EXPECT_TRUE(found.found);
    EXPECT_EQ(found.refusal, "");
    EXPECT_FALSE(found.closedCleanly);
    EXPECT_EQ(found.tornAt, 0u);
    EXPECT_EQ(replayed.skipped, 0u);
    EXPECT_GT(replayed.records, 20u);
    EXPECT_EQ(seriesText<kContinuous>(*store, *buffers, plain), plainBefore);
    EXPECT_EQ(seriesText<kContinuous>(*store, *buffers, merged), mergedBefore);
    EXPECT_EQ(seriesText<kEnum>(*store, *buffers, states), statesBefore);
    EXPECT_EQ(seriesText<kIncident>(*store, *buffers, incidents), incidentsBefore);
    EXPECT_EQ(record_text(buffers->buffer_newest<kContinuous>(merged)), newestBefore);

    // The start's own cut journals them again: a second crash keeps them.
    crashAndStart();
    EXPECT_EQ(seriesText<kContinuous>(*store, *buffers, plain), plainBefore);
    EXPECT_EQ(seriesText<kIncident>(*store, *buffers, incidents), incidentsBefore);
}

TEST_F(JournalTest, RecordsWrittenOutBeforeTheCrashAreNeitherLostNorDoubled) {
    const uint32_t id = series(kContinuous, 1);
    // write_min 16: every sixteenth record sends the ring to the file.
    for (uint32_t i = 0; i < 40; ++i) buffers->buffer_insert<kContinuous>(id, value(100 + i, 1));
    store->commit();
    for (uint32_t i = 40; i < 70; ++i) buffers->buffer_insert<kContinuous>(id, value(100 + i, 1));
    const auto before = seriesText<kContinuous>(*store, *buffers, id);
    ASSERT_EQ(before.size(), 70u);
    crashAndStart();
    EXPECT_EQ(seriesText<kContinuous>(*store, *buffers, id), before);
}

TEST_F(JournalTest, AJournalOfAnOlderCommitThanTheFilesIsNotReplayed) {
    const uint32_t id = series(kContinuous, 1);
    const uint32_t kept = series(kContinuous, 1);
    buffers->buffer_insert<kContinuous>(id, value(100, 1));
    buffers->buffer_insert<kContinuous>(kept, value(100, 1));
    store->commit();
    // Deleted without the commit reaching the journal: the file still has
    // it after the crash, the journal's snapshot too.
    store->setCommitListener(nullptr);
    deallocate_ts(*store, *buffers, id);
    store->commit();
    const JournalContents found = crashAndStart();
    EXPECT_EQ(found.refusal, "it was written before the file's last commit");
    EXPECT_EQ(replayed.records, 0u);
    EXPECT_FALSE(check_id_allocated(*store, id));
}

// Many records, so that the journal has several frames.
class FramedJournal : public JournalTest {
  protected:
    void SetUp() override {
        for (uint32_t s = 0; s < 40; ++s) ids.push_back(series(kContinuous, 1));
        for (uint32_t i = 0; i < 15; ++i)
            for (uint32_t id : ids) buffers->buffer_insert<kContinuous>(id, value(100 + i, 1));
        store->commit();
        // Arrivals after the snapshot, written in frames of their own.
        for (uint32_t i = 15; i < 15 + 5000; ++i)
            buffers->buffer_insert<kContinuous>(ids[i % ids.size()], value(100 + i, 2));
        journal->flush();
        whole = fileBytes(journalPath());
        const JournalContents all = Journal::read(journalPath(), store->commitMark());
        ASSERT_EQ(all.refusal, "");
        ASSERT_EQ(all.tornAt, 0u);
        entries = all.entries.size();
        ASSERT_GT(whole.size(), 2 * journal_format::kFrameTarget);
        mark = store->commitMark();
    }

    // The entries read from these bytes are the first n of the whole
    // journal's, and n.
    size_t prefixRead(const std::vector<uint8_t>& bytes, JournalContents& got) {
        const std::string copy = files.dir + "/copy.journal";
        writeBytes(copy, bytes);
        got = Journal::read(copy, mark);
        const JournalContents all = Journal::read(journalPath(), mark);
        EXPECT_LE(got.entries.size(), all.entries.size());
        for (size_t i = 0; i < got.entries.size() && i < all.entries.size(); ++i) {
            EXPECT_EQ(got.entries[i].checkId, all.entries[i].checkId) << i;
            EXPECT_EQ(record_text(std::get<continuous_record_t>(got.entries[i].record)),
                      record_text(std::get<continuous_record_t>(all.entries[i].record)))
                << i;
        }
        return got.entries.size();
    }

    std::vector<uint32_t> ids;
    std::vector<uint8_t> whole;
    size_t entries = 0;
    uint64_t mark = 0;
};

TEST_F(FramedJournal, ACutShortJournalIsReadUpToItsLastWholeFrame) {
    // The frame ends, walked from the header.
    std::vector<size_t> ends;
    for (size_t at = journal_format::kHeaderSize; at < whole.size();) {
        at += journal_format::kFrameHead +
              format::get32(whole.data() + at + journal_format::kFrameLengthAt);
        ends.push_back(at);
    }
    ASSERT_GE(ends.size(), 3u);
    ASSERT_EQ(ends.back(), whole.size());
    struct Cut {
        const char* label;
        size_t length;
        bool refused;
        size_t framesWhole;
    };
    const std::vector<Cut> cuts = {
        {"empty", 0, true, 0},
        {"inside the header", 20, true, 0},
        {"the header alone", journal_format::kHeaderSize, false, 0},
        {"inside a frame's head", journal_format::kHeaderSize + 5, false, 0},
        {"inside the first frame", ends[0] - 1, false, 0},
        {"at the first frame's end", ends[0], false, 1},
        {"just past it", ends[0] + 1, false, 1},
        {"inside the last frame", whole.size() - 3, false, ends.size() - 1},
    };
    for (const Cut& c : cuts) {
        SCOPED_TRACE(c.label);
        JournalContents got;
        const size_t n =
            prefixRead(std::vector<uint8_t>(whole.begin(), whole.begin() + c.length), got);
        EXPECT_EQ(!got.refusal.empty(), c.refused);
        if (c.refused) continue;
        const size_t wholeEnd =
            c.framesWhole == 0 ? journal_format::kHeaderSize : ends[c.framesWhole - 1];
        EXPECT_EQ(got.tornAt, c.length == wholeEnd ? 0u : wholeEnd);
        // The entries of the whole frames, no more.
        JournalContents upTo;
        const size_t expected =
            prefixRead(std::vector<uint8_t>(whole.begin(), whole.begin() + wholeEnd), upTo);
        EXPECT_EQ(n, expected);
        EXPECT_LT(n, entries);
    }
}

TEST_F(FramedJournal, ADamagedByteEndsTheReadAtTheFrameBeforeIt) {
    const size_t firstEnd =
        journal_format::kHeaderSize + journal_format::kFrameHead +
        format::get32(whole.data() + journal_format::kHeaderSize + journal_format::kFrameLengthAt);
    struct Damage {
        const char* label;
        size_t at;
        bool refused;
        uint64_t tornAt;
    };
    const std::vector<Damage> damages = {
        {"the magic", 0, true, 0},
        {"the commit mark", journal_format::kMarkAt + 7, true, 0},
        {"the flags", journal_format::kFlagsAt + 3, true, 0},
        {"the first frame's length", journal_format::kHeaderSize + 3, false,
         journal_format::kHeaderSize},
        {"the first frame's payload", journal_format::kHeaderSize + 40, false,
         journal_format::kHeaderSize},
        {"the second frame's checksum", firstEnd + journal_format::kFrameCrcAt, false, firstEnd},
        {"the last byte", whole.size() - 1, false, 0},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.label);
        std::vector<uint8_t> bytes = whole;
        bytes[d.at] ^= 0x5a;
        JournalContents got;
        const size_t n = prefixRead(bytes, got);
        EXPECT_EQ(!got.refusal.empty(), d.refused);
        if (d.refused) continue;
        if (d.tornAt != 0) {
            EXPECT_EQ(got.tornAt, d.tornAt);
        }
        EXPECT_NE(got.tornAt, 0u);
        EXPECT_LT(n, entries);
    }
}

TEST_F(JournalTest, AForeignFileIsNotReplayedAndIsReplacedAtTheNextCut) {
    const uint32_t id = series(kContinuous, 1);
    buffers->buffer_insert<kContinuous>(id, value(100, 1));
    store->commit();
    struct Foreign {
        const char* label;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> tsdbFile = fileBytes(files.store);
    tsdbFile.resize(4096);
    const std::vector<Foreign> foreign = {
        {"text", std::vector<uint8_t>(100, 'x')},
        {"the time-series file's head", tsdbFile},
        {"a journal of another version",
         [&] {
             std::vector<uint8_t> b = fileBytes(journalPath());
             format::put32(b.data() + journal_format::kVersionAt, 2);
             format::put32(b.data() + journal_format::kHeaderCrcAt,
                           security::crc32(b.data(), journal_format::kHeaderCrcAt));
             return b;
         }()},
    };
    for (const Foreign& f : foreign) {
        SCOPED_TRACE(f.label);
        journal->flush();
        buffers.reset();
        journal.reset();
        store.reset();
        writeBytes(journalPath(), f.bytes);
        const JournalContents found = start();
        EXPECT_EQ(found.refusal, "it is not a journal of the time-series store");
        EXPECT_EQ(found.entries.size(), 0u);
        EXPECT_EQ(replayed.records, 0u);
        // The start's cut made a journal of its own.
        EXPECT_EQ(Journal::read(journalPath(), store->commitMark()).refusal, "");
    }
}

TEST_F(JournalTest, APlantedLinkOrFifoIsNeitherFollowedNorWaitedOn) {
    const uint32_t id = series(kContinuous, 1);
    buffers->buffer_insert<kContinuous>(id, value(100, 1));
    store->commit();
    const std::string target = files.dir + "/elsewhere";
    const std::vector<uint8_t> journalBytes = fileBytes(journalPath());
    struct Plant {
        const char* label;
        std::string at;
        bool fifo;
        std::string refusal;  // of the read at the next start
    };
    const std::vector<Plant> plants = {
        {"a link at the journal", journalPath(), false, "it is a symbolic link"},
        {"a FIFO at the journal", journalPath(), true, "it is not a regular file"},
        {"a link at the new journal's name", journalPath() + ".next", false, ""},
        {"a FIFO at the new journal's name", journalPath() + ".next", true, ""},
    };
    for (const Plant& p : plants) {
        SCOPED_TRACE(p.label);
        journal->flush();
        buffers.reset();
        journal.reset();
        store.reset();
        // The target holds a good journal: a reader that followed the link
        // would take it.
        writeBytes(target, journalBytes);
        std::filesystem::remove(p.at);
        if (p.fifo) {
            ASSERT_EQ(::mkfifo(p.at.c_str(), 0600), 0);
        } else {
            std::filesystem::create_symlink(target, p.at);
        }
        const JournalContents found = start();
        EXPECT_EQ(found.refusal, p.refusal);
        // The cut replaced what lay there, and wrote nothing through it.
        EXPECT_TRUE(
            std::filesystem::is_regular_file(std::filesystem::symlink_status(journalPath())));
        EXPECT_FALSE(
            std::filesystem::exists(std::filesystem::symlink_status(journalPath() + ".next")));
        EXPECT_EQ(fileBytes(target), journalBytes);
        std::filesystem::remove(target);
    }
    // The last start's journal is whole again.
    EXPECT_EQ(Journal::read(journalPath(), store->commitMark()).refusal, "");
}

TEST_F(JournalTest, AStoreClosedCleanlyIsToldFromOneThatWasNot) {
    const uint32_t id = series(kContinuous, 1);
    buffers->buffer_insert<kContinuous>(id, value(100, 1));
    store->commit();
    EXPECT_FALSE(Journal::read(journalPath(), store->commitMark()).closedCleanly);
    buffers->buffer_flush_all();
    store->commit();
    journal->markClean();
    const JournalContents clean = Journal::read(journalPath(), store->commitMark());
    EXPECT_TRUE(clean.closedCleanly);
    EXPECT_EQ(clean.entries.size(), 0u);
    // The next start's cut says it is open again.
    crashAndStart();
    EXPECT_FALSE(Journal::read(journalPath(), store->commitMark()).closedCleanly);
}

}  // namespace
}  // namespace tsdbtest
