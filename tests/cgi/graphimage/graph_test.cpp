// Building graphs from check objects over an in-memory peer: the requests
// of a batch, thresholds and states, shared panels, multi-check series and
// their sums, and the accumulation of sums on the merged time grid.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cgi/graphimage/check_data.h"
#include "cgi/graphimage/graph_building.h"
#include "cgi/graphimage/sums.h"
#include "cgi/result_object.h"
#include "common/units.h"
#include "protocol/gui_protocol.h"
#include "protocol/messages_data.h"
#include "protocol/messages_query.h"
#include "tests/cgi/memory_peer.h"
#include "tests/cgi/object_builder.h"

namespace {

using graphimage::GraphRequest;
using test::O;

// These tests check graph building in stages: the batch that requests check data, the reading of
// thresholds and states, the summing of series, and whole graphs of several checks or of a
// multi-check. Objects come from check() or the O builder, and selectAnswer() and dataAnswer()
// wrap them and their measurements as server answers. Those are queued on a memory peer under the
// number of the request they belong to, counted from 0. A batch sends its select first and then
// the data requests by ascending check id, so the numbers in each test depend on that order.
std::vector<uint8_t> unitBlob(const std::string& text) {
    const std::string blob = units::Unit(text).toBlob();
    return {blob.begin(), blob.end()};
}

// An empty unit leaves the property out altogether, so the object then has no unit rather than a
// blank one.
O check(const std::string& id, const std::string& label, const std::string& unit) {
    O o("Check", id);
    o.text("longLabel", label);
    if (!unit.empty()) o.blob("unit", unitBlob(unit));
    return o;
}

// One number serves for every data type: it is the state mask of an enumerated interval, and the
// minimum, average and maximum alike of the others.
struct Interval {
    int32_t start, end;
    double value;
};

protocol::GetDataResp* dataAnswer(int32_t type, const std::vector<Interval>& intervals) {
    auto* answer = new protocol::GetDataResp;
    answer->dataType = type;
    for (const Interval& i : intervals) {
        auto interval = std::make_unique<protocol::DataInterval>();
        if (type == 3) {
            auto* e = new protocol::DataIntervalEnum;
            e->start = i.start;
            e->end = i.end;
            e->mask = static_cast<uint32_t>(i.value);
            e->ngood = 1;
            interval->data.reset(e);
        } else {
            // A null pointer here means that the type is not 5, and the sawtooth branch below
            // takes over.
            auto* c = type == 5 ? static_cast<protocol::DataIntervalContinuous*>(
                                      new protocol::DataIntervalContinuous)
                                : nullptr;
            if (c != nullptr) {
                c->start = i.start;
                c->end = i.end;
                c->min = c->avg = c->max = i.value;
                c->ngood = 1;
                interval->data.reset(c);
            } else {
                auto* s = new protocol::DataIntervalSawtooth;
                s->start = i.start;
                s->end = i.end;
                s->min = s->avg = s->max = i.value;
                s->ngood = 1;
                interval->data.reset(s);
            }
        }
        answer->intervals.emplace_back(std::move(interval));
    }
    return answer;
}

// The vector is used up: take() hands each object's message to the answer. A test that still needs
// to read an object calls message() before passing it here.
protocol::SelectResp* selectAnswer(std::vector<O> objects) {
    auto* answer = new protocol::SelectResp;
    for (O& o : objects) answer->objects.emplace_back(o.take());
    return answer;
}

// The request bodies the session wrote, by kind.
struct Sent {
    // Selects are only counted. The three vectors below run in parallel, so the same index in each
    // belongs to one data request.
    int selects = 0;
    std::vector<std::string> data;  // object and property
    std::vector<std::pair<int32_t, int32_t>> windows;
    std::vector<bool> raw;
};

Sent sentRequests(test::MemoryPeer& peer) {
    Sent sent;
    for (const auto& m : peer.sent()) {
        // Messages that are not requests are passed over, and requests of other kinds leave no
        // trace in the result.
        const auto* request = dynamic_cast<const protocol::Request*>(m.get());
        if (request == nullptr) continue;
        if (dynamic_cast<const protocol::SelectReq*>(request->req.get())) ++sent.selects;
        if (const auto* d = dynamic_cast<const protocol::GetDataReq*>(request->req.get())) {
            sent.data.push_back(d->object + " " + d->property);
            sent.windows.emplace_back(d->start, d->end);
            sent.raw.push_back(d->raw);
            // Checked here so that every test reading the requests also checks that each data
            // request asks for 600 values from offset 0.
            EXPECT_EQ(d->count, 600);
            EXPECT_EQ(d->offset, 0);
        }
    }
    return sent;
}

// The ids are given as 1.7, 1.5, 1.6 but requested in ascending order, and each check's forecast
// follows directly after its measurements.
TEST(CheckDataBatch, EveryRequestLeavesBeforeAnyAnswerIsRead) {
    test::MemoryPeer peer;
    GraphRequest request;
    request.start = 100;
    request.end = 700;
    request.withForecast = true;
    graphimage::CheckDataBatch batch(*peer.session, request, {"1.7", "1.5", "1.6"});
    // Nothing has been queued for reading yet, so whatever is found here was written by the
    // constructor alone.
    Sent sent = sentRequests(peer);
    EXPECT_EQ(sent.selects, 1);
    EXPECT_EQ(sent.data,
              (std::vector<std::string>{"1.5 tsdbIndex", "1.5 tsdbForecast", "1.6 tsdbIndex",
                                        "1.6 tsdbForecast", "1.7 tsdbIndex", "1.7 tsdbForecast"}));
    for (const auto& w : sent.windows) EXPECT_EQ(w, (std::pair<int32_t, int32_t>{100, 700}));
    for (bool raw : sent.raw) EXPECT_FALSE(raw);

    // The objects are pushed one at a time because a braced list would copy its elements, while a
    // pushed temporary can be moved.
    peer.answer(0, selectAnswer([] {
                    std::vector<O> v;
                    v.push_back(check("1.5", "a", "ms"));
                    v.push_back(check("1.6", "b", "ms"));
                    v.push_back(check("1.7", "c", "ms"));
                    return v;
                }()));
    // The select is number 0, check 1.5 has 1 and 2, and check 1.6 has 3 and 4. The answers for
    // 1.5 and 1.7 are left out, which shows that getCheckData manages with those of the check
    // asked for.
    peer.answer(3, dataAnswer(5, {{0, 60, 1}}));
    peer.answer(4, dataAnswer(5, {{0, 60, 2}, {60, 120, 3}}));
    const tqlquery::Object* object = nullptr;
    graphimage::CheckData data, forecast;
    batch.getCheckData("1.6", object, data, forecast);
    EXPECT_EQ(object->id(), "1.6");
    EXPECT_EQ(data.type, 5);
    EXPECT_EQ(data.intervals->size(), 1u);
    EXPECT_EQ(forecast.intervals->size(), 2u);
    // Asked again: nothing more is read (nothing is queued).
    batch.getCheckData("1.6", object, data, forecast);
    EXPECT_EQ(data.intervals->size(), 1u);
    EXPECT_TRUE(peer.stream().input.empty());
}

// The window of 100 to 700 is set aside in report mode: the requests run from 0 to the largest
// 32-bit signed integer. Without withForecast there is one data request per check, hence three.
TEST(CheckDataBatch, ReportModeAsksForTheWholeSeries) {
    test::MemoryPeer peer;
    GraphRequest request;
    request.start = 100;
    request.end = 700;
    request.reportMode = true;
    graphimage::CheckDataBatch batch(*peer.session, request, {"1.5", "1.6", "1.7"});
    Sent sent = sentRequests(peer);
    EXPECT_EQ(sent.selects, 1);
    ASSERT_EQ(sent.data.size(), 3u);
    for (const auto& w : sent.windows) EXPECT_EQ(w, (std::pair<int32_t, int32_t>{0, 2147483647}));
}

// The select succeeds and the data request, number 1, is refused. The refusal surfaces in
// getCheckData, as an exception that carries the server's code and its text.
TEST(CheckDataBatch, AFailedDataRequestRaisesItsCode) {
    test::MemoryPeer peer;
    graphimage::CheckDataBatch batch(*peer.session, GraphRequest{}, {"1.5"});
    (void)peer.sent();
    std::vector<O> v;
    v.push_back(check("1.5", "a", ""));
    peer.answer(0, selectAnswer(std::move(v)));
    auto* error = new protocol::ErrorResp;
    error->code = 2;
    peer.answer(1, error);
    const tqlquery::Object* object = nullptr;
    graphimage::CheckData data, forecast;
    try {
        batch.getCheckData("1.5", object, data, forecast);
        // Reached only when nothing was thrown; without it a call that wrongly succeeds would pass
        // the test.
        ADD_FAILURE();
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), 2);
        EXPECT_EQ(e.message(), std::string("Protocol error: ") + tql::errorText(2));
    }
}

