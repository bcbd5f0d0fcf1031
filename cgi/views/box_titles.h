// What the box view display, its status boxes and the box view editor
// share: the title of a box built from its view entry (a short caption with
// a longer tool tip), the box of a view shown inside another view, and the
// table into which the display lays its box grid.
#pragma once

#include <string>

#include "cgi/pagepath.h"
#include "cgi/result_object.h"
#include "cgi/views/view_box.h"
#include "cgi/widgets/content.h"
#include "cgi/widgets/table.h"

namespace cgi::views {

// The short and the long title of an entry (a ViewEntry or a
// GraphicalViewNode); tree is the select answer in which objectLabel finds
// the entry's object and its ancestors.
struct BoxTitleTexts {
    std::string shortTitle;
    std::string longTitle;
};
BoxTitleTexts boxTitleTexts(const tqlquery::Object& entry, const tqlquery::Object& tree);
// The short title fitted to 30 characters under a tool tip of the long one.
content* viewBoxTitle(const tqlquery::Object& entry, const tqlquery::Object& tree);

// The box of a view shown as an entry of another view: its status and its
// entries counted by state; null when the state filter hides it.
content* viewViewBox(const tqlquery::Object& entry, const tqlquery::Object& tree,
                     const pagepath& path);
content* graphicalViewViewBox(const tqlquery::Object& entry, const tqlquery::Object& tree,
                              const pagepath& path);

// The grid as a table; compact leaves out empty rows and the columns that
// hold no box (the page's state filter hides some boxes).
tabular* boxGridTable(const ViewBoxGrid& grid, bool compact);

}  // namespace cgi::views
