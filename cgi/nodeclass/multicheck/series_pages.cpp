// The "Series" tab of a MultiCheck: the list of its series with the checks
// each one draws, and the pages that add, edit and delete a series. Adding
// runs over three requests (choose the checks, fill in the series form,
// store the expressions once the series exists); editing a sum series
// chooses its checks again before the form.
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cgi/basket/basket_state.h"
#include "cgi/editor/delete_page.h"
#include "cgi/editor/edit_page.h"
#include "cgi/editor/working_objects.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/multicheck/multicheck_pages.h"
#include "cgi/nodeclass/multicheck/nodeclass_names.h"
#include "cgi/nodeclass/multicheck/series.h"
#include "cgi/query_parser.h"
#include "cgi/query_requests.h"
#include "cgi/web_constants.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/image.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "common/text_parse.h"
#include "tql/value_codec.h"

namespace multicheck {

namespace {

// The page takes over the answer, so the objects found in it can be used by widgets and forms
// after the page function has returned.
tqlquery::Select& answered(OwnedSelect select) {
    await_select(*select);
    return keep_for_page(std::move(select));
}

// A class image, a blank and a label in one row.
cgi::content* labelled(const tqlquery::Object& object, const std::string& label,
                       const std::string& width) {
    // class_label returns the image and fills classLabel, which must therefore be set before the
    // image widget is built from both.
    std::string classLabel;
    const cgi::ImageDescriptor& image = class_label(object, classLabel, false);
    auto* row = new cgi::tabular(false, width);
    row->setSpacing(0, 0);
    row->add(new cgi::image(image, classLabel), 5, "0%", "");
    row->add(new cgi::nbsp(), 0, "0%", "");
    row->add(new cgi::textfield(label), 6, "100%", "");
    return row;
}

// The box of a choice that cannot make the series, with "Back" to where
// the checks are chosen.
cgi::content* selection_error(const cgi::pagepath& back, const std::string& text) {
    auto* box = new cgi::messagebox("Check selection error", cgi::messagebox::error);
    box->setWide(true);
    box->add(new cgi::textfield(text));
    box->setPrimaryButton(back, 6);
    cgi::thePage.setRefresh(-1, "");
    return box;
}

// Shared by series_save_checks and series_edit, which both refuse an empty sum.
const char* const kSumNeedsChecks =
    "You must select at least one check to be part of the sum series";
const char* const kSingleNeedsOne = "You must select exactly one check for a single check series";

cgi::content* basket_page(const cgi::pagepath& path, basket_conf_t& conf, const cgi::pagepath& next,
                          const cgi::pagepath& back) {
    auto* table = new cgi::tabular(false, "100%");
    table->setSpacing(0, 0);
    table->add(generic_basket_entry(path, conf, next, back, nullptr), 0, "100%", "");
    return new cgi::WidthConstraint(table, "5");
}

}  // namespace

// Splits a comma-separated parameter and checks every id before returning, so "a,b" gives {"a",
// "b"} and one malformed id stops the whole request. Callers treat an empty result as nothing
// chosen.
std::vector<std::string> chosen_checks(const cgi::pagepath& path, const char* parameter) {
    std::vector<std::string> ids = splitToList(path.getParameter(parameter), ',', false);
    for (const std::string& id : ids) (void)tqlquery::idLiteral(id);
    return ids;
}

// Serves the tab and the pages below it. At depth 6 it draws the list; deeper, element(6) selects
// the page: 1 picks checks, 2 saves them, 3 edits, 4 deletes. The child(1), child(3) and child(4)
// links built below must stay in step with these numbers, as must child(2) in series_pick_checks.
cgi::content* series_list(const cgi::pagepath& path, const tqlquery::Object& multiCheck,
                          bool editable, const BasketConfigure& configure) {
    if (path.depth() > 6) {
        switch (path.element(6)) {
            case 1:
                return series_pick_checks(path, configure);
            case 2:
                return series_save_checks(path, multiCheck);
            case 3:
                return series_edit(path, configure);
            case 4:
                return series_delete(path);
            default:
                cgi::interface_error();
        }
    }
    auto* table = new cgi::tabular(false, "");
    table->setSpacing(0, 0);
    auto* header = new cgi::tabheader();
    header->cssClass = "shadedext";
    for (const char* title : {"Name", "Checks", "Options"}) {
        header->add(new cgi::textfield(title), "shadedext");
    }
    table->addLine(header);

    // One request brings the series together with their expressions, so the loop below can build
    // each Series from the fetched object without a further load. The reference is not const
    // because the children are sorted in place.
    tqlquery::Object& holder =
        answered(send_select(multiCheck.id(),
                             ".$ > Series$[treeLabel, expression] > (CheckExpression[check] | "
                             "MultiCheckExpression[check] | SumExpression[terms])"))
            .find_result(multiCheck.id());
    holder.sort_children(std::make_pair(std::string("treeLabel"), true));
    // The first pass collects the checks per series and their union in "all"; the labels are then
    // fetched in one request, where a check drawn by several series is asked for once. The second
    // pass draws the rows.
    std::map<std::string, CheckIdSet> seriesChecks;
    std::set<std::string> all;
    for (const auto& child : holder.children()) {
        const Series series(*child);
        // operator[] creates the entry even for a series without an expression. The second pass
        // relies on that: a series with no entry is an assertion failure there, while an empty set
        // gives an empty cell.
        CheckIdSet& checks = seriesChecks[child->id()];
        if (const tqlquery::Object* top = series.topExpression()) {
            series.extractChecks(checks, *top);
        }
        all.insert(checks.begin(), checks.end());
    }
    tqlquery::Select& checkAnswer =
        answered(send_select(std::vector<std::string>(all.begin(), all.end()),
                             std::string(".[longLabel, ") + cgi::kCheckKindProperties + "]"));

    for (const auto& child : holder.children()) {
        if (child->className() != "Series") continue;
        table->newLine();
        table->add(labelled(*child, child->get_text("treeLabel"), "100%"), 8, "", "lb");
        const auto entry = seriesChecks.find(child->id());
        if (entry == seriesChecks.end()) error::assertFail("Series not found in series_check_map");
        std::vector<tqlquery::Object*> checks;
        for (const std::string& id : entry->second) checks.push_back(&checkAnswer.find_result(id));
        const tqlquery::ObjectOrder order = tqlquery::make_sort_order("longLabel", true);
        // The ids come out of a set in id order, and the stable sort keeps that order for checks
        // with equal longLabel, so the rows do not change places between requests.
        std::stable_sort(checks.begin(), checks.end(),
                         [&order](const tqlquery::Object* a, const tqlquery::Object* b) {
                             return order(*a, *b);
                         });
        if (checks.empty()) {
            // A blank still fills the cell, so that "Options" stays in the third column.
            table->add(new cgi::nbsp(), 0, "", "lb");
        } else {
            auto* list = new cgi::tabular(false, "");
            list->setSpacing(0, 0);
            for (const tqlquery::Object* check : checks) {
                std::string classLabel;
                list->newLine();
                list->add(new cgi::image(class_label(*check, classLabel, false), classLabel), 5,
                          "0%", "");
                list->add(new cgi::nbsp(), 0, "0%", "");
                list->add(new cgi::textfield(check->get_text("longLabel")), 6, "100%", "");
            }
            table->add(list, 0, "", "lb");
        }
        auto* options = new cgi::joined;
        if (editable) {
            cgi::pagepath edit = path.child(3);
            edit.setParameter("series", child->id());
            cgi::pagepath remove = path.child(4);
            remove.setParameter("series", child->id());
            options->add(new cgi::link(edit, new cgi::textfield("[Edit]")));
            options->add(new cgi::link(remove, new cgi::textfield("[Delete]")));
        } else {
            options->add(new cgi::nbsp());
        }
        table->add(options, 6, "", "lb");
    }
    if (editable) {
        // The "mctype" values must match the two kinds series_save_checks accepts; another value
        // is refused there with error::EFatal.
        for (const auto& [type, label] :
             {std::pair<const char*, const char*>{"single",
                                                  "Add curve representing a single check"},
              {"sum", "Add curve representing the sum of multiple checks"}}) {
            cgi::pagepath add = path.child(1);
            add.setParameter("mctype", type);
            table->newLine();
            table->add(new cgi::link(add, new cgi::textfield(label)), 0, "", "lb");
            // Two blanks fill the columns "Checks" and "Options" beside the link.
            table->add(new cgi::nbsp(), 0, "", "lb");
            table->add(new cgi::nbsp(), 0, "", "lb");
        }
    }

    auto* result = new cgi::tabular(false, "");
    result->setSpacing(0, 0);
    result->add(table, 0, "", "");
    result->newLine();
    auto* back = new cgi::tabular(false, "");
    back->add(new cgi::MouseOverLink(cgi::pagepath(4, path), &cgi::images::backButton, "Back"), 1,
              "", "");
    result->add(back, 1, "", "");
    return result;
}

// The caller's configure fills the basket's settings from the path. The choice goes on to the
// list's child 2, which is series_save_checks, and leaving the basket goes back to the list.
cgi::content* series_pick_checks(const cgi::pagepath& path, const BasketConfigure& configure) {
    BasketPicker picker;
    configure(picker, path);
    const cgi::pagepath list = path.prefix(1);
    return basket_page(path, picker.conf, list.child(2), list);
}

// Reached twice while a series is added. The first time there is no "series_id", and the form for
// the new series is shown with this same path as its success page; once the series exists, the
// path comes back with "series_id" and the expressions are stored. The kind and the number of
// checks are tested on both passes.
cgi::content* series_save_checks(const cgi::pagepath& path, const tqlquery::Object& multiCheck) {
    const std::vector<std::string> ids = chosen_checks(path);
    const std::string type = path.getParameter("mctype");
    // An unknown kind is refused before the series exists: it could not be
    // stored afterwards.
    if (type != "single" && type != "sum") throw error::EFatal("Unknown series_type: " + type);
    const cgi::pagepath list = path.prefix(1);
    if (type == "sum" && ids.empty()) return selection_error(list.child(1), kSumNeedsChecks);
    // A single series takes exactly one check, so none and two are both refused, and front() below
    // has an element to return. The box leads back to child 1, the basket.
    if (type == "single" && ids.size() != 1) return selection_error(list.child(1), kSingleNeedsOne);

    if (path.hasParameter("series_id")) {
        Series series(path.getParameter("series_id"));
        // Both stores return null on success and otherwise a box that leads to the parent of path,
        // which is the list.
        cgi::content* error =
            type == "single" ? series.storeSingle(path, ids.front()) : series.storeSum(path, ids);
        if (error != nullptr) return error;
        // Thrown, not returned: the redirect ends this request at the list.
        throw cgi::NewPage(list);
    }

    tqlquery::Object& holder =
        answered(send_select(multiCheck.id(), ". > Series#!")).find_result(multiCheck.id());
    // The form is built from one Series template, so none or several below the MultiCheck end the
    // request before front() is used.
    if (holder.children().size() != 1) {
        throw error::EFatal("Got " + std::to_string(holder.children().size()) +
                            " tempates to MultiCheck");
    }
    tqlquery::Object& seriesTemplate = *holder.children().front();
    // A single series is offered the longLabel of its check as its name; a sum keeps the name from
    // the template. For check c labelled "L", the form opens with "name" set to "L".
    if (type == "single") {
        const std::string label = answered(send_select(ids.front(), ".[longLabel]"))
                                      .find_only_result()
                                      .get_text("longLabel");
        protocol::Property name;
        tql::encode(name, "name", 6, label);
        // Changes the fetched copy that the form is built from, not the stored template.
        seriesTemplate.mutable_properties()["name"] = std::move(name);
    }
    EditTarget target(list);
    // The new series' id is added to this path as "series_id", which leads to the storing branch
    // above.
    target.setSuccessPage(path, "series_id");
    return generic_object_edit_single(seriesTemplate, path, target, defaultValidator(), {}, "");
}

// Takes one of three ways. A series whose top expression is missing or is no sum goes straight to
// the form. A sum without "chk" first shows the basket, and a sum with "chk" shows the form and
// has its expressions replaced after the save.
cgi::content* series_edit(const cgi::pagepath& path, const BasketConfigure& configure) {
    const std::unique_ptr<Series> series = std::make_unique<Series>(path.getParameter("series"));
    EditTarget target(path.prefix(1));
    const tqlquery::Object* top = series->topExpression();
    if (top != nullptr && top->className() == "SumExpression") {
        // Tests presence, not content: a missing parameter means the basket was not shown yet,
        // while a present but empty one means nothing was chosen and is refused below.
        if (!path.hasParameter("chk")) {
            // The list keeps the kind of the series added last; a sum
            // series is picked as a sum whatever that was.
            cgi::pagepath sum = path;
            sum.setParameter("mctype", "sum");
            BasketPicker picker;
            configure(picker, sum);
            // Set after configure, so that several checks can be chosen whatever configure has put
            // there.
            picker.conf.single_choice = false;
            // The basket opens with the checks the sum draws now, including those reached through
            // nested sums.
            series->extractChecks(picker.conf.initial_contents, *top);
            // The basket leads on to this same page, where the choice is found as "chk" and the
            // form follows.
            return basket_page(path, picker.conf, path, path.prefix(1));
        }
        if (chosen_checks(path).empty()) {
            cgi::pagepath back = path;
            // With "chk" left in the path, "Back" would meet the same refusal again; without it
            // the basket opens anew with the stored checks.
            back.removeParameter("chk");
            return selection_error(back, kSumNeedsChecks);
        }
        // Hands the replacement of the expressions to the form's target; until that runs, the
        // stored expressions stay as they are.
        target.afterSave = series_store_chosen_checks;
    }
    // The object outlives the local Series, because the constructor gave the answer it lies in to
    // the page.
    return generic_object_edit_single(series->object(), path, target, defaultValidator(), {}, "");
}

// Set as afterSave by series_edit. It loads the series again instead of reusing the object behind
// the form, so the deletes and the update work with the children and versions as they are after
// the save.
cgi::content* series_store_chosen_checks(const cgi::pagepath& path) {
    const std::vector<std::string> ids = chosen_checks(path);
    // series_edit sets this hook after refusing an empty choice, so an empty list here is a broken
    // assumption and not a user's mistake.
    if (ids.empty()) error::assertFail("There must be checks selected");
    Series series(path.getParameter("series"));
    return series.storeSum(path, ids);
}

// The id is checked before it goes into the query, and the fetched series is kept with the page
// for the delete dialog. The target is the list, the parent of this path.
cgi::content* series_delete(const cgi::pagepath& path) {
    const std::string id = path.getParameter("series");
    (void)tqlquery::idLiteral(id);
    const tqlquery::Object& series = answered(send_select(id, ".[longLabel]")).find_result(id);
    return generic_object_delete_single(series, path, EditTarget(path.prefix(1)), {}, false);
}

}  // namespace multicheck
