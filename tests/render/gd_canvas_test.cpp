/*
 * Draws on small canvases, encodes them as PNG and checks the decoded pixels by palette index
 * rather than by colour. Most drawing tests count twice, once inside the expected area and once
 * over the whole picture, so that equal counts prove nothing was drawn elsewhere. One test has
 * ImageMagick read the same PNG, which checks the colours apart from the decoder used by the other
 * tests. The factory tests cover font sizes and the order of calls: makeCanvas once, and before
 * getCanvas.
 */
#include "render/grapher/gd_canvas.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/render/png_image.h"
#include "tests/support/scratch.h"

namespace grapher {
namespace {

using grapher_test::decodePng;
using grapher_test::PngImage;

// Encodes the canvas, checks the PNG with pngcheck and decodes it.
PngImage encoded(const GDCanvas& canvas) {
    const std::vector<uint8_t> png = canvas.pngData();
    EXPECT_EQ(grapher_test::pngcheckFault(png), "");
    std::string error;
    auto image = decodePng(png, error);
    EXPECT_TRUE(image) << error;
    // ASSERT macros need a function returning void, so a failed decode is only recorded above. The
    // empty image then stands in for the missing one, and an optional without a value is never
    // dereferenced.
    return image ? *image : PngImage{};
}

// Counts palette indexes, not colours: two entries of equal colour would still differ here. With
// background 0 the result is the number of pixels drawn in another index.
int countNot(const PngImage& image, uint8_t background) {
    int n = 0;
    for (uint8_t i : image.index) n += i != background;
    return n;
}

TEST(GDCanvas, NewCanvasIsBackgroundWithTheWholePalette) {
    GDCanvas canvas(37, 11);
    const PngImage image = encoded(canvas);
    ASSERT_EQ(image.width, 37);
    ASSERT_EQ(image.height, 11);
    // Has to stop the test on a mismatch, since the loop below indexes the decoded palette without
    // a check of its own.
    ASSERT_EQ(image.palette.size(), 64u);
    for (int i = 0; i < PALETTE_SIZE; ++i) {
        EXPECT_EQ(image.palette[i].red, PALETTE[i].red) << i;
        EXPECT_EQ(image.palette[i].green, PALETTE[i].green) << i;
        EXPECT_EQ(image.palette[i].blue, PALETTE[i].blue) << i;
    }
    EXPECT_EQ(countNot(image, 0), 0);
}

TEST(GDCanvas, EmptySizeBecomesOnePixel) {
    // An error picture of an empty message asks for a width of 0.
    GDCanvas canvas(0, 13);
    const PngImage image = encoded(canvas);
    EXPECT_EQ(image.width, 1);
    EXPECT_EQ(image.height, 13);
}

TEST(GDCanvas, FillRectangleIsInclusiveAndEmptyWhenReversed) {
    struct Case {
        int x1, y1, x2, y2;
        int pixels;
    };
    // Both corners belong to the rectangle, so 2..4 by 3..7 gives 3 * 5 = 15. Clipping leaves 0..1
    // by 0..1 of the partly outside one, 4 pixels, and one full row of 20 of the very wide one.
    const Case cases[] = {
        {5, 5, 5, 5, 1},      // one pixel
        {6, 5, 5, 5, 0},      // x reversed: none
        {5, 6, 5, 5, 0},      // y reversed: none
        {2, 3, 4, 7, 15},     // 3 x 5
        {-5, -5, 1, 1, 4},    // partly outside: the inside only
        {20, 20, 30, 30, 0},  // wholly outside
        {-100000, 0, 100000, 0, 20},
    };
    for (const Case& c : cases) {
        GDCanvas canvas(20, 20);
        canvas.fillRectangle(c.x1, c.y1, c.x2, c.y2, 8);
        const PngImage image = encoded(canvas);
        EXPECT_EQ(countNot(image, 0), c.pixels)
            << c.x1 << "," << c.y1 << " " << c.x2 << "," << c.y2;
        // Equal to the count above only if every drawn pixel has index 8 and no other index was
        // used.
        EXPECT_EQ(image.count(0, 0, 19, 19, 8), c.pixels);
    }
}

TEST(GDCanvas, TextAdvancesOneFontWidthAByte) {
    struct Case {
        int kind;
        int width;
        int height;
    };
    for (const Case& c : {Case{0, 6, 13}, Case{1, 5, 8}}) {
        GDCanvas canvas(100, 20);
        canvas.drawText(c.kind, 10, 2, std::string(10, 'W'), 6);
        const PngImage image = encoded(canvas);
        // The ten cells of kind 0 span x 10..69 and y 2..14, those of kind 1 x 10..59 and y 2..9.
        // Both ends are inclusive, hence the - 1.
        const int inside = image.count(10, 2, 10 + 10 * c.width - 1, 2 + c.height - 1, 6);
        EXPECT_GT(inside, 0);
        EXPECT_EQ(countNot(image, 0), inside) << "kind " << c.kind;
        // The last glyph is drawn in its own cell.
        EXPECT_GT(image.count(10 + 9 * c.width, 2, 10 + 10 * c.width - 1, 2 + c.height - 1, 6), 0);
    }
}

TEST(GDCanvas, TextOfAnotherFontKindDrawsNothing) {
    for (int kind : {2, -1, 1000}) {
        GDCanvas canvas(60, 20);
        canvas.drawText(kind, 0, 0, "text", 6);
        EXPECT_EQ(countNot(encoded(canvas), 0), 0) << kind;
    }
}

TEST(GDCanvas, TextDrawsEveryByteValue) {
    // NUL and bytes above 127 are glyphs of the fonts too.
    std::string text;
    for (int b = 0; b < 256; ++b) text.push_back(static_cast<char>(b));
    // Byte b has its cell at x = b * 6, so byte 255 covers 1530..1535. NUL comes first in the
    // text: drawing that stopped at a NUL would leave the whole canvas empty.
    GDCanvas canvas(256 * 6, 13);
    canvas.drawText(0, 0, 0, text, 6);
    const PngImage image = encoded(canvas);
    EXPECT_GT(image.count(255 * 6, 0, 256 * 6 - 1, 12, 6), 0);  // byte 255
    EXPECT_GT(image.count(65 * 6, 0, 66 * 6 - 1, 12, 6), 0);    // 'A'
}

TEST(GDCanvas, FontSizeFromFactoryAndCanvas) {
    GDCanvasFactory factory;
    struct Case {
        int kind, height, width;
    };
    const Case cases[] = {{0, 13, 6}, {1, 8, 5}, {2, -1, -1}, {-1, -1, -1}};
    Canvas* canvas = factory.makeCanvas(10, 10);
    for (const Case& c : cases) {
        // Starting from 0 shows that an unknown kind really writes -1 to both fields instead of
        // leaving them alone. The calls return the object passed in, which the address comparisons
        // check.
        FontSize a{0, 0};
        FontSize b{0, 0};
        EXPECT_EQ(&factory.fontSize(a, c.kind), &a);
        EXPECT_EQ(&canvas->fontSize(b, c.kind), &b);
        EXPECT_EQ(a.height, c.height);
        EXPECT_EQ(a.width, c.width);
        EXPECT_EQ(b.height, c.height);
        EXPECT_EQ(b.width, c.width);
    }
}

// gd's dash: the start pixel and two more, then 4 off, 4 on along the major
// axis. Pinned to gd 2.3.
TEST(GDCanvas, DashedLinePattern) {
    GDCanvas canvas(24, 24);
    canvas.drawDashedLine(0, 0, 23, 0, 3);
    // Starts at y = 2, clear of the row drawn above. Its pattern also begins with three pixels, so
    // the dash is counted from the start of the line and not from the canvas edge.
    canvas.drawDashedLine(0, 2, 0, 23, 5);
    const PngImage image = encoded(canvas);
    std::string row, column;
    for (int i = 0; i < 24; ++i) row += image.at(i, 0) == 3 ? '#' : '.';
    for (int i = 2; i < 24; ++i) column += image.at(0, i) == 5 ? '#' : '.';
    EXPECT_EQ(row, "###....####....####....#");
    EXPECT_EQ(column, "###....####....####...");
}

TEST(GDCanvas, LineIncludesBothEnds) {
    GDCanvas canvas(10, 10);
    canvas.drawLine(2, 3, 7, 3, 5);
    canvas.drawLine(9, 9, 9, 9, 6);
    const PngImage image = encoded(canvas);
    // From x = 2 to x = 7 is six pixels, not five. The line whose two ends coincide still draws
    // its one pixel.
    EXPECT_EQ(image.count(0, 0, 9, 9, 5), 6);
    EXPECT_EQ(image.count(2, 3, 7, 3, 5), 6);
    EXPECT_EQ(image.at(9, 9), 6);
}

TEST(GDCanvas, CircleStaysWithinItsDiameter) {
    GDCanvas canvas(20, 20);
    // The third argument is the diameter: 4 around (10, 10) reaches 2 to each side, so the ring
    // must lie within 8..12 on both axes.
    canvas.drawCircle(10, 10, 4, 14);
    const PngImage image = encoded(canvas);
    const int ring = image.count(8, 8, 12, 12, 14);
    EXPECT_GT(ring, 0);
    EXPECT_EQ(countNot(image, 0), ring);
    EXPECT_EQ(image.at(10, 10), 0);  // unfilled
}

TEST(GDCanvas, PolygonFillsAndEmptyListDrawsNothing) {
    GDCanvas canvas(20, 20);
    canvas.fillPolygon({}, 12);
    EXPECT_EQ(countNot(encoded(canvas), 0), 0);
    // The outline belongs to the filled area: 2..10 is nine pixels a side, 9 * 9 = 81.
    canvas.fillPolygon({{2, 2}, {2, 10}, {10, 10}, {10, 2}}, 12);
    const PngImage image = encoded(canvas);
    EXPECT_EQ(image.count(2, 2, 10, 10, 12), 81);
    EXPECT_EQ(countNot(image, 0), 81);
}

TEST(GDCanvas, ImageMagickReadsTheSameColours) {
    GDCanvas canvas(8, 4);
    // Leaves row 2 of the right half as background, so four palette entries are compared: 0, 10,
    // 22 and 63.
    canvas.fillRectangle(0, 0, 3, 3, 10);
    canvas.fillRectangle(4, 0, 7, 1, 22);
    canvas.drawLine(4, 3, 7, 3, 63);
    const std::vector<uint8_t> png = canvas.pngData();
    std::string path = testsupport::temporaryDirectory() + "/grapher-magick-XXXXXX";
    // Replaces the X characters in path itself, so it needs the writable data() and path holds the
    // real name afterwards. The descriptor is closed at once because the file is written by name.
    const int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    close(fd);
    grapher_test::writeFile(path, png);
    // /usr/bin by name: another convert may stand earlier on the path.
    const std::string command = std::string("/usr/bin/convert png:") + path + " -depth 8 rgb:-";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    // One byte more than the 96 expected, so that surplus output shows as n = 97 instead of going
    // unnoticed.
    std::vector<uint8_t> rgb(8 * 4 * 3 + 1);
    const size_t n = fread(rgb.data(), 1, rgb.size(), pipe);
    EXPECT_EQ(pclose(pipe), 0);
    // Comes before the ASSERTs below, whose early return would otherwise leave the file behind.
    unlink(path.c_str());
    ASSERT_EQ(n, 8u * 4 * 3);
    std::string error;
    const auto image = decodePng(png, error);
    ASSERT_TRUE(image) << error;
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 8; ++x) {
            const PaletteColour& c = PALETTE[image->at(x, y)];
            // Three bytes a pixel, row by row: pixel (4, 1) starts at (1 * 8 + 4) * 3 = 36.
            const uint8_t* p = &rgb[(y * 8 + x) * 3];
            EXPECT_EQ(p[0], c.red) << x << "," << y;
            EXPECT_EQ(p[1], c.green) << x << "," << y;
            EXPECT_EQ(p[2], c.blue) << x << "," << y;
        }
    }
}

