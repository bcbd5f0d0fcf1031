// The box view display (1.3.4): the boxes of a View in a grid of its
// columns, or the alert list of its objects, with the side bar (mode, state
// filter, collapsing, graph options), a top line (graph period, full
// screen) and a toolbar under the grid (editor link, select all, the
// selection actions). Below it, 1.3.4.1 confirms an action on the ticked
// boxes and hands it to the status pages (1.3.4.1.1 to 1.3.4.1.3), and
// 1.3.4.20 shows the actions of one check.
#pragma once

#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

namespace cgi::views {

// Works on its own copy of the path: the graph options and the period are
// set on it so that every link of the page carries them.
content* boxViewDisplay(pagepath path);

}  // namespace cgi::views
