// What the checkers, the agents' check-ins, the front end's audit reports
// and the score keeper send the database server, message by message: the
// server with a node and its checks of the server's own classes beside the
// fake time-series server and the fake alarm process, which shows every
// message the server sends it.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/class_names.h"
#include "server/database/mdb/object.h"
#include "tests/server/database/dbms/check_records.h"
#include "tests/server/database/dbms/dbms_harness.h"
#include "tests/server/database/tqlengine/fake_tree.h"

namespace dbmstest {
namespace {

using tqltest::Step;

const tql::id_t kNode{1, 10};
const tql::id_t kNetCheck{1, 11};     // series 500
const tql::id_t kAgentCheck{1, 12};   // no series
const tql::id_t kSnmpCheck{1, 13};    // series 600
const tql::id_t kUptimeCheck{1, 14};  // an agent's uptime check
const tql::id_t kBareCheck{1, 15};    // a network check without series
const tql::id_t kActionCheck{1, 16};  // an agent action with its fire flag set
const tql::id_t kAgentGroup{1, 17};
const tql::id_t kSnmpGroup{1, 18};
const tql::id_t kUser{1, 20};
// Stored nowhere, so it serves both as the id that does not resolve and as the object of the
// marker in alarmUntilMarker.
const tql::id_t kUnknown{1, 99};
// What a relayed message's serial is does not matter.
constexpr int32_t kAnySerial = -2;
constexpr uint32_t kPlanName = 51;
constexpr uint32_t kEndTime = 336;
constexpr uint32_t kComment = 524;

// With kNoSeries the series property is left out altogether, not stored as a special handle; that
// is what makes the server complain of a null tsdbIndex for kBareCheck.
Values netCheckValues(const char* host, uint32_t handle) {
    Values values;
    values.push_back(enumerated(kRemoteType, kIcmp));
    values.push_back(text(kRemoteName, host));
    values.push_back(unsignedValue(kFrequency, 60));
    if (handle != kNoSeries) values.push_back(series(kTsdbIndex, handle));
    return values;
}

// Stores a node with its checks straight into the database file, runs the fake alarm process and
// the server on it, and gives tests typed ways to send messages and take what the server sends.
// The time-series side is read with tsdbPut, the alarm side with alarmUntilMarker, the server's
// own answers with taken and exceptionText.
class IntakeMessages : public ::testing::Test {
  protected:
    // The uptime check's settings; start stores them.
    AgentCheckRecord uptime{.agentId = "uptime", .checkType = kAgentUptime};
    // What a test stores besides.
    std::function<void(OpenedDatabase&)> more;

    // Nothing is started here: a test first fills in uptime or more, which start reads, and then
    // calls start itself.
    void SetUp() override {}
    void start() {
        createEmptyDatabase(d.dbPath());
        {
            // The inner block closes the database before the server opens the same file.
            OpenedDatabase db(d.dbPath());
            Values node;
            // Handle 800 is the series in which reboot incidents and the audit lines of the node's
            // checks are expected.
            node.push_back(series(kTsdbIncident, 800));
            db.storeObject(at(kNode), {0, 1}, kNodeType, "node", borrowed(node));
            // The network checks are stored without a name; the audit line for this one shows its
            // remote name instead, as gateway [ICMP].
            db.storeObject(at(kNetCheck), at(kNode), kNetCheckType, "",
                           borrowed(netCheckValues("gateway", 500)));
            db.storeObject(at(kBareCheck), at(kNode), kNetCheckType, "",
                           borrowed(netCheckValues("printer", kNoSeries)));
            Values group;
            group.push_back(text(kAgentId, "system"));
            db.storeObject(at(kAgentGroup), at(kNode), kAgentGroupType, "system", borrowed(group));
            db.storeObject(at(kAgentCheck), at(kAgentGroup), kAgentCheckType, "disk",
                           borrowed(agentCheckValues({.agentId = "disk"})));
            // uptime is read here, so a change made after start has no effect.
            db.storeObject(at(kUptimeCheck), at(kAgentGroup), kAgentCheckType, "uptime",
                           borrowed(agentCheckValues(uptime)));
            db.storeObject(at(kActionCheck), at(kAgentGroup), kAgentCheckType, "restart",
                           borrowed(agentCheckValues({.agentId = "restart",
                                                      .checkType = kAgentAction,
                                                      .label = "Restart",
                                                      .fire = true})));
            db.storeObject(at(kSnmpGroup), at(kNode), kSnmpGroupType, "");
            Values snmp;
            snmp.push_back(unsignedValue(kFrequency, 60));
            snmp.push_back(series(kTsdbIndex, 600));
            db.storeObject(at(kSnmpCheck), at(kSnmpGroup), kSnmpCheckType, "", borrowed(snmp));
            db.storeObject(at(kUser), {0, 1}, kUserType, "alice");
            // Runs last, on the open database, so its objects can hang below those stored above.
            if (more) more(db);
        }
        d.config.log_mask = 0x4000;
        d.startAlarm();
        d.start();
        ASSERT_TRUE(d.waitInitialized()) << d.stderrText();
    }
    void TearDown() override {
        if (HasFailure())
            for (const std::string& l : d.lines()) std::fprintf(stderr, "log: %s\n", l.c_str());
        EXPECT_EQ(d.stop(), 0) << d.stderrText();
    }

