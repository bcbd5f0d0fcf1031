// The status side of a node's node views: the box of one lamp per view,
// which shows the worst status among the view's checks, and page 1.1.5, the
// box above the checks of the chosen view grouped by the node's check
// groups, with the status pages' bulk actions.
#pragma once

#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"
#include "cgi/widgets/table.h"

namespace cgi::status {

// The box of the node named by "node", four views to a line; the view
// named by "nodeview" is grey and not linked. Null when no view of the
// node has a check.
tabular* nodeview_box(const pagepath& current);
// Page 1.1.5: a form posting to the page's child 2.
content* nodeview_page(const pagepath& current);

}  // namespace cgi::status
