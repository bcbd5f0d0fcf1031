// An agent's check-in end to end: the scripted agent sends its results to
// the real kelvun-socketio, whose copy of the agent checks the test's
// database fills, and the stand-ins of the database, alarm, alert and
// time-series servers receive what it hands on; the agent reads the answer
// with its flags and the actions to run.
#include "server/socketio/agent_checkin.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "io/timed_callbacks.h"
#include "server/socketio/agent_requests.h"
#include "server/socketio/frame.h"
#include "tests/server/socketio/agent_harness.h"
#include "tests/server/socketio/harness.h"
#include "tests/server/socketio/package_files.h"
#include "tests/server/socketio/program_harness.h"

namespace sockettest {
namespace {

constexpr queues::queue_t kAlarm = 5;
constexpr queues::queue_t kAlert = 6;
constexpr queues::queue_t kTimeSeries = 20;

constexpr uint32_t kAgentReconfig = 216;
constexpr uint32_t kAgentRescan = 217;
constexpr uint32_t kBuildno = 254;
constexpr uint32_t kFailedBuildno = 258;

std::unique_ptr<tql::select_result_t> object(uint32_t class_, const tql::id_t& id) {
    auto n = std::make_unique<tql::select_result_t>();
    n->class_ = class_;
    n->id = id;
    return n;
}

std::unique_ptr<tql::select_result_t> agentCheck(uint32_t n, uint32_t type, uint32_t index) {
    auto c = object(classid::Check, {1, n});
    c->properties[513] =
        tql::property_ptr(std::make_unique<tql::property_enum_t>(513, type, 0x10012));
    c->properties[2600] = tql::property_index_t::create(2600, index);
    return c;
}

std::unique_ptr<tql::select_result_t> labelled(uint32_t class_, const tql::id_t& id,
                                               const std::string& agentId) {
    auto n = object(class_, id);
    n->properties[520] = tql::property_string_t::create(520, agentId);
    return n;
}

template <typename P, typename V>
void setStatus(Station& s, uint32_t id, V value) {
    s.statusProperties[id] = P::create(id, value);
}
void setNull(Station& s, uint32_t id) {
    auto p = tql::property_uint_t::create(id, 0);
    p->is_null = true;
    s.statusProperties[id] = tql::property_ptr(std::move(p));
}

const std::vector<std::string> kAgent = {"name=host",      "domain=Top",    "id=7.42",
                                         "hasMasterKey=1", "hasHallmark=1", "hallmark=5f"};

struct Checkins : AgentAuth {
    // The database's answer to CHECKIN_COMPLETE: empty for a plain reply,
    // else the text of an exception reply.
    std::string checkinFailure;

    void arrange() override {
        keyService = false;
        db.master("777");
        db.statusHallmark("5f", utime_now().sec + 1000);
        setStatus<tql::property_boolean_t>(db, kAgentReconfig, false);
        setStatus<tql::property_boolean_t>(db, kAgentRescan, false);
        setStatus<tql::property_uint_t>(db, 250, 1u);
        setStatus<tql::property_uint_t>(db, 251, 1u);
        setStatus<tql::property_uint_t>(db, 252, 1u);
        setStatus<tql::property_uint_t>(db, kBuildno, 7u);
        setStatus<tql::property_uint_t>(db, 255, 0u);
        // Node 7.42 with checks 1.1 (integer, index 11) and 1.2 (boolean,
        // index 12); node 7.43 with check 1.3.
        auto root = object(classid::Domain, {0, 1});
        auto node = object(classid::Node, db.node);
        auto group = object(classid::CheckGroup, {22, 1});
        group->children.emplace_back(agentCheck(1, 0, 11));
        group->children.emplace_back(agentCheck(2, 3, 12));
        node->children.emplace_back(std::move(group));
        root->children.emplace_back(std::move(node));
        auto other = object(classid::Node, {7, 43});
        other->children.emplace_back(agentCheck(3, 0, 13));
        root->children.emplace_back(std::move(other));
        d.agentChecks.emplace_back(std::move(root));
        d.other = [this](const queues::event& e) -> std::unique_ptr<queues::event> {
            if (e.type != queues::CHECKIN_COMPLETE) return nullptr;
            if (!checkinFailure.empty())
                return std::make_unique<queues::exevent>(0, e.inresponse, checkinFailure);
            return std::make_unique<queues::event_of<queues::RETURN_CHECKIN_COMPLETE>>(
                0, e.inresponse, 0);
        };
        more();
    }
    virtual void more() {}

