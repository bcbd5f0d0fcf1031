// The check results of a check-in against a copy of the agent checks that
// the test fills: what each check type and status becomes, duplicates and
// old data, the path cache, reboots, checks that are unknown or belong to
// another node, and the order of the batches.
#include "server/socketio/agent_checks.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/class_names.h"
#include "tests/server/socketio/harness.h"

namespace socketio {
namespace {

using sockettest::FakeParent;

constexpr int32_t kSerial = 9001;
const tql::id_t kNode{4, 1};
const tql::id_t kOtherNode{4, 2};

tql::id_t checkId(uint32_t n) { return {1, n}; }

std::unique_ptr<tql::select_result_t> object(uint32_t class_, const tql::id_t& id) {
    auto n = std::make_unique<tql::select_result_t>();
    n->class_ = class_;
    n->id = id;
    return n;
}

std::unique_ptr<tql::select_result_t> check(uint32_t n, uint32_t type, uint32_t index) {
    auto c = object(classid::Check, checkId(n));
    c->properties[513] =
        tql::property_ptr(std::make_unique<tql::property_enum_t>(513, type, 0x10012));
    c->properties[2600] = tql::property_index_t::create(2600, index);
    return c;
}

// The copy: node 4.1 with a group of checks 1.1 to 1.16 (check n of type
// n - 1, series index 100 + n), an uptime check 1.40 (index 140) and a
// continuous check 1.41 that shares index 101 with check 1.1 in a
// sub-group; node 4.2 with check 1.99.
void fillCopy() {
    auto root = object(classid::Domain, {0, 1});
    auto node = object(classid::Node, kNode);
    auto group = object(classid::CheckGroup, {22, 1});
    for (uint32_t n = 1; n <= 16; ++n) group->children.emplace_back(check(n, n - 1, 100 + n));
    group->children.emplace_back(check(40, 4, 140));
    auto sub = object(classid::CheckGroup, {22, 2});
    sub->children.emplace_back(check(41, 3, 101));
    group->children.emplace_back(std::move(sub));
    node->children.emplace_back(std::move(group));
    root->children.emplace_back(std::move(node));
    auto other = object(classid::Node, kOtherNode);
    other->children.emplace_back(check(99, 0, 199));
    root->children.emplace_back(std::move(other));
    agentData().setInResponse(kSerial);
    queues::event_of<queues::RETURN_TQL_SELECT> answer(4, kSerial);
    answer.payload.res.emplace_back(std::move(root));
    ASSERT_TRUE(tql::IncrementalSubscriber::dispatch(answer));
}

protocol::BerValue* integer(int32_t v) {
    return new protocol::BerIntegerTemplate<int32_t>(v, protocol::BE_INTEGER);
}
protocol::BerValue* real(double v) { return new protocol::BerReal(v, protocol::BE_REAL); }
protocol::BerValue* text(const std::string& s) {
    auto* value = new protocol::BerString(65536, protocol::BE_STRING_CURRENT);
    value->readBegin(s.size());
    value->readData(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    value->readDone();
    return value;
}

std::unique_ptr<protocol::CheckResult> result(const std::string& id, int32_t time, int32_t status,
                                              protocol::BerValue* value,
                                              std::list<std::string> path = {"g", "c"}) {
    auto r = std::make_unique<protocol::CheckResult>();
    r->objectId = id;
    r->checkTime = time;
    r->status = status;
    r->comment = "comment";
    r->path = std::move(path);
    r->value.reset(value);
    return r;
}

struct CheckResultsTest : ::testing::Test {
    FakeParent parent;
    sockettest::Settings settings;
    CheckResults results;
    uint32_t stored = 0;
    uint32_t discarded = 0;

    void SetUp() override { fillCopy(); }
    void TearDown() override { agentData().setInResponse(0); }

