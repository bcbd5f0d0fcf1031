// The real kelvun-dbms against the fake daemon and the fake time-series
// server: the start-up order, the database it makes and repairs, restarts,
// the metric tree, messages without a handler and the orderly end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/database/mdb/object.h"
#include "tests/server/database/dbms/check_records.h"
#include "tests/server/database/dbms/dbms_harness.h"

namespace dbmstest {
namespace {

// The opening and closing log line of each index build, in the order a fresh start makes them. Row
// 0 belongs to index 2 and row 3 to index 5. Tests below pick rows by position, so the order here
// must follow the server's.
const char* const kBuildLines[][2] = {
    {"Active ParentId index is missing from your database - will build...",
     "Active ParentId index construction complete. Resuming operations."},
    {"Inherits index is missing from your database - will build...",
     "Inherits index construction complete. Resuming operations."},
    {"MasterId index is missing from your database - will build...",
     "MasterId index construction complete. Resuming operations."},
    {"AlertNotifyObject index is missing from your database - will build...",
     "AlertNotifyObject index construction complete. Resuming operations."},
};

// Starts the server on the daemon's database and waits for INIT_OK.
void startUp(FakeDaemon& d) {
    // A failed ASSERT leaves just this helper, not the test that called it; the failure is
    // recorded and the caller goes on with its next line.
    d.start();
    ASSERT_TRUE(d.waitInitialized()) << d.stderrText();
}

TEST(DbmsStart, AFreshDatabaseGetsItsRootAndIndexesInTheStartUpOrder) {
    FakeDaemon d;
    createEmptyDatabase(d.dbPath());
    // The server takes the variable as the last sequence used and stores the next one, so 41 must
    // end up as 42 in the database.
    d.variables.vars["last_ring_seq"] = "41";
    startUp(d);
    // Log lines and events stand in one list, so their order relative to each other is checked
    // too: the configuration and variables are asked for before the root is made, and the root is
    // made before the indexes are built.
    std::vector<std::string> expected = {"log: DBMS running", "REQUEST_SERVER_CONFIGURATION",
                                         "SUPPORTS_METRICS", "REQUEST_SERVER_VARIABLE_FIELDS",
                                         "log: No root object found - will create."};
    for (const auto& pair : kBuildLines) {
        expected.push_back(std::string("log: ") + pair[0]);
        expected.push_back(std::string("log: ") + pair[1]);
    }
    expected.push_back("log: Caches primed.");
    expected.push_back("REQUEST_SPAWN_PROCESS");
    expected.push_back("INIT_OK");
    // The whole list is compared, so an additional message fails the test just as a missing one
    // does.
    EXPECT_EQ(d.sequence(), expected);

    auto spawn = d.take(kDbms, queues::REQUEST_SPAWN_PROCESS);
    ASSERT_TRUE(spawn);
    EXPECT_EQ(static_cast<queues::event_of<queues::REQUEST_SPAWN_PROCESS>&>(*spawn).payload.value,
              11);
    auto init = d.take(kDbms, queues::INIT_OK);
    ASSERT_TRUE(init);
    EXPECT_EQ(init->inresponse, 0);
    const auto& deps = static_cast<queues::event_of<queues::INIT_OK>&>(*init).payload.depend_on;
    EXPECT_EQ(deps, (std::set<queues::queue_value>{{8}, {20}}));
    // The server has to be gone before the file is opened by the test's own engine below.
    EXPECT_EQ(d.stop(), 0) << d.stderrText();

    OpenedDatabase db(d.dbPath());
    auto info = db.databaseInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->lastInstalledSeq, 42u);
    EXPECT_EQ(info->formatLevel, 12u);
    ASSERT_EQ(db.indexCount(), 6u);
    // A root of 0 marks an index that was never published, so these four must differ from it.
    for (uint32_t i = 2; i < 6; ++i) EXPECT_NE(db.publishedRoot(i), 0u) << i;
    // The root domain, in every index that holds it.
    mdb::ObjectRef root = db.indexes().uniqueLookup(0, {0, 1});
    // The reference from index 0 leads to the stored record; each property object below is made
    // for one property number and fills its value from that record.
    mdb::ObjectBuffer record = mdb::ObjectBuffer::load(root, db.engine());
    mdb::PropertyString name(51);
    name.load(record);
    EXPECT_EQ(name.value, "Root domain");
    mdb::PropertyEnum<int32_t> type(3);
    type.load(record);
    EXPECT_EQ(type.value, 1);
    mdb::PropertySomething32<unsigned int, 1> version(1);
    version.load(record);
    EXPECT_EQ(version.value, 0u);
    mdb::PropertyString infoUrl(512);
    infoUrl.load(record);
    EXPECT_EQ(infoUrl.value, "");
    // These four ids are what a fresh database holds in index 0. The test that stores 3000 objects
    // counts on them when it expects 3004 keys.
    EXPECT_EQ(db.keys(0), (std::vector<mdb::NodeId>{{0, 1}, {0, 4}, {0, 512}, {0, 513}}));
}

TEST(DbmsStart, EachStartRaisesTheRingSequenceAndAsksNoVariablesOnceTheRecordExists) {
    FakeDaemon d;
    createEmptyDatabase(d.dbPath());
    startUp(d);
    EXPECT_EQ(d.stop(), 0) << d.stderrText();
    {
        OpenedDatabase db(d.dbPath());
        // With no variable set the count starts from 0, so the first run leaves 1 and the second,
        // checked at the end, leaves 2.
        EXPECT_EQ(db.databaseInfo()->lastInstalledSeq, 1u);
    }
    // The first run did ask for the variables and did build the indexes, so its messages must be
    // dropped before the loop below can demand that neither happens.
    d.recorded.clear();
    // Set before the second start so that the line with the sequence read from the database is
    // logged.
    d.config.log_mask = 2;
    startUp(d);
    EXPECT_EQ(d.stop(), 0) << d.stderrText();
    EXPECT_TRUE(d.hasLog("Read ring sequence: 1"));
    for (const std::string& s : d.sequence()) {
        EXPECT_NE(s, "REQUEST_SERVER_VARIABLE_FIELDS");
        EXPECT_EQ(s.find("missing from your database"), std::string::npos) << s;
    }
    OpenedDatabase db(d.dbPath());
    EXPECT_EQ(db.databaseInfo()->lastInstalledSeq, 2u);
}

// One value of the server variable and the sequence the first run should leave. A number is raised
// by one, 41 to 42; a variable that is absent, empty or not wholly a number counts as 0 and gives
// 1. For "4x1" this also rules out reading just the leading 4, which would give 5.
struct RingCase {
    const char* label;
    const char* variable;  // null: not set
    uint64_t stored;
};

class DbmsRingSequence : public ::testing::TestWithParam<RingCase> {};

TEST_P(DbmsRingSequence, ComesFromTheServerVariableWhenTheDatabaseHasNoRecord) {
    const RingCase& c = GetParam();
    FakeDaemon d;
    createEmptyDatabase(d.dbPath());
    // A variable that is not set and one that is set to an empty string are separate cases, hence
    // the null pointer for the first.
    if (c.variable != nullptr) d.variables.vars["last_ring_seq"] = c.variable;
    startUp(d);
    EXPECT_EQ(d.stop(), 0) << d.stderrText();
    OpenedDatabase db(d.dbPath());
    EXPECT_EQ(db.databaseInfo()->lastInstalledSeq, c.stored);
}

INSTANTIATE_TEST_SUITE_P(
    Variables, DbmsRingSequence,
    ::testing::Values(RingCase{"Decimal", "41", 42}, RingCase{"Absent", nullptr, 1},
                      RingCase{"NotANumber", "4x1", 1}, RingCase{"Empty", "", 1}),
    [](const ::testing::TestParamInfo<RingCase>& info) { return std::string(info.param.label); });

// Objects 1.100 and on below the root domain.
void storeObjects(const std::string& path, uint32_t n) {
    // Turns the engine's exception into a test failure that carries its text. As with any ASSERT
    // or FAIL in a helper, the calling test is not stopped by it.
    try {
        OpenedDatabase db(path);
        // One commit per hundred, which the journal holds.
        for (uint32_t i = 0; i < n; ++i) {
            // With n = 250, transactions open at i = 0, 100 and 200 and close at 99, 199 and 249,
            // the last through the i + 1 == n test. When n is a multiple of 100 both closing
            // conditions hold at the same i, and the transaction is still closed once.
            if (i % 100 == 0) db.engine().transactions.beginTransaction();
            db.storeObject({1, 100 + i}, {0, 1}, 1, "object " + std::to_string(i));
            if (i % 100 == 99 || i + 1 == n) db.engine().transactions.endTransaction(false);
        }
    } catch (const error::Exception& e) {
        FAIL() << e.text();
    }
}

// A database the server made once, then changed by the test's own engine
// while no server runs.
void prepared(FakeDaemon& d, const std::function<void(OpenedDatabase&)>& change,
              uint32_t objects = 0) {
    // The objects go in before the server's first run, so that run builds its indexes over them
    // and the change callback sees complete indexes.
    createEmptyDatabase(d.dbPath());
    if (objects != 0) storeObjects(d.dbPath(), objects);
    startUp(d);
    ASSERT_EQ(d.stop(), 0) << d.stderrText();
    {
        // The inner block closes the database before the caller starts the server on the same file
        // again.
        OpenedDatabase db(d.dbPath());
        change(db);
    }
    // Drops what the first run logged, its index builds among it, so that a later check for "will
    // build..." speaks of the next run alone.
    d.recorded.clear();
}

// Looks for a part of a line. The index messages differ in their beginnings and share their
// endings, so one search for "will build..." covers all four.
bool anyLogContains(const FakeDaemon& d, const std::string& part) {
    for (const std::string& l : d.lines())
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// One format number written into a finished database and what the next start makes of it. Exit
// code 0 stands for a server that reaches service and is then stopped; another code is one the
// server ends with by itself.
struct FormatCase {
    const char* label;
    uint32_t format;
    bool dropAlertIndex;
    int exitCode;
    const char* error;  // the end of standard error
    std::vector<std::string> lines;
};

class DbmsFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(DbmsFormat, IsCheckedBeforeTheServerGoesIntoService) {
    const FormatCase& c = GetParam();
    FakeDaemon d;
    prepared(d, [&](OpenedDatabase& db) {
        // 9 is written as the last sequence and the format is the one under test. Both are set by
        // the test's engine, after the server's first run has left its own values there.
        db.setDatabaseInfo(9, c.format);
        if (c.dropAlertIndex) db.indexes().dropIndex(5, true);
    });
    d.start();
    if (c.exitCode == 0) {
        ASSERT_TRUE(d.waitInitialized()) << d.stderrText();
        EXPECT_EQ(d.stop(), 0);
    } else {
        EXPECT_EQ(d.exitCode(), c.exitCode);
    }
    const std::string err = d.stderrText();
    // Compares the tail of standard error, as long as the expected text, and takes the whole
    // output when it is shorter than that. An empty expectation gives an empty tail, so the cases
    // that succeed say nothing about standard error here.
    EXPECT_EQ(err.substr(err.size() < std::strlen(c.error) ? 0 : err.size() - std::strlen(c.error)),
              c.error);
    for (const std::string& l : c.lines) EXPECT_TRUE(d.hasLog(l)) << l;
    // An alert index missing from an old format is created empty, which is logged with a line of
    // its own and must not be taken for a build.
    EXPECT_FALSE(anyLogContains(d, "will build..."));
}

// The numbers mark the borders: 5 is refused, 6 is the lowest that is accepted, and 10 still goes
// through both conversions. A fresh database has 12.
INSTANTIATE_TEST_SUITE_P(
    Numbers, DbmsFormat,
    ::testing::Values(
        FormatCase{"OlderThanTheOldest",
                   5,
                   false,
                   1,
                   "Caught: Database format older than 3.0.3, please upgrade to Kelvun 3.0.3 "
                   "first.\n",
                   {}},
        // 6 becomes 7 at once, then goes through both conversions.
        FormatCase{"OldestWithoutAlertIndex",
                   6,
                   true,
                   0,
                   "",
                   {"AlertNotifyObject index is missing from your database - creating empty",
                    "Converting database format to 3.2.1, this may take a while..",
                    "Converting database format to 3.4"}},
        FormatCase{"NeedingAConversion",
                   10,
                   false,
                   0,
                   "",
                   {"Converting database format to 3.2.1, this may take a while..",
                    "Converting database format to 3.4"}}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.label); });

TEST(DbmsStart, TheOldestFormatIsConvertedWithItsAlertIndexEmpty) {
    FakeDaemon d;
    prepared(d, [](OpenedDatabase& db) {
        // The start raises the stored 9 by one, hence the 10 expected below, and the conversions
        // bring format 6 up to 12.
        db.setDatabaseInfo(9, 6);
        db.indexes().dropIndex(5, true);
    });
    startUp(d);
    EXPECT_EQ(d.stop(), 0) << d.stderrText();
    OpenedDatabase db(d.dbPath());
    EXPECT_EQ(db.databaseInfo()->formatLevel, 12u);
    EXPECT_EQ(db.databaseInfo()->lastInstalledSeq, 10u);
    // An empty index is still a published one: it has a root other than 0 and simply no keys.
    EXPECT_NE(db.publishedRoot(5), 0u);
    EXPECT_TRUE(db.keys(5).empty());
}

TEST(DbmsStart, AnAliasedActiveParentIndexIsDroppedInPlaceAndRebuilt) {
    FakeDaemon d;
    std::vector<mdb::NodeId> before;
    uint32_t otherRoots[3] = {};
    prepared(
        d,
        [&](OpenedDatabase& db) {
            // Taken before the damage, to be compared with the rebuilt index at the end. The roots
            // of indexes 3 to 5 go into places 0 to 2 of the array.
            before = db.keys(2);
            for (uint32_t i = 3; i < 6; ++i) otherRoots[i - 3] = db.publishedRoot(i);
            // The root node's first child names a data block.
            mdb::IndexStore& ix = db.indexes();
            const mdb::ObjectRef rootObject = ix.uniqueLookup(0, {0, 1});
            db.engine().transactions.beginTransaction();
            // Makes the damage by hand: the first child pointer in the root block of index 2 is
            // overwritten with the number of the block that holds the root object. An index
            // pointer and an object reference then name the same block.
            mdb::BlockHandle h = ix.readBlock(ix.root(2));
            // The pointer must be in use beforehand, or overwriting it would not redirect any part
            // of the index.
            ASSERT_NE(h.get32(mdb::index_layout::childAt(0)), 0u);
            h.set32(mdb::index_layout::childAt(0), rootObject.block);
            ix.writeBlock(h);
            db.engine().transactions.endTransaction(false);
            // Confirms that the detector sees the damage, so that the start below really has
            // something to repair.
            ASSERT_TRUE(ix.indexHasAliasing(2));
        },
        20);
    // Without keys here the comparison at the end would pass on two empty lists and prove nothing.
    ASSERT_FALSE(before.empty());
    startUp(d);
    EXPECT_EQ(d.stop(), 0) << d.stderrText();
    const std::vector<std::string> expected = {
        "Active parent ID index pointer aliasing detected. Will correct.",
        "Will re-create active parent ID index without pointer aliasing.",
        "Active parent ID index pointer aliasing issue corrected."};
    std::vector<std::string> repair;
    // The search leaves out the first letter of "parent", so its case does not matter. The
    // ordinary build lines say "ParentId index" and are not caught by it.
    for (const std::string& l : d.lines())
        if (l.find("arent ID index") != std::string::npos) repair.push_back(l);
    EXPECT_EQ(repair, expected);
    // The repair has messages of its own and must not appear as the build of a missing index.
    EXPECT_FALSE(anyLogContains(d, "will build..."));
    OpenedDatabase db(d.dbPath());
    EXPECT_FALSE(db.indexes().indexHasAliasing(2));
    EXPECT_EQ(db.keys(2), before);
    // The other indexes were kept as they were.
    for (uint32_t i = 3; i < 6; ++i) EXPECT_EQ(db.publishedRoot(i), otherRoots[i - 3]) << i;
}

TEST(DbmsStart, AnIndexBuildThatWasNeverPublishedIsBuiltAtTheNextStart) {
    FakeDaemon d;
    std::vector<mdb::NodeId> complete;
    prepared(
        d,
        [&](OpenedDatabase& db) {
            // The keys of the finished index are the measure for the one the next start builds
            // again.
            complete = db.keys(2);
            // What a build cut short leaves: the slot's root 0 in the
            // header and index blocks that no root reaches.
            db.indexes().dropIndex(2, false);
        },
        20);
    startUp(d);
    EXPECT_EQ(d.stop(), 0) << d.stderrText();
    EXPECT_TRUE(d.hasLog(kBuildLines[0][0]));
    EXPECT_TRUE(d.hasLog(kBuildLines[0][1]));
    // Just the dropped index may be built. The line of the next one in the table shows whether the
    // server went on to rebuild an index that was intact.
    EXPECT_FALSE(d.hasLog(kBuildLines[1][0]));
    OpenedDatabase db(d.dbPath());
    EXPECT_EQ(db.keys(2), complete);
}

TEST(DbmsStart, AServerKilledDuringAnIndexBuildCompletesTheIndexesWhenRestarted) {
    FakeDaemon d;
    createEmptyDatabase(d.dbPath(), 256);
    storeObjects(d.dbPath(), 3000);
    d.start();
    // This line opens the second build. The first index is complete by then, so the kill comes
    // once part of the work is done.
    ASSERT_TRUE(d.waitLog(kBuildLines[1][0]));
    d.children[kDbms].proc.kill();
    // The process must have ended before a second server opens the same file.
    ASSERT_TRUE(d.ended(kDbms));
    // A pool does not take a sibling back after a crash: the second run
    // has a daemon of its own on the same file.
    FakeDaemon again;
    // Points the second daemon at the first one's file; no new database is created, so whatever
    // the killed server left is what this run has to work with.
    again.config.dbms_odb_file_path = d.dbPath();
    startUp(again);
    EXPECT_EQ(again.stop(), 0) << again.stderrText();
    // The root object is made before the index builds begin, so it has to survive the kill and be
    // found again.
    EXPECT_FALSE(anyLogContains(again, "No root object found"));
    OpenedDatabase db(d.dbPath());
    for (uint32_t i = 2; i < 6; ++i) EXPECT_NE(db.publishedRoot(i), 0u) << i;
    // Index 0 holds the 3000 stored objects and the four ids of a fresh database. Index 2 is
    // expected to hold 3000 keys, without those four.
    EXPECT_EQ(db.keys(0).size(), 3004u);
    EXPECT_EQ(db.keys(2).size(), 3000u);
}

TEST(DbmsStart, AFileThatIsNoDatabaseEndsTheStart) {
    // There is no createEmptyDatabase() call here, unlike in the other tests, so the server finds
    // no database at its path.
    FakeDaemon d;
    d.start();
    EXPECT_EQ(d.exitCode(), 1);
    // rfind with position 0 can match only at the start, which makes this a test of the prefix;
    // what follows it in the message is left open.
    EXPECT_EQ(d.stderrText().rfind("Caught: Cannot open database for read/write in ", 0), 0u)
        << d.stderrText();
}

// Property number of one more value that names a time series, used below beside the harness's own
// constants.
constexpr uint32_t kTsdbForecast = 2602;

TEST(DbmsStart, GivesBackOnlyTheSeriesNoObjectHoldsAndNothingTheNextTime) {
    FakeDaemon d;
    createEmptyDatabase(d.dbPath());
    {
        OpenedDatabase db(d.dbPath());
        Values node;
        // Series 0 is a real series held by this node, so a number of 0 must not be read as "no
        // series" and the series must not be given back.
        node.push_back(series(kTsdbIncident, 0));
        db.storeObject({1, 10}, {0, 1}, kNodeType, "node", borrowed(node));
        Values check;
        check.push_back(series(kTsdbIndex, 1000));
        check.push_back(series(kTsdbForecast, 7));
        db.storeObject({1, 11}, {1, 10}, kNetCheckType, "", borrowed(check));
        // A null series property names no series, whatever number it held.
        const auto none = series(kTsdbIncident, 1001);
        db.storeObject({1, 21}, {0, 1}, kUserType, "bob", {}, {none.get()});
        Values user;
        user.push_back(series(kTsdbIncident, 1002));
        db.storeObject({1, 20}, {0, 1}, kUserType, "alice", borrowed(user));
    }
    d.startTsdb();
    // Sets what the fake reports as allocated. The objects hold 0, 7, 1000 and 1002, which leaves
    // 5, 1001 and 1003, the three series of the log line. 1001 is among them because the one
    // object that mentions it has the property as null.
    d.tsdbMode("allocated 0 5 7 1000 1001 1002 1003");
    d.start();
    ASSERT_TRUE(d.waitInitialized()) << d.stderrText();
    const std::string line =
        "Gave back 3 time series that no object holds (left by an earlier run that ended "
        "unexpectedly)";
    EXPECT_TRUE(d.waitLog(line));
    EXPECT_EQ(d.stop(), 0) << d.stderrText();

    // The second run asks for the list again; with the leftovers given back it must find nothing
    // more to delete.
    d.start();
    ASSERT_TRUE(d.waitInitialized()) << d.stderrText();
    EXPECT_EQ(d.stop(), 0) << d.stderrText();
    // The fake passes on what it gets in order: every delete of the first
    // run came before the second run's list.
    ASSERT_TRUE(d.take(kTsdb, queues::LIST_TIMESERIES));
    ASSERT_TRUE(d.take(kTsdb, queues::LIST_TIMESERIES));
    std::vector<uint32_t> deleted;
    for (const auto& e : d.received)
        if (e->dest == kTsdb && e->type == queues::DELETE_TIMESERIES)
            deleted.push_back(
                static_cast<queues::event_of<queues::DELETE_TIMESERIES>&>(*e).payload);
    // The order in which the server deletes is not part of the test, so the numbers are sorted
    // before they are compared.
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, (std::vector<uint32_t>{5, 1001, 1003}));
    for (const std::string& l : d.lines()) EXPECT_EQ(l.find("Gave back"), std::string::npos) << l;
}

