// The end of a check's run, fed with hand-made replies: counter rates over
// wraps and agent restarts, gauges, time values, enumerations with their
// tagging rules, walks, the threshold order and the runs without a value.
#include "server/snmp/check_evaluation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/logging.h"
#include "queues/event_stream.h"
#include "server/snmp/snmp_checker.h"
#include "server/snmp/snmp_metrics.h"
#include "tests/queues/memory_streams.h"

namespace {

using snmp::Value;

// The check's own identifier. Walk tests append row numbers to it, so whatever does not begin with
// these arcs lies outside the walked table.
const ObjId kOid{1, 3, 6, 1, 4, 1, 9, 1};
// sysUpTime.0, the agent's running time in hundredths of a second. Counter and time stamp checks
// read it from the same reply as their value.
const ObjId kUptime{1, 3, 6, 1, 2, 1, 1, 3, 0};
constexpr int32_t kT = 1700000000;

// Results leave the evaluation as encoded events on a queue, which sent() decodes again from
// memory. The two callbacks record what leaves by another way: a finished run counts in
// rescheduled, a further packet lands in requests.
class Evaluation : public ::testing::Test {
  protected:
    // The initializers rely on the declaration order of the members: the streams before the link,
    // the link before the queue, the queue and the configuration before the evaluation. The
    // callbacks touch rescheduled and requests, which are initialized after eval_, so they must
    // not be called before the constructor's body.
    Evaluation()
        : link_(&in_, &out_),
          q_(link_),
          config_([this](const utime&, std::unique_ptr<queues::event>) { ++rescheduled; }),
          eval_(q_, config_, [this](const snmp::SnmpCheckEntry&, snmp::CheckRequest r) {
              requests.push_back(std::move(r));
          }) {
        // Log lines then arrive in the same stream as the events, as SYSTEM_LOG_REQUEST, and can
        // be compared.
        queues::setParentQueue(&q_);
        entry.id = tql::id_t{1, 9};
        entry.oid = kOid;
        entry.agentAddress = snmp::AgentAddress{0x0100007f, 161};
        // The two times are ten seconds apart, so an expected counter rate is the difference
        // divided by 10.
        entry.requestTime = utime(kT + 10, 0);
        entry.previousRequestTime = utime(kT, 0);
    }
    // The parent queue is a global pointer to a member of this fixture and must be unset before
    // that member is destroyed.
    ~Evaluation() override { queues::setParentQueue(nullptr); }

    // Takes what was written since the last call and sorts it into logs and events. Both lists are
    // appended to, so a test with several cases has to clear them itself.
    void sent() {
        testing_streams::MemoryIStream back(out_.bytes);
        out_.bytes.clear();
        fdio r(&back, nullptr);
        for (;;) {
            try {
                std::unique_ptr<queues::event> e;
                r >> e;
                if (e->type == queues::SYSTEM_LOG_REQUEST)
                    logs.push_back(
                        static_cast<queues::event_of<queues::SYSTEM_LOG_REQUEST>&>(*e).payload.msg);
                else
                    events.push_back(std::move(e));
            } catch (const testing_streams::EndOfData&) {
                // Running out of bytes is the normal end of the loop. Another exception is not
                // caught and fails the test.
                return;
            }
        }
    }
    void reply(snmp::Bindings values, bool withUptime = false) {
        eval_.evaluateReply(entry, &values, withUptime);
        sent();
    }
    // A null pointer in place of the bindings stands for a check that got no reply at all, which
    // differs from a reply without bindings.
    void none() {
        eval_.evaluateReply(entry, nullptr, false);
        sent();
    }
    // The payload of the one event sent, when it is of type T.
    template <queues::event_t T>
    const auto* only() {
        using Payload = decltype(queues::event_of<T>::payload);
        // ASSERT_EQ cannot be used in a function that returns a value. A wrong count or type
        // therefore gives null, and the caller has to test for it before reading the payload.
        EXPECT_EQ(events.size(), 1u);
        if (events.size() != 1 || events[0]->type != T) return static_cast<const Payload*>(nullptr);
        return static_cast<const Payload*>(&static_cast<queues::event_of<T>&>(*events[0]).payload);
    }
    // Compares whole lines, so the expected text must match to the last character.
    bool logged(const std::string& line) const {
        for (const auto& l : logs)
            if (l == line) return true;
        return false;
    }

