// The program kelvun-tsdb on a message pool of the test's own: its start,
// its call trace, its metrics, the requests it answers and refuses, its
// abort on an event without a handler, the upgrade of old buffer levels, and
// its shutdown with the final flush.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/crc32.h"
#include "common/select_tree.h"
#include "platform/process_init.h"
#include "server/tsdb/store/extraction.h"
#include "server/tsdb/store/journal_format.h"
#include "server/tsdb/store/levels.h"
#include "server/tsdb/store/series.h"
#include "server/tsdb/store/write_buffers.h"
#include "tests/server/tsdb/tsdb_harness.h"

namespace tsdbtest {
namespace {

using namespace tsdb;
namespace q = queues;

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
        out.push_back(text.substr(from, at - from));
    return out;
}

q::event_of<q::CREATE_TIMESERIES> create(uint32_t datatype, uint32_t records, uint32_t resolution) {
    q::event_of<q::CREATE_TIMESERIES> c(kTsdb, 0);
    c.payload.data_type = datatype;
    c.payload.levels = {{records, resolution}};
    return c;
}

q::event_of<q::PUT_DATA> append(uint32_t handle, int64_t from, int n, int64_t step = 60) {
    q::event_of<q::PUT_DATA> p(kTsdb, 0);
    p.payload.orig_requester = {-1};
    p.payload.handle = handle;
    p.payload.operation = 2;
    p.payload.data_type = 5;
    for (int i = 0; i < n; ++i) {
        auto v = std::make_unique<data_interval_continuous_t>();
        v->start = from + i * step;
        v->end = v->start + step;
        v->min = v->avg = v->max = float(i);
        v->ngood = 1;
        p.payload.data.emplace_back(std::move(v));
    }
    return p;
}

class TsdbProgram : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { platform::initProcess(); }

    // A series of one level; its check ID.
    uint32_t newSeries(RunningTsdb& t, uint32_t records = 100, uint32_t resolution = 60) {
        auto c = create(kContinuous, records, resolution);
        const auto* id = RunningTsdb::payloadOf<q::RETURN_CREATE_TIMESERIES>(t.ask(c));
        EXPECT_NE(id, nullptr);
        return id == nullptr ? 0 : *id;
    }

    TsdbFiles files;
};

TEST_F(TsdbProgram, StartsWithItsLinesAndDependsOnTheBroadcaster) {
    RunningTsdb t(tsdbConfig(files.store));
    ASSERT_TRUE(t.up()) << t.h.errors();
    const std::vector<std::string> expected = {"TSDB running",
                                               "Checking for pre 3.2.1 buffer-levels...",
                                               "Done checking for pre 3.2.1 buffer-levels."};
    EXPECT_EQ(t.h.logs, expected);
    ASSERT_EQ(t.h.events.size(), 2u);
    EXPECT_EQ(t.h.events[0]->type, q::SUPPORTS_METRICS);
    const auto& init = static_cast<const q::event_of<q::INIT_OK>&>(*t.h.events[1]);
    EXPECT_EQ(init.inresponse, 0);
    EXPECT_EQ(init.payload.depend_on, (std::set<q::queue_value>{{8}}));
    EXPECT_EQ(t.stop(), 0) << t.h.errors();
}

