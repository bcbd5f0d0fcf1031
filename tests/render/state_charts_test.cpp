/*
 * Draws state charts, uptime bars and the uptime list into a PNG, decodes it again and compares
 * palette indices at chosen pixels, so that the exact first and last column or row of a band is
 * fixed. The expected columns are worked out in the tests from the label margin and the 600 pixel
 * width, and the extents in GraphInfo are checked beside them. Some tests also hand the whole
 * picture to expectImage under a name. Colour assignment is tested on a part built directly,
 * without drawing.
 */
#include "render/grapher/state_charts.h"

#include <gtest/gtest.h>

#include "render/grapher/gd_canvas.h"
#include "tests/render/png_image.h"

namespace grapher {
namespace {

using grapher_test::decodePng;
using grapher_test::expectImage;
using grapher_test::PngImage;

// Made when first used, after every file's static set-up (the own zone of
// the table tests is read from TZ then).
const TimeZone& utc() {
    static const TimeZone zone(0);
    return zone;
}
constexpr int64_t JUNE_1 = 1243814400;  // Monday 2009-06-01 00:00 UTC
constexpr int64_t HOUR = 3600;

// The info may be null, and without an expected name only the decoded picture is returned. A
// picture that cannot be decoded fails the test but does not stop it: the caller goes on with an
// empty image.
PngImage render(const Graph& graph, GraphInfo* info, const std::string& expected = "") {
    GDCanvasFactory factory;
    graph.draw(factory, utc(), info);
    const auto png = factory.getGDCanvas()->pngData();
    if (!expected.empty()) expectImage(expected, png);
    std::string error;
    const auto image = decodePng(png, error);
    EXPECT_TRUE(image) << error;
    return image ? *image : PngImage{};
}

// The maps are keyed by state number, while the points carry bit masks, so state 2 is written as
// 1u << 2. Severity 2 is the worst used here, which makes state 1 worse than state 2.
EnumSeries stateSeries(const std::string& label) {
    EnumSeries s;
    s.label = label;
    s.main.stateNames = {{0, "up"}, {1, "down"}, {2, "testing"}, {3, ""}};
    s.main.stateSeverity = {{0, 0}, {1, 2}, {2, 1}, {3, 0}};
    return s;
}

TEST(EnumChart, StretchesSplitTheBands) {
    Graph graph(0, JUNE_1, JUNE_1 + HOUR);
    EnumSeries s = stateSeries("db");
    s.main.runs.push_back({{JUNE_1, 1u << 0, 0}, {JUNE_1 + HOUR / 2, 1u << 1, 0}});
    graph.addEnumChart().push_back(s);
    GraphInfo info;
    const PngImage image = render(graph, &info);
    // The master axis (21 + 4 rows) stands above the chart; the label
    // margin is 3 + 2 * 6.
    const int y = 25;
    ASSERT_EQ(info.start, 15);
    ASSERT_EQ(info.parts.size(), 1u);
    EXPECT_EQ(info.parts[0].start, y + 2);
    EXPECT_EQ(info.parts[0].length, 36);
    const int x = 150;  // between two grid lines
    struct Row {
        int row;
        int colour;
    };
    // The stretch between the two points shows the states of both. The upper band is split in
    // state order, 11 rows for state 0 and 12 for state 1; the lower one shows severity with the
    // worse state on top, 5 rows of red over 6 of green. Rows 1, 25 and 38 check that nothing
    // spills over the edges.
    const Row rows[] = {{1, 0},  {2, 22}, {12, 22}, {13, 23}, {24, 23}, {25, 0},
                        {27, 8}, {31, 8}, {32, 10}, {37, 10}, {38, 0}};
    for (const Row& r : rows) EXPECT_EQ(image.at(x, y + r.row), r.colour) << r.row;
    // The stretch ends in the column before the second point's.
    EXPECT_EQ(image.at(306, y + 20), 23);
    // The second point falls in column 15 + int(0.5 * 584 + 0.5) = 307, where 584 is 600 - 15 - 1.
    // It is the last of its run and starts no stretch of its own, so column 308 is empty.
    EXPECT_EQ(image.at(307, y + 20), 3);  // the grid line at 00:30 covers the band
    EXPECT_EQ(image.at(308, y + 20), 0);
}

TEST(EnumChart, OnePointIsOneColumnAndLostPointsBreak) {
    Graph graph(0, JUNE_1, JUNE_1 + HOUR);
    EnumSeries s = stateSeries("db");
    s.main.runs.push_back({{JUNE_1 + 900, 1u << 2, 0}});
    // The third member is the loss: at 1.0 the middle point is lost and must not join its
    // neighbours, although all three have the same state.
    s.main.runs.push_back(
        {{JUNE_1 + 2500, 1u, 0}, {JUNE_1 + 2800, 1u, 1.0}, {JUNE_1 + 3100, 1u, 0}});
    graph.addEnumChart().push_back(s);
    const PngImage image = render(graph, nullptr);
    const int y = 25;
    // 15 + int(0.25 * 584 + 0.5)
    EXPECT_EQ(image.at(160, y + 5), 0);
    EXPECT_EQ(image.at(161, y + 5), 24);  // state 2
    EXPECT_EQ(image.at(162, y + 5), 0);
    // The lost point leaves two one-column stretches.
    const int x1 = 15 + static_cast<int>(2500.0 / 3600 * 584 + 0.5);
    // The columns come to 421 and 518. Their inner neighbours are checked, because a stretch drawn
    // across the lost point would fill those first.
    const int x2 = 15 + static_cast<int>(3100.0 / 3600 * 584 + 0.5);
    EXPECT_EQ(image.at(x1, y + 5), 22);
    EXPECT_EQ(image.at(x1 + 1, y + 5), 0);
    EXPECT_EQ(image.at(x2, y + 5), 22);
    EXPECT_EQ(image.at(x2 - 1, y + 5), 0);
}

TEST(EnumChart, ColoursInStateOrderAndUnknownStatesNext) {
    Graph graph(0, JUNE_1, JUNE_1 + HOUR);
    GDCanvasFactory factory;
    GraphContext context{&graph, utc(), &factory, 600, 0, 13, 6};
    Graph::XAxisPart axis(context, false, true);
    EnumChart chart{stateSeries("a")};
    Graph::EnumPart part(context, axis, chart);
    // Named states take the colours from 22 on in state order, so state 3 gets 25. A state without
    // a name gets the next free colour when it is first asked for and keeps it, so the order of
    // these calls matters: asking for 7 before 9 would swap 26 and 27.
    EXPECT_EQ(part.colourOf(0), 22);
    EXPECT_EQ(part.colourOf(3), 25);
    EXPECT_EQ(part.colourOf(9), 26);
    EXPECT_EQ(part.colourOf(7), 27);
    EXPECT_EQ(part.colourOf(9), 26);
    // The second argument is a state, not a severity: state 1 has severity 2 and gives 8, state 2
    // has severity 1 and gives 9. State 30 has no entry and is coloured like the worst.
    EXPECT_EQ(severityColour(chart[0].main, 1), 8);
    EXPECT_EQ(severityColour(chart[0].main, 2), 9);
    EXPECT_EQ(severityColour(chart[0].main, 0), 10);
    EXPECT_EQ(severityColour(chart[0].main, 30), 8);
    // Names of many more states than the palette holds share its colours.
    EnumChart crowded{stateSeries("b")};
    for (int state = 0; state < 200; ++state) crowded[0].main.stateNames[state] = "s";
    Graph::EnumPart many(context, axis, crowded);
    for (int state = 0; state < 200; ++state) {
        EXPECT_GE(many.colourOf(state), 22);
        EXPECT_LE(many.colourOf(state), 53);
    }
}

TEST(EnumChart, Image) {
    Graph graph(0, JUNE_1, JUNE_1 + 4 * HOUR);
    for (int chart = 0; chart < 2; ++chart) {
        EnumChart& c = graph.addEnumChart();
        for (const char* label : {"web server", "database server with a long name"}) {
            EnumSeries s = stateSeries(label);
            if (chart == 1) s.main.stateSeverity[2] = 2;  // unequal maps in the second
            std::vector<EnumPoint> run;
            for (int i = 0; i <= 24; ++i) {
                // The masks are state 1 alone, states 0 and 2 together, and state 0 alone. The
                // first condition wins where both hold, as at i = 17. The 25 points lie 600
                // seconds apart and so span exactly the four hours.
                const uint32_t states = i % 7 == 3 ? 0x2 : i % 5 == 2 ? 0x5 : 0x1;
                run.push_back({JUNE_1 + i * 600, states, i == 12 ? 1.0 : 0});
            }
            s.main.runs.push_back(run);
            c.push_back(s);
        }
        // Both series got severity 2 for state 2 in the loop; setting the first back makes the two
        // maps of this chart differ from each other.
        if (chart == 1) c[0].main.stateSeverity[2] = 1;
    }
    GraphInfo info;
    render(graph, &info, "enum_charts");
    EXPECT_EQ(info.parts.size(), 4u);
}

TEST(UptimeChart, RedOnlyBetweenIntervals) {
    Graph graph(0, JUNE_1 + 6 * HOUR, JUNE_1 + 20 * HOUR);
    graph.addUptimeSeries(
        {{JUNE_1 + 8 * HOUR, JUNE_1 + 12 * HOUR}, {JUNE_1 + 13 * HOUR, JUNE_1 + 18 * HOUR}}, "web");
    graph.addUptimeSeries({}, "db");
    GraphInfo info;
    const PngImage image = render(graph, &info, "uptime_bars");
    const int left = 3 + 3 * 6;
    ASSERT_EQ(info.start, left);
    ASSERT_EQ(info.parts.size(), 2u);
    const int r = 21;  // below the master axis
    EXPECT_EQ(info.parts[0].start, r + 2);
    EXPECT_EQ(info.parts[0].length, 23);
    // Hour 12 gives 21 + int(6 / 14.0 * 578 + 0.5) = 269 and hour 13 gives 310. The column of a
    // change already has the new colour, so red covers 269 to 309. Time before the first and after
    // the last interval stays background.
    auto x = [&](int hour) {
        return left + static_cast<int>((hour - 6) / 14.0 * (600 - left - 1) + 0.5);
    };
    const int row = r + 10;
    EXPECT_EQ(image.at(x(8) - 1, row), 0);
    EXPECT_EQ(image.at(x(8) + 1, row), 10);
    EXPECT_EQ(image.at(x(12) - 1, row), 10);
    EXPECT_EQ(image.at(x(12), row), 8);
    EXPECT_EQ(image.at(x(13) - 1, row), 8);
    EXPECT_EQ(image.at(x(13), row), 10);
    EXPECT_EQ(image.at(x(18) - 1, row), 10);
    EXPECT_EQ(image.at(x(18) + 1, row), 0);
    EXPECT_EQ(image.count(0, r + 27, 599, r + 53, 10), 0);  // db: no interval
}

TEST(OldStyleUptimeList, Image) {
    Graph graph(0, JUNE_1, JUNE_1 + 10 * 86400);
    // The last interval ends together with the graph, which marks it as still running.
    graph.addUptimeSeries({{JUNE_1 + 3600, JUNE_1 + 2 * 86400},
                           {JUNE_1 + 2 * 86400 + 600, JUNE_1 + 2 * 86400 + 4000},
                           {JUNE_1 + 3 * 86400, JUNE_1 + 10 * 86400}},
                          "web");
    GraphInfo info;
    const PngImage image = render(graph, &info, "uptime_list");
    EXPECT_FALSE(info.canZoom);
    EXPECT_EQ(image.width, 600);
    EXPECT_EQ(image.height, 15 + 3 * 21);
    // The last row, the running interval, has no end time at the right.
    EXPECT_EQ(image.count(540, 15 + 2 * 21, 599, 15 + 3 * 21 - 1, 6), 0);
    // The first row does have text in these columns, which shows that the empty count for the last
    // row looks in the right place.
    EXPECT_GT(image.count(540, 15, 599, 15 + 20, 6), 0);
}

TEST(OldStyleUptimeList, IntervalsWithoutLengthDrawNoBars) {
    Graph graph(0, JUNE_1, JUNE_1 + 86400);
    graph.size = 0;
    // Both intervals start and end in the same second, so no pixel may have the green of up time.
    graph.addUptimeSeries({{JUNE_1 + 100, JUNE_1 + 100}, {JUNE_1 + 200, JUNE_1 + 200}}, "web");
    const PngImage image = render(graph, nullptr, "uptime_list_empty");
    EXPECT_EQ(image.count(0, 0, image.width - 1, image.height - 1, 10), 0);
}

}  // namespace
}  // namespace grapher