// --- serving ---------------------------------------------------------------

TEST(DbmsServing, LogsAMessageWithoutHandlerAndTimesIt) {
    FakeDaemon d;
    createEmptyDatabase(d.dbPath());
    startUp(d);
    // Asked before any other message has been handled, when there is no row for the sender main
    // yet, so the answer is an error and not a timing with a count of 0.
    queues::event_of<queues::GET_METRIC> before(kDbms, 5);
    before.payload.id = {"event", "proc", "main", "time"};
    d.send(before);
    auto refused = d.take(kDbms, queues::RETURN_METRIC_ERROR);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->inresponse, 5);

    d.send(queues::event_of<queues::RETURN_CHECKIN_START>(kDbms, 6));
    // Waiting for the line makes sure the message has reached the server's dispatch before its
    // timing is asked for.
    ASSERT_TRUE(d.waitLog("DBMS got unhandled message: RETURN_CHECKIN_START from: main"));
    // The same message is counted in two tables, once under its sender and once under its type.
    // The sender's count is expected to be 1 although main has also sent metric requests, so those
    // must not add to it.
    for (const char* table : {"proc", "type"}) {
        queues::event_of<queues::GET_METRIC> after(kDbms, 7);
        after.payload.id = {"event", table,
                            std::string(table) == "proc" ? "main" : "RETURN_CHECKIN_START", "time"};
        d.send(after);
        auto timing = d.take(kDbms, queues::RETURN_METRIC_TIMING);
        ASSERT_TRUE(timing) << table;
        EXPECT_EQ(static_cast<queues::event_of<queues::RETURN_METRIC_TIMING>&>(*timing).payload.n,
                  1u);
    }
    EXPECT_EQ(d.stop(), 0) << d.stderrText();
}