    testing_streams::MemoryIStream in_{""};
    testing_streams::MemoryOStream out_;
    fdio link_;
    queues::childqueue q_;
    snmp::CheckConfiguration config_;
    snmp::Evaluation eval_;
    snmp::SnmpCheckEntry entry;
    int rescheduled = 0;
    std::vector<snmp::CheckRequest> requests;
    std::vector<std::unique_ptr<queues::event>> events;
    std::vector<std::string> logs;
};

// A 32-bit counter that falls has either wrapped or started again from zero, and the uptime
// decides. From 4294967000 to 200 is 296 + 200 = 496 counts, or 49.6 a second over ten seconds.
// With an uptime of 300 ticks the agent started 3 seconds ago, so the 200 counts belong to those 3
// seconds and the measurement starts at kT + 7.
TEST_F(Evaluation, CounterRatesOverWrapsAndRestarts) {
    struct Case {
        const char* name;
        int32_t type;
        uint64_t last;
        Value value;
        bool withUptime;
        // Wider than the 32-bit ticks, so that -1 can mean none while 4294967295 remains a usable
        // value.
        int64_t uptimeTicks;  // -1: none in the reply
        bool measured;
        int64_t start;
        double rate;
    } cases[] = {
        {"plain", 0, 1000, Value(Value::Counter32, uint32_t{1500}), false, -1, true, kT, 50},
        {"32-bit wrap, long uptime", 0, 0xffffffffull - 295, Value(Value::Counter32, uint32_t{200}),
         true, 8640000, true, kT, 49.6},
        {"restart 3 s ago", 0, 0xffffffffull - 295, Value(Value::Counter32, uint32_t{200}), true,
         300, true, kT + 7, 200.0 / 3},
        {"64-bit drop, no uptime in the reply", 11, 1000, Value(Value::Counter64, uint64_t{990}),
         true, -1, false, 0, 0},
        {"32-bit small wrap, no uptime in the reply", 0, 0xffffffffull - 9,
         Value(Value::Counter32, uint32_t{10}), true, -1, true, kT, 2},
        {"hostile uptime beyond the interval", 0, 5000, Value(Value::Counter32, uint32_t{10}),
         true, 4294967295, true, kT, (4294967296.0 - 4990) / 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A finished run moves previousRequestTime forward and zeroes requestTime, so each case
        // has to set up both times, the type and the baseline again.
        events.clear();
        rescheduled = 0;
        entry.snmpType = c.type;
        entry.lastCounter = c.last;
        entry.requestTime = utime(kT + 10, 0);
        entry.previousRequestTime = utime(kT, 0);
        snmp::Bindings values{{kOid, c.value}};
        // Some cases set withUptime and still leave the binding out: the uptime was asked for and
        // the agent did not send it. The small 32-bit drop then counts as a wrap, 10 + 10 = 20
        // counts or 2 a second, while the 64-bit drop gives no measurement.
        if (c.uptimeTicks >= 0)
            values.emplace_back(kUptime, Value(Value::TimeTicks, static_cast<uint32_t>(c.uptimeTicks)));
        reply(values, c.withUptime);
        if (c.measured) {
            const auto* m = only<queues::DATA_SNMPCHECK_CONTINUOUS>();
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->stat.start, c.start);
            EXPECT_EQ(m->stat.end, kT + 10);
            EXPECT_NEAR(m->stat.result, c.rate, 1e-9);
        } else {
            // No event at all is expected here, unlike a run without a value, which reports status
            // 5.
            EXPECT_TRUE(events.empty());
        }
        // The new baseline is kept either way; the run ends.
        EXPECT_EQ(entry.lastCounter & (c.type == 0 ? 0xffffffffull : ~0ull),
                  c.type == 11 ? c.value.toInt64() : c.value.toInt());
        EXPECT_EQ(rescheduled, 1);
        EXPECT_EQ(entry.previousRequestTime.sec, kT + 10);
        // A zero request time marks that no run is in progress.
        EXPECT_EQ(entry.requestTime.sec, 0);
    }
}

// Without the uptime a fall from 5000 to 10 could be a wrap or a restart, so the evaluation asks
// again instead of guessing. The run stays open meanwhile: nothing is rescheduled and no event
// goes out.
TEST_F(Evaluation, ACounterGoingBackwardsIsAskedAgainWithUptime) {
    entry.snmpType = 0;
    entry.lastCounter = 5000;
    reply({{kOid, Value(Value::Counter32, uint32_t{10})}}, false);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(rescheduled, 0);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].withUptime);
    // The second question is a new request with its own retransmissions, not a retry of the first.
    EXPECT_EQ(requests[0].attempt, 0);
    // The baseline and both times must survive, because the second reply is measured against them.
    // Storing 10 here would lose the 5000 the rate is computed from.
    EXPECT_EQ(entry.lastCounter, 5000u);
    EXPECT_EQ(entry.previousRequestTime.sec, kT);
    EXPECT_NE(entry.requestTime.sec, 0);
}

