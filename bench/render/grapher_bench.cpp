// The graph library beside bare gd, in the same run.
//
//   GraphDrawAndEncode   a large (1000-pixel) curve graph of 10,000 points
//                        with min/max shading and loss band, drawn and
//                        encoded as PNG, beside BareGd, a plain gd program
//                        that makes the same primitive calls (recorded from
//                        a canvas spy) and writes the same PNG
//                                                   target <= 1.3 x baseline
//   PngData              GDCanvas::pngData of that picture, beside
//                        gdImagePngPtr and gdFree of the same image
//                                                   target <= 1.05 x baseline
#include <benchmark/benchmark.h>
#include <gd.h>
#include <gdfonts.h>
#include <gdfontt.h>

#include <cmath>
#include <string>
#include <vector>

#include "render/grapher/gd_canvas.h"
#include "render/grapher/graph.h"

namespace {

using namespace grapher;

constexpr int64_t START = 1243814400;

// Builds the one picture that all four benchmarks share, so their times can be compared. The
// 10,000 points lie 60 s apart and end at START + 599,940 s, just inside the period of 604,800 s.
Graph makeGraph() {
    Graph graph(0, START, START + 7 * 86400);
    graph.size = 2;
    graph.showMinMax = true;
    graph.showPktLoss = true;
    ContinuousSeries s;
    s.main.unit = units::Unit(std::string("ms"));
    s.main.warnIfAbove = 80;
    s.main.alertIfAbove = 95;
    Run run;
    for (int i = 0; i < 10000; ++i) {
        // The two sines keep v between 10 and 90, so with the margin of 5 on either side the band
        // stays within 5 to 95. The curve therefore crosses the warning limit of 80 but its middle
        // value never reaches 95.
        const double v = 50 + 30 * std::sin(i / 50.0) + 10 * std::sin(i / 3.0);
        // Every 97th point, beginning with the first, carries a loss of 0.5: 104 of the 10,000,
        // scattered so that the loss band is drawn in many separate places.
        run.push_back({START + i * 60, v - 5, v, v + 5, i % 97 == 0 ? 0.5 : 0});
    }
    s.main.runs.push_back(run);
    // The totals are set by hand to agree with the formula above: 5 and 95 are its bounds, and
    // 500000 over 10000 samples gives the mean of 50. Change them together with the wave.
    s.main.min = 5;
    s.main.max = 95;
    s.main.sum = 500000;
    s.main.count = 10000;
    graph.addContinuousGroup().push_back(s);
    return graph;
}

// One primitive call of a drawing.
struct Call {
    // The kind decides how a to d are read: lines hold two end points, a rectangle two corners,
    // TEXT the font kind and then x and y, CIRCLE the centre and the diameter. POLYGON leaves them
    // 0 and uses points alone.
    enum Kind { POLYGON, LINE, DASHED, TEXT, CIRCLE, RECTANGLE } kind;
    // The colour is an index into PALETTE, not a gd colour; replay translates it for the image it
    // draws on.
    int a, b, c, d, colour;
    std::vector<Point> points;
    std::string text;
};

// Draws nothing and appends each primitive to calls in the order received. That order must be
// kept, since later shapes paint over earlier ones.
class SpyCanvas : public Canvas {
  public:
    void fillPolygon(const std::vector<Point>& points, int colour) override {
        calls.push_back({Call::POLYGON, 0, 0, 0, 0, colour, points, {}});
    }
    void drawLine(int x1, int y1, int x2, int y2, int colour) override {
        calls.push_back({Call::LINE, x1, y1, x2, y2, colour, {}, {}});
    }
    void drawDashedLine(int x1, int y1, int x2, int y2, int colour) override {
        calls.push_back({Call::DASHED, x1, y1, x2, y2, colour, {}, {}});
    }
    // Answered but not recorded: asking for a font's size leaves nothing on the picture to replay.
    FontSize& fontSize(FontSize& out, int kind) override {
        out = fontMetrics(kind);
        return out;
    }
    void drawText(int kind, int x, int y, const std::string& text, int colour) override {
        calls.push_back({Call::TEXT, kind, x, y, 0, colour, {}, text});
    }
    void drawCircle(int cx, int cy, int diameter, int colour) override {
        calls.push_back({Call::CIRCLE, cx, cy, diameter, 0, colour, {}, {}});
    }
    void fillRectangle(int x1, int y1, int x2, int y2, int colour) override {
        calls.push_back({Call::RECTANGLE, x1, y1, x2, y2, colour, {}, {}});
    }
    std::vector<Call> calls;
};

// Lends out its own canvas member, so the pointer stays valid only while the factory lives and
// must not be deleted. The calls are never cleared: drawing twice with one factory would record
// the picture twice.
class SpyFactory : public CanvasFactory {
  public:
    FontSize& fontSize(FontSize& out, int kind) override {
        out = fontMetrics(kind);
        return out;
    }
    Canvas* makeCanvas(int w, int h) override {
        width = w;
        height = h;
        return &canvas;
    }
    Canvas* getCanvas() override { return &canvas; }
    SpyCanvas canvas;
    int width = 0;
    int height = 0;
};

void BM_GraphDrawAndEncode(benchmark::State& state) {
    const Graph graph = makeGraph();
    const TimeZone zone(0);
    for (auto _ : state) {
        // The factory is made anew in each pass, so setting up and releasing the canvas is timed
        // too, as BM_BareGd times creating and destroying its image.
        GDCanvasFactory factory;
        graph.draw(factory, zone, nullptr);
        std::vector<uint8_t> png = factory.getGDCanvas()->pngData();
        benchmark::DoNotOptimize(png);
    }
}

// The recorded calls made directly on a new gd image.
gdImagePtr replay(const SpyFactory& spy) {
    // The result belongs to the caller, who must release it with gdImageDestroy.
    gdImagePtr image = gdImageCreate(spy.width, spy.height);
    int colours[PALETTE_SIZE];
    for (int i = 0; i < PALETTE_SIZE; ++i) {
        // In a palette image the first colour allocated becomes the background, so the loop must
        // start with PALETTE[0].
        colours[i] = gdImageColorAllocate(image, PALETTE[i].red, PALETTE[i].green, PALETTE[i].blue);
    }
    std::vector<gdPoint> points;
    for (const Call& call : spy.canvas.calls) {
        const int c = colours[call.colour];
        switch (call.kind) {
            case Call::POLYGON:
                points.clear();
                for (const Point& p : call.points) points.push_back({p.x, p.y});
                gdImageFilledPolygon(image, points.data(), static_cast<int>(points.size()), c);
                break;
            case Call::LINE:
                gdImageLine(image, call.a, call.b, call.c, call.d, c);
                break;
            case Call::DASHED:
                gdImageDashedLine(image, call.a, call.b, call.c, call.d, c);
                break;
            case Call::TEXT: {
                gdFontPtr font = call.a == 0 ? gdFontGetSmall() : gdFontGetTiny();
                int x = call.b;
                // Characters are placed one by one at the font's fixed width: with a width of 6
                // they start at x, x + 6, x + 12. The cast keeps bytes above 127 from turning
                // negative.
                for (char ch : call.text) {
                    gdImageChar(image, font, x, call.c, static_cast<unsigned char>(ch), c);
                    x += font->w;
                }
                break;
            }
            case Call::CIRCLE:
                gdImageArc(image, call.a, call.b, call.c, call.c, 0, 360, c);
                break;
            case Call::RECTANGLE:
                // Corners in reverse order mean an empty rectangle, which is skipped. Equal
                // corners still pass and fill a single pixel.
                if (call.a <= call.c && call.b <= call.d) {
                    gdImageFilledRectangle(image, call.a, call.b, call.c, call.d, c);
                }
                break;
        }
    }
    return image;
}

void BM_BareGd(benchmark::State& state) {
    const Graph graph = makeGraph();
    SpyFactory spy;
    // The graph is laid out once, before timing starts, so the loop measures only gd's own work:
    // image, palette, primitives, encoding and release.
    graph.draw(spy, TimeZone(0), nullptr);
    for (auto _ : state) {
        gdImagePtr image = replay(spy);
        int size = 0;
        void* png = gdImagePngPtr(image, &size);
        benchmark::DoNotOptimize(png);
        // The buffer was allocated by gd and has to go back through gdFree.
        gdFree(png);
        gdImageDestroy(image);
    }
}

void BM_PngData(benchmark::State& state) {
    const Graph graph = makeGraph();
    GDCanvasFactory factory;
    graph.draw(factory, TimeZone(0), nullptr);
    // The canvas is reached through the factory, which therefore has to outlive the loop. Drawing
    // is done by now, so only the encoding is timed.
    const GDCanvas& canvas = *factory.getGDCanvas();
    for (auto _ : state) {
        std::vector<uint8_t> png = canvas.pngData();
        benchmark::DoNotOptimize(png);
    }
}

void BM_GdImagePngPtr(benchmark::State& state) {
    const Graph graph = makeGraph();
    SpyFactory spy;
    graph.draw(spy, TimeZone(0), nullptr);
    // One image serves all passes and is destroyed after the loop; only the encoded buffer is made
    // and freed each time.
    gdImagePtr image = replay(spy);
    for (auto _ : state) {
        int size = 0;
        void* png = gdImagePngPtr(image, &size);
        benchmark::DoNotOptimize(png);
        gdFree(png);
    }
    gdImageDestroy(image);
}

BENCHMARK(BM_GraphDrawAndEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareGd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngData)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GdImagePngPtr)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
