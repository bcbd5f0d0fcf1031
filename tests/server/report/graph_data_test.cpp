// A stored report graph added to a graph being drawn: the series of each
// dataset type, the state colours and labels, the display unit and the
// thresholds, and the series that fail the graph with an error instead of
// ending the process.
#include <gtest/gtest.h>

#include <cmath>

#include "common/class_names.h"
#include "common/errors.h"
#include "render/grapher/graph.h"
#include "server/report/result_objects.h"

namespace {

// Draws stored graphs from scripted data and checks what arrives in the grapher::Graph.
// StoredGraph plays the database: a test sets the graph object's properties, the dataset type and
// the intervals, and draw() runs them through addDatasetTo. The helpers for intervals and unit
// blobs only build that input. Dataset types 5, 3 and 2 come out as continuous, state and uptime
// series, while type 4 is refused with an exception.
tsdb::interval_ptr continuous(int64_t start, int64_t end, float min, float avg, float max) {
    auto c = std::make_unique<tsdb::data_interval_continuous_t>();
    c->start = start;
    c->end = end;
    c->min = min;
    c->avg = avg;
    c->max = max;
    c->ngood = 1;
    return tsdb::interval_ptr(std::move(c));
}

tsdb::interval_ptr enumerated(int64_t start, int64_t end, uint32_t mask) {
    auto e = std::make_unique<tsdb::data_interval_enum_t>();
    e->start = start;
    e->end = end;
    e->mask = mask;
    return tsdb::interval_ptr(std::move(e));
}

tql::blob_t blob(const std::string& unit) {
    const std::string b = units::Unit(unit).toBlob();
    return tql::blob_t(b.begin(), b.end());
}

// source and its getData point back to this object's own members, so a StoredGraph must stay where
// it was constructed; the tests use it as a local variable only.
struct StoredGraph {
    int32_t dataType = 5;
    tsdb::interval_vector data;
    std::vector<dbms::TSDB_Get_Data_Data> asked;
    tqlutil::dbms_link link;
    reporter::ResultSource source;
    tql::select_result_t object;