// An answer cut short by the server: the batch raises, it neither waits
// for the rest nor ends the program.
TEST(CheckDataBatch, ATruncatedAnswerRaises) {
    test::MemoryPeer peer;
    graphimage::CheckDataBatch batch(*peer.session, GraphRequest{}, {"1.5"});
    (void)peer.sent();
    std::vector<O> v;
    v.push_back(check("1.5", "a", ""));
    peer.answer(0, selectAnswer(std::move(v)));
    // The response is encoded by hand because only its first half is to arrive. It goes into the
    // input behind the complete select answer, so reading breaks off in the middle of the data.
    protocol::Response response;
    response.reqId = 1;
    response.resp.reset(dataAnswer(5, {{0, 60, 1}, {60, 120, 2}}));
    const std::vector<uint8_t> bytes = protocol::encode(response, false);
    peer.stream().input.insert(peer.stream().input.end(), bytes.begin(),
                               bytes.begin() + bytes.size() / 2);
    const tqlquery::Object* object = nullptr;
    graphimage::CheckData data, forecast;
    EXPECT_THROW(batch.getCheckData("1.5", object, data, forecast), error::Exception);
}

// A threshold is looked up by its name and, failing that, as a percentage under the name with Pct
// added. 75 % of 0 to 200 is 150. For alertIfAbove both are set, and the value 180 beats the 20
// that 10 % would give. An open range or a missing property gives NaN.
TEST(Thresholds, PercentagesOfTheRange) {
    O check("Check", "1.5");
    check.real("warnIfAbovePct", 75).real("alertIfAbove", 180).real("alertIfAbovePct", 10);
    const tqlquery::Object o(check.message());
    EXPECT_EQ(graphimage::thresholdValue(o, 0, 200, "warnIfAbove"), 150);
    EXPECT_EQ(graphimage::thresholdValue(o, 0, 200, "alertIfAbove"), 180);  // the value wins
    EXPECT_TRUE(std::isnan(graphimage::thresholdValue(o, 0, std::nan(""), "warnIfAbove")));
    EXPECT_TRUE(std::isnan(graphimage::thresholdValue(o, 0, 200, "warnIfBelow")));
}

