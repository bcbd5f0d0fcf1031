// The small pages below the view editors: removing an entry, configuring
// the view, editing an entry (the generic object editor's pages, each
// leading back to its editor), choosing the node classes an entry shows
// (the basket selector), inserting a box of the whole system narrowed to
// node classes, and the view's change log. The box view editor answers
// them at 1.3.2.2 to 1.3.2.7; the graphical view editor has its own remove,
// configure and edit pages and shares the last three at 1.3.12.5 to
// 1.3.12.7.
#pragma once

#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

namespace cgi::views {

content* boxViewRemoveEntry(const pagepath& path);
content* boxViewConfigure(const pagepath& path);
content* boxViewEditEntry(const pagepath& path);
content* graphicalViewRemoveEntry(const pagepath& path);
content* graphicalViewConfigure(const pagepath& path);
content* graphicalViewEditEntry(const pagepath& path);

content* viewEntryNodeClassFilter(const pagepath& path);
content* boxViewInsertNodeClassStatus(const pagepath& path);
content* viewChangelog(const pagepath& path);

// The editor the path lies below: 1.3.2 or 1.3.12, built from the path.
pagepath viewEditorPath(const pagepath& path);

}  // namespace cgi::views
