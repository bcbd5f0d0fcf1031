// kelvun-forecast under the test's daemon with the stand-in database and
// alert servers: start-up and shutdown order, a model stored for a check
// that has none, a forecast put with its warning and evaluation, lock races
// with another process, and database refusals and bad replies that end one
// check's work while the server lives on.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "common/property.h"
#include "queues/data_interval.h"
#include "tests/server/forecast/forecast_harness.h"

namespace forecast::test {
namespace {

const tql::property_t* propertyOf(const tql::property_vector& v, uint32_t name) {
    for (const auto& p : v)
        if (p->name == name) return p.get();
    return nullptr;
}

uint32_t enumOf(const tql::property_vector& v, uint32_t name) {
    const auto* p = dynamic_cast<const tql::property_enum_t*>(propertyOf(v, name));
    return p == nullptr ? 99 : p->value;
}

// Stops the forecaster and expects its orderly end.
void stopOrderly(ForecastDaemon& d) {
    d.send(queues::event_of<queues::SYS_EXIT>(kForecast, 0));
    EXPECT_EQ(d.exitCode(), 0) << d.stderrText(kForecast);
}

TEST(ForecastProgram, StartsSubscribesAndEndsInOrder) {
    ForecastDaemon d;
    ASSERT_TRUE(d.startAll());
    ASSERT_TRUE(d.runUntil([&] { return d.initOk(kForecast); }));
    const auto* init = static_cast<const queues::event_of<queues::INIT_OK>*>(
        d.eventsOf(queues::INIT_OK, kForecast).front());
    ASSERT_EQ(init->payload.depend_on.size(), 1u);
    EXPECT_EQ(init->payload.depend_on.begin()->value, 2);
    EXPECT_TRUE(d.hasLog(kForecast, "Forecaster is alive"));

    // The accumulations' subscription first, then the check tree's.
    ASSERT_TRUE(d.runUntil([&] { return d.payloads<queues::TQL_SELECT>(kDbms).size() >= 2; }));
    const auto subscriptions = d.payloads<queues::TQL_SELECT>(kDbms);
    EXPECT_EQ(subscriptions[0]->flags, 17);
    EXPECT_EQ(subscriptions[0]->min_eval_interval, 1800);
    EXPECT_EQ(subscriptions[1]->flags, 17);
    EXPECT_EQ(subscriptions[1]->min_eval_interval, 15);
    const int32_t accumSerial = d.eventsOf(queues::TQL_SELECT, kDbms)[0]->inresponse;
    const int32_t serial = d.eventsOf(queues::TQL_SELECT, kDbms)[1]->inresponse;

    // A metric request is no message of this program.
    d.send(queues::event_of<queues::GET_METRIC>(kForecast, 7));
    EXPECT_TRUE(d.waitLog("Got unknown message type: GET_METRIC"));

    stopOrderly(d);
    EXPECT_TRUE(d.hasLog(kForecast, "Initiating shutdown"));
    const auto forgets = d.payloads<queues::TQL_FORGET>(kDbms);
    ASSERT_EQ(forgets.size(), 2u);
    EXPECT_EQ(forgets[0]->req_id_to_forget, accumSerial);
    EXPECT_EQ(forgets[1]->req_id_to_forget, serial);
}

// A rolling daily and a non-rolling monthly accumulation of a check with
// 30 days of flat measurements (50 every 300 s) and no sums yet: both catch
// up in their first step, the month's start clears the one-shot sets, and
// the next step is not before 1800 s.
TEST(ForecastProgram, AccumulatesRollingAndByCalendarMonth) {
    ForecastDaemon d("signal flat;accum 1 1 5;accum 2 0 3");
    ASSERT_TRUE(d.startAll());
    auto appendsOf = [&](uint32_t n) {
        std::vector<const dbms::TSDB_Append_Data_Record_Data*> out;
        for (const auto* a : d.payloads<queues::TSDB_APPEND_DATA_RECORD>(kDbms))
            if (a->id == tql::id_t{57, n}) out.push_back(a);
        return out;
    };
    ASSERT_TRUE(d.runUntil([&] {
        return !appendsOf(1).empty() && !appendsOf(2).empty() &&
               d.hasLog(kForecast, "Exiting accumulation loop, nothing more to do");
    })) << d.logText();
    EXPECT_TRUE(d.hasLog(kForecast, "Got 2 check accumulations"));

    const auto rolling = appendsOf(1);
    ASSERT_GT(rolling.size(), 1400u);
    int64_t previous = 0;
    for (std::size_t i = 0; i < rolling.size(); ++i) {
        const auto& a = *rolling[i];
        EXPECT_EQ(a.index_property, 2600u);
        EXPECT_EQ(a.data_type, 5);
        EXPECT_EQ(a.new_state, 0);
        const auto& c = dynamic_cast<const tsdb::data_interval_continuous_t&>(*a.data);
        EXPECT_EQ(c.start, c.end);
        EXPECT_GT(c.end, previous);
        previous = c.end;
        // After the first day every window holds a whole day.
        if (i >= 48 && i + 1 < rolling.size()) {
            EXPECT_EQ(c.avg, 50.0f * 86400) << i;
        }
    }

    const auto monthly = appendsOf(2);
    const auto& first = dynamic_cast<const tsdb::data_interval_continuous_t&>(*monthly[0]->data);
    const auto& last =
        dynamic_cast<const tsdb::data_interval_continuous_t&>(*monthly.back()->data);
    EXPECT_EQ(monthly[0]->data_type, 6);
    EXPECT_EQ(first.min, 0);
    EXPECT_EQ(last.end % 300, 0);
    EXPECT_EQ(static_cast<int64_t>(last.max) % (50 * 300), 0);

    // The month's start lies in the 30 days unless the data began on the
    // 1st: the one-shot sets were cleared once.
    int clears = 0;
    for (const auto* u : d.payloads<queues::TQL_UPDATE>(kDbms))
        if (u->id == tql::id_t{57, 2}) {
            ++clears;
            EXPECT_NE(propertyOf(u->properties, 653), nullptr);
            EXPECT_NE(propertyOf(u->properties, 654), nullptr);
        }
    EXPECT_LE(clears, 1);
    if (clears == 1) {
        EXPECT_TRUE(d.hasLog(kForecast, "Clearing one-shot alert usage for check 57.2"));
    }

    stopOrderly(d);
    // Each step read its series once: nothing was due again meanwhile.
    int latest = 0;
    for (const auto* r : d.payloads<queues::TSDB_GET_LATEST_DATA_RECORD>(kDbms))
        latest += r->id[0] == 57;
    EXPECT_EQ(latest, 2);
}

// An exception reply to an accumulation's first request ends that step
// only: logged, and the server lives on to an orderly end.
TEST(ForecastProgram, AnExceptionReplyEndsOneAccumulationStep) {
    ForecastDaemon d("signal flat;accum 1 1 5;refuse 101");
    ASSERT_TRUE(d.startAll());
    EXPECT_TRUE(d.waitLog("Error accumulating: refused by the test")) << d.logText();
    stopOrderly(d);
}

TEST(ForecastProgram, StoresAModelForACheckWithoutOne) {
    ForecastDaemon d;
    ASSERT_TRUE(d.startAll());
    ASSERT_TRUE(d.runUntil([&] { return !d.creates(65).empty(); }));
    const int64_t now = std::time(nullptr);
    const dbms::Tql_Create_Data& model = *d.creates(65).front();
    EXPECT_EQ(model.parent_id, (tql::id_t{1, 1}));
    const auto* est = dynamic_cast<const tql::property_date_t*>(propertyOf(model.properties, 406));
    ASSERT_NE(est, nullptr);
    EXPECT_LE(std::abs(est->value - now), 120);
    const uint32_t kind = enumOf(model.properties, 404);
    EXPECT_TRUE(kind == 1 || kind == 2) << kind;
    EXPECT_NE(propertyOf(model.properties, 408), nullptr);
    EXPECT_NE(propertyOf(model.properties, 411), nullptr);
    const uint32_t cls = enumOf(model.properties, 405);
    EXPECT_TRUE(cls >= 1 && cls <= 3) << cls;

    // Taken under the check's lock, which is given back afterwards.
    ASSERT_TRUE(d.runUntil([&] { return !d.eventsOf(queues::TQL_DELETE, kDbms).empty(); }));
    const std::vector<std::string> order = d.requestTypes();
    const auto lockCreate = std::find(order.begin(), order.end(), "TQL_CREATE");
    const auto read = std::find(order.begin(), order.end(), "TSDB_GET_DATA");
    const auto remove = std::find(order.begin(), order.end(), "TQL_DELETE");
    EXPECT_LT(lockCreate - order.begin(), read - order.begin());
    EXPECT_LT(read - order.begin(), remove - order.begin());
    ASSERT_FALSE(d.creates(64).empty());
    EXPECT_LT(lockCreate - order.begin(), read - order.begin());
    stopOrderly(d);
}

struct PoorSignal {
    const char* script;
    const char* line;  // logged on the way
};

TEST(ForecastProgram, PoorSignalsStoreNoModel) {
    const PoorSignal cases[] = {
        {"signal short", "The signal is too short for modeling"},
        {"signal none", "Signal lost after first filter"},
        {"signal flat", "No forecast for this data series"},
    };
    for (const PoorSignal& c : cases) {
        SCOPED_TRACE(c.script);
        ForecastDaemon d(c.script);
        ASSERT_TRUE(d.startAll());
        ASSERT_TRUE(d.runUntil([&] { return !d.creates(65).empty(); }));
        const dbms::Tql_Create_Data& model = *d.creates(65).front();
        EXPECT_EQ(model.properties.size(), 2u);
        EXPECT_EQ(enumOf(model.properties, 404), 0u);
        EXPECT_NE(propertyOf(model.properties, 406), nullptr);
        EXPECT_TRUE(d.hasLog(kForecast, c.line));
        stopOrderly(d);
    }
}

TEST(ForecastProgram, StopsReadingAtAnIntervalOfAnotherKind) {
    ForecastDaemon d("signal bad");
    ASSERT_TRUE(d.startAll());
    ASSERT_TRUE(d.waitLog("DBMS returned bad data type"));
    ASSERT_TRUE(d.runUntil([&] { return !d.creates(65).empty(); }));
    stopOrderly(d);
}

// A model of order 8 over 256 samples of 300 s with a one-hour horizon,
// generated just now, and no evaluation yet: the first turn runs it.
std::string storedModel(int kind, const std::string& more = "") {
    return "model " + std::to_string(kind) + " 8 256 300 3600" + (more.empty() ? "" : ";" + more);
}

struct RunCase {
    int kind;
    std::size_t values;
    const char* limits;
    int32_t status;
};

TEST(ForecastProgram, PutsTheForecastWarnsAndRecordsTheEvaluation) {
    const RunCase cases[] = {
        {1, 12, "limits 10 1000", 12},
        {2, 13, "limits 10 20", 13},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.kind);
        ForecastDaemon d(storedModel(c.kind, c.limits));
        ASSERT_TRUE(d.startAll());
        ASSERT_TRUE(d.runUntil([&] { return !d.creates(66).empty(); }, 30)) << d.logText();
        EXPECT_TRUE(d.creates(65).empty());  // not due for a new model

        const auto puts = d.payloads<queues::TSDB_PUT_DATA>(kDbms);
        ASSERT_EQ(puts.size(), 1u);
        EXPECT_EQ(puts.front()->id, (tql::id_t{1, 1}));
        EXPECT_EQ(puts.front()->index_property, 2602u);
        EXPECT_EQ(puts.front()->data_type, 5);
        ASSERT_EQ(puts.front()->data.size(), c.values);
        const int64_t end = std::time(nullptr) / 300 * 300;
        for (std::size_t i = 0; i < c.values; ++i) {
            const auto* v =
                dynamic_cast<const tsdb::data_interval_continuous_t*>(puts.front()->data[i].get());
            ASSERT_NE(v, nullptr);
            // Measurements end at the last whole 5 minutes (within a minute
            // of the test's clock); the forecast follows them.
            EXPECT_NEAR(static_cast<double>(v->start - end), 300.0 * (i + 1), 300);
            EXPECT_EQ(v->end - v->start, 300);
            EXPECT_EQ(v->min, v->avg);
            EXPECT_GE(v->avg, 0);
            EXPECT_EQ(v->ngood, 1u);
        }
        if (c.kind == 2) {
            const auto* a = static_cast<const tsdb::data_interval_continuous_t*>(
                puts.front()->data[c.values - 1].get());
            const auto* b = static_cast<const tsdb::data_interval_continuous_t*>(
                puts.front()->data[c.values - 2].get());
            EXPECT_EQ(a->avg, b->avg);
        }

        const auto eval = d.creates(66).front();
        EXPECT_NE(propertyOf(eval->properties, 407), nullptr);
        EXPECT_NE(propertyOf(eval->properties, 412), nullptr);

        ASSERT_TRUE(
            d.runUntil([&] { return !d.payloads<queues::FORECAST_WARNING>(kAlert).empty(); }));
        const auto* warning = d.payloads<queues::FORECAST_WARNING>(kAlert).front();
        EXPECT_EQ(warning->check, (tql::id_t{1, 1}));
        EXPECT_EQ(warning->host, (tql::id_t{4, 1}));
        EXPECT_EQ(warning->alertGroup, (tql::id_t{9, 9}));  // the node's, for 0.2
        EXPECT_EQ(warning->status, c.status);
        EXPECT_TRUE(warning->subject.empty());
        EXPECT_TRUE(warning->body.empty());
        stopOrderly(d);
    }
}

TEST(ForecastProgram, FreshEvaluationsAndDisabledWarningsSendNothing) {
    {
        ForecastDaemon d(storedModel(1, "eval 100"));
        ASSERT_TRUE(d.startAll());
        ASSERT_TRUE(d.waitLog("IN process parent, nonblock=false"));
        stopOrderly(d);
        EXPECT_TRUE(d.payloads<queues::TSDB_PUT_DATA>(kDbms).empty());
    }
    {
        ForecastDaemon d(storedModel(1, "eval 1801;nowarn"));
        ASSERT_TRUE(d.startAll());
        ASSERT_TRUE(d.runUntil([&] {
            return !d.payloads<queues::TQL_UPDATE>(kDbms).empty() &&
                   !d.payloads<queues::TSDB_PUT_DATA>(kDbms).empty();
        }));
        stopOrderly(d);
        EXPECT_TRUE(d.payloads<queues::FORECAST_WARNING>(kAlert).empty());
    }
}

TEST(ForecastProgram, LosesLockRacesQuietly) {
    const char* scripts[] = {"race create", "locks 1;race update"};
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        ForecastDaemon d(script);
        ASSERT_TRUE(d.startAll());
        ASSERT_TRUE(d.waitLog("Someone acquired the lock before us. Skipping."));
        stopOrderly(d);
        EXPECT_TRUE(d.creates(65).empty());
        EXPECT_TRUE(d.payloads<queues::TSDB_GET_DATA>(kDbms).empty());
        EXPECT_TRUE(d.eventsOf(queues::TQL_DELETE, kDbms).empty());
    }
}

