// Rendering helpers of the widget tests: one pass of a widget into a string
// under a preset style, and a child process for what reads the request's
// process-wide state once (cookies).
#pragma once

#include <functional>
#include <sstream>
#include <string>

#include "cgi/style.h"
#include "cgi/widgets/content.h"

namespace widgettest {

inline std::string renderPass(cgi::content* widget, int32_t pass,
                              const cgi::Style& style = cgi::kNormalStyle, int32_t depth = 0) {
    cgi::presetStyle(style);
    std::ostringstream out;
    cgi::RenderState state{pass, depth, false, 0};
    widget->render(out, state, style);
    return out.str();
}

inline std::string body(cgi::content* widget, const cgi::Style& style = cgi::kNormalStyle) {
    return renderPass(widget, cgi::kBodyPass, style);
}

// Runs fn in a forked child and returns what it wrote to the stream.
std::string inChild(const std::function<void(std::ostream&)>& fn);

}  // namespace widgettest