    template <queues::event_t Type>
    typename queues::event_of<Type>::payload_type taken(queues::queue_t from,
                                                        int32_t serial = kAnySerial) {
        // A missing message is recorded as a failure and answered with an empty payload, so the
        // test goes on and its later checks show what else is wrong. With kAnySerial the serial is
        // not compared; otherwise the message must answer that request.
        auto e = d.take(from, Type);
        if (!e) {
            ADD_FAILURE() << "no " << queues::eventTypeName(Type);
            return {};
        }
        if (serial != kAnySerial) {
            EXPECT_EQ(e->inresponse, serial);
        }
        return std::move(static_cast<queues::event_of<Type>&>(*e).payload);
    }
    template <queues::event_t Request, class Payload>
    void send(Payload payload, int32_t serial = 0) {
        d.send(queues::event_of<Request>(kDbms, serial, std::move(payload)));
    }
    // The types the alarm process was sent before the marker (a score
    // reset of the marker id, sent by the test), in order.
    std::vector<std::string> alarmUntilMarker() {
        // The marker works as a barrier: the server relays a reset even for an id that does not
        // exist, so the marker arrives after the messages caused by earlier requests and disturbs
        // no real object. If resets of unknown ids were refused, this helper would find no marker.
        send<queues::USER_RESET_SCORE>(
            ::dbms::User_Reset_Score_Data{{}, "marker", kUnknown, {}, false}, 1);
        // The answer to the marker is taken here, so that it is not left among the received
        // messages for a later take of the same type.
        taken<queues::RETURN_TQL_UPDATE>(kDbms, 1);
        std::vector<std::string> out;
        for (;;) {
            auto e = d.take(kAlarm, queues::RESET_SCORE);
            if (!e) {
                ADD_FAILURE() << "no marker";
                return out;
            }
            const auto& p = static_cast<queues::event_of<queues::RESET_SCORE>&>(*e).payload;
            if (p.comment == "marker") break;
            // Resets other than the marker belong to the test and are kept, with their comment and
            // the recursive flag in the text.
            out.push_back("RESET_SCORE " + tql::id_t::toString(p.object) + " " + p.comment +
                          (p.recursive ? " recursive" : ""));
        }
        // Everything the alarm process got before the marker came before
        // it in the stream.
        std::vector<std::string> before;
        // The messages of other types still wait in received. Those for the alarm process are
        // described and erased, so a second call in the same test reports just what came after the
        // first; messages to other receivers and INIT_OK stay.
        for (auto it = d.received.begin(); it != d.received.end();) {
            if ((*it)->dest != kAlarm || (*it)->type == queues::INIT_OK) {
                ++it;
                continue;
            }
            before.push_back(describeAlarm(**it));
            it = d.received.erase(it);
        }
        // Resets were taken off one at a time above, so in the result they follow the messages of
        // other types; expected lists are written in that order.
        before.insert(before.end(), out.begin(), out.end());
        return before;
    }
    static std::string describeAlarm(const queues::event& e) {
        if (e.type == queues::IMMEDIATE_STATE) {
            const auto& p =
                static_cast<const queues::event_of<queues::IMMEDIATE_STATE>&>(e).payload;
            return "IMMEDIATE_STATE " + tql::id_t::toString(p.id) + " " + std::to_string(p.state);
        }
        if (e.type == queues::CHECKIN) {
            const auto& p = static_cast<const queues::event_of<queues::CHECKIN>&>(e).payload;
            return "CHECKIN " + tql::id_t::toString(p.id) + " " + std::to_string(p.checkin_time);
        }
        if (e.type == queues::ACKNOWLEDGE_ALERT) {
            const auto& p =
                static_cast<const queues::event_of<queues::ACKNOWLEDGE_ALERT>&>(e).payload;
            return "ACKNOWLEDGE_ALERT " + tql::id_t::toString(p.object) + " " + p.comment;
        }
        // A type without a description of its own still shows up by its name, so an unexpected
        // message makes a comparison fail instead of passing unnoticed.
        return queues::eventTypeName(e.type);
    }
    // The next record the server wrote to the time-series server.
    queues::event_of<queues::PUT_DATA>::payload_type tsdbPut() {
        // Tests also use this to prove a negative: when the next record has the handle of a result
        // sent later, nothing was recorded before it.
        return taken<queues::PUT_DATA>(kTsdb);
    }
    std::string exceptionText(int32_t serial) {
        auto e = d.take(kDbms, queues::MESSAGE_EXCEPTION);
        if (!e) {
            ADD_FAILURE() << "no MESSAGE_EXCEPTION";
            return {};
        }
        EXPECT_EQ(e->inresponse, serial);
        // An exception is an event class of its own with a text, not an event_of with a payload,
        // so taken does not fit here.
        return static_cast<queues::exevent&>(*e).text;
    }

