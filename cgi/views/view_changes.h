// The pages that change views as whole objects: creating a box view (1.3.1)
// or a graphical view (1.3.11) from the domain's template, deleting either
// (1.3.3, 1.3.13), and taking a view over as its owner (1.3.5). All of them
// lead back to the view list.
#pragma once

#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

namespace cgi::views {

content* view_create(const pagepath& path);
content* graphicalViewCreate(const pagepath& path);
content* viewDelete(const pagepath& path);
// The confirmation; its post (the form fields id and ver) updates the owner
// at the version shown and goes to the list, or shows why it could not.
content* viewTakeOwnership(const pagepath& path);

}  // namespace cgi::views