// One event from a sibling that no reader can decode: the server drops
// that sibling, logs why, and goes on serving the others.
struct UndecodableCase {
    // The kind is handed to the helper program as an argument and serves as the name of the test
    // case too; why is the reason the server must log.
    const char* kind;
    const char* why;
};

class DbmsUndecodable : public testing::TestWithParam<UndecodableCase> {};

TEST_P(DbmsUndecodable, DropsItsSenderAndGoesOn) {
    FakeDaemon d;
    createEmptyDatabase(d.dbPath());
    startUp(d);
    // Starts a helper as sibling 4, which the server's log calls skio. The stream to be dropped is
    // the helper's, while the one from main has to stay open.
    d.spawn(4, std::string(KELVUN_BIN_DIR) + "/kelvun-undecodable-sibling",
            {"4", "2", GetParam().kind}, false);
    ASSERT_TRUE(d.waitLog(std::string("Dropping the stream from skio: ") + GetParam().why))
        << d.stderrText();
    // A message without a handler serves as a probe: its log line proves that the server still
    // reads and dispatches what main sends.
    d.send(queues::event_of<queues::RETURN_CHECKIN_START>(kDbms, 6));
    EXPECT_TRUE(d.waitLog("DBMS got unhandled message: RETURN_CHECKIN_START from: main"));
    EXPECT_EQ(d.stop(), 0) << d.stderrText();
}

