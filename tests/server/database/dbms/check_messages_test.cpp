// Check states and series of stored checks, message by message: the server
// with a node and its checks of the server's own classes beside the fake
// time-series server and the fake alarm process, which shows every
// IMMEDIATE_STATE the server sends.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/database/mdb/object.h"
#include "tests/server/database/dbms/check_records.h"
#include "tests/server/database/dbms/dbms_harness.h"

namespace dbmstest {
namespace {

const tql::id_t kNode{1, 10};
const tql::id_t kIncidentCheck{1, 11};  // an agent's log check, series 500
const tql::id_t kAgentCheck{1, 12};     // an agent's measurement, no series yet
const tql::id_t kSnmpCheck{1, 13};      // series 600
const tql::id_t kExport{1, 14};         // a domain export, series 700
const tql::id_t kAgentGroup{1, 17};
const tql::id_t kSnmpGroup{1, 18};

std::unique_ptr<tsdb::data_interval_t> incident(uint32_t sev) {
    auto i = std::make_unique<tsdb::data_interval_incident_t>();
    i->sev = sev;
    i->msg = "link down";
    i->itime = 100;
    return i;
}

std::unique_ptr<tsdb::data_interval_t> measurement(float value) {
    auto i = std::make_unique<tsdb::data_interval_continuous_t>();
    i->start = i->end = 100;
    i->min = i->avg = i->max = value;
    i->ngood = 1;
    return i;
}

class DbmsCheckMessages : public ::testing::Test {
  protected:
    void SetUp() override {
        createEmptyDatabase(d.dbPath());
        {
            OpenedDatabase db(d.dbPath());
            Values node;
            node.push_back(series(kTsdbIncident, 800));
            db.storeObject(at(kNode), {0, 1}, kNodeType, "node", borrowed(node));
            Values group;
            group.push_back(text(kAgentId, "system"));
            db.storeObject(at(kAgentGroup), at(kNode), kAgentGroupType, "system", borrowed(group));
            db.storeObject(at(kIncidentCheck), at(kAgentGroup), kAgentCheckType, "syslog",
                           borrowed(agentCheckValues(
                               {.agentId = "syslog", .checkType = kAgentLog, .handle = 500})));
            db.storeObject(at(kAgentCheck), at(kAgentGroup), kAgentCheckType, "disk",
                           borrowed(agentCheckValues({.agentId = "disk"})));
            db.storeObject(at(kSnmpGroup), at(kNode), kSnmpGroupType, "");
            Values snmp;
            snmp.push_back(unsignedValue(kFrequency, 60));
            snmp.push_back(series(kTsdbIndex, 600));
            db.storeObject(at(kSnmpCheck), at(kSnmpGroup), kSnmpCheckType, "", borrowed(snmp));
            Values exported;
            exported.push_back(series(kTsdbIndex, 700));
            // gid, the export's key
            exported.push_back(
                std::make_unique<mdb::PropertySomething32<unsigned int, 1>>(3400, 0x0a000001));
            db.storeObject(at(kExport), {0, 1}, 65, "export", borrowed(exported));
        }
        d.config.log_mask = 0x4000;
        d.config.dbms_event_tracefile = d.path("events.trace");
        d.startAlarm();
        d.start();
        ASSERT_TRUE(d.waitInitialized()) << d.stderrText();
    }
    void TearDown() override {
        if (!stopped) {
            EXPECT_EQ(d.stop(), 0) << d.stderrText();
        }
    }

