/*
 * Turns a posted check list, or the page reloaded later, into the body for one bulk action. The
 * page depth decides first: below six levels the pressed button picks the action, from six on the
 * sixth path element does. Confirmed actions post their ids again as "sel", while dependencies and
 * tags travel by redirect with the ids in the "selection" parameter. That is why those two pages
 * and the promotion's waiting page are served before the form values are read and an empty
 * selection is refused.
 */
#include "cgi/nodeconfig/selection_action.h"

#include <list>
#include <vector>

#include "cgi/checks/check_add_delete.h"
#include "cgi/index/road.h"
#include "cgi/nodeconfig/discard.h"
#include "cgi/nodeconfig/page_support.h"
#include "cgi/nodeconfig/promotion.h"
#include "cgi/nodeconfig/selection_pages.h"
#include "cgi/request.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"

namespace nodeconfig {

// Worded to fit inside a sentence, as in the discard question. A count of zero would read "all of
// the 0 selected checks"; the caller refuses an empty selection first.
std::string selection_phrase(std::size_t count) {
    if (count == 1) return "the one selected check";
    return "all of the " + std::to_string(count) + " selected checks";
}

namespace {

// Single blanks between ids and none at the ends. The pages below elements 3 and 4 split the text
// at blanks again, so an id must not contain one.
std::string blank_joined(const std::vector<std::string>& ids) {
    std::string out;
    for (const std::string& id : ids) out += (out.empty() ? "" : " ") + id;
    return out;
}

}  // namespace

cgi::content* node_check_selection_action(const cgi::pagepath& page) {
    promotion_request_t request;
    request.page = page;
    request.domain = page_domain(page);
    request.node = page_id(page, "node");

    // Elements count from zero, so a sixth element exists only when the depth exceeds five. Both
    // pages are reached by the redirect below and have no "sel" values to read.
    if (page.depth() > 5 && (page.element(5) == 3 || page.element(5) == 4)) {
        std::vector<std::string> ids;
        const std::string text = page.getParameter("selection");
        // Doubled blanks give no empty id. For "12  34" the first round takes "12" and moves to 3,
        // the second finds the blank at 3 and adds nothing, and the third takes "34" and ends the
        // loop.
        for (std::size_t at = 0; at < text.size();) {
            std::size_t end = text.find(' ', at);
            if (end == std::string::npos) end = text.size();
            if (end > at) ids.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        checked_ids(ids);
        const cgi::pagepath list = page.prefix(2);
        cgi::content* body = page.element(5) == 3 ? depend_selection(ids, page, list, list)
                                                  : tag_selection(ids, page, list, list);
        return new cgi::WidthConstraint(body, "5");
    }

    // The promotion's waiting page reloaded: what it waits for is in its
    // parameters, no form is posted.
    if (promotion_waiting(page)) return promotion_wait_more(request);

    const cgi::pagepath checkList = check_list_page(page);
    request.selection = checked_ids(cgi::getFormValueVector("sel"));
    // A post with "delobjects" may arrive without "sel" values, so it skips the empty check. The
    // phrase then stays empty, which the delete branch does not use.
    const bool deleting = !cgi::getFormValueVector("delobjects").empty();
    if (!deleting) {
        if (request.selection.empty()) {
            auto* box = new cgi::messagebox("Select checks first", cgi::messagebox::error);
            box->add(new cgi::textfield(
                "Please go back and select one or more checks before retrying this action.", 0));
            box->setPrimaryButton(checkList, 6);
            return box;
        }
        request.phrase = selection_phrase(request.selection.size());
    }

    if (page.depth() < 6) {
        if (cgi::buttonPressed("dis_ovr")) {
            auto* box = new cgi::messagebox("Please confirm", cgi::messagebox::info);
            box->add(new cgi::textfield(
                "Do you want to discard all overridden settings on " + request.phrase + "?", 0));
            auto* hidden = new cgi::joined;
            // The confirmation posts to another page, so the ids must go along as hidden "sel"
            // fields; there they are read just like the ticked boxes of the list.
            for (const std::string& id : request.selection) {
                hidden->add(new cgi::GenericHidden("sel", id, ""));
            }
            box->add(hidden);
            box->setPrimaryButton(page.child(1), 1);
            box->setSecondaryButton(page.prefix(1), 5);
            return box;
        }
        // The second condition leads a post with "delobjects" back to the delete page even when
        // "del_sel" is not among its buttons.
        if (cgi::buttonPressed("del_sel") || deleting) {
            return checks_delete_page(
                page, std::list<std::string>(request.selection.begin(), request.selection.end()));
        }
        if (cgi::buttonPressed("tags")) {
            // Only the groups of an SNMP check tree carry tags (the rows of
            // the tree view): a selection with anything else gets no basket
            // it could not write.
            tqlquery::Select& tagged = select_now(request.selection, ".[manualTags]");
            // One unsuitable check refuses the whole selection, and an id for which the query
            // found nothing counts as unsuitable too.
            for (const std::string& id : request.selection) {
                const tqlquery::Object* check = tagged.find_result_opt(id);
                if (check != nullptr && check->has("manualTags")) continue;
                auto* box = new cgi::messagebox("No tags for these checks", cgi::messagebox::error);
                box->add(new cgi::textfield(
                    "Tags can only be set on the groups of SNMP checks. Please go back and "
                    "select only such groups.",
                    0));
                box->setPrimaryButton(checkList, 6);
                return box;
            }
        }
        // Tags get here only after every check passed the test above. The child numbers must match
        // the elements 3 and 4 handled at the top, and the throw leaves the function at once.
        if (cgi::buttonPressed("depend") || cgi::buttonPressed("tags")) {
            cgi::pagepath next = page.child(cgi::buttonPressed("depend") ? 3 : 4);
            next.setParameter("selection", blank_joined(request.selection));
            throw cgi::NewPage(next);
        }
        if (cgi::buttonPressed("to_class")) return promotion_choice(request);
        throw error::EFatal("No button pressed in node_check_selection_action");
    }
    // Only 1, the confirmed discard, and 2, the promotion, are left here, since 3 and 4 have
    // returned above.
    switch (page.element(5)) {
        case 1:
            return discard_overrides(page, request.selection);
        case 2:
            return promotion_run(request);
        default:
            cgi::interface_error();
    }
}

}  // namespace nodeconfig