TEST(States, ColoursAndLabels) {
    O o("Check", "1.5");
    o.text("stateColors", "gyr").text("stateLabel0", "up").text("stateLabel2", "down");
    const tqlquery::Object single(o.message());
    grapher::EnumDataSeries checkStates;
    // The flag tells a stored report graph from a check: with false, state 1 is dropped for want
    // of a label, and with true it keeps its severity.
    graphimage::readStates(single, false, checkStates);
    EXPECT_EQ(checkStates.stateSeverity, (std::map<int, int>{{0, 0}, {2, 2}}));
    EXPECT_EQ(checkStates.stateNames, (std::map<int, std::string>{{0, "up"}, {2, "down"}}));
    grapher::EnumDataSeries reportStates;
    graphimage::readStates(single, true, reportStates);
    EXPECT_EQ(reportStates.stateSeverity, (std::map<int, int>{{0, 0}, {1, 1}, {2, 2}}));
    // The state without a label is simply absent from the names; it does not get an empty one.
    EXPECT_EQ(reportStates.stateNames.count(1), 0u);

    O five("Check", "1.6");
    // All five states are labelled, so here the colours decide. The x at position 2 and the blank
    // at position 3 give no severity, and both states drop out. The later ones do not move up: r
    // at position 4 still belongs to state 4. The labels are set out of order, which must make no
    // difference.
    five.text("stateColors", "gyx r").text("stateLabel2", "two").text("stateLabel4", "four");
    five.text("stateLabel0", "zero").text("stateLabel1", "one").text("stateLabel3", "three");
    grapher::EnumDataSeries states;
    graphimage::readStates(tqlquery::Object(five.message()), false, states);
    EXPECT_EQ(states.stateSeverity, (std::map<int, int>{{0, 0}, {1, 1}, {4, 2}}));
    EXPECT_EQ(states.stateNames.count(2), 0u);
}