TEST_F(TsdbProgram, TracesEveryHandledRequestButNotTheRefusedOnes) {
    auto config = tsdbConfig(files.store);
    config.dbms_tsdb_tracefile = files.dir + "/trace.txt";
    RunningTsdb t(config);
    ASSERT_TRUE(t.up()) << t.h.errors();
    EXPECT_TRUE(t.h.hasLog("Notice: tracing TSDB calls to: \"" + files.dir + "/trace.txt\""));
    const uint32_t id = newSeries(t);
    auto g = rawRange(id, 0, 100);
    ASSERT_NE(RunningTsdb::payloadOf<q::RETURN_GET_DATA>(t.ask(g)), nullptr);
    auto bad = rawRange(id + 7, 0, 100);
    const q::event* refused = t.ask(bad);
    ASSERT_NE(refused, nullptr);
    ASSERT_EQ(refused->type, q::MESSAGE_EXCEPTION);
    EXPECT_EQ(static_cast<const q::exevent*>(refused)->text,
              "Referenced unallocated check_id (" + std::to_string(id + 7) + ")");
    // A metric request reaches no handler: no line.
    EXPECT_EQ(t.metric({"records", "get"}), 0);
    EXPECT_EQ(t.stop(), 0) << t.h.errors();
    const std::vector<std::string> trace = lines(fileText(config.dbms_tsdb_tracefile));
    ASSERT_EQ(trace.size(), 5u) << fileText(config.dbms_tsdb_tracefile);
    EXPECT_EQ(trace[0], "N:");
    EXPECT_TRUE(trace[1].starts_with("T: ") && trace[1].ends_with(" CREATE_TIMESERIES"))
        << trace[1];
    EXPECT_EQ(trace[2], "N:");
    EXPECT_TRUE(trace[3].starts_with("T: ") && trace[3].ends_with(" GET_DATA")) << trace[3];
    EXPECT_EQ(trace[4], "N:");
    // A number of milliseconds between the two blanks.
    const std::string ms =
        trace[3].substr(3, trace[3].size() - 3 - std::string(" GET_DATA").size());
    EXPECT_GT(std::stod(ms), 0.0) << ms;
    struct stat st {};
    ASSERT_EQ(::stat(config.dbms_tsdb_tracefile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// What is planted at the trace file's path is left as it is and the server
// starts without a trace; a FIFO does not hold it up before INIT_OK.
TEST_F(TsdbProgram, AnUnusableTraceFileIsLoggedAndTheServerStarts) {
    const std::string victim = files.dir + "/victim";
    std::ofstream(victim) << "keep";
    struct Case {
        const char* name;
        std::function<void(const std::string&)> plant;
        const char* why;
    };
    const Case cases[] = {
        {"no/such/dir/trace.txt", [](const std::string&) {}, "No such file or directory"},
        {"link.txt",
         [&](const std::string& at) { ASSERT_EQ(::symlink(victim.c_str(), at.c_str()), 0); },
         "a symbolic link"},
        {"fifo.txt", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = tsdbConfig(files.store);
        config.dbms_tsdb_tracefile = files.dir + "/" + c.name;
        c.plant(config.dbms_tsdb_tracefile);
        RunningTsdb t(config);
        ASSERT_TRUE(t.up()) << t.h.errors();
        EXPECT_TRUE(
            t.h.hasLog("Cannot open trace file \"" + config.dbms_tsdb_tracefile + "\": " + c.why));
        EXPECT_TRUE(t.h.hasLog("TSDB tracefile setup error. Not tracing tsdb."));
        EXPECT_EQ(t.stop(), 0) << t.h.errors();
        EXPECT_EQ(fileText(victim), "keep");
    }
}

// The store's informational lines (here: reading the oldest time of a
// series) only with the time-series debug bit of the log mask.
TEST_F(TsdbProgram, TheDebugBitSelectsTheStoresInformationalLines) {
    for (const int32_t mask : {0, 0x4000000}) {
        TsdbFiles f;
        RunningTsdb t(tsdbConfig(f.store, mask));
        ASSERT_TRUE(t.up()) << t.h.errors();
        const uint32_t id = newSeries(t);
        auto p = append(id, 6000, 20);
        t.post(p);
        q::event_of<q::FIND_OLDEST_RECORD> oldest(kTsdb, 0);
        const auto* time = RunningTsdb::payloadOf<q::RETURN_FIND_OLDEST_RECORD>(t.ask(oldest));
        ASSERT_NE(time, nullptr);
        EXPECT_EQ(*time, 6000);
        EXPECT_EQ(t.h.hasLog("Will read time from check id " + std::to_string(id)), mask != 0)
            << mask;
        EXPECT_EQ(t.stop(), 0) << t.h.errors();
    }
}

TEST_F(TsdbProgram, CountsTheIntervalsOfItsAnswers) {
    RunningTsdb t(tsdbConfig(files.store));
    ASSERT_TRUE(t.up()) << t.h.errors();
    const uint32_t id = newSeries(t);
    auto p = append(id, 6000, 5);
    t.post(p);
    auto g = rawRange(id, 0, 100000);
    const auto* data = RunningTsdb::payloadOf<q::RETURN_GET_DATA>(t.ask(g));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->data.size(), 5u);
    EXPECT_EQ(t.metric({"records", "get"}), 5);
    EXPECT_EQ(t.metric({"records", "put"}), 5);
    EXPECT_EQ(t.metric({"entrycache", "buffer_write_ins"}), 5);
    EXPECT_EQ(t.stop(), 0) << t.h.errors();
}

// A check-in of 50 series in one PUT_DATA through the messenger: every
// series reads back its value, and one series not allocated in the middle
// is refused alone (without a serial, as its own PUT_DATA would be).
TEST_F(TsdbProgram, StoresEverySeriesOfACheckinSentInOnePutData) {
    constexpr uint32_t kSeries = 50;
    TsdbFiles many(64);
    RunningTsdb t(tsdbConfig(many.store));
    ASSERT_TRUE(t.up()) << t.h.errors();
    std::vector<uint32_t> ids;
    for (uint32_t k = 0; k < kSeries; ++k) ids.push_back(newSeries(t));
    q::event_of<q::PUT_DATA> all(kTsdb, 0);
    all.payload.orig_requester = {-1};
    all.payload.operation = PUT_AppendSeries;
    for (uint32_t k = 0; k < kSeries; ++k) {
        if (k == kSeries / 2) {
            put_series_t gone;
            gone.handle = 4000;
            gone.data_type = 5;
            gone.data = std::move(append(4000, 6000, 1).payload.data);
            all.payload.series.push_back(std::move(gone));
        }
        put_series_t one;
        one.handle = ids[k];
        one.data_type = 5;
        one.data = std::move(append(ids[k], 6000 + k, 1).payload.data);
        all.payload.series.push_back(std::move(one));
    }
    t.post(all);
    for (uint32_t k = 0; k < kSeries; ++k) {
        auto g = rawRange(ids[k], 0, 100000);
        const auto* data = RunningTsdb::payloadOf<q::RETURN_GET_DATA>(t.ask(g));
        ASSERT_NE(data, nullptr) << "series " << k << t.h.errors();
        ASSERT_EQ(data->data.size(), 1u) << "series " << k;
        EXPECT_EQ(dynamic_cast<const data_interval_continuous_t&>(*data->data[0]).start,
                  int64_t(6000 + k));
    }
    std::vector<std::string> refusals;
    for (const auto& e : t.h.events)
        if (e->exception) {
            EXPECT_EQ(e->inresponse, 0);
            refusals.push_back(static_cast<const q::exevent&>(*e).text);
        }
    EXPECT_EQ(refusals, std::vector<std::string>{"Referenced unallocated check_id (4000)"});
    EXPECT_EQ(t.metric({"records", "put"}), int64_t(kSeries));
    EXPECT_EQ(t.stop(), 0) << t.h.errors();
}

// One event from a sibling that no reader can decode: that sibling is
// dropped, and the server goes on serving the others.
TEST_F(TsdbProgram, DropsASiblingThatSendsAnUndecodableEventAndGoesOn) {
    RunningTsdb t(tsdbConfig(files.store));
    ASSERT_TRUE(t.up()) << t.h.errors();
    ASSERT_EQ(t.h.spawnBeside(4, "kelvun-undecodable-sibling", {"4", "20", "type"}), 0);
    ASSERT_TRUE(t.h.waitLog(
        "Dropping the stream from skio: fdio >> event: unknown type index: 32767 old was 0 dest 0"))
        << t.h.errors();
    auto c = create(kContinuous, 100, 60);
    EXPECT_NE(RunningTsdb::payloadOf<q::RETURN_CREATE_TIMESERIES>(t.ask(c)), nullptr);
    EXPECT_EQ(t.stop(), 0) << t.h.errors();
}

// The abort is meant: its crash report goes into a directory of the test's
// own.
TEST_F(TsdbProgram, AnEventWithoutAHandlerAbortsIt) {
    const std::string program = testsupport::ownCopy(std::string(KELVUN_BIN_DIR) + "/kelvun-tsdb");
    ASSERT_FALSE(program.empty());
    RunningTsdb t(tsdbConfig(files.store), program);
    ASSERT_TRUE(t.up()) << t.h.errors();
    q::event_of<q::TQL_SELECT> select(kTsdb, 3);
    select.payload.pattern = deep_ptr<tql::select_node_t>(tql::select_node_t::create(3, 0));
    t.h.send(select);
    EXPECT_EQ(t.h.exitCode(), 128 + SIGABRT);
    EXPECT_NE(t.h.errors().find("Assertion failed: TSDB got unexpected event TQL_SELECT\n"),
              std::string::npos)
        << t.h.errors();
    EXPECT_TRUE(std::filesystem::exists(program + ".dmp"));
}

// True once the call trace holds a line that ends with the request's name;
// waits for it without running this side's messenger.
bool traced(const std::string& path, const std::string& request) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const std::string& l : lines(fileText(path)))
            if (l.starts_with("T: ") && l.ends_with(" " + request)) return true;
        std::this_thread::yield();
    }
    return false;
}

