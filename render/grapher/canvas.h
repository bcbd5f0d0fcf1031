// The drawing surface of the graph library: integer pixel coordinates (x to
// the right, y downwards from the top-left corner) and colours that are
// indexes into the fixed 64-entry palette of gd_canvas.h. Nothing is clipped
// except at the image's edges, where pixels outside are skipped.
//
// A factory answers font metrics while a graph lays itself out and then
// makes exactly one canvas of the size the layout came to.
#pragma once

#include <string>
#include <vector>

namespace grapher {

struct Point {
    int x;
    int y;
};

// Font metrics in the order {height, width}: kind 0 is the small font
// (6 x 13), kind 1 the tiny font (5 x 8), any other kind {-1, -1}.
struct FontSize {
    int height;
    int width;
};

class Canvas {
  public:
    virtual ~Canvas() = default;

    // The polygon through the points in list order, closed back to the
    // first; an empty list draws nothing.
    virtual void fillPolygon(const std::vector<Point>& points, int colour) = 0;
    // A one-pixel line that includes both end points.
    virtual void drawLine(int x1, int y1, int x2, int y2, int colour) = 0;
    // The start pixel, then runs of 4 drawn and 4 skipped pixels along the
    // major axis; the first run is the start pixel plus 2.
    virtual void drawDashedLine(int x1, int y1, int x2, int y2, int colour) = 0;
    virtual FontSize& fontSize(FontSize& out, int fontKind) = 0;
    // The bytes of text from (x, y), the top-left corner of the first glyph,
    // one font width a byte. A font kind other than 0 or 1 draws nothing.
    virtual void drawText(int fontKind, int x, int y, const std::string& text, int colour) = 0;
    // An unfilled circle of that diameter around (cx, cy).
    virtual void drawCircle(int cx, int cy, int diameter, int colour) = 0;
    // Every pixel with x1 <= x <= x2 and y1 <= y <= y2; nothing when
    // x1 > x2 or y1 > y2.
    virtual void fillRectangle(int x1, int y1, int x2, int y2, int colour) = 0;
};

class CanvasFactory {
  public:
    virtual ~CanvasFactory() = default;

    virtual FontSize& fontSize(FontSize& out, int fontKind) = 0;
    // Makes the one canvas of this factory; a second call is an assertion
    // failure.
    virtual Canvas* makeCanvas(int width, int height) = 0;
    // The canvas that makeCanvas made; before it, an assertion failure.
    virtual Canvas* getCanvas() = 0;
};

}  // namespace grapher