    void SetUp() override {
        AgentAuth::SetUp();
        for (queues::queue_t q : {kAlarm, kAlert, kTimeSeries}) ASSERT_TRUE(d.startStandIn(q)) << q;
        ASSERT_TRUE(d.runUntil([&] { return d.agentChecksSerial != 0; }));
    }

    std::vector<std::string> run(const std::string& requests) {
        std::vector<std::string> args = kAgent;
        args.push_back("requests=" + requests);
        ScriptedAgent agent(d, args);
        EXPECT_TRUE(agent.finish()) << d.helperErrors();
        return agent.lines();
    }
    template <queues::event_t Type>
    std::vector<typename queues::message<Type>::data> received(queues::queue_t q) const {
        std::vector<typename queues::message<Type>::data> out;
        for (const queues::event* e : d.sentTo(q, Type))
            out.push_back(FrontEndDaemon::payload<Type>(*e));
        return out;
    }
    bool logStarting(const std::string& prefix) {
        return d.runUntil([&] { return d.hasLogStartingWith(prefix); });
    }
    // The position of the first event of the type sent to the queue.
    std::size_t positionOf(queues::queue_t q, queues::event_t type) const {
        for (std::size_t i = 0; i < d.sent.size(); ++i)
            if (d.sent[i].first == q && d.sent[i].second->type == type) return i;
        return d.sent.size();
    }
};

TEST_F(Checkins, HandTheResultsOnAndCompleteTheCheckinBeforeTheAnswer) {
    const auto lines = run("checkin:1.1/100/0/i42/g>a+1.2/100/1/i1/g>b+1.9/100/0/i1/g>x");
    ASSERT_TRUE(linesStartWith(lines, {"offer 1 1", "authenticated", "checkin 1 0 0 0 "}));
    EXPECT_EQ(lines.back(), "checkin 1 0 0 0 ");
    ASSERT_TRUE(d.runUntil([&] { return !d.sentTo(kAlarm, queues::IMMEDIATE_STATES).empty(); }));

    // One PUT_DATA carries the check-in's series.
    const auto puts = received<queues::PUT_DATA>(kTimeSeries);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].operation, tsdb::PUT_AppendSeries);
    const auto& series = puts[0].series;
    ASSERT_EQ(series.size(), 2u);
    EXPECT_EQ(series[0].handle, 11u);
    EXPECT_EQ(series[0].data_type, 5);
    EXPECT_EQ(series[1].handle, 12u);
    EXPECT_EQ(series[1].data_type, 3);
    const auto states = received<queues::DATA_AGENTCHECK>(kDbms);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].data.size(), 2u);
    EXPECT_EQ(states[0].data.at({1, 1}).value, 42);
    const auto immediate = received<queues::IMMEDIATE_STATES>(kAlarm);
    ASSERT_EQ(immediate.size(), 1u);
    ASSERT_EQ(immediate[0].states.size(), 2u);
    EXPECT_EQ(immediate[0].states[1].state, 2);
    const auto complete = received<queues::CHECKIN_COMPLETE>(kDbms);
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0].node_id, db.node);
    EXPECT_NEAR(static_cast<double>(complete[0].checkin_time), static_cast<double>(utime_now().sec),
                30);
    EXPECT_LT(positionOf(kDbms, queues::DATA_AGENTCHECK),
              positionOf(kDbms, queues::CHECKIN_COMPLETE));
    EXPECT_TRUE(d.sentTo(kDbms, queues::CLEAR_FIRE_FLAG).empty());
    EXPECT_TRUE(logStarting("Top: host checked in from ["));
    EXPECT_TRUE(d.runUntil([&] { return logContains(", 2 check results (1 failed)"); }));
    EXPECT_TRUE(logContains("No check found with id 1.9; ->g->x"));
    EXPECT_FALSE(logContains(", took "));
}

