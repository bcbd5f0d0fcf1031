// The journal of the write buffers on a real time-series file: what the
// buffers held at a commit comes back after a crash, and a journal that is
// cut short, damaged, foreign, of another commit or planted as a link or a
// FIFO is read up to its last whole, checked frame and never past it.
#include "server/tsdb/store/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "common/logging.h"
#include "server/tsdb/journal_fallback.h"
#include "server/tsdb/requests.h"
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

// The lines the program logs while it lives.
struct LoggedLines : logging::ParentLog {
    LoggedLines() { logging::setParentLog(this); }
    ~LoggedLines() override {
        if (logging::parentLog() == this) logging::setParentLog(nullptr);
    }
    void logToParent(const std::string& text, int32_t) override { lines.push_back(text); }
    bool any(const std::string& part) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    std::vector<std::string> lines;
};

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

// A commit that the process does not outlive, ended at either side of the
// write of block 0: once the new journal is written and flushed, or once
// block 0 is durable and before the new journal replaces the old one.
struct Death {};
// The ways a journal is taken away under the running server.
enum class TakenAway { removed, directory, link };
const std::vector<std::pair<const char*, TakenAway>> kTakenAway = {
    {"removed", TakenAway::removed},
    {"replaced by a directory", TakenAway::directory},
    {"replaced by a link", TakenAway::link},
};

enum class DiesAt { beforeBlockZero, beforeRename };

class JournalTest : public testing::Test {
  protected:
    // floor: the journal's rewrite floor (0: a commit writes it whole once
    // the appends since reach the whole snapshot's size).
    explicit JournalTest(uint64_t floor = journal_format::kRewriteFloor) : files(64), floor(floor) {
        start();
    }

    std::string journalPath() const { return files.store + ".journal"; }