// Requests sent after SYS_EXIT are still answered; the buffered records
// reach the file at the end.
TEST_F(TsdbProgram, ServesAfterSystemExitAndFlushesAtTheEnd) {
    uint32_t id = 0;
    {
        auto config = tsdbConfig(files.store);
        config.dbms_tsdb_tracefile = files.dir + "/trace.txt";
        RunningTsdb t(config);
        ASSERT_TRUE(t.up()) << t.h.errors();
        id = newSeries(t);
        auto p = append(id, 6000, 3);
        t.post(p);
        q::event_of<q::SYS_EXIT> exit(kTsdb, 0);
        t.h.send(exit);
        auto g = rawRange(id, 0, 100000);
        const int32_t serial = t.post(g);
        // The daemon's messenger ends the stream as soon as it takes in the
        // program's shutdown request, and after that the program may write
        // nothing: the answer to a request still queued then is dropped by
        // design. So this side stays still until the request is handled.
        ASSERT_TRUE(traced(config.dbms_tsdb_tracefile, "GET_DATA"))
            << fileText(config.dbms_tsdb_tracefile);
        const auto* data = RunningTsdb::payloadOf<q::RETURN_GET_DATA>(t.answerTo(serial));
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->data.size(), 3u);
        EXPECT_EQ(t.h.exitCode(), 0) << t.h.errors();
        EXPECT_TRUE(t.h.hasLog("Initiating shutdown"));
        // After the daemon's stream has ended, on standard error.
        EXPECT_NE(t.h.errors().find("Log: In-memory buffer flush complete"), std::string::npos)
            << t.h.errors();
    }
    Store store;
    store.open(files.store);
    WriteBuffers buffers(store, {64, 16, 600, 8});
    std::vector<continuous_record_t> got;
    extract_range<kContinuous>(store, buffers, got, id, 0, 100000);
    EXPECT_EQ(got.size(), 3u);
}

