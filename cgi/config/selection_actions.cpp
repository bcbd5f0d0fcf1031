#include "cgi/config/selection_actions.h"

#include <string>
#include <utility>

#include "cgi/comquery.h"
#include "cgi/index/main_view.h"
#include "cgi/index/road.h"
#include "cgi/query_parser.h"
#include "cgi/request.h"
#include "cgi/runtime.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "common/text_parse.h"

namespace config {

namespace {

SelectionActionPage& movePage() {
    static SelectionActionPage page;
    return page;
}

// The page's own box for a selection it does not keep, back to the tree.
cgi::content* refusal(const cgi::pagepath& back, const std::string& text) {
    auto* box = new cgi::messagebox("Selection not kept", cgi::messagebox::error);
    box->add(new cgi::textfield(text, 0));
    box->setPrimaryButton(back, 1);
    cgi::thePage.setRefresh(-1, "");
    return box;
}

}  // namespace

bool well_formed_entry(const std::string& value) {
    const std::size_t colon = value.find(':');
    if (colon == std::string::npos || colon == 0 || value.size() > 64) return false;
    const std::string id = value.substr(0, colon);
    const std::string version = value.substr(colon + 1);
    if (version.empty() || version.find_first_not_of("0123456789.") != std::string::npos)
        return false;
    try {
        (void)tqlquery::idLiteral(id);
    } catch (const error::Exception&) {
        return false;
    }
    return true;
}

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
        const cgi::pagepath back("1.2", path);
        // The store is the server's memory: a post without the session's
        // form token, or of more objects than a domain's listing shows,
        // keeps nothing.
        if (!comquery::writesGranted())
            return refusal(back,
                           "The selection was not kept: the form did not carry this session's "
                           "form token (it may come from an older page or another site). Tick the "
                           "objects again.");
        if (values.size() > kMaxSelection)
            return refusal(back, "At most " + std::to_string(kMaxSelection) +
                                     " objects can be acted on at once; " +
                                     std::to_string(values.size()) + " were ticked.");
        std::vector<std::string> ids;
        for (const std::string& value : values) {
            if (!well_formed_entry(value)) cgi::interface_error();
            ids.push_back(value.substr(0, value.find(':')));
        }
        // Every action changes the objects: a login that may not change
        // nodes, or one of whose ticked objects lies above its own domain,
        // gets the not-allowed page, as the action pages give it.
        if (!cgi::may_change_class("Node") || !cgi::changeable_all(ids)) cgi::not_found_error();
        // The selection waits in the session: the URL of a domain's worth
        // of nodes is longer than the web server takes.
        cgi::pagepath target = path.child(action);
        target.removeParameter("selection");
        int32_t number = 0;
        try {
            number = nodeconfig::store_selection(join_selection(values));
        } catch (const nodeconfig::SelectionRefused& refused) {
            // The server lets go of the user's older stores for a new one,
            // so a refusal means that this selection alone is too large.
            return refusal(back, "The server did not keep the selection: " + refused.text +
                                     ". Tick fewer objects and try again.");
        }
        target.setParameter("selstore", std::to_string(number));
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
