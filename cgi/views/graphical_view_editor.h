// The graphical view editor (1.3.12): the entries of a GraphicalView with
// their labels and the classes of their objects, remove and edit links, a
// thumbnail of the background picture and the links to configuring,
// inserting, moving and displaying. The move page (1.3.12.11) lets the
// marks be dragged over the picture; its form posts their pixel positions
// to 1.3.12.11.1, which stores them.
#pragma once

#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

namespace cgi::views {

content* graphicalViewEdit(const pagepath& path);
content* graphicalViewMoveItems(const pagepath& path);
content* graphicalViewSavePositions(const pagepath& path);

}  // namespace cgi::views
