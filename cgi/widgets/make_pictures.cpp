// Draws every picture of the web interface into one directory, at the size
// and in the format the image descriptors give (images.def, lamps.def): the
// labelled buttons and tabs (labels.def) with their lit, pressed and greyed
// states, the round status lamps, the icons (Tango icons where one fits),
// the word marks, and the files the alert and report mails attach. Round
// shapes are painted at four times their size and averaged down; text is
// set in a DejaVu font through gd's FreeType renderer.
//
// Usage: kelvun-make-pictures <output directory> <Tango icon directory> <font directory>
// Build time only: a missing source or a picture without a recipe fails it.
#include <gd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Rgba {
    double r = 0, g = 0, b = 0, a = 0;  // 0 to 255, alpha 0 to 1
};

constexpr Rgba kClear{};

Rgba rgb(int hex, double alpha = 1) {
    return {double((hex >> 16) & 0xff), double((hex >> 8) & 0xff), double(hex & 0xff), alpha};
}

Rgba mix(const Rgba& a, const Rgba& b, double t) {
    t = std::clamp(t, 0.0, 1.0);
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t,
            a.a + (b.a - a.a) * t};
}

// top drawn over bottom.
Rgba over(const Rgba& top, const Rgba& bottom) {
    double a = top.a + bottom.a * (1 - top.a);
    if (a <= 0) return kClear;
    auto channel = [&](double t, double b) { return (t * top.a + b * bottom.a * (1 - top.a)) / a; };
    return {channel(top.r, bottom.r), channel(top.g, bottom.g), channel(top.b, bottom.b), a};
}

struct ImageDeleter {
    void operator()(gdImagePtr im) const { gdImageDestroy(im); }
};
using Image = std::unique_ptr<gdImage, ImageDeleter>;

Image blank(int w, int h) {
    Image im(gdImageCreateTrueColor(w, h));
    if (!im) throw Failure("gd could not make a picture");
    gdImageAlphaBlending(im.get(), 0);
    gdImageSaveAlpha(im.get(), 1);
    gdImageFilledRectangle(im.get(), 0, 0, w - 1, h - 1, gdTrueColorAlpha(0, 0, 0, 127));
    gdImageAlphaBlending(im.get(), 1);
    return im;
}

int gdColour(const Rgba& c) {
    auto channel = [](double v) { return std::clamp(int(std::lround(v)), 0, 255); };
    int alpha = std::clamp(int(std::lround((1 - c.a) * 127)), 0, 127);
    return gdTrueColorAlpha(channel(c.r), channel(c.g), channel(c.b), alpha);
}

Rgba pixel(gdImagePtr im, int x, int y) {
    int c = gdImageGetTrueColorPixel(im, x, y);
    return {double(gdTrueColorGetRed(c)), double(gdTrueColorGetGreen(c)),
            double(gdTrueColorGetBlue(c)), (127 - gdTrueColorGetAlpha(c)) / 127.0};
}

void setPixel(gdImagePtr im, int x, int y, const Rgba& c) {
    gdImageAlphaBlending(im, 0);
    gdImageSetPixel(im, x, y, gdColour(c));
    gdImageAlphaBlending(im, 1);
}

// A colour for every point of the picture, in picture coordinates.
using Shader = std::function<Rgba(double x, double y)>;

constexpr int kSamples = 4;

// Paints the shader over the picture, each pixel the average of
// kSamples by kSamples points (weighted by their cover).
void paint(gdImagePtr im, const Shader& shade) {
    const int w = gdImageSX(im), h = gdImageSY(im);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            double r = 0, g = 0, b = 0, a = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    Rgba c = shade(x + (sx + 0.5) / kSamples, y + (sy + 0.5) / kSamples);
                    r += c.r * c.a;
                    g += c.g * c.a;
                    b += c.b * c.a;
                    a += c.a;
                }
            }
            if (a <= 0) continue;
            Rgba painted{r / a, g / a, b / a, a / (kSamples * kSamples)};
            setPixel(im, x, y, over(painted, pixel(im, x, y)));
        }
    }
}

Image painted(int w, int h, const Shader& shade) {
    Image im = blank(w, h);
    paint(im.get(), shade);
    return im;
}