    // The states the alarm process was told of, up to and including the
    // next one of last (sent by the test as a marker).
    std::vector<std::pair<tql::id_t, int32_t>> statesUntil(const tql::id_t& last) {
        std::vector<std::pair<tql::id_t, int32_t>> out;
        for (;;) {
            auto e = d.take(kAlarm, queues::IMMEDIATE_STATE);
            if (!e) {
                ADD_FAILURE() << "no IMMEDIATE_STATE";
                return out;
            }
            const auto& p = static_cast<queues::event_of<queues::IMMEDIATE_STATE>&>(*e).payload;
            out.emplace_back(p.id, p.state);
            if (p.id == last) return out;
        }
    }
    void putState(const tql::id_t& id, int32_t state) {
        d.send(queues::event_of<queues::PUT_CHECK_STATE>(kDbms, 0,
                                                         ::dbms::Put_Check_State_Data{id, state}));
    }
    queues::event_of<queues::PUT_DATA>::payload_type tsdbPut() {
        auto e = d.take(kTsdb, queues::PUT_DATA);
        if (!e) {
            ADD_FAILURE() << "no PUT_DATA";
            return {};
        }
        return std::move(static_cast<queues::event_of<queues::PUT_DATA>&>(*e).payload);
    }
    ::dbms::Return_TSDB_Put_Data_Data putData(const tql::id_t& id, int32_t serial, size_t n) {
        queues::event_of<queues::TSDB_PUT_DATA> put(kDbms, serial);
        put.payload.id = id;
        put.payload.index_property = kTsdbIndex;
        put.payload.data_type = 5;
        for (size_t i = 0; i < n; ++i) put.payload.data.emplace_back(measurement(float(i)));
        d.send(put);
        return d.reply<queues::RETURN_TSDB_PUT_DATA>(serial);
    }
    ::dbms::Return_TSDB_Get_Data_Data getData(const tql::id_t& id, int32_t serial) {
        queues::event_of<queues::TSDB_GET_DATA> get(kDbms, serial);
        get.payload.id = id;
        get.payload.index_property = kTsdbIndex;
        d.send(get);
        return d.reply<queues::RETURN_TSDB_GET_DATA>(serial);
    }