// Each kind fails at a different point of decoding: an event type that is not known, a select tree
// deeper than 64 levels, and a string that claims 2^40 bytes where 2^24 are allowed.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DbmsUndecodable,
    testing::Values(UndecodableCase{"type",
                                    "fdio >> event: unknown type index: 32767 old was 0 dest 0"},
                    UndecodableCase{"deep", "Select tree nested deeper than 64"},
                    UndecodableCase{"long",
                                    "fdio >> string: length 1099511627776 exceeds the limit "
                                    "of 16777216 bytes"}),
    [](const testing::TestParamInfo<UndecodableCase>& info) { return info.param.kind; });

TEST(DbmsServing, AnswersTheKindOfItsMetrics) {
    FakeDaemon d;
    createEmptyDatabase(d.dbPath());
    startUp(d);
    // The last element of a path names the metric and the number is the kind expected for it. The
    // tests show what two of them mean: buffercache size, kind 0, is answered with an unsigned
    // 64-bit value, and event time, kind 3, with a timing. The event path leaves out table and
    // row, as the kind is the same for each row.
    const std::pair<std::vector<std::string>, int32_t> cases[] = {{{"objcache", "a1in"}, 0},
                                                                  {{"objcache", "hits"}, 2},
                                                                  {{"journal", "sync"}, 3},
                                                                  {{"buffercache", "size"}, 0},
                                                                  {{"event", "time"}, 3}};
    for (const auto& [path, kind] : cases) {
        queues::event_of<queues::GET_METRIC_TYPE> ask(kDbms, 9);
        ask.payload.id = path;
        d.send(ask);
        // The answer is taken before the next question goes out, so the requests can share the
        // number 9 without being confused.
        auto answer = d.take(kDbms, queues::RETURN_GET_METRIC_TYPE);
        ASSERT_TRUE(answer) << path[1];
        EXPECT_EQ(
            static_cast<queues::event_of<queues::RETURN_GET_METRIC_TYPE>&>(*answer).payload.type,
            kind)
            << path[1];
    }
    queues::event_of<queues::GET_METRIC> size(kDbms, 10);
    size.payload.id = {"buffercache", "size"};
    d.send(size);
    auto kb = d.take(kDbms, queues::RETURN_METRIC_UINT64);
    ASSERT_TRUE(kb);
    EXPECT_GT(static_cast<queues::event_of<queues::RETURN_METRIC_UINT64>&>(*kb).payload, 0u);
    EXPECT_EQ(d.stop(), 0) << d.stderrText();
}

