/*
 * Checks the curve part of a graph from its arithmetic up to the finished picture. The first tests
 * call the static functions that give a step and list the possible divisions of a range. The
 * layout tests build a Plot, which wires graph, context, axis and part together, and read the
 * chosen division, height and margins. The image tests draw whole graphs and compare the PNG with
 * a named image, so they depend on fixed times, the UTC zone and fixed data.
 */
#include "render/grapher/continuous_part.h"

#include <gtest/gtest.h>

#include <cmath>

#include "render/grapher/gd_canvas.h"
#include "tests/render/png_image.h"

namespace grapher {
namespace {

using Part = Graph::ContinuousPart;
using grapher_test::decodePng;
using grapher_test::expectImage;

// Made when first used, after every file's static set-up (the own zone of
// the table tests is read from TZ then).
const TimeZone& utc() {
    static const TimeZone zone(0);
    return zone;
}
constexpr int64_t JUNE_1 = 1243814400;  // Monday 2009-06-01 00:00 UTC

// Decimal steps are 1, 2 or 5 times a power of ten, with n divided by 3 and rounded down: 8 is 2 *
// 3 + 2, giving 5 * 100 = 500, and -1 is -1 * 3 + 2, giving 5 * 0.1 = 0.5. Binary steps reach 1024
// at n = 9 and repeat from there: 16 is 9 + 7, giving 1024 * 256. The subdivision depends on n
// alone.
TEST(CurvePlotSteps, DecimalAndBinary) {
    struct Case {
        int n;
        bool binary;
        double step;
        int subdivision;
    };
    const Case cases[] = {
        {0, false, 1, 2},    {1, false, 2, 2},          {2, false, 5, 5},    {8, false, 500, 5},
        {9, false, 1000, 2}, {11, false, 5000, 5},      {-1, false, 0.5, 5}, {-2, false, 0.2, 2},
        {-3, false, 0.1, 2}, {-9, false, 0.001, 2},     {7, true, 256, 2},   {8, true, 512, 5},
        {9, true, 1024, 2},  {16, true, 256 * 1024, 2},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(Part::step(c.n, c.binary), c.step) << c.n;
        EXPECT_EQ(Part::subdivision(c.n), c.subdivision) << c.n;
    }
}

// Puts a list into one string as count, subdivision, low and high, so that a comparison also
// covers the order of the candidates.
std::string text(const std::vector<Part::Candidate>& list) {
    std::string out;
    for (const auto& c : list) {
        char buffer[96];
        std::snprintf(buffer, sizeof buffer, "{%d, %d, %g, %g}", c.count, c.subdivision, c.low,
                      c.high);
        out += buffer;
    }
    return out;
}

TEST(CurvePlotCandidates, Ranges) {
    const double inf = INFINITY;
    struct Case {
        double a, b;
        bool binary;
        const char* candidates;
    };
    // Count times step covers the range, finest step first: 0 to 100 gives 5 * 20 and 2 * 50. The
    // ends move outward to whole steps, so 10 to 13 in steps of 2 becomes 10 to 14. A range
    // without two finite ends counts as having no data and offers 6 down to 2 divisions with step
    // 1 and no minor parts.
    const Case cases[] = {
        {0, 100, false, "{5, 2, 0, 100}{2, 5, 0, 100}"},
        {50, 50, false, "{4, 5, 49, 51}{2, 2, 49, 51}"},  // widened to [49, 51]
        {0, 0, false, "{5, 2, 0, 1}{2, 5, 0, 1}"} /* [0, 1] */,
        {inf, -inf, false, "{6, 0, 0, 6}{5, 0, 0, 5}{4, 0, 0, 4}{3, 0, 0, 3}{2, 0, 0, 2}"},
        {NAN, NAN, false, "{6, 0, 0, 6}{5, 0, 0, 5}{4, 0, 0, 4}{3, 0, 0, 3}{2, 0, 0, 2}"},
        {0, inf, false, "{6, 0, 0, 6}{5, 0, 0, 5}{4, 0, 0, 4}{3, 0, 0, 3}{2, 0, 0, 2}"},
        {10, 13, false, "{6, 5, 10, 13}{3, 2, 10, 13}{2, 2, 10, 14}"},
        {0, 1000, true, "{4, 2, 0, 1024}{2, 5, 0, 1024}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text(Part::candidateDivisions(c.a, c.b, c.binary)), c.candidates)
            << c.a << " " << c.b;
    }
    // Far beyond any measurement, the walk still ends.
    EXPECT_FALSE(Part::candidateDivisions(0, 1e308, false).empty());
    EXPECT_FALSE(Part::candidateDivisions(1e-300, 2e-300, false).empty());
}

TEST(CurvePlotCandidates, BelowZeroIsAnError) {
    try {
        Part::candidateDivisions(-5, 10, false);
        ADD_FAILURE();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), "Range extends below zero");
    }
}

// A series of averages at one point a 10 minutes from JUNE_1.
ContinuousSeries series(const std::vector<double>& averages, const char* unit = "ms") {
    ContinuousSeries s;
    s.main.unit = units::Unit(std::string(unit));
    Run run;
    for (size_t i = 0; i < averages.size(); ++i) {
        const double v = averages[i];
        // Low and high are 80 and 120 percent of the average, with no loss. The min, max, sum and
        // count of the series keep their defaults.
        run.push_back({JUNE_1 + static_cast<int64_t>(i) * 600, v * 0.8, v, v * 1.2, 0});
    }
    s.main.runs.push_back(run);
    return s;
}

// Members are built in declaration order, and context, axis and part each take earlier ones, so
// the order must stay. context points at the factory in the same object, so a Plot must not be
// copied or moved, and the graph must outlive it. The last two context values are the height and
// width of a character, 8 by 5 at size 0 and 13 by 6 otherwise.
struct Plot {
    explicit Plot(Graph& g)
        : graph(g),
          context{&g,
                  utc(),
                  &factory,
                  600,
                  g.size == 0 ? 1 : 0,
                  g.size == 0 ? 8 : 13,
                  g.size == 0 ? 5 : 6},
          axis(context, true, false),
          part(context, axis, g.continuousGroups) {}
    Graph& graph;
    GDCanvasFactory factory;
    GraphContext context;
    Graph::XAxisPart axis;
    Part part;
};

// The part takes the largest count that the groups have in common: 0 to 100 offers 5 and 2, 50 to
// 50 offers 4 and 2, which leaves 2. Minor steps survive where the groups agree on them; at 2
// divisions these two want 5 and 2, so the result is 1.
TEST(CurvePlotLayout, SharedDivision) {
    struct Case {
        std::vector<std::vector<double>> groups;
        int divisions;
        int subdivisions;
    };
    const Case cases[] = {
        {{{0, 100}}, 5, 2},
        {{{50, 50}}, 4, 5},
        // A group without data has every count, without minor steps: mixed.
        {{{0, 100}, {}}, 5, 1},
        {{{50, 50}, {}}, 4, 1},
        {{{0, 100}, {50, 50}}, 2, 1},  // 5 and 4 have no count in common above 2
        {{{0, 100}, {0, 100}}, 5, 2},
    };
    for (const Case& c : cases) {
        Graph graph(0, JUNE_1, JUNE_1 + 3600);
        for (const auto& averages : c.groups)
            graph.addContinuousGroup().push_back(series(averages));
        Plot plot(graph);
        EXPECT_EQ(plot.part.divisions(), c.divisions);
        EXPECT_EQ(plot.part.subdivisions(), c.subdivisions);
    }
}

// With more than one series in the graph, each adds a legend row of 13 pixels: three in one group
// add 39, one in each of two groups add 26, a single one adds nothing. Without yTicks the rows and
// both margins go.
TEST(CurvePlotLayout, HeightsAndMargins) {
    struct Case {
        int size;
        int groups;
        int seriesPerGroup;
        bool yTicks;
        int height;
    };
    const Case cases[] = {
        {0, 1, 1, true, 4 + 80},           {1, 1, 1, true, 6 + 120},
        {2, 1, 1, true, 6 + 200},          {1, 1, 3, true, 6 + 120 + 3 * 13},
        {1, 2, 1, true, 6 + 120 + 2 * 13}, {1, 1, 3, false, 6 + 120},
    };
    for (const Case& c : cases) {
        Graph graph(0, JUNE_1, JUNE_1 + 3600);
        graph.size = c.size;
        graph.yTicks = c.yTicks;
        for (int g = 0; g < c.groups; ++g) {
            auto& group = graph.addContinuousGroup();
            for (int s = 0; s < c.seriesPerGroup; ++s) group.push_back(series({0, 100}));
        }
        Plot plot(graph);
        EXPECT_EQ(plot.part.height(), c.height) << c.size << " " << c.groups;
        // Starts at -1 so that a side which margins() fails to set shows up, as an unused side
        // must be written as 0.
        Margins m{-1, -1};
        plot.part.margins(m);
        if (!c.yTicks) {
            EXPECT_EQ(m.left, 0);
            EXPECT_EQ(m.right, 0);
            continue;
        }
        const int fw = c.size == 0 ? 5 : 6;
        EXPECT_EQ(m.left, fw * plot.part.scales()[0].labelWidth + 6);
        EXPECT_EQ(m.right, c.groups == 2 ? (plot.part.scales()[1].labelWidth + 1) * fw + 5 : 0);
    }
}

TEST(CurvePlotLayout, NegativeDataIsAnError) {
    struct Case {
        bool minMax;
        std::vector<double> averages;
        double plotMin;
        const char* message;
    };
    // The message names what went below zero. In the first case min is -2 too, but showMinMax is
    // off and the average of -5 is reported. In the second the averages are positive and the
    // shading reaches -2. In the third plotMin asks for -1, while NAN leaves it unset.
    const Case cases[] = {
        {false, {-5, 3}, NAN, "Avg range extends below zero"},
        {true, {3, 4}, NAN, "Shaded range extends below zero"},
        {false, {3, 4}, -1, "Range extends below zero"},
    };
    for (const Case& c : cases) {
        Graph graph(0, JUNE_1, JUNE_1 + 3600);
        graph.showMinMax = c.minMax;
        ContinuousSeries s = series(c.averages);
        s.main.min = -2;
        s.main.max = 4;
        s.main.plotMin = c.plotMin;
        graph.addContinuousGroup().push_back(s);
        GDCanvasFactory factory;
        try {
            graph.draw(factory, utc(), nullptr);
            ADD_FAILURE() << c.message;
        } catch (const error::EFatal& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

// A small curve with all thresholds, min/max shading and a loss band, one
// point lost entirely and one without an average.
Graph smallCurve() {
    Graph graph(0, JUNE_1, JUNE_1 + 6 * 3600);
    graph.size = 0;
    graph.showMinMax = true;
    graph.showPktLoss = true;
    ContinuousSeries s;
    s.main.unit = units::Unit(std::string("ms"));
    s.main.alertIfBelow = 10;
    s.main.warnIfBelow = 20;
    s.main.warnIfAbove = 60;
    s.main.alertIfAbove = 75;
    Run run;
    for (int i = 0; i <= 36; ++i) {
        // Swings between about 10 and 70 within the 6 hours. With 8 below and 9 above, the shading
        // runs from about 2 to 79, which matches min and max below and crosses all four
        // thresholds.
        const double v = 40 + 30 * std::sin(i / 4.0);
        double loss = i % 9 == 4 ? 0.4 : 0;
        if (i == 20) loss = 1;
        run.push_back({JUNE_1 + i * 600, v - 8, i == 30 ? NAN : v, v + 9, loss});
    }
    s.main.runs.push_back(run);
    // A run of a single point, which has no neighbour to draw a line to.
    s.main.runs.push_back({{JUNE_1 + 5 * 3600 + 1800, 30, 35, 40, 0}});
    s.main.min = 2;
    s.main.max = 79;
    s.main.sum = 40 * 37;
    s.main.count = 37;
    graph.addContinuousGroup().push_back(s);
    return graph;
}

TEST(CurvePlotImage, SmallCurveWithZonesAndBands) {
    Graph graph = smallCurve();
    GDCanvasFactory factory;
    GraphInfo info;
    graph.draw(factory, utc(), &info);
    ASSERT_EQ(info.parts.size(), 1u);
    EXPECT_EQ(info.parts[0].start, 12);  // 8 * 3 / 2 below the legend line
    EXPECT_EQ(info.parts[0].length, 4 + 80 - 12);
    EXPECT_TRUE(info.canZoom);
    expectImage("curve_small", factory.getGDCanvas()->pngData());
}

TEST(CurvePlotImage, TwoGroups) {
    Graph graph(0, JUNE_1, JUNE_1 + 3 * 3600);
    auto& first = graph.addContinuousGroup();
    first.push_back(
        series({10, 30, 25, 60, 80, 75, 40, 20, 30, 35, 50, 45, 60, 90, 100, 70, 65, 60}));
    first.back().label = "Response time of the web server";
    first.push_back(series({5, 8, 9, 12, 20, 15, 11, 9, 8, 6, 4, 3, 5, 9, 12, 14, 10, 8}));
    first.back().label = "DNS";
    // Worked out from the 18 averages above: the least is 3, the greatest 20 and the sum 168, so a
    // change to the points has to be carried over here.
    first.back().main.min = 3;
    first.back().main.max = 20;
    first.back().main.sum = 168;
    first.back().main.count = 18;
    auto& second = graph.addContinuousGroup();
    second.push_back(series({1000, 1500, 1200, 1800, 2500, 2100, 1900, 1700, 1500, 1300, 1100, 1000,
                             900, 1200, 1400, 1600, 1800, 2000},
                            "B/s"));
    second.back().label = "Traffic";
    // The forecast starts at the last measured point, index 17 with the value 2000, so that it
    // joins the curve, and runs to the end of the graph at 3 hours.
    second.back().forecast.runs.push_back(
        {{JUNE_1 + 17 * 600, 0, 2000, 0, 0}, {JUNE_1 + 3 * 3600, 0, 2300, 0, 0}});
    GDCanvasFactory factory;
    GraphInfo info;
    graph.draw(factory, utc(), &info);
    ASSERT_EQ(info.parts.size(), 1u);
    EXPECT_EQ(info.parts[0].start, 13 * 3 + 13 * 3 / 2);  // below three legend rows
    expectImage("curve_two_groups", factory.getGDCanvas()->pngData());
}

}  // namespace
}  // namespace grapher