// A rate needs an earlier reading and an interval longer than zero. A zero previous time means
// there is no earlier reading, and equal times would divide by zero. Both runs still store the
// counter for the next one.
TEST_F(Evaluation, CounterBaselineRunsGiveNoMeasurement) {
    struct Case {
        const char* name;
        utime previous;
    } cases[] = {{"first run", utime()}, {"same instant", utime(kT + 10, 0)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        entry.snmpType = 11;
        entry.requestTime = utime(kT + 10, 0);
        entry.previousRequestTime = c.previous;
        reply({{kOid, Value(Value::Counter64, uint64_t{77})}});
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(entry.lastCounter, 77u);
    }
}

// The statuses are 0 for good, 1 and 2 for a warning below and above, 3 and 4 for an alert below
// and above; a limit of -1 is switched off. Where several limits apply, the alerts win over the
// warnings and above wins over below: 150 with alerts above 100 and below 200 gives 4. A reading
// equal to its limit, as 0 with a limit of 0, does not trip it.
TEST_F(Evaluation, ThresholdsAreTestedAlertFirst) {
    struct Case {
        double alertAbove, alertBelow, warnAbove, warnBelow, reading;
        int32_t status;
    } cases[] = {
        {100, -1, 50, -1, 120, 4}, {100, -1, 50, -1, 70, 2},  {-1, 10, -1, 20, 5, 3},
        {-1, 10, -1, 20, 15, 1},   {-1, -1, -1, -1, 1e9, 0},  {100, 200, -1, -1, 150, 4},
        {-1, 200, 50, -1, 150, 3}, {-1, -1, 50, 100, 70, 2},  {0, -1, -1, -1, 0, 0},
    };
    for (const Case& c : cases) {
        entry.alertIfAbove = c.alertAbove;
        entry.alertIfBelow = c.alertBelow;
        entry.warnIfAbove = c.warnAbove;
        entry.warnIfBelow = c.warnBelow;
        EXPECT_EQ(snmp::thresholdStatus(entry, c.reading, "Gauge status: "), c.status)
            << c.reading;
    }
}

// Time values come in hundredths of a second and are reported in whole seconds: 12345 ticks give
// 123. Type 15 is a moment on the agent's clock, so its age is the uptime minus the value: 50000 -
// 20000 = 30000 ticks, or 300 seconds. The gauge of 4000000000 would turn negative if it were read
// as a signed 32-bit number.
TEST_F(Evaluation, GaugesAndTimeValues) {
    struct Case {
        int32_t type;
        snmp::Bindings values;
        // Zero means that no event is expected, just the log line.
        queues::event_t kind;
        double result;
        std::string log;
    } cases[] = {
        {1, {{kOid, Value(Value::Gauge32, uint32_t{4000000000u})}}, queues::DATA_SNMPCHECK_CONTINUOUS,
         4e9, ""},
        {2, {{kOid, Value(Value::Integer, uint32_t{42})}}, queues::DATA_SNMPCHECK_CONTINUOUS, 42, ""},
        {1, {{kOid, Value(Value::OctetString, std::string("x"))}}, 0, 0,
         "127.0.0.1:161 sent gauge containing value of type 4"},
        {14, {{kOid, Value(Value::TimeTicks, uint32_t{12345})}}, queues::DATA_SNMPCHECK_UPTIME, 123,
         ""},
        {15,
         {{kUptime, Value(Value::TimeTicks, uint32_t{50000})},
          {kOid, Value(Value::TimeTicks, uint32_t{20000})}},
         queues::DATA_SNMPCHECK_UPTIME, 300, ""},
        {15, {{kOid, Value(Value::TimeTicks, uint32_t{20000})}}, 0, 0,
         "SNMP agent did not sent sysUpTime along with TimeStamp"},
        {14, {{kOid, Value(Value::Counter32, uint32_t{1})}}, 0, 0,
         "127.0.0.1:161 Uptime contained value of type 8"},
        {7, {{kOid, Value(Value::Integer, uint32_t{1})}}, 0, 0,
         "127.0.0.1:161: Unsupported SNMP object type"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.type);
        events.clear();
        logs.clear();
        rescheduled = 0;
        entry.snmpType = c.type;
        entry.requestTime = utime(kT, 0);
        reply(c.values);
        // A value of the wrong type still ends the run and schedules the next one, even for the
        // unsupported type 7.
        EXPECT_EQ(rescheduled, 1);
        if (c.kind == 0) {
            EXPECT_TRUE(events.empty());
            EXPECT_TRUE(logged(c.log));
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        ASSERT_EQ(events[0]->type, c.kind);
        // The two kinds have different payload types, so the cast must follow the kind checked
        // just above.
        const auto& stat =
            c.kind == queues::DATA_SNMPCHECK_UPTIME
                ? static_cast<queues::event_of<queues::DATA_SNMPCHECK_UPTIME>&>(*events[0]).payload.stat.result
                : static_cast<queues::event_of<queues::DATA_SNMPCHECK_CONTINUOUS>&>(*events[0]).payload.stat.result;
        EXPECT_EQ(stat, c.result);
    }
}

// A time-out, a reply that lacks the check's identifier and a reply that says the instance does
// not exist must all end alike, with status 5 on the event kind that fits the check. The
// unsupported type has no such kind: it is logged and, unlike when a value arrives, not
// rescheduled.
TEST_F(Evaluation, RunsWithoutAValue) {
    struct Case {
        int32_t type;
        bool enumeration;
        queues::event_t kind;
        bool rescheduled;
    } cases[] = {
        {12, true, queues::DATA_SNMPCHECK_ENUM, true},
        {0, false, queues::DATA_SNMPCHECK_CONTINUOUS, true},
        {15, false, queues::DATA_SNMPCHECK_UPTIME, true},
        {7, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        for (int variant = 0; variant < 3; ++variant) {
            events.clear();
            logs.clear();
            rescheduled = 0;
            entry.snmpType = c.type;
            entry.stateActions.clear();
            if (c.enumeration) entry.stateActions[1] = 0;
            entry.requestTime = utime(kT, 0);
            entry.previousRequestTime = utime(kT - 60, 0);
            if (variant == 0) none();
            if (variant == 1) reply({{kUptime, Value(Value::TimeTicks, uint32_t{5})}});
            if (variant == 2) reply({{kOid, Value(Value::NoSuchInstance)}});
            EXPECT_EQ(rescheduled, c.rescheduled ? 1 : 0);
            EXPECT_EQ(entry.requestTime.sec, 0);
            if (c.kind == 0) {
                EXPECT_TRUE(events.empty());
                EXPECT_TRUE(logged("Timeout for unsupported SNMP object type"));
                continue;
            }
            // Clearing the previous time makes the next run a first run, so a counter is not
            // measured across the gap.
            EXPECT_EQ(entry.previousRequestTime.sec, 0);
            ASSERT_EQ(events.size(), 1u);
            ASSERT_EQ(events[0]->type, c.kind);
            if (c.kind == queues::DATA_SNMPCHECK_ENUM) {
                const auto& s =
                    static_cast<queues::event_of<queues::DATA_SNMPCHECK_ENUM>&>(*events[0]).payload.stat;
                EXPECT_EQ(s.status, 5);
                EXPECT_EQ(s.mask, 0u);
            }
        }
    }
}

// The actions 0, 1 and 2 give the statuses 0, 2 and 4. The mask has the bit of the reported state
// set, so state 1 gives 2. A rule whose state is reported and which has no match yet creates one;
// a rule of another state that still has a match deletes it.
TEST_F(Evaluation, EnumerationsFollowTheirStateActionsAndTagRules) {
    entry.snmpType = 12;
    entry.stateActions = {{1, 0}, {2, 1}, {3, 2}};
    snmp::TagRuleEntry r1;
    r1.state = 1;
    r1.ruleId = {1, 50};
    r1.tagId = {1, 40};
    r1.groupId = {1, 30};
    // The copy keeps the tag and the group of the first rule, so both rules compete for the same
    // group. Its match id makes it the one currently in force.
    snmp::TagRuleEntry r3 = r1;
    r3.state = 3;
    r3.ruleId = {1, 51};
    r3.matchId = {1, 60};
    r3.matchVersion = tql::version_t{4, 5};
    entry.tagRules = {{1, r1}, {3, r3}};
    // The metrics are shared by the whole test program, so the increase is checked and not the
    // absolute value.
    const uint64_t before = snmp::metrics().tagRule.value;

    reply({{kOid, Value(Value::Integer, uint32_t{1})}});
    ASSERT_EQ(events.size(), 3u);
    const auto& e = static_cast<queues::event_of<queues::DATA_SNMPCHECK_ENUM>&>(*events[0]).payload;
    EXPECT_EQ(e.stat.status, 0);
    EXPECT_EQ(e.stat.mask, 2u);
    // The old state's match goes first: the group holds one at a time.
    ASSERT_EQ(events[1]->type, queues::TQL_DELETE);
    EXPECT_EQ(static_cast<queues::event_of<queues::TQL_DELETE>&>(*events[1]).payload.id,
              (tql::id_t{1, 60}));
    ASSERT_EQ(events[2]->type, queues::TQL_CREATE);
    const auto& create = static_cast<queues::event_of<queues::TQL_CREATE>&>(*events[2]).payload;
    EXPECT_EQ(create.parent_id, (tql::id_t{1, 30}));
    EXPECT_EQ(create.class_, 92u);
    // The serials of both requests are kept so that the database's answers can be recognized as
    // belonging to tag rules.
    EXPECT_EQ(config_.tagRuleSerials(),
              (std::set<int32_t>{events[1]->inresponse, events[2]->inresponse}));
    EXPECT_EQ(snmp::metrics().tagRule.value, before + 2);

    // Pending rules stay quiet until the next reconfiguration.
    events.clear();
    entry.requestTime = utime(kT, 0);
    reply({{kOid, Value(Value::Integer, uint32_t{3})}});
    // State 3 would now call for the opposite exchange, but both rules still have a request under
    // way, so just the measurement goes out.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(static_cast<queues::event_of<queues::DATA_SNMPCHECK_ENUM>&>(*events[0]).payload.stat.status,
              4);

    // State 7 has no action and is reported with status 2. State 37 does not fit in a 32-bit mask
    // and its bit number is taken modulo 32: 37 - 32 = 5, and bit 5 is 32.
    struct Case {
        uint32_t state;
        int32_t status;
        uint32_t mask;
    } cases[] = {{2, 2, 4}, {7, 2, 128}, {37, 2, 32}};
    for (const Case& c : cases) {
        events.clear();
        logs.clear();
        entry.requestTime = utime(kT, 0);
        reply({{kOid, Value(Value::Integer, c.state)}});
        ASSERT_EQ(events.size(), 1u);
        const auto& s = static_cast<queues::event_of<queues::DATA_SNMPCHECK_ENUM>&>(*events[0]).payload.stat;
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.mask, c.mask);
    }
    // The logs are cleared for each case, so this line can come from the last one alone; state 37
    // has to stay at the end of the table.
    EXPECT_TRUE(logged("Got unknown enum state (37) for check with id 1.9 and oid 1.3.6.1.4.1.9.1"));
}

// Rows 1, 3, 5 hold a good state and two warnings. The result is status 2 with mask 8, the bit of
// state 3, which is the first of the worst rows and not a union of them. A state without an action
// counts as an alert in a walk: 9 gives status 4 and mask 512.
TEST_F(Evaluation, WalksReportTheWorstState) {
    entry.snmpType = 12;
    entry.walk = 1;
    entry.stateActions = {{1, 0}, {3, 1}, {5, 1}};
    struct Case {
        const char* name;
        std::vector<uint32_t> states;  // the rows 1, 2, ... of the walk
        int32_t status;
        uint32_t mask;
    } cases[] = {
        {"good, warn, warn", {1, 3, 5}, 2, 8},
        {"unknown state", {1, 9}, 4, 512},
        {"leaves at once", {}, 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        requests.clear();
        entry.walkValues.clear();
        entry.requestTime = utime(kT, 0);
        snmp::CheckRequest request;
        request.checkId = entry.id;
        // One step more than there are rows: the last reply carries an identifier next to the
        // walked one, not below it, which is how the end of the table is noticed.
        for (std::size_t i = 0; i <= c.states.size(); ++i) {
            ObjId at = kOid;
            at.push_back(static_cast<uint32_t>(i + 1));
            snmp::Bindings values;
            if (i < c.states.size())
                values.emplace_back(at, Value(Value::Integer, c.states[i]));
            else
                values.emplace_back(ObjId{1, 3, 6, 1, 4, 1, 9, 2}, Value(Value::Integer, uint32_t{1}));
            eval_.continueWalk(entry, &values, request);
            if (i < c.states.size()) {
                ASSERT_EQ(requests.size(), i + 1);
                // The suffix is the part of the row's identifier after the check's own, so the
                // next request continues from the row just received.
                EXPECT_EQ(requests.back().instanceSuffix, (ObjId{static_cast<uint32_t>(i + 1)}));
                request = requests.back();
            }
        }
        sent();
        // A single event for the whole walk: the rows on the way are collected and not reported
        // one by one.
        ASSERT_EQ(events.size(), 1u);
        const auto& s = static_cast<queues::event_of<queues::DATA_SNMPCHECK_ENUM>&>(*events[0]).payload.stat;
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.mask, c.mask);
        // Values left behind would be counted again in the next walk.
        EXPECT_TRUE(entry.walkValues.empty());
    }
}

// The request continued from row 4 and the agent answers with row 4 again. Asking on would repeat
// the same exchange without end, so the walk stops, and the good state in the repeated row is not
// reported.
TEST_F(Evaluation, AWalkThatDoesNotMoveForwardEndsWithoutValue) {
    entry.snmpType = 12;
    entry.walk = 1;
    entry.stateActions = {{1, 0}};
    snmp::CheckRequest request;
    request.checkId = entry.id;
    request.instanceSuffix = {4};
    ObjId same = kOid;
    same.push_back(4);
    snmp::Bindings values{{same, Value(Value::Integer, uint32_t{1})}};
    eval_.continueWalk(entry, &values, request);
    sent();
    EXPECT_TRUE(requests.empty());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(static_cast<queues::event_of<queues::DATA_SNMPCHECK_ENUM>&>(*events[0]).payload.stat.status,
              5);
}

}  // namespace
