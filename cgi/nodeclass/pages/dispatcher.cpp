// Page 1.2.6 and below: the list, or the page of one class inside the
// node-class frame (the class's name above the class tabs).
#include "cgi/index/main_view.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/pages/nodeclass_pages.h"
#include "cgi/query_parser.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/lazy.h"
#include "cgi/widgets/table.h"

namespace nodeclass_pages {

// The table is built on the first call, so it does not depend on the order in which other files
// set up their statics. Entries not yet installed must be tested before they are called, as the
// pages do.
NodeClassPageHooks& hooks() {
    static NodeClassPageHooks table;
    return table;
}

ClassRoute nodeclass_route(const cgi::pagepath& path) {
    if (path.depth() <= 3) return {ClassPage::list, ""};
    const uint32_t page = path.element(3);
    if (page == 1) return {ClassPage::create, "1.2.6.1"};
    if (page >= 2 && page <= 8) return {ClassPage::framed, "1.2.6." + std::to_string(page)};
    if (page == 9) return {ClassPage::massConfig, ""};
    return {ClassPage::interfaceError, ""};
}

cgi::content* node_class_page_dispatcher(const cgi::pagepath& path) {
    const ClassRoute route = nodeclass_route(path);
    if (route.page == ClassPage::list) return nodeclass_list(path);

    // The frame's title query goes out before the page's own.
    std::string classId = path.getParameter("nodeclass");
    if (!classId.empty()) (void)tqlquery::idLiteral(classId);
    auto* frame = new cgi::tabular(false, "");
    frame->cssClass = "genericconfig";
    frame->setSpacing(0, 0);
    frame->addLine(new cgi::fullline(
        new lazy::TextField(classId, "longLabel", "NodeClass: ", "", ""), true));
    cgi::TabbedBar* bar = hooks().tabs ? hooks().tabs(path) : new cgi::TabbedBar(1);

    cgi::content* page = nullptr;
    switch (route.page) {
        case ClassPage::create:
            // The create page is returned bare; the frame built above is not used for it.
            return cgi::runPageEntry(route.key, path);
        case ClassPage::framed:
            page = cgi::runPageEntry(route.key, path);
            break;
        case ClassPage::massConfig: {
            // nodeclass_mass_config may set this to false, and its page then goes out without
            // title and tabs.
            bool framed = true;
            page = nodeclass_mass_config(path, framed);
            if (!framed) return page;
            break;
        }
        case ClassPage::list:
        // The list has returned at the top, so only an unknown page number arrives here.
        case ClassPage::interfaceError:
            cgi::interface_error();
    }
    frame->newLine();
    frame->add(new cgi::TabbedView(bar, page, "100%"), 0, "", "");
    return frame;
}

}  // namespace nodeclass_pages
