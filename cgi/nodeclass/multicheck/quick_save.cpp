// The quick MultiCheck of a history page: the checks a history page H
// graphs together (its "checks") become a new MultiCheck with one
// single-check series per check. H.2 asks for the check group, H.2.1 shows
// the form of the group's MultiCheck template, and H.2.2, reached once the
// MultiCheck exists, creates the series and returns to the history page of
// the new MultiCheck.
#include <memory>
#include <string>
#include <vector>

#include "cgi/basket/basket_state.h"
#include "cgi/editor/edit_page.h"
#include "cgi/editor/requests.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/multicheck/multicheck_pages.h"
#include "cgi/nodeclass/multicheck/series.h"
#include "cgi/query_parser.h"
#include "cgi/query_requests.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "tql/value_codec.h"

namespace multicheck {

namespace {

// Moving the select into keep_for_page keeps references into its answer valid after the caller
// returns; multicheck_form relies on this for the object behind its form.
tqlquery::Select& answered(OwnedSelect select) {
    await_select(*select);
    return keep_for_page(std::move(select));
}

cgi::content* choose_group(const cgi::pagepath& path) {
    basket_conf_t conf;
    conf.root = path.getParameter("node");
    (void)tqlquery::idLiteral(conf.root);
    conf.selectable_classes = {"CheckGroup"};
    conf.browsing_classes = {"Node", "CheckGroup"};
    conf.initial_selection = path.getParameter("chkgrp");
    // An empty preselection is allowed and skips the check. idLiteral is called for its refusal of
    // a malformed id, and its result is discarded.
    if (!conf.initial_selection.empty()) (void)tqlquery::idLiteral(conf.initial_selection);
    conf.result_parameter = "chkgrp";
    conf.single_choice = true;
    auto* page = new cgi::joined;
    page->add(new cgi::headerfield("Step 1: Select group", 1));
    page->add(new cgi::textfield(
        "Please select the CheckGroup in which you want to put the MultiCheck to be created."));
    page->add(generic_basket_entry(path, conf, path.child(1), path.prefix(1), nullptr));
    return page;
}

cgi::content* multicheck_form(const cgi::pagepath& path) {
    const std::string group = path.getParameter("chkgrp");
    (void)tqlquery::idLiteral(group);
    const tqlquery::Object& holder =
        answered(send_select(group, ". > MultiCheck!#")).find_only_result();
    // The form edits one template object, so a group that answers with none or with several is
    // refused before front() is used.
    if (holder.children().size() != 1) cgi::consistency_error("Bad reply in save_checks()");
    EditTarget target(path.prefix(2));
    // From H.2.1, prefix(1) gives H.2 and its child(2) gives H.2.2. The new MultiCheck's id
    // arrives there as "check", which create_series reads.
    target.setSuccessPage(path.prefix(1).child(2), "check");
    return new cgi::WidthConstraint(generic_object_edit_single(*holder.children().front(), path,
                                                               target, defaultValidator(), {}, ""),
                                    "3t4");
}

// Handles one check at a time: creates a Series named by the check's longLabel, loads it by its
// new id, then stores the single expression. A refusal returns at once and leaves the series made
// for earlier checks. An empty "checks" goes straight to the history page.
cgi::content* create_series(const cgi::pagepath& path) {
    const std::vector<std::string> ids = chosen_checks(path, "checks");
    const std::string multiCheck = path.getParameter("check");
    (void)tqlquery::idLiteral(multiCheck);
    if (!ids.empty()) {
        tqlquery::Select& labels = answered(send_select(ids, ".[longLabel]"));
        for (const std::string& id : ids) {
            const tqlquery::Object* check = labels.find_result_opt(id);
            // A check missing from the answer gets no series; the loop goes on with the next id.
            if (check == nullptr) continue;
            protocol::Property name;
            tql::encode(name, "name", 6, check->get_text("longLabel"));
            MessageList texts;
            const std::unique_ptr<CgiCreate, RequestReleaser> create(
                new CgiCreate(multiCheck, "Series", {name}, &texts));
            const int32_t code = executeRequest(*create);
            if (code != 0) {
                MessageList errors;
                reportRequestErrors(code, texts, errors);
                return generic_edit_failed(path.prefix(2), true, errors);
            }
            Series series(create->newId());
            // storeSingle shows a failure for the parent of the page it is given, so prefix(1)
            // here ends at path.prefix(2), the same page as for a refused create above.
            if (cgi::content* error = series.storeSingle(path.prefix(1), id)) return error;
        }
    }
    cgi::pagepath history("1.1.3.1", path);
    history.removeParameter("checks");
    throw cgi::NewPage(history);
}

}  // namespace

// Depth 5 is H.2 itself, so element(5) is the step behind it: H.2.1 has depth 6 and element(5)
// equal to 1.
cgi::content* save_checks(const cgi::pagepath& path) {
    if (path.depth() <= 5) return choose_group(path);
    switch (path.element(5)) {
        case 1:
            return multicheck_form(path);
        case 2:
            return create_series(path);
        default:
            cgi::interface_error();
    }
}

}  // namespace multicheck