    // The server's order: open, refused without a write for a journal
    // that the start cannot go on with (its commit carries the journal
    // along), replay, then journal every commit.
    JournalContents start() {
        store = std::make_unique<Store>();
        journal = std::make_unique<Journal>(journalPath(), floor);
        if (releaseInPlace) journal->setReplacedRelease([](int fd) { ::close(fd); });
        std::optional<uint64_t> journalMark;
        uint64_t carriedTo = 0;
        store->setCommitListener({[&](uint64_t mark) {
                                      journal->carry(journalMark.value_or(store->openMark()), mark);
                                      carriedTo = mark;
                                      if (dieAtOpen == DiesAt::beforeBlockZero) throw Death{};
                                  },
                                  [&] {
                                      if (dieAtOpen == DiesAt::beforeRename) throw Death{};
                                      journal->commit();
                                      journalMark = carriedTo;
                                  },
                                  {},
                                  {}});
        store->openUnchanged(files.store);
        if (const std::string refusal = Journal::startRefusal(journalPath(), store->openMark());
            !refusal.empty())
            throw error_consistency(refusal);
        store->finishOpen();
        buffers = std::make_unique<WriteBuffers>(*store, kDefaults);
        JournalContents found =
            Journal::load(journalPath(), journalMark.value_or(store->openMark()));
        replayed = buffers->replay(found.entries);
        store->setCommitListener({[this](uint64_t mark) { journal->prepare(*buffers, mark); },
                                  [this] { journal->commit(); },
                                  {},
                                  {}});
        buffers->setJournal(journal.get());
        store->commit();
        return found;
    }
    // The store and its journal moved onto a file system of their own, of
    // a megabyte more than the store, at <dir>/small; small is left
    // unmounted where none can be made.
    void moveOntoASmallFileSystem(std::optional<SmallFileSystem>& small) {
        const std::string mount = files.dir + "/small";
        std::filesystem::create_directory(mount);
        buffers.reset();
        journal.reset();
        store.reset();
        small.emplace(mount, std::filesystem::file_size(files.store) + (1u << 20));
        if (small->mounted()) {
            const std::string moved = mount + "/tsdb.db";
            std::filesystem::copy_file(files.store, moved);
            std::filesystem::copy_file(journalPath(), moved + ".journal");
            files.store = moved;
        }
        start();
    }
    // A commit's end that, once dies is set, is a kill right after its
    // block 0 (seen() told first).
    static std::function<void()> killedAfterBlockZero(std::function<void()> after, const bool& dies,
                                                      std::function<void()> seen = {}) {
        return [after = std::move(after), &dies, seen = std::move(seen)] {
            if (dies) {
                if (seen) seen();
                throw Death{};
            }
            after();
        };
    }
    // The journal removed, or a directory or a link to target (a file of
    // one byte) put in its place.
    void takeAwayJournal(TakenAway way, const std::string& target) {
        std::filesystem::remove(journalPath());
        if (way == TakenAway::directory) std::filesystem::create_directory(journalPath());
        if (way == TakenAway::link) {
            writeBytes(target, {'x'});
            std::filesystem::create_symlink(target, journalPath());
        }
    }
    // What takeAwayJournal put there gone, and a start on a journal of its
    // own again.
    void putJournalBack(const std::string& target) {
        std::filesystem::remove_all(journalPath());
        std::filesystem::remove(target);
        crashAndStart();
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

    // Where the next start's own commit ends the process; none: nowhere.
    std::optional<DiesAt> dieAtOpen;
    // Whether the journals that commits replace are freed before the
    // commit returns rather than on a thread of their own, so that the
    // room they leave is there when the test goes on.
    bool releaseInPlace = false;
    TsdbFiles files;
    uint64_t floor;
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

// The front end's check-in of 50 series in one PUT_DATA is answered only
// once every one of its records is in the journal's file (a kill right
// after the answer loses none), and after a crash each series reads back
// its record.
TEST_F(JournalTest, ACheckinOfFiftySeriesIsAnsweredOnlyOnceAllOfItIsJournaled) {
    constexpr uint32_t kSeries = 50;
    constexpr int32_t kSerial = 31;
    constexpr uint32_t kTime = 100000;
    // Continuous, enumeration and incident series in turn.
    const auto dataTypeOf = [](uint32_t k) { return int32_t(k % 3 == 0 ? 5 : k % 3 == 1 ? 3 : 4); };
    std::vector<uint32_t> ids;
    for (uint32_t k = 0; k < kSeries; ++k) {
        const int32_t d = dataTypeOf(k);
        ids.push_back(series(d == 5 ? kContinuous : d == 3 ? kEnum : kIncident, 1));
    }
    store->commit();
    queues::event_of<queues::PUT_DATA> put(4, kSerial);
    put.payload.orig_requester = {-1};
    put.payload.operation = PUT_AppendSeries;
    for (uint32_t k = 0; k < kSeries; ++k) {
        put_series_t one;
        one.handle = ids[k];
        one.data_type = dataTypeOf(k);
        if (one.data_type == 5) {
            auto v = std::make_unique<data_interval_continuous_t>();
            v->start = v->end = kTime;
            v->min = v->avg = v->max = float(k);
            v->ngood = 1;
            one.data.emplace_back(std::move(v));
        } else if (one.data_type == 3) {
            auto v = std::make_unique<data_interval_enum_t>();
            v->start = v->end = kTime;
            v->mask = 1u << (k % 32);
            v->ngood = 1;
            one.data.emplace_back(std::move(v));
        } else {
            auto v = std::make_unique<data_interval_incident_t>();
            v->itime = kTime;
            v->sev = 2;
            v->msg = "line " + std::to_string(k);
            one.data.emplace_back(std::move(v));
        }
        put.payload.series.push_back(std::move(one));
    }
    RequestContext c{*store, *buffers};
    std::vector<uint32_t> journaledAtAnswer;
    int answers = 0;
    ev_put_data(c, put, [&](const queues::event& a) {
        ASSERT_EQ(a.type, queues::RETURN_PUT_DATA_ALLOC);
        ASSERT_EQ(a.dest, 4);
        ASSERT_EQ(a.inresponse, kSerial);
        ++answers;
        const JournalContents now = Journal::load(journalPath(), store->commitMark());
        ASSERT_EQ(now.refusal, "");
        for (const JournalEntry& e : now.entries)
            if (e.kind == journal_format::kArrived) journaledAtAnswer.push_back(e.checkId);
    });
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(journaledAtAnswer, ids);

    crashAndStart();
    EXPECT_EQ(replayed.skipped, 0u);
    for (uint32_t k = 0; k < kSeries; ++k) {
        SCOPED_TRACE("series " + std::to_string(k));
        const int32_t d = dataTypeOf(k);
        std::vector<std::string> got = d == 5   ? seriesText<kContinuous>(*store, *buffers, ids[k])
                                       : d == 3 ? seriesText<kEnum>(*store, *buffers, ids[k])
                                                : seriesText<kIncident>(*store, *buffers, ids[k]);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_NE(got[0].find("(timestart 100000)"), std::string::npos) << got[0];
    }
}

// The front end's append of a check-in's series with a serial, n values of
// one series from timestart first on.
queues::event_of<queues::PUT_DATA> checkin(int32_t serial, uint32_t id, int n, int64_t first) {
    queues::event_of<queues::PUT_DATA> put(4, serial);
    put.payload.orig_requester = {-1};
    put.payload.operation = PUT_AppendSeries;
    put_series_t one;
    one.handle = id;
    one.data_type = 5;
    for (int k = 0; k < n; ++k) {
        auto v = std::make_unique<data_interval_continuous_t>();
        v->start = v->end = first + k;
        v->min = v->avg = v->max = 4;
        v->ngood = 1;
        one.data.emplace_back(std::move(v));
    }
    put.payload.series.push_back(std::move(one));
    return put;
}

// Whether ev_put_data answered the check-in of serial as received.
bool answeredAsReceived(RequestContext& c, const queues::event_of<queues::PUT_DATA>& put) {
    bool answered = false;
    ev_put_data(c, put, [&](const queues::event& a) {
        if (a.type == queues::RETURN_PUT_DATA_ALLOC && a.inresponse == put.inresponse)
            answered = true;
    });
    return answered;
}

// A check-in that the journal cannot take must not be answered as received
// unless its records are kept some other way: the front end tells the
// agent, which drops them, and a kill right after the answer would lose
// them for good. On a full disk the file, allocated in full, still takes
// them with a commit before the answer.
TEST_F(JournalTest, ACheckinAnsweredOnAFullDiskOutlivesAKillRightAfterTheAnswer) {
    // A journal replaced before the disk is filled and freed after it would
    // make room for the check-in's records, and the journal would take them.
    releaseInPlace = true;
    std::optional<SmallFileSystem> small;
    moveOntoASmallFileSystem(small);
    if (!small->mounted()) GTEST_SKIP() << "no file system of the test's own can be made";
    const uint32_t id = series(kContinuous, 1);
    store->commit();
    const std::string filler = files.dir + "/small/filler";
    ASSERT_GT(SmallFileSystem::fill(filler), 0u);

    // More than the page the journal's end may still have room in.
    constexpr int kValues = 300;
    RequestContext c{*store, *buffers};
    LoggedLines logged;
    EXPECT_TRUE(answeredAsReceived(c, checkin(32, id, kValues, 100000)));
    logging::setParentLog(nullptr);
    // The journal could not take the check-in: the answer rests on the
    // commit that put the records into the file.
    EXPECT_TRUE(logged.any("cannot write it: No space left on device"));

    std::filesystem::remove(filler);
    crashAndStart();
    EXPECT_EQ(seriesText<kContinuous>(*store, *buffers, id).size(), size_t(kValues))
        << "answered as received, and lost by the kill after the answer";
}

// A journal that the disk fails inside a commit, after the commit has
// begun with it working, must not let block 0 go under the new mark with
// the buffers only in memory: the old journal no longer matches the file,
// so a kill right after block 0 would lose every buffered value. The
// commit writes the rings into the file first.
TEST_F(JournalTest, AJournalThatFailsInsideACommitLeavesTheBuffersInTheFileBeforeBlockZero) {
    std::optional<SmallFileSystem> small;
    moveOntoASmallFileSystem(small);
    if (!small->mounted()) GTEST_SKIP() << "no file system of the test's own can be made";
    JournalFallback fallback(*journal, *buffers);
    Store::CommitListener hooks = fallback.listener();
    bool dies = false;
    hooks.after = killedAfterBlockZero(hooks.after, dies);
    store->setCommitListener(hooks);
    const uint32_t id = series(kContinuous, 1);
    store->commit();
    const std::string filler = files.dir + "/small/filler";
    ASSERT_GT(SmallFileSystem::fill(filler), 0u);

    // More than the page the journal's end may still have room in, and
    // less than a frame: nothing reaches the journal's file before the
    // commit.
    constexpr int kValues = 300;
    for (int i = 0; i < kValues; ++i)
        buffers->buffer_insert<kContinuous>(id, value(100000 + 60 * uint32_t(i), float(i)));
    ASSERT_FALSE(journal->failed());
    dies = true;
    EXPECT_THROW(store->commit(), Death);
    EXPECT_TRUE(journal->failed());

    std::filesystem::remove(filler);
    crashAndStart();
    EXPECT_EQ(seriesText<kContinuous>(*store, *buffers, id).size(), size_t(kValues))
        << "block 0 went under a mark that no journal on disk carries, the buffers in memory";
}

// The rings written into the file while the journal cannot be written,
// when that writing cannot go on without a commit (a first level full up to
// its committed head): the commit made inside the writing comes once every
// other ring is in the file, so that a kill right after its block 0 loses
// none of them. Whether the journal failed inside the commit or before it.
// (What the full level's own series holds past that commit is in memory
// alone until the writing's own commit.)
TEST_F(JournalTest, OtherBuffersOutliveAKillAtACommitThatAFullLevelNeedsInTheirWriting) {
    std::optional<SmallFileSystem> small;
    moveOntoASmallFileSystem(small);
    if (!small->mounted()) GTEST_SKIP() << "no file system of the test's own can be made";
    const std::string filler = files.dir + "/small/filler";
    for (const bool failsBefore : {false, true}) {
        SCOPED_TRACE(failsBefore ? "the journal failed before the commit"
                                 : "the journal fails inside the commit");
        JournalFallback fallback(*journal, *buffers);
        Store::CommitListener hooks = fallback.listener();
        bool dies = false;
        int writing = 0;
        bool diedWriting = false;
        hooks.starting = [&, starting = hooks.starting] {
            ++writing;
            try {
                starting();
            } catch (...) {
                --writing;
                throw;
            }
            --writing;
        };
        hooks.after = killedAfterBlockZero(hooks.after, dies, [&] { diedWriting = writing > 0; });
        store->setCommitListener(hooks);
        // A first level of a few records ahead of a large one: once the
        // first is full up to its committed head, a record takes a commit.
        time_series_layout_t layout;
        layout.data_type = kContinuous;
        layout.levels.push_back({20, 1});
        layout.levels.push_back({1000, 1});
        const uint32_t id = allocate_described_ts(*store, layout);
        store->commit();
        const auto buffered = [&] {
            std::vector<continuous_record_t> in;
            buffers->buffer_append_range<kContinuous>(id, 0, int64_t(1) << 32, in);
            return in.size();
        };
        // More in the ring than its size threshold: the first level
        // refuses them until the next commit.
        for (uint32_t i = 0; buffered() <= kDefaults.write_min + 2 && i < 200; ++i)
            buffers->buffer_insert<kContinuous>(id, value(100000 + 60 * i, float(i)));
        ASSERT_GT(buffered(), size_t(kDefaults.write_min));
        ASSERT_LT(buffered(), size_t(kDefaults.entries));
        // They are on disk, as before a check-in's answer.
        journal->flush();
        ASSERT_FALSE(journal->failed());
        // More than the page the journal's end may still have room in.
        const uint32_t bulk = series(kContinuous, 1);
        for (uint32_t i = 0; i < 300; ++i)
            buffers->buffer_insert<kContinuous>(bulk, value(100000 + 60 * i, float(i)));
        const auto before = seriesText<kContinuous>(*store, *buffers, bulk);
        ASSERT_GT(SmallFileSystem::fill(filler), 0u);
        ASSERT_FALSE(journal->failed());
        if (failsBefore) {
            journal->flush();
            ASSERT_TRUE(journal->failed());
        }
        dies = true;
        EXPECT_THROW(store->commit(), Death);
        EXPECT_TRUE(journal->failed());
        // The kill came at the block 0 of the commit inside the writing.
        EXPECT_TRUE(diedWriting);

        std::filesystem::remove(filler);
        crashAndStart();
        const auto after = seriesText<kContinuous>(*store, *buffers, bulk);
        EXPECT_EQ(after.size(), before.size())
            << "the commit of the full level went before the other rings were in the file";
        EXPECT_EQ(after, before);
    }
}

// When neither the journal nor the file can take a check-in (no file may
// grow past the journal's size), it is not answered: the agent keeps its
// values and sends them again. Once the journal can be written, check-ins
// are answered again.
TEST_F(JournalTest, ACheckinThatNeitherTheJournalNorTheFileCanTakeIsNotAnswered) {
    const uint32_t id = series(kContinuous, 1);
    store->commit();
    struct stat before {};
    ASSERT_EQ(::stat(journalPath().c_str(), &before), 0);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit capped = old;
    capped.rlim_cur = rlim_t(before.st_size);
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
    RequestContext c{*store, *buffers};
    const bool answered = answeredAsReceived(c, checkin(32, id, 1, 100000));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(answered);
    EXPECT_TRUE(c.checkinsWithheld);
    // The journal's file took nothing of it.
    struct stat after {};
    ASSERT_EQ(::stat(journalPath().c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);

    // The limit lifted, the next commit makes the journal anew, and the
    // agent's next check-in is answered.
    store->commit();
    EXPECT_FALSE(journal->failed());
    EXPECT_TRUE(answeredAsReceived(c, checkin(33, id, 1, 100060)));
    EXPECT_FALSE(c.checkinsWithheld);
    crashAndStart();
    EXPECT_GE(seriesText<kContinuous>(*store, *buffers, id).size(), 1u);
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
    store->setCommitListener({});
    deallocate_ts(*store, *buffers, id);
    store->commit();
    const JournalContents found = crashAndStart();
    EXPECT_EQ(found.refusal, "it was written before the file's last commit");
    EXPECT_EQ(replayed.records, 0u);
    EXPECT_FALSE(check_id_allocated(*store, id));
}

// 1048576 as 1,048,576.
std::string grouped(uint64_t n) {
    std::string digits = std::to_string(n);
    for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

// Where each frame of a journal's bytes begins, walked from the header.
std::vector<size_t> frameStarts(const std::vector<uint8_t>& bytes) {
    std::vector<size_t> starts;
    for (size_t at = journal_format::kHeaderSize; at + journal_format::kFrameHead <= bytes.size();
         at += journal_format::kFrameHead +
               format::get32(bytes.data() + at + journal_format::kFrameLengthAt))
        starts.push_back(at);
    return starts;
}

// A journal damaged before the entry that carries the file's mark holds
// nothing the start can take: what was read is of older commits, which the
// file has gone past, and the file's own mark and what came after it lie
// in what was not read. The damage is named (where, after how many frames,
// how much was not read, and that what came after the last commit is lost)
// and nothing of it is put back, however far the frames before it go.
TEST_F(JournalTest, AJournalDamagedBeforeTheFilesMarkIsNamedAndNothingOlderIsPutBack) {
    const uint32_t id = series(kContinuous, 1);
    store->commit();
    // Arrivals in frames of their own, as the server's flush each second
    // writes them, then the file's last commit and the values after it.
    for (uint32_t i = 0; i < 300; ++i) {
        buffers->buffer_insert<kContinuous>(id, value(1000 + i, float(i)));
        if (i % 10 == 9) journal->flush();
    }
    store->commit();
    journal->flush();
    const uint64_t markEnd = std::filesystem::file_size(journalPath());
    for (uint32_t i = 300; i < 330; ++i) {
        buffers->buffer_insert<kContinuous>(id, value(1000 + i, float(i)));
        journal->flush();
    }
    journal->flush();
    buffers.reset();
    journal.reset();
    store.reset();
    const std::vector<uint8_t> whole = fileBytes(journalPath());
    ASSERT_GT(markEnd, whole.size() / 2);
    const std::vector<size_t> starts = frameStarts(whole);
    // The frame a place lies in, and how many lie wholly before it.
    const auto frameOf = [&](size_t place) {
        size_t k = 0;
        while (k + 1 < starts.size() && starts[k + 1] <= place) ++k;
        return k;
    };
    const auto text = [&](const char* how, size_t frame, size_t size) {
        return std::string("it is ") + how + " at byte " + grouped(starts[frame]) + " after " +
               grouped(frame) + " whole frames: the " + grouped(size - starts[frame]) +
               " bytes from there were not read; whatever it held after the file's last commit "
               "is lost with them";
    };
    const size_t third = whole.size() / 3;
    const size_t half = whole.size() / 2;
    const size_t lengthAt = starts[frameOf(third) + 1];
    ASSERT_NE(starts[frameOf(half)], half);
    struct Damage {
        const char* label;
        std::function<void(std::vector<uint8_t>&)> apply;
        std::string refusal;
    };
    const Damage damages[] = {
        {"a byte flipped at a third", [&](std::vector<uint8_t>& b) { b[third] ^= 0x10; },
         text("damaged", frameOf(third), whole.size())},
        {"cut to half", [&](std::vector<uint8_t>& b) { b.resize(half); },
         text("cut short", frameOf(half), half)},
        {"a frame length of 0x7FFFFFFF",
         [&](std::vector<uint8_t>& b) {
             format::put32(b.data() + lengthAt + journal_format::kFrameLengthAt, 0x7FFFFFFF);
         },
         text("damaged", frameOf(lengthAt), whole.size())},
    };
    const std::string kept = files.dir + "/kept.tsdb";
    std::filesystem::copy_file(files.store, kept);
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.label);
        std::filesystem::remove(files.store);
        std::filesystem::copy_file(kept, files.store);
        std::vector<uint8_t> bytes = whole;
        d.apply(bytes);
        writeBytes(journalPath(), bytes);
        // What the file alone holds at its last commit.
        std::vector<std::string> inFile;
        {
            Store alone;
            alone.openReadOnly(files.store);
            WriteBuffers none(alone, kDefaults);
            inFile = seriesText<kContinuous>(alone, none, id);
        }
        ASSERT_LT(inFile.size(), 330u);
        const JournalContents found = start();
        EXPECT_EQ(found.refusal, d.refusal);
        EXPECT_EQ(found.entries.size(), 0u);
        EXPECT_EQ(replayed.records, 0u);
        EXPECT_EQ(seriesText<kContinuous>(*store, *buffers, id), inFile);
        buffers.reset();
        journal.reset();
        store.reset();
    }
}

// A journal of another version that was not closed cleanly may hold values
// that only the release that wrote it can put back: the start is refused,
// naming it and the way out, before anything is written, and the journal
// and the file stay as they were. One closed cleanly holds none, and the
// start's cut replaces it (AForeignFileOrAnotherVersion...).
TEST_F(JournalTest, AJournalOfAnotherVersionNotClosedCleanlyRefusesTheStartUnwritten) {
    const uint32_t id = series(kContinuous, 1);
    buffers->buffer_insert<kContinuous>(id, value(100, 1));
    store->commit();
    buffers->buffer_insert<kContinuous>(id, value(101, 1));
    journal->flush();
    buffers.reset();
    journal.reset();
    store.reset();
    const uint32_t other = journal_format::kVersion + 1;
    const auto ofVersion = [&](std::vector<uint8_t> b) {
        format::put32(b.data() + journal_format::kVersionAt, other);
        format::put32(b.data() + journal_format::kHeaderCrcAt,
                      security::crc32(b.data(), journal_format::kHeaderCrcAt));
        return b;
    };
    const std::vector<uint8_t> journalBytes = fileBytes(journalPath());
    const std::string next = journalPath() + ".next";
    struct Place {
        const char* label;
        std::string at;  // where the journal of the other version lies
    };
    // At the journal's name; or as ".next" beside a journal of an older
    // commit, which a start takes when it carries the file's mark.
    const Place places[] = {{"the journal", journalPath()}, {"the new journal", next}};
    for (const Place& p : places) {
        SCOPED_TRACE(p.label);
        std::filesystem::remove(next);
        writeBytes(journalPath(), journalBytes);
        if (p.at == next) {
            std::vector<uint8_t> older = journalBytes;
            format::put64(older.data() + journal_format::kMarkAt, 1);
            format::put32(older.data() + journal_format::kHeaderCrcAt,
                          security::crc32(older.data(), journal_format::kHeaderCrcAt));
            older.resize(journal_format::kHeaderSize);
            writeBytes(journalPath(), older);
        }
        writeBytes(p.at, ofVersion(journalBytes));
        const std::vector<uint8_t> storeBefore = fileBytes(files.store);
        const std::vector<uint8_t> journalBefore = fileBytes(journalPath());
        const std::vector<uint8_t> nextBefore = fileBytes(next);
        std::string refusal;
        try {
            start();
        } catch (const error_consistency& x) {
            refusal = x.text();
        }
        EXPECT_EQ(refusal, "The time-series journal \"" + p.at +
                               "\" cannot be replayed: it was written by another version (" +
                               std::to_string(other) +
                               "); start the release that wrote it, or move it aside to drop its "
                               "values");
        EXPECT_TRUE(fileBytes(files.store) == storeBefore);
        EXPECT_TRUE(fileBytes(journalPath()) == journalBefore);
        EXPECT_TRUE(fileBytes(next) == nextBefore);
        buffers.reset();
        journal.reset();
        store.reset();
    }
    // Moved aside, it stays as it is and the start goes on without it.
    std::filesystem::remove(next);
    writeBytes(journalPath(), ofVersion(journalBytes));
    const std::string aside = files.dir + "/aside";
    std::filesystem::rename(journalPath(), aside);
    EXPECT_FALSE(start().found);
    EXPECT_TRUE(fileBytes(aside) == ofVersion(journalBytes));
}

// How the dying commit keeps the journal: appending what changed since the
// last commit, or writing it whole beside it as ".next".
struct Way {
    const char* name;
    uint64_t floor;
    bool whole;
};

class DyingCommit : public JournalTest, public testing::WithParamInterface<Way> {
  protected:
    DyingCommit() : JournalTest(GetParam().floor) {}

    void dieAt(DiesAt at) {
        ASSERT_EQ(journal->rewritesWhole(), GetParam().whole);
        store->setCommitListener({[this, at](uint64_t mark) {
                                      journal->prepare(*buffers, mark);
                                      if (at == DiesAt::beforeBlockZero) throw Death{};
                                  },
                                  [this, at] {
                                      if (at == DiesAt::beforeRename) throw Death{};
                                      journal->commit();
                                  },
                                  {},
                                  {}});
    }

    // Series with buffered values: plain ones, one whose records merge into
    // its newest, and one whose ring was written out to the file since the
    // last commit.
    void fill() {
        for (uint32_t s = 0; s < 3; ++s) plain.push_back(series(kContinuous, 1));
        merged = series(kContinuous, 60);
        written = series(kContinuous, 1);
        store->commit();
        for (uint32_t i = 0; i < 10; ++i) {
            for (uint32_t id : plain) buffers->buffer_insert<kContinuous>(id, value(1000 + i, 1));
            buffers->buffer_insert<kContinuous>(merged, value(1000 + i, float(i)));
        }
        // write_min 16: the ring goes to the file, uncommitted.
        for (uint32_t i = 0; i < 20; ++i)
            buffers->buffer_insert<kContinuous>(written, value(1000 + i, 2));
        journal->flush();
    }

    std::vector<std::vector<std::string>> everything() {
        std::vector<std::vector<std::string>> out;
        for (uint32_t id : plain) out.push_back(seriesText<kContinuous>(*store, *buffers, id));
        out.push_back(seriesText<kContinuous>(*store, *buffers, merged));
        out.push_back(seriesText<kContinuous>(*store, *buffers, written));
        out.push_back({record_text(buffers->buffer_newest<kContinuous>(merged))});
        return out;
    }

    std::vector<uint32_t> plain;
    uint32_t merged = 0;
    uint32_t written = 0;
};

INSTANTIATE_TEST_SUITE_P(, DyingCommit,
                         testing::Values(Way{"appended", journal_format::kRewriteFloor, false},
                                         Way{"whole", 0, true}),
                         [](const testing::TestParamInfo<Way>& w) { return w.param.name; });

TEST_P(DyingCommit, KilledAfterBlockZeroBeforeTheRenameEveryBufferedValueComesBack) {
    fill();
    const auto before = everything();
    ASSERT_EQ(before[0].size(), 10u);
    ASSERT_EQ(before[4].size(), 20u);
    const uint64_t oldMark = store->commitMark();
    dieAt(DiesAt::beforeRename);
    // A series made forces a commit, as one from the server does.
    EXPECT_THROW(series(kContinuous, 1), Death);
    ASSERT_NE(store->commitMark(), oldMark);

    const JournalContents found = crashAndStart();
    EXPECT_EQ(found.refusal, "");
    EXPECT_EQ(found.tornAt, 0u);
    EXPECT_EQ(replayed.skipped, 0u);
    EXPECT_EQ(everything(), before);
    // ".next" took the journal's place; the start's cut keeps them again.
    EXPECT_FALSE(std::filesystem::exists(journalPath() + ".next"));
    crashAndStart();
    EXPECT_EQ(everything(), before);
}

TEST_P(DyingCommit, KilledAfterTheNewJournalBeforeBlockZeroNoValueIsCountedTwice) {
    fill();
    const auto before = everything();
    dieAt(DiesAt::beforeBlockZero);
    EXPECT_THROW(series(kContinuous, 1), Death);
    // Written whole, the new journal lies beside the old one; appended, the
    // journal carries the commit that the file never took.
    ASSERT_EQ(std::filesystem::exists(journalPath() + ".next"), GetParam().whole);

    const JournalContents found = crashAndStart();
    EXPECT_EQ(found.refusal, "");
    EXPECT_EQ(replayed.skipped, 0u);
    // The old journal alone, once: the file never took the commit that the
    // new one was written for.
    EXPECT_EQ(everything(), before);
    crashAndStart();
    EXPECT_EQ(everything(), before);
}

// A start whose open repaired the file commits before the replay: that
// commit carries the journal along to its mark, at either side of block 0.
TEST_P(DyingCommit, TheStartsOwnCommitCarriesTheJournalToItsMark) {
    fill();
    journal->flush();
    const uint64_t mark = store->commitMark();
    const JournalContents whole = Journal::read(journalPath(), mark);
    ASSERT_EQ(whole.refusal, "");
    ASSERT_GT(whole.entries.size(), 30u);
    buffers.reset();
    journal.reset();
    store.reset();
    auto sameEntries = [&](const JournalContents& got) {
        EXPECT_EQ(got.refusal, "");
        EXPECT_FALSE(got.closedCleanly);
        ASSERT_EQ(got.entries.size(), whole.entries.size());
        for (size_t i = 0; i < got.entries.size(); ++i) {
            EXPECT_EQ(got.entries[i].kind, whole.entries[i].kind) << i;
            EXPECT_EQ(got.entries[i].checkId, whole.entries[i].checkId) << i;
            EXPECT_EQ(record_text(std::get<continuous_record_t>(got.entries[i].record)),
                      record_text(std::get<continuous_record_t>(whole.entries[i].record)))
                << i;
        }
    };
    {
        SCOPED_TRACE("ended before block 0");
        Journal carrier(journalPath());
        carrier.carry(mark, mark + 7);
        ASSERT_TRUE(std::filesystem::exists(journalPath() + ".next"));
    }
    sameEntries(Journal::load(journalPath(), mark));
    EXPECT_FALSE(std::filesystem::exists(journalPath() + ".next"));
    {
        SCOPED_TRACE("ended after block 0, before the rename");
        Journal carrier(journalPath());
        carrier.carry(mark, mark + 7);
    }
    sameEntries(Journal::load(journalPath(), mark + 7));
    EXPECT_FALSE(std::filesystem::exists(journalPath() + ".next"));
    {
        SCOPED_TRACE("renamed");
        Journal carrier(journalPath());
        carrier.carry(mark + 7, mark + 9);
        carrier.commit();
    }
    sameEntries(Journal::read(journalPath(), mark + 9));
}

// Bytes this process has handed to write calls so far.
uint64_t bytesWritten() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "wchar:") return value;
    return 0;
}

