// index.cgi with a test entry of the configuration section that serves the
// node configuration pages, for their served tests; never installed. The
// domain's configuration page 1.2 and the node's check list 1.2.2.4 are
// plain stand-ins that name themselves (the tests post the bulk-action
// forms directly); 1.2.8.2 takes its "selection" of id:version entries as
// the selection actions page hands it on.
#include <string>
#include <vector>

#include "cgi/index/main_view.h"
#include "cgi/index/road.h"
#include "cgi/nodeconfig/node_pages.h"
#include "cgi/nodeconfig/selection_action.h"
#include "cgi/nodeconfig/selection_pages.h"
#include "cgi/plans/plan_common.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"

namespace {

std::vector<nodeconfig::selection_entry_t> selectionOf(const cgi::pagepath& page) {
    std::vector<nodeconfig::selection_entry_t> out;
    const std::string text = page.getParameter("selection");
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        const std::string entry = text.substr(at, end - at);
        at = end + 1;
        if (entry.empty()) continue;
        const std::size_t colon = entry.find(':');
        if (colon == std::string::npos) throw error::EFatal("Did not find : in selection");
        out.emplace_back(entry.substr(0, colon), entry.substr(colon + 1));
    }
    return out;
}

cgi::content* configurationSection(const cgi::pagepath& page) {
    const std::vector<uint32_t>& e = page.elements();
    if (e.size() == 2) return new cgi::textfield("The domain's configuration page.", 0);
    if (e.size() == 4 && e[2] == 8 && e[3] == 2) {
        return nodeconfig::delete_selection(page, selectionOf(page));
    }
    if (e.size() == 4 && e[2] == 8 && e[3] == 3) {
        return nodeconfig::class_selection(page, selectionOf(page));
    }
    if (e.size() < 4 || e[2] != 2) cgi::interface_error();
    switch (e[3]) {
        case 1:
            return nodeconfig::node_create(page);
        case 2:
            return nodeconfig::node_edit_page(page, false);
        case 3:
            return nodeconfig::node_edit_page(page, true);
        case 8:
            return nodeconfig::node_classes_tab(page);
        case 9:
            return nodeconfig::node_conflicts(page);
        case 4:
            if (e.size() == 4) return new cgi::textfield("The node's check list.", 0);
            if (e[4] == 4 || e[4] == 5) return nodeconfig::node_rescan(page, e[4] == 5);
            if (e[4] == 10) return nodeconfig::node_check_selection_action(page);
            break;
        default:
            break;
    }
    cgi::interface_error();
}

}  // namespace

int main(int argc, char** argv) {
    plans::registerPlanHandlers();
    cgi::setSectionEntry(cgi::Section::configuration, configurationSection);
    return cgi::index_main(argc, argv);
}
