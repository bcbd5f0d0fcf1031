// The view list (1.3): the box views and graphical views the user can see,
// split into the user's own ("My Views", with their status lamps) and the
// others ("Other Views", with their owners), with the "Add new" pane
// between them. Only reads.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "cgi/pagepath.h"
#include "cgi/result_object.h"
#include "cgi/views/view_entries.h"
#include "cgi/widgets/content.h"

namespace cgi::views {

struct ViewListEntry {
    std::string id;
    // treeLabels of the domains below the session's domain down to the
    // view's, joined by "."; empty in the session's domain itself.
    std::string domainPath;
    int32_t status = 0;
    const tqlquery::Object* object = nullptr;
    bool graphical = false;
};

// By longLabel in byte order; equal labels keep the order they were added.
using ViewList = std::multimap<std::string, ViewListEntry>;

struct ViewListTables {
    content* myViews = nullptr;     // always made
    content* otherViews = nullptr;  // null when no other view exists
};

// The whole page: My Views, the pane, and Other Views when there are any.
content* viewListPage(const pagepath& path);
ViewListTables viewListTables(const pagepath& path);

// Fills the two lists from a result tree of domains and views.
void sortViewsByOwner(const tqlquery::Object& object, const ViewEntryMap& entries,
                      const EntryStatusMap& statuses, ViewList& mine, ViewList& others,
                      const std::string& domainPath);

content* viewNameCell(const pagepath& path, const std::string& label, const ViewListEntry& entry);
content* classIconRow(content* widget, const ViewListEntry& entry);
content* myViewOptions(const pagepath& path, const ViewListEntry& entry);
content* otherViewOptions(const pagepath& path, const ViewListEntry& entry);
content* addNewViewPane(const pagepath& path);
content* buttonMenuItem(const pagepath& target, const ImageDescriptor& image,
                        const std::string& label);

}  // namespace cgi::views