    StoredGraph() {
        source.link = &link;
        // Whatever range is asked for, the reply is the whole of data with the chosen type. The
        // request is kept so that a test can check it.
        source.getData = [this](const dbms::TSDB_Get_Data_Data& r) {
            asked.push_back(r);
            dbms::Return_TSDB_Get_Data_Data reply;
            reply.data_type = dataType;
            reply.data = data;
            return reply;
        };
        object.class_ = classid::ReportResultGraph;
        object.id = {1, 77};
        set(tql::property_boolean_t::create(3002, true));
        set(tql::property_boolean_t::create(3003, false));
        set(tql::property_boolean_t::create(3006, false));
    }
    void set(tql::property_ptr p) { object.properties[p->name] = std::move(p); }
    // The view gets a copy of object, so the properties a test has set are still there after
    // drawing.
    grapher::Graph draw() {
        grapher::Graph g(grapher::Graph::CARTESIAN, 0, 3600);
        reporter::ServerReportGraph view(source, std::make_unique<tql::select_result_t>(object));
        view.addDatasetTo(g);
        return g;
    }
};

TEST(GraphData, MeasuredSeriesBecomeOnePanelInTheDisplayUnit) {
    StoredGraph s;
    // The data is stored in ms and shown in s, so an average of 1500 becomes 1.5 and the threshold
    // 2000 becomes 2.0. The other threshold is a text that is no number; it comes out as NaN and
    // does not fail the graph.
    s.set(tql::property_blob_t::create(2300, blob("ms")));
    s.set(tql::property_blob_t::create(3010, blob("s")));
    s.set(tql::property_real_t::create(511, 2000));
    s.set(tql::property_string_t::create(510, "not a number"));
    for (int64_t t : {0, 60, 120}) s.data.push_back(continuous(t, t + 60, 1000, 1500, 3000));
    s.data.push_back(continuous(600, 660, 1000, 1500, 3000));
    grapher::Graph g = s.draw();
    ASSERT_EQ(s.asked.size(), 1u);
    EXPECT_EQ(s.asked[0].index_property, 2600u);
    EXPECT_TRUE(s.asked[0].raw);
    EXPECT_EQ(s.asked[0].end, 2147483647);
    EXPECT_EQ(s.asked[0].count, 200u);
    EXPECT_TRUE(g.showMinMax);
    EXPECT_FALSE(g.showPktLoss);
    ASSERT_EQ(g.continuousGroups.size(), 1u);
    ASSERT_EQ(g.continuousGroups[0].size(), 1u);
    const grapher::DataSeries& main = g.continuousGroups[0][0].main;
    // [0,180] in one run; 420 s later, after no gaps, a run of its own.
    ASSERT_EQ(main.runs.size(), 2u);
    // Three touching intervals with two points each, start and end, make 6 points.
    EXPECT_EQ(main.runs[0].size(), 6u);
    EXPECT_DOUBLE_EQ(main.runs[0][0].avg, 1.5);
    EXPECT_DOUBLE_EQ(main.alertIfAbove, 2.0);
    EXPECT_TRUE(std::isnan(main.warnIfAbove));
    EXPECT_TRUE(g.continuousGroups[0][0].forecast.runs.empty());
}

TEST(GraphData, StatesTakeTheirColoursAndLabelsFromTheStoredGraph) {
    StoredGraph s;
    s.dataType = 3;
    // One character per state, by position: g, y and r give the severities 0, 1 and 2 to the
    // states 0, 1 and 4. The x and the space at positions 2 and 3 give none, and those two states
    // lose their labels as well.
    s.set(tql::property_string_t::create(554, "gyx r"));
    for (uint32_t i = 0; i < 5; ++i)
        s.set(tql::property_string_t::create(2800 + i, "state" + std::to_string(i)));
    s.data.push_back(enumerated(0, 60, 1));
    grapher::Graph g = s.draw();
    ASSERT_EQ(g.enumCharts.size(), 1u);
    const grapher::EnumDataSeries& main = g.enumCharts[0][0].main;
    EXPECT_EQ(main.stateSeverity, (std::map<int, int>{{0, 0}, {1, 1}, {4, 2}}));
    EXPECT_EQ(main.stateNames,
              (std::map<int, std::string>{{0, "state0"}, {1, "state1"}, {4, "state4"}}));
    EXPECT_TRUE(g.enumCharts[0][0].forecast.stateSeverity.empty());
    EXPECT_EQ(g.enumCharts[0][0].forecast.stateNames, main.stateNames);
}

TEST(GraphData, UptimeAndEmptySeries) {
    StoredGraph up;
    up.dataType = 2;
    up.data.push_back(continuous(0, 100, 1, 1, 1));
    grapher::Graph g = up.draw();
    ASSERT_EQ(g.uptimeSeries.size(), 1u);
    EXPECT_EQ(g.uptimeSeries[0].intervals, (std::vector<grapher::UptimeInterval>{{0, 100}}));

    StoredGraph empty;
    grapher::Graph e = empty.draw();
    // A series without data still gets its panel, with no runs and a count of 0, and does not
    // throw.
    ASSERT_EQ(e.continuousGroups.size(), 1u);
    EXPECT_TRUE(e.continuousGroups[0][0].main.runs.empty());
    EXPECT_EQ(e.continuousGroups[0][0].main.count, 0u);
}

TEST(GraphData, BrokenSeriesFailTheGraphWithTheirText) {
    struct Case {
        const char* label;
        int32_t type;
        std::vector<tsdb::interval_ptr> data;
        std::string text;
    };
    std::vector<Case> cases;
    {
        // The numbers in the text follow from the records 0 to 60 and 50 to 120: -10 is 50 - 60,
        // and 70 is 120 - 50.
        Case c{"overlap", 5, {}, "Overlap between two records in findContiguous: 60, -10, 70"};
        c.data.push_back(continuous(0, 60, 1, 1, 1));
        c.data.push_back(continuous(50, 120, 1, 1, 1));
        cases.push_back(std::move(c));
    }
    {
        Case c{"negative", 6, {}, "Got negative time interval in findContiguous"};
        c.data.push_back(continuous(60, 0, 1, 1, 1));
        cases.push_back(std::move(c));
    }
    {
        Case c{"enum in a measured series", 5, {}, "Tried to cast to continous. Error."};
        c.data.push_back(enumerated(0, 60, 1));
        cases.push_back(std::move(c));
    }
    {
        Case c{"measured in a state series", 3, {}, "Tried to cast to enum. Error."};
        c.data.push_back(continuous(0, 60, 1, 1, 1));
        cases.push_back(std::move(c));
    }
    // No data is needed here: the type alone is refused.
    cases.push_back(Case{"incidents", 4, {}, "Got unknown dataset type 4 in generate_check_image"});
    for (Case& c : cases) {
        SCOPED_TRACE(c.label);
        StoredGraph s;
        s.dataType = c.type;
        s.data.assign(c.data.begin(), c.data.end());
        try {
            s.draw();
            // Reached only when draw() returns, so a series that is wrongly accepted fails its
            // case.
            ADD_FAILURE() << "no error";
        } catch (const error::EFatal& e) {
            EXPECT_EQ(e.message(), c.text);
        }
    }
    // The display flags are required.
    StoredGraph s;
    // A missing flag throws errors::tql, unlike the EFatal of the broken series above.
    s.object.properties.erase(3002);
    EXPECT_THROW(s.draw(), errors::tql);
}

}  // namespace