// The agent is told its results were received only once the time-series
// server has answered the check-in's PUT_DATA (which carries every series
// of it), not on the database's answer alone: an agent whose values a hung or killed time-series
// server never took keeps them and sends them again. A refusal is an answer too.
TEST_F(Checkins, AreAnsweredOnlyOnceTheTimeSeriesServerHasTheirValues) {
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "taken");
        // A node's check-in line stands once a second: the second check-in
        // comes in a second of its own.
        const std::time_t last = std::time(nullptr);
        ASSERT_TRUE(d.runUntil([&] { return std::time(nullptr) != last; }));
        std::unique_ptr<queues::event> put;
        d.timeSeries = [&](const queues::event& e) -> std::unique_ptr<queues::event> {
            if (e.type == queues::PUT_DATA && e.inresponse != 0) put = e.clone();
            return nullptr;
        };
        const std::size_t putsBefore = d.sentTo(kTimeSeries, queues::PUT_DATA).size();
        const std::size_t completesBefore = d.sentTo(kDbms, queues::CHECKIN_COMPLETE).size();
        // The selects of the node's fired actions (its agent-check groups).
        const auto actionSelects = [&] {
            std::size_t n = 0;
            for (const queues::event* e : d.sentTo(kDbms, queues::TQL_SELECT)) {
                const tql::select_node_t& p = *FrontEndDaemon::payload<queues::TQL_SELECT>(*e).pattern;
                if (p.class_ == classid::Node && !p.next.empty() &&
                    p.next.front()->class_ == classid::CheckGroup)
                    ++n;
            }
            return n;
        };
        const std::size_t selectsBefore = actionSelects();
        std::vector<std::string> args = kAgent;
        args.push_back("requests=checkin:1.1/" + std::to_string(100 + refused) + "/0/i42/g>a+1.2/" +
                       std::to_string(100 + refused) + "/1/i1/g>b");
        ScriptedAgent agent(d, args);
        ASSERT_TRUE(d.runUntil([&] {
            return put != nullptr &&
                   d.sentTo(kDbms, queues::CHECKIN_COMPLETE).size() > completesBefore;
        })) << d.helperErrors();
        const auto puts = d.sentTo(kTimeSeries, queues::PUT_DATA);
        ASSERT_EQ(puts.size(), putsBefore + 1);
        EXPECT_EQ(puts.back()->inresponse, put->inresponse);
        const auto& series = FrontEndDaemon::payload<queues::PUT_DATA>(*put).series;
        ASSERT_EQ(series.size(), 2u);
        EXPECT_EQ(series.back().handle, 12u);
        // The database answered the completion at once, and the select of
        // the fired actions went with it; a request from the database after
        // that answer is answered once the front end has taken it, and the
        // check-in is still not done: no line of it, no answer.
        const auto checkinLines = [&] {
            int n = 0;
            for (const LogLine& l : d.logs)
                if (l.text.find("Top: host checked in from [") == 0) ++n;
            return n;
        };
        const int linesBefore = checkinLines();
        queues::event_of<queues::GET_METRIC> metric(0, 777000 + refused);
        metric.payload.id = {"checkin", "transact"};
        d.sendAs(kDbms, metric);
        ASSERT_TRUE(d.runUntil([&] {
            for (const auto& [to, e] : d.sent)
                if (to == kDbms && e->inresponse == metric.inresponse) return true;
            return false;
        }));
        EXPECT_EQ(actionSelects(), selectsBefore + 1);
        EXPECT_EQ(checkinLines(), linesBefore);
        EXPECT_FALSE(logContains("kelvun-tsdb refused"));
        if (refused) {
            queues::exevent refusal(0, put->inresponse, "Series 12 is not allocated");
            d.sendAs(kTsdbQueue, refusal);
        } else {
            queues::event_of<queues::RETURN_PUT_DATA_ALLOC> taken(0, put->inresponse, 12u);
            d.sendAs(kTsdbQueue, taken);
        }
        ASSERT_TRUE(agent.finish()) << d.helperErrors();
        EXPECT_EQ(agent.lines().back(), "checkin 1 0 0 0 ");
        EXPECT_EQ(checkinLines(), linesBefore + 1);
        // No second select: the answer was the one the completion brought.
        EXPECT_EQ(actionSelects(), selectsBefore + 1);
        if (refused) {
            EXPECT_TRUE(d.runUntil([&] {
                return logContains(
                    "kelvun-tsdb refused results of Top: host: Series 12 is not allocated");
            }));
        }
    }
}

TEST_F(Checkins, AnExceptionReplyToTheCompletionEndsTheConnection) {
    checkinFailure = "disk full";
    const auto lines = run("checkin:1.1/100/0/i42/g>a");
    EXPECT_TRUE(linesStartWith(lines, {"offer 1 1", "authenticated", "closed"}));
    EXPECT_TRUE(d.runUntil([&] {
        return logContains("Database returned error \"disk full\" - ditching connection");
    }));
    EXPECT_TRUE(d.sentTo(kDbms, queues::CHECKIN_ABORT).empty());
}

struct PassiveCheckins : Checkins {
    void more() override { d.config.passive = true; }
};