// Many buffered series, one of them changed since the last commit: the
// commit writes that one's snapshot and its mark, not the others', and a
// crash after it brings every buffer back as it was.
TEST_F(JournalTest, ACommitWritesTheBuffersThatChangedNotTheStore) {
    std::vector<uint32_t> ids;
    for (uint32_t s = 0; s < 200; ++s) ids.push_back(series(kContinuous, 1));
    for (uint32_t i = 0; i < 10; ++i)
        for (uint32_t id : ids) buffers->buffer_insert<kContinuous>(id, value(1000 + i, 1));
    store->commit();
    // The whole snapshot is 200 x 11 records of 40 bytes; one series' is 12.
    buffers->buffer_insert<kContinuous>(ids[7], value(1010, 3));
    journal->flush();
    const uint64_t before = bytesWritten();
    store->commit();
    EXPECT_LT(bytesWritten() - before, 1024u);
    EXPECT_FALSE(std::filesystem::exists(journalPath() + ".next"));

    std::vector<std::vector<std::string>> held;
    for (uint32_t id : ids) held.push_back(seriesText<kContinuous>(*store, *buffers, id));
    ASSERT_EQ(held[7].size(), 11u);
    const JournalContents found = crashAndStart();
    EXPECT_EQ(found.refusal, "");
    EXPECT_EQ(replayed.skipped, 0u);
    std::vector<std::vector<std::string>> back;
    for (uint32_t id : ids) back.push_back(seriesText<kContinuous>(*store, *buffers, id));
    EXPECT_EQ(back, held);
}

