// The scheduler's table and handlers on a clock of the test's own: due
// order, equal due times, lateness, the half-millisecond edge, the idle and
// busy lines, the dump, and the messages it acts on.
#include "server/scheduler/event_scheduler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/logging.h"
#include "queues/messages.h"

namespace scheduler {
namespace {

using Entropy = queues::event_of<queues::RETURN_PURE_ENTROPY>;

struct Line {
    std::string text;
    int32_t category;
    bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Line& l) {
    return os << l.category << ":" << l.text;
}

class Recorder : public logging::ParentLog {
  public:
    void logToParent(const std::string& text, int32_t category) override {
        lines.push_back({text, category});
    }
    std::vector<Line> lines;
};

class EventSchedulerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logging::setParentLog(&log);
        setLogMask(0);
    }
    void TearDown() override {
        logging::setParentLog(nullptr);
        setLogMask(0xffffffffu);
    }

    // The texts of the events sent, in order.
    std::vector<std::string> sentTexts() const {
        std::vector<std::string> out;
        for (const auto& e : sent) out.push_back(static_cast<const Entropy&>(*e).payload);
        return out;
    }
    std::vector<std::string> logTexts() const {
        std::vector<std::string> out;
        for (const Line& l : log.lines) out.push_back(l.text);
        return out;
    }

    Recorder log;
    std::vector<std::unique_ptr<queues::event>> sent;
    int shutdowns = 0;
    utime now{1000000, 0};
    EventScheduler s{[this](const queues::event& e) { sent.push_back(e.clone()); },
                     [this] { ++shutdowns; }, [this] { return now; }};
};

TEST(RoundedMs, RoundsToTheNearestMillisecondAndCaps) {
    struct Case {
        utime difference;
        int64_t ms;
    };
    for (const Case& c :
         {Case{{0, 0}, 0}, Case{{0, 499}, 0}, Case{{0, 500}, 1}, Case{{0, 2400}, 2},
          Case{{0, 2500}, 3}, Case{{1, 999600}, 2000}, Case{{100000, 999999}, 100001000},
          Case{{100001, 0}, 100000000}, Case{{200000, 0}, 100000000}})
        EXPECT_EQ(roundedMs(c.difference), c.ms) << c.difference.sec << "." << c.difference.usec;
}