    void add(std::unique_ptr<protocol::CheckResult> r) { results.emplace_back(std::move(r)); }
    int run(const tql::id_t& node = kNode) {
        return processCheckResults(parent.queue(), stored, discarded, node, results);
    }
    std::vector<const queues::event*> sent(queues::event_t type) {
        parent.collect();
        std::vector<const queues::event*> out;
        for (const auto& e : parent.events)
            if (e->type == type) out.push_back(e.get());
        return out;
    }
    template <queues::event_t Type>
    const typename queues::message<Type>::data& only() {
        const auto events = sent(Type);
        EXPECT_EQ(events.size(), 1u) << queues::eventTypeName(Type);
        return static_cast<const queues::event_of<Type>&>(*events.at(0)).payload;
    }
    // The series of the check-in, from its one PUT_DATA (none when nothing
    // was sent), which carries them all for the time-series server.
    std::vector<const tsdb::put_series_t*> batches() {
        std::vector<const tsdb::put_series_t*> out;
        const auto puts = sent(queues::PUT_DATA);
        EXPECT_LE(puts.size(), 1u);
        for (const queues::event* e : puts) {
            const auto& put = static_cast<const queues::event_of<queues::PUT_DATA>&>(*e).payload;
            EXPECT_EQ(put.orig_requester.value, -1);
            EXPECT_EQ(put.operation, tsdb::PUT_AppendSeries);
            EXPECT_FALSE(put.series.empty());
            for (const auto& series : put.series) out.push_back(&series);
        }
        return out;
    }
};

std::unique_ptr<tsdb::data_interval_t> continuous(int64_t t, float v, bool good) {
    auto i = std::make_unique<tsdb::data_interval_continuous_t>();
    i->start = i->end = t;
    i->min = i->avg = i->max = v;
    i->ngood = good ? 1 : 0;
    i->nbad = good ? 0 : 1;
    return i;
}
std::unique_ptr<tsdb::data_interval_t> enumeration(int64_t t, uint32_t mask, bool good) {
    auto i = std::make_unique<tsdb::data_interval_enum_t>();
    i->start = i->end = t;
    i->mask = mask;
    i->ngood = good ? 1 : 0;
    i->nbad = good ? 0 : 1;
    return i;
}
std::unique_ptr<tsdb::data_interval_t> incident(int64_t t, uint32_t sev, const std::string& m) {
    auto i = std::make_unique<tsdb::data_interval_incident_t>();
    i->itime = t;
    i->sev = sev;
    i->msg = m;
    return i;
}

// One result of one check and everything it becomes.
struct TypeCase {
    const char* label;
    uint32_t check;  // check n has type n - 1 and series index 100 + n
    int32_t status;
    std::function<protocol::BerValue*()> value;
    // The newest-state entry: status, text, value (none when has is false).
    int32_t entryStatus;
    std::string entryText;
    bool hasValue;
    float entryValue;
    int32_t immediate;
    // The interval and its data type; none for a result not stored.
    std::function<std::unique_ptr<tsdb::data_interval_t>()> interval;
    int32_t dataType;
    bool storedResult;
    // A log line of the front end, when one is expected.
    std::string logged;
};

class CheckTypes : public CheckResultsTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(CheckTypes, BecomeTheirEntryStateAndInterval) {
    const TypeCase& c = GetParam();
    add(result(tql::id_t::toString(checkId(c.check)), 500, c.status, c.value()));
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(stored, c.storedResult ? 1u : 0u);
    EXPECT_EQ(discarded, c.storedResult ? 0u : 1u);

    const auto& states = only<queues::DATA_AGENTCHECK>().data;
    ASSERT_EQ(states.size(), 1u);
    const services::agentcheck_stat& entry = states.at(checkId(c.check));
    EXPECT_EQ(entry.ctime, 500);
    EXPECT_EQ(entry.status, c.entryStatus);
    EXPECT_EQ(entry.comment, c.entryText);
    EXPECT_EQ(entry.has_valid_value, c.hasValue);
    EXPECT_EQ(entry.value, c.entryValue);
    const auto& immediate = only<queues::IMMEDIATE_STATES>().states;
    ASSERT_EQ(immediate.size(), 1u);
    EXPECT_EQ(immediate[0].id, checkId(c.check));
    EXPECT_EQ(immediate[0].state, c.immediate);

