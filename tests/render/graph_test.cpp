/*
 * Checks how a graph turns its time range into a picture. The span between start and end picks a
 * level, kept in timeScale, and the tests for time texts and axis ticks choose their ranges to
 * reach a given level. The drawing tests then run draw() or drawErrorImage() on a fresh canvas
 * factory, take the PNG bytes from its canvas, decode them, probe sizes and pixel counts, and hand
 * the same bytes to expectImage() for the full comparison. Times are seconds in UTC, built from
 * JUNE_1 and DAY.
 */
#include "render/grapher/graph.h"

#include <gtest/gtest.h>

#include "render/grapher/gd_canvas.h"
#include "render/grapher/graph_parts.h"
#include "tests/render/png_image.h"

namespace grapher {
namespace {

using grapher_test::decodePng;
using grapher_test::expectImage;

// Made when first used, after every file's static set-up (the own zone of
// the table tests is read from TZ then).
const TimeZone& utc() {
    static const TimeZone zone(0);
    return zone;
}
// Adding multiples of this moves by whole calendar days because the tests work in UTC, where no
// day is shortened or lengthened by a clock change.
constexpr int64_t DAY = 86400;
// Monday 2009-06-01 00:00 UTC.
constexpr int64_t JUNE_1 = 1243814400;

TEST(GraphTimeScale, LevelsBySpan) {
    struct Case {
        int type;
        int64_t span;
        int level;
    };
    // Upper limits are inclusive: for type 0 a span of 43200 (12 hours) is still level 0 and 43201
    // is level 1. Type 1 leaves the first levels sooner, at 7200 and 172800 (2 days), yet 1296001,
    // a second over 15 days, gives level 3 for both types.
    const Case cases[] = {
        {0, 0, 0},
        {0, 43200, 0},
        {0, 43201, 1},
        {0, 259200, 1},
        {0, 259201, 2},
        {0, 1296000, 2},
        {0, 1296001, 3},
        {0, 4838401, 4},
        {0, 9676801, 5},
        {0, 23328000, 5},
        {0, 23328001, 6},
        {1, 7200, 0},
        {1, 7201, 1},
        {1, 172800, 1},
        {1, 172801, 2},
        {1, 1296001, 3},
        {0, -5, 0},  // an end before the start
        // Spans beyond 31 bits stay the coarsest level.
        {0, 0x80000000LL, 6},
        {0, 0x100000000LL + 100, 6},
        {1, 0x10000000000LL, 6},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Graph::computeTimeScale(c.type, JUNE_1, JUNE_1 + c.span), c.level)
            << c.type << " " << c.span;
        // The constructor has to store the same level, because later tests read it from the graph
        // instead of computing it.
        EXPECT_EQ(Graph(c.type, JUNE_1, JUNE_1 + c.span).timeScale, c.level);
    }
}

TEST(GraphFormatTime, ByScaleSizeAndSeconds) {
    // 09:05:07 on 3 January 2009, UTC.
    const int64_t t = 1230973507;
    struct Case {
        int64_t span;
        int size;
        bool seconds;
        const char* text;
    };
    // A span of 3600 gives the time alone and 20 days gives the date. Asking for seconds at 20
    // days adds the time to the date, with its seconds at size 2 but without them at size 0. The
    // day is padded to two characters, hence the blank before the 3.
    const Case cases[] = {
        {3600, 1, false, "09:05"},           {3600, 1, true, "09:05:07"},
        {50000, 0, true, "09:05:07"},        {20 * DAY, 2, true, " 3 Jan 09:05:07"},
        {20 * DAY, 0, true, " 3 Jan 09:05"}, {20 * DAY, 1, false, " 3 Jan"},
        {300 * DAY, 1, false, " 3 Jan"},
    };
    for (const Case& c : cases) {
        // Starting 100 seconds before t keeps t inside the range while the span alone decides the
        // level. The size can be set afterwards since the level does not depend on it.
        Graph graph(0, t - 100, t - 100 + c.span);
        graph.size = c.size;
        EXPECT_EQ(graph.formatTime(t, utc(), c.seconds), c.text) << c.span << " " << c.size;
    }
    Graph days(0, t, t + 20 * DAY);
    EXPECT_EQ(days.formatTime(t + 10 * DAY, utc(), false), "13 Jan");
}

// The master axis of a graph, laid out with margins as draw() does.
struct Axis {
    // The context points at the graph and at the factory member, so the graph must outlive this
    // object. Members are initialised in the order of their declaration, which has to stay
    // factory, context, axis, as the axis is built from the context.
    Axis(const Graph& graph, int left = 0, int right = 0, bool curves = false, bool charts = false)
        : context{&graph, utc(), &factory, 600, 0, 13, 6}, axis(context, curves, charts) {
        axis.setMargins(left, right);
    }
    // Flattens the ticks to pairs of time and major flag, so that one EXPECT_EQ compares the whole
    // list, order included.
    std::vector<std::pair<int64_t, bool>> ticks() const {
        std::vector<std::pair<int64_t, bool>> out;
        for (const auto& t : axis.ticks()) out.emplace_back(t.time, t.major);
        return out;
    }
    GDCanvasFactory factory;
    GraphContext context;
    Graph::XAxisPart axis;
};

// Both ends of the range count: a tick exactly on the start or the end is kept, one before the
// start is dropped. The steps seen here are ten minutes at level 0, two hours at level 1 and a day
// at levels 2 and 3.
TEST(GraphTimeAxis, TicksOfTheLevels) {
    using Ticks = std::vector<std::pair<int64_t, bool>>;
    struct Case {
        const char* name;
        int type;
        int64_t start;
        int64_t end;
        Ticks ticks;
    };
    const int64_t h = 3600;
    const Case cases[] = {
        // 10:07 to 18:00 in a table (level 1): 10:00 lies before the start;
        // the tick at the end is included.
        {"level 1",
         1,
         JUNE_1 + 10 * h + 7 * 60,
         JUNE_1 + 18 * h,
         {{JUNE_1 + 12 * h, true},
          {JUNE_1 + 14 * h, true},
          {JUNE_1 + 16 * h, true},
          {JUNE_1 + 18 * h, true}}},
        {"level 0",
         0,
         JUNE_1 + 10 * h + 7 * 60,
         JUNE_1 + 10 * h + 40 * 60,
         {{JUNE_1 + 10 * h + 600, true},
          {JUNE_1 + 10 * h + 1200, true},
          {JUNE_1 + 10 * h + 1800, true},
          {JUNE_1 + 10 * h + 2400, true}}},
        {"level 2",
         0,
         JUNE_1 - DAY - 5,
         JUNE_1 + 2 * DAY + 5,
         {{JUNE_1 - DAY, true}, {JUNE_1, true}, {JUNE_1 + DAY, true}, {JUNE_1 + 2 * DAY, true}}},
        // Monday 1 June, Sunday 31 May
        {"level 3", 0, JUNE_1 - 2 * DAY, JUNE_1 + 14 * DAY, {}},
        {"end before start", 0, JUNE_1 + 100, JUNE_1, {}},
    };
    for (const Case& c : cases) {
        Graph graph(c.type, c.start, c.end);
        Axis a(graph);
        // This list follows a formula, so it is checked here and the ticks of its table row are
        // not used. Sixteen days with both ends give 17 ticks from Saturday 30 May; the major ones
        // are the Mondays at index 2, 9 and 16 (1, 8 and 15 June).
        if (std::string(c.name) == "level 3") {
            ASSERT_EQ(graph.timeScale, 3);
            const Ticks ticks = a.ticks();
            ASSERT_EQ(ticks.size(), 17u);
            for (size_t i = 0; i < ticks.size(); ++i) {
                EXPECT_EQ(ticks[i].first, JUNE_1 + (static_cast<int64_t>(i) - 2) * DAY);
                EXPECT_EQ(ticks[i].second, i == 2 || i == 9 || i == 16) << i;
            }
            continue;
        }
        EXPECT_EQ(a.ticks(), c.ticks) << c.name;
    }
}

// At level 4 month starts are major ticks and Mondays minor ones. 1 June 2009 is both, and must
// appear once, as major, or the axis would hold two ticks at the same time.
TEST(GraphTimeAxis, MondayOnTheFirstIsOneMajorTick) {
    // 1 May (Friday) to 15 July 2009: level 4.
    const int64_t may1 = JUNE_1 - 31 * DAY;
    Graph graph(0, may1, may1 + 75 * DAY);
    ASSERT_EQ(graph.timeScale, 4);
    Axis a(graph);
    std::vector<std::pair<int64_t, bool>> expected = {{may1, true}};
    for (int64_t monday : {4, 11, 18, 25}) expected.emplace_back(may1 + (monday - 1) * DAY, false);
    expected.emplace_back(JUNE_1, true);
    for (int64_t monday : {8, 15, 22, 29})
        expected.emplace_back(JUNE_1 + (monday - 1) * DAY, false);
    expected.emplace_back(JUNE_1 + 30 * DAY, true);  // 1 July
    // JUNE_1 + 29 days is 30 June, so adding the day of the month lands on 6 and 13 July.
    for (int64_t monday : {6, 13}) expected.emplace_back(JUNE_1 + 29 * DAY + monday * DAY, false);
    EXPECT_EQ(a.ticks(), expected);
}

TEST(GraphTimeAxis, MonthStartsAtLevelsFiveAndSix) {
    // Starting five seconds after midnight leaves 1 June out, so the first tick is 1 July, 30 days
    // after JUNE_1. The end falls on 18 December, which makes 1 December the sixth and last.
    Graph graph(0, JUNE_1 + 5, JUNE_1 + 200 * DAY);
    ASSERT_EQ(graph.timeScale, 5);
    Axis a(graph);
    ASSERT_EQ(a.ticks().size(), 6u);  // July to December
    EXPECT_EQ(a.ticks().front().first, JUNE_1 + 30 * DAY);
}

// Times outside the range land on the nearest edge of the plot. The middle one is 500 / 1000 * 539
// = 269.5 steps, rounded up to 270.
TEST(GraphTimeAxis, TimeToXClampsToThePlot) {
    Graph graph(0, JUNE_1, JUNE_1 + 1000);
    Axis a(graph, 40, 20);
    struct Case {
        int64_t time;
        int x;
    };
    // Plot columns 40 to 579: 539 steps.
    for (const Case& c : {Case{JUNE_1, 40}, Case{JUNE_1 + 1000, 579}, Case{JUNE_1 - 5000, 40},
                          Case{JUNE_1 + 99999, 579}, Case{JUNE_1 + 500, 40 + 270}}) {
        EXPECT_EQ(a.axis.timeToX(c.time), c.x) << c.time;
    }
    // A range of no length has no scale to divide by; its time goes to the left edge.
    Graph empty(0, JUNE_1, JUNE_1);
    EXPECT_EQ(Axis(empty, 40, 20).axis.timeToX(JUNE_1), 40);
}

TEST(GraphTimeAxis, Heights) {
    struct Case {
        bool xTicks, curves, charts;
        int height;
    };
    // With tick labels the axis takes 21 rows, 4 more for curves and another 4 for charts. Without
    // labels a single row stays if there are curves or charts, and nothing otherwise.
    const Case cases[] = {{true, false, false, 21}, {true, true, false, 25},
                          {true, true, true, 29},   {false, false, false, 0},
                          {false, true, false, 1},  {false, false, true, 1}};
    for (const Case& c : cases) {
        Graph graph(0, JUNE_1, JUNE_1 + 1000);
        graph.xTicks = c.xTicks;
        Axis a(graph, 0, 0, c.curves, c.charts);
        EXPECT_EQ(a.axis.height(), c.height);
    }
}

// The size has to be checked before the factory is used. A canvas made by draw() ahead of the
// exception would show in the makeCanvas() call at the end.
TEST(Graph, UnhandledSizeBeforeDrawing) {
    for (int size : {-1, 3}) {
        Graph graph(0, JUNE_1, JUNE_1 + 3600);
        graph.size = size;
        GDCanvasFactory factory;
        try {
            graph.draw(factory, utc(), nullptr);
            ADD_FAILURE() << size;
        } catch (const error::EFatal& e) {
            EXPECT_EQ(e.message(), "Unhandled graph size");
        }
        // Nothing was drawn: the factory can still make its canvas.
        EXPECT_NE(factory.makeCanvas(1, 1), nullptr);
    }
}

TEST(Graph, ErrorsOnly) {
    Graph graph(0, JUNE_1 + 8 * 3600, JUNE_1 + 20 * 3600);
    graph.errors.push_back({"Check cpu", "No data"});
    graph.errors.push_back({"Check disk", "Could not reach the host"});
    GDCanvasFactory factory;
    GraphInfo info;
    graph.draw(factory, utc(), &info);
    EXPECT_TRUE(info.canZoom);
    EXPECT_FALSE(info.tabular);
    // With no curves or charts there are no margins, so the zoomable stretch is the full width of
    // 600 columns from column 0.
    EXPECT_EQ(info.start, 0);
    EXPECT_EQ(info.length, 600);
    EXPECT_EQ(info.timeStart, graph.start);
    EXPECT_EQ(info.timeEnd, graph.end);
    EXPECT_TRUE(info.parts.empty());
    const auto png = factory.getGDCanvas()->pngData();
    std::string error;
    const auto image = decodePng(png, error);
    ASSERT_TRUE(image) << error;
    EXPECT_EQ(image->width, 600);
    // Two error lines of 13 rows each, then the 21 rows that a labelled axis takes without curves
    // or charts.
    EXPECT_EQ(image->height, 2 * 13 + 21);
    // The second text starts at 4 + (600 - 8) / 4 = 152.
    EXPECT_EQ(image->count(0, 0, 151, 12, 6) > 0, true);
    EXPECT_GT(image->count(152, 0, 160, 12, 6), 0);
    // The first four columns stay free of text in both error lines, rows 0 to 25.
    EXPECT_EQ(image->count(0, 0, 3, 25, 6), 0);
    expectImage("errors_only", png);
}

TEST(Graph, ErrorsOnlySmall) {
    Graph graph(0, JUNE_1, JUNE_1 + 40 * DAY);
    graph.size = 0;
    graph.errors.push_back({"cpu", "No data"});
    GDCanvasFactory factory;
    // A null info is accepted by a draw that succeeds: the caller gets the picture without the
    // zoom data.
    graph.draw(factory, utc(), nullptr);
    const auto png = factory.getGDCanvas()->pngData();
    std::string error;
    const auto image = decodePng(png, error);
    ASSERT_TRUE(image) << error;
    EXPECT_EQ(image->width, 200);
    // Integer division: 8 * 5 / 3 is 13, so the picture is 21 rows high. The same sum with 13
    // gives 65 / 3 = 21, the axis height in the test before.
    EXPECT_EQ(image->height, 8 + 8 * 5 / 3);
    expectImage("errors_only_small", png);
}

TEST(Graph, ErrorPicture) {
    GDCanvasFactory factory;
    drawErrorImage(factory, error::EFatal("Twenty characters!!!"));
    const auto png = factory.getGDCanvas()->pngData();
    std::string error;
    const auto image = decodePng(png, error);
    ASSERT_TRUE(image) << error;
    // The text has 20 characters of 6 columns each.
    EXPECT_EQ(image->width, 120);
    EXPECT_EQ(image->height, 13);
    const int text = image->count(0, 0, 119, 12, 5);
    EXPECT_GT(text, 0);
    // Background and text together must fill the 1560 pixels, which proves that no third palette
    // index was used.
    EXPECT_EQ(image->count(0, 0, 119, 12, 0) + text, 120 * 13);
    expectImage("error_picture", png);
}

}  // namespace
}  // namespace grapher
