// Text probes over the markup a page or widget writes: the page tests look
// for pieces of HTML, count them and check their order, and render widgets
// the way a page writes them inside its frame.
#pragma once

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "cgi/style.h"
#include "cgi/widgets/content.h"

namespace cgitest {

inline bool has(const std::string& text, const std::string& piece) {
    return text.find(piece) != std::string::npos;
}

// How often the piece occurs, overlapping occurrences counted.
inline std::size_t count(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// Whether the pieces appear in this order.
inline bool inOrder(const std::string& text, const std::vector<std::string>& pieces) {
    std::size_t at = 0;
    for (const std::string& piece : pieces) {
        at = text.find(piece, at);
        if (at == std::string::npos) return false;
        at += piece.size();
    }
    return true;
}

// One compact body pass of a widget under the given style (the one in force
// by default), as the page writes its content.
inline std::string render(cgi::content* widget, const cgi::Style& style = cgi::style()) {
    std::ostringstream out;
    cgi::RenderState state{cgi::kBodyPass, 0, true, 0};
    widget->render(out, state, style);
    return out.str();
}

}  // namespace cgitest