// A series deleted in an appended commit is not put back by a later start,
// nor are its records given to a series made in its place.
TEST_F(JournalTest, ASeriesDeletedSinceTheWholeSnapshotStaysGone) {
    const uint32_t gone = series(kContinuous, 1);
    const uint32_t kept = series(kContinuous, 1);
    for (uint32_t i = 0; i < 5; ++i) {
        buffers->buffer_insert<kContinuous>(gone, value(1000 + i, 1));
        buffers->buffer_insert<kContinuous>(kept, value(1000 + i, 2));
    }
    store->commit();
    ASSERT_FALSE(journal->rewritesWhole());
    deallocate_ts(*store, *buffers, gone);
    const uint32_t anew = series(kContinuous, 1);
    ASSERT_EQ(anew, gone);
    buffers->buffer_insert<kContinuous>(kept, value(1005, 2));
    const auto keptBefore = seriesText<kContinuous>(*store, *buffers, kept);

    const JournalContents found = crashAndStart();
    EXPECT_EQ(found.refusal, "");
    EXPECT_EQ(replayed.skipped, 0u);
    EXPECT_EQ(seriesText<kContinuous>(*store, *buffers, kept), keptBefore);
    EXPECT_TRUE(seriesText<kContinuous>(*store, *buffers, anew).empty());
}