TEST(DbmsServing, ListsEveryGroupOfItsTreeWithoutQueueRowsBeforeTheFirstMessage) {
    FakeDaemon d;
    createEmptyDatabase(d.dbPath());
    startUp(d);
    d.send(queues::event_of<queues::LIST_METRICS>(kDbms, 3, 0));
    auto list = d.take(kDbms, queues::RETURN_LIST_METRICS);
    ASSERT_TRUE(list);
    const control::Metric_Group& tree =
        static_cast<queues::event_of<queues::RETURN_LIST_METRICS>&>(*list).payload;
    std::set<std::string> groups;
    // Names are collected in a set and looked up one by one, so the order of the groups does not
    // matter and further groups would not fail the test.
    for (const control::Metric_Group& g : tree.groups) groups.insert(g.name);
    for (const char* name : {"objcache", "event", "dbcache", "journal", "index", "buffercache",
                             "alloc", "metering", "queues"})
        EXPECT_EQ(groups.count(name), 1u) << name;
    for (const control::Metric_Group& g : tree.groups) {
        if (g.name != "event") continue;
        // The size must hold before the two tables are read by position. The first has no rows
        // until a message is counted, and the list request itself must not add one; the second has
        // its 195 rows from the start.
        ASSERT_EQ(g.tables.size(), 2u);
        EXPECT_TRUE(g.tables[0].rows.empty());
        EXPECT_EQ(g.tables[1].rows.size(), 195u);
    }
    EXPECT_EQ(d.stop(), 0) << d.stderrText();
}