TEST_F(EventSchedulerTest, SendsInDueOrderWhenDue) {
    s.scheduleEvent({1000020, 0}, Entropy(5, 1, "c"));
    s.scheduleEvent({1000010, 0}, Entropy(5, 2, "b"));
    s.scheduleEvent({1000005, 0}, Entropy(5, 3, "a"));
    EXPECT_TRUE(utime_equal(s.nextDue(), {1000005, 0}));
    s.deliverDueEvents();
    EXPECT_TRUE(sent.empty());
    now = {1000010, 0};
    s.deliverDueEvents();
    EXPECT_EQ(sentTexts(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(utime_equal(s.nextDue(), {1000020, 0}));
    now = {1000030, 0};
    s.deliverDueEvents();
    EXPECT_EQ(sentTexts(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(utime_equal(s.nextDue(), utime_never));
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(EventSchedulerTest, EqualDueTimesKeepTheOrderOfArrival) {
    for (const char* t : {"1", "2", "3"}) s.scheduleEvent({1000001, 7}, Entropy(5, 0, t));
    s.scheduleEvent({1000000, 500000}, Entropy(5, 0, "early"));
    s.scheduleEvent({1000001, 7}, Entropy(5, 0, "4"));
    now = {1000002, 0};
    s.deliverDueEvents();
    EXPECT_EQ(sentTexts(), (std::vector<std::string>{"early", "1", "2", "3", "4"}));
}

// What is sent is the requester's event as it was: type, destination,
// serial, exception flag and payload.
TEST_F(EventSchedulerTest, SendsACopyOfTheEventUnchanged) {
    {
        queues::event_of<queues::SCHEDULE_EVENT_ABSOLUTE> request(1, 9);
        request.payload.time.value = {1000000, 0};
        request.payload.ev = deep_ptr<queues::event>(std::make_unique<Entropy>(13, -77, "data"));
        s.handle(request);
    }
    queues::exevent refusal(6, 31, "no");
    s.scheduleEvent({1000000, 0}, refusal);
    s.deliverDueEvents();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]->type, queues::RETURN_PURE_ENTROPY);
    EXPECT_EQ(sent[0]->dest, 13);
    EXPECT_EQ(sent[0]->inresponse, -77);
    EXPECT_FALSE(sent[0]->exception);
    EXPECT_EQ(static_cast<const Entropy&>(*sent[0]).payload, "data");
    EXPECT_EQ(sent[1]->type, queues::MESSAGE_EXCEPTION);
    EXPECT_EQ(sent[1]->dest, 6);
    EXPECT_EQ(sent[1]->inresponse, 31);
    EXPECT_TRUE(sent[1]->exception);
    EXPECT_EQ(static_cast<const queues::exevent&>(*sent[1]).text, "no");
}

TEST_F(EventSchedulerTest, RelativeRequestsCountFromTheirArrival) {
    now = {1000000, 900000};
    queues::event_of<queues::SCHEDULE_EVENT_RELATIVE> later(1, 0);
    later.payload.time = {2, 300000};
    later.payload.ev = deep_ptr<queues::event>(std::make_unique<Entropy>(5, 0, "later"));
    s.handle(later);
    EXPECT_TRUE(utime_equal(s.nextDue(), {1000003, 200000}));

    queues::event_of<queues::SCHEDULE_EVENT_RELATIVE> atOnce(1, 0);
    atOnce.payload.ev = deep_ptr<queues::event>(std::make_unique<Entropy>(5, 0, "now"));
    s.handle(atOnce);
    EXPECT_TRUE(log.lines.empty());
    s.deliverDueEvents();
    EXPECT_EQ(sentTexts(), (std::vector<std::string>{"now"}));
}

// The time of a request as another program may write it: microseconds
// outside 0..999999, negative seconds, seconds at the ends of their range.
struct TimeCase {
    const char* label;
    bool relative;
    int32_t sec, usec;
    // The due time of the event, the clock standing at {1000000, 0}.
    utime due;
    // Whether it lies before the clock (reported late).
    bool late;
};

std::ostream& operator<<(std::ostream& os, const TimeCase& c) { return os << c.label; }

class RequestTimes : public EventSchedulerTest, public ::testing::WithParamInterface<TimeCase> {};

// The time is normalised where the request is received; the event is due at
// that time, sent at once when it lies in the past, and nothing aborts.
TEST_P(RequestTimes, AreNormalisedWhenReceived) {
    const TimeCase& c = GetParam();
    utime t;
    t.sec = c.sec;
    t.usec = c.usec;
    auto ev = deep_ptr<queues::event>(std::make_unique<Entropy>(5, 0, c.label));
    if (c.relative) {
        queues::event_of<queues::SCHEDULE_EVENT_RELATIVE> r(1, 0);
        r.payload.time = t;
        r.payload.ev = ev;
        s.handle(r);
    } else {
        queues::event_of<queues::SCHEDULE_EVENT_ABSOLUTE> r(1, 0);
        r.payload.time.value = t;
        r.payload.ev = ev;
        s.handle(r);
    }
    EXPECT_EQ(s.nextDue().sec, c.due.sec);
    EXPECT_EQ(s.nextDue().usec, c.due.usec);
    EXPECT_EQ(log.lines.size(), c.late ? 1u : 0u);
    s.deliverDueEvents();
    if (!TimeLess{}(now, c.due)) {
        EXPECT_EQ(sentTexts(), std::vector<std::string>{c.label});
        return;
    }
    EXPECT_TRUE(sent.empty());
    if (utime_equal(c.due, utime_never)) return;
    now = c.due;
    s.deliverDueEvents();
    EXPECT_EQ(sentTexts(), std::vector<std::string>{c.label});
}

constexpr TimeCase kRequestTimes[] = {
    {"RelativeMillionMicroseconds", true, 0, 1000000, {1000001, 0}, false},
    {"RelativeJustUnderTwoSeconds", true, 0, 1999999, {1000001, 999999}, false},
    {"RelativeGreatestMicroseconds", true, 0, INT32_MAX, {1002147, 483647}, false},
    {"RelativeMinusOneMicrosecond", true, 0, -1, {999999, 999999}, true},
    {"RelativeMinusOnePointSevenSeconds", true, 0, -1700000, {999998, 300000}, true},
    {"RelativeLeastMicroseconds", true, 0, INT32_MIN, {997852, 516352}, true},
    {"RelativeNegativeSecondsCarried", true, -5, 2500000, {999997, 500000}, true},
    {"RelativeBackToNow", true, -1, 1000000, {1000000, 0}, false},
    {"RelativeHeldAtTheGreatest", true, INT32_MAX, INT32_MAX, utime_never, false},
    {"RelativeHeldAtTheLeast", true, INT32_MIN, INT32_MIN, {1000000 + INT32_MIN, 0}, true},
    {"AbsoluteJustUnderTwoSeconds", false, 2000000000, 1999999, {2000000001, 999999}, false},
    {"AbsoluteMinusOnePointSevenSeconds", false, 2000000000, -1700000, {1999999998, 300000}, false},
    {"AbsoluteLeastMicroseconds", false, 2000000000, INT32_MIN, {1999997852, 516352}, false},
    {"AbsoluteNegativeSeconds", false, -1, -1, {-2, 999999}, true},
    {"AbsoluteHeldAtTheLeast", false, INT32_MIN, -1, {INT32_MIN, 0}, true},
    {"AbsoluteHeldAtTheGreatest", false, INT32_MAX, 1000000, utime_never, false},
};

INSTANTIATE_TEST_SUITE_P(Payloads, RequestTimes, ::testing::ValuesIn(kRequestTimes),
                         [](const auto& info) { return std::string(info.param.label); });

// A due time already past is reported with its lateness, and the event is
// kept for the next delivery.
TEST_F(EventSchedulerTest, LateRequestsAreReportedAndKept) {
    struct Case {
        utime due;
        std::string ms;
    };
    for (const Case& c : {Case{{999999, 997600}, "2"}, Case{{999999, 997500}, "3"},
                          Case{{999999, 999999}, "0"}, Case{{800000, 0}, "100000000"},
                          Case{{900000, 0}, "100000000"}, Case{{0, 0}, "100000000"}}) {
        log.lines.clear();
        sent.clear();
        s.scheduleEvent(c.due, Entropy(22, 0, "late"));
        EXPECT_EQ(logTexts(),
                  std::vector<std::string>{"Got RETURN_PURE_ENTROPY to extra "
                                           "scheduled " +
                                           c.ms + " milliseconds before now... (in Ex)"})
            << c.ms;
        EXPECT_EQ(log.lines[0].category, 0);
        s.deliverDueEvents();
        EXPECT_EQ(sentTexts(), std::vector<std::string>{"late"});
    }
    log.lines.clear();
    s.scheduleEvent(now, Entropy(22, 0, "due now"));
    s.scheduleEvent({1000000, 1}, Entropy(22, 0, "soon"));
    EXPECT_TRUE(log.lines.empty());
}

// An entry less than half a millisecond away counts as due.
TEST_F(EventSchedulerTest, HalfAMillisecondDecidesWhatIsDue) {
    struct Case {
        int32_t usecAfterNow;
        bool sent;
    };
    for (const Case& c : {Case{0, true}, Case{400, true}, Case{499, true}, Case{500, false},
                          Case{600, false}, Case{1000, false}}) {
        sent.clear();
        EventScheduler fresh([this](const queues::event& e) { sent.push_back(e.clone()); }, [] {},
                             [this] { return now; });
        fresh.scheduleEvent({now.sec, c.usecAfterNow}, Entropy(5, 0, "x"));
        fresh.deliverDueEvents();
        EXPECT_EQ(sent.size(), c.sent ? 1u : 0u) << c.usecAfterNow;
        EXPECT_EQ(fresh.size(), c.sent ? 0u : 1u) << c.usecAfterNow;
    }
}

TEST_F(EventSchedulerTest, FarFutureEntriesWait) {
    s.scheduleEvent({now.sec + 100001, 0}, Entropy(5, 0, "far"));
    s.deliverDueEvents();
    EXPECT_TRUE(sent.empty());
}

// The idle line comes once when the table runs empty, the busy line once
// when a run leaves events pending after an idle report, and nothing while
// the state stays.
TEST_F(EventSchedulerTest, IdleAndBusyLinesMarkChangesOnly) {
    setLogMask(0x8);
    s.deliverDueEvents();
    s.deliverDueEvents();
    EXPECT_EQ(log.lines, (std::vector<Line>{{"Scheduler idle", 8}}));
    EXPECT_TRUE(s.idle());

    s.scheduleEvent({1000000, 0}, Entropy(5, 0, "a"));
    s.scheduleEvent({1000000, 1500}, Entropy(5, 0, "b"));
    s.scheduleEvent({1000000, 2000}, Entropy(5, 0, "c"));
    s.deliverDueEvents();
    EXPECT_EQ(log.lines.back(), (Line{"Scheduler busy, next event in 2ms", 8}));
    now = {1000000, 1500};
    s.deliverDueEvents();
    EXPECT_EQ(log.lines.size(), 2u);
    now = {1000000, 2000};
    s.deliverDueEvents();
    EXPECT_EQ(log.lines, (std::vector<Line>{{"Scheduler idle", 8},
                                            {"Scheduler busy, next event in 2ms", 8},
                                            {"Scheduler idle", 8}}));

    // Far away: the busy line caps the time as the lateness report does.
    s.scheduleEvent({1000000, 2000}, Entropy(5, 0, "d"));
    s.scheduleEvent({now.sec + 200000, 0}, Entropy(5, 0, "e"));
    s.deliverDueEvents();
    EXPECT_EQ(log.lines.back(), (Line{"Scheduler busy, next event in 100000000ms", 8}));
}

TEST_F(EventSchedulerTest, IdleAndBusyLinesOnlyWithTheirCategory) {
    s.deliverDueEvents();
    s.scheduleEvent({1000000, 0}, Entropy(5, 0, "a"));
    s.scheduleEvent({1000009, 0}, Entropy(5, 0, "b"));
    s.deliverDueEvents();
    EXPECT_TRUE(log.lines.empty());
    EXPECT_FALSE(s.idle());
}

TEST_F(EventSchedulerTest, DumpListsThePendingTableInOrder) {
    s.dumpSchedule();
    const std::string rule(44, '-');
    EXPECT_EQ(log.lines, (std::vector<Line>{{"Scheduled events dump:", 0}, {rule, 0}, {rule, 0}}));

    log.lines.clear();
    s.scheduleEvent({1700000000, 999999}, Entropy(2, 0, "x"));
    s.scheduleEvent({1000000, 0}, queues::event_of<queues::SYS_EXIT>(22, 0));
    log.lines.clear();
    s.dumpSchedule();
    EXPECT_EQ(logTexts(), (std::vector<std::string>{"Scheduled events dump:", rule,
                                                    "Mon Jan 12 13:46:40 1970: SYS_EXIT for extra",
                                                    "Tue Nov 14 22:13:20 2023: "
                                                    "RETURN_PURE_ENTROPY for dbms",
                                                    rule}));
    EXPECT_EQ(s.size(), 2u);
}

TEST_F(EventSchedulerTest, SystemExitStartsTheShutdown) {
    s.scheduleEvent({1000005, 0}, Entropy(5, 0, "pending"));
    s.handle(queues::event_of<queues::SYS_EXIT>(0, 0));
    EXPECT_EQ(shutdowns, 1);
    EXPECT_EQ(log.lines, (std::vector<Line>{{"Initiating shutdown", 0}}));
    // Events go on being due and sent meanwhile.
    now = {1000006, 0};
    s.deliverDueEvents();
    EXPECT_EQ(sentTexts(), std::vector<std::string>{"pending"});
}

TEST_F(EventSchedulerTest, ExceptionRepliesAreLogged) {
    s.handle(queues::exevent(4, 3, "Not now"));
    s.handle(queues::exevent(20, 3, ""));
    EXPECT_EQ(log.lines, (std::vector<Line>{
                             {"ME: from skio", 0}, {"ME: \"Not now\"", 0}, {"ME: from tsdb", 0}}));
    EXPECT_EQ(s.size(), 0u);
}

// Metric requests are answered by the metrics handler (through the queue
// to the parent, absent here) and are no error.
TEST_F(EventSchedulerTest, MetricRequestsAreConsumed) {
    queues::event_of<queues::GET_METRIC> get(4, 8);
    get.payload.id = {"queues", "noblockings"};
    EXPECT_NO_THROW(s.handle(get));
    EXPECT_NO_THROW(s.handle(queues::event_of<queues::LIST_METRICS>(4, 9)));
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(EventSchedulerTest, AnyOtherMessageIsFatal) {
    std::vector<std::unique_ptr<queues::event>> others;
    others.push_back(std::make_unique<Entropy>(2, 0, "x"));
    others.push_back(std::make_unique<queues::event_of<queues::INIT_OK>>(0, 0));
    others.push_back(std::make_unique<queues::event_of<queues::SERVER_CONFIGURATION>>(0, 0));
    for (const auto& e : others) {
        try {
            s.handle(*e);
            ADD_FAILURE() << queues::eventTypeName(e->type);
        } catch (const error::EFatal& f) {
            EXPECT_EQ(f.text(),
                      "readcommand(): met unexpected message: " + queues::eventTypeName(e->type));
        }
    }
    EXPECT_EQ(s.size(), 0u);
    EXPECT_EQ(shutdowns, 0);
}

// A send that fails ends the delivery with the sender's exception (the
// program ends on it).
TEST_F(EventSchedulerTest, AFailingSendReachesTheCaller) {
    EventScheduler failing([](const queues::event&) { throw error::ESystemError("refused"); },
                           [] {}, [this] { return now; });
    failing.scheduleEvent(now, Entropy(5, 0, "x"));
    EXPECT_THROW(failing.deliverDueEvents(), error::ESystemError);
}

}  // namespace
}  // namespace scheduler
