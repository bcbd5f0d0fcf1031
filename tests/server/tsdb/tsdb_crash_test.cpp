// kelvun-tsdb killed with SIGKILL at random moments of an ingest: after
// every kill the store opens, every series extracts and its records decode,
// and every record that a GET_DATA round trip acknowledged before a commit
// that the test saw (phase_shifts rose) is there.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "io/selector.h"
#include "platform/process_init.h"
#include "server/tsdb/store/extraction.h"
#include "server/tsdb/store/journal.h"
#include "server/tsdb/store/recovery.h"
#include "server/tsdb/store/series.h"
#include "server/tsdb/store/write_buffers.h"
#include "tests/server/tsdb/tsdb_harness.h"

namespace tsdbtest {
namespace {

using namespace tsdb;
namespace q = queues;

constexpr int kSeries = 4;
constexpr int kPerBatch = 10;

// The pid of the program from the FIFO file it publishes in the pool's
// directory ("<pid>:kelvunsmem.<pid>").
pid_t programPid(RunningTsdb& t) {
    const std::string dir = t.h.eventDir().substr(0, t.h.eventDir().size() - 7);
    std::ifstream in(dir + "/SMem." + std::to_string(kTsdb));
    long pid = 0;
    in >> pid;
    return pid_t(pid);
}

q::event_of<q::PUT_DATA> batch(uint32_t handle, uint32_t first, int records = kPerBatch) {
    q::event_of<q::PUT_DATA> p(kTsdb, 0);
    p.payload.orig_requester = {-1};
    p.payload.handle = handle;
    p.payload.operation = 2;
    p.payload.data_type = 5;
    for (int i = 0; i < records; ++i) {
        auto v = std::make_unique<data_interval_continuous_t>();
        v->start = int64_t(first) + 60 * i;
        v->end = v->start + 60;
        v->min = v->avg = v->max = 1;
        v->ngood = 1;
        p.payload.data.emplace_back(std::move(v));
    }
    return p;
}

// Creates kSeries continuous series of one level each, their ids added to
// ids.
void createSeries(RunningTsdb& t, std::vector<uint32_t>& ids) {
    for (int s = 0; s < kSeries; ++s) {
        q::event_of<q::CREATE_TIMESERIES> c(kTsdb, 0);
        c.payload.data_type = kContinuous;
        c.payload.levels = {{1000, 1}};
        const auto* id = RunningTsdb::payloadOf<q::RETURN_CREATE_TIMESERIES>(t.ask(c));
        ASSERT_NE(id, nullptr) << t.h.errors();
        ids.push_back(*id);
    }
}

// Creates that arrive together share one commit, and each is answered only
// once that commit is made: killed right after the last answer, the server
// leaves every answered series allocated.
TEST(TsdbCrash, CreatesSentTogetherShareOneCommitAndSurviveAKillAfterTheirAnswers) {
    platform::initProcess();
    constexpr int kCreates = 20;
    TsdbFiles files;
    const auto config = tsdbConfig(files.store);
    std::set<uint32_t> ids;
    {
        RunningTsdb t(config);
        ASSERT_TRUE(t.up()) << t.h.errors();
        const int64_t before = t.metric({"low", "phase_shifts"});
        // The requests leave in one write when this side next waits, so
        // that the server finds them all at once.
        io::setTurnsEndInWaits(true);
        std::vector<int32_t> serials;
        for (int i = 0; i < kCreates; ++i) {
            q::event_of<q::CREATE_TIMESERIES> c(kTsdb, 0);
            c.payload.data_type = kContinuous;
            c.payload.levels = {{100, 60}, {50, 3600}};
            serials.push_back(t.post(c));
        }
        for (int32_t serial : serials) {
            const auto* id =
                RunningTsdb::payloadOf<q::RETURN_CREATE_TIMESERIES>(t.answerTo(serial));
            ASSERT_NE(id, nullptr) << t.h.errors();
            ids.insert(*id);
        }
        io::setTurnsEndInWaits(false);
        EXPECT_EQ(t.metric({"low", "phase_shifts"}) - before, 1);
        ASSERT_EQ(::kill(programPid(t), SIGKILL), 0);
        EXPECT_EQ(t.h.exitCode(), 128 + SIGKILL);
    }
    ASSERT_EQ(ids.size(), size_t(kCreates));
    Store store;
    store.open(files.store);
    for (uint32_t id : ids) {
        EXPECT_TRUE(check_id_allocated(store, id)) << "series " << id;
        time_series_layout_t layout;
        fetch_ts_description(store, id, layout);
        ASSERT_EQ(layout.levels.size(), 2u) << "series " << id;
        EXPECT_EQ(layout.levels[1].level_data, 3600u);
    }
}

// The daemon's stream may end while creates wait for the commit that
// carries their series: nobody learns of those series then, and the file
// keeps none of them. The creates follow SYS_EXIT in one write, so that
// the daemon ends the stream (on the program's shutdown request) while the
// program still takes them in.
TEST(TsdbCrash, AStreamThatEndsWithCreatesHeldLeavesNoneOfTheirSeries) {
    platform::initProcess();
    constexpr int kCreates = 250;
    TsdbFiles files;
    const auto config = tsdbConfig(files.store);
    std::set<uint32_t> answered;
    int32_t firstSerial = 0;
    {
        RunningTsdb t(config);
        ASSERT_TRUE(t.up()) << t.h.errors();
        io::setTurnsEndInWaits(true);
        q::event_of<q::SYS_EXIT> exit(kTsdb, 0);
        t.h.send(exit);
        for (int i = 0; i < kCreates; ++i) {
            q::event_of<q::CREATE_TIMESERIES> c(kTsdb, 0);
            c.payload.data_type = kContinuous;
            c.payload.levels = {{1000, 60}, {50, 3600}};
            const int32_t serial = t.post(c);
            if (i == 0) firstSerial = serial;
        }
        EXPECT_EQ(t.h.exitCode(), 0) << t.h.errors();
        io::setTurnsEndInWaits(false);
        for (const auto& e : t.h.events)
            if (e->inresponse >= firstSerial)
                if (const auto* id = RunningTsdb::payloadOf<q::RETURN_CREATE_TIMESERIES>(e.get()))
                    answered.insert(*id);
    }
    Store store;
    store.open(files.store);
    std::vector<uint32_t> unanswered;
    size_t kept = 0;
    for (uint64_t k = 0; k < store.checks().capacity(); ++k) {
        if (!check_id_allocated(store, uint32_t(k))) continue;
        ++kept;
        if (answered.count(uint32_t(k)) == 0) unanswered.push_back(uint32_t(k));
    }
    EXPECT_TRUE(unanswered.empty()) << unanswered.size() << " series kept that were never answered";
    EXPECT_EQ(kept, answered.size());
}

TEST(TsdbCrash, KilledDuringIngestItLosesNothingAcknowledgedBeforeACommit) {
    platform::initProcess();
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    TsdbFiles files;
    auto config = tsdbConfig(files.store);
    // Every record goes into its series' first level at once.
    config.tsdb_buffer_write_min = 1;
    std::vector<uint32_t> ids;
    // The first timestart of each batch and whether a commit was seen after
    // its acknowledgement.
    std::map<uint32_t, bool> durable;
    uint32_t next = 100000;
    for (int round = 0; round < 3; ++round) {
        RunningTsdb t(config);
        ASSERT_TRUE(t.up()) << t.h.errors();
        if (ids.empty()) {
            ASSERT_NO_FATAL_FAILURE(createSeries(t, ids));
        }
        const int batches = 1 + int(rng() % 25);
        std::map<uint32_t, int64_t> ackedAt;  // batch -> phase shifts seen after it
        for (int b = 0; b < batches; ++b) {
            const uint32_t first = next;
            next += 60 * kPerBatch;
            for (uint32_t id : ids) {
                auto p = batch(id, first);
                t.post(p);
            }
            // Now and then the kill comes before the acknowledgement.
            if (b + 1 == batches && rng() % 2 == 0) break;
            auto g = rawRange(ids.back(), first, first + 1);
            const auto* got = RunningTsdb::payloadOf<q::RETURN_GET_DATA>(t.ask(g));
            ASSERT_NE(got, nullptr) << t.h.errors();
            ASSERT_EQ(got->data.size(), 1u);
            durable[first] = false;
            ackedAt[first] = t.metric({"low", "phase_shifts"});
            // A new series commits: now and then one.
            if (rng() % 4 == 0) {
                q::event_of<q::CREATE_TIMESERIES> c(kTsdb, 0);
                c.payload.data_type = kContinuous;
                c.payload.levels = {{10, 1}};
                ASSERT_NE(t.ask(c), nullptr);
            }
            const int64_t shifts = t.metric({"low", "phase_shifts"});
            for (auto& [ts, seen] : ackedAt)
                if (shifts > seen) durable[ts] = true;
        }
        ASSERT_EQ(::kill(programPid(t), SIGKILL), 0);
        EXPECT_EQ(t.h.exitCode(), 128 + SIGKILL);

        Store store;
        store.open(files.store);
        WriteBuffers buffers(store, bufferSettings(config));
        for (uint32_t id : ids) {
            std::vector<continuous_record_t> records;
            extract_range<kContinuous>(store, buffers, records, id, 0, int64_t(1) << 32);
            std::string patch;
            recovery_extract_ts<kContinuous>(store, buffers, id, patch);
            EXPECT_EQ(patch.size(), 4 + 28 * records.size());
            std::set<uint32_t> starts;
            for (const continuous_record_t& r : records) {
                EXPECT_TRUE(record_valid(r));
                starts.insert(r.timestart);
            }
            for (const auto& [first, seen] : durable) {
                if (!seen) continue;
                for (int i = 0; i < kPerBatch; ++i)
                    EXPECT_EQ(starts.count(first + 60 * i), 1u)
                        << "series " << id << " record " << first + 60 * i << " round " << round;
            }
        }
    }
}

// With the default buffers the values stay in memory for minutes: a kill
// after a commit loses none of those acknowledged before it, and the next
// start says once that the store was not closed cleanly. An orderly stop
// then is followed by a start that says nothing of it.
TEST(TsdbCrash, KilledWithItsValuesInTheBuffersItGetsThemBackFromItsJournal) {
    platform::initProcess();
    TsdbFiles files;
    const auto config = tsdbConfig(files.store);
    std::vector<uint32_t> ids;
    const uint32_t first = 100000;
    const int batches = 3;
    {
        RunningTsdb t(config);
        ASSERT_TRUE(t.up()) << t.h.errors();
        ASSERT_NO_FATAL_FAILURE(createSeries(t, ids));
        for (int b = 0; b < batches; ++b)
            for (uint32_t id : ids) {
                auto p = batch(id, first + 60 * kPerBatch * b);
                t.post(p);
            }
        // The acknowledgement: the last value reads back.
        auto g = rawRange(ids.back(), first, int64_t(first) + 60 * kPerBatch * batches);
        const auto* got = RunningTsdb::payloadOf<q::RETURN_GET_DATA>(t.ask(g));
        ASSERT_NE(got, nullptr) << t.h.errors();
        ASSERT_EQ(got->data.size(), size_t(kPerBatch * batches));
        // A new series commits, as the 30-s tick would.
        q::event_of<q::CREATE_TIMESERIES> c(kTsdb, 0);
        c.payload.data_type = kContinuous;
        c.payload.levels = {{10, 1}};
        ASSERT_NE(t.ask(c), nullptr);
        ASSERT_EQ(::kill(programPid(t), SIGKILL), 0);
        EXPECT_EQ(t.h.exitCode(), 128 + SIGKILL);
    }
    const std::string unclean = "The time-series store was not closed cleanly: ";
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        RunningTsdb t(config);
        ASSERT_TRUE(t.up()) << t.h.errors();
        bool saidUnclean = false;
        for (const std::string& l : t.h.logs)
            if (l.rfind(unclean, 0) == 0) {
                EXPECT_FALSE(saidUnclean) << "said twice";
                saidUnclean = true;
                // The rings and newest records of the four series.
                EXPECT_NE(l.find(" journaled records replayed"), std::string::npos) << l;
                EXPECT_NE(l.rfind(unclean + "0 ", 0), 0u) << l;
            }
        EXPECT_EQ(saidUnclean, start == 0);
        for (uint32_t id : ids) {
            auto g = rawRange(id, first, int64_t(first) + 60 * kPerBatch * batches);
            const auto* got = RunningTsdb::payloadOf<q::RETURN_GET_DATA>(t.ask(g));
            ASSERT_NE(got, nullptr) << t.h.errors();
            EXPECT_EQ(got->data.size(), size_t(kPerBatch * batches)) << "series " << id;
        }
        EXPECT_EQ(t.stop(), 0) << t.h.errors();
    }
}

// The journal's writes fail while the file's commits go on: it cannot be
// made anew (a directory where its next copy goes, from the start, whose
// commit writes it whole), or the disk is full once the first batch is in
// the buffers (the file is allocated in full, so it takes its commits
// still; the second batch is more than the page the journal's end may still
// have room in). Every commit then writes the buffers into the file first,
// the log says so, and a SIGKILL followed by a start with the journal
// working again loses none of the values acknowledged before the last
// commit.
TEST(TsdbCrash, CommitsWhileTheJournalCannotBeWrittenKeepTheBuffersInTheFile) {
    platform::initProcess();
    struct Case {
        const char* name;
        bool fullDisk;
        const char* failure;
    };
    for (const Case& c :
         {Case{"a directory at the next copy", false, "cannot be replaced: Is a directory"},
          Case{"a full disk", true, "cannot write it: No space left on device"}}) {
        SCOPED_TRACE(c.name);
        TsdbFiles files(64);
        std::unique_ptr<SmallFileSystem> small;
        std::string store = files.store;
        if (c.fullDisk) {
            const std::string mount = files.dir + "/small";
            std::filesystem::create_directory(mount);
            small = std::make_unique<SmallFileSystem>(
                mount, std::filesystem::file_size(files.store) + (1u << 20));
            if (!small->mounted()) {
                std::cout << "[  SKIPPED ] no file system of the test's own can be made\n";
                continue;
            }
            store = mount + "/tsdb.db";
            std::filesystem::copy_file(files.store, store);
        }
        const auto config = tsdbConfig(store);
        const std::string next = store + ".journal.next";
        const std::string filler = store + ".filler";
        std::vector<uint32_t> ids;
        const uint32_t first = 100000;
        const int batches = 2;
        // Records per series of each batch.
        const int sizes[batches] = {kPerBatch, c.fullDisk ? 4 * kPerBatch : kPerBatch};
        const int total = sizes[0] + sizes[1];
        if (!c.fullDisk) std::filesystem::create_directory(next);
        const auto commitNow = [](RunningTsdb& t) {
            q::event_of<q::CREATE_TIMESERIES> create(kTsdb, 0);
            create.payload.data_type = kContinuous;
            create.payload.levels = {{10, 1}};
            ASSERT_NE(RunningTsdb::payloadOf<q::RETURN_CREATE_TIMESERIES>(t.ask(create)), nullptr)
                << t.h.errors();
        };
        {
            RunningTsdb t(config);
            ASSERT_TRUE(t.up()) << t.h.errors();
            ASSERT_NO_FATAL_FAILURE(createSeries(t, ids));
            int sent = 0;
            for (int b = 0; b < batches; ++b) {
                for (uint32_t id : ids) {
                    auto p = batch(id, first + 60 * sent, sizes[b]);
                    t.post(p);
                }
                sent += sizes[b];
                auto g = rawRange(ids.back(), first, int64_t(first) + 60 * sent);
                const auto* got = RunningTsdb::payloadOf<q::RETURN_GET_DATA>(t.ask(g));
                ASSERT_NE(got, nullptr) << t.h.errors();
                ASSERT_EQ(got->data.size(), size_t(sent));
                // On the full disk the first batch is in the buffers when
                // the journal fails, the second arrives while it cannot be
                // written.
                if (b == 0 && c.fullDisk) {
                    ASSERT_GT(SmallFileSystem::fill(filler), 0u);
                }
                ASSERT_NO_FATAL_FAILURE(commitNow(t));
            }
            // A commit whose journal failed is followed at once by one that
            // writes the buffers first: a read answered after it comes
            // after its line.
            {
                auto g = rawRange(ids.back(), first, int64_t(first) + 60 * sent);
                ASSERT_NE(RunningTsdb::payloadOf<q::RETURN_GET_DATA>(t.ask(g)), nullptr)
                    << t.h.errors();
            }
            EXPECT_TRUE(t.h.hasLog("The time-series journal \"" + store + ".journal\" " +
                                   c.failure + "; it is tried again after the next commit"))
                << t.h.errors();
            EXPECT_TRUE(t.h.hasLog("The time-series journal \"" + store +
                                   ".journal\" cannot be written: the buffers were written into "
                                   "the file before the commit, and are before each commit until "
                                   "it is written again"))
                << t.h.errors();
            ASSERT_EQ(::kill(programPid(t), SIGKILL), 0);
            EXPECT_EQ(t.h.exitCode(), 128 + SIGKILL);
        }
        std::filesystem::remove(next);
        std::filesystem::remove(filler);
        RunningTsdb t(config);
        ASSERT_TRUE(t.up()) << t.h.errors();
        for (uint32_t id : ids) {
            auto g = rawRange(id, first, int64_t(first) + 60 * total);
            const auto* got = RunningTsdb::payloadOf<q::RETURN_GET_DATA>(t.ask(g));
            ASSERT_NE(got, nullptr) << t.h.errors();
            EXPECT_EQ(got->data.size(), size_t(total)) << "series " << id;
        }
        EXPECT_EQ(t.stop(), 0) << t.h.errors();
    }
}

// SIGTERM, the daemon's emergency stop: every buffered value is written and
// committed, the journal marked closed, the exit code 0; the next start
// finds them in the file and says nothing of an unclean end.
TEST(TsdbCrash, TerminatedItWritesEveryBufferAndClosesCleanly) {
    platform::initProcess();
    TsdbFiles files;
    const auto config = tsdbConfig(files.store);
    uint32_t id = 0;
    const uint32_t first = 100000;
    {
        RunningTsdb t(config);
        ASSERT_TRUE(t.up()) << t.h.errors();
        q::event_of<q::CREATE_TIMESERIES> c(kTsdb, 0);
        c.payload.data_type = kContinuous;
        c.payload.levels = {{1000, 1}};
        const auto* made = RunningTsdb::payloadOf<q::RETURN_CREATE_TIMESERIES>(t.ask(c));
        ASSERT_NE(made, nullptr) << t.h.errors();
        id = *made;
        auto p = batch(id, first);
        t.post(p);
        // Answered once the values are in the buffers.
        ASSERT_GE(t.metric({"records", "put"}), 0);
        ASSERT_EQ(::kill(programPid(t), SIGTERM), 0);
        EXPECT_EQ(t.h.exitCode(), 0) << t.h.errors();
    }
    // In the file itself, not in the journal: a clean end left none to read.
    const JournalContents journal = Journal::read(files.store + ".journal", [&] {
        Store store;
        store.open(files.store);
        return store.openMark();
    }());
    EXPECT_TRUE(journal.closedCleanly);
    EXPECT_EQ(journal.entries.size(), 0u);
    RunningTsdb t(config);
    ASSERT_TRUE(t.up()) << t.h.errors();
    for (const std::string& l : t.h.logs)
        EXPECT_EQ(l.rfind("The time-series store was not closed cleanly", 0), std::string::npos)
            << l;
    auto g = rawRange(id, first, int64_t(first) + 60 * kPerBatch);
    const auto* got = RunningTsdb::payloadOf<q::RETURN_GET_DATA>(t.ask(g));
    ASSERT_NE(got, nullptr) << t.h.errors();
    EXPECT_EQ(got->data.size(), size_t(kPerBatch));
    EXPECT_EQ(t.stop(), 0) << t.h.errors();
}

// A link planted where the journal lies is named at the start and neither
// read nor written through: the server's own journal replaces it.
TEST(TsdbCrash, AJournalPlantedAsALinkIsNamedAndReplaced) {
    platform::initProcess();
    TsdbFiles files;
    const std::string journal = files.store + ".journal";
    const std::string target = files.dir + "/elsewhere";
    std::ofstream(target) << "not to be touched";
    std::filesystem::create_symlink(target, journal);
    RunningTsdb t(tsdbConfig(files.store));
    ASSERT_TRUE(t.up()) << t.h.errors();
    EXPECT_TRUE(t.h.hasLog("The time-series journal \"" + journal +
                           "\" was not replayed: it is a symbolic link"))
        << t.h.errors();
    EXPECT_EQ(t.stop(), 0) << t.h.errors();
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(journal)));
    std::ifstream in(target);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "not to be touched");
}

}  // namespace
}  // namespace tsdbtest
