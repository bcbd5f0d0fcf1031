/*
 * Draws graphs as tables, in which time runs down each column and the columns are minutes, days or
 * months according to the graph's time scale. Each test renders a graph in a chosen time zone and
 * compares GraphInfo, where every column is one PartExtent, with sizes, spans and pixel colours
 * worked out by hand. Some also build a TabularUptimePart directly to ask for column starts and
 * labels. The zone matters because columns begin at local midnight, so a day can last 23 or 25
 * hours.
 */
#include "render/grapher/tabular_part.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "render/grapher/gd_canvas.h"
#include "tests/render/png_image.h"

namespace grapher {
namespace {

using grapher_test::decodePng;
using grapher_test::expectImage;
using grapher_test::PngImage;

// The server's own zone is Europe/Berlin here, for the days that change
// between summer and winter time.
const bool kBerlin = ::setenv("TZ", "Europe/Berlin", 1) == 0;

// The zone is built on the first call from a test, which comes after this file's static set-up has
// put Europe/Berlin into TZ. A namespace-scope object in another file could be built before that.
const TimeZone& own() {
    static const TimeZone zone(TimeZone::OWN_ZONE);
    return zone;
}

const TimeZone& utc() {
    static const TimeZone zone(0);
    return zone;
}

constexpr int64_t HOUR = 3600;
constexpr int64_t DAY = 86400;
constexpr int64_t JUNE_1 = 1243814400;  // Monday 2009-06-01 00:00 UTC

// The zone is a parameter because it decides where the columns begin; the info gets the extents
// after this alignment.
PngImage render(const Graph& graph, GraphInfo* info, const TimeZone& zone,
                const std::string& expected = "") {
    GDCanvasFactory factory;
    graph.draw(factory, zone, info);
    const auto png = factory.getGDCanvas()->pngData();
    if (!expected.empty()) expectImage(expected, png);
    std::string error;
    const auto image = decodePng(png, error);
    EXPECT_TRUE(image) << error;
    return image ? *image : PngImage{};
}

TEST(Table, Heights) {
    struct Case {
        int size;
        bool xTicks;
        int height;
    };
    // The row of ticks adds 12 pixels at size 0 and 17 at the two larger sizes.
    const Case cases[] = {{0, false, 80},      {0, true, 80 + 12}, {1, false, 301},
                          {1, true, 301 + 17}, {2, false, 400},    {2, true, 400 + 17}};
    for (const Case& c : cases) {
        Graph graph(1, JUNE_1, JUNE_1 + DAY);
        graph.size = c.size;
        graph.xTicks = c.xTicks;
        graph.addUptimeSeries({{JUNE_1, JUNE_1 + HOUR}}, "web");
        GraphInfo info;
        const PngImage image = render(graph, &info, utc());
        EXPECT_EQ(image.height, c.height) << c.size;
        EXPECT_TRUE(info.tabular);
        EXPECT_TRUE(info.canZoom);
    }
    GDCanvasFactory factory;
    Graph graph(1, JUNE_1, JUNE_1 + DAY);
    graph.size = 3;
    GraphContext context{&graph, utc(), &factory, 600, 0, 13, 6};
    try {
        // The constructor itself rejects the size, so nothing has to be drawn. The context points
        // to the graph, whose size must therefore be set before this line.
        Graph::TabularUptimePart part(context, UptimeSeries{});
        ADD_FAILURE();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), "Unhandled graph size");
    }
}

TEST(Table, EmptySeriesCannotZoom) {
    Graph graph(1, JUNE_1, JUNE_1 + DAY);
    graph.addEnumChart().push_back(EnumSeries{});
    GraphInfo info;
    const PngImage image = render(graph, &info, utc(), "table_empty");
    EXPECT_FALSE(info.canZoom);
    EXPECT_TRUE(info.tabular);
    // The text sits in the middle: x = 300 - 18 * 6, y = 159 - 6.
    EXPECT_GT(image.count(192, 153, 407, 165, 6), 0);
    // The box is 36 characters of 6 pixels wide, 192 to 407. Equal counts for the box and the
    // whole picture mean that no other text in this colour is drawn.
    EXPECT_EQ(image.count(0, 0, 599, 317, 6), image.count(192, 153, 407, 165, 6));
}

