// kelvun-alarm as sibling 5 beside the real kelvun-dbms, with a stand-in
// on the alert process's queue 6 that hands the test every status change:
// states stored at the database become statuses stored back there, lines
// in the node's incident log and status changes for the alert process.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "tests/server/database/dbms/check_records.h"
#include "tests/server/database/dbms/dbms_harness.h"

namespace {

using dbmstest::at;
using dbmstest::borrowed;
using dbmstest::kAlarm;
using dbmstest::kAlert;
using dbmstest::kDbms;
using dbmstest::kTsdb;
using dbmstest::Values;

const tql::id_t kRoot{0, 1};
const tql::id_t kNode{1, 10};
const tql::id_t kAgentGroup{1, 17};
const tql::id_t kDisk{1, 12};
const tql::id_t kUser{1, 20};
constexpr uint32_t kCheckinFrequency = 200;
constexpr uint32_t kStatus = 800;
constexpr uint32_t kName = 51;
constexpr uint32_t kEndTime = 336;
constexpr uint32_t kActive = 502;
// The node type of a domain.
constexpr int32_t kDomainType = 1;

struct Change {
    tql::id_t object;
    int32_t from, to;
    tql::id_t user;
    std::string comment;
};

class AlarmWithDatabase : public ::testing::Test {
  protected:
    void SetUp() override {
        dbmstest::createEmptyDatabase(d.dbPath());
        {
            dbmstest::OpenedDatabase db(d.dbPath());
            // Records written here carry no place in the list of active
            // objects that kelvun-dbms keeps in them (the mark 65), and its
            // queries for active objects walk that list only: the root's
            // mark stored as null has the server build the list from the
            // records at its start, as it does for a damaged list.
            const mdb::PropertyMarkIndex activeMark(65);
            db.storeObject(at(kRoot), {}, kDomainType, "Root domain", {}, {&activeMark});
            Values node;
            node.push_back(dbmstest::series(dbmstest::kTsdbIncident, 800));
            node.push_back(dbmstest::unsignedValue(kCheckinFrequency, 2));
            db.storeObject(at(kNode), {0, 1}, dbmstest::kNodeType, "node", borrowed(node));
            Values group;
            group.push_back(dbmstest::text(dbmstest::kAgentId, "system"));
            db.storeObject(at(kAgentGroup), at(kNode), dbmstest::kAgentGroupType, "system",
                           borrowed(group));
            Values disk = dbmstest::agentCheckValues({.agentId = "disk"});
            // Agent checks start inactive; the alarm keeps only active ones.
            disk.push_back(std::make_unique<mdb::PropertyBool>(kActive, true));
            db.storeObject(at(kDisk), at(kAgentGroup), dbmstest::kAgentCheckType, "disk",
                           borrowed(disk));
        }
        if (getenv("ALARM_DEBUG")) d.config.log_mask = 32;
        d.start();
        ASSERT_TRUE(d.waitInitialized()) << d.stderrText();
        d.startAlert();
        d.alarmProgram = "kelvun-alarm";
        d.startAlarm();
        ASSERT_FALSE(d.children[kAlarm].ended) << d.stderrText(kAlarm);
    }
    void TearDown() override {
        if (!d.children[kAlarm].ended) {
            d.send(queues::event_of<queues::SYS_EXIT>(kAlarm, 0));
            EXPECT_EQ(d.exitCode(kAlarm), 0) << d.stderrText(kAlarm);
        }
        d.command(kAlert, "close");
        EXPECT_EQ(d.stop(), 0) << d.stderrText();
    }

    // The next status change the alert process got for the object.
    Change nextChange(const tql::id_t& object) {
        for (;;) {
            auto e = d.take(kAlert, queues::OBJECT_STATUS_CHANGE);
            if (!e) {
                ADD_FAILURE() << "no status change for " << tql::id_t::toString(object);
                return {};
            }
            const auto& p =
                static_cast<queues::event_of<queues::OBJECT_STATUS_CHANGE>&>(*e).payload;
            if (p.object == object)
                return {p.object, p.old_status, p.new_status, p.user, p.comment};
        }
    }
    // The next line written to the node's incident log.
    std::string nextIncident(int32_t& level) {
        for (;;) {
            auto e = d.take(kTsdb, queues::PUT_DATA);
            if (!e) {
                ADD_FAILURE() << "no incident line";
                return "";
            }
            const auto& p = static_cast<queues::event_of<queues::PUT_DATA>&>(*e).payload;
            if (p.handle != 800 || p.data.size() != 1) continue;
            const auto& i = static_cast<const tsdb::data_interval_incident_t&>(*p.data[0]);
            level = static_cast<int32_t>(i.sev);
            return i.msg;
        }
    }
    // The status the database holds for the object.
    int32_t storedStatus(const tql::id_t& id) {
        dbms::Tql_Select_Data s;
        s.root_ids = {id};
        auto any = tql::select_node_t::create(classid::Dot, 4);
        any->addNext(tql::select_node_t::createWithProperties(classid::ScoreInfo, {kStatus}, 0));
        s.pattern = deep_ptr<tql::select_node_t>(std::move(any));
        auto got = d.request<queues::RETURN_TQL_SELECT, queues::TQL_SELECT>(++serial, std::move(s));
        if (got.status != 0 || got.res.size() != 1) return -1;
        for (const auto& c : got.res[0]->children)
            if (c->class_ == classid::ScoreInfo)
                if (const tql::property_t* p = c->findProperty(kStatus); p && !p->is_null)
                    return static_cast<int32_t>(static_cast<const tql::property_enum_t&>(*p).value);
        return -1;
    }
    // Asks again until the answer holds: each question is a round trip to
    // the server, which meanwhile takes what the alarm sent it.
    static bool poll(const std::function<bool()>& holds) {
        const utime deadline = utime_add(utime_now(), utime(30, 0));
        while (!utime_after(deadline, utime_now()))
            if (holds()) return true;
        return false;
    }
    bool waitStoredStatus(const tql::id_t& id, int32_t status) {
        return poll([&] { return storedStatus(id) == status; });
    }
    void putState(const tql::id_t& id, int32_t state) {
        d.send(queues::event_of<queues::PUT_CHECK_STATE>(kDbms, 0,
                                                         dbms::Put_Check_State_Data{id, state}));
    }
    tql::id_t create(const tql::id_t& parent, uint32_t classId, tql::property_vector props) {
        dbms::Tql_Create_Data c;
        c.parent_id = parent;
        c.class_ = classId;
        c.properties = std::move(props);
        auto made =
            d.request<queues::RETURN_TQL_CREATE, queues::TQL_CREATE>(++serial, std::move(c));
        EXPECT_EQ(made.status, 0) << testing::PrintToString(tql::messageTexts(made.details));
        return made.new_id;
    }