// Shapes: whether a point lies inside.
bool inRoundRect(double x, double y, double x0, double y0, double x1, double y1, double r,
                 bool roundBottom = true) {
    if (x < x0 || x > x1 || y < y0 || y > y1) return false;
    double cx = std::clamp(x, x0 + r, x1 - r);
    double cy = roundBottom ? std::clamp(y, y0 + r, y1 - r) : std::max(y, y0 + r);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

bool inCircle(double x, double y, double cx, double cy, double r) {
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

struct Point {
    double x, y;
};

bool inPolygon(double x, double y, const std::vector<Point>& p) {
    bool in = false;
    for (std::size_t i = 0, j = p.size() - 1; i < p.size(); j = i++) {
        if ((p[i].y > y) != (p[j].y > y) &&
            x < (p[j].x - p[i].x) * (y - p[i].y) / (p[j].y - p[i].y) + p[i].x)
            in = !in;
    }
    return in;
}

// Within half the width of the segment from a to b.
bool onSegment(double x, double y, Point a, Point b, double width) {
    double dx = b.x - a.x, dy = b.y - a.y;
    double t = std::clamp(((x - a.x) * dx + (y - a.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    double px = a.x + t * dx - x, py = a.y + t * dy - y;
    return px * px + py * py <= width * width / 4;
}

// The fonts and the icon theme.
struct Sources {
    fs::path tango;
    std::string sans, sansBold, serifBold;
};

Sources sources;

struct Extent {
    int width, height;  // of the ink above the base line
};

Extent measure(const std::string& font, double points, const std::string& text) {
    int box[8];
    char* err = gdImageStringFT(nullptr, box, 0, const_cast<char*>(font.c_str()), points, 0, 0, 0,
                                const_cast<char*>(text.c_str()));
    if (err != nullptr) throw Failure(std::string("FreeType: ") + err + " (" + font + ")");
    return {box[2] - box[0], box[1] - box[5]};
}

// Sets text with its ink centred on (cx, the middle between the base line and
// the height of a capital).
void text(gdImagePtr im, const std::string& font, double points, double cx, double cy,
          const Rgba& colour, const std::string& words) {
    Extent e = measure(font, points, words);
    Extent cap = measure(font, points, "H");
    int x = int(std::lround(cx - e.width / 2.0));
    int y = int(std::lround(cy + cap.height / 2.0));
    int box[8];
    char* err = gdImageStringFT(im, box, gdColour(colour), const_cast<char*>(font.c_str()), points,
                                0, x, y, const_cast<char*>(words.c_str()));
    if (err != nullptr) throw Failure(std::string("FreeType: ") + err);
}

// The largest of a few sizes at which the words fit the width, bold first.
std::pair<std::string, double> fit(const std::string& words, int width, double largest) {
    for (const std::string* font : {&sources.sansBold, &sources.sans}) {
        for (double pt = largest; pt >= 5.5; pt -= 0.5) {
            if (measure(*font, pt, words).width <= width) return {*font, pt};
        }
    }
    throw Failure("the label \"" + words + "\" does not fit " + std::to_string(width) + " pixels");
}

// A Tango icon at a size: the theme's picture of that size, or the nearest
// larger one scaled down (the 32 by 32 one scaled up beyond that).
Image tango(const std::string& name, int w, int h) {
    int want = std::max(w, h);
    fs::path file;
    for (int size : {16, 22, 24, 32}) {
        file =
            sources.tango / (std::to_string(size) + "x" + std::to_string(size)) / (name + ".png");
        if (size >= want && fs::exists(file)) break;
    }
    std::FILE* f = std::fopen(file.c_str(), "rbe");
    if (f == nullptr) throw Failure("no Tango icon " + file.string());
    Image icon(gdImageCreateFromPng(f));
    std::fclose(f);
    if (!icon) throw Failure("cannot read " + file.string());
    if (!gdImageTrueColor(icon.get())) gdImagePaletteToTrueColor(icon.get());
    gdImageSaveAlpha(icon.get(), 1);
    Image out = blank(w, h);
    int side = std::min(w, h);
    gdImageAlphaBlending(out.get(), 0);
    gdImageCopyResampled(out.get(), icon.get(), (w - side) / 2, (h - side) / 2, 0, 0, side, side,
                         gdImageSX(icon.get()), gdImageSY(icon.get()));
    gdImageAlphaBlending(out.get(), 1);
    return out;
}

// Every pixel passed through a function of its colour.
void recolour(gdImagePtr im, const std::function<Rgba(const Rgba&)>& f) {
    for (int y = 0; y < gdImageSY(im); ++y)
        for (int x = 0; x < gdImageSX(im); ++x) setPixel(im, x, y, f(pixel(im, x, y)));
}

// Greyed and faint: a switched-off or unavailable picture.
void greyOut(gdImagePtr im, double alpha = 0.45) {
    recolour(im, [alpha](const Rgba& c) {
        double v = 0.3 * c.r + 0.59 * c.g + 0.11 * c.b;
        return Rgba{v, v, v, c.a * alpha};
    });
}

// Lighter: the picture under the mouse.
void lighten(gdImagePtr im) {
    recolour(im, [](const Rgba& c) { return Rgba{mix(c, rgb(0xffffff, c.a), 0.3)}; });
}

// The states of a picture that the pages swap.
enum class State { normal, over, disabled, down };

// Buttons and tabs ------------------------------------------------------------

Image labelled(int w, int h, const std::string& label, State state, bool tab) {
    struct Look {
        int top, bottom, border, ink;
    };
    Look look = tab ? Look{0xe4ebf5, 0xbccbe0, 0x7f93b0, 0x1f3f6f}
                    : Look{0xfbfcfe, 0xc9d5e6, 0x6f86a8, 0x1f3f6f};
    if (state == State::over) look = {0xffffff, 0xe2ebf8, 0x1f4f8f, 0x0b2a5a};
    if (state == State::disabled) look = {0xf4f4f4, 0xdedede, 0xb8b8b8, 0xa4a4a4};
    if (state == State::down) look = {0x2a5da0, 0x1a467f, 0x123463, 0xffffff};
    const double r = tab ? 4 : 3.5;
    Rgba top = rgb(look.top), bottom = rgb(look.bottom), border = rgb(look.border);
    Image im = painted(w, h, [&](double x, double y) {
        if (!inRoundRect(x, y, 0, 0, w, h, r, !tab)) return kClear;
        if (!inRoundRect(x, y, 1, 1, w - 1, tab ? h + 1 : h - 1, r - 1, !tab)) return border;
        // Pressed: the light falls from below.
        double t = (y - 1) / (h - 2);
        return state == State::down && !tab ? mix(bottom, top, t) : mix(top, bottom, t);
    });
    auto [font, pt] = fit(label, w - 6, 7.5);
    text(im.get(), font, pt, w / 2.0 + (state == State::down && !tab ? 1 : 0), h / 2.0 - 0.5,
         rgb(look.ink), label);
    return im;
}

// Lamps ---------------------------------------------------------------------

struct LampLook {
    int colour;
    enum Mark { none, downtime, dependent } mark;
};

LampLook lampLook(const std::string& stem) {
    LampLook look{0xd8d8d8, LampLook::none};
    std::string state = stem;
    if (state.rfind("down", 0) == 0) {
        look.mark = LampLook::downtime;
        state = state.substr(4);
    } else if (state.rfind("depend", 0) == 0) {
        look.mark = LampLook::dependent;
        state = state.substr(6);
    }
    static const std::map<std::string, int> colours = {{"ok", 0x2fb43c},
                                                       {"warning", 0xf2c81e},
                                                       {"error", 0xdc2828},
                                                       {"unknown", 0x8c8c8c},
                                                       {"blank", 0xe6e6e6}};
    auto found = colours.find(state);
    if (found == colours.end()) throw Failure("no lamp colour for " + stem);
    look.colour = found->second;
    return look;
}

// A glass lamp: a dark rim, the state's colour shaded from a highlight at
// the upper left, and the mark of a downtime (a pause sign) or a dependent
// state (a ring). On white where the mail wants no transparency.
Image lamp(int size, const LampLook& look, bool onWhite) {
    const double c = size / 2.0, r = size / 2.0 - 0.5;
    Rgba base = rgb(look.colour);
    Rgba rim = mix(base, rgb(0x000000), 0.45);
    Rgba light = mix(base, rgb(0xffffff), 0.75);
    Rgba mark = rgb(0x1d2a44, 0.85);
    return painted(size, size, [&](double x, double y) {
        Rgba background = onWhite ? rgb(0xffffff) : kClear;
        if (!inCircle(x, y, c, c, r)) return background;
        if (!inCircle(x, y, c, c, r - std::max(1.0, size / 14.0))) return rim;
        double d = std::hypot(x - (c - r * 0.35), y - (c - r * 0.4)) / (r * 1.4);
        Rgba glass = mix(light, base, std::pow(d, 0.7));
        if (d > 0.9) glass = mix(glass, rim, (d - 0.9) * 2);
        if (look.mark == LampLook::downtime) {
            double bw = size * 0.11, gap = size * 0.09, bh = size * 0.38;
            if (y > c - bh / 2 && y < c + bh / 2 &&
                ((x > c - gap - bw && x < c - gap) || (x > c + gap && x < c + gap + bw)))
                return over(mark, glass);
        } else if (look.mark == LampLook::dependent) {
            double rr = std::hypot(x - c, y - c);
            if (rr < size * 0.22 && rr > size * 0.22 - std::max(1.2, size * 0.1))
                return over(mark, glass);
        }
        return glass;
    });
}

// Icons drawn here ----------------------------------------------------------

const Rgba kInk = rgb(0x1f4f8f);
const Rgba kHeader = rgb(0xc8d4e4);
const Rgba kSelection = rgb(0xd8e0ec);

// A small control: a rounded box with a figure in it.
Image control(int w, int h, State state, const std::function<bool(double, double)>& figure) {
    Rgba face = state == State::over ? rgb(0xffffff) : rgb(0xeef2f8);
    Rgba edge = state == State::over ? rgb(0x1f4f8f) : rgb(0x7f93b0);
    Rgba ink = state == State::over ? rgb(0x0b2a5a) : kInk;
    return painted(w, h, [&](double x, double y) {
        if (!inRoundRect(x, y, 0, 0, w, h, 2.5)) return kClear;
        if (!inRoundRect(x, y, 1, 1, w - 1, h - 1, 1.5)) return edge;
        if (figure(x, y)) return ink;
        return mix(face, kSelection, y / h);
    });
}

std::vector<Point> triangle(int w, int h, char direction) {
    double cx = w / 2.0, cy = h / 2.0, s = std::min(w, h) * 0.28;
    switch (direction) {
        case 'u':
            return {{cx - s, cy + s * 0.6}, {cx + s, cy + s * 0.6}, {cx, cy - s * 0.7}};
        case 'd':
            return {{cx - s, cy - s * 0.6}, {cx + s, cy - s * 0.6}, {cx, cy + s * 0.7}};
        case 'l':
            return {{cx + s * 0.6, cy - s}, {cx + s * 0.6, cy + s}, {cx - s * 0.7, cy}};
        default:
            return {{cx - s * 0.6, cy - s}, {cx - s * 0.6, cy + s}, {cx + s * 0.7, cy}};
    }
}

Image arrowControl(int w, int h, State state, char direction) {
    std::vector<Point> t = triangle(w, h, direction);
    return control(w, h, state, [t](double x, double y) { return inPolygon(x, y, t); });
}

// The full-screen toggles: four corner marks pointing out, or in.
Image fullscreen(int w, int h, State state, bool out) {
    return control(w, h, state, [w, h, out](double x, double y) {
        double m = out ? w * 0.22 : w * 0.16, l = out ? w * 0.22 : w * 0.2;
        double t = std::max(1.5, w * 0.1);
        for (int corner = 0; corner < 4; ++corner) {
            double cx = corner % 2 ? w - m : m, cy = corner / 2 ? h - m : m;
            double sx = corner % 2 ? -1 : 1, sy = corner / 2 ? -1 : 1;
            if (!out) {
                cx += sx * l;
                cy += sy * l;
                sx = -sx;
                sy = -sy;
            }
            if (onSegment(x, y, {cx, cy}, {cx + sx * l, cy}, t) ||
                onSegment(x, y, {cx, cy}, {cx, cy + sy * l}, t))
                return true;
        }
        return false;
    });
}

Image checkbox(int size, bool checked) {
    return painted(size, size, [size, checked](double x, double y) {
        if (!inRoundRect(x, y, 0.5, 0.5, size - 0.5, size - 0.5, 2)) return kClear;
        if (!inRoundRect(x, y, 1.5, 1.5, size - 1.5, size - 1.5, 1)) return rgb(0x6f86a8);
        if (checked &&
            (onSegment(x, y, {size * 0.25, size * 0.52}, {size * 0.43, size * 0.72}, size * 0.16) ||
             onSegment(x, y, {size * 0.43, size * 0.72}, {size * 0.76, size * 0.28}, size * 0.16)))
            return rgb(0x1f7f2f);
        return mix(rgb(0xffffff), rgb(0xe4eaf2), y / size);
    });
}

Image radio(int size, bool on) {
    double c = size / 2.0;
    return painted(size, size, [c, on](double x, double y) {
        if (!inCircle(x, y, c, c, c - 0.5)) return kClear;
        if (!inCircle(x, y, c, c, c - 1.5)) return rgb(0x6f86a8);
        if (on && inCircle(x, y, c, c, c * 0.42)) return kInk;
        return mix(rgb(0xffffff), rgb(0xe4eaf2), y / (2 * c));
    });
}

// The close cross of a bubble.
Image cross(int size) {
    return painted(size, size, [size](double x, double y) {
        if (!inRoundRect(x, y, 0.5, 0.5, size - 0.5, size - 0.5, 2.5)) return kClear;
        double a = size * 0.3, b = size * 0.7, t = size * 0.14;
        if (onSegment(x, y, {a, a}, {b, b}, t) || onSegment(x, y, {a, b}, {b, a}, t))
            return rgb(0xffffff);
        return mix(rgb(0xd05050), rgb(0xa02020), y / size);
    });
}

// The connectors of the trees, in the middle of the picture: a line down
// ("|"), a branch to the right with more below ("+"), the last branch ("\\"),
// or nothing.
enum class Connector { line, branch, last, none };

Image treeConnector(int size, Connector kind) {
    return painted(size, size, [size, kind](double x, double y) {
        // The middle of a pixel: on a pixel's edge the line would fall into
        // two half-covered pixels, a faint blur rather than a line.
        const double c = size / 2 + 0.5;
        const bool down = kind == Connector::line || kind == Connector::branch ||
                          (kind == Connector::last && y <= c + 0.5);
        const bool across = (kind == Connector::branch || kind == Connector::last) && x >= c &&
                            std::abs(y - c) <= 0.5;
        if ((down && std::abs(x - c) <= 0.5) || across) return rgb(0x8c9bb0);
        return kClear;
    });
}

// A quarter of a filled circle in the corner of a box: the corner that is
// (right, bottom) or its mirrors. Inverted: the box's colour outside it, for
// the bends where a box widens.
Image corner(int size, const Rgba& colour, bool right, bool bottom, bool inverted) {
    return painted(size, size, [=](double x, double y) {
        double cx = right ? 0 : size, cy = bottom ? 0 : size;
        bool in = inCircle(x, y, cx, cy, size);
        return in != inverted ? colour : kClear;
    });
}

// The three message-box icons: a blue disc with "i", a yellow triangle with
// "!", a red disc with a cross.
Image messageIcon(int size, char kind) {
    const double c = size / 2.0;
    Image im;
    if (kind == 'w') {
        std::vector<Point> t = {
            {c, size * 0.06}, {size * 0.97, size * 0.9}, {size * 0.03, size * 0.9}};
        std::vector<Point> inner = {
            {c, size * 0.14}, {size * 0.9, size * 0.86}, {size * 0.1, size * 0.86}};
        im = painted(size, size, [&](double x, double y) {
            if (!inPolygon(x, y, t)) return kClear;
            if (!inPolygon(x, y, inner)) return rgb(0x8a6d00);
            return mix(rgb(0xfff2a0), rgb(0xf0c020), y / size);
        });
        text(im.get(), sources.sansBold, size * 0.36, c, size * 0.58, rgb(0x202020), "!");
        return im;
    }
    Rgba light = kind == 'i' ? rgb(0x8fb8ec) : rgb(0xf08080);
    Rgba dark = kind == 'i' ? rgb(0x1f4f8f) : rgb(0xb01818);
    im = painted(size, size, [&](double x, double y) {
        if (!inCircle(x, y, c, c, c - 1)) return kClear;
        if (!inCircle(x, y, c, c, c - 3)) return mix(dark, rgb(0x000000), 0.3);
        double d = std::hypot(x - c * 0.7, y - c * 0.6) / (c * 1.4);
        if (kind == 'e') {
            double a = size * 0.32, b = size * 0.68, w = size * 0.11;
            if (onSegment(x, y, {a, a}, {b, b}, w) || onSegment(x, y, {a, b}, {b, a}, w))
                return rgb(0xffffff);
        }
        return mix(light, dark, d);
    });
    if (kind == 'i') text(im.get(), sources.serifBold, size * 0.4, c, c, rgb(0xffffff), "i");
    return im;
}

// The product's word mark.
const char* const kProduct = "Kelvun";

// A band of the frame's blue, lighter at the top, with the word mark set in
// white and, before it, three lamps of the states.
Image wordMark(int w, int h, const Rgba& top, const Rgba& bottom, bool lamps, double points,
               const Rgba& ink) {
    Image im = painted(w, h, [&](double, double y) { return mix(top, bottom, y / h); });
    double x = h * 0.25;
    if (lamps) {
        int size = std::max(6, int(h * 0.28));
        int gap = std::max(1, size / 5);
        int y0 = (h - size) / 2;
        for (int colour : {0x2fb43c, 0xf2c81e, 0xdc2828}) {
            Image l = lamp(size, {colour, LampLook::none}, false);
            gdImageCopy(im.get(), l.get(), int(x), y0, 0, 0, size, size);
            x += size + gap;
        }
        x += gap * 2;
    }
    Extent e = measure(sources.sansBold, points, kProduct);
    text(im.get(), sources.sansBold, points, x + e.width / 2.0, h / 2.0, ink, kProduct);
    return im;
}

Image gradient(int w, int h, const Rgba& top, const Rgba& bottom) {
    return painted(w, h, [&](double, double y) { return mix(top, bottom, y / h); });
}

// The picture of a file -------------------------------------------------------

// How to draw one picture of a given size and state.
using Recipe = std::function<Image(int w, int h, State state)>;

Recipe fromTango(const std::string& name) {
    return [name](int w, int h, State state) {
        Image im = tango(name, w, h);
        if (state == State::over) lighten(im.get());
        return im;
    };
}

// A filter switch: shown is the icon itself, hidden the icon greyed.
Recipe filterSwitch(Recipe shown, bool on) {
    return [shown, on](int w, int h, State state) {
        Image im = shown(w, h, state);
        if (!on) greyOut(im.get());
        return im;
    };
}

Recipe lampRecipe(int colour) {
    return [colour](int w, int, State) { return lamp(w, {colour, LampLook::none}, false); };
}

// A Tango icon with a text mark in its lower right: the SNMP check kinds.
Recipe marked(const std::string& name, const std::string& mark) {
    return [name, mark](int w, int h, State) {
        Image im = tango(name, w, h);
        double pt = h * 0.3;
        Extent e = measure(sources.sansBold, pt, mark);
        Image badge = painted(w, h, [&](double x, double y) {
            return inRoundRect(x, y, w - e.width - 3, h * 0.55, w, h, 2) ? rgb(0x1f4f8f, 0.9)
                                                                         : kClear;
        });
        gdImageCopy(im.get(), badge.get(), 0, 0, 0, 0, w, h);
        text(im.get(), sources.sansBold, pt, w - e.width / 2.0 - 1.5, h * 0.775, rgb(0xffffff),
             mark);
        return im;
    };
}

// A glyph of a font, centred: the sigma of an accumulation.
Recipe glyph(const std::string& words, int colour) {
    return [words, colour](int w, int h, State) {
        Image im = blank(w, h);
        text(im.get(), sources.sansBold, h * 0.55, w / 2.0, h / 2.0, rgb(colour), words);
        return im;
    };
}

std::map<std::string, Recipe> iconRecipes() {
    auto drawn = [](std::function<Image(int, int)> f) {
        return [f](int w, int h, State) { return f(w, h); };
    };
    std::map<std::string, Recipe> r;
    // Table corners and the rounded selection boxes: the colour, the side
    // of the circle's centre, and whether the corner is cut out of a fill.
    struct Corner {
        const char* name;
        Rgba colour;
        bool right, bottom, inverted;
    };
    const Corner corners[] = {
        {"lefttopbg.png", kHeader, false, false, false},
        {"righttopbg.png", kHeader, true, false, false},
        {"selection_tl.png", kSelection, false, false, false},
        {"selection_tr.png", kSelection, true, false, false},
        {"selection_bl.png", kSelection, false, true, false},
        {"selection_br.png", kSelection, true, true, false},
        {"selection_opttree_bendleft.png", kSelection, true, true, true},
        {"selection_opttree_bendright.png", kSelection, false, true, true},
        {"selection_opttree_bendleft_bottom.png", kSelection, true, false, true},
        {"selection_opttree_bendright_bottom.png", kSelection, false, false, true},
    };
    for (const Corner& c : corners) {
        r[c.name] =
            drawn([c](int w, int) { return corner(w, c.colour, c.right, c.bottom, c.inverted); });
    }
    r["selection_1x1.png"] =
        drawn([](int w, int h) { return gradient(w, h, kSelection, kSelection); });
    // Message boxes.
    r["info-icon.png"] = drawn([](int w, int) { return messageIcon(w, 'i'); });
    r["warning-icon.png"] = drawn([](int w, int) { return messageIcon(w, 'w'); });
    r["error-icon.png"] = drawn([](int w, int) { return messageIcon(w, 'e'); });
    // Word marks: the frame's band, the login frame, the handheld logos.
    const Rgba blue = rgb(0x2f64aa), deep = rgb(0x1f4f8f);
    // The frame's two ends in the flat blue of the band between them.
    r["top-left.png"] = drawn(
        [=](int w, int h) { return wordMark(w, h, deep, deep, true, h * 0.34, rgb(0xffffff)); });
    r["top-right.png"] = drawn([=](int w, int h) {
        Image im = gradient(w, h, deep, deep);
        text(im.get(), sources.sans, 8, w / 2.0, h / 2.0, rgb(0xc8d4e4), "network monitor");
        return im;
    });
    r["logo_small.png"] = drawn(
        [=](int w, int h) { return wordMark(w, h, blue, deep, true, h * 0.42, rgb(0xffffff)); });
    r["kelvun-logo-pda-small.png"] = drawn(
        [=](int w, int h) { return wordMark(w, h, blue, deep, true, h * 0.5, rgb(0xffffff)); });
    r["kelvun-logo-pda.png"] = drawn(
        [=](int w, int h) { return wordMark(w, h, blue, deep, true, h * 0.38, rgb(0xffffff)); });
    r["login-top.png"] = drawn(
        [=](int w, int h) { return wordMark(w, h, blue, deep, true, h * 0.24, rgb(0xffffff)); });
    r["login-left.png"] =
        drawn([=](int w, int h) { return gradient(w, h, rgb(0xeef2f8), kHeader); });
    r["login-right.png"] =
        drawn([=](int w, int h) { return gradient(w, h, rgb(0xeef2f8), kHeader); });
    r["report_logo.png"] = drawn(
        [=](int w, int h) { return wordMark(w, h, blue, deep, true, h * 0.36, rgb(0xffffff)); });
    // The header band of the mails' tables.
    r["fadeheaderbg.png"] =
        drawn([](int w, int h) { return gradient(w, h, rgb(0xf4f6fa), rgb(0xc8d0dc)); });
    // Pickers, tools and links.
    r["calendar.png"] = fromTango("apps/office-calendar");
    r["time.png"] = fromTango("actions/appointment-new");
    r["speaker_on.png"] = fromTango("status/audio-volume-high");
    r["toolapplet.png"] = fromTango("categories/applications-system");
    r["toolapplet_small.png"] = fromTango("categories/applications-system");
    r["hammer.png"] = fromTango("categories/preferences-system");
    r["hammer_small.png"] = fromTango("categories/preferences-system");
    r["hammer_small_b.png"] = fromTango("categories/preferences-system");
    r["graph.png"] = fromTango("apps/utilities-system-monitor");
    r["series_ico.png"] = fromTango("mimetypes/x-office-presentation");
    r["link.gif"] = fromTango("apps/internet-web-browser");
    r["link_small.gif"] = fromTango("apps/internet-web-browser");
    r["note_small.png"] = fromTango("apps/accessories-text-editor");
    r["networkscan_progress.gif"] = fromTango("actions/system-search");
    r["warning_small.png"] = fromTango("status/dialog-warning");
    r["config_warning.png"] = fromTango("status/dialog-warning");
    r["dependency_in.png"] = fromTango("actions/go-jump");
    r["smallarrow.png"] = fromTango("actions/go-next");
    r["multicheck.png"] = fromTango("mimetypes/x-office-spreadsheet");
    r["multicheck_small.png"] = fromTango("mimetypes/x-office-spreadsheet");
    r["generic_config_overridden.gif"] = fromTango("emblems/emblem-important");
    // The object kinds of the trees and lists.
    r["tree_node.png"] = fromTango("devices/computer");
    r["tree_parent.png"] = drawn([](int w, int) { return treeConnector(w, Connector::last); });
    r["tree_child.png"] = drawn([](int w, int) { return treeConnector(w, Connector::branch); });
    r["tree_override.png"] = fromTango("actions/document-properties");
    r["tree_folder_open.png"] = fromTango("status/folder-open");
    r["tree_folder_closed.png"] = fromTango("places/folder");
    r["tree_folder_special_open.png"] = fromTango("status/folder-visiting");
    r["tree_folder_special_closed.png"] = fromTango("places/folder-saved-search");
    r["tree_nodeclass.png"] = fromTango("mimetypes/x-office-document-template");
    r["tree_user.png"] = fromTango("emotes/face-smile");
    r["tree_group.png"] = fromTango("apps/system-users");
    r["tree_sigma.png"] = glyph("\u03A3", 0x1f4f8f);
    r["tree_link_enabled.png"] = fromTango("status/connect_established");
    r["tree_link_disabledx.png"] = fromTango("status/connect_no");
    r["tree_station.png"] = fromTango("places/network-server");
    r["tree_views.png"] = fromTango("apps/preferences-system-windows");
    r["tree_graphical_views.png"] = fromTango("mimetypes/image-x-generic");
    r["tree_tag.png"] = fromTango("emblems/emblem-favorite");
    r["tree_counter.png"] = marked("devices/network-wired", "#");
    r["tree_gauge.png"] = fromTango("apps/utilities-system-monitor");
    r["tree_enum.png"] = fromTango("actions/format-justify-fill");
    r["tree_agent.png"] = fromTango("apps/utilities-terminal");
    r["tree_net.png"] = fromTango("devices/network-wired");
    r["tree_mount.png"] = fromTango("places/folder-remote");
    r["tree_report_template.png"] = fromTango("mimetypes/x-office-document-template");
    r["tree_report.png"] = fromTango("mimetypes/x-office-document");
    r["tree_line.png"] = drawn([](int w, int) { return treeConnector(w, Connector::line); });
    r["tree_bar.png"] = drawn([](int w, int) { return treeConnector(w, Connector::line); });
    r["tree_spacer.png"] = drawn([](int w, int) { return treeConnector(w, Connector::none); });
    // The state filter's switches.
    const std::pair<const char*, Recipe> filters[] = {
        {"green", lampRecipe(0x2fb43c)},
        {"yellow", lampRecipe(0xf2c81e)},
        {"red", lampRecipe(0xdc2828)},
        {"report", fromTango("mimetypes/x-office-document")},
        {"downtime", fromTango("actions/appointment-new")},
        {"dependent", fromTango("actions/go-jump")}};
    for (const auto& [name, shown] : filters) {
        r[std::string(name) + "_t.png"] = filterSwitch(shown, true);
        r[std::string(name) + "_f.png"] = filterSwitch(shown, false);
    }
    r["kv_ok_lamp_14x14.png"] = lampRecipe(0x2fb43c);
    // Small controls.
    r["radio_on.png"] = drawn([](int w, int) { return radio(w, true); });
    r["radio_off.png"] = drawn([](int w, int) { return radio(w, false); });
    r["checkbox_checked.png"] = drawn([](int w, int) { return checkbox(w, true); });
    r["checkbox_unchecked.png"] = drawn([](int w, int) { return checkbox(w, false); });
    r["up_minmax.png"] = [](int w, int h, State s) { return arrowControl(w, h, s, 'u'); };
    r["down_minmax.png"] = [](int w, int h, State s) { return arrowControl(w, h, s, 'd'); };
    r["left_arrow_w.png"] = [](int w, int h, State s) { return arrowControl(w, h, s, 'l'); };
    r["right_arrow_w.png"] = [](int w, int h, State s) { return arrowControl(w, h, s, 'r'); };
    r["left_arrow.png"] = [](int w, int h, State s) { return arrowControl(w, h, s, 'l'); };
    r["right_arrow.png"] = [](int w, int h, State s) { return arrowControl(w, h, s, 'r'); };
    r["fullscreen.png"] = [](int w, int h, State s) { return fullscreen(w, h, s, true); };
    r["nofullscreen.png"] = [](int w, int h, State s) { return fullscreen(w, h, s, false); };
    r["cross.png"] = drawn([](int w, int) { return cross(w); });
    return r;
}

// The pictures to make -------------------------------------------------------

struct Job {
    std::string base;  // the normal picture of the same thing
    State state;
    int width, height;
    bool tab;
};

const std::map<std::string, std::string>& labels() {
    static const std::map<std::string, std::string> table = {
#define LABEL(file, words) {file, words},
#include "cgi/widgets/labels.def"
#undef LABEL
    };
    return table;
}

// The descriptors' pictures, each with its size; a file named twice with
// two sizes is a fault of the table. A size of 0 (the page writes none)
// takes the other naming's size, else the default of 16.
std::map<std::string, Job> jobs() {
    std::map<std::string, Job> all;
    auto add = [&all](const char* file, const std::string& base, State state, int h, int w,
                      bool tab) {
        if (file == nullptr) return;
        auto [at, fresh] = all.try_emplace(file, Job{base, state, w, h, tab});
        Job& job = at->second;
        if (fresh || w == 0) return;
        if (job.width == 0) {
            job.width = w;
            job.height = h;
        } else if (job.width != w || job.height != h) {
            throw Failure(std::string(file) + " is named at two sizes");
        }
    };
    auto descriptor = [&add](const char* file, const char* overFile, const char* disabled,
                             const char* down, int h, int w, const char* pda, const char* pdaOver,
                             const char* pdaDisabled, const char* pdaDown, int ph, int pw) {
        bool tab = down != nullptr;
        add(file, file, State::normal, h, w, tab);
        add(overFile, file, State::over, h, w, tab);
        add(disabled, file, State::disabled, h, w, tab);
        add(down, file, State::down, h, w, tab);
        if (pda != nullptr) {
            // The handheld pictures share the recipe of the full-sized ones.
            add(pda, file, State::normal, ph, pw, tab);
            add(pdaOver, file, State::over, ph, pw, tab);
            add(pdaDisabled, file, State::disabled, ph, pw, tab);
            add(pdaDown, file, State::down, ph, pw, tab);
        }
    };
#define N nullptr
#define IMAGE(name, ...) descriptor(__VA_ARGS__);
#include "cgi/widgets/images.def"
#undef IMAGE
#undef N
    // Named by markup or mails directly, not through a descriptor.
    add("cross.png", "cross.png", State::normal, 16, 16, false);
    add("fadeheaderbg.png", "fadeheaderbg.png", State::normal, 24, 8, false);
    add("report_logo.png", "report_logo.png", State::normal, 55, 270, false);
    for (auto& [file, job] : all) {
        if (job.width == 0) job.width = job.height = 16;
    }
    return all;
}

struct LampJob {
    std::string stem;
    int size;
    bool onWhite;
};

std::map<std::string, LampJob> lampJobs() {
    std::map<std::string, LampJob> all;
    auto add = [&all](const std::string& stem) {
        all[stem + "_lamp_small.png"] = {stem, 16, false};
        all["w" + stem + "_lamp_small.png"] = {stem, 16, true};
        all[stem + "_lamp.png"] = {stem, 24, false};
        all["pda_" + stem + "_lamp.png"] = {stem, 16, false};
    };
#define LAMP(state, name, stem) add(stem);
#include "cgi/widgets/lamps.def"
#undef LAMP
    return all;
}

// Writes through a temporary file, so that a half-written picture never
// stands under the real name.
void save(gdImagePtr im, const fs::path& path) {
    fs::path tmp = path;
    tmp += ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "wbe");
    if (f == nullptr) throw Failure("cannot write " + tmp.string());
    if (path.extension() == ".gif") {
        // GIF holds one transparent palette entry: a pixel is either clear
        // or opaque.
        const int w = gdImageSX(im), h = gdImageSY(im);
        Image pal(gdImageCreate(w, h));
        int clear = gdImageColorAllocate(pal.get(), 255, 255, 255);
        gdImageColorTransparent(pal.get(), clear);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                Rgba c = pixel(im, x, y);
                if (c.a < 0.5) continue;
                Rgba o = over(c, rgb(0xffffff));
                int r = int(o.r), g = int(o.g), b = int(o.b);
                int index = gdImageColorExact(pal.get(), r, g, b);
                if (index < 0 || index == clear) index = gdImageColorAllocate(pal.get(), r, g, b);
                if (index < 0 || index == clear) index = gdImageColorClosest(pal.get(), r, g, b);
                gdImageSetPixel(pal.get(), x, y, index);
            }
        }
        gdImageGif(pal.get(), f);
    } else {
        gdImageSaveAlpha(im, 1);
        gdImagePngEx(im, f, 9);
    }
    if (std::fclose(f) != 0) throw Failure("cannot write " + tmp.string());
    fs::rename(tmp, path);
}

// The favicon: an ICO file holding one PNG, a 16 by 16 lamp of good state.
void saveFavicon(const fs::path& path) {
    Image im = lamp(16, {0x2fb43c, LampLook::none}, false);
    int size = 0;
    void* png = gdImagePngPtrEx(im.get(), &size, 9);
    if (png == nullptr) throw Failure("cannot encode the favicon");
    std::string ico;
    auto le16 = [&ico](unsigned v) {
        ico += char(v & 0xff);
        ico += char((v >> 8) & 0xff);
    };
    auto le32 = [&le16](unsigned v) {
        le16(v & 0xffff);
        le16(v >> 16);
    };
    // Header (reserved, type 1 = icon, one image), then the directory entry:
    // width, height, no palette, reserved, one plane, 32 bits, size, offset 22.
    le16(0);
    le16(1);
    le16(1);
    ico += char(16);
    ico += char(16);
    ico += char(0);
    ico += char(0);
    le16(1);
    le16(32);
    le32(unsigned(size));
    le32(22);
    ico.append(static_cast<const char*>(png), std::size_t(size));
    gdFree(png);
    fs::path tmp = path;
    tmp += ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "wbe");
    if (f == nullptr || std::fwrite(ico.data(), ico.size(), 1, f) != 1 || std::fclose(f) != 0)
        throw Failure("cannot write " + path.string());
    fs::rename(tmp, path);
}

void run(const fs::path& out) {
    fs::create_directories(out);
    const std::map<std::string, Recipe> icons = iconRecipes();
    const std::map<std::string, LampJob> lamps = lampJobs();
    for (const auto& [file, job] : jobs()) {
        Image im;
        auto label = labels().find(job.base);
        auto icon = icons.find(job.base);
        if (file == "spacer.gif") {
            im = blank(job.width, job.height);
        } else if (label != labels().end()) {
            im = labelled(job.width, job.height, label->second, job.state, job.tab);
        } else if (icon != icons.end()) {
            im = icon->second(job.width, job.height, job.state);
            if (job.state == State::disabled) greyOut(im.get());
        } else {
            throw Failure("no recipe for " + file);
        }
        save(im.get(), out / file);
    }
    for (const auto& [file, job] : lamps)
        save(lamp(job.size, lampLook(job.stem), job.onWhite).get(), out / file);
    saveFavicon(out / "favicon.ico");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr,
                     "usage: kelvun-make-pictures <output directory> <Tango icon directory> "
                     "<font directory>\n");
        return 2;
    }
    try {
        const fs::path fonts = argv[3];
        sources.tango = argv[2];
        sources.sans = (fonts / "DejaVuSans.ttf").string();
        sources.sansBold = (fonts / "DejaVuSans-Bold.ttf").string();
        sources.serifBold = (fonts / "DejaVuSerif-Bold.ttf").string();
        run(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvun-make-pictures: %s\n", e.what());
        return 1;
    }
    return 0;
}