TEST(TableDeath, MarginsNotSupported) {
    GDCanvasFactory factory;
    Graph graph(1, JUNE_1, JUNE_1 + DAY);
    GraphContext context{&graph, utc(), &factory, 600, 0, 13, 6};
    Graph::TabularUptimePart part(context, UptimeSeries{});
    // The part is built outside the check, so that only setMargins can end the child process.
    EXPECT_DEATH(part.setMargins(1, 0), "Assertion failed: Margins not supported");
}

TEST(Table, DayTableAlignsToMidnights) {
    // Monday 12:00 to Thursday 09:00.
    for (int size : {1, 0}) {
        Graph graph(1, JUNE_1 + 12 * HOUR, JUNE_1 + 3 * DAY + 9 * HOUR);
        graph.size = size;
        ASSERT_EQ(graph.timeScale, 2);
        // Up from 22:00 on Monday to 02:00 on Tuesday, then from 06:00.
        graph.addUptimeSeries({{JUNE_1 + 22 * HOUR, JUNE_1 + DAY + 2 * HOUR},
                               {JUNE_1 + DAY + 6 * HOUR, JUNE_1 + 2 * DAY}},
                              "web");
        GraphInfo info;
        const PngImage image =
            render(graph, &info, utc(), size == 1 ? "table_days" : "table_days_small");
        // The drawn range is wider than the one asked for: the start moves back from Monday 12:00
        // to midnight and the end forward from Thursday 09:00 to the next midnight, which makes
        // four whole days.
        EXPECT_EQ(info.timeStart, JUNE_1);
        EXPECT_EQ(info.timeEnd, JUNE_1 + 4 * DAY);
        ASSERT_EQ(info.parts.size(), 4u);
        GDCanvasFactory factory;
        GraphContext context{&graph, utc(), &factory, 600, 0, 13, 6};
        Graph::TabularUptimePart part(context, graph.uptimeSeries.front());
        EXPECT_EQ(part.columnLabel(JUNE_1 + DAY), size == 1 ? "Tue 2" : "Tue");
        // The pixel positions below hold for size 1 only; the small table is covered by its
        // picture, extents and label.
        if (size != 1) continue;
        const int c = 17;
        EXPECT_EQ(info.start, c);
        EXPECT_EQ(info.length, 318 - c);
        // Rows per second: a day takes 301 rows below the heading of 17. Monday 22:30 is 81000
        // seconds, int(282.2) = 282, so row 299.
        const double g = (318.0 - c) / DAY;
        const PartExtent& monday = info.parts[0];
        EXPECT_EQ(monday.start, 18);
        EXPECT_EQ(monday.span, DAY);
        // Both border rows count, hence 302 and not 301.
        EXPECT_EQ(monday.usedLength, 318 - c + 1);
        // Green from row 22 of Monday down to its end, and from the top of
        // Tuesday to row 2; the gap after it is red, with an end mark.
        const int mx = monday.start + monday.length / 2;
        const int tx = info.parts[1].start + info.parts[1].length / 2;
        EXPECT_EQ(image.at(mx, c + static_cast<int>(21.5 * HOUR * g)), 0);
        EXPECT_EQ(image.at(mx, c + static_cast<int>(22.5 * HOUR * g)), 10);
        EXPECT_EQ(image.at(tx, c + static_cast<int>(1.5 * HOUR * g)), 10);
        EXPECT_EQ(image.at(tx, c + static_cast<int>(4 * HOUR * g)), 8);
        EXPECT_EQ(image.at(tx, c + static_cast<int>(2 * HOUR * g) + 1), 8);  // end mark
        // The last record (the second interval) ends at the bottom of
        // Tuesday without a mark.
        EXPECT_EQ(image.at(tx, 316), 10);
    }
}

TEST(Table, MonthTableUsesTheDaysOfTheMonth) {
    const int64_t jan1 = 1230768000;  // 2009-01-01 00:00 UTC
    Graph graph(1, jan1, jan1 + 90 * DAY);
    ASSERT_EQ(graph.timeScale, 4);
    EnumSeries s;
    s.main.stateSeverity = {{0, 0}, {1, 1}, {2, 2}};
    std::vector<EnumPoint> run;
    // One point a day, with the states 0, 1 and 2 in turn; the 90 days are 31 + 28 + 31 and fill
    // three columns.
    for (int day = 0; day < 90; ++day) run.push_back({jan1 + day * DAY, 1u << (day % 3), 0});
    s.main.runs.push_back(run);
    graph.addEnumChart().push_back(s);
    GraphInfo info;
    render(graph, &info, utc(), "table_months");
    ASSERT_EQ(info.parts.size(), 3u);
    const int c = 17;
    // The scale is that of the longest month, 31 * 86400 = 2678400 seconds, for all columns.
    // February therefore ends early: int(271.9 + 17) = 288, and 288 - 17 + 1 = 272 rows are used
    // instead of 302.
    const double g = (318.0 - c) / 2678400;
    EXPECT_EQ(info.parts[1].span, 28 * DAY);
    EXPECT_EQ(info.parts[1].usedLength, static_cast<int>(28 * DAY * g + c) - c + 1);
    EXPECT_EQ(info.parts[0].usedLength, 318 - c + 1);  // 31 days
}