TEST_F(PassiveCheckins, AreAnsweredWithoutProcessingAResult) {
    const auto lines = run("checkin:1.1/100/0/i42/g>a");
    EXPECT_TRUE(linesStartWith(lines, {"offer 1 1", "authenticated", "checkin 1 0 0 0 "}));
    EXPECT_TRUE(d.runUntil([&] { return logContains(", 0 check results"); }));
    EXPECT_EQ(received<queues::CHECKIN_COMPLETE>(kDbms).size(), 1u);
    EXPECT_TRUE(d.sentTo(kDbms, queues::DATA_AGENTCHECK).empty());
    EXPECT_TRUE(d.sentTo(kAlarm, queues::IMMEDIATE_STATES).empty());
    EXPECT_TRUE(d.sentTo(kTimeSeries, queues::PUT_DATA).empty());
}

struct ActionCheckins : Checkins {
    void more() override {
        db.moreSelects = [this](const dbms::Tql_Select_Data& select,
                                dbms::Return_Tql_Select_Data& answer) {
            const tql::select_node_t& p = *select.pattern;
            if (p.class_ != classid::Node || p.next.empty() ||
                p.next.front()->class_ != classid::CheckGroup)
                return false;
            // action[inner[;flush];restart], the check first.
            auto action = labelled(classid::CheckGroup, {22, 5}, "action");
            action->children.emplace_back(labelled(classid::Check, {1, 50}, "restart"));
            auto inner = labelled(classid::CheckGroup, {22, 6}, "inner");
            inner->children.emplace_back(labelled(classid::Check, {1, 51}, "flush"));
            action->children.emplace_back(std::move(inner));
            auto checks = object(classid::CheckGroup, {22, 1});
            checks->children.emplace_back(std::move(action));
            auto node = object(classid::Node, db.node);
            node->children.emplace_back(std::move(checks));
            answer.res.emplace_back(std::move(node));
            return true;
        };
    }
};

TEST_F(ActionCheckins, AnswerWithNestedGroupsAndClearTheFiredChecksAfterwards) {
    const auto lines = run("checkin:");
    EXPECT_TRUE(linesStartWith(lines, {"offer 1 1", "authenticated", "checkin 1 0 0 0 "}));
    EXPECT_EQ(lines.back(), "checkin 1 0 0 0 action[inner[;flush];restart]");
    ASSERT_TRUE(d.runUntil([&] { return !d.sentTo(kDbms, queues::CLEAR_FIRE_FLAG).empty(); }));
    EXPECT_EQ(received<queues::CLEAR_FIRE_FLAG>(kDbms).front(),
              (queues::id_list{{1, 50}, {1, 51}}));
    const auto& selects = d.sentTo(kDbms, queues::TQL_SELECT);
    const auto& select = FrontEndDaemon::payload<queues::TQL_SELECT>(*selects.back());
    EXPECT_EQ(select.root_ids, (queues::id_list{db.node}));
    EXPECT_EQ(select.flags, 0);
}

// The answer's flags and the upgrade notice for one state of the node's
// agent status.
struct AnswerCase {
    const char* label;
    std::function<void(Station&)> arrange;
    std::string results;
    std::string answer;
    // The notice's subject; empty when none is sent.
    std::string notice;
    std::string logged;
};

class Answers : public Checkins, public ::testing::WithParamInterface<AnswerCase> {
    void more() override {
        std::ofstream(d.packageDir() + "/agent.kvp", std::ios::binary)
            << packageFile(1, {{1, 1, 1, 9, 3, 0, "agent-bytes"}});
        db.moreSelects = [](const dbms::Tql_Select_Data& select,
                            dbms::Return_Tql_Select_Data& answer) {
            const tql::select_node_t& p = *select.pattern;
            if (p.class_ != classid::Node || p.wanted_properties != std::set<uint32_t>{54})
                return false;
            auto node = object(classid::Node, select.root_ids.front());
            node->properties[54] = tql::property_string_t::create(54, "Web host");
            answer.res.emplace_back(std::move(node));
            return true;
        };
        GetParam().arrange(db);
    }
};