TEST(ForecastProgram, TakesOverALockLeftBehind) {
    ForecastDaemon d("locks 2");
    ASSERT_TRUE(d.startAll());
    ASSERT_TRUE(d.runUntil([&] { return d.eventsOf(queues::TQL_DELETE, kDbms).size() == 2; }));
    EXPECT_TRUE(d.creates(64).empty());
    const auto updates = d.payloads<queues::TQL_UPDATE>(kDbms);
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.front()->id, (tql::id_t{64, 2}));  // the last of the two
    EXPECT_TRUE(d.hasLogStarting("Successfully acquired lock on id 1.1"));
    stopOrderly(d);
}

TEST(ForecastProgram, AnExceptionReplyEndsOneChecksWorkOnly) {
    struct Case {
        const char* script;
        const char* line;
    };
    const Case cases[] = {
        {"refuse 95", "Got TQL error: refused by the test"},
        {"refuse 83", "Got TQL error: refused by the test"},
        {"model 1 8 256 300 3600;refuse 97", "TQL error: refused by the test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ForecastDaemon d(c.script);
        ASSERT_TRUE(d.startAll());
        ASSERT_TRUE(d.waitLog(c.line));
        // The server lives on and stops in order.
        stopOrderly(d);
    }
}

}  // namespace
}  // namespace forecast::test