// With a floor of 0 the journal is written whole once the appends since
// reach the whole snapshot's size: it stays within about twice that, and
// every commit's buffers come back after a crash.
class SmallFloorJournal : public JournalTest {
  protected:
    SmallFloorJournal() : JournalTest(0) {}
};

TEST_F(SmallFloorJournal, AppendsThatOutgrowTheSnapshotAreWrittenWhole) {
    std::vector<uint32_t> ids;
    for (uint32_t s = 0; s < 20; ++s) ids.push_back(series(kContinuous, 1));
    for (uint32_t i = 0; i < 10; ++i)
        for (uint32_t id : ids) buffers->buffer_insert<kContinuous>(id, value(1000 + i, 1));
    store->commit();
    const uint64_t whole = std::filesystem::file_size(journalPath());
    int wholeWrites = 0, appends = 0;
    uint64_t largest = 0;
    for (uint32_t round = 0; round < 40; ++round) {
        buffers->buffer_insert<kContinuous>(ids[round % ids.size()], value(2000 + round, 4));
        const bool rewrite = journal->rewritesWhole();
        store->commit();
        ++(rewrite ? wholeWrites : appends);
        largest = std::max<uint64_t>(largest, std::filesystem::file_size(journalPath()));
    }
    EXPECT_GT(wholeWrites, 0);
    EXPECT_GT(appends, wholeWrites);
    EXPECT_LE(largest, 2 * whole + 4096);

    std::vector<std::vector<std::string>> held;
    for (uint32_t id : ids) held.push_back(seriesText<kContinuous>(*store, *buffers, id));
    crashAndStart();
    EXPECT_EQ(replayed.skipped, 0u);
    std::vector<std::vector<std::string>> back;
    for (uint32_t id : ids) back.push_back(seriesText<kContinuous>(*store, *buffers, id));
    EXPECT_EQ(back, held);
}

