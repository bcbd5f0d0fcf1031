/*
 * Decodes palette PNGs with libpng and compares them for the graph tests. expectImage() ties the
 * parts together: it has pngcheck look at the bytes, then either stores them as the expected
 * picture or decodes both pictures and reports the first difference. The decoder reads from memory
 * through a small cursor, and libpng errors come back to it by longjmp, which dictates the order
 * of its declarations. Faults travel as text, where an empty string means none.
 */
#include "tests/render/png_image.h"

#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tests/support/scratch.h"

namespace grapher_test {

namespace {

// The cursor for libpng's read callback. It borrows the bytes, which must stay alive and unchanged
// until decoding ends.
struct Reader {
    const std::vector<uint8_t>* bytes;
    size_t offset = 0;
};

void readBytes(png_structp png, png_bytep out, png_size_t length) {
    auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
    // The callback has to deliver the full length or not return. png_error() jumps back to the
    // setjmp() in decodePng(), so the copy below never reads past the end.
    if (reader->offset + length > reader->bytes->size()) png_error(png, "truncated");
    std::memcpy(out, reader->bytes->data() + reader->offset, length);
    reader->offset += length;
}

}  // namespace

// Both corners belong to the rectangle: 0, 0 to 119, 12 covers 120 * 13 = 1560 pixels. It must lie
// within the image, as at() indexes the vector directly; reversed corners count nothing.
int PngImage::count(int x1, int y1, int x2, int y2, uint8_t colour) const {
    int n = 0;
    for (int y = y1; y <= y2; ++y) {
        for (int x = x1; x <= x2; ++x) n += at(x, y) == colour;
    }
    return n;
}

std::optional<PngImage> decodePng(const std::vector<uint8_t>& bytes, std::string& error) {
    // The length is tested first because png_sig_cmp() reads eight bytes.
    if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) {
        error = "no PNG signature";
        return std::nullopt;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // These objects are made before setjmp(), so that a jump back does not leave their scope and
    // skip their destructors.
    PngImage image;
    std::vector<png_bytep> rows;
    Reader reader{&bytes};
    // setjmp() gives 0 on the first pass and another value when libpng reports an error in a later
    // call; both structs are then freed here.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        error = "libpng could not decode it";
        return std::nullopt;
    }
    png_set_read_fn(png, &reader, readBytes);
    png_read_info(png, info);
    // Other colour types hold no palette index to compare, and converting them would hide that the
    // renderer wrote a different kind of PNG.
    if (png_get_color_type(png, info) != PNG_COLOR_TYPE_PALETTE) {
        png_destroy_read_struct(&png, &info, nullptr);
        error = "not a palette image";
        return std::nullopt;
    }
    png_set_packing(png);  // one byte an index at any bit depth
    image.width = static_cast<int>(png_get_image_width(png, info));
    image.height = static_cast<int>(png_get_image_height(png, info));
    png_colorp palette = nullptr;
    int entries = 0;
    png_get_PLTE(png, info, &palette, &entries);
    for (int i = 0; i < entries; ++i) {
        // Copied because the palette belongs to the info struct and goes away with it.
        image.palette.push_back({palette[i].red, palette[i].green, palette[i].blue});
    }
    // Has to follow png_set_packing(), so that libpng's row layout matches the one byte per pixel
    // reserved below.
    png_read_update_info(png, info);
    image.index.resize(static_cast<size_t>(image.width) * image.height);
    for (int y = 0; y < image.height; ++y) {
        // libpng writes the rows straight into index, which must therefore not be resized from
        // here on.
        rows.push_back(image.index.data() + static_cast<size_t>(y) * image.width);
    }
    png_read_image(png, rows.data());
    // Reads on to the end of the file, so that damage after the last pixel is noticed too.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return image;
}

// A file that cannot be opened gives an empty vector, which decodePng() then reports as having no
// signature.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// The size is compared first because the pixel loop reads both images at the same positions.
// Palettes are compared entry by entry, so the same colours in another order count as a
// difference.
std::string difference(const PngImage& expected, const PngImage& actual) {
    if (expected.width != actual.width || expected.height != actual.height) {
        return "size " + std::to_string(actual.width) + " x " + std::to_string(actual.height) +
               ", expected " + std::to_string(expected.width) + " x " +
               std::to_string(expected.height);
    }
    if (expected.palette.size() != actual.palette.size()) {
        return "palette of " + std::to_string(actual.palette.size()) + " entries, expected " +
               std::to_string(expected.palette.size());
    }
    for (size_t i = 0; i < expected.palette.size(); ++i) {
        const auto& a = actual.palette[i];
        const auto& e = expected.palette[i];
        if (a.red != e.red || a.green != e.green || a.blue != e.blue) {
            return "palette entry " + std::to_string(i) + " differs";
        }
    }
    for (int y = 0; y < expected.height; ++y) {
        for (int x = 0; x < expected.width; ++x) {
            if (expected.at(x, y) != actual.at(x, y)) {
                return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") is " +
                       std::to_string(actual.at(x, y)) + ", expected " +
                       std::to_string(expected.at(x, y));
            }
        }
    }
    return "";
}

std::string pngcheckFault(const std::vector<uint8_t>& png) {
    std::string path = testsupport::temporaryDirectory() + "/grapher-pngcheck-XXXXXX";
    // mkstemp() replaces the six X in place, hence the writable data(). Just the unique name is
    // needed, so the descriptor is closed and the file written by path.
    const int fd = mkstemp(path.data());
    if (fd < 0) return "mkstemp failed";
    close(fd);
    writeFile(path, png);
    const std::string command = std::string("pngcheck -q ") + path + " 2>&1";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        unlink(path.c_str());
        return "pngcheck could not be started";
    }
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    // Waits for pngcheck to end, so the file may be removed only after this. A shell that cannot
    // find the program also gives a status other than 0, and its message is in the output.
    const int status = pclose(pipe);
    unlink(path.c_str());
    if (status != 0)
        return "pngcheck: " + (output.empty() ? "exit status " + std::to_string(status) : output);
    return "";
}

}  // namespace grapher_test

#include <gtest/gtest.h>

#include <cstdlib>

namespace grapher_test {

void expectImage(const std::string& name, const std::vector<uint8_t>& png) {
    EXPECT_EQ(pngcheckFault(png), "") << name;
    const std::string path = std::string(KELVUN_GRAPHER_IMAGES) + "/" + name + ".png";
    // Being set is enough, whatever the value. The pngcheck test above has already run, so a
    // faulty picture is still reported while storing.
    if (std::getenv("KELVUN_REGENERATE_IMAGES") != nullptr) {
        writeFile(path, png);
        return;
    }
    std::string error;
    const auto actual = decodePng(png, error);
    ASSERT_TRUE(actual) << name << ": " << error;
    const auto expected = decodePng(readFile(path), error);
    ASSERT_TRUE(expected) << path << ": " << error;
    const std::string diff = difference(*expected, *actual);
    std::string shown;
    if (!diff.empty()) {
        // A name of its own: never a file that is already there.
        shown = testsupport::temporaryDirectory() + "/grapher-" + name + "-XXXXXX.png";
        // The 4 is the length of ".png", which follows the six X to be replaced.
        const int fd = ::mkstemps(shown.data(), 4);
        if (fd >= 0) {
            ::close(fd);
            writeFile(shown, png);
        }
    }
    EXPECT_EQ(diff, "") << name << " (see " << shown << ")";
}

}  // namespace grapher_test
