// The presentation style of one request: the normal browser layout or the
// compact layout of handheld browsers, with the screen's sizes. The runtime
// presets it once before any widget is written; widgets read it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct special_browser_t;

namespace cgi {

class pagepath;

struct Style {
    int32_t screenWidth = 0;    // 0 = unconstrained
    int32_t screenHeight = 0;
    int32_t contentWidth = 0;   // screenWidth - 15; the page body is wrapped when set
    int32_t contentHeight = 0;
    uint8_t msie = 0;           // the browser is Internet Explorer
    int32_t kind = 0;           // 0 normal, 1 handheld
    int32_t reserved1 = 0;
    int32_t reserved2 = 0;      // -2 in the handheld style

    bool pda() const { return kind == 1; }
};

inline constexpr Style kNormalStyle{};
inline constexpr Style kPdaStyle{240, 320, 225, 305, 0, 1, 0, -2};

void presetStyle(const Style& style);
// Whether a style has been preset in this process.
bool hasPresetStyle();
// The preset style; before one is preset an assertion failure.
const Style& style();
const Style& browser();


// Chooses the request's style from the user agent, the handheld profiles
// (the first whose expression matches), the "PDA" parameter or posted field
// and the "w" and "h" parameters; replaces any preset one. A "w" or "h"
// that is no number is error::EParseError.
void detectStyle(const pagepath& path, const std::vector<special_browser_t>& profiles);

// Whether the POSIX extended expression (newline-sensitive, case-sensitive)
// matches; an empty or broken expression never does. With group, the first
// parenthesised group's text when it matched a non-empty range, else "".
bool styleRegexMatches(const std::string& expression, const std::string& text,
                       std::string* group = nullptr);

}  // namespace cgi