    const auto put = batches();
    if (!c.interval) {
        EXPECT_TRUE(put.empty());
    } else {
        ASSERT_EQ(put.size(), 1u);
        EXPECT_EQ(put[0]->handle, 100 + c.check);
        EXPECT_EQ(put[0]->data_type, c.dataType);
        ASSERT_EQ(put[0]->data.size(), 1u);
        EXPECT_EQ(*put[0]->data[0], *c.interval()) << put[0]->data[0]->toString();
    }
    if (!c.logged.empty()) {
        EXPECT_EQ(parent.count(c.logged), 1) << c.logged;
    }
}

const std::string kStringClass = "class protocol::BerString";

INSTANTIATE_TEST_SUITE_P(
    Results, CheckTypes,
    ::testing::Values(
        TypeCase{"IntegerGood", 1, 0, [] { return integer(42); }, 0, "comment", true, 42, 0,
                 [] { return continuous(500, 42, true); }, 5, true, ""},
        TypeCase{"IntegerWarning", 1, 1, [] { return integer(7); }, 1, "comment", true, 7, 2,
                 [] { return continuous(500, 7, true); }, 5, true, ""},
        TypeCase{"IntegerBadStatus", 1, 3, [] { return integer(42); }, 3, "comment", false, 0, 1,
                 [] { return continuous(500, 0, false); }, 5, true, ""},
        TypeCase{"IntegerStringBadStatus", 1, 3, [] { return text("x"); }, 3, "comment", false, 0,
                 1, nullptr, 0, false,
                 "When inserting in check 1.1 on agent 4.1: No real conversion for received check "
                 "result (" +
                     kStringClass + ")"},
        TypeCase{"NegativeStatusIsAboveTwo", 1, -1, [] { return integer(42); }, 0, "comment", false,
                 0, 1, [] { return continuous(500, 0, false); }, 5, true, ""},
        TypeCase{"FloatError", 8, 2, [] { return real(2.5); }, 2, "comment", true, 2.5f, 3,
                 [] { return continuous(500, 2.5f, true); }, 5, true, ""},
        TypeCase{"BooleanOne", 4, 0, [] { return integer(1); }, 0, "comment", false, 0, 0,
                 [] { return enumeration(500, 2, true); }, 3, true, ""},
        TypeCase{"BooleanThirtyThree", 4, 0, [] { return integer(33); }, 0, "comment", false, 0, 0,
                 [] { return enumeration(500, 2, true); }, 3, true, ""},
        TypeCase{"RaidBadStatus", 3, 3, [] { return integer(1); }, 3, "comment", false, 0, 1,
                 [] { return enumeration(500, 0, false); }, 3, true, ""},
        TypeCase{"EnumFromAReal", 2, 0, [] { return real(1); }, 0, "comment", false, 0, 0, nullptr,
                 0, false,
                 "When inserting in check 1.2 on agent 4.1: No mask conversion for received check "
                 "result"},
        TypeCase{"TypeFifteen", 16, 1, [] { return integer(0); }, 1, "comment", false, 0, 2,
                 [] { return enumeration(500, 1, true); }, 3, true, ""},
        TypeCase{"LogText", 7, 1, [] { return text("disk full"); }, 1, "disk full", false, 0, 2,
                 [] { return incident(500, 2, "disk full"); }, 4, true, ""},
        TypeCase{"AdvancedLogError", 10, 2, [] { return text("oops"); }, 2, "oops", false, 0, 3,
                 [] { return incident(500, 4, "oops"); }, 4, true, ""},
        TypeCase{"LogEmptyTextWritesNoIncident", 7, 0, [] { return text(""); }, 0, "", false, 0, 0,
                 nullptr, 0, true, ""},
        TypeCase{"AgentActionRefused", 9, 0, [] { return integer(1); }, 0, "comment", false, 0, 0,
                 nullptr, 0, false,
                 "When inserting in check 1.9 on agent 4.1: Got data for AgentAction, ignoring"},
        TypeCase{"UptimeGood", 5, 0, [] { return integer(3600); }, 0, "comment", true, 3600, 0,
                 [] { return continuous(500, 3600, true); }, 2, true, ""},
        TypeCase{"UptimeBadStatusIsDiscarded", 5, 3, [] { return integer(3600); }, 3, "comment",
                 false, 0, 1, nullptr, 0, false, ""}),
    [](const auto& info) { return std::string(info.param.label); });

// Check 1.17 of type 16 sits in a group of its own below the node.
TEST_F(CheckResultsTest, ATypeAboveFifteenIsStoredWithoutASeries) {
    agentData().setInResponse(0);
    auto root = object(classid::Domain, {0, 1});
    auto node = object(classid::Node, kNode);
    node->children.emplace_back(check(17, 16, 117));
    root->children.emplace_back(std::move(node));
    agentData().setInResponse(kSerial);
    queues::event_of<queues::RETURN_TQL_SELECT> answer(4, kSerial);
    answer.payload.res.emplace_back(std::move(root));
    ASSERT_TRUE(tql::IncrementalSubscriber::dispatch(answer));
    add(result("1.17", 5, 0, integer(1)));
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(stored, 1u);
    EXPECT_TRUE(batches().empty());
    EXPECT_EQ(only<queues::DATA_AGENTCHECK>().data.size(), 1u);
    EXPECT_EQ(only<queues::IMMEDIATE_STATES>().states.size(), 1u);
}

// The value of a continuous check with a good status must be a number:
// the result is dropped with one line, and the others go on.
TEST_F(CheckResultsTest, AStringForAGoodContinuousResultDropsOnlyThatResult) {
    add(result("1.1", 10, 0, text("12")));
    add(result("1.4", 10, 0, integer(0)));
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(stored, 1u);
    EXPECT_EQ(discarded, 1u);
    EXPECT_EQ(parent.count("When inserting in check 1.1 on agent 4.1: No real conversion for "
                           "received check result (" +
                           kStringClass + ")"),
              1);
    const auto& states = only<queues::DATA_AGENTCHECK>().data;
    EXPECT_EQ(states.size(), 1u);
    EXPECT_EQ(states.count(checkId(4)), 1u);
    EXPECT_EQ(only<queues::IMMEDIATE_STATES>().states.size(), 1u);
}

TEST_F(CheckResultsTest, AnUnknownNodeSendsNothing) {
    add(result("1.1", 10, 0, integer(1)));
    EXPECT_EQ(run({4, 77}), 0);
    EXPECT_EQ(parent.count("No node found with id 4.77"), 1);
    parent.collect();
    EXPECT_TRUE(parent.events.empty());
}

TEST_F(CheckResultsTest, EmptyListsStillSendTheStatesToDatabaseAndAlarm) {
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(only<queues::DATA_AGENTCHECK>().data.empty());
    EXPECT_TRUE(only<queues::IMMEDIATE_STATES>().states.empty());
    EXPECT_TRUE(batches().empty());
}

TEST_F(CheckResultsTest, TheSameCheckTwiceKeepsTheLaterEntryAndBothIntervals) {
    add(result("1.1", 10, 0, integer(1)));
    add(result("1.1", 10, 1, integer(2)));
    add(result("1.1", 9, 0, integer(3)));
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(stored, 2u);
    EXPECT_EQ(discarded, 1u);
    EXPECT_EQ(parent.count("Got old data for check 1.1. Discarding"), 1);
    const auto& states = only<queues::DATA_AGENTCHECK>().data;
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states.at(checkId(1)).value, 2);
    EXPECT_EQ(states.at(checkId(1)).status, 1);
    EXPECT_EQ(only<queues::IMMEDIATE_STATES>().states.size(), 2u);
    const auto put = batches();
    ASSERT_EQ(put.size(), 1u);
    EXPECT_EQ(put[0]->data.size(), 2u);