TEST_P(Answers, CarryTheStatusFlagsAndTheUpgradeState) {
    const AnswerCase& c = GetParam();
    const auto lines = run("checkin:" + c.results);
    EXPECT_TRUE(linesStartWith(lines, {"offer 1 1", "authenticated", "checkin "}));
    EXPECT_EQ(lines.back(), "checkin " + c.answer);
    ASSERT_TRUE(d.runUntil([&] { return logContains(" checked in from "); }));
    const auto notices = received<queues::GENERIC_NOTIFY>(kAlert);
    if (c.notice.empty()) {
        EXPECT_TRUE(notices.empty());
    } else {
        ASSERT_TRUE(d.runUntil([&] { return !d.sentTo(kAlert, queues::GENERIC_NOTIFY).empty(); }));
        const auto n = received<queues::GENERIC_NOTIFY>(kAlert).front();
        EXPECT_EQ(n.subject, c.notice);
        EXPECT_TRUE(n.ignore_delay);
        EXPECT_EQ(n.rcpt, db.node);
        EXPECT_EQ(n.sms_body, "Agent Web host timed out upgrading.");
    }
    if (!c.logged.empty()) {
        EXPECT_TRUE(d.runUntil([&] { return logContains(c.logged); })) << c.logged;
    }
}

void downloaded(Station& s, uint32_t build, int64_t ago) {
    setStatus<tql::property_uint_t>(s, socketio::agentprop::hasDownloaded, build);
    setStatus<tql::property_date_t>(s, socketio::agentprop::hasDownloadedDate,
                                    utime_now().sec - ago);
}

INSTANTIATE_TEST_SUITE_P(
    Agents, Answers,
    ::testing::Values(
        AnswerCase{"NothingChanged", [](Station&) {}, "", "1 0 1 0 ", "", ""},
        AnswerCase{"ReconfigureAsked",
                   [](Station& s) { setStatus<tql::property_boolean_t>(s, kAgentReconfig, true); },
                   "", "1 1 1 0 ", "", ""},
        AnswerCase{"RescanAsked",
                   [](Station& s) { setStatus<tql::property_boolean_t>(s, kAgentRescan, true); },
                   "", "1 1 1 1 ", "", ""},
        AnswerCase{"NoBuildKnown", [](Station& s) { setNull(s, kBuildno); }, "", "1 1 1 0 ", "",
                   ""},
        AnswerCase{"CheckOfAnotherNode", [](Station&) {}, "1.3/5/0/i1/g>c", "1 1 1 0 ", "",
                   "Encountered problem during checkin; telling agent to reconfigure"},
        AnswerCase{"RecentDownloadTimedOut", [](Station& s) { downloaded(s, 9, 100); }, "",
                   "1 0 1 0 ", "Agent Web host timed out auto upgrade.", ""},
        AnswerCase{"OldDownloadIsLeftAlone", [](Station& s) { downloaded(s, 9, 20000); }, "",
                   "1 0 1 0 ", "", ""},
        AnswerCase{"FailedBuildIsNotOfferedAgain",
                   [](Station& s) {
                       downloaded(s, 9, 100);
                       setStatus<tql::property_uint_t>(s, kFailedBuildno, 9u);
                   },
                   "", "1 0 0 0 ", "", ""},
        AnswerCase{"OlderFailedBuildKeepsTheOffer",
                   [](Station& s) {
                       downloaded(s, 9, 100);
                       setStatus<tql::property_uint_t>(s, kFailedBuildno, 8u);
                   },
                   "", "1 0 1 0 ", "", ""}),
    [](const auto& info) { return std::string(info.param.label); });

// Without an agent status (the hallmark sits on the node) nothing says
// what the agent runs: it configures afresh.
struct StatuslessCheckins : Checkins {
    void more() override {
        db.hasStatus = false;
        db.nodeProperties[223] = tql::property_string_t::create(223, "5f");
        db.nodeProperties[224] = tql::property_date_t::create(224, utime_now().sec + 1000);
    }
};

TEST_F(StatuslessCheckins, AskTheAgentToReconfigureWithoutAScanOrUpgrade) {
    const auto lines = run("checkin:");
    EXPECT_EQ(lines.back(), "checkin 1 1 0 0 ");
}

TEST(UpgradeTimeout, RunsThreeHoursFromTheDownload) {
    const struct {
        int64_t since;
        bool pending;
    } cases[] = {{0, true}, {10799, true}, {10800, false}, {20000, false}, {-5, true}};
    for (const auto& c : cases)
        EXPECT_EQ(socketio::upgradeStillPending(1'000'000 + c.since, 1'000'000), c.pending)
            << c.since;
}

// The watch of the check-ins that wait for the time-series server, on a
// clock of the test's: its timer is run as the main loop would.
utime watchNow;
utime watchClock() { return watchNow; }

struct StoreWatch : ::testing::Test {
    FakeParent parent;
    socketio::StoreWaits waits{utime(10, 0), &watchClock};

