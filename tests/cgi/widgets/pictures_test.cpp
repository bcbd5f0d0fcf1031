// The built pictures of the web interface (build/web), read back with gd:
// each decodes in the format its name says at the size its descriptor
// gives, holds a picture rather than one colour, carries a label when it is
// a button or a tab, differs from its other states, and a lamp shows its
// state's colour. The label table agrees with the descriptors.
#include <gd.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cgi/widgets/images.h"
#include "common/resource.h"

namespace {

namespace fs = std::filesystem;

const fs::path kWebDir = fs::path(KELVUN_BIN_DIR).parent_path() / "web";

const std::map<std::string, std::string> kLabels = {
#define LABEL(file, words) {file, words},
#include "cgi/widgets/labels.def"
#undef LABEL
};

struct ImageDeleter {
    void operator()(gdImagePtr im) const { gdImageDestroy(im); }
};
using Image = std::unique_ptr<gdImage, ImageDeleter>;

std::string head(const fs::path& path, std::size_t n) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(n, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(n));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// Decodes with the decoder of the format the name says, after checking that
// the file starts as that format does.
Image decode(const std::string& name) {
    const fs::path path = kWebDir / name;
    const bool gif = path.extension() == ".gif";
    const std::string magic = head(path, 6);
    if (gif ? magic != "GIF89a" && magic != "GIF87a" : magic.rfind("\x89PNG", 0) != 0)
        return nullptr;
    std::FILE* f = std::fopen(path.c_str(), "rbe");
    if (f == nullptr) return nullptr;
    Image im(gif ? gdImageCreateFromGif(f) : gdImageCreateFromPng(f));
    std::fclose(f);
    if (im && !gdImageTrueColor(im.get())) gdImagePaletteToTrueColor(im.get());
    return im;
}

struct Sized {
    std::string file;
    int width, height;
};

// Every file the descriptors and the lamp table name, with its size; the
// sizeless ones (the page writes none) left out.
std::vector<Sized> describedPictures() {
    std::vector<Sized> out;
    auto part = [&out](const cgi::ImagePart& p) {
        for (const char* f : {p.file, p.overFile, p.disabledFile, p.downFile})
            if (f != nullptr && p.width != 0) out.push_back({f, p.width, p.height});
    };
    for (const cgi::ImageDescriptor* d : cgi::images::all()) {
        part(d->normal);
        part(d->pda);
    }
    for (int state = 0; state < cgi::images::kLampStates; ++state) {
        for (int variant = 0; variant < cgi::images::kLampVariants; ++variant) {
            part(cgi::images::lamp(state, variant).normal);
            part(cgi::images::lamp(state, variant).pda);
        }
    }
    return out;
}

std::set<std::string> listedImages() {
    std::set<std::string> names;
    std::ifstream in(fs::path(KELVUN_SOURCE_DIR) / "web/static/images.list");
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') names.insert(line);
    return names;
}

// The distinct colours of the visible pixels, and whether any pixel is
// transparent.
std::set<int> colours(gdImagePtr im) {
    std::set<int> seen;
    for (int y = 0; y < gdImageSY(im); ++y) {
        for (int x = 0; x < gdImageSX(im); ++x) {
            int c = gdImageGetTrueColorPixel(im, x, y);
            seen.insert(gdTrueColorGetAlpha(c) == gdAlphaTransparent ? -1 : c);
        }
    }
    return seen;
}

// Plain on purpose: spacers and the one-pixel edge of a selection box.
const std::set<std::string> kPlain = {"spacer.gif", "tree_spacer.png", "pda_tree_spacer.png",
                                      "selection_1x1.png"};

TEST(Pictures, EveryListedFileDecodesAsItsNameSays) {
    for (const std::string& name : listedImages()) {
        Image im = decode(name);
        ASSERT_TRUE(im) << name;
        if (kPlain.count(name) == 0) {
            EXPECT_GT(colours(im.get()).size(), 1u) << name;
        }
    }
    Image spacer = decode("spacer.gif");
    ASSERT_TRUE(spacer);
    EXPECT_EQ(colours(spacer.get()), std::set<int>{-1}) << "the spacer is transparent";
}

TEST(Pictures, EachHasTheSizeItsDescriptorSays) {
    for (const Sized& s : describedPictures()) {
        Image im = decode(s.file);
        ASSERT_TRUE(im) << s.file;
        EXPECT_EQ(gdImageSX(im.get()), s.width) << s.file;
        EXPECT_EQ(gdImageSY(im.get()), s.height) << s.file;
    }
    // Sizes the markup writes beside the name.
    for (const Sized& s : std::vector<Sized>{{"report_logo.png", 270, 55}}) {
        Image im = decode(s.file);
        ASSERT_TRUE(im) << s.file;
        EXPECT_EQ(gdImageSX(im.get()), s.width);
        EXPECT_EQ(gdImageSY(im.get()), s.height);
    }
}

// A button or a tab is a descriptor 17 pixels high and at least 40 wide.
bool labelled(const cgi::ImagePart& p) { return p.height == 17 && p.width >= 40; }

TEST(Pictures, TheLabelTableNamesEveryButtonAndTabAndNothingElse) {
    std::set<std::string> buttons;
    for (const cgi::ImageDescriptor* d : cgi::images::all())
        if (labelled(d->normal)) buttons.insert(d->normal.file);
    std::set<std::string> labelledFiles;
    for (const auto& [file, words] : kLabels) {
        labelledFiles.insert(file);
        EXPECT_FALSE(words.empty()) << file;
    }
    EXPECT_EQ(labelledFiles, buttons);
    const std::set<std::string> listed = listedImages();
    for (const std::string& f : labelledFiles) EXPECT_EQ(listed.count(f), 1u) << f;
}

bool samePixels(gdImagePtr a, gdImagePtr b) {
    if (gdImageSX(a) != gdImageSX(b) || gdImageSY(a) != gdImageSY(b)) return false;
    for (int y = 0; y < gdImageSY(a); ++y)
        for (int x = 0; x < gdImageSX(a); ++x)
            if (gdImageGetTrueColorPixel(a, x, y) != gdImageGetTrueColorPixel(b, x, y))
                return false;
    return true;
}

TEST(Pictures, ButtonsAndTabsCarryInkAndTheirStatesDiffer) {
    for (const cgi::ImageDescriptor* d : cgi::images::all()) {
        const cgi::ImagePart& p = d->normal;
        if (!labelled(p)) continue;
        Image normal = decode(p.file);
        ASSERT_TRUE(normal) << p.file;
        // A face, a border and the anti-aliased letters of a label.
        EXPECT_GT(colours(normal.get()).size(), 8u) << p.file;
        for (const char* variant : {p.overFile, p.disabledFile, p.downFile}) {
            if (variant == nullptr) continue;
            Image other = decode(variant);
            ASSERT_TRUE(other) << variant;
            EXPECT_GT(colours(other.get()).size(), 8u) << variant;
            EXPECT_FALSE(samePixels(normal.get(), other.get())) << variant;
        }
    }
    // Pictures with a lit state that are no buttons: the arrows, toggles.
    for (const cgi::ImageDescriptor* d : cgi::images::all()) {
        const cgi::ImagePart& p = d->normal;
        if (labelled(p) || p.overFile == nullptr) continue;
        Image normal = decode(p.file), lit = decode(p.overFile);
        ASSERT_TRUE(normal && lit) << p.file;
        EXPECT_FALSE(samePixels(normal.get(), lit.get())) << p.overFile;
    }
}

// The colour of a lamp below and right of its centre, away from the
// highlight and the marks of the downtime and dependent states.
struct Channels {
    int r, g, b;
};

Channels lampColour(const std::string& file) {
    Image im = decode(file);
    if (!im) return {-1, -1, -1};
    const int s = gdImageSX(im.get());
    int c = gdImageGetTrueColorPixel(im.get(), s * 5 / 8, s * 3 / 4);
    return {gdTrueColorGetRed(c), gdTrueColorGetGreen(c), gdTrueColorGetBlue(c)};
}

TEST(Pictures, EveryLampShowsItsStatesColour) {
    for (int state = 0; state < cgi::images::kLampStates; ++state) {
        const std::string& name = cgi::images::lampStateName(state);
        for (int variant = 0; variant < cgi::images::kLampVariants; ++variant) {
            const cgi::ImagePart& n = cgi::images::lamp(state, variant).normal;
            const cgi::ImagePart& pda = cgi::images::lamp(state, variant).pda;
            for (const char* file : {n.file, pda.file}) {
                if (file == nullptr) continue;
                const Channels c = lampColour(file);
                ASSERT_GE(c.r, 0) << file;
                const std::string at = std::string(file) + " (" + name + ")";
                if (name.find("OK") != std::string::npos) {
                    EXPECT_GT(c.g, c.r + 60) << at;
                    EXPECT_GT(c.g, c.b + 60) << at;
                } else if (name.find("Warning") != std::string::npos) {
                    EXPECT_GT(c.r, 180) << at;
                    EXPECT_GT(c.g, 150) << at;
                    EXPECT_LT(c.b, c.g - 80) << at;
                } else if (name.find("Alert") != std::string::npos) {
                    EXPECT_GT(c.r, c.g + 100) << at;
                    EXPECT_GT(c.r, c.b + 100) << at;
                } else {
                    // Unknown and no checks: grey.
                    EXPECT_LT(std::abs(c.r - c.g) + std::abs(c.g - c.b), 20) << at;
                }
            }
        }
    }
}

// The tree's connectors are lines a person sees: one column (and, at a
// branch or the last child, half a row) in full ink, nothing else; the
// spacer is clear.
TEST(Pictures, TheTreesConnectorsAreCrispLinesInFullInk) {
    struct Connector {
        const char* file;
        bool down;      // the whole column
        bool halfDown;  // the column down to the row
        bool across;    // the row from the column to the right edge
    };
    const Connector connectors[] = {
        {"tree_line.png", true, false, false},     {"tree_bar.png", true, false, false},
        {"tree_child.png", true, false, true},     {"tree_parent.png", false, true, true},
        {"tree_spacer.png", false, false, false},  {"pda_tree_line.png", true, false, false},
        {"pda_tree_bar.png", true, false, false},  {"pda_tree_child.png", true, false, true},
        {"pda_tree_parent.png", false, true, true}, {"pda_tree_spacer.png", false, false, false},
    };
    for (const Connector& k : connectors) {
        SCOPED_TRACE(k.file);
        const Image im = decode(k.file);
        ASSERT_TRUE(im);
        const int size = gdImageSX(im.get());
        const int mid = size / 2;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const bool inked = (x == mid && (k.down || (k.halfDown && y <= mid))) ||
                                   (k.across && y == mid && x >= mid);
                const int alpha = gdTrueColorGetAlpha(gdImageGetTrueColorPixel(im.get(), x, y));
                EXPECT_EQ(alpha, inked ? gdAlphaOpaque : gdAlphaTransparent)
                    << "at " << x << "," << y;
            }
        }
    }
}

// What the alert and report mails attach: every resource file is a built
// picture (the style sheet a copied file), opaque where a mail reader
// wants no transparency.
TEST(Pictures, TheMailsResourceFilesAreBuiltPictures) {
    const std::set<std::string> listed = listedImages();
    for (int i = 0; i < resource::kResourceCount; ++i) {
        const char* f = resource::fileName(i);
        ASSERT_NE(f, nullptr) << i;
        const std::string name = f;
        if (name == "kelvun.css") {
            EXPECT_TRUE(fs::is_regular_file(kWebDir / name));
            continue;
        }
        EXPECT_EQ(listed.count(name), 1u) << name;
        Image im = decode(name);
        ASSERT_TRUE(im) << name;
        // The second set of mail lamps, the first's names with a "w" before.
        if (i > 13 && name == "w" + std::string(resource::fileName(i - 13))) {
            EXPECT_EQ(colours(im.get()).count(-1), 0u) << name << " is on white";
        }
    }
}

}  // namespace
