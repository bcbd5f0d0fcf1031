// The graphical view display (1.3.14): the view's background picture with
// one coloured mark per node and a hidden bubble per mark, and the
// configuration of the page script. Its two data answers feed that script:
// 1.3.14.1 the status of every mark as plain-text lines, 1.3.14.2 the
// content of one mark's bubble (URL parameter view_entry = its number).
#pragma once

#include <string>

#include "cgi/pagepath.h"
#include "cgi/result_object.h"
#include "cgi/widgets/content.h"

namespace cgi::views {

content* graphicalViewDisplay(const pagepath& path);

// Throws cgi::ReplaceContent with the text/plain answer: the status lines
// (lines set) or one bubble.
[[noreturn]] void graphicalViewData(const pagepath& path, bool lines);

// The script's configuration block for the view and its start.
std::string graphicalViewScriptConfig(const tqlquery::Object& view);

// The header line of the status lines.
inline constexpr const char* kStatusLinesHeader = "i id color status shortstatus x y\n";

}  // namespace cgi::views
