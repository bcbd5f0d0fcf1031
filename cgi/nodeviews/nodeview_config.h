// The configuration side of node views: the tab "NodeViews" of a node's
// configuration (1.2.2.6), listing the node's views with links to edit and
// delete them and one to add a view, and those three pages, which are the
// generic editor's forms of a NodeView and lead back to the tab.
#pragma once

#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

namespace nodeviews {

// 1.2.2.6 and below: with a fifth element, 1 the create page, 2 the edit
// page, 3 the delete page (any other value the "Interface error" page);
// otherwise the list.
cgi::content* node_nodeviews(const cgi::pagepath& page);
// 1.2.2.6.1: the creation form of the node's NodeView template.
cgi::content* node_create_nodeview(const cgi::pagepath& page);
// 1.2.2.6.2 and, with remove, 1.2.2.6.3: the view named by "nodeview".
cgi::content* nodeview_edit(const cgi::pagepath& page, bool remove);

}  // namespace nodeviews