struct StartFailure {
    const char* label;
    // Prepares the file of the configuration in the directory; its path.
    std::function<std::string(const std::string& dir)> file;
};

class StartFailures : public TsdbProgram, public testing::WithParamInterface<StartFailure> {};

// A time-series file that cannot be opened ends the start: "Caught: " on
// standard error, exit code 1, no INIT_OK.
TEST_P(StartFailures, EndTheStartWithOne) {
    RunningTsdb t(tsdbConfig(GetParam().file(files.dir)));
    EXPECT_EQ(t.h.exitCode(), 1);
    EXPECT_TRUE(t.h.errors().starts_with("Caught: ")) << t.h.errors();
    for (const auto& e : t.h.events) EXPECT_NE(e->type, q::INIT_OK);
}

INSTANTIATE_TEST_SUITE_P(
    TsdbProgram, StartFailures,
    testing::Values(StartFailure{"missing_file",
                                 [](const std::string& dir) { return dir + "/missing.db"; }},
                    StartFailure{"not_a_time_series_file",
                                 [](const std::string& dir) {
                                     const std::string path = dir + "/other.db";
                                     std::ofstream(path) << std::string(8192, 'x');
                                     return path;
                                 }},
                    StartFailure{"empty_file",
                                 [](const std::string& dir) {
                                     const std::string path = dir + "/empty.db";
                                     std::ofstream{path};
                                     return path;
                                 }}),
    [](const testing::TestParamInfo<StartFailure>& info) { return std::string(info.param.label); });

