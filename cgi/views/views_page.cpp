#include "cgi/views/views_page.h"

#include "cgi/index/road.h"
#include "cgi/views/box_view_display.h"
#include "cgi/views/box_view_editor.h"
#include "cgi/views/graphical_view_display.h"
#include "cgi/views/graphical_view_editor.h"
#include "cgi/views/view_changes.h"
#include "cgi/views/view_list.h"

namespace cgi::views {

namespace {

content* notInstalled(const pagepath&) { interface_error(); }

}  // namespace

ViewPages& viewPages() {
    static ViewPages pages{notInstalled, notInstalled, notInstalled};
    return pages;
}

void installViewEditorPages() {
    viewPages().boxViewEditor = boxViewEdit;
    viewPages().graphicalViewEditor = graphicalViewEdit;
    viewPages().graphicalViewDisplay = graphicalViewDisplay;
}

content* viewsPage(const pagepath& current) {
    if (current.depth() <= 2) return viewListPage(current);
    return viewsDispatch(current);
}

content* viewsDispatch(const pagepath& current) {
    content* page = nullptr;
    switch (current.element(2)) {
        case 1:
            page = view_create(current);
            break;
        case 2:
            page = viewPages().boxViewEditor(current);
            break;
        case 3:
        case 13:
            page = viewDelete(current);
            break;
        case 4:
            page = boxViewDisplay(current);
            break;
        case 5:
            page = viewTakeOwnership(current);
            break;
        case 11:
            page = graphicalViewCreate(current);
            break;
        case 12:
            page = viewPages().graphicalViewEditor(current);
            break;
        case 14:
            page = viewPages().graphicalViewDisplay(current);
            break;
        default:
            interface_error();
    }
    return (new joined())->add(page);
}

}  // namespace cgi::views
