#include "cgi/config/selection_actions.h"

#include <string>
#include <utility>

#include "cgi/index/main_view.h"
#include "cgi/index/road.h"
#include "cgi/request.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/page.h"
#include "common/text_parse.h"

namespace config {

namespace {

SelectionActionPage& movePage() {
    static SelectionActionPage page;
    return page;
}

}  // namespace

void setMoveSelectedPage(SelectionActionPage page) { movePage() = std::move(page); }

uint32_t pressed_selection_action() {
    static const char* const buttons[] = {"move_sel", "del_sel", "class_sel", "depend_sel"};
    for (uint32_t i = 0; i < 4; ++i) {
        if (cgi::buttonPressed(buttons[i])) return i + 1;
    }
    return 0;
}

std::string join_selection(const std::list<std::string>& values) {
    std::string joined;
    bool first = true;
    for (const std::string& value : values) {
        if (!first) joined += ' ';
        joined += value;
        first = false;
    }
    return joined;
}

std::vector<selection_entry_t> parse_selection(const std::string& text) {
    std::vector<std::string> pieces;
    splitToVector(pieces, text, ' ', false);
    std::vector<selection_entry_t> out;
    for (const std::string& piece : pieces) {
        const std::size_t colon = piece.find(':');
        if (colon == std::string::npos) cgi::interface_error();
        out.emplace_back(piece.substr(0, colon), piece.substr(colon + 1));
    }
    return out;
}

cgi::content* selection_actions(const cgi::pagepath& path) {
    if (path.depth() <= 3) {
        const std::list<std::string> values = cgi::getFormValues("selection");
        const uint32_t action = pressed_selection_action();
        if (action == 0) cgi::interface_error();
        // The selection waits in the session: the URL of a domain's worth
        // of nodes is longer than the web server takes.
        cgi::pagepath target = path.child(action);
        target.removeParameter("selection");
        target.setParameter("selstore",
                            std::to_string(nodeconfig::store_selection(join_selection(values))));
        throw cgi::NewPage(target);
    }
    const std::vector<selection_entry_t> selection =
        parse_selection(nodeconfig::page_selection(path));
    switch (path.element(3)) {
        case 1:
            if (!movePage()) return cgi::runPageEntry("1.2.8.1", path);
            return movePage()(path, selection);
        case 2:
            return nodeconfig::delete_selection(path, selection);
        case 3:
            return nodeconfig::class_selection(path, selection);
        case 4: {
            std::vector<std::string> ids;
            for (const auto& entry : selection) ids.push_back(entry.first);
            return nodeconfig::depend_selection(ids, path, cgi::pagepath("1.2", path),
                                                cgi::pagepath("1.2", path));
        }
        default:
            cgi::interface_error();
    }
}

}  // namespace config
