// A decoded palette PNG for the graph tests: size, palette and the palette
// index of every pixel, read by libpng without any conversion, so that a
// rendered picture is compared with an expected one pixel by pixel and
// never byte by byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "render/grapher/gd_canvas.h"

namespace grapher_test {

struct PngImage {
    int width = 0;
    int height = 0;
    std::vector<grapher::PaletteColour> palette;
    std::vector<uint8_t> index;  // row by row

    uint8_t at(int x, int y) const { return index[static_cast<size_t>(y) * width + x]; }
    // How many pixels of the rectangle (inclusive) have that index.
    int count(int x1, int y1, int x2, int y2, uint8_t colour) const;
};

// Decodes an 8-bit palette PNG; the error text on anything else.
std::optional<PngImage> decodePng(const std::vector<uint8_t>& png, std::string& error);
std::vector<uint8_t> readFile(const std::string& path);
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);

// The first difference between two decoded images ("" when none).
std::string difference(const PngImage& expected, const PngImage& actual);

// Runs pngcheck on the bytes; its output when it finds a fault, else "".
std::string pngcheckFault(const std::vector<uint8_t>& png);

}  // namespace grapher_test

namespace grapher_test {

// Compares the PNG with the committed expected image of that name
// (tests/render/images/<name>.png) pixel by pixel; with
// KELVUN_REGENERATE_IMAGES set in the environment it writes the expected
// image instead. A differing picture is left in /tmp/grapher-<name>.png for
// `compare -metric AE`.
void expectImage(const std::string& name, const std::vector<uint8_t>& png);

}  // namespace grapher_test
