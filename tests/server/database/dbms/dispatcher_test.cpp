// The dispatcher on a table of the test's own, with a clock the test sets:
// replies to failing handlers, the requester queue, the timing statistics
// and their metric lookups, the trace lines, the long-event line and the
// checks after every message.
#include "server/database/dbms/dispatcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/line_gate.h"
#include "common/logging.h"
#include "queues/messages.h"
#include "server/database/dbms/event_timing.h"
#include "server/database/dbms/event_trace.h"

namespace dbms {
namespace {

// Receives the log lines of one test: the constructor installs the object as the parent log, and
// lines[i] and categories[i] come from the same call. The destructor sets the parent log to null
// and not to the one before, so of two nested captures the outer would get nothing once the inner
// is gone.
class LogCapture : public logging::ParentLog {
  public:
    // A fresh process's log: its gates as at its start, so that the lines
    // of earlier tests in the same second are not counted against these.
    LogCapture() {
        logging::setParentLog(this);
        logging::resetGates();
    }
    ~LogCapture() override { logging::setParentLog(nullptr); }
    void logToParent(const std::string& text, int32_t category) override {
        lines.push_back(text);
        categories.push_back(category);
    }
    std::vector<std::string> lines;
    std::vector<int32_t> categories;
};

// The alarm server's queue, "alrm".
constexpr queues::queue_t kAlarm = 5;

// What the handlers see and do; one test at a time.
struct Stage {
    // Starts at -2 because currentRequester() gives -1 outside a handler: a handler that never ran
    // can be told from one that ran without a requester.
    queues::queue_t requesterInside = -2;
    int calls = 0;
    uint64_t advanceUs = 0;  // the clock moves this much while a handler runs
    bool openTransaction = false;
    int aborts = 0;
    uint64_t referenced = 0;
};
// The handlers are free functions without a context argument, so they share this global with the
// tests; the fixture's constructor resets it and the clock.
Stage stage;
utime now{1000, 0};

void advance(uint64_t us) {
    // Splits microseconds into whole seconds and the rest: 1000001 becomes 1 s and 1 us. The
    // seconds must fit in an int32_t.
    now = utime_add(now, utime(int32_t(us / 1000000), int32_t(us % 1000000)));
}

// Moves the clock while the dispatcher is still waiting for the handler, so the measured time is
// exactly stage.advanceUs, whatever the real run time.
void working(queues::event&) {
    stage.requesterInside = currentRequester();
    ++stage.calls;
    advance(stage.advanceUs);
}
// Opens a transaction before it throws, so that the failure tests can see the dispatcher abort it.
void anomaly(queues::event&) {
    ++stage.calls;
    stage.openTransaction = true;
    throw errors::db_anomaly("x");
}
void failing(queues::event&) {
    stage.openTransaction = true;
    throw error::EFatal("bad data");
}
void exhausted(queues::event&) { throw std::bad_alloc(); }
bool refuse(queues::event&, queues::event_t) { return false; }
// Returns normally with the transaction open, unlike anomaly and failing, so it reaches the check
// after the message and not the failure path.
void leaveTransaction(queues::event&) { stage.openTransaction = true; }
void leaveReference(queues::event&) { stage.referenced = 2; }

class DispatcherTest : public ::testing::Test {
  protected:
    // Resets the globals first, since they outlive each fixture. The services then stand in for
    // the server's clock, sending, transactions and object references, and all of them read or
    // change only test state.
    DispatcherTest() {
        stage = Stage{};
        now = utime(1000, 0);
        Dispatcher::Services s;
        s.clock = [] { return now; };
        // The event is lent for the call alone, so a clone is kept for the checks after the
        // dispatch.
        s.send = [this](const queues::event& e) { sent.push_back(e.clone()); };
        s.transactionActive = [] { return stage.openTransaction; };
        s.abortTransactions = [] {
            // Counts an abort only when a transaction was open, so a call with nothing to abort
            // leaves the count as it is.
            if (stage.openTransaction) ++stage.aborts;
            stage.openTransaction = false;
        };
        s.referencedObjects = [] { return stage.referenced; };
        dispatcher = std::make_unique<Dispatcher>(table, s, trace, timing);
    }

