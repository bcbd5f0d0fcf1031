// Inserting objects into a view: a browse tree from the view's domain down
// to any domain, node, check group or check, with an add link beside every
// object that can become an entry, and the add step that creates the entry
// and returns to the editor. Box views (1.3.2.1, add step 1.3.2.1.1) create
// a ViewEntry at the cell's position; graphical views (1.3.12.1, add step
// 1.3.12.1.1) a GraphicalViewNode at 0, 0 with an empty label.
#pragma once

#include <string>

#include "cgi/pagepath.h"
#include "cgi/result_object.h"
#include "cgi/widgets/content.h"
#include "cgi/widgets/option_tree.h"

namespace cgi::views {

content* boxViewInsertItem(const pagepath& path);
content* boxViewAddEntry(const pagepath& path);
content* graphicalViewInsertItem(const pagepath& path);
content* graphicalViewAddEntry(const pagepath& path);

// One row per child of the class (in list order), each followed by its own
// children of the sub-class when one is named.
void addChildRowsOfClass(const tqlquery::Object& parent, optiontree& tree,
                         const std::string& className, content* (*leading)(),
                         const std::string& subClass, content* (*subLeading)(), bool addLinks,
                         const pagepath& path, const std::string& addStep, bool browse);

// "[Add to graphical view]" below 1.3.12, else "[Add to view]".
content* viewAddLink(const pagepath& path, const pagepath& target);

// Down a chain of check groups that each hold one check group alone: the
// innermost one's id.
std::string innermostSingleCheckGroup(const tqlquery::Object& group);

// The "Create failed!" box of an add step, leading back to the editor.
content* createFailedBox(int32_t status, const pagepath& editor);

}  // namespace cgi::views
