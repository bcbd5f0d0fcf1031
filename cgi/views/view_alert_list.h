// The alert list of a view (1.3.4 in alert-list mode): one select fetches
// every object the view's entries name, nested views flattened, and the
// nodes of its node-class filters; the alert list resolver turns the tagged
// objects of that answer into the rows of the alert table. The table's form
// posts to 1.3.4.2 and its action links lead to 1.3.4.20.
#pragma once

#include <string>

#include "cgi/nodeclass/hierarchy.h"
#include "cgi/pagepath.h"
#include "cgi/views/view_entries.h"
#include "cgi/widgets/content.h"

namespace cgi::views {

// "No objects in view" when the view named by `view` has no entries;
// otherwise the alert table of its objects.
content* view_alert_list(const pagepath& path);

// The query of the entries' objects, rooted at the session's domain. Plain
// entries without node classes are selected by id, entries with node
// classes by the nodes of those classes; an entry whose classes the
// hierarchy no longer knows matches nothing. "" when no entry names
// anything to select.
std::string viewAlertListQuery(const ViewEntryMap& entries, const NodeClassHierarchy& hierarchy);

}  // namespace cgi::views
