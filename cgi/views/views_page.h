// The view section of the main view (1.3 and below): the view list at 1.3,
// and the page that the third path element names below it.
//
// The pages of the view editors and of the graphical view display sit in
// viewPages() and answer with the interface error until the program that
// serves them (index.cgi's entry) installs them.
#pragma once

#include <functional>

#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

namespace cgi::views {

using ViewPage = std::function<content*(const pagepath& current)>;

struct ViewPages {
    ViewPage boxViewEditor;         // 1.3.2 and below
    ViewPage graphicalViewEditor;   // 1.3.12 and below
    ViewPage graphicalViewDisplay;  // 1.3.14 and below
};

ViewPages& viewPages();
// Puts the box view editor, the graphical view editor and the graphical
// view display into viewPages().
void installViewEditorPages();

// The entry of section 3: the list for a path of depth 2 or less, else the
// page of viewsDispatch.
content* viewsPage(const pagepath& current);
// The page of the third element, alone in a cgi::joined; an element without
// a page is the interface error.
content* viewsDispatch(const pagepath& current);

}  // namespace cgi::views