TEST(DbmsServing, StillDispatchesAfterSysExitUntilTheDaemonsStreamEnds) {
    FakeDaemon d;
    createEmptyDatabase(d.dbPath());
    startUp(d);
    // Both messages are sent without waiting in between. They travel on one stream in this order,
    // so the second is read after the request to exit and must still be dispatched.
    d.send(queues::event_of<queues::SYS_EXIT>(kDbms, 0));
    d.send(queues::event_of<queues::RETURN_CHECKIN_START>(kDbms, 6));
    EXPECT_EQ(d.exitCode(), 0) << d.stderrText();
    EXPECT_TRUE(d.hasLog("Initiating shutdown"));
    EXPECT_TRUE(d.hasLog("DBMS got unhandled message: RETURN_CHECKIN_START from: main"));
}

TEST(DbmsServing, TracesEventsToTheConfiguredFile) {
    FakeDaemon d;
    createEmptyDatabase(d.dbPath());
    // Has to be set before the start, as with the other configuration values, and the server
    // confirms the path in its log.
    d.config.dbms_event_tracefile = d.path("events.trace");
    startUp(d);
    EXPECT_TRUE(d.hasLog("Notice: tracing events to: \"" + d.path("events.trace") + "\""));
    d.send(queues::event_of<queues::RETURN_CHECKIN_START>(kDbms, 6));
    ASSERT_TRUE(d.waitLog("DBMS got unhandled message: RETURN_CHECKIN_START from: main"));
    // The trace is read after the process has ended, so nothing can still be waiting in its
    // buffers.
    EXPECT_EQ(d.stop(), 0) << d.stderrText();
    const std::string trace = skeleton::readFile(d.path("events.trace"));
    // Position 0 ties the match to the start of the file; the event's name may then appear
    // anywhere after it, since the text between them varies.
    EXPECT_EQ(trace.rfind("N:\nT: ", 0), 0u) << trace;
    EXPECT_NE(trace.find(" RETURN_CHECKIN_START\n"), std::string::npos) << trace;
}