// A journal of another version that was not closed cleanly refuses the
// start before anything is written: "Caught: " and the journal named with
// the way out, no INIT_OK, and the file and the journal as they were.
TEST_F(TsdbProgram, AJournalOfAnotherVersionNotClosedCleanlyRefusesTheStartUnwritten) {
    const auto config = tsdbConfig(files.store);
    {
        RunningTsdb t(config);
        ASSERT_TRUE(t.up()) << t.h.errors();
        const uint32_t id = newSeries(t);
        auto p = append(id, 6000, 3);
        t.post(p);
        EXPECT_EQ(t.stop(), 0) << t.h.errors();
    }
    const std::string journal = files.store + ".journal";
    std::string bytes = fileText(journal);
    ASSERT_GE(bytes.size(), journal_format::kHeaderSize);
    auto* h = reinterpret_cast<uint8_t*>(bytes.data());
    format::put32(h + journal_format::kVersionAt, journal_format::kVersion + 1);
    format::put32(h + journal_format::kFlagsAt, 0);
    format::put32(h + journal_format::kHeaderCrcAt,
                  security::crc32(h, journal_format::kHeaderCrcAt));
    std::ofstream(journal, std::ios::binary | std::ios::trunc) << bytes;
    const std::string storeBefore = fileText(files.store);

    RunningTsdb t(config);
    EXPECT_EQ(t.h.exitCode(), 1);
    EXPECT_EQ(t.h.errors(), "Caught: The time-series journal \"" + journal +
                                "\" cannot be replayed: it was written by another version (" +
                                std::to_string(journal_format::kVersion + 1) +
                                "); start the release that wrote it, or move it aside to drop "
                                "its values\n");
    for (const auto& e : t.h.events) EXPECT_NE(e->type, q::INIT_OK);
    EXPECT_TRUE(fileText(files.store) == storeBefore);
    EXPECT_TRUE(fileText(journal) == bytes);
    EXPECT_FALSE(std::filesystem::exists(journal + ".next"));
}

struct UpgradeCase {
    const char* label;
    bool discard;
    size_t kept;  // records of the old buffer level in the level after
};

class Upgrade : public TsdbProgram, public testing::WithParamInterface<UpgradeCase> {};

// A series whose first level has resolution 1 and a next level loses that
// level at start: its records are aggregated into the next one, or dropped.
TEST_P(Upgrade, RewritesAnOldBufferLevel) {
    const UpgradeCase& c = GetParam();
    uint32_t id = 0;
    uint32_t second = 0;
    uint32_t current = 0;
    {
        Store store;
        store.open(files.store);
        time_series_layout_t old;
        old.data_type = kContinuous;
        old.levels = {{36, 1}, {36, 600}};
        id = allocate_described_ts(store, old);
        time_series_layout_t fine;
        fine.data_type = kContinuous;
        fine.levels = {{36, 60}, {36, 600}};
        current = allocate_described_ts(store, fine);
        const uint32_t first = store.checks().entry(id).firstLblock;
        second = store.lblocks().entry(first).nextLblock;
        for (uint32_t ts : {6000, 6060, 6120}) {
            std::vector<uint8_t> b = encode_record(continuous_record_t{ts, 60, 1, 0, 1, 1, 1});
            ASSERT_TRUE(store.writeToLblock(first, b.data(), uint32_t(b.size())));
        }
        store.commit();
    }
    auto config = tsdbConfig(files.store);
    config.tsdb_upgrade_discard_bufferlevels = c.discard;
    RunningTsdb t(config);
    ASSERT_TRUE(t.up()) << t.h.errors();
    EXPECT_TRUE(t.h.hasLog("TSDB check id " + std::to_string(id) +
                           " has a pre-3.2.1 buffer-level. Will fix."));
    EXPECT_FALSE(t.h.hasLog("TSDB check id " + std::to_string(current) +
                            " has a pre-3.2.1 buffer-level. Will fix."));
    EXPECT_EQ(t.h.hasLog("Discarding buffer-level data (tsdb_upgrade_discard_bufferlevels)"),
              c.discard);
    EXPECT_EQ(t.stop(), 0) << t.h.errors();

    Store store;
    store.open(files.store);
    EXPECT_EQ(store.checks().entry(id).firstLblock, second);
    EXPECT_EQ(store.checks().entry(id).datatype, kContinuous);
    WriteBuffers buffers(store, {64, 16, 600, 8});
    std::vector<continuous_record_t> got;
    extract_range<kContinuous>(store, buffers, got, id, 0, 100000);
    EXPECT_EQ(got.size(), c.kept);
}

INSTANTIATE_TEST_SUITE_P(TsdbProgram, Upgrade,
                         testing::Values(UpgradeCase{"aggregates_into_the_next_level", false, 1},
                                         UpgradeCase{"discards_when_asked", true, 0}),
                         [](const testing::TestParamInfo<UpgradeCase>& info) {
                             return std::string(info.param.label);
                         });

}  // namespace
}  // namespace tsdbtest
