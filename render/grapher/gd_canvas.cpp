/*
 * Implements the drawing operations on a gd palette image, and the factory that owns the canvas
 * around it. Callers name a colour by its position in the palette table; the constructor allocates
 * all the entries up front, and a drawing call turns the position into gd's index through one
 * range-checked lookup. Canvas and factory take font metrics from the same function, so a layout
 * can measure text before a canvas exists. A factory makes its canvas once and lends out pointers
 * to it, and the finished pixels leave as PNG bytes copied out of gd's memory.
 */
#include "render/grapher/gd_canvas.h"

#include <gd.h>
#include <gdfonts.h>
#include <gdfontt.h>

#include <string>

#include "common/errors.h"

namespace grapher {

const std::array<PaletteColour, PALETTE_SIZE> PALETTE = {{
    {255, 255, 255},
    {255, 234, 101},
    {255, 53, 53},
    {204, 204, 204},
    {208, 228, 237},
    {84, 84, 84},
    {0, 0, 0},
    {10, 10, 200},
    {200, 0, 0},
    {240, 240, 0},
    {49, 234, 49},
    {96, 128, 128},
    {150, 40, 0},
    {160, 200, 237},
    // curves
    {0, 152, 203},
    {254, 132, 133},
    {0, 176, 96},
    {254, 254, 141},
    {253, 193, 136},
    {255, 132, 255},
    {170, 170, 170},
    {137, 137, 255},
    // enumeration states
    {0, 160, 240},
    {253, 193, 136},
    {160, 160, 0},
    {200, 200, 200},
    {133, 254, 254},
    {133, 254, 134},
    {160, 0, 0},
    {160, 160, 160},
    {255, 132, 255},
    {254, 254, 141},
    {254, 132, 133},
    {137, 137, 255},
    {240, 240, 240},
    {240, 240, 160},
    {240, 240, 0},
    {240, 160, 240},
    {240, 160, 160},
    {240, 160, 0},
    {240, 0, 240},
    {240, 0, 160},
    {240, 0, 0},
    {160, 240, 240},
    {160, 240, 160},
    {160, 240, 0},
    {160, 160, 240},
    {160, 0, 240},
    {160, 0, 160},
    {0, 240, 240},
    {0, 240, 160},
    {0, 240, 0},
    {0, 160, 160},
    {0, 160, 0},
    // unused
    {0, 0, 0},
    {0, 0, 0},
    {0, 0, 0},
    {0, 0, 0},
    {0, 0, 0},
    {0, 0, 0},
    {0, 0, 0},
    {0, 0, 0},
    {0, 0, 0},
    {0, 0, 0},
}};

namespace {

// Has to know the same kinds as fontMetrics, which states the cell sizes of these two gd fonts: 6
// by 13 pixels for kind 0, 5 by 8 for kind 1. For another kind the null result makes drawText draw
// nothing.
gdFontPtr font(int fontKind) {
    switch (fontKind) {
        case 0:
            return gdFontGetSmall();
        case 1:
            return gdFontGetTiny();
        default:
            return nullptr;
    }
}

}  // namespace

FontSize fontMetrics(int fontKind) {
    switch (fontKind) {
        case 0:
            return {13, 6};
        case 1:
            return {8, 5};
        default:
            return {-1, -1};
    }
}

GDCanvas::GDCanvas(int width, int height) {
    image_ = gdImageCreate(width < 1 ? 1 : width, height < 1 ? 1 : height);
    if (image_ == nullptr) {
        throw error::EFatal("Could not create an image of " + std::to_string(width) + " x " +
                            std::to_string(height) + " pixels");
    }
    // Allocated, never resolved: equal colours stay separate entries so that
    // every image has the whole palette in table order.
    for (int i = 0; i < PALETTE_SIZE; ++i) {
        // Drawing uses the index that gd returned, kept here, instead of relying on it being equal
        // to i.
        colours_[i] =
            gdImageColorAllocate(image_, PALETTE[i].red, PALETTE[i].green, PALETTE[i].blue);
    }
}

GDCanvas::~GDCanvas() { gdImageDestroy(image_); }

int GDCanvas::handle(int colour) const {
    // Valid positions are 0 to 63; 64 would already read past the end of colours_.
    if (colour < 0 || colour >= PALETTE_SIZE) {
        error::assertFail("Colour index out of range: " + std::to_string(colour));
    }
    return colours_[colour];
}

void GDCanvas::fillPolygon(const std::vector<Point>& points, int colour) {
    if (points.empty()) return;
    std::vector<gdPoint> corners(points.size());
    // gd has its own point type, so the corners are copied across one by one; gd joins the last
    // corner to the first itself.
    for (size_t i = 0; i < points.size(); ++i) corners[i] = {points[i].x, points[i].y};
    gdImageFilledPolygon(image_, corners.data(), static_cast<int>(corners.size()), handle(colour));
}

void GDCanvas::drawLine(int x1, int y1, int x2, int y2, int colour) {
    gdImageLine(image_, x1, y1, x2, y2, handle(colour));
}

void GDCanvas::drawDashedLine(int x1, int y1, int x2, int y2, int colour) {
    gdImageDashedLine(image_, x1, y1, x2, y2, handle(colour));
}

FontSize& GDCanvas::fontSize(FontSize& out, int fontKind) {
    out = fontMetrics(fontKind);
    return out;
}

void GDCanvas::drawText(int fontKind, int x, int y, const std::string& text, int colour) {
    gdFontPtr f = font(fontKind);
    if (f == nullptr) return;
    const int c = handle(colour);
    // Glyph by glyph rather than gdImageString: a text longer than an int
    // can count, or one that holds NUL bytes, still draws every byte.
    for (const char byte : text) {
        // Where char is signed, a byte such as 0xE9 would arrive as a negative glyph number, hence
        // the cast to unsigned. The pen then moves one fixed cell, so four bytes in font kind 0
        // take 24 pixels.
        gdImageChar(image_, f, x, y, static_cast<unsigned char>(byte), c);
        x += f->w;
    }
}

void GDCanvas::drawCircle(int cx, int cy, int diameter, int colour) {
    // gd expects full width and height here, not radii, and an arc from 0 to 360 degrees gives the
    // closed outline without filling it.
    gdImageArc(image_, cx, cy, diameter, diameter, 0, 360, handle(colour));
}

void GDCanvas::fillRectangle(int x1, int y1, int x2, int y2, int colour) {
    // Looked up before the empty test, so a bad colour is reported even when there is nothing to
    // fill.
    const int c = handle(colour);
    // gd would swap reversed corners; here they mean an empty rectangle.
    if (x1 > x2 || y1 > y2) return;
    // Both corners are included: x from 3 to 5 fills three columns, and equal corners fill a
    // single pixel.
    gdImageFilledRectangle(image_, x1, y1, x2, y2, c);
}

std::vector<uint8_t> GDCanvas::pngData() const {
    int size = 0;
    void* block = gdImagePngPtr(image_, &size);
    if (block == nullptr) throw error::EFatal("Could not encode the image as PNG");
    const auto* bytes = static_cast<const uint8_t*>(block);
    // The bytes are copied into the vector before gd's block is released, so the result does not
    // depend on the image or on gd's memory.
    std::vector<uint8_t> png(bytes, bytes + size);
    gdFree(block);  // gd's allocator, not necessarily the C heap's
    return png;
}

int GDCanvas::width() const { return gdImageSX(image_); }
int GDCanvas::height() const { return gdImageSY(image_); }

FontSize& GDCanvasFactory::fontSize(FontSize& out, int fontKind) {
    out = fontMetrics(fontKind);
    return out;
}

Canvas* GDCanvasFactory::makeCanvas(int width, int height) {
    if (canvas_) error::assertFail("makeCanvas invoked twice");
    // The factory keeps ownership; the returned pointer is valid only as long as the factory
    // lives.
    canvas_ = std::make_unique<GDCanvas>(width, height);
    return canvas_.get();
}

Canvas* GDCanvasFactory::getCanvas() { return getGDCanvas(); }

GDCanvas* GDCanvasFactory::getGDCanvas() {
    if (!canvas_) error::assertFail("getCanvas invoked before makeCanvas");
    return canvas_.get();
}

}  // namespace grapher