TEST(DbmsServing, AnUnusableTraceFileIsReportedOnce) {
    FakeDaemon d;
    createEmptyDatabase(d.dbPath());
    // The directory does not exist, so the file cannot be created. That must cost the server its
    // trace and nothing else: it still reaches service and ends with 0.
    d.config.dbms_event_tracefile = d.path("no/such/dir/events.trace");
    startUp(d);
    EXPECT_TRUE(d.hasLog("Event tracefile setup error. Not tracing events."));
    EXPECT_EQ(d.stop(), 0) << d.stderrText();
}

// A symbolic link or a FIFO planted at either trace file's path is refused
// with a line that names it; the server starts and the link's target keeps
// its contents.
TEST(DbmsServing, PlantedTraceFilesAreRefusedByName) {
    FakeDaemon d;
    createEmptyDatabase(d.dbPath());
    const std::string victim = d.path("victim");
    // The stream is a temporary that closes at the end of this statement, so the contents are in
    // the file before the server starts.
    std::ofstream(victim) << "keep";
    ASSERT_EQ(::symlink(victim.c_str(), d.path("events.trace").c_str()), 0);
    // Opening a FIFO for writing normally waits for a reader, and there is none here, so reaching
    // INIT_OK also shows that the server does not hang on it.
    ASSERT_EQ(::mkfifo(d.path("cache.trace").c_str(), 0600), 0);
    d.config.dbms_event_tracefile = d.path("events.trace");
    d.config.dbms_cache_tracefile = d.path("cache.trace");
    startUp(d);
    // The event trace reports its refusal in two lines, the reason and then the general notice,
    // while the object cache puts both into one.
    EXPECT_TRUE(
        d.hasLog("Cannot open trace file \"" + d.path("events.trace") + "\": a symbolic link"));
    EXPECT_TRUE(d.hasLog("Event tracefile setup error. Not tracing events."));
    EXPECT_TRUE(d.hasLog("Object cache tracefile setup error: Failed to open trace file \"" +
                         d.path("cache.trace") + "\": not a regular file"));
    EXPECT_EQ(d.stop(), 0) << d.stderrText();
    EXPECT_EQ(skeleton::readFile(victim), "keep");
}

// --- the cluster objects ------------------------------------------------------

struct StoredObject;
// Declared ahead because storedObject() calls it before its body appears.
void readStored(OpenedDatabase& db, mdb::NodeId id, StoredObject& out);

// The defaults tell what was not read: -1 is not a node type the tests expect, and a record
// without a name or server number leaves "" and 0.
struct StoredObject {
    int32_t nodeType = -1;
    mdb::NodeId parent;
    tql::version_t version;
    std::string name;
    uint32_t serverNumber = 0;
};

// Reads a record and reports trouble without ending the test, since a function that returns a
// value cannot use ASSERT. The result is passed by reference, so properties read before an
// exception are kept and the checks in the test show how far it came.
StoredObject storedObject(OpenedDatabase& db, mdb::NodeId id) {
    StoredObject out;
    try {
        readStored(db, id, out);
    } catch (const error::Exception& e) {
        ADD_FAILURE() << mdb::toString(id) << ": " << e.text();
    }
    return out;
}

void readStored(OpenedDatabase& db, mdb::NodeId id, StoredObject& out) {
    // Finds the record by its id through index 0 and loads it from there. Node type, parent and
    // version are required: a missing one throws out of this function to storedObject(), which
    // records a failure.
    const mdb::ObjectBuffer record =
        mdb::ObjectBuffer::load(db.indexes().uniqueLookup(0, id), db.engine());
    mdb::PropertyEnum<int32_t> type(3);
    type.load(record);
    out.nodeType = type.value;
    mdb::PropertyNodeId parent(2);
    parent.load(record);
    out.parent = parent.value;
    mdb::PropertyVersion version(1);
    version.load(record);
    out.version = version.value;
    // Name and server number are optional, so a null property is accepted here. The first one
    // missing ends the block: a record without property 51 keeps server number 0 as well.
    try {
        mdb::PropertyString name(51);
        name.load(record);
        out.name = name.value;
        mdb::PropertySomething32<unsigned int, 1> number(3601);
        number.load(record);
        out.serverNumber = number.value;
    } catch (const mdb::error_nullprop&) {
    }
}