TEST(Table, MinuteTableDrawsNinetyNineColumns) {
    Graph graph(1, JUNE_1, JUNE_1 + 7200);
    ASSERT_EQ(graph.timeScale, 0);
    graph.addUptimeSeries({{JUNE_1 + 30, JUNE_1 + 6000}, {JUNE_1 + 6100, JUNE_1 + 7100}}, "web");
    GraphInfo info;
    const PngImage image = render(graph, &info, utc(), "table_minutes");
    // All 120 minutes are reported as parts, also those that are not drawn.
    EXPECT_EQ(info.parts.size(), 120u);
    // The second interval starts in column 101: not drawn.
    const PartExtent& late = info.parts[110];
    // Column 110 covers seconds 6600 to 6660, well inside the second interval, so it would be
    // green if it were drawn. Column 5 lies inside the first interval and shows that green is
    // found where columns are drawn.
    EXPECT_EQ(image.count(late.start + 1, 20, late.start + late.length - 1, 300, 10), 0);
    EXPECT_GT(image.count(info.parts[5].start + 1, 20, info.parts[5].start + 2, 300, 10), 0);
}

TEST(TableZone, ColumnsAcrossTheChangesOfTime) {
    ASSERT_TRUE(kBerlin);
    // 2009-10-24 00:00 CEST (22:00 UTC on the 23rd) to 2009-10-27 00:00 CET.
    const int64_t oct24 = 1256335200;
    // Three local days last 73 hours here, because the 25th has one more.
    Graph graph(1, oct24, oct24 + 3 * DAY + HOUR);
    ASSERT_EQ(graph.timeScale, 2);
    GDCanvasFactory factory;
    GraphContext context{&graph, own(), &factory, 600, 0, 13, 6};
    Graph::TabularUptimePart part(context, UptimeSeries{});
    // The result is the start of the column after the one that begins at the given time.
    EXPECT_EQ(part.columnStart(oct24), oct24 + DAY);
    // The 25th has 25 hours: the next column starts at midnight CET.
    EXPECT_EQ(part.columnStart(oct24 + DAY), oct24 + 2 * DAY + HOUR);
    EXPECT_EQ(part.columnStart(oct24 + 2 * DAY + HOUR), oct24 + 3 * DAY + HOUR);

    // The end is 48 hours after the start, which is 23:00 on the 25th and not midnight, as that
    // day is an hour longer.
    graph.addUptimeSeries({{oct24 + 3 * HOUR, oct24 + 2 * DAY}}, "web");
    GraphInfo info;
    render(graph, &info, own(), "table_october");
    EXPECT_EQ(info.timeStart, oct24);
    ASSERT_EQ(info.parts.size(), 3u);
    EXPECT_EQ(info.parts[0].span, DAY);
    EXPECT_EQ(info.parts[1].span, DAY + HOUR);
    EXPECT_EQ(info.parts[2].span, DAY);

    // 2009-03-28 00:00 CET to 2009-03-31 00:00 CEST: the 29th has 23 hours.
    const int64_t mar28 = 1238194800;
    Graph spring(1, mar28, mar28 + 3 * DAY - HOUR);
    // Here 48 hours reach 01:00 on the 30th, since the 29th is an hour short, so the interval runs
    // into the third column.
    spring.addUptimeSeries({{mar28 + 3 * HOUR, mar28 + 2 * DAY}}, "web");
    GraphInfo springInfo;
    render(spring, &springInfo, own(), "table_march");
    EXPECT_EQ(springInfo.timeStart, mar28);
    EXPECT_EQ(springInfo.timeEnd, mar28 + 3 * DAY - HOUR);
    // The spans must add up to the 71 hours of the range; a sum of 72 would mean that the short
    // day was counted as a full one.
    int64_t covered = 0;
    for (const PartExtent& part : springInfo.parts) covered += part.span;
    EXPECT_EQ(covered, 3 * DAY - HOUR);
}

}  // namespace
}  // namespace grapher
