// The program kelvun-scheduler on a message pool of the test's own: its
// start, the events it sends back, the dump on the named event, its end on
// SYS_EXIT and on a message it does not know.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/named_event.h"
#include "server/scheduler/event_scheduler.h"
#include "tests/server/scheduler/scheduler_harness.h"

namespace scheduler::test {
namespace {

using Entropy = queues::event_of<queues::RETURN_PURE_ENTROPY>;

utime inMs(int ms) { return utime_add(utime_now(), utime(ms / 1000, ms % 1000 * 1000)); }

queues::event_of<queues::SCHEDULE_EVENT_ABSOLUTE> at(const utime& due, const std::string& text,
                                                     int32_t serial = 0) {
    queues::event_of<queues::SCHEDULE_EVENT_ABSOLUTE> r(1, 0);
    r.payload.time.value = due;
    r.payload.ev = deep_ptr<queues::event>(std::make_unique<Entropy>(0, serial, text));
    return r;
}

queues::event_of<queues::SCHEDULE_EVENT_RELATIVE> after(int ms, const std::string& text) {
    queues::event_of<queues::SCHEDULE_EVENT_RELATIVE> r(1, 0);
    r.payload.time = utime(ms / 1000, ms % 1000 * 1000);
    r.payload.ev = deep_ptr<queues::event>(std::make_unique<Entropy>(0, 0, text));
    return r;
}

std::vector<std::string> texts(const Harness& h) {
    std::vector<std::string> out;
    for (const auto& e : h.events)
        if (e->type == queues::RETURN_PURE_ENTROPY)
            out.push_back(static_cast<const Entropy&>(*e).payload);
    return out;
}

// Runs until INIT_OK has come; the events before it are dropped.
void startUp(Harness& h) {
    ASSERT_TRUE(h.runUntil([&] {
        for (const auto& e : h.events)
            if (e->type == queues::INIT_OK) return true;
        return false;
    })) << h.errors();
    h.events.clear();
    h.times.clear();
}

TEST(SchedulerProgram, StartsAsEveryServerProgram) {
    Harness h;
    ASSERT_TRUE(h.waitEvents(2)) << h.errors();
    ASSERT_FALSE(h.logs.empty());
    EXPECT_EQ(h.logs[0], "Scheduler running");
    EXPECT_EQ(h.categories[0], 0);
    // It tells that it answers metric requests, then that it is up, with no
    // dependencies.
    EXPECT_EQ(h.events[0]->type, queues::SUPPORTS_METRICS);
    ASSERT_EQ(h.events[1]->type, queues::INIT_OK);
    EXPECT_TRUE(static_cast<const queues::event_of<queues::INIT_OK>&>(*h.events[1])
                    .payload.depend_on.empty());
}

TEST(SchedulerProgram, SendsEventsBackWhenDue) {
    Harness h;
    startUp(h);
    const utime due = inMs(40);
    h.send(at(due, "a1", 11));
    h.send(at(due, "a2", 12));
    h.send(after(5, "r1"));
    h.send(at(due, "a3", 13));
    h.send(after(0, "r0"));
    ASSERT_TRUE(h.waitEvents(5)) << h.errors();
    std::vector<std::string> absolute;
    for (std::size_t i = 0; i < h.events.size(); ++i) {
        const std::string& text = static_cast<const Entropy&>(*h.events[i]).payload;
        // The sender is the scheduler, the serial the requester's.
        EXPECT_EQ(h.events[i]->dest, 1);
        if (text[0] != 'a') continue;
        absolute.push_back(text);
        EXPECT_EQ(h.events[i]->inresponse, 10 + std::stoi(text.substr(1)));
        // Never before the due time, but for the half millisecond that
        // counts as due.
        const utime early = utime_diff(due, h.times[i]);
        EXPECT_FALSE(early.sec >= 0 && roundedMs(early) > 0) << text;
    }
    EXPECT_EQ(absolute, (std::vector<std::string>{"a1", "a2", "a3"}));
    auto all = texts(h);
    EXPECT_NE(std::find(all.begin(), all.end(), "r0"), all.end());
    EXPECT_NE(std::find(all.begin(), all.end(), "r1"), all.end());
}

TEST(SchedulerProgram, LateRequestIsReportedAndSent) {
    Harness h;
    startUp(h);
    h.send(at(utime_diff(utime_now(), utime(200000, 0)), "old"));
    ASSERT_TRUE(h.waitEvents(1)) << h.errors();
    EXPECT_EQ(texts(h), std::vector<std::string>{"old"});
    EXPECT_TRUE(h.hasLog(
        "Got RETURN_PURE_ENTROPY to main scheduled 100000000 milliseconds before now... (in Ex)"));
}

TEST(SchedulerProgram, IdleAndBusyLinesWithTheirCategory) {
    Harness h(0x8);
    startUp(h);
    h.send(at(inMs(10), "a"));
    h.send(at(inMs(400), "b"));
    ASSERT_TRUE(h.waitEvents(2));
    ASSERT_TRUE(h.waitLog("Scheduler idle"));
    h.send(at(inMs(10), "c"));
    h.send(at(inMs(300), "d"));
    ASSERT_TRUE(h.waitEvents(4));
    ASSERT_TRUE(h.runUntil([&] {
        int idle = 0;
        for (const std::string& l : h.logs) idle += l == "Scheduler idle";
        return idle == 2;
    }));
    std::vector<std::string> states;
    for (std::size_t i = 0; i < h.logs.size(); ++i) {
        if (h.logs[i] == "Scheduler running") continue;
        EXPECT_EQ(h.categories[i], 8) << h.logs[i];
        states.push_back(h.logs[i].rfind("Scheduler busy, next event in ", 0) == 0 ? "busy"
                                                                                   : h.logs[i]);
    }
    EXPECT_EQ(states, (std::vector<std::string>{"Scheduler idle", "busy", "Scheduler idle"}));
}

TEST(SchedulerProgram, DumpsItsTableWhenTheEventIsSet) {
    Harness h;
    startUp(h);
    const std::string rule(44, '-');
    ASSERT_EQ(platform::NamedEvent::setByName("SchedulerQueue"), 0);
    ASSERT_TRUE(h.runUntil([&] {
        int rules = 0;
        for (const std::string& l : h.logs) rules += l == rule;
        return rules == 2;
    }));
    EXPECT_EQ(h.logs, (std::vector<std::string>{"Scheduler running", "Scheduled events dump:", rule,
                                                rule}));

    h.logs.clear();
    h.send(at({2000000000, 0}, "far"));
    h.send(at({1999999999, 0}, "nearer"));
    h.send(queues::event_of<queues::LIST_METRICS>(1, 5));
    ASSERT_TRUE(h.waitEvents(1));
    EXPECT_EQ(h.events[0]->type, queues::RETURN_LIST_METRICS);
    EXPECT_EQ(h.events[0]->inresponse, 5);
    ASSERT_EQ(platform::NamedEvent::setByName("SchedulerQueue"), 0);
    ASSERT_TRUE(h.runUntil([&] { return h.logs.size() == 5; }));
    EXPECT_EQ(h.logs, (std::vector<std::string>{
                          "Scheduled events dump:", rule,
                          "Wed May 18 03:33:19 2033: RETURN_PURE_ENTROPY for main",
                          "Wed May 18 03:33:20 2033: RETURN_PURE_ENTROPY for main", rule}));
}

// Request times as another program may write them, microseconds outside
// 0..999999 and negative seconds among them.
struct RequestTime {
    const char* label;
    bool relative;
    int32_t sec, usec;
    // Past: sent at once (and reported late); soon: a quarter of a second
    // after its arrival; else still pending, in the dump.
    enum When { kPast, kSoon, kPending } when;
};

constexpr int32_t kFar = 2000000000;  // Wed May 18 03:33:20 2033
constexpr RequestTime kRequestTimes[] = {
    {"abs +1000000us", false, kFar, 1000000, RequestTime::kPending},
    {"abs +1999999us", false, kFar, 1999999, RequestTime::kPending},
    {"abs +INT32_MAX us", false, kFar, INT32_MAX, RequestTime::kPending},
    {"abs -1us", false, kFar, -1, RequestTime::kPending},
    {"abs -1700000us", false, kFar, -1700000, RequestTime::kPending},
    {"abs +INT32_MIN us", false, kFar, INT32_MIN, RequestTime::kPending},
    {"abs greatest", false, INT32_MAX, INT32_MAX, RequestTime::kPending},
    {"rel greatest", true, INT32_MAX, 0, RequestTime::kPending},
    {"abs -1s", false, -1, 0, RequestTime::kPast},
    {"abs 0s -1us", false, 0, -1, RequestTime::kPast},
    {"abs -5s -1700000us", false, -5, -1700000, RequestTime::kPast},
    {"abs least -1us", false, INT32_MIN, -1, RequestTime::kPast},
    {"abs least", false, INT32_MIN, INT32_MIN, RequestTime::kPast},
    {"rel -1us", true, 0, -1, RequestTime::kPast},
    {"rel -1700000us", true, 0, -1700000, RequestTime::kPast},
    {"rel INT32_MIN us", true, 0, INT32_MIN, RequestTime::kPast},
    {"rel -5s +1999999us", true, -5, 1999999, RequestTime::kPast},
    {"rel least", true, INT32_MIN, INT32_MIN, RequestTime::kPast},
    {"rel -1s +1250000us", true, -1, 1250000, RequestTime::kSoon},
    {"rel 1s -750000us", true, 1, -750000, RequestTime::kSoon},
    {"rel -2s +2250000us", true, -2, 2250000, RequestTime::kSoon},
};

// The pending ones in the dump, in due order: their normalised times.
const char* const kPendingDump[] = {
    "Wed May 18 02:57:32 2033", "Wed May 18 03:33:18 2033", "Wed May 18 03:33:19 2033",
    "Wed May 18 03:33:21 2033", "Wed May 18 03:33:21 2033", "Wed May 18 04:09:07 2033",
    "Tue Jan 19 03:14:07 2038", "Tue Jan 19 03:14:07 2038",
};

// The program takes them all without aborting, sends each at its normalised
// time and goes on serving until SYS_EXIT.
TEST(SchedulerProgram, NormalisesTheTimeOfEveryRequest) {
    Harness h;
    startUp(h);
    const utime start = utime_now();
    std::size_t expected = 0;
    for (const RequestTime& c : kRequestTimes) {
        utime t;
        t.sec = c.sec;
        t.usec = c.usec;
        if (c.relative) {
            auto r = after(0, c.label);
            r.payload.time = t;
            h.send(r);
        } else {
            h.send(at(t, c.label));
        }
        expected += c.when != RequestTime::kPending;
    }
    ASSERT_TRUE(h.waitEvents(expected)) << h.errors();
    for (const RequestTime& c : kRequestTimes) {
        std::size_t i = 0;
        while (i < h.events.size() && static_cast<const Entropy&>(*h.events[i]).payload != c.label)
            ++i;
        EXPECT_EQ(i < h.events.size(), c.when != RequestTime::kPending) << c.label;
        if (c.when != RequestTime::kSoon || i == h.events.size()) continue;
        // A quarter of a second after its arrival, never before (but for the
        // half millisecond that counts as due).
        const utime early = utime_diff(utime_add(start, utime(0, 250000)), h.times[i]);
        EXPECT_FALSE(early.sec >= 0 && roundedMs(early) > 0) << c.label;
    }
    std::size_t late = 0, farPast = 0;
    for (const std::string& l : h.logs) {
        late += l.rfind("Got RETURN_PURE_ENTROPY to main scheduled ", 0) == 0;
        farPast += l ==
                   "Got RETURN_PURE_ENTROPY to main scheduled 100000000 milliseconds before "
                   "now... (in Ex)";
    }
    EXPECT_EQ(late, 10u);
    EXPECT_EQ(farPast, 6u);

    h.logs.clear();
    ASSERT_EQ(platform::NamedEvent::setByName("SchedulerQueue"), 0);
    const std::string rule(44, '-');
    ASSERT_TRUE(h.runUntil([&] { return std::count(h.logs.begin(), h.logs.end(), rule) == 2; }));
    std::vector<std::string> dump;
    for (const char* when : kPendingDump)
        dump.push_back(std::string(when) + ": RETURN_PURE_ENTROPY for main");
    ASSERT_GE(h.logs.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(h.logs.begin() + 2, h.logs.end() - 1), dump);

    h.send(queues::event_of<queues::SYS_EXIT>(1, 0));
    EXPECT_EQ(h.exitCode(), 0) << h.errors();
    EXPECT_EQ(h.errors(), "");
}

// After SYS_EXIT the program goes on until the handshake is done, then ends
// with 0; what is still pending is dropped.
TEST(SchedulerProgram, SystemExitEndsTheProgramAndDropsThePending) {
    Harness h;
    startUp(h);
    h.send(at({2000000000, 0}, "never"));
    h.send(queues::event_of<queues::SYS_EXIT>(1, 0));
    EXPECT_EQ(h.exitCode(), 0) << h.errors();
    EXPECT_TRUE(h.hasLog("Initiating shutdown"));
    EXPECT_TRUE(texts(h).empty());
    EXPECT_EQ(h.errors(), "");
}

// An event that comes due once the program's own shutdown has begun cannot
// reach its sibling any more (the messenger then writes to the daemon only);
// it is dropped like the rest of the table, so the orderly stop goes on
// and the program exits 0 (ruling R18).
TEST(SchedulerProgram, EventDueDuringTheShutdownIsDropped) {
    Harness h;
    startUp(h);
    h.send(queues::event_of<queues::SYS_EXIT>(1, 0));
    auto r = after(0, "too late");
    r.payload.ev->dest = 3;
    h.send(r);
    EXPECT_EQ(h.exitCode(), 0) << h.errors();
    EXPECT_EQ(h.errors(), "");
}

TEST(SchedulerProgram, UnexpectedMessageEndsItWithExitCode1) {
    Harness h;
    startUp(h);
    h.send(Entropy(1, 0, "what"));
    EXPECT_EQ(h.exitCode(), 1);
    EXPECT_EQ(h.errors(), "Caught: readcommand(): met unexpected message: RETURN_PURE_ENTROPY\n");
}

}  // namespace
}  // namespace scheduler::test