    FakeDaemon d;
    bool stopped = false;
};

using States = std::vector<std::pair<tql::id_t, int32_t>>;

TEST_F(DbmsCheckMessages, OnlyChangesOfAStateReachTheAlarmProcess) {
    putState(kIncidentCheck, 1);  // a new record is unknown already
    putState(kIncidentCheck, 0);
    putState(kIncidentCheck, 0);
    putState(kNode, 3);
    EXPECT_EQ(statesUntil(kNode), (States{{kIncidentCheck, 0}, {kNode, 3}}));
    // A domain export owns its record; two equal states append two
    // records and notify once.
    for (int32_t state : {5, 5, -1}) {
        d.send(queues::event_of<queues::DATA_DOMAINEXPORT_STATE>(
            kDbms, 0, ::dbms::Data_DomainExport_State_Data{kExport, state}));
        const auto record = tsdbPut();
        EXPECT_EQ(record.handle, 700u);
        EXPECT_EQ(record.operation, 2);
        EXPECT_EQ(record.data_type, 3);
        ASSERT_EQ(record.data.size(), 1u);
        const auto& e = static_cast<const tsdb::data_interval_enum_t&>(*record.data[0]);
        EXPECT_EQ(e.mask, state == 5 ? 32u : 0x80000000u);
        EXPECT_EQ(e.ngood, 1u);
    }
    putState(kSnmpCheck, 2);
    EXPECT_EQ(statesUntil(kSnmpCheck), (States{{kExport, 0}, {kExport, 1}, {kSnmpCheck, 2}}));
}

TEST_F(DbmsCheckMessages, AnIncidentRaisesTheStateOfAnIncidentCheckForOneStep) {
    queues::event_of<queues::TSDB_APPEND_DATA> append(kDbms, 31);
    append.payload.id = kIncidentCheck;
    append.payload.index_property = kTsdbIndex;
    append.payload.data_type = 4;
    append.payload.data.emplace_back(incident(2));
    append.payload.new_state = 0;
    d.send(append);
    EXPECT_EQ(d.reply<queues::RETURN_TSDB_APPEND_DATA>(31).status, 0);
    const auto record = tsdbPut();
    EXPECT_EQ(record.handle, 500u);
    EXPECT_EQ(record.operation, 2);
    ASSERT_EQ(record.data.size(), 1u);
    EXPECT_EQ(record.data[0]->kind(), 1);
    putState(kNode, 0);
    EXPECT_EQ(statesUntil(kNode), (States{{kIncidentCheck, 2}, {kIncidentCheck, 0}, {kNode, 0}}));

    // No records: the state and the result are set all the same.
    queues::event_of<queues::TSDB_APPEND_DATA> empty(kDbms, 32);
    empty.payload.id = kSnmpCheck;
    empty.payload.index_property = kTsdbIndex;
    empty.payload.new_state = 3;
    empty.payload.encoded_result = "S:0:1.500000:4:100";
    d.send(empty);
    EXPECT_EQ(d.reply<queues::RETURN_TSDB_APPEND_DATA>(32).status, 0);
    // One record with a state, for a check.
    queues::event_of<queues::TSDB_APPEND_DATA_RECORD> one(kDbms, 33);
    one.payload.id = kSnmpCheck;
    one.payload.index_property = kTsdbIndex;
    one.payload.data_type = 2;
    one.payload.data = measurement(7);
    one.payload.new_state = 2;
    d.send(one);
    EXPECT_EQ(d.reply<queues::RETURN_TSDB_APPEND_DATA_RECORD>(33).status, 0);
    EXPECT_EQ(tsdbPut().handle, 600u);
    EXPECT_EQ(statesUntil(kSnmpCheck), (States{{kSnmpCheck, 3}}));
    EXPECT_EQ(statesUntil(kSnmpCheck), (States{{kSnmpCheck, 2}}));
}

TEST_F(DbmsCheckMessages, ReadsAnswerWhatTheSeriesHolds) {
    // The agent check has no series yet.
    const auto unset = getData(kAgentCheck, 41);
    EXPECT_EQ(unset.status, 7);
    EXPECT_EQ(unset.data_type, -1);
    EXPECT_EQ(tql::messageTexts(unset.details),
              std::vector<std::string>{"Request of null tsdb property tsdbIndex"});
    queues::event_of<queues::TSDB_GET_LATEST_DATA_RECORD> latest(kDbms, 42);
    latest.payload.id = kIncidentCheck;
    latest.payload.index_property = kTsdbIndex;
    d.send(latest);
    const auto empty = d.reply<queues::RETURN_TSDB_GET_LATEST_DATA_RECORD>(42);
    EXPECT_EQ(empty.status, 2);
    EXPECT_EQ(empty.data_type, 4);
    EXPECT_FALSE(empty.data);
    const auto asked = d.take(kTsdb, queues::GET_DATA);
    ASSERT_TRUE(asked);
    const auto& g = static_cast<queues::event_of<queues::GET_DATA>&>(*asked).payload;
    EXPECT_EQ(g.handle, 500u);
    EXPECT_TRUE(g.raw);
    EXPECT_EQ(g.count, 1);
    // A failing time-series server fails the read.
    d.tsdbMode("fail disk gone");
    const auto failed = getData(kIncidentCheck, 43);
    EXPECT_EQ(failed.status, 14);
    EXPECT_EQ(tql::messageTexts(failed.details), std::vector<std::string>{"disk gone"});
}

TEST_F(DbmsCheckMessages, PuttingDataReplacesTheSeries) {
    const auto first = putData(kAgentCheck, 51, 2);
    EXPECT_EQ(first.status, 0);
    EXPECT_TRUE(first.details.empty());
    const auto allocated = tsdbPut();
    EXPECT_EQ(allocated.operation, 4);
    EXPECT_EQ(allocated.handle, kNoSeries);
    EXPECT_EQ(allocated.data_type, 5);
    EXPECT_EQ(allocated.data.size(), 2u);
    EXPECT_EQ(getData(kAgentCheck, 52).data.size(), 2u);
    // The latest record is the one interval the series ends with.
    queues::event_of<queues::TSDB_GET_LATEST_DATA_RECORD> latest(kDbms, 58);
    latest.payload.id = kAgentCheck;
    latest.payload.index_property = kTsdbIndex;
    d.send(latest);
    const auto last = d.reply<queues::RETURN_TSDB_GET_LATEST_DATA_RECORD>(58);
    EXPECT_EQ(last.status, 0);
    EXPECT_EQ(last.data_type, 5);
    ASSERT_TRUE(last.data);
    EXPECT_EQ(static_cast<const tsdb::data_interval_continuous_t&>(*last.data).avg, 1.0f);

    // Again: a new series, and the old one goes once the object has it.
    EXPECT_EQ(putData(kAgentCheck, 53, 3).status, 0);
    const auto again = tsdbPut();
    EXPECT_EQ(again.operation, 4);
    EXPECT_NE(again.handle, kNoSeries);
    const auto deleted = d.take(kTsdb, queues::DELETE_TIMESERIES);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(static_cast<queues::event_of<queues::DELETE_TIMESERIES>&>(*deleted).payload,
              again.handle);
    EXPECT_EQ(getData(kAgentCheck, 54).data.size(), 3u);

    // A refused allocation fails the request; the object keeps its series.
    d.tsdbMode("fail no room");
    const auto refused = putData(kAgentCheck, 55, 1);
    EXPECT_EQ(refused.status, 14);
    EXPECT_EQ(tql::messageTexts(refused.details),
              std::vector<std::string>{"Error allocating time series: no room"});
    // A write that fails after its allocation is only logged.
    d.tsdbMode("failwrites bad block");
    EXPECT_EQ(putData(kSnmpCheck, 56, 1).status, 0);
    EXPECT_TRUE(d.waitLog("Error putting datatype 5 into tsdbIndex of 1.13 by main: bad block"));
    d.tsdbMode("answer");
    EXPECT_EQ(getData(kAgentCheck, 57).data.size(), 3u);
    // The trace is complete once the server has ended.
    stopped = true;
    EXPECT_EQ(d.stop(), 0);
    const std::string trace = skeleton::readFile(d.path("events.trace"));
    EXPECT_NE(trace.find(" Callback: PutDataRecord\n"), std::string::npos);
    EXPECT_NE(trace.find(" Callback: GetDataCallback\n"), std::string::npos);
}

TEST_F(DbmsCheckMessages, IncidentsGoToTheNodesLog) {
    d.send(queues::event_of<queues::PUT_INCIDENTLOG>(
        kDbms, 0, ::dbms::Put_IncidentLog_Data{100, kNode, "Host rebooted", 2}));
    const auto record = tsdbPut();
    EXPECT_EQ(record.handle, 800u);
    EXPECT_EQ(record.operation, 2);
    EXPECT_EQ(record.data_type, 4);
    ASSERT_EQ(record.data.size(), 1u);
    const auto& i = static_cast<const tsdb::data_interval_incident_t&>(*record.data[0]);
    EXPECT_EQ(i.sev, 2u);
    EXPECT_EQ(i.msg, "Host rebooted");
    EXPECT_EQ(i.itime, 100);
}

// Many writes and reads against a time-series server that answers a third
// of the reads, fails a third and holds the rest back (allocations are
// always answered): every read answered or failed comes back once at
// once, and each held one still waits in the server for its late answer,
// which then comes back once too. A held read whose reply deadline passes
// first (a slow run: the server gives the time-series server 30 s) is
// failed by that deadline instead, and its late answer is not passed on
// again. The count through the real processes is smaller than the table's
// own soak (10^6, in PendingTsdbCallbacks), to keep the run short.
TEST_F(DbmsCheckMessages, ManyWritesAndReadsAreEachAnsweredOnce) {
    constexpr int32_t kRequests = 6000;  // every tenth a write
    constexpr int32_t kWindow = 64;
    d.tsdbMode("quiet");
    d.tsdbMode("mixed");
    // What the stand-in does with each read follows from the reads' order:
    // answered, failed, held, over again.
    enum Fate { Answered, Failed, Held, Write };
    std::map<int32_t, Fate> fates;
    struct Answer {
        int count = 0;
        int32_t status = 0;
        std::vector<std::string> texts;
    };
    std::map<int32_t, Answer> answers;
    int32_t puts = 0, gets = 0, owed = 0, answeredOwed = 0;
    const auto collect = [&] {
        for (const auto& e : d.received) {
            if (e->dest != kDbms) continue;
            Answer* a = nullptr;
            if (e->type == queues::RETURN_TSDB_PUT_DATA) {
                a = &answers[e->inresponse];
                a->status =
                    static_cast<queues::event_of<queues::RETURN_TSDB_PUT_DATA>&>(*e).payload.status;
            } else if (e->type == queues::RETURN_TSDB_GET_DATA) {
                const auto& p =
                    static_cast<queues::event_of<queues::RETURN_TSDB_GET_DATA>&>(*e).payload;
                a = &answers[e->inresponse];
                a->status = p.status;
                a->texts = tql::messageTexts(p.details);
            }
            if (a == nullptr) continue;
            if (++a->count == 1 && fates[e->inresponse] != Held) ++answeredOwed;
        }
        std::erase_if(d.received, [](const auto& e) { return e->dest == kDbms; });
        d.recorded.clear();
    };
    for (int32_t serial = 1; serial <= kRequests; ++serial) {
        ASSERT_TRUE(d.runUntil([&] {
            collect();
            return owed - answeredOwed < kWindow;
        })) << serial;
        if (serial % 10 == 0) {
            queues::event_of<queues::TSDB_PUT_DATA> put(kDbms, serial);
            put.payload.id = kAgentCheck;
            put.payload.index_property = kTsdbIndex;
            put.payload.data_type = 5;
            put.payload.data.emplace_back(measurement(float(serial)));
            d.send(put);
            fates[serial] = Write;
            ++puts;
        } else {
            queues::event_of<queues::TSDB_GET_DATA> get(kDbms, serial);
            get.payload.id = kIncidentCheck;
            get.payload.index_property = kTsdbIndex;
            d.send(get);
            fates[serial] = Fate(gets % 3);
            ++gets;
        }
        if (fates[serial] != Held) ++owed;
    }
    ASSERT_TRUE(d.runUntil([&] {
        collect();
        return answeredOwed == owed;
    }));
    // The held reads are still awaited: their answers reach them now.
    d.tsdbMode("release");
    // Once every read has its answer, the late answers of the reads that
    // timed out have reached the server too: the stand-in answers the held
    // reads in the order it got them, and the server passes its answers on
    // in that order (unless the last ones timed out too: a run that slow
    // shows no second answer then).
    ASSERT_TRUE(d.runUntil([&] {
        collect();
        return int32_t(answers.size()) == puts + gets;
    }));
    for (const auto& [serial, fate] : fates) {
        const Answer& a = answers[serial];
        ASSERT_EQ(a.count, 1) << serial;
        switch (fate) {
            case Write:
            case Answered:
                EXPECT_EQ(a.status, 0) << serial;
                break;
            case Failed:
                EXPECT_EQ(a.status, 14) << serial;
                EXPECT_EQ(a.texts, std::vector<std::string>{"mixed failure"}) << serial;
                break;
            case Held:
                // Its late answer, or its deadline's failure.
                if (a.status != 0) {
                    EXPECT_EQ(a.texts,
                              std::vector<std::string>{"Timeout waiting for RETURN_GET_DATA"})
                        << serial;
                }
                break;
        }
    }
}

}  // namespace
}  // namespace dbmstest