// Three checks in bytes, kilobytes and bits per second, and two enumerated
// checks of equal labels but other colours.
TEST(ChecksGraph, CompatibleUnitsAndEqualLabelsSharePanels) {
    test::MemoryPeer peer;
    grapher::Graph graph(grapher::Graph::CARTESIAN, 0, 600);
    std::vector<O> objects;
    // The labels run against the order of the ids, so the expected order a, c within the first
    // panel can only come from sorting by label.
    objects.push_back(check("1.5", "c", "B"));
    objects.push_back(check("1.6", "a", "kB"));
    objects.push_back(check("1.7", "b", "bit/s"));
    O e1("Check", "1.8");
    e1.text("longLabel", "d")
        .text("stateColors", "gr")
        .text("stateLabel0", "ok")
        .text("stateLabel1", "bad");
    O e2("Check", "1.9");
    e2.text("longLabel", "e")
        .text("stateColors", "rg")
        .text("stateLabel0", "ok")
        .text("stateLabel1", "bad");
    // The graph builder gets bare pointers, so this vector owns the objects and has to live until
    // the call is over. It also has to be filled before e1 and e2 are moved into the answer
    // further down.
    std::vector<std::unique_ptr<tqlquery::Object>> held;
    for (O* o : {&objects[0], &objects[1], &objects[2], &e1, &e2})
        held.push_back(std::make_unique<tqlquery::Object>(o->message()));
    std::vector<const tqlquery::Object*> list;
    for (const auto& h : held) list.push_back(h.get());

    // The answers in the order the batch sends its requests: select, then
    // the ids in order.
    std::vector<O> answer;
    answer.push_back(check("1.5", "c", "B"));
    answer.push_back(check("1.6", "a", "kB"));
    answer.push_back(check("1.7", "b", "bit/s"));
    answer.push_back(std::move(e1));
    answer.push_back(std::move(e2));
    peer.answer(0, selectAnswer(std::move(answer)));
    peer.answer(1, dataAnswer(5, {{0, 60, 100}}));
    peer.answer(2, dataAnswer(5, {{0, 60, 2}}));
    peer.answer(3, dataAnswer(5, {{0, 60, 8}}));
    peer.answer(4, dataAnswer(3, {{0, 60, 1}}));
    peer.answer(5, dataAnswer(3, {{0, 60, 2}}));
    graphimage::buildChecksGraph(graph, *peer.session, GraphRequest{}, list);

    // Bytes and kilobytes convert into each other and share a panel; bits per second do not, and
    // get a second one.
    ASSERT_EQ(graph.continuousGroups.size(), 2u);
    const grapher::ContinuousGroup& first = graph.continuousGroups[0];
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].label, "a");
    EXPECT_EQ(first[1].label, "c");
    ASSERT_EQ(graph.continuousGroups[1].size(), 1u);
    EXPECT_EQ(graph.continuousGroups[1][0].label, "b");
    ASSERT_EQ(graph.enumCharts.size(), 1u);
    ASSERT_EQ(graph.enumCharts[0].size(), 2u);
    // The second check has the colours "rg", so its state 0 is red, severity 2. Sharing a chart
    // with the first check must not give it that check's colours.
    EXPECT_EQ(graph.enumCharts[0][1].main.stateSeverity.at(0), 2);
    // A several-checks graph keeps the grapher's display defaults.
    EXPECT_TRUE(graph.xTicks && graph.topDetails);
    EXPECT_FALSE(graph.showMinMax);
}

TEST(ChecksGraph, AnUnknownDataTypeEndsWithItsText) {
    test::MemoryPeer peer;
    grapher::Graph graph(grapher::Graph::CARTESIAN, 0, 600);
    std::vector<O> answer;
    answer.push_back(check("1.5", "c", ""));
    // Read before the vector is moved into the answer on the next line, after which its front can
    // no longer be used.
    const tqlquery::Object object(answer.front().message());
    peer.answer(0, selectAnswer(std::move(answer)));
    peer.answer(1, dataAnswer(4, {}));
    try {
        graphimage::buildChecksGraph(graph, *peer.session, GraphRequest{}, {&object});
        ADD_FAILURE();
    } catch (const graphimage::FatalPage& page) {
        EXPECT_EQ(page.message, "Got unknown datatype3: 4");
    }
}