TEST(GDCanvasFactoryDeath, MakeCanvasTwice) {
    GDCanvasFactory factory;
    factory.makeCanvas(10, 10);
    // The statement runs in a child process, which must die with this text on stderr. The first
    // call stays outside, so that a death there cannot pass for the expected one.
    EXPECT_DEATH(factory.makeCanvas(10, 10), "Assertion failed: makeCanvas invoked twice");
}

TEST(GDCanvasFactoryDeath, GetCanvasBeforeMakeCanvas) {
    GDCanvasFactory factory;
    EXPECT_DEATH(factory.getCanvas(), "Assertion failed: getCanvas invoked before makeCanvas");
}

TEST(GDCanvasFactory, GetCanvasReturnsTheMadeOne) {
    GDCanvasFactory factory;
    Canvas* made = factory.makeCanvas(600, 40);
    EXPECT_EQ(factory.getCanvas(), made);
    // The size shows that getGDCanvas also reaches a canvas with the dimensions given to
    // makeCanvas.
    EXPECT_EQ(factory.getGDCanvas()->width(), 600);
    EXPECT_EQ(factory.getGDCanvas()->height(), 40);
}

TEST(GDCanvasDeath, ColourOutsideThePalette) {
    GDCanvas canvas(4, 4);
    // 64 is the first index past the palette's 0..63, and -1 below is the nearest one under it.
    // Both coordinates lie on the canvas, so only the colour can be at fault.
    EXPECT_DEATH(canvas.drawLine(0, 0, 1, 1, 64), "Assertion failed: Colour index out of range");
    EXPECT_DEATH(canvas.fillRectangle(0, 0, 1, 1, -1),
                 "Assertion failed: Colour index out of range");
}

}  // namespace
}  // namespace grapher