    FakeDaemon d;
};

// --- network and SNMP results ---

struct NetCase {
    const char* label;
    int32_t result;
    int32_t replytime;
    uint32_t attempts;
    uint32_t ngood, nbad;
    // Expected as minimum, average and maximum alike, since the record holds one result; -1 when
    // there is no usable reply time.
    float value;
    int32_t state;
    const char* log;
};

class NetworkResults : public IntakeMessages, public ::testing::WithParamInterface<NetCase> {};

TEST_P(NetworkResults, BecomeOneRecordAndTheChecksState) {
    start();
    const NetCase& c = GetParam();
    services::remcheck_stat s;
    // One result is one moment: ctime becomes both the start and the end of the record.
    s.ctime = 1000;
    s.result = c.result;
    s.replytime = c.replytime;
    s.attempts = c.attempts;
    send<queues::DATA_REMCHECK>(::dbms::Data_RemCheck_Data{kNetCheck, s});
    const auto put = tsdbPut();
    EXPECT_EQ(put.handle, 500u);
    EXPECT_EQ(put.operation, 2);
    EXPECT_EQ(put.data_type, 5);
    ASSERT_EQ(put.data.size(), 1u);
    const auto& r = static_cast<const tsdb::data_interval_continuous_t&>(*put.data[0]);
    EXPECT_EQ(r.start, 1000);
    EXPECT_EQ(r.end, 1000);
    EXPECT_EQ(r.ngood, c.ngood);
    EXPECT_EQ(r.nbad, c.nbad);
    EXPECT_EQ(r.min, c.value);
    EXPECT_EQ(r.avg, c.value);
    EXPECT_EQ(r.max, c.value);
    // The whole list is compared, so the result may cause one state message and nothing else.
    EXPECT_EQ(alarmUntilMarker(),
              std::vector<std::string>{"IMMEDIATE_STATE 1.11 " + std::to_string(c.state)});
    if (*c.log != '\0') {
        EXPECT_TRUE(d.hasLog(c.log));
    }
}

// A good result counts one attempt as good and the others as bad: result 1 after 3 attempts gives
// 1 good, 2 bad, the value 250 and state 2. A failure counts all its attempts as bad, and at least
// one: 4 attempts give 4 bad, 0 attempts give 1. A negative reply time with a good result is
// recorded like a failure, 2 bad and -1, yet the state stays 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkResults,
    ::testing::Values(NetCase{"Fine", 0, 40, 1, 1, 0, 40, 0, ""},
                      NetCase{"LateAnswerAfterRetries", 1, 250, 3, 1, 2, 250, 2, ""},
                      NetCase{"FailureWithoutAttempts", 5, 0, 0, 0, 1, -1, 3, ""},
                      NetCase{"FailureCountsEveryAttempt", 3, 10, 4, 0, 4, -1, 3, ""},
                      NetCase{"GoodWithNegativeReplyTime", 0, -5, 2, 0, 2, -1, 0,
                              "NetCheck had \"good\" replies with negative response-time"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(IntakeMessages, AResultOfAGoneOrSeriesLessCheckRecordsNothing) {
    start();
    services::remcheck_stat s;
    s.ctime = 1000;
    s.result = 0;
    send<queues::DATA_REMCHECK>(::dbms::Data_RemCheck_Data{kUnknown, s});
    EXPECT_TRUE(d.waitLog("Got obsolete remcheck result from service 1.99 -> ignoring"));
    // Without a series the result is neither stored nor announced.
    send<queues::DATA_REMCHECK>(::dbms::Data_RemCheck_Data{kBareCheck, s});
    EXPECT_TRUE(
        d.waitLog("Exception during DATA_REMCHECK : Request of null tsdb property tsdbIndex"));
    EXPECT_EQ(alarmUntilMarker(), std::vector<std::string>{});
    send<queues::DATA_REMCHECK>(::dbms::Data_RemCheck_Data{kNetCheck, s});
    // The first record to arrive is that of the proper check, so the two results sent before it
    // left none.
    EXPECT_EQ(tsdbPut().handle, 500u);
}

struct SnmpCase {
    const char* label;
    queues::event_t type;
    int32_t status;
    int64_t end;
    uint32_t ngood, nbad;
    // 5 for a continuous value, 3 for an enumeration and 2 for an uptime. An uptime still travels
    // in the continuous record, so this number is what tells the two apart.
    int32_t dataType;
    int64_t recordedEnd;
    const char* log;
};

class SnmpResults : public IntakeMessages, public ::testing::WithParamInterface<SnmpCase> {};

TEST_P(SnmpResults, BecomeOneRecord) {
    start();
    const SnmpCase& c = GetParam();
    // The three messages share start, end and status but have payload types of their own. The
    // enumeration carries a mask where the other two carry a result.
    if (c.type == queues::DATA_SNMPCHECK_ENUM) {
        services::snmpcheck_stat_enum s;
        s.start = 100;
        s.end = c.end;
        s.mask = 0x12;
        s.status = c.status;
        send<queues::DATA_SNMPCHECK_ENUM>(::dbms::Data_SnmpCheck_Enum_Data{kSnmpCheck, s});
    } else if (c.type == queues::DATA_SNMPCHECK_UPTIME) {
        services::snmpcheck_stat_uptime s;
        s.start = 100;
        s.end = c.end;
        s.result = 7.5;
        s.status = c.status;
        send<queues::DATA_SNMPCHECK_UPTIME>(::dbms::Data_SnmpCheck_Uptime_Data{kSnmpCheck, s});
    } else {
        services::snmpcheck_stat_continuous s;
        s.start = 100;
        s.end = c.end;
        s.result = 7.5;
        s.status = c.status;
        send<queues::DATA_SNMPCHECK_CONTINUOUS>(
            ::dbms::Data_SnmpCheck_Continuous_Data{kSnmpCheck, s});
    }
    const auto put = tsdbPut();
    EXPECT_EQ(put.handle, 600u);
    EXPECT_EQ(put.data_type, c.dataType);
    ASSERT_EQ(put.data.size(), 1u);
    // The cast has to fit the message sent: an enumeration arrives as an enum record, the other
    // two as continuous ones.
    if (c.type == queues::DATA_SNMPCHECK_ENUM) {
        const auto& r = static_cast<const tsdb::data_interval_enum_t&>(*put.data[0]);
        EXPECT_EQ(r.mask, 0x12u);
        EXPECT_EQ(r.end, c.recordedEnd);
        EXPECT_EQ(r.ngood, c.ngood);
        EXPECT_EQ(r.nbad, c.nbad);
    } else {
        const auto& r = static_cast<const tsdb::data_interval_continuous_t&>(*put.data[0]);
        EXPECT_EQ(r.avg, 7.5f);
        EXPECT_EQ(r.end, c.recordedEnd);
        EXPECT_EQ(r.ngood, c.ngood);
        EXPECT_EQ(r.nbad, c.nbad);
    }
    if (*c.log != '\0') {
        EXPECT_TRUE(d.hasLog(c.log));
    }
}

// Each result makes one record with a count of one. In these cases status 0, 1 and 2 count as good
// and status 5 as bad. The uptime case starts and ends at 100, so an interval of no length is
// recorded as it is.
INSTANTIATE_TEST_SUITE_P(
    Cases, SnmpResults,
    ::testing::Values(
        SnmpCase{"ContinuousFine", queues::DATA_SNMPCHECK_CONTINUOUS, 2, 160, 1, 0, 5, 160, ""},
        SnmpCase{"ContinuousNoData", queues::DATA_SNMPCHECK_CONTINUOUS, 5, 160, 0, 1, 5, 160, ""},
        // The queue's codec refuses an interval that ends before it
        // starts and an unknown status, so none reaches the handler.
        SnmpCase{"Enum", queues::DATA_SNMPCHECK_ENUM, 0, 160, 1, 0, 3, 160, ""},
        SnmpCase{"UptimeTooLow", queues::DATA_SNMPCHECK_UPTIME, 1, 100, 1, 0, 2, 100, ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(IntakeMessages, SnmpAndAgentResultsOfUnknownChecksAreRefused) {
    start();
    services::snmpcheck_stat_continuous s;
    s.start = 100;
    s.end = 160;
    s.status = 0;
    send<queues::DATA_SNMPCHECK_CONTINUOUS>(::dbms::Data_SnmpCheck_Continuous_Data{kUnknown, s});
    EXPECT_TRUE(d.waitLog("Database anomaly: \"Got data for unknown snmp check\""));
    // The agent's results stop at the first unknown check.
    ::dbms::Data_AgentCheck_Data agent;
    agent.data[kAgentCheck] = services::agentcheck_stat{100, 0, "fine", true, 1.5f};
    agent.data[kUnknown] = services::agentcheck_stat{100, 2, "gone", false, 0};
    send<queues::DATA_AGENTCHECK>(agent, 7);
    // The exception names the unknown check and carries the serial of the whole message.
    EXPECT_EQ(exceptionText(7), "ev_data_agentcheck: Check 1.99 not found");
    // An empty map is taken without a word; the next answer is the marker's.
    send<queues::DATA_AGENTCHECK>(::dbms::Data_AgentCheck_Data{}, 8);
    // Covers the refused message as well: not even the known check in it had its state announced.
    EXPECT_TRUE(alarmUntilMarker().empty());
}

// --- ids of another class ---

// A message naming an object of another class than its own, or a group's
// three-part id, is handled as one naming an object that does not exist:
// nothing is recorded, nothing reaches the alarm process.
struct WrongClassCase {
    const char* label;
    // A plain function pointer, so the lambdas in the table capture nothing and get the daemon as
    // an argument.
    void (*send)(FakeDaemon& d);
    // The log line it makes, or the text of its MESSAGE_EXCEPTION (serial
    // 70); neither when it is dropped without a word.
    const char* log;
    const char* exception;
};

class WrongClass : public IntakeMessages, public ::testing::WithParamInterface<WrongClassCase> {};

// Its first two parts are those of kNode, so a handler that looked at them alone would take it for
// the node.
const tql::id_t kNodeGroup{1, 10, 1};

template <queues::event_t Type, class Payload>
void sendTo(FakeDaemon& d, Payload payload) {
    // Serial 70 is fixed because the test body compares it with the serial of the exception.
    d.send(queues::event_of<Type>(kDbms, 70, std::move(payload)));
}

void remcheck(FakeDaemon& d, const tql::id_t& id) {
    services::remcheck_stat s;
    s.ctime = 1000;
    s.result = 0;
    sendTo<queues::DATA_REMCHECK>(d, ::dbms::Data_RemCheck_Data{id, s});
}

// The three arguments belong together: the message type, its payload and the stat inside it. The
// fields set here exist in all three stats; the result or mask keeps its default.
template <queues::event_t Type, class Payload, class Stat>
void snmp(FakeDaemon& d, const tql::id_t& id) {
    Stat s;
    s.start = 100;
    s.end = 160;
    s.status = 0;
    sendTo<Type>(d, Payload{id, s});
}

void agent(FakeDaemon& d, const tql::id_t& id) {
    ::dbms::Data_AgentCheck_Data data;
    data.data[id] = services::agentcheck_stat{100, 2, "wrong", true, 1.5f};
    sendTo<queues::DATA_AGENTCHECK>(d, data);
}

TEST_P(WrongClass, IsAnIdThatDoesNotResolve) {
    start();
    const WrongClassCase& c = GetParam();
    c.send(d);
    // Cases with a log line or an exception are waited for before the marker goes out. The silent
    // ones have nothing to wait for and rest on the server handling messages in the order sent.
    if (c.log != nullptr) {
        EXPECT_TRUE(d.waitLog(c.log));
    }
    if (c.exception != nullptr) {
        EXPECT_EQ(exceptionText(70), c.exception);
    }
    // The next record and the alarm process's next message are the
    // marker's: the wrong message recorded and announced nothing.
    remcheck(d, kNetCheck);
    EXPECT_EQ(tsdbPut().handle, 500u);
    // The one state is that of the marker result itself, 0 for result 0.
    EXPECT_EQ(alarmUntilMarker(), std::vector<std::string>{"IMMEDIATE_STATE 1.11 0"});
}

// The handlers differ in how they turn an id away. Network results, SNMP results and the rescan
// request leave a log line; agent results, a completed check-in and the configured state question
// are answered with an exception; late check-ins and reboots are dropped silently. A change to one
// handler therefore has to keep its own form.
INSTANTIATE_TEST_SUITE_P(
    Cases, WrongClass,
    ::testing::Values(
        WrongClassCase{"RemcheckOfAnSnmpCheck", [](FakeDaemon& d) { remcheck(d, kSnmpCheck); },
                       "Got obsolete remcheck result from service 1.13 -> ignoring", nullptr},
        WrongClassCase{"RemcheckOfANode", [](FakeDaemon& d) { remcheck(d, kNode); },
                       "Got obsolete remcheck result from service 1.10 -> ignoring", nullptr},
        WrongClassCase{"RemcheckOfAGroup", [](FakeDaemon& d) { remcheck(d, kNodeGroup); },
                       "Got obsolete remcheck result from service 1.10.1 -> ignoring", nullptr},
        WrongClassCase{
            "SnmpContinuousOfANetworkCheck",
            [](FakeDaemon& d) {
                snmp<queues::DATA_SNMPCHECK_CONTINUOUS, ::dbms::Data_SnmpCheck_Continuous_Data,
                     services::snmpcheck_stat_continuous>(d, kNetCheck);
            },
            "Database anomaly: \"Got data for unknown snmp check\"", nullptr},
        WrongClassCase{"SnmpEnumOfAnAgentCheck",
                       [](FakeDaemon& d) {
                           snmp<queues::DATA_SNMPCHECK_ENUM, ::dbms::Data_SnmpCheck_Enum_Data,
                                services::snmpcheck_stat_enum>(d, kAgentCheck);
                       },
                       "Database anomaly: \"Got data for unknown snmp check\"", nullptr},
        WrongClassCase{"SnmpUptimeOfItsGroup",
                       [](FakeDaemon& d) {
                           snmp<queues::DATA_SNMPCHECK_UPTIME, ::dbms::Data_SnmpCheck_Uptime_Data,
                                services::snmpcheck_stat_uptime>(d, kSnmpGroup);
                       },
                       "Database anomaly: \"Got data for unknown snmp check\"", nullptr},
        WrongClassCase{"AgentResultOfANode", [](FakeDaemon& d) { agent(d, kNode); }, nullptr,
                       "ev_data_agentcheck: Check 1.10 not found"},
        WrongClassCase{"AgentResultOfANetworkCheck", [](FakeDaemon& d) { agent(d, kNetCheck); },
                       nullptr, "ev_data_agentcheck: Check 1.11 not found"},
        WrongClassCase{"AgentResultOfAGroup", [](FakeDaemon& d) { agent(d, kNodeGroup); }, nullptr,
                       "ev_data_agentcheck: Check 1.10.1 not found"},
        WrongClassCase{
            "CheckInOfANetworkCheck",
            [](FakeDaemon& d) {
                sendTo<queues::CHECKIN_COMPLETE>(d, ::dbms::Checkin_Complete_Data{kNetCheck, 5000});
            },
            nullptr, "Non-existing node in Checkin_End"},
        WrongClassCase{"CheckInOfAGroup",
                       [](FakeDaemon& d) {
                           sendTo<queues::CHECKIN_COMPLETE>(
                               d, ::dbms::Checkin_Complete_Data{kNodeGroup, 5000});
                       },
                       nullptr, "Non-existing node in Checkin_End"},
        WrongClassCase{"LateCheckInOfACheck",
                       [](FakeDaemon& d) {
                           sendTo<queues::LATE_CHECKIN>(d, ::dbms::Late_Checkin_Data{kAgentCheck});
                       },
                       nullptr, nullptr},
        WrongClassCase{"RebootOfAGroup",
                       [](FakeDaemon& d) {
                           sendTo<queues::HOST_REBOOTED>(
                               d, ::dbms::Host_Rebooted_Data{kNodeGroup, kUptimeCheck, {}, {}});
                       },
                       nullptr, nullptr},
        WrongClassCase{"RebootOfACheck",
                       [](FakeDaemon& d) {
                           // The uptime check named here is a real one, so the host id is the one
                           // thing wrong in the message.
                           sendTo<queues::HOST_REBOOTED>(
                               d, ::dbms::Host_Rebooted_Data{kNetCheck, kUptimeCheck, {}, {}});
                       },
                       nullptr, nullptr},
        WrongClassCase{
            "ConfiguredStateOfACheck",
            [](FakeDaemon& d) { sendTo<queues::GET_HOST_CONFIGURED_STATE>(d, kAgentCheck); },
            nullptr, "Node 1.12 not found"},
        WrongClassCase{"RescanOfAGroup",
                       [](FakeDaemon& d) {
                           sendTo<queues::SET_HOST_RESCAN>(
                               d, ::dbms::Set_Host_Rescan_Data{kNodeGroup, false, {}});
                       },
                       "Database anomaly: \"Node 1.10.1 not found\"", nullptr}),
    [](const auto& info) { return std::string(info.param.label); });

// --- check-ins ---

TEST_F(IntakeMessages, CheckInsAreAnsweredAndReachTheAlarmProcess) {
    start();
    // A start is answered with 0 even for an unknown node; the completion further down refuses the
    // same id.
    send<queues::CHECKIN_START>(::dbms::Checkin_Start_Data{kUnknown}, 3);
    EXPECT_EQ(taken<queues::RETURN_CHECKIN_START>(kDbms, 3), 0);
    // The test expects no answer to an abort, and the list below shows that it tells the alarm
    // process nothing.
    send<queues::CHECKIN_ABORT>(::dbms::Checkin_Abort_Data{kNode}, 4);
    send<queues::CHECKIN_COMPLETE>(::dbms::Checkin_Complete_Data{kNode, 5000}, 5);
    EXPECT_EQ(taken<queues::RETURN_CHECKIN_COMPLETE>(kDbms, 5), 0);
    // The node's state turns good before its check-in is told.
    EXPECT_EQ(alarmUntilMarker(),
              (std::vector<std::string>{"IMMEDIATE_STATE 1.10 0", "CHECKIN 1.10 5000"}));
    send<queues::CHECKIN_COMPLETE>(::dbms::Checkin_Complete_Data{kUnknown, 5000}, 6);
    EXPECT_EQ(exceptionText(6), "Non-existing node in Checkin_End");
    // Overdue: alert once, then nothing new; an unknown node is ignored.
    send<queues::LATE_CHECKIN>(::dbms::Late_Checkin_Data{kNode});
    // The node is already in state 3 after the first message, so the second brings no further
    // state message: two messages, one entry in the list.
    send<queues::LATE_CHECKIN>(::dbms::Late_Checkin_Data{kNode});
    send<queues::LATE_CHECKIN>(::dbms::Late_Checkin_Data{kUnknown});
    EXPECT_EQ(alarmUntilMarker(), std::vector<std::string>{"IMMEDIATE_STATE 1.10 3"});
}

TEST_F(IntakeMessages, ReconfigureAndRescanRequestsLiveOnTheNodesAgentStatus) {
    start();
    // Asks for the pair (configured, rescan). True means that the request is open: (true, false)
    // asks for a new configuration but no rescan.
    const auto configured = [&](int32_t serial) {
        send<queues::GET_HOST_CONFIGURED_STATE>(kNode, serial);
        const auto state = taken<queues::RETURN_HOST_CONFIGURED_STATE>(kDbms, serial);
        return std::make_pair(state.configured, state.rescan);
    };
    // Never configured: no agent status, both requested.
    EXPECT_EQ(configured(9), std::make_pair(true, true));
    // The first setter makes the object; the other request keeps its
    // default.
    send<queues::SET_HOST_RESCAN>(::dbms::Set_Host_Rescan_Data{kNode, false, {}});
    EXPECT_EQ(configured(10), std::make_pair(true, false));
    send<queues::SET_HOST_RECONFIGURED>(::dbms::Set_Host_Reconfigured_Data{kNode, false, {}});
    EXPECT_EQ(configured(11), std::make_pair(false, false));
    // Setting one request back to true leaves the other false, so the two are stored apart.
    send<queues::SET_HOST_RESCAN>(::dbms::Set_Host_Rescan_Data{kNode, true, {}});
    EXPECT_EQ(configured(12), std::make_pair(false, true));

    send<queues::GET_HOST_CONFIGURED_STATE>(kUnknown, 13);
    EXPECT_EQ(exceptionText(13), "Node 1.99 not found");
    // The test looks for the setter's failure in the log, as it gets no answer there; the question
    // before it gets an exception with the same text.
    send<queues::SET_HOST_RESCAN>(::dbms::Set_Host_Rescan_Data{kUnknown, false, {}});
    EXPECT_TRUE(d.waitLog("Database anomaly: \"Node 1.99 not found\""));
}

// --- reboots ---

class Reboots : public IntakeMessages {
  protected:
    void reboot() {
        send<queues::HOST_REBOOTED>(::dbms::Host_Rebooted_Data{kNode, kUptimeCheck, {}, {}});
        const auto put = tsdbPut();
        EXPECT_EQ(put.handle, 800u);
        EXPECT_EQ(put.data_type, 4);
        // A failed ASSERT leaves this helper and not the calling test; rebootedAt then keeps its
        // old value.
        ASSERT_EQ(put.data.size(), 1u);
        const auto& i = static_cast<const tsdb::data_interval_incident_t&>(*put.data[0]);
        EXPECT_EQ(i.sev, 4u);
        EXPECT_EQ(i.msg, "Host rebooted");
        // The server's own time of the incident, from which the tests work out the expected end of
        // the downtime without reading a clock.
        rebootedAt = i.itime;
    }
    // The node's downtime events: (end, comment).
    std::vector<std::pair<int64_t, std::string>> downtimes() {
        ::dbms::Tql_Select_Data r;
        // Reads the events with one select, from the node through its plans. A node without plans
        // leaves nothing to loop over, so the list is empty and needs no case of its own.
        r.root_ids = {kNode};
        r.pattern =
            Step(classid::Node)
                .next(Step(classid::Plan)
                          .want(kPlanName)
                          .next(Step(classid::UnexpectedEvent).want(kEndTime).want(kComment)))
                .take();
        send<queues::TQL_SELECT>(std::move(r), 40);
        const auto read = taken<queues::RETURN_TQL_SELECT>(kDbms, 40);
        EXPECT_EQ(read.status, 0);
        std::vector<std::pair<int64_t, std::string>> out;
        for (const auto& node : read.res)
            for (const auto& plan : node->children) {
                std::string name;
                plan->getProperty(kPlanName).getString(name);
                // Checked for each plan found, so a plan under another name would fail here.
                EXPECT_EQ(name, "downtime");
                for (const auto& event : plan->children) {
                    int64_t end = 0;
                    event->getProperty(kEndTime).getDate(end);
                    std::string comment;
                    event->getProperty(kComment).getString(comment);
                    out.emplace_back(end, comment);
                }
            }
        return out;
    }
    int64_t rebootedAt = 0;
};

TEST_F(Reboots, WithoutSettingsOnlyTheIncidentIsRecorded) {
    start();
    reboot();
    EXPECT_TRUE(downtimes().empty());
    EXPECT_TRUE(alarmUntilMarker().empty());
    // A gone uptime check records nothing, not even the incident.
    send<queues::HOST_REBOOTED>(::dbms::Host_Rebooted_Data{kNode, kUnknown, {}, {}});
    // A later result serves as the marker: were the incident recorded, the next record would have
    // handle 800.
    send<queues::DATA_REMCHECK>(::dbms::Data_RemCheck_Data{kNetCheck, services::remcheck_stat{}});
    EXPECT_EQ(tsdbPut().handle, 500u);
}

TEST_F(Reboots, PutTheHostIntoAnAutomaticDowntimeAndResetItsScores) {
    uptime.downtimeSet = true;
    // In minutes: 15 becomes an end 900 seconds after the incident.
    uptime.downtime = 15;
    uptime.resetScores = true;
    start();
    reboot();
    const int64_t first = rebootedAt;
    EXPECT_EQ(downtimes(), (std::vector<std::pair<int64_t, std::string>>{
                               {first + 900, "Automatic downtime because of O/S reboot"}}));
    EXPECT_EQ(alarmUntilMarker(),
              std::vector<std::string>{"RESET_SCORE 1.10 Because of O/S reboot recursive"});
    // Again: the one plan and its one event, lengthened only.
    reboot();
    const auto again = downtimes();
    ASSERT_EQ(again.size(), 1u);
    // The end now counts from the second reboot, and the size of 1 above shows that the same event
    // was moved rather than a second one added.
    EXPECT_EQ(again[0].first, rebootedAt + 900);
    EXPECT_FALSE(d.hasLog("Error creating Plan object: "));
}

// --- score relays ---

TEST_F(IntakeMessages, ScoreStatusesNeedAScoreChild) {
    start();
    // A user has none; the node and its checks have theirs.
    send<queues::SET_STATUS>(alarms::Set_Status_Data{kUser, 2, 10, 0});
    EXPECT_TRUE(d.waitLog("Warning: Object 1.20 of class User had no ScoreInfo child"));
    for (const tql::id_t& id : {kNode, kNetCheck, kAgentCheck, kUnknown})
        send<queues::SET_STATUS>(alarms::Set_Status_Data{id, 2, 10, 0});
    // The marker also makes sure that the four messages before it have been handled, without which
    // looking for a missing log line would prove nothing.
    EXPECT_TRUE(alarmUntilMarker().empty());
    EXPECT_FALSE(d.hasLog("Warning: Object 1.1"));
}

TEST_F(IntakeMessages, FireFlagsAreClearedOneByOne) {
    start();
    // The second is unknown, the node has no fire flag; the agent action
    // after them is cleared all the same.
    send<queues::CLEAR_FIRE_FLAG>(queues::id_list{kUnknown, kNode, kActionCheck});
    EXPECT_TRUE(
        d.waitLog("When clearing action flag got: Attempted update of unknown property \"fire\""));
    ::dbms::Tql_Select_Data r;
    r.root_ids = {kActionCheck};
    r.pattern = Step(classid::Check).want(kFire).take();
    send<queues::TQL_SELECT>(std::move(r), 41);
    const auto read = taken<queues::RETURN_TQL_SELECT>(kDbms, 41);
    ASSERT_EQ(read.res.size(), 1u);
    // Starts as true, so a read that sets nothing fails the test.
    bool fire = true;
    read.res[0]->getProperty(kFire).getBoolean(fire);
    EXPECT_FALSE(fire);
}

// --- the fired actions of a node, asked with every check-in ---

class FiredActions : public IntakeMessages {
  protected:
    struct NodeCase {
        const char* label;
        tql::id_t node;
        // The checks the answer names, in order; none: no result at all.
        std::vector<tql::id_t> fired;
    };
    static constexpr uint32_t kSiblingName = 52;

    // Runs before the test body, so more is in place when the body calls start. Three small trees
    // are made besides the bare node: kFiring with a fired and an idle action, kQuiet with an idle
    // one, and kOtherGroup with a fired action in a group that is not an action group.
    void SetUp() override {
        more = [](OpenedDatabase& db) {
            // The agent id serves as name and as property; the select in ask filters on the
            // property.
            auto group = [&](tql::id_t id, tql::id_t node, const char* agentId) {
                Values values;
                values.push_back(text(kAgentId, agentId));
                db.storeObject(at(id), at(node), kAgentGroupType, agentId, borrowed(values));
            };
            auto action = [&](tql::id_t id, tql::id_t groupId, const char* agentId, bool fire) {
                db.storeObject(at(id), at(groupId), kAgentCheckType, agentId,
                               borrowed(agentCheckValues({.agentId = agentId,
                                                          .checkType = kAgentAction,
                                                          .label = agentId,
                                                          .fire = fire})));
            };
            // kBare gets no group further down, which gives a node without any checks.
            for (tql::id_t node : {kFiring, kQuiet, kOtherGroup, kBare})
                db.storeObject(at(node), {0, 1}, kNodeType, tql::id_t::toString(node));
            group(kFiringGroup, kFiring, "action");
            action(kFiredCheck, kFiringGroup, "restart", true);
            action(kIdleCheck, kFiringGroup, "stop", false);
            group(kQuietGroup, kQuiet, "action");
            action(kQuietCheck, kQuietGroup, "restart", false);
            group(kSystemGroup, kOtherGroup, "system");
            action(kSystemCheck, kSystemGroup, "restart", true);
        };
    }

    // The front end's select of a node's fired actions.
    ::dbms::Return_Tql_Select_Data ask(const tql::id_t& node, int32_t serial) {
        auto equals = [](tql::property_ptr v) {
            return tql::condition_t{std::move(v), tql::REL_EQ};
        };
        ::dbms::Tql_Select_Data r;
        r.root_ids = {node};
        r.min_eval_interval = 15;
        // Four levels: the node, the check group named agentchecks, the groups whose agent id is
        // action, and the checks with the fire flag set. SetUp stores no object for the second
        // level, as its groups hang directly from their nodes; the pattern must still name it.
        r.pattern =
            Step(classid::Node)
                .next(
                    Step(classid::CheckGroup)
                        .where(equals(tql::property_string_t::create(kSiblingName, "agentchecks")))
                        .next(Step(classid::CheckGroup)
                                  .want(kAgentId)
                                  .where(equals(tql::property_string_t::create(kAgentId, "action")))
                                  .next(Step(classid::Check)
                                            .want(kAgentId)
                                            .where(equals(
                                                tql::property_boolean_t::create(kFire, true))))))
                .take();
        send<queues::TQL_SELECT>(std::move(r), serial);
        return taken<queues::RETURN_TQL_SELECT>(kDbms, serial);
    }
    // A client's update of the object, at its current version.
    void update(const tql::id_t& id, uint32_t classNumber, tql::property_vector values,
                int32_t serial) {
        ::dbms::Tql_Select_Data r;
        // The update names the version it is based on, so the object is read first. That takes two
        // serials, serial and serial + 1, which the callers leave free.
        r.root_ids = {id};
        r.pattern = Step(classNumber).take();
        send<queues::TQL_SELECT>(std::move(r), serial);
        const auto current = taken<queues::RETURN_TQL_SELECT>(kDbms, serial);
        ASSERT_EQ(current.res.size(), 1u);
        ::dbms::Tql_Update_Data u;
        u.id = id;
        u.version = current.res[0]->version;
        u.properties = std::move(values);
        send<queues::TQL_UPDATE>(std::move(u), serial + 1);
        const auto done = taken<queues::RETURN_TQL_UPDATE>(kDbms, serial + 1);
        EXPECT_EQ(done.status, 0) << testing::PrintToString(tql::messageTexts(done.details));
    }
    static std::vector<tql::id_t> firedIn(const ::dbms::Return_Tql_Select_Data& a) {
        std::vector<tql::id_t> out;
        // The nesting follows the four levels of the pattern in ask; the ids come from the
        // innermost one.
        for (const auto& node : a.res)
            for (const auto& checks : node->children)
                for (const auto& group : checks->children)
                    for (const auto& check : group->children) out.push_back(check->id);
        return out;
    }
    // Asked twice: the second answer (from what the first one learnt) is
    // the first one's, value for value, and names these checks.
    void expectAnswer(const NodeCase& c, int32_t serial) {
        SCOPED_TRACE(c.label);
        const auto first = ask(c.node, serial);
        const auto second = ask(c.node, serial + 1);
        EXPECT_EQ(first.status, 0);
        EXPECT_EQ(second.status, first.status);
        EXPECT_EQ(second.details, first.details);
        // Has to stop the check when the sizes differ, since the loop indexes both lists by the
        // first one's size.
        ASSERT_EQ(second.res.size(), first.res.size());
        // Compares the trees and not the pointers, as the two answers are separate objects.
        for (std::size_t i = 0; i < first.res.size(); ++i)
            EXPECT_TRUE(*second.res[i] == *first.res[i]);
        EXPECT_EQ(firedIn(first), c.fired);
        // A node without a fired action gives no result at all, not a node with empty children.
        EXPECT_EQ(first.res.empty(), c.fired.empty());
    }

    // Static, so that the lambda in SetUp can use them without capturing the fixture.
    static inline const tql::id_t kFiring{1, 30}, kFiringGroup{1, 31}, kFiredCheck{1, 32},
        kIdleCheck{1, 33};
    static inline const tql::id_t kQuiet{1, 40}, kQuietGroup{1, 41}, kQuietCheck{1, 42};
    static inline const tql::id_t kOtherGroup{1, 50}, kSystemGroup{1, 51}, kSystemCheck{1, 52};
    static inline const tql::id_t kBare{1, 60};
};

TEST_F(FiredActions, TheAnswerIsTheEvaluationsAndFollowsTheFireFlags) {
    start();
    const NodeCase cases[] = {{"a fired and an idle action", kFiring, {kFiredCheck}},
                              {"no action fired", kQuiet, {}},
                              {"a fired check outside the action groups", kOtherGroup, {}},
                              {"a node without checks", kBare, {}},
                              {"no such node", kUnknown, {}}};
    int32_t serial = 100;
    for (const NodeCase& c : cases) {
        expectAnswer(c, serial);
        serial += 2;
    }
    // An action fires on the quiet node, then its flag is cleared.
    tql::property_vector fire;
    tql::addBooleanProperty(fire, kFire, true);
    // This update must undo what was learnt about kQuiet, which was asked twice above and answered
    // with nothing.
    update(kQuietCheck, classid::Check, std::move(fire), 200);
    expectAnswer({"the quiet node's action fired", kQuiet, {kQuietCheck}}, 202);
    // The clearing brings no answer to wait for; the select that follows relies on being handled
    // after it.
    send<queues::CLEAR_FIRE_FLAG>(queues::id_list{kQuietCheck, kFiredCheck});
    expectAnswer({"the quiet node's flag cleared", kQuiet, {}}, 204);
    expectAnswer({"the firing node's flag cleared", kFiring, {}}, 206);
    // A change of a check that leaves its flag alone, and an action that
    // fires on another node, leave the quiet node with no fired action.
    tql::property_vector relabelled;
    tql::appendStringProperty(relabelled, kLabel, "restart now");
    update(kQuietCheck, classid::Check, std::move(relabelled), 220);
    expectAnswer({"a check relabelled", kQuiet, {}}, 222);
    tql::property_vector idleFires;
    tql::addBooleanProperty(idleFires, kFire, true);
    update(kIdleCheck, classid::Check, std::move(idleFires), 224);
    expectAnswer({"another node's action fired", kQuiet, {}}, 226);
    // Answers 1.33 alone, because the flag of 1.32 was cleared earlier.
    expectAnswer({"the firing node's other action fired", kFiring, {kIdleCheck}}, 228);
    // Not the check changes but its group: it becomes an action group, and
    // the fired check in it counts.
    tql::property_vector renamed;
    tql::appendStringProperty(renamed, kAgentId, "action");
    // No check is touched by this update, so whatever is remembered for the node must also depend
    // on its groups. The check 1.52 had its flag set from the start.
    update(kSystemGroup, classid::CheckGroup, std::move(renamed), 210);
    expectAnswer({"its group became an action group", kOtherGroup, {kSystemCheck}}, 212);
}

TEST_F(IntakeMessages, AcknowledgementsAndResetsAreRelayed) {
    start();
    // An acknowledgement of an unknown object is refused and not relayed, unlike a score reset,
    // which goes out even for the marker's unknown id.
    send<queues::USER_ACKNOWLEDGE_ALERT>(
        ::dbms::User_Acknowledge_Alert_Data{kUser, "seen", kUnknown, {}}, 11);
    const auto refused = taken<queues::RETURN_TQL_UPDATE>(kDbms, 11);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(tql::versionEqual(refused.new_version, tql::version_t{}));
    EXPECT_EQ(tql::messageTexts(refused.details), std::vector<std::string>{"Id 1.99 not found"});
    EXPECT_TRUE(alarmUntilMarker().empty());

    ::dbms::Tql_Select_Data r;
    r.root_ids = {kNetCheck};
    r.pattern = Step(classid::Check).take();
    send<queues::TQL_SELECT>(std::move(r), 42);
    const auto current = taken<queues::RETURN_TQL_SELECT>(kDbms, 42);
    ASSERT_EQ(current.res.size(), 1u);
    // The acknowledgement carries the object's version, which is why the check was read first; its
    // answer must bring a version that is not empty. The reset below goes out with an empty
    // version and is accepted.
    send<queues::USER_ACKNOWLEDGE_ALERT>(
        ::dbms::User_Acknowledge_Alert_Data{kUser, "seen", kNetCheck, current.res[0]->version}, 12);
    const auto done = taken<queues::RETURN_TQL_UPDATE>(kDbms, 12);
    EXPECT_EQ(done.status, 0) << testing::PrintToString(tql::messageTexts(done.details));
    EXPECT_FALSE(tql::versionEqual(done.new_version, tql::version_t{}));
    send<queues::USER_RESET_SCORE>(::dbms::User_Reset_Score_Data{kUser, "again", kNode, {}, true},
                                   13);
    const auto reset = taken<queues::RETURN_TQL_UPDATE>(kDbms, 13);
    EXPECT_EQ(reset.status, 0);
    EXPECT_EQ(alarmUntilMarker(), (std::vector<std::string>{"ACKNOWLEDGE_ALERT 1.11 seen",
                                                            "RESET_SCORE 1.10 again recursive"}));
}

// --- audit lines ---

TEST_F(IntakeMessages, AuditLinesGoToTheLogOfTheirObject) {
    start();
    ::dbms::Audit_Event_Data a;
    a.user = kUser;
    a.comment = "maintenance";
    // Three objects but two lines: the unknown one leaves no record and does not keep the others
    // from theirs.
    a.objects = {kUnknown, kNetCheck, kActionCheck};
    // Operation 2 reads deleting for the network check and executing for the agent action, so the
    // wording depends on the object as well as on the number. Result 1 reads access denied.
    a.operation = 2;
    a.result = 1;
    send<queues::AUDIT_EVENT>(a);
    for (const char* line :
         {"alice tried deleting gateway [ICMP], access denied\nmaintenance",
          "alice tried executing Restart (system for restart), access denied\nmaintenance"}) {
        // The lines come in the order of the object list, and both go to series 800, that of the
        // node above the checks.
        const auto put = tsdbPut();
        EXPECT_EQ(put.handle, 800u);
        EXPECT_EQ(put.data_type, 4);
        ASSERT_EQ(put.data.size(), 1u);
        const auto& i = static_cast<const tsdb::data_interval_incident_t&>(*put.data[0]);
        // Severity 1, where a reboot is recorded with 4.
        EXPECT_EQ(i.sev, 1u);
        EXPECT_EQ(i.msg, line);
    }
}

}  // namespace
}  // namespace dbmstest