namespace forecast::test {
namespace {

// A sibling whose event cannot be decoded is dropped, a flood of events the
// program has no use for is logged and dropped, and the server stops in
// order after both.
TEST(ForecastProgram, OutlivesUndecodableSiblingsAndFloods) {
    for (const char* kind : {"long", "deep", "type"}) {
        SCOPED_TRACE(kind);
        ForecastDaemon d;
        ASSERT_TRUE(d.startAll());
        ASSERT_TRUE(d.runUntil([&] { return d.initOk(kForecast); }));
        ASSERT_EQ(d.spawn(7, "kelvun-undecodable-sibling", {"7", "13", kind}), 0);
        if (std::string(kind) != "type") {
            EXPECT_TRUE(d.runUntil([&] { return d.hasLogStarting("Dropping the stream from "); }))
                << d.logText();
        }
        constexpr int kFlood = 2000;
        for (int i = 0; i < kFlood; ++i)
            d.send(queues::event_of<queues::GET_METRIC>(kForecast, i + 1));
        ASSERT_TRUE(d.runUntil([&] {
            return std::count_if(d.logs.begin(), d.logs.end(), [](const LogLine& l) {
                       return l.text == "Got unknown message type: GET_METRIC";
                   }) == kFlood;
        }));
        EXPECT_TRUE(d.running(kForecast));
        stopOrderly(d);
    }
}

}  // namespace
}  // namespace forecast::test
