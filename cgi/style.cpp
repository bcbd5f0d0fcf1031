/*
 * Decides the layout of a request and keeps it in one process-wide record that the widgets read.
 * detectStyle or presetStyle must fill the record before style() or browser() is called; both
 * accessors return the same record. Detection picks a base style first, from the PDA parameter,
 * the profiles and the user agent in that order of cases, and then lays the "w" and "h" parameters
 * over it. The record is written in the last step, so a parameter that throws leaves the former
 * style in place.
 */
#include "cgi/style.h"

#include <regex.h>

#include <optional>

#include "cgi/pagepath.h"
#include "cgi/request.h"
#include "cgi/web_configuration.h"
#include "common/errors.h"
#include "common/text.h"
#include "common/text_parse.h"

namespace cgi {

namespace {
// Being local to the function, the record is constructed on first use and does not depend on the
// initialisation order of other files.
std::optional<Style>& presetRecord() {
    static std::optional<Style> record;
    return record;
}

// One dimension of a matching profile: the number the expression captures,
// else (no capture, no number, or 0) the profile's fixed size.
int32_t screenDimension(const std::string& expression, int32_t fixed,
                        const std::string& userAgent) {
    if (expression.empty()) return fixed;
    std::string captured;
    if (!styleRegexMatches(expression, userAgent, &captured) || captured.empty()) return fixed;
    try {
        const uint32_t value = parseUnsigned(captured);
        return value == 0 ? fixed : static_cast<int32_t>(value);
    } catch (const error::Exception&) {
        return fixed;
    }
}

// A "width x height" piece of a handheld user agent below 300 x 400.
bool screenSizeFrom(const std::string& userAgent, int32_t& width, int32_t& height) {
    // From "...; 240x320)" the piece "240x320" splits into 240 and 320. Pieces that do not give
    // two numbers are passed over.
    for (const std::string& piece : splitToList(trim(userAgent, ' '), ";)", false)) {
        const std::vector<std::string> sizes = splitToList(trim(piece, ' '), "xX", false);
        if (sizes.size() != 2) continue;
        uint32_t w = 0;
        uint32_t h = 0;
        try {
            w = parseUnsigned(sizes[0]);
            h = parseUnsigned(sizes[1]);
        } catch (const error::Exception&) {
            continue;
        }
        // Both limits must hold: 240x320 is taken, while 320x240 is skipped for its width and the
        // search goes on.
        if (w >= 300 || h >= 400) continue;
        width = static_cast<int32_t>(w);
        height = static_cast<int32_t>(h);
        return true;
    }
    return false;
}

}  // namespace

void presetStyle(const Style& style) { presetRecord() = style; }

bool hasPresetStyle() { return presetRecord().has_value(); }

// The reference is to the record itself, so a later preset or detection changes what an earlier
// caller still holds.
const Style& style() {
    if (!presetRecord()) error::assertFail("style() invoked with no preset style");
    return *presetRecord();
}

const Style& browser() {
    if (!presetRecord()) error::assertFail("browser() invoked with no preset style");
    return *presetRecord();
}

bool styleRegexMatches(const std::string& expression, const std::string& text,
                       std::string* group) {
    if (group) group->clear();
    if (expression.empty()) return false;
    regex_t compiled;
    if (::regcomp(&compiled, expression.c_str(), REG_EXTENDED | REG_NEWLINE) != 0) return false;
    // Room for the whole match and the first group. An expression without a group leaves the
    // second entry at -1, which the test on rm_so catches.
    regmatch_t matches[2];
    const bool matched = ::regexec(&compiled, text.c_str(), 2, matches, 0) == 0;
    if (matched && group && matches[1].rm_so >= 0 && matches[1].rm_eo > matches[1].rm_so) {
        *group = text.substr(static_cast<size_t>(matches[1].rm_so),
                             static_cast<size_t>(matches[1].rm_eo - matches[1].rm_so));
    }
    ::regfree(&compiled);
    return matched;
}

void detectStyle(const pagepath& path, const std::vector<special_browser_t>& profiles) {
    const std::string userAgent = getEnv("HTTP_USER_AGENT");
    bool profileMatched = false;
    int32_t width = 0;
    int32_t height = 0;
    for (const special_browser_t& profile : profiles) {
        if (!styleRegexMatches(profile.regex, userAgent)) continue;
        width = screenDimension(profile.screen_width_regex, profile.screen_width, userAgent);
        height = screenDimension(profile.screen_height_regex, profile.screen_height, userAgent);
        profileMatched = true;
        break;
    }
    const std::string pda = path.getParameter("PDA");
    Style chosen = kNormalStyle;
    // "false" beats even a matching profile. Any other PDA value matters only in the last branch,
    // when neither a profile nor the user agent has decided.
    if (pda == "false") {
        chosen = kNormalStyle;
    } else if (profileMatched) {
        chosen = kPdaStyle;
        chosen.screenWidth = width;
        chosen.screenHeight = height;
        chosen.contentWidth = width - 15;
        chosen.contentHeight = height - 15;
        chosen.msie = 0;
    } else if (userAgent.find("Windows CE") != std::string::npos ||
               userAgent.find("Symbian") != std::string::npos) {
        chosen = kPdaStyle;
        // If no size is found, the 240 x 320 of kPdaStyle stays.
        if (screenSizeFrom(userAgent, width, height)) {
            chosen.screenWidth = width;
            chosen.screenHeight = height;
            chosen.contentWidth = width - 15;
            chosen.contentHeight = height - 15;
        }
    } else if (!pda.empty() || hasFormValue("PDA")) {
        chosen = kPdaStyle;
    }
    // Applied after the base style is chosen, so it overrides the normal layout and a profile
    // alike: w=800 gives a contentWidth of 785.
    if (path.hasParameter("w")) {
        chosen.screenWidth = static_cast<int32_t>(parseUnsigned(path.getParameter("w")));
        chosen.contentWidth = chosen.screenWidth - 15;
    }
    if (path.hasParameter("h")) {
        chosen.screenHeight = static_cast<int32_t>(parseUnsigned(path.getParameter("h")));
        chosen.contentHeight = chosen.screenHeight - 15;
    }
    chosen.reserved2 = chosen.pda() ? -2 : 0;
    // Must follow the profile branch, which sets msie to 0.
    if (userAgent.find("MSIE") != std::string::npos) chosen.msie = 1;
    presetRecord() = chosen;
}

}  // namespace cgi