TEST(DbmsCluster, AFreshDatabaseGetsItsClusterObjectsWithTheRunsFirstStamp) {
    FakeDaemon d;
    createEmptyDatabase(d.dbPath());
    d.variables.vars["last_ring_seq"] = "41";
    startUp(d);
    EXPECT_EQ(d.stop(), 0) << d.stderrText();
    OpenedDatabase db(d.dbPath());
    const StoredObject config = storedObject(db, {0, 512});
    EXPECT_EQ(config.nodeType, 43);
    EXPECT_EQ(config.parent, (mdb::NodeId{0, 1}));
    // The variable 41 makes this run 42, and both objects carry the same stamp, 42 and 1. They
    // form a chain: 0.513 lies below 0.512, which lies below the root domain 0.1.
    EXPECT_EQ(config.version.first, 42);
    EXPECT_EQ(config.version.second, 1);
    const StoredObject server = storedObject(db, {0, 513});
    EXPECT_EQ(server.nodeType, 44);
    EXPECT_EQ(server.parent, (mdb::NodeId{0, 512}));
    EXPECT_EQ(server.version.first, 42);
    EXPECT_EQ(server.version.second, 1);
    EXPECT_EQ(server.name, "fake-host");
    EXPECT_EQ(server.serverNumber, 1u);
}

TEST(DbmsCluster, ALaterStartKeepsTheObjectsItFinds) {
    FakeDaemon d;
    createEmptyDatabase(d.dbPath());
    startUp(d);
    EXPECT_EQ(d.stop(), 0) << d.stderrText();
    // The new host name must have no effect on a server object that already exists.
    d.config.host_name = "renamed";
    startUp(d);
    EXPECT_EQ(d.stop(), 0) << d.stderrText();
    OpenedDatabase db(d.dbPath());
    const StoredObject server = storedObject(db, {0, 513});
    // Still the stamp of the first run; an object written again by the second run would carry 2.
    EXPECT_EQ(server.version.first, 1);
    EXPECT_EQ(server.name, "fake-host");
}

// A deleted object's record under 0.512 with a version.
void leaveDeletedRecord(OpenedDatabase& db, tql::version_t version) {
    mdb::IndexStore& ix = db.indexes();
    // Both references are looked up before anything is deleted. The server object 0.513 is then
    // removed before 0.512, its parent.
    const mdb::ObjectRef config = ix.uniqueLookup(0, {0, 512});
    const mdb::ObjectRef server = ix.uniqueLookup(0, {0, 513});
    db.engine().transactions.beginTransaction();
    mdb::deleteObject(server, true, db.engine());
    mdb::deleteObject(config, true, db.engine());
    mdb::SerializationCache& c = db.engine().serializationCache;
    c.reset();
    // The replacement takes over the id 0.512 with node type 0, which marks a deleted object, and
    // lies below 0.3. It is stored in the transaction that removes the originals, so the file
    // never holds one change without the other.
    mdb::PropertyNodeId(0, {0, 512}).serialize(c);
    mdb::PropertyVersion(1, version).serialize(c);
    mdb::PropertyNodeId(2, {0, 3}).serialize(c);
    mdb::PropertyEnum<int32_t>(3, 0).serialize(c);
    mdb::storeSerialized(mdb::ObjectRef{}, db.engine());
    db.engine().transactions.endTransaction(false);
}

TEST(DbmsCluster, ADeletedRecordOfAnOlderRunGivesWayToTheNewObject) {
    FakeDaemon d;
    // The first run had sequence 1 and the next one stamps with 2. The first number decides, so
    // the new object replaces the record of version {1, 9} even though 9 is the larger second
    // number.
    prepared(d, [](OpenedDatabase& db) { leaveDeletedRecord(db, {1, 9}); });
    startUp(d);
    EXPECT_EQ(d.stop(), 0) << d.stderrText();
    OpenedDatabase db(d.dbPath());
    const StoredObject config = storedObject(db, {0, 512});
    EXPECT_EQ(config.nodeType, 43);
    EXPECT_EQ(config.version.first, 2);
}

// The abort is meant: its crash report goes into the test's directory.
TEST(DbmsCluster, ADeletedRecordOfALaterVersionEndsTheProcess) {
    FakeDaemon d;
    // The next run stamps with 2, which is lower than the 7 left here, so storing the object would
    // take its version backwards and the server's assertion ends the process.
    prepared(d, [](OpenedDatabase& db) { leaveDeletedRecord(db, {7, 1}); });
    d.runOwnCopy();
    // start() is called directly, as startUp() would wait for an INIT_OK that is not going to
    // come.
    d.start();
    // A process ended by a signal is reported as 128 plus the signal's number, the convention
    // shells use.
    EXPECT_EQ(d.exitCode(), 128 + SIGABRT);
    EXPECT_NE(d.stderrText().find("Assertion failed: Non-increasing version"), std::string::npos)
        << d.stderrText();
    EXPECT_TRUE(std::filesystem::exists(d.path("kelvun-dbms.dmp"))) << d.stderrText();
}

}  // namespace
}  // namespace dbmstest