    void SetUp() override { watchNow = utime(1000, 0); }
    void TearDown() override {
        // What still waits goes, as with its connections; its timer then
        // ends of itself.
        for (uint64_t k = 1; k < 100; ++k) waits.end(k);
        io::runDueCallbacks(utime_never);
    }
    // The main loop's turn at that many seconds past the start.
    void at(int32_t seconds) {
        watchNow = utime(1000 + seconds, 0);
        io::runDueCallbacks(watchNow);
    }
    std::vector<std::string> lines(const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& l : parent.startingWith(prefix)) out.push_back(l.text);
        return out;
    }
    const std::string kNotAnswered = "Check-ins are not answered by kelvun-tsdb: ";
    const std::string kAgain = "Check-ins are answered by kelvun-tsdb again: ";
};

TEST_F(StoreWatch, NamesASilentStoreOnceAndOnceMoreWhenItAnswersAgain) {
    waits.begin(utime(1000, 0));
    at(4);
    waits.begin(watchNow);
    at(9);
    EXPECT_TRUE(lines(kNotAnswered).empty());
    // No check-in arrives: the timer alone finds it.
    at(10);
    EXPECT_EQ(lines(kNotAnswered),
              std::vector<std::string>{
                  kNotAnswered +
                  "2 wait, the oldest for 10 s; their agents keep their values until it answers"});
    at(11);
    waits.begin(watchNow);
    at(40);
    EXPECT_EQ(lines(kNotAnswered).size(), 1u);
    EXPECT_TRUE(waits.named());
    waits.end(1);
    waits.answered(watchNow);
    waits.end(2);
    waits.answered(watchNow);
    EXPECT_EQ(lines(kAgain), std::vector<std::string>{kAgain + "it did not answer for 40 s"});
    EXPECT_FALSE(waits.named());
    // The one still waiting counts from the last answer: silent again for
    // the limit, the store is named again.
    at(49);
    EXPECT_EQ(lines(kNotAnswered).size(), 1u);
    at(50);
    EXPECT_EQ(lines(kNotAnswered).size(), 2u);
    EXPECT_EQ(lines(kNotAnswered).back(),
              kNotAnswered +
                  "1 wait, the oldest for 39 s; their agents keep their values until it answers");
}

// A store that answers, however late, keeps its queue's order: it is not
// silent while its answers come, nor when nothing waits for it.
TEST_F(StoreWatch, NamesNoStoreThatAnswersOrThatNothingWaitsFor) {
    // Two check-ins every 5 s, one answered: the oldest waits ever longer.
    for (uint64_t turn = 0; turn <= 12; ++turn) {
        at(static_cast<int32_t>(turn) * 5);
        if (turn > 0) {
            waits.end(turn);
            waits.answered(watchNow);
        }
        waits.begin(watchNow);
        waits.begin(watchNow);
    }
    EXPECT_EQ(waits.waiting(), 14u);
    for (uint64_t k = 1; k < 100; ++k) waits.end(k);
    at(100);
    EXPECT_TRUE(lines(kNotAnswered).empty());
    EXPECT_TRUE(lines(kAgain).empty());
    EXPECT_EQ(io::nextCallbackDue().sec, utime_never.sec);
}

// The store's answer to a check-in whose agent has gone reaches no
// check-in, yet it says the store answers again.
TEST(StoreWatchInTheFrame, AnAnswerOfTheStoreThatNobodyAwaitsEndsTheSilence) {
    FakeParent parent;
    socketio::StoreWaits& waits = socketio::storeWaits();
    const utime sent = utime_add(utime_now(), utime(-100, 0));
    const uint64_t key = waits.begin(sent);
    waits.check(utime_now());
    ASSERT_TRUE(waits.named());
    // Its agent gives up: the connection goes, and the check-in with it.
    waits.end(key);
    socketio::Frame frame(nullptr);
    // An answer from another program names nothing.
    frame.handleEvent(queues::event_of<queues::RETURN_PUT_DATA_ALLOC>(2, 777, 0u));
    EXPECT_TRUE(waits.named());
    frame.handleEvent(queues::event_of<queues::RETURN_PUT_DATA_ALLOC>(20, 777, 0u));
    EXPECT_FALSE(waits.named());
    EXPECT_EQ(parent.startingWith("Check-ins are answered by kelvun-tsdb again: it did not answer "
                                  "for ")
                  .size(),
              1u);
}

}  // namespace
}  // namespace sockettest