// Each point gets its value as average, one less as minimum, one more as maximum, and a loss of
// 0.25. The sum takes a run's first value times its length, so sum divided by count is the true
// mean only for runs of one constant value.
grapher::DataSeries series(std::vector<std::vector<std::pair<int64_t, double>>> runs) {
    grapher::DataSeries s;
    for (const auto& run : runs) {
        s.runs.emplace_back();
        for (const auto& [t, v] : run) s.runs.back().push_back({t, v - 1, v, v + 1, 0.25});
        s.sum += double(run.size()) * (run.empty() ? 0 : run.front().second);
        s.count += static_cast<uint32_t>(run.size());
    }
    return s;
}

std::vector<int64_t> times(const grapher::Run& run) {
    std::vector<int64_t> t;
    for (const auto& p : run) t.push_back(p.time);
    return t;
}

// The merged grid is 0, 5, 10, 15, 20, but b covers only 5 to 15, so the points at 0 and 20 fall
// away. At 5, a lies halfway between 0 and 10 and adds 5 to b's 100; at 10, b lies halfway between
// 100 and 200 and adds 150.
TEST(Accumulation, PointsOnlyWhereEveryTermHasData) {
    const grapher::DataSeries a = series({{{0, 0}, {10, 10}, {20, 20}}});
    const grapher::DataSeries b = series({{{5, 100}, {15, 200}}});
    grapher::DataSeries sum;
    graphimage::accumulateSeries(sum, {a, b});
    ASSERT_EQ(sum.runs.size(), 1u);
    EXPECT_EQ(times(sum.runs[0]), (std::vector<int64_t>{5, 10, 15}));
    const grapher::DataPoint& at5 = sum.runs[0][0];
    EXPECT_DOUBLE_EQ(at5.avg, 5 + 100);  // a interpolated between 0 and 10
    EXPECT_DOUBLE_EQ(at5.min, -1 + 99);  // the smaller neighbour's minimum
    EXPECT_DOUBLE_EQ(at5.max, 11 + 101);
    // The first contribution gives the fraction lost: interpolated at 5,
    // a's own point at 10.
    EXPECT_TRUE(std::isnan(at5.loss));
    EXPECT_DOUBLE_EQ(sum.runs[0][1].loss, 0.25);
    EXPECT_DOUBLE_EQ(sum.runs[0][1].avg, 10 + 150);
    EXPECT_EQ(sum.count, 1u);
    // The smallest minimum is at 5: a's -1, taken from its point at 0, plus b's 99.
    EXPECT_DOUBLE_EQ(sum.min, 98);
    EXPECT_DOUBLE_EQ(sum.max, 21 + 201);  // at 15: a between 10 and 20
}

TEST(Accumulation, OneTermIsACopyAndAGapSplitsTheSum) {
    const grapher::DataSeries a = series({{{0, 4}, {10, 4}}, {{40, 4}, {50, 4}}});
    grapher::DataSeries copy;
    graphimage::accumulateSeries(copy, {a});
    ASSERT_EQ(copy.runs.size(), 2u);
    EXPECT_EQ(times(copy.runs[0]), (std::vector<int64_t>{0, 10}));
    EXPECT_EQ(times(copy.runs[1]), (std::vector<int64_t>{40, 50}));
    EXPECT_DOUBLE_EQ(copy.runs[0][0].loss, 0.25);
    // Only the mean is compared, 16 / 4 = 4, so the copy is free to hold its sum and count on
    // another scale.
    EXPECT_DOUBLE_EQ(copy.sum / copy.count, a.sum / a.count);

    // This series runs through from 0 to 50, with a point at 25 in the middle of the other's gap.
    // That point is dropped and the sum breaks there, although the series named first has data
    // throughout.
    const grapher::DataSeries b = series({{{0, 1}, {25, 1}, {50, 1}}});
    grapher::DataSeries sum;
    graphimage::accumulateSeries(sum, {b, a});
    ASSERT_EQ(sum.runs.size(), 2u);
    EXPECT_EQ(times(sum.runs[0]), (std::vector<int64_t>{0, 10}));
    EXPECT_EQ(times(sum.runs[1]), (std::vector<int64_t>{40, 50}));
}