// A commit that writes the journal whole hands over the journal it
// replaced, still open, with every append since the last whole one: the
// file is freed at that descriptor's close, not in the rename, where the
// loop would wait for it.
TEST_F(SmallFloorJournal, TheJournalAWholeWriteReplacesIsFreedAtItsLastCloseNotInTheRename) {
    std::vector<int> released;
    journal->setReplacedRelease([&](int fd) { released.push_back(fd); });
    std::vector<uint32_t> ids;
    for (uint32_t s = 0; s < 20; ++s) ids.push_back(series(kContinuous, 1));
    for (uint32_t id : ids) buffers->buffer_insert<kContinuous>(id, value(1000, 1));
    store->commit();
    released.clear();
    uint64_t before = 0;
    struct stat replacedIno {};
    for (uint32_t round = 0; round < 40 && released.empty(); ++round) {
        buffers->buffer_insert<kContinuous>(ids[round % ids.size()], value(2000 + round, 4));
        journal->flush();
        before = std::filesystem::file_size(journalPath());
        ASSERT_EQ(::stat(journalPath().c_str(), &replacedIno), 0);
        store->commit();
    }
    ASSERT_EQ(released.size(), 1u);
    struct stat held {};
    ASSERT_EQ(::fstat(released.front(), &held), 0);
    EXPECT_EQ(held.st_ino, replacedIno.st_ino);
    EXPECT_EQ(held.st_nlink, 0u);
    EXPECT_EQ(uint64_t(held.st_size), before);
    ::close(released.front());
    // The journal at the path is the whole one, and the next start takes it.
    EXPECT_EQ(Journal::read(journalPath(), store->commitMark()).refusal, "");
}