    // Replaces one row of the table that the dispatcher already works on, so it may be called
    // after construction but must come before the dispatch it is meant for. A type without a row
    // keeps a null handler from the table's empty initialisation.
    void row(queues::event_t type, Handler h, bool reply = false, PreFilter pre = nullptr) {
        table[size_t(type)] = DispatchRow{h, pre, reply};
    }
    // A TQL_SELECT (or another type) from a queue with a serial.
    template <queues::event_t Type = queues::TQL_SELECT>
    void dispatch(queues::queue_t from, int32_t serial = 7) {
        queues::event_of<Type> e(from, serial);
        dispatcher->dispatchEvent(e);
    }

    // Declared first so that it is installed before the other members exist and removed after they
    // are gone.
    LogCapture log;
    DispatchTable table{};
    EventTrace trace{[] { return now; }};
    EventTiming timing;
    std::vector<std::unique_ptr<queues::event>> sent;
    // Declared last, hence destroyed first: the dispatcher works on the table, trace and timing
    // above, which the tests go on changing and reading after it is built.
    std::unique_ptr<Dispatcher> dispatcher;
};

TEST_F(DispatcherTest, AHandlerRunsWithTheSenderAsRequesterAndIsTimed) {
    row(queues::TQL_SELECT, working);
    stage.advanceUs = 10;
    EXPECT_EQ(currentRequester(), -1);
    dispatch(7);
    // Together with the two checks for -1, this shows that the requester is set only for the
    // length of the handler.
    EXPECT_EQ(stage.requesterInside, 7);
    EXPECT_EQ(currentRequester(), -1);
    EXPECT_EQ(timing.overall().count, 1u);
    EXPECT_EQ(timing.ofType(queues::TQL_SELECT).total, 10u);
    ASSERT_NE(timing.ofQueue(7), nullptr);
    EXPECT_EQ(timing.ofQueue(7)->handled.count, 1u);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(DispatcherTest, ThreeSelectsGiveTheirCountExtremesTotalAndSquares) {
    row(queues::TQL_SELECT, working);
    for (uint64_t us : {10, 20, 30}) {
        stage.advanceUs = us;
        dispatch(7);
    }
    const TimingRecord& r = timing.ofType(queues::TQL_SELECT);
    EXPECT_EQ(r.count, 3u);
    EXPECT_EQ(r.minimum, 10u);
    EXPECT_EQ(r.maximum, 30u);
    EXPECT_EQ(r.total, 60u);
    // The squares are summed one by one: 100 + 400 + 900 = 1400, not the square of the total,
    // which would be 3600.
    EXPECT_EQ(r.sum_squares, 1400u);
    EXPECT_EQ(timing.ofType(queues::TQL_CREATE).count, 0u);
    // An empty record starts its minimum at the largest value, so the first time recorded replaces
    // it.
    EXPECT_EQ(timing.ofType(queues::TQL_CREATE).minimum, UINT64_MAX);
}

// One failing handler with its row's flag and the log mask, and what must follow. replyText is
// compared only when replied is true; label becomes part of the test's name, so it has to be
// unique and made of letters, digits or underscores.
struct FailureCase {
    const char* label;
    Handler handler;
    bool replyFlag;
    uint32_t logMask;
    std::vector<std::string> lines;
    bool replied;
    const char* replyText;
};

class DispatcherFailure : public DispatcherTest,
                          public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DispatcherFailure, IsLoggedAnsweredAsTheRowSaysAndLeavesNoTransaction) {
    const FailureCase& c = GetParam();
    setLogMask(c.logMask);
    row(queues::TQL_SELECT, c.handler, c.replyFlag);
    dispatch(kAlarm, 33);
    // The mask is global, so it is cleared right after the dispatch, before an ASSERT below can
    // leave the function and carry it into later tests.
    setLogMask(0);
    EXPECT_EQ(log.lines, c.lines);
    // Both failing handlers open a transaction before they throw, so exactly one abort is due in
    // each case.
    EXPECT_EQ(stage.aborts, 1);
    EXPECT_EQ(currentRequester(), -1);
    // A failed message is not timed.
    EXPECT_EQ(timing.overall().count, 0u);
    EXPECT_EQ(timing.ofQueue(kAlarm), nullptr);
    // ASSERT and not EXPECT, because sent[0] is read below and would not exist after a wrong
    // count.
    ASSERT_EQ(sent.size(), c.replied ? 1u : 0u);
    if (c.replied) {
        ASSERT_EQ(sent[0]->type, queues::MESSAGE_EXCEPTION);
        EXPECT_EQ(sent[0]->dest, kAlarm);
        EXPECT_EQ(sent[0]->inresponse, 33);
        EXPECT_EQ(static_cast<queues::exevent&>(*sent[0]).text, c.replyText);
    }
}

// The rows vary flag and mask apart from each other: the reply depends on the row's flag alone, an
// anomaly is logged only under kLogDbmsAnomaly, and another exception is logged even with the mask
// at 0.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DispatcherFailure,
    ::testing::Values(FailureCase{"AnomalyWithTheFlag", anomaly, true, 0, {}, true, "x"},
                      FailureCase{"AnomalyWithoutTheFlag", anomaly, false, 0, {}, false, ""},
                      FailureCase{"AnomalyLoggedUnderItsBit",
                                  anomaly,
                                  false,
                                  kLogDbmsAnomaly,
                                  {"Database anomaly: \"x\""},
                                  false,
                                  ""},
                      FailureCase{"ExceptionWithTheFlag",
                                  failing,
                                  true,
                                  0,
                                  {"Exception during TQL_SELECT : bad data"},
                                  true,
                                  "bad data"},
                      FailureCase{"ExceptionWithoutTheFlag",
                                  failing,
                                  false,
                                  0,
                                  {"Exception during TQL_SELECT : bad data"},
                                  false,
                                  ""}),
    [](const ::testing::TestParamInfo<FailureCase>& info) {
        return std::string(info.param.label);
    });

TEST_F(DispatcherTest, RunningOutOfMemoryIsLoggedAndPassedOn) {
    row(queues::TQL_SELECT, exhausted, true);
    // The exception must come out of dispatchEvent although the row asks for replies, and the
    // requester must be back at -1 all the same.
    EXPECT_THROW(dispatch(kAlarm), std::bad_alloc);
    EXPECT_EQ(log.lines, std::vector<std::string>{"Out of memory during TQL_SELECT from alrm"});
    EXPECT_EQ(currentRequester(), -1);
}

TEST_F(DispatcherTest, AMessageWithoutHandlerIsLoggedAndStillTimed) {
    // No row was set for this type, so its handler is null.
    dispatch<queues::RETURN_CHECKIN_START>(kAlarm, 3);
    EXPECT_EQ(log.lines, std::vector<std::string>{
                             "DBMS got unhandled message: RETURN_CHECKIN_START from: alrm"});
    EXPECT_EQ(log.categories, std::vector<int32_t>{0});
    EXPECT_EQ(timing.ofType(queues::RETURN_CHECKIN_START).count, 1u);
}

// A failure that no request waits for (an append's, which kelvun-tsdb
// answers only when it fails) is all that is known of it: its text goes
// with the line.
TEST_F(DispatcherTest, AnUnawaitedFailureIsLoggedWithItsText) {
    constexpr queues::queue_t kTsdb = 20;
    queues::exevent e(kTsdb, 2700, "Pointer for lblock 2046 cannot be fetched in chain 0");
    dispatcher->dispatchEvent(e);
    EXPECT_EQ(log.lines, std::vector<std::string>{
                             "DBMS got unhandled message: MESSAGE_EXCEPTION from: tsdb (Pointer "
                             "for lblock 2046 cannot be fetched in chain 0)"});
}

// The background delete of a domain's series awaits none of the answers:
// thousands of successes must not each cost a line, a failure must not
// pass unseen.
TEST_F(DispatcherTest, AnUnawaitedAnswerToASeriesDeleteIsLoggedOnlyWhenItFailed) {
    constexpr queues::queue_t kTsdb = 20;
    // The fixture's table starts empty, so the server's own row is copied in to test the real
    // handler. The filled table is a temporary that lives until the end of this statement.
    table[queues::RETURN_DELETE_TIMESERIES] =
        (*fillDispatchTable())[queues::RETURN_DELETE_TIMESERIES];
    struct Case {
        const char* label;
        int32_t code;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"deleted", 0, {}},
        {"refused",
         -1,
         {"Deleting a time series failed with code -1 (the answer to request 41 of " +
          queues::queueName(kTsdb) + ")"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        log.lines.clear();
        // Three successes must leave no line at all; one failure must leave exactly one.
        for (int i = 0; i < (c.code == 0 ? 3 : 1); ++i) {
            queues::event_of<queues::RETURN_DELETE_TIMESERIES> e(kTsdb, 41, c.code);
            dispatcher->dispatchEvent(e);
        }
        EXPECT_EQ(log.lines, c.lines);
    }
}

TEST_F(DispatcherTest, APreFilterThatRefusesSkipsHandlerTimingAndTrace) {
    row(queues::TQL_SELECT, working, false, refuse);
    dispatch(7);
    EXPECT_EQ(stage.calls, 0);
    EXPECT_EQ(timing.overall().count, 0u);
}

TEST_F(DispatcherTest, OnlyEventsOfMoreThanASecondAreReportedAsLong) {
    row(queues::TQL_SELECT, working);
    // The limit itself is not long: 1000000 us gives no line, while 1000001 us is reported as
    // 1.000001 sec.
    stage.advanceUs = 1000000;
    dispatch(7);
    EXPECT_TRUE(log.lines.empty());
    stage.advanceUs = 1000001;
    dispatch(7);
    EXPECT_EQ(log.lines, std::vector<std::string>{"Event TQL_SELECT took 1.000001 sec."});
}

TEST_F(DispatcherTest, TheTraceHasAStartAndAnEndLineForEachTimedEvent) {
    // The process number keeps test programs running at the same time from sharing a file.
    const std::string path =
        (std::filesystem::temp_directory_path() / ("kelvun-dbms-trace-" + std::to_string(getpid())))
            .string();
    ASSERT_TRUE(trace.open(path));
    row(queues::TQL_SELECT, working);
    // This handler throws, so its event gets the N: line but no T: line; the select before it took
    // 1500 us and shows as 1.5.
    row(queues::TQL_UPDATE, anomaly, true);
    stage.advanceUs = 1500;
    dispatch(7);
    dispatch<queues::TQL_UPDATE>(7, 8);
    trace.traceStamp("stamp");
    // Replaces the trace that holds the file before the file is read back.
    trace = EventTrace([] { return now; });
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    // 1000 s after the epoch, the fake clock's time after the first event.
    EXPECT_EQ(text, "N:\nT: 1.5 TQL_SELECT\nN:\nS: Thu Jan 01 00:16:40 1970 stamp\n");
}

TEST_F(DispatcherTest, ATransactionLeftOpenEndsTheProcess) {
    row(queues::TQL_SELECT, leaveTransaction);
    // EXPECT_DEATH runs the dispatch in a child process, so the open transaction it leaves in
    // stage never reaches this one.
    EXPECT_DEATH(dispatch(7), "Assertion failed: Active transaction after processing TQL_SELECT");
}

TEST_F(DispatcherTest, AReferenceLeftHeldEndsTheProcess) {
    row(queues::TQL_SELECT, leaveReference);
    EXPECT_DEATH(dispatch(7), "Assertion failed: 2 referenced objects exist after TQL_SELECT");
}

TEST_F(DispatcherTest, ATypeBeyondTheTableEndsTheProcess) {
    queues::event_of<queues::TQL_SELECT> e(7, 1);
    // Set after construction because the template only builds known types; 196 is one above
    // MESSAGE_EXCEPTION, which is 195.
    e.type = 196;
    EXPECT_DEATH(dispatcher->dispatchEvent(e), "DBMS got event beyond INVALID_TAIL");
}

TEST(DispatchTable, HoldsTheServersRowsWithTheirFlagsAndPreFilters) {
    std::unique_ptr<DispatchTable> t = fillDispatchTable();
    int replies = 0;
    for (const DispatchRow& r : *t)
        if (r.replyOnAnomaly) ++replies;
    // Pins the number of rows with the flag, so setting or clearing it on a single row shows up
    // here and this number has to change with it.
    EXPECT_EQ(replies, 31);
    EXPECT_TRUE((*t)[queues::TQL_SELECT].replyOnAnomaly);
    EXPECT_FALSE((*t)[queues::TQL_SIMPLE_SUBSCRIBE].replyOnAnomaly);
    EXPECT_EQ((*t)[queues::TQL_CREATE].prefilter, reserveCreateId);
    EXPECT_EQ((*t)[queues::HOST_REBOOTED].prefilter, reserveRebootIds);
    EXPECT_EQ((*t)[queues::SET_HOST_RESCAN].prefilter, reserveNewId);
    EXPECT_EQ((*t)[queues::SET_HOST_RECONFIGURED].prefilter, reserveNewId);
    EXPECT_EQ((*t)[queues::CHECKIN_ABORT].handler, ev_checkin_abort);
    EXPECT_EQ((*t)[queues::RETURN_CHECKIN_START].handler, nullptr);
    EXPECT_EQ((*t)[queues::RETURN_DELETE_TIMESERIES].handler, ev_return_delete_timeseries);
}

// --- the metric lookups over the statistics --------------------------------

meter::InstanceStack names(const std::vector<std::string>& outerFirst) {
    // Pushes in the order given, so the last name is the innermost instance; for a pair of queues
    // that is the second queue.
    meter::InstanceStack s;
    for (const std::string& n : outerFirst) s.push(n);
    return s;
}

TEST(EventTimingLookups, AQueueHasRecordsOnlyAfterItsFirstMessage) {
    EventTiming t;
    EXPECT_THROW(procTime(t, names({"alrm"}), 0), meter::ENoSuchInstance);
    t.recordEventTiming(5, kAlarm, queues::TQL_SELECT);
    EXPECT_EQ(procTime(t, names({"alrm"}), 0).total, 5u);
    // The last argument picks the record of the queue: 0 the messages handled, 1 and 2 the
    // subscription work as first and as second queue of a pair. Once a queue is known, a record
    // without work is empty and does not throw.
    EXPECT_EQ(procTime(t, names({"alrm"}), 1).count, 0u);
    EXPECT_THROW(procTime(t, names({"tsdb"}), 0), meter::ENoSuchInstance);
    EXPECT_THROW(procTime(t, names({"nope"}), 0), meter::ENoSuchInstance);
    EXPECT_EQ(t.queues(), std::vector<queues::queue_t>{kAlarm});
    // A call without an instance name ends the process, while an unknown name only throws.
    EXPECT_DEATH(procTime(t, names({}), 0), "get_proc_stat invoked without instance");
}

TEST(EventTimingLookups, SubscriptionWorkCountsForBothQueuesAndTheirPair) {
    EventTiming t;
    t.recordSubscriptionTiming(4, kAlarm, 3);
    // The 4 us go to both queues and to their pair, but only once to the overall total, which is 4
    // and not 8.
    EXPECT_EQ(t.overall().total, 4u);
    EXPECT_EQ(procTime(t, names({"alrm"}), 1).total, 4u);
    EXPECT_EQ(procTime(t, names({queues::queueName(3)}), 2).total, 4u);
    EXPECT_EQ(subscrTime(t, names({"alrm", queues::queueName(3)})).total, 4u);
    // A pair without work yet gets an empty record.
    const TimingRecord empty = subscrTime(t, names({"alrm", "tsdb"}));
    EXPECT_EQ(empty.count, 0u);
    EXPECT_EQ(empty.minimum, UINT64_MAX);
    // The list is in ascending order of queue number, not in order of recording: 3 comes before 5.
    EXPECT_EQ(t.queues(), (std::vector<queues::queue_t>{3, kAlarm}));
}

TEST(EventTimingLookups, TypesAreFoundByTheirNames) {
    EventTiming t;
    t.recordEventTiming(9, kAlarm, queues::TQL_SELECT);
    EXPECT_EQ(typeTime(t, names({"TQL_SELECT"})).total, 9u);
    // A known type without events gives an empty record, where a queue without messages throws.
    EXPECT_EQ(typeTime(t, names({"TQL_CREATE"})).count, 0u);
    EXPECT_THROW(typeTime(t, names({"SELECT"})), meter::ENoSuchInstance);
    // INVALID_TAIL marks the end of the types and is not itself one, so its name is refused like
    // an unknown one.
    EXPECT_THROW(typeTime(t, names({"INVALID_TAIL"})), meter::ENoSuchInstance);
    EXPECT_EQ(typeNumber("MESSAGE_EXCEPTION"), 195);
    EXPECT_EQ(typeNumber("SYS_EXIT"), 2);
}

}  // namespace
}  // namespace dbms