// The fields are time, minimum, average, maximum and loss. At 5, halfway, the average is 2 + (12 -
// 2) / 2 = 7, while the minimum and maximum are the outer ones of both neighbours, 0 and 9. The
// loss is NaN even though both neighbours have 0: it is not interpolated.
TEST(Accumulation, InterpolatedPoint) {
    const grapher::DataPoint p{0, 1, 2, 3, 0}, n{10, 0, 12, 9, 0};
    const grapher::DataPoint at = graphimage::interpolatePoint(5, p, n);
    EXPECT_DOUBLE_EQ(at.avg, 7);
    EXPECT_EQ(at.min, 0);
    EXPECT_EQ(at.max, 9);
    EXPECT_TRUE(std::isnan(at.loss));
}

// A multi-check of the series "b" (a sum of checks in milliseconds and in
// bytes) and "a" (one check): "a" is drawn first, "b" becomes an error line.
TEST(MultiCheckGraph, SeriesByNameAndASumOfIncompatibleUnits) {
    O m("MultiCheck", "1.20");
    O b("Series", "1.21");
    b.text("name", "b").ref("expression", "1.22");
    O sum("SumExpression", "1.22");
    sum.ids("terms", {"1.23", "1.24"});
    O t1("CheckExpression", "1.23");
    t1.ref("check", "1.5");
    O t2("CheckExpression", "1.24");
    t2.ref("check", "1.6");
    // The sum and its terms are all direct children of the series. The tree is tied together by
    // the ids in expression and terms, not by nesting.
    b.child(std::move(sum)).child(std::move(t1)).child(std::move(t2));
    O a("Series", "1.25");
    a.text("name", "a").ref("expression", "1.26");
    O only("CheckExpression", "1.26");
    only.ref("check", "1.5");
    a.child(std::move(only));
    m.child(std::move(b)).child(std::move(a));
    tqlquery::Object multi(m.message());

    // The numbers follow the order of drawing, not that of the children: "a" uses select 0 and
    // data 1, then "b" uses select 2 and data 3 and 4. Check 1.5 is asked for once per series, so
    // it has to be answered twice.
    test::MemoryPeer peer;
    std::vector<O> first;
    first.push_back(check("1.5", "x", "ms"));
    peer.answer(0, selectAnswer(std::move(first)));
    peer.answer(1, dataAnswer(5, {{0, 60, 1}}));
    std::vector<O> second;
    second.push_back(check("1.5", "x", "ms"));
    second.push_back(check("1.6", "y", "B"));
    peer.answer(2, selectAnswer(std::move(second)));
    peer.answer(3, dataAnswer(5, {{0, 60, 1}}));
    peer.answer(4, dataAnswer(5, {{0, 60, 1}}));
    grapher::Graph graph(grapher::Graph::CARTESIAN, 0, 600);
    graphimage::buildMultiCheckGraph(graph, *peer.session, GraphRequest{}, multi);
    ASSERT_EQ(graph.continuousGroups.size(), 1u);
    EXPECT_EQ(graph.continuousGroups[0][0].label, "a");
    // A series that cannot be summed costs only itself. It leaves its name and the reason in
    // errors, and the other one is still drawn.
    ASSERT_EQ(graph.errors.size(), 1u);
    EXPECT_EQ(graph.errors[0].first, "b");
    // rfind from position 0 can match only at the very start, so this tests the prefix and leaves
    // the rest of the text open.
    EXPECT_EQ(graph.errors[0].second.rfind("Incompatible units: ", 0), 0u)
        << graph.errors[0].second;
}