    // The newest time stays with the check for the next check-in.
    results.clear();
    parent.events.clear();
    add(result("1.1", 9, 0, integer(3)));
    run();
    EXPECT_EQ(parent.count("Got old data for check 1.1. Discarding"), 2);
}

// A result at the second its check's newest (or one of its last) came
// from: within one check-in it is another value of that second and stored;
// from a later check-in, saying what a result taken at that second said,
// it is the same value sent again (the agent was not told the first was received), counted as
// stored and sent nowhere, while the newer seconds of that check-in are
// stored as ever; saying something else (an agent whose clock offset moved
// by a second), it is a value of its own and stored.
struct EqualSecondCase {
    const char* label;
    std::vector<int32_t> first;   // the times of the earlier check-in, if any
    std::vector<int32_t> second;  // those of the check-in looked at
    uint32_t stored;
    uint32_t discarded;
    std::vector<int64_t> intervals;  // the times it sends to the series
    int32_t moved = 0;               // added to the values of the later check-in
};

// The n-th result of a check-in at second t says t * 100 + n: the same
// again when sent again.
std::vector<int32_t> valuesOf(const std::vector<int32_t>& times) {
    std::vector<int32_t> values;
    for (std::size_t i = 0; i < times.size(); ++i)
        values.push_back(times[i] * 100 +
                         static_cast<int32_t>(std::count(times.begin(), times.begin() + i, times[i])));
    return values;
}

class EqualSeconds : public CheckResultsTest,
                     public ::testing::WithParamInterface<EqualSecondCase> {};

TEST_P(EqualSeconds, AreStoredOnlyFromTheCheckInThatTookTheSecondFirst) {
    const EqualSecondCase& c = GetParam();
    const std::vector<int32_t> firstValues = valuesOf(c.first);
    // As an agent sends them: the comment only with a check's last result
    // of a check-in.
    const auto said = [](std::unique_ptr<protocol::CheckResult> r, bool last) {
        if (!last) r->comment.clear();
        return r;
    };
    for (std::size_t n = 0; n < c.first.size(); ++n)
        add(said(result("1.1", c.first[n], 0, integer(firstValues[n])), n + 1 == c.first.size()));
    if (!c.first.empty()) {
        run();
        results.clear();
        parent.collect();
        parent.events.clear();
        stored = discarded = 0;
    }
    const std::vector<int32_t> secondValues = valuesOf(c.second);
    for (std::size_t n = 0; n < c.second.size(); ++n)
        add(said(result("1.1", c.second[n], 0, integer(secondValues[n] + c.moved)),
                 n + 1 == c.second.size()));
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(discarded, c.discarded);
    std::vector<int64_t> times;
    for (const tsdb::put_series_t* series : batches())
        for (const auto& interval : series->data)
            times.push_back(static_cast<const tsdb::data_interval_continuous_t&>(*interval).start);
    EXPECT_EQ(times, c.intervals);
    // Only the results stored give a state: a value sent again already did.
    const auto& states = only<queues::DATA_AGENTCHECK>().data;
    EXPECT_EQ(states.size(), c.intervals.empty() ? 0u : 1u);
    if (!c.intervals.empty()) {
        EXPECT_EQ(states.at(checkId(1)).ctime, c.intervals.back());
    }
    EXPECT_EQ(only<queues::IMMEDIATE_STATES>().states.size(), c.intervals.size());
}

// The seconds from first to last, one result each.
std::vector<int32_t> secondsFrom(int32_t first, int32_t last) {
    std::vector<int32_t> times;
    for (int32_t t = first; t <= last; ++t) times.push_back(t);
    return times;
}

// More results than a check remembers: the last 64 taken are known again,
// the older ones of that second are values of their own.
const std::vector<int32_t> kSeventyAtTen(70, 10);

INSTANTIATE_TEST_SUITE_P(
    Remembered, EqualSeconds,
    ::testing::Values(EqualSecondCase{"TheOldestKept", kSeventyAtTen, {10}, 1, 0, {}, 6},
                      EqualSecondCase{"TheNewestKept", kSeventyAtTen, {10}, 1, 0, {}, 69},
                      EqualSecondCase{"TheNewestGone", kSeventyAtTen, {10}, 1, 0, {10}, 5},
                      EqualSecondCase{"TheFirstGone", kSeventyAtTen, {10}, 1, 0, {10}, 0},
                      EqualSecondCase{
                          "ManySecondsSentAgain", secondsFrom(1, 70), {68, 69, 70, 71}, 4, 0, {71}},
                      EqualSecondCase{"AWholeRingSentAgain", secondsFrom(1, 70), secondsFrom(7, 71),
                                      65, 0, {71}}),
    [](const auto& info) { return std::string(info.param.label); });

INSTANTIATE_TEST_SUITE_P(
    Results, EqualSeconds,
    ::testing::Values(EqualSecondCase{"OneCheckIn", {}, {10, 10, 10}, 3, 0, {10, 10, 10}},
                      EqualSecondCase{"SentAgain", {10, 10}, {10, 10}, 2, 0, {}},
                      EqualSecondCase{
                          "SentAgainWithNewerSeconds", {10, 10}, {10, 10, 11, 11}, 4, 0, {11, 11}},
                      EqualSecondCase{"OlderStillDiscarded", {10}, {9, 10, 11}, 2, 1, {11}},
                      EqualSecondCase{"ANewerSecondTakenFirst", {11}, {10, 11, 12}, 2, 1, {12}},
                      EqualSecondCase{"AnotherValueAtThatSecond", {10}, {10, 11}, 2, 0, {10, 11}, 1},
                      EqualSecondCase{
                          "OneOfSeveralValuesOfThatSecondSentAgain", {10, 10}, {10}, 1, 0, {}},
                      EqualSecondCase{"TheLaterOfSeveralValuesSentAgainAlone", {10, 10}, {10}, 1,
                                      0, {}, 1},
                      // Check-ins held while the store did not answer,
                      // sent again together with a new second.
                      EqualSecondCase{
                          "OlderSecondsSentAgain", {10, 11, 12}, {10, 11, 12, 13}, 4, 0, {13}},
                      EqualSecondCase{"AnOlderValueOfItsOwnStillDiscarded", {10, 11}, {10}, 0, 1,
                                      {}, 1}),
    [](const auto& info) { return std::string(info.param.label); });

// Equal results of one second, each stored, take one place among the
// results a check remembers: a result of that second that says something
// else, taken before them, is still known when a later check-in sends them
// all again, and so are they.
TEST_F(CheckResultsTest, EqualResultsOfASecondTakeOnePlaceAmongThoseRemembered) {
    const auto list = [&] {
        add(result("1.1", 10, 0, integer(1)));
        for (int i = 0; i < 70; ++i) add(result("1.1", 10, 0, integer(2)));
    };
    list();
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(stored, 71u);
    results.clear();
    parent.collect();
    parent.events.clear();
    stored = discarded = 0;
    list();
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(stored, 71u);
    EXPECT_EQ(discarded, 0u);
    EXPECT_TRUE(batches().empty());
}

// The database sends a new version of the node: its checks' results go to
// the series and the type the new version names, not to those the last
// check-in found.
TEST_F(CheckResultsTest, ACheckTakesTheTypeAndSeriesOfItsNewestVersion) {
    add(result("1.1", 10, 0, integer(1)));
    run();
    auto put = batches();
    ASSERT_EQ(put.size(), 1u);
    EXPECT_EQ(put[0]->handle, 101u);
    EXPECT_EQ(put[0]->data_type, 5);

    auto root = object(classid::Domain, {0, 1});
    auto node = object(classid::Node, kNode);
    auto group = object(classid::CheckGroup, {22, 1});
    group->children.emplace_back(check(1, 3, 150));
    node->children.emplace_back(std::move(group));
    root->children.emplace_back(std::move(node));
    queues::event_of<queues::RETURN_TQL_SELECT> answer(4, kSerial);
    answer.payload.res.emplace_back(std::move(root));
    ASSERT_TRUE(tql::IncrementalSubscriber::dispatch(answer));

    results.clear();
    parent.events.clear();
    add(result("1.1", 11, 0, integer(1)));
    run();
    put = batches();
    ASSERT_EQ(put.size(), 1u);
    EXPECT_EQ(put[0]->handle, 150u);
    EXPECT_EQ(put[0]->data_type, 3);
    ASSERT_EQ(put[0]->data.size(), 1u);
    EXPECT_EQ(*put[0]->data[0], *enumeration(11, 2, true)) << put[0]->data[0]->toString();
}

// A node's checks are found again in the order of its last check-in; what
// changed in the copy since (a check deleted, moved to another node) or in
// the agent's list (a check left out, one added) is what the second
// check-in goes by.
struct SecondCheckinCase {
    const char* name;
    // The change between the two check-ins; null: none.
    void (*change)();
    std::vector<uint32_t> second;
    uint32_t stored;
    uint32_t discarded;
    const char* line;
};

void deleteCheck2() {
    queues::event_of<queues::RETURN_TQL_SELECT_DELETE_PATCH> gone(4, kSerial);
    gone.payload.id = checkId(2);
    ASSERT_TRUE(tql::IncrementalSubscriber::dispatch(gone));
}

void moveCheck2ToTheOtherNode() {
    auto root = object(classid::Domain, {0, 1});
    auto node = object(classid::Node, kNode);
    auto group = object(classid::CheckGroup, {22, 1});
    for (uint32_t n : {1u, 3u, 5u}) group->children.emplace_back(check(n, n - 1, 100 + n));
    node->children.emplace_back(std::move(group));
    root->children.emplace_back(std::move(node));
    auto other = object(classid::Node, kOtherNode);
    other->children.emplace_back(check(2, 1, 102));
    root->children.emplace_back(std::move(other));
    queues::event_of<queues::RETURN_TQL_SELECT> answer(4, kSerial);
    answer.payload.res.emplace_back(std::move(root));
    ASSERT_TRUE(tql::IncrementalSubscriber::dispatch(answer));
}

class SecondCheckins : public CheckResultsTest,
                       public ::testing::WithParamInterface<SecondCheckinCase> {};

TEST_P(SecondCheckins, FindTheChecksAsTheCopyAndTheListNowStand) {
    const SecondCheckinCase& c = GetParam();
    for (uint32_t n : {1u, 2u, 3u}) {
        add(result("1." + std::to_string(n), 10, 0, integer(1)));
        add(result("", 11, 0, integer(1)));
    }
    run();
    ASSERT_EQ(stored, 6u);
    if (c.change != nullptr) c.change();
    results.clear();
    parent.collect();
    parent.events.clear();
    stored = discarded = 0;
    for (uint32_t n : c.second) {
        add(result("1." + std::to_string(n), 20, 0, integer(1), {"g", std::to_string(n)}));
        add(result("", 21, 0, integer(1), {"g", std::to_string(n)}));
    }
    run();
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(discarded, c.discarded);
    // One line for each of the refused check's two results.
    if (c.line != nullptr) {
        EXPECT_EQ(parent.count(c.line), 2) << c.line;
    }
    std::size_t values = 0;
    for (const tsdb::put_series_t* series : batches()) values += series->data.size();
    EXPECT_EQ(values, c.stored);
}

INSTANTIATE_TEST_SUITE_P(
    AfterAFirstOne, SecondCheckins,
    ::testing::Values(
        SecondCheckinCase{"Unchanged", nullptr, {1, 2, 3}, 6, 0, nullptr},
        SecondCheckinCase{"ACheckLeftOut", nullptr, {1, 3}, 4, 0, nullptr},
        SecondCheckinCase{"ACheckAddedAndTheOrderTurned", nullptr, {5, 3, 2, 1}, 8, 0, nullptr},
        SecondCheckinCase{"ACheckDeleted", deleteCheck2, {1, 2, 3}, 4, 2,
                          "No check found with id 1.2; ->g->2"},
        SecondCheckinCase{"ACheckMovedToAnotherNode", moveCheck2ToTheOtherNode, {1, 2, 3}, 4, 2,
                          "Check 1.2 is not a child of node 4.1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CheckResultsTest, AnUnknownStatusKeepsTheEntrysEarlierStatus) {
    add(result("1.1", 10, 2, integer(1)));
    add(result("1.1", 11, 7, integer(1)));
    run();
    EXPECT_EQ(only<queues::DATA_AGENTCHECK>().data.at(checkId(1)).status, 2);
}

TEST_F(CheckResultsTest, AResultWithoutIdTakesTheIdOfItsPathFromEarlierInTheList) {
    add(result("1.4", 10, 0, integer(1), {"g", "a"}));
    add(result("", 11, 0, integer(0), {"g", "a"}));
    add(result("", 12, 0, integer(0), {"g", "b"}));
    add(result("", 12, 0, text(""), {"g", "quiet"}));
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(stored, 2u);
    EXPECT_EQ(discarded, 1u);
    EXPECT_EQ(parent.count("No check found with id ; ->g->b"), 1);
    EXPECT_TRUE(parent.startingWith("No check found with id ; ->g->quiet").empty());
    EXPECT_EQ(only<queues::IMMEDIATE_STATES>().states.size(), 2u);
}

TEST_F(CheckResultsTest, ACheckOfAnotherNodeAsksForAReconfiguration) {
    add(result("1.99", 10, 0, integer(1)));
    add(result("1.1", 10, 0, integer(1)));
    add(result("1.300", 10, 0, integer(1), {"x"}));
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(parent.count("Check 1.99 is not a child of node 4.1"), 1);
    EXPECT_EQ(parent.count("No check found with id 1.300; ->x"), 1);
    EXPECT_EQ(stored, 1u);
    EXPECT_EQ(discarded, 2u);
    EXPECT_EQ(only<queues::DATA_AGENTCHECK>().data.size(), 1u);
}

TEST_F(CheckResultsTest, AFallingUptimeReportsTheRebootBeforeAnyBatch) {
    add(result("1.40", 10, 0, integer(5000)));
    add(result("1.40", 20, 0, integer(100)));
    add(result("1.40", 30, 0, integer(200)));
    EXPECT_EQ(run(), 1);
    parent.collect();
    ASSERT_GE(parent.events.size(), 2u);
    EXPECT_EQ(parent.events[0]->type, queues::HOST_REBOOTED);
    const auto& rebooted =
        static_cast<const queues::event_of<queues::HOST_REBOOTED>&>(*parent.events[0]).payload;
    EXPECT_EQ(rebooted.host, kNode);
    EXPECT_EQ(rebooted.uptime_check, checkId(40));
    EXPECT_EQ(parent.events[0]->dest, 2);
    EXPECT_EQ(sent(queues::HOST_REBOOTED).size(), 1u);
    EXPECT_EQ(parent.events[1]->type, queues::PUT_DATA);
    EXPECT_EQ(parent.events[1]->dest, 20);
}

TEST_F(CheckResultsTest, TwoTypesOnOneIndexGoInOneBatchPerTypeInOrder) {
    add(result("1.41", 10, 0, integer(1)));
    add(result("1.1", 10, 0, integer(5)));
    add(result("1.16", 10, 0, integer(5)));
    run();
    const auto put = batches();
    ASSERT_EQ(put.size(), 3u);
    EXPECT_EQ(put[0]->handle, 101u);
    EXPECT_EQ(put[0]->data_type, 3);
    EXPECT_EQ(put[1]->handle, 101u);
    EXPECT_EQ(put[1]->data_type, 5);
    EXPECT_EQ(put[2]->handle, 116u);
    const auto& order = only<queues::DATA_AGENTCHECK>().data;
    EXPECT_EQ(order.begin()->first, checkId(1));
}

// Whatever order the results name their series in, each series and data
// type gets one batch, with its intervals in result order, and the batches
// go out by ascending index and type.
TEST_F(CheckResultsTest, BatchesGoOutByAscendingSeriesWhateverTheOrderOfResults) {
    struct Batch {
        uint32_t handle;
        int32_t dataType;
        std::vector<int64_t> times;
    };
    struct OrderCase {
        const char* label;
        std::vector<uint32_t> checks;  // results in this order, times 10, 11 ...
        std::vector<Batch> expected;
    };
    const OrderCase cases[] = {
        {"ascending",
         {1, 4, 8, 16},
         {{101, 5, {10}}, {104, 3, {11}}, {108, 5, {12}}, {116, 3, {13}}}},
        {"descending",
         {16, 8, 4, 1},
         {{101, 5, {13}}, {104, 3, {12}}, {108, 5, {11}}, {116, 3, {10}}}},
        {"mixed with repeats",
         {8, 1, 16, 41, 1, 8, 4},
         {{101, 3, {13}}, {101, 5, {11, 14}}, {104, 3, {16}}, {108, 5, {10, 15}}, {116, 3, {12}}}},
    };
    for (const OrderCase& c : cases) {
        results.clear();
        parent.events.clear();
        fillCopy();
        int32_t time = 10;
        for (uint32_t n : c.checks) add(result("1." + std::to_string(n), time++, 0, integer(1)));
        run();
        const auto put = batches();
        ASSERT_EQ(put.size(), c.expected.size()) << c.label;
        for (std::size_t i = 0; i < put.size(); ++i) {
            EXPECT_EQ(put[i]->handle, c.expected[i].handle) << c.label << " " << i;
            EXPECT_EQ(put[i]->data_type, c.expected[i].dataType) << c.label << " " << i;
            std::vector<int64_t> times;
            for (const auto& interval : put[i]->data) {
                if (const auto* v =
                        dynamic_cast<const tsdb::data_interval_continuous_t*>(interval.get()))
                    times.push_back(v->start);
                else if (const auto* e =
                             dynamic_cast<const tsdb::data_interval_enum_t*>(interval.get()))
                    times.push_back(e->start);
            }
            EXPECT_EQ(times, c.expected[i].times) << c.label << " " << i;
        }
    }
}

TEST(AgentChecksSelect, SubscribesTheActiveChecksOfTheNamedGroups) {
    const dbms::Tql_Select_Data select = agentChecksSelect("agentchecks");
    EXPECT_EQ(select.root_ids, (queues::id_list{{0, 1}}));
    EXPECT_EQ(select.flags, 17);
    EXPECT_EQ(select.min_eval_interval, 15);
    std::vector<std::pair<uint32_t, int32_t>> chain;
    const tql::select_node_t* n = select.pattern.get();
    for (; n != nullptr; n = n->next.empty() ? nullptr : n->next.front().get()) {
        chain.emplace_back(n->class_, n->flags);
        if (n->class_ == classid::Check) {
            EXPECT_EQ(n->wanted_properties, (std::set<uint32_t>{513, 2600}));
        }
    }
    EXPECT_EQ(chain, (std::vector<std::pair<uint32_t, int32_t>>{
                         {3, 1}, {74, 1}, {3, 1}, {4, 4}, {22, 0}, {22, 1}, {1, 0}}));
}

}  // namespace
}  // namespace socketio
