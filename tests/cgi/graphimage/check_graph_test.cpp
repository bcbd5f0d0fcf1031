// The graph of one object over an in-memory peer: thresholds from
// percentages, plot limits against autoscale, the display options, the
// states of a check and of a stored report graph, and the text answers of
// the failures, bad series from the server among them.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cgi/graphimage/graph_building.h"
#include "cgi/pagepath.h"
#include "cgi/result_object.h"
#include "protocol/gui_protocol.h"
#include "protocol/messages_data.h"
#include "tests/cgi/memory_peer.h"
#include "tests/cgi/object_builder.h"

namespace {

using graphimage::GraphRequest;
using test::O;

// These tests run buildCheckGraph on one hand-built object and look at the graph it leaves, or at
// the text it fails with. A test describes the object, answer() turns pairs of start and end into
// a server answer of a given data type, and build() queues those answers, runs the builder and
// fills a Built. Type 3 gives enumerated intervals, type 5 continuous ones and other types
// sawtooth ones. Answers must be listed in the order in which the builder asks: measurements
// first, then the forecast.
protocol::GetDataResp* answer(int32_t type, const std::vector<std::pair<int32_t, int32_t>>& spans) {
    auto* a = new protocol::GetDataResp;
    a->dataType = type;
    for (const auto& [start, end] : spans) {
        auto interval = std::make_unique<protocol::DataInterval>();
        if (type == 3) {
            auto* e = new protocol::DataIntervalEnum;
            e->start = start;
            e->end = end;
            e->mask = 5;
            e->ngood = 1;
            interval->data.reset(e);
        } else if (type == 5) {
            auto* c = new protocol::DataIntervalContinuous;
            c->start = start;
            c->end = end;
            c->min = c->avg = c->max = 10;
            c->ngood = 1;
            interval->data.reset(c);
        } else {
            // The sawtooth values are left unset, because the tests that come this way compare
            // only times and numbers of points.
            auto* s = new protocol::DataIntervalSawtooth;
            s->start = start;
            s->end = end;
            s->ngood = 1;
            interval->data.reset(s);
        }
        a->intervals.emplace_back(std::move(interval));
    }
    return a;
}

// The graph covers 0 to 600. It is filled through a reference, so whatever was built before a
// failure stays readable, and an empty fatal means that the build ran to its end.
struct Built {
    grapher::Graph graph{grapher::Graph::CARTESIAN, 0, 600};
    std::string fatal;  // the text answer, when the build ended with one
};

// buildCheckGraph of the object with the query's options, the peer
// answering the measurements (and the forecast) in turn.
void build(Built& out, const O& object, const std::string& query,
           std::vector<protocol::BerValue*> answers, GraphRequest request = {}) {
    test::MemoryPeer peer;
    // Answers are matched to requests by number, counted from 0. The object is handed in and not
    // selected, so number 0 is already the request for measurements.
    int32_t serial = 0;
    for (protocol::BerValue* a : answers) peer.answer(serial++, a);
    const tqlquery::Object o(object.message());
    // Only a FatalPage becomes text for the test to compare; another exception leaves build() and
    // fails the test.
    try {
        graphimage::buildCheckGraph(out.graph, cgi::pagepath::fromQuery(query), *peer.session,
                                    request, o);
    } catch (const graphimage::FatalPage& page) {
        out.fatal = page.message;
    }
}

// One check is built under several settings. The warning is a percentage, 75 % of the range 0 to
// 200, hence 150, while the alert is a plain value and comes through as 190.
TEST(CheckGraph, ThresholdsPlotLimitsAndOptions) {
    O check("Check", "1.5");
    check.real("rangeMin", 0)
        .real("rangeMax", 200)
        .real("warnIfAbovePct", 75)
        .real("alertIfAbove", 190);
    Built plain;
    build(plain, check, "notopdetails=&show_pktloss=", {answer(5, {{0, 60}, {60, 120}})});
    ASSERT_EQ(plain.fatal, "");
    // Asserted, not merely expected, because the next line indexes the group and would read past
    // an empty vector.
    ASSERT_EQ(plain.graph.continuousGroups.size(), 1u);
    const grapher::DataSeries& main = plain.graph.continuousGroups[0][0].main;
    EXPECT_EQ(main.warnIfAbove, 150);
    EXPECT_EQ(main.alertIfAbove, 190);
    // A threshold that is not set is NaN, which compares unequal even to itself, so isnan is the
    // only usable test.
    EXPECT_TRUE(std::isnan(main.warnIfBelow));
    EXPECT_EQ(main.plotMin, 0);  // the range bounds the axis
    EXPECT_EQ(main.plotMax, 200);
    EXPECT_EQ(main.count, 2u);
    EXPECT_FALSE(plain.graph.topDetails);
    EXPECT_TRUE(plain.graph.showPktLoss);
    EXPECT_FALSE(plain.graph.showMinMax);
    EXPECT_TRUE(plain.graph.xTicks && plain.graph.yTicks);

    // The same range of 0 to 200 is still set, but autoscale leaves both plot limits open.
    GraphRequest autoscale;
    autoscale.autoscale = true;
    Built scaled;
    build(scaled, check, "noxticks=", {answer(5, {{0, 60}})}, autoscale);
    const grapher::DataSeries& free = scaled.graph.continuousGroups[0][0].main;
    EXPECT_TRUE(std::isnan(free.plotMin));
    EXPECT_TRUE(std::isnan(free.plotMax));
    EXPECT_FALSE(scaled.graph.xTicks);

    check.real("plotMin", 20);
    Built fixed;
    build(fixed, check, "", {answer(5, {{0, 60}})}, autoscale);
    EXPECT_EQ(fixed.graph.continuousGroups[0][0].main.plotMin, 20);  // explicit wins

    // Without rangeMax the 75 % has nothing to be a share of, so the warning stays unset instead
    // of turning into some number.
    O noRange("Check", "1.6");
    noRange.real("rangeMin", 0).real("warnIfAbovePct", 75);
    Built unbounded;
    build(unbounded, noRange, "", {answer(5, {{0, 60}})});
    EXPECT_TRUE(std::isnan(unbounded.graph.continuousGroups[0][0].main.warnIfAbove));
}

// The three forecast intervals touch, at 660 and at 720, so they join into one run. Each gives a
// point at its start and one at its end, which makes six.
TEST(CheckGraph, ForecastGoesIntoTheSecondSeries) {
    GraphRequest request;
    request.withForecast = true;
    Built built;
    build(built, O("Check", "1.5"), "",
          {answer(5, {{0, 60}}), answer(5, {{600, 660}, {660, 720}, {720, 780}})}, request);
    ASSERT_EQ(built.graph.continuousGroups.size(), 1u);
    EXPECT_EQ(built.graph.continuousGroups[0][0].forecast.runs.size(), 1u);
    EXPECT_EQ(built.graph.continuousGroups[0][0].forecast.runs[0].size(), 6u);
}

// Each position in stateColors is a state: g, y and r give severities 0, 1 and 2. State 1 has no
// label, so a check drops it, while a report graph keeps all three.
TEST(CheckGraph, StatesOfACheckAndOfAReportGraph) {
    for (const char* kind : {"Check", "ReportResultGraph"}) {
        O object(kind, "1.5");
        object.text("stateColors", "gyr").text("stateLabel0", "up").text("stateLabel2", "down");
        Built built;
        build(built, object, "", {answer(3, {{0, 60}})});
        ASSERT_EQ(built.graph.enumCharts.size(), 1u) << kind;
        const grapher::EnumSeries& series = built.graph.enumCharts[0][0];
        const std::map<int, int> expected = std::string(kind) == "Check"
                                                ? std::map<int, int>{{0, 0}, {2, 2}}
                                                : std::map<int, int>{{0, 0}, {1, 1}, {2, 2}};
        EXPECT_EQ(series.main.stateSeverity, expected) << kind;
        // No forecast was asked for, yet its series carries the state names; the severities stay
        // with the measurements alone.
        EXPECT_EQ(series.forecast.stateNames, series.main.stateNames);
        EXPECT_TRUE(series.forecast.stateSeverity.empty());
        EXPECT_EQ(series.main.runs.size(), 1u);
    }
}

// Uptime keeps its intervals as they came, the gap from 100 to 200 included, whereas an
// accumulation becomes an ordinary continuous series with two points for its one interval.
TEST(CheckGraph, UptimeAndAccumulation) {
    Built uptime;
    build(uptime, O("Check", "1.5"), "", {answer(2, {{0, 100}, {200, 300}})});
    ASSERT_EQ(uptime.graph.uptimeSeries.size(), 1u);
    EXPECT_EQ(uptime.graph.uptimeSeries[0].intervals,
              (std::vector<grapher::UptimeInterval>{{0, 100}, {200, 300}}));

    Built accumulated;
    build(accumulated, O("CheckAccumulation", "1.5"), "", {answer(6, {{0, 100}})});
    ASSERT_EQ(accumulated.graph.continuousGroups.size(), 1u);
    EXPECT_EQ(accumulated.graph.continuousGroups[0][0].main.runs[0].size(), 2u);
    EXPECT_TRUE(accumulated.graph.continuousGroups[0][0].forecast.runs.empty());
}

// Each case is one bad answer and the exact text expected for it. In the overlap case the second
// interval starts at 50, before the first ends at 60, hence the -10, and its own length is 120 -
// 50 = 70.
TEST(CheckGraph, FailuresEndWithTheirText) {
    auto* refused = new protocol::ErrorResp;
    refused->code = 1;
    struct Case {
        const char* what;
        protocol::BerValue* answer;
        std::string text;
    } cases[] = {
        {"unknown type", answer(4, {}), "Got unknown datatype1: 4"},
        {"refused request", refused,
         std::string("Couldn't get data for check 1.5: Protocol error: ") + tql::errorText(1)},
        // The store never sends these; a server that does costs the graph.
        {"overlap", answer(5, {{0, 60}, {50, 120}}),
         "Couldn't get data for check 1.5: Overlap between two records in findContiguous: 60, "
         "-10, 70"},
        {"negative interval", answer(3, {{60, 0}}),
         "Couldn't get data for check 1.5: Got negative time interval in findContiguous"},
        {"interval of another class", answer(5, {}), ""},
    };
    // An enum interval in a continuous answer.
    auto* mixed = static_cast<protocol::GetDataResp*>(cases[4].answer);
    // answer() picks the interval class from the type and so cannot produce a mismatch; the
    // enumerated interval is put into the continuous answer by hand.
    auto interval = std::make_unique<protocol::DataInterval>();
    interval->data.reset(new protocol::DataIntervalEnum);
    mixed->intervals.emplace_back(std::move(interval));
    // The mixed case is reached by its index, so it has to remain the fifth entry when cases are
    // added.
    cases[4].text = "Couldn't get data for check 1.5: Error in data format";
    for (const Case& c : cases) {
        Built built;
        build(built, O("Check", "1.5"), "", {c.answer});
        EXPECT_EQ(built.fatal, c.text) << c.what;
    }
}

}  // namespace