// A sum of a check in bytes and one in kilobytes is drawn in bytes.
TEST(MultiCheckGraph, TermsAreConvertedIntoTheFirstTermsUnit) {
    O m("MultiCheck", "1.20");
    O s("Series", "1.21");
    s.text("name", "traffic").ref("expression", "1.22");
    O sum("SumExpression", "1.22");
    sum.ids("terms", {"1.23"});
    // A single term may name several checks. Each of them goes into the sum, so this one term
    // brings both 1.5 and 1.6.
    O multiTerm("MultiCheckExpression", "1.23");
    multiTerm.ids("check", {"1.5", "1.6"});
    s.child(std::move(sum)).child(std::move(multiTerm));
    m.child(std::move(s));
    tqlquery::Object multi(m.message());

    test::MemoryPeer peer;
    std::vector<O> objects;
    objects.push_back(check("1.5", "x", "B"));
    objects.push_back(check("1.6", "y", "kB"));
    peer.answer(0, selectAnswer(std::move(objects)));
    peer.answer(1, dataAnswer(5, {{0, 60, 10}}));
    peer.answer(2, dataAnswer(5, {{0, 60, 2}}));
    grapher::Graph graph(grapher::Graph::CARTESIAN, 0, 600);
    graphimage::buildMultiCheckGraph(graph, *peer.session, GraphRequest{}, multi);
    // The streamed part is evaluated only when the assertion fails, that is when errors has an
    // entry, so its index is valid there.
    ASSERT_TRUE(graph.errors.empty()) << graph.errors[0].second;
    ASSERT_EQ(graph.continuousGroups.size(), 1u);
    const grapher::DataSeries& main = graph.continuousGroups[0][0].main;
    // The first term is in bytes, and so is the result: the 2 kB of the second check become 2048
    // and the total 2058.
    EXPECT_EQ(main.unit.label(), units::Unit("B").label());
    ASSERT_EQ(main.runs.size(), 1u);
    // Data units count their prefixes in steps of 1024.
    EXPECT_DOUBLE_EQ(main.runs[0][0].avg, 10 + 2 * 1024);
}

}  // namespace

namespace {

// A sum whose terms name no check draws nothing; a sum nested as a term
// contributes its one series.
TEST(MultiCheckGraph, EmptyAndNestedSums) {
    O m("MultiCheck", "1.20");
    O empty("Series", "1.21");
    empty.text("name", "empty").ref("expression", "1.22");
    O none("SumExpression", "1.22");
    none.ids("terms", {"1.23"});
    O nullCheck("CheckExpression", "1.23");
    // The reference is present but null, which leaves the sum without a check to ask for.
    nullCheck.null("check", 7);
    empty.child(std::move(none)).child(std::move(nullCheck));
    O nested("Series", "1.30");
    nested.text("name", "nested").ref("expression", "1.31");
    O outer("SumExpression", "1.31");
    // The first term is itself a sum, with check 1.5 as its only term, and the second term names
    // the same check directly.
    outer.ids("terms", {"1.32", "1.34"});
    O inner("SumExpression", "1.32");
    inner.ids("terms", {"1.33"});
    O one("CheckExpression", "1.33");
    one.ref("check", "1.5");
    O two("CheckExpression", "1.34");
    two.ref("check", "1.5");
    nested.child(std::move(outer))
        .child(std::move(inner))
        .child(std::move(one))
        .child(std::move(two));
    m.child(std::move(empty)).child(std::move(nested));
    tqlquery::Object multi(m.message());

    // One select and one data answer serve the whole multi-check. The empty series sends no
    // request, or it would shift these numbers, and check 1.5 is fetched once although two terms
    // use it.
    test::MemoryPeer peer;
    std::vector<O> objects;
    objects.push_back(check("1.5", "x", "ms"));
    peer.answer(0, selectAnswer(std::move(objects)));
    peer.answer(1, dataAnswer(5, {{0, 60, 3}}));
    grapher::Graph graph(grapher::Graph::CARTESIAN, 0, 600);
    graphimage::buildMultiCheckGraph(graph, *peer.session, GraphRequest{}, multi);
    // A sum without checks is no error: it is left out silently, and only "nested" appears in the
    // graph.
    EXPECT_TRUE(graph.errors.empty());
    ASSERT_EQ(graph.continuousGroups.size(), 1u);
    ASSERT_EQ(graph.continuousGroups[0].size(), 1u);
    EXPECT_EQ(graph.continuousGroups[0][0].label, "nested");
    // The one answer counts once for each term that names the check: 3 through the inner sum and 3
    // directly.
    EXPECT_DOUBLE_EQ(graph.continuousGroups[0][0].main.runs[0][0].avg, 6);
}

}  // namespace