    dbmstest::FakeDaemon d;
    int32_t serial = 100;
};

TEST_F(AlarmWithDatabase, StatesBecomeStatusesIncidentLinesAndChanges) {
    // Every first status goes out as a change from nothing: a node that
    // checks in is Uninitialized until its first state.
    Change first = nextChange(kNode);
    EXPECT_EQ(first.from, 0);
    EXPECT_EQ(first.to, 10);

    putState(kNode, 3);
    Change alert = nextChange(kNode);
    EXPECT_EQ(alert.from, 10);
    EXPECT_EQ(alert.to, 13);
    int32_t level = 0;
    EXPECT_EQ(nextIncident(level), "Checkin Reached ALERT level");
    EXPECT_EQ(level, 4);
    EXPECT_TRUE(waitStoredStatus(kNode, 13));

    // An acknowledgement forgets the alert; its user and comment travel
    // with that change only.
    queues::event_of<queues::ACKNOWLEDGE_ALERT> ack(kAlarm, 0);
    ack.payload.user = kUser;
    ack.payload.comment = "on it";
    ack.payload.object = kNode;
    d.send(ack);
    Change acked = nextChange(kNode);
    EXPECT_EQ(acked.from, 13);
    EXPECT_EQ(acked.to, 1);
    EXPECT_EQ(acked.user, kUser);
    EXPECT_EQ(acked.comment, "on it");
    EXPECT_EQ(nextIncident(level), "Checkin Left alert level");
    EXPECT_EQ(level, 1);
    EXPECT_TRUE(waitStoredStatus(kNode, 1));
    putState(kNode, 2);
    Change warn = nextChange(kNode);
    EXPECT_EQ(warn.to, 12);
    EXPECT_EQ(warn.user, tql::id_t());
    EXPECT_EQ(warn.comment, "");
}

// The agent check stored in the database file before the start is one of
// the alarm's checks: it gets its first status, "depends on unknown" while
// its node has not checked in, and that status is stored back at the
// database.
TEST_F(AlarmWithDatabase, AnAgentCheckStoredBeforeTheStartGetsItsStatus) {
    constexpr int32_t kDependUnknown = 5;
    Change first = nextChange(kDisk);
    EXPECT_EQ(first.from, 0);
    EXPECT_EQ(first.to, kDependUnknown);
    EXPECT_TRUE(waitStoredStatus(kDisk, kDependUnknown));
}

TEST_F(AlarmWithDatabase, ALateNodeIsReportedAndAnsweredWithItsAlertState) {
    EXPECT_EQ(nextChange(kNode).to, 10);
    // A check-in long ago: the deadline has passed already.
    queues::event_of<queues::CHECKIN> old(kAlarm, 0);
    old.payload.id = kNode;
    old.payload.checkin_time = std::time(nullptr) - 100;
    d.send(old);
    EXPECT_EQ(nextChange(kNode).to, 1);
    // The database answers LATE_CHECKIN with the alert state.
    EXPECT_EQ(nextChange(kNode).to, 13);
    int32_t level = 0;
    std::string line;
    while ((line = nextIncident(level)) != "Checkin Reached ALERT level" && !line.empty()) {
    }
    EXPECT_EQ(line, "Checkin Reached ALERT level");
    EXPECT_EQ(level, 4);
    EXPECT_TRUE(waitStoredStatus(kNode, 13));
}

TEST_F(AlarmWithDatabase, AnUnexpectedEventThatHasEndedIsDeleted) {
    EXPECT_EQ(nextChange(kNode).to, 10);
    tql::property_vector plan;
    plan.push_back(tql::property_string_t::create(kName, "maintenance"));
    const tql::id_t planId = create(kNode, classid::Plan, std::move(plan));
    tql::property_vector event;
    event.push_back(std::make_unique<tql::property_date_t>(kEndTime, std::time(nullptr) - 60));
    const tql::id_t eventId = create(planId, classid::UnexpectedEvent, std::move(event));
    ASSERT_FALSE(eventId.empty());
    auto exists = [&] {
        dbms::Tql_Select_Data s;
        s.root_ids = {eventId};
        s.pattern =
            deep_ptr<tql::select_node_t>(tql::select_node_t::create(classid::UnexpectedEvent, 0));
        auto got = d.request<queues::RETURN_TQL_SELECT, queues::TQL_SELECT>(++serial, std::move(s));
        return !got.res.empty();
    };
    EXPECT_TRUE(poll([&] { return !exists(); }));
}

}  // namespace