// A journal written whole by the version before appended commits (version
// 1: a snapshot and arrivals) is read as it was.
TEST_F(SmallFloorJournal, AJournalOfTheWholeSnapshotVersionIsStillRead) {
    const uint32_t id = series(kContinuous, 1);
    for (uint32_t i = 0; i < 5; ++i) buffers->buffer_insert<kContinuous>(id, value(1000 + i, 1));
    store->commit();
    buffers->buffer_insert<kContinuous>(id, value(1005, 1));
    journal->flush();
    const uint64_t mark = store->commitMark();
    std::vector<uint8_t> bytes = fileBytes(journalPath());
    // Written whole at the commit: its header carries the file's mark.
    ASSERT_EQ(format::get64(bytes.data() + journal_format::kMarkAt), mark);
    const JournalContents now = Journal::read(journalPath(), mark);
    ASSERT_EQ(now.refusal, "");
    format::put32(bytes.data() + journal_format::kVersionAt, journal_format::kVersionWhole);
    format::put32(bytes.data() + journal_format::kHeaderCrcAt,
                  security::crc32(bytes.data(), journal_format::kHeaderCrcAt));
    const std::string old = files.dir + "/old.journal";
    writeBytes(old, bytes);
    const JournalContents got = Journal::read(old, mark);
    EXPECT_EQ(got.refusal, "");
    ASSERT_EQ(got.entries.size(), now.entries.size());
    // Its ring of five, its newest and the arrival after the commit.
    EXPECT_EQ(got.entries.size(), 7u);
}

