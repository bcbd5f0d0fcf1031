// The canvas over a gd palette image, and its factory. The image has
// exactly the 64 palette entries below, allocated in order (equal colours
// again as entries of their own), entry 0 white, so a new image is the
// background colour throughout. The finished picture is handed out as PNG.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "render/grapher/canvas.h"

// gd's image record; its header stays out of the callers' sources.
struct gdImageStruct;

namespace grapher {

struct PaletteColour {
    uint8_t red;
    uint8_t green;
    uint8_t blue;
};

constexpr int PALETTE_SIZE = 64;

// What the graph parts use the entries for: 0 background; 1, 2 plot
// background in a warning and an error zone; 3 grid and minor table lines;
// 4 plot background, legend samples, table header; 5 axes, ticks, frames,
// major table lines, the error picture's text; 6 all other text; 8, 9, 10
// error, warning and ok status (8 also uptime gaps and end marks, 10 up
// intervals); 12 missing data; 13 min/max shading; 14 to 21 the curves;
// 22 to 53 enumeration states in turn; 7, 11 and 54 to 63 unused.
extern const std::array<PaletteColour, PALETTE_SIZE> PALETTE;

class GDCanvas : public Canvas {
  public:
    // A width or height below 1 makes a one-pixel side: gd cannot hold an
    // empty image and PNG cannot describe one. An image that gd cannot
    // allocate is an error::EFatal.
    GDCanvas(int width, int height);
    ~GDCanvas() override;
    GDCanvas(const GDCanvas&) = delete;
    GDCanvas& operator=(const GDCanvas&) = delete;

    void fillPolygon(const std::vector<Point>& points, int colour) override;
    void drawLine(int x1, int y1, int x2, int y2, int colour) override;
    void drawDashedLine(int x1, int y1, int x2, int y2, int colour) override;
    FontSize& fontSize(FontSize& out, int fontKind) override;
    void drawText(int fontKind, int x, int y, const std::string& text, int colour) override;
    void drawCircle(int cx, int cy, int diameter, int colour) override;
    void fillRectangle(int x1, int y1, int x2, int y2, int colour) override;

    // The image as PNG.
    std::vector<uint8_t> pngData() const;

    int width() const;
    int height() const;

  private:
    int handle(int colour) const;

    gdImageStruct* image_;
    std::array<int, PALETTE_SIZE> colours_{};
};

class GDCanvasFactory : public CanvasFactory {
  public:
    FontSize& fontSize(FontSize& out, int fontKind) override;
    Canvas* makeCanvas(int width, int height) override;
    Canvas* getCanvas() override;
    // The canvas as the gd canvas it is, for pngData; the same assertion as
    // getCanvas before makeCanvas.
    GDCanvas* getGDCanvas();

  private:
    std::unique_ptr<GDCanvas> canvas_;
};

// The metrics of a font kind, as factory and canvas report them.
FontSize fontMetrics(int fontKind);

}  // namespace grapher