// Many records, so that the journal has several frames: written whole at
// the commit, then the arrivals.
class FramedJournal : public JournalTest {
  protected:
    FramedJournal() : JournalTest(0) {}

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

TEST_F(JournalTest, AForeignFileOrAnotherVersionIsNotReplayedAndIsReplacedAtTheNextCut) {
    const uint32_t id = series(kContinuous, 1);
    buffers->buffer_insert<kContinuous>(id, value(100, 1));
    store->commit();
    struct Foreign {
        const char* label;
        std::vector<uint8_t> bytes;
        std::string refusal;
    };
    std::vector<uint8_t> tsdbFile = fileBytes(files.store);
    tsdbFile.resize(4096);
    const std::string kForeign = "it is not a journal of the time-series store";
    const std::vector<Foreign> foreign = {
        {"text", std::vector<uint8_t>(100, 'x'), kForeign},
        {"the time-series file's head", tsdbFile, kForeign},
        {"a journal of another version closed cleanly",
         [&] {
             std::vector<uint8_t> b = fileBytes(journalPath());
             format::put32(b.data() + journal_format::kVersionAt, journal_format::kVersion + 1);
             format::put32(b.data() + journal_format::kFlagsAt, journal_format::kClosedCleanly);
             format::put32(b.data() + journal_format::kHeaderCrcAt,
                           security::crc32(b.data(), journal_format::kHeaderCrcAt));
             return b;
         }(),
         "it was written by another version (" + std::to_string(journal_format::kVersion + 1) +
             ")"},
        {"a journal of another version with a damaged header",
         [&] {
             std::vector<uint8_t> b = fileBytes(journalPath());
             format::put32(b.data() + journal_format::kVersionAt, journal_format::kVersion + 1);
             return b;
         }(),
         kForeign},
    };
    for (const Foreign& f : foreign) {
        SCOPED_TRACE(f.label);
        journal->flush();
        buffers.reset();
        journal.reset();
        store.reset();
        writeBytes(journalPath(), f.bytes);
        const JournalContents found = start();
        EXPECT_EQ(found.refusal, f.refusal);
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

// A journal taken away under the running server between two commits
// (removed, or replaced by a directory or a link): the appends and the
// next commit's changes go on into the open file, which no start finds, so
// a kill after that commit would lose what the buffers held. The next
// commit notices that its journal is no longer the one at the path and
// writes it whole again, nothing through the link; and while no check-in
// or commit comes (an idle server's thirty seconds between commits) the
// next second's write notices it and commits.
TEST_F(JournalTest, AJournalTakenAwayLosesNothingAtAKillOnceTheNextCommitOrSecondSawIt) {
    const std::string target = files.dir + "/elsewhere";
    uint32_t at = 100000;
    for (const bool bySecond : {false, true}) {
        for (const auto& [label, way] : kTakenAway) {
            SCOPED_TRACE(std::string(label) +
                         (bySecond ? ", the next second's write" : ", the next commit"));
            JournalFallback fallback(*journal, *buffers);
            store->setCommitListener(fallback.listener());
            const uint32_t id = series(kContinuous, 1);
            for (int i = 0; i < 5; ++i) buffers->buffer_insert<kContinuous>(id, value(at += 60, 1));
            journal->flush();
            store->commit();
            ASSERT_FALSE(journal->failed());

            takeAwayJournal(way, target);
            for (int i = 0; i < 5; ++i) buffers->buffer_insert<kContinuous>(id, value(at += 60, 2));
            LoggedLines logged;
            if (bySecond) {
                fallback.everySecond(*store);
            } else {
                journal->flush();
                store->commit();
            }
            logging::setParentLog(nullptr);
            const auto before = seriesText<kContinuous>(*store, *buffers, id);
            ASSERT_EQ(before.size(), 10u);
            // The operator is told.
            EXPECT_TRUE(
                logged.any("is no longer the file the server writes (removed or replaced)"));

            crashAndStart();
            EXPECT_EQ(seriesText<kContinuous>(*store, *buffers, id), before)
                << "the buffers were journaled only into a file that no start finds";
            EXPECT_EQ(fileBytes(target).size(), way == TakenAway::link ? 1u : 0u);
            putJournalBack(target);
        }
    }
}

// A check-in answered as received while the journal is no longer at its
// path (removed, or a directory or a link put in its place) holds only if
// its records are kept some other way than the open file, which no start
// finds: they are committed into the file before the answer, so that a
// kill right after it, before any other commit, loses none.
TEST_F(JournalTest, ACheckinAnsweredAfterTheJournalWasTakenAwayOutlivesAKillRightAfterTheAnswer) {
    const std::string target = files.dir + "/elsewhere";
    int32_t serial = 40;
    int64_t at = 200000;
    for (const auto& [label, way] : kTakenAway) {
        SCOPED_TRACE(label);
        JournalFallback fallback(*journal, *buffers);
        store->setCommitListener(fallback.listener());
        const uint32_t id = series(kContinuous, 1);
        store->commit();
        ASSERT_FALSE(journal->failed());

        takeAwayJournal(way, target);
        constexpr int kValues = 5;
        RequestContext c{*store, *buffers};
        const bool answered = answeredAsReceived(c, checkin(serial++, id, kValues, at));
        at += 60 * kValues;

        // The file takes them before the answer, as on a full disk.
        EXPECT_TRUE(answered);
        crashAndStart();
        EXPECT_EQ(seriesText<kContinuous>(*store, *buffers, id).size(), size_t(kValues))
            << "answered as received, journaled only into a file that no start finds";
        EXPECT_EQ(fileBytes(target).size(), way == TakenAway::link ? 1u : 0u);
        putJournalBack(target);
    }
}

// A directory put in the journal's place cannot be renamed over: the
// commit that found it leaves its whole journal as "<journal>.next", the
// only journal that matches the file once its block 0 is durable. The
// commit after it must not take that one away before its own block 0 is
// durable: a kill in between would find no journal of the file's mark.
TEST_F(JournalTest, AJournalLeftBesideADirectoryInItsPlaceOutlivesAKillInTheNextCommit) {
    JournalFallback fallback(*journal, *buffers);
    Store::CommitListener hooks = fallback.listener();
    bool dies = false;
    hooks.before = [&, before = hooks.before](uint64_t mark) {
        before(mark);
        // Killed with the new journal written, before block 0.
        if (dies) throw Death{};
    };
    store->setCommitListener(hooks);
    const uint32_t id = series(kContinuous, 1);
    for (uint32_t i = 0; i < 5; ++i)
        buffers->buffer_insert<kContinuous>(id, value(1000 + 60 * i, 1));
    journal->flush();
    store->commit();

    std::filesystem::remove(journalPath());
    std::filesystem::create_directory(journalPath());
    for (uint32_t i = 5; i < 10; ++i)
        buffers->buffer_insert<kContinuous>(id, value(1000 + 60 * i, 2));
    journal->flush();
    store->commit();
    ASSERT_TRUE(journal->failed());
    ASSERT_TRUE(std::filesystem::exists(journalPath() + ".next"));
    const auto before = seriesText<kContinuous>(*store, *buffers, id);
    ASSERT_EQ(before.size(), 10u);
    // As right after that commit: a kill now loses nothing.
    {
        const JournalContents now = Journal::load(journalPath(), store->commitMark());
        ASSERT_EQ(now.refusal, "");
        ASSERT_TRUE(now.found);
    }

    dies = true;
    EXPECT_THROW(store->commit(), Death);
    crashAndStart();
    EXPECT_EQ(seriesText<kContinuous>(*store, *buffers, id), before)
        << "the only journal of the file's mark went before the next one was";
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
