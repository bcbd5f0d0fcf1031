#include "cgi/views/box_view_display.h"

#include <string>
#include <vector>

#include "cgi/admin/check_actions.h"
#include "cgi/comquery.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_parser.h"
#include "cgi/request.h"
#include "cgi/runtime.h"
#include "cgi/status/action_pages.h"
#include "cgi/status/history.h"
#include "cgi/status/node_pages.h"
#include "cgi/status/status_section.h"
#include "cgi/style.h"
#include "cgi/view_lookups.h"
#include "cgi/views/box_titles.h"
#include "cgi/views/status_boxes.h"
#include "cgi/views/view_alert_list.h"
#include "cgi/views/view_box.h"
#include "cgi/widgets/boxes.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/image.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/logo.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/state_filter.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "common/form_text.h"
#include "common/periods.h"
#include "common/text_parse.h"
#include "common/time_text.h"
#include "common/time_zone.h"

namespace cgi::views {

namespace {

constexpr int32_t kSmallText = 9;
constexpr int32_t kLeft = 2;
constexpr int32_t kRight = 3;
constexpr int32_t kLeftTop = 10;
constexpr int32_t kRightTop = 11;
constexpr int32_t kCenter = 1;
constexpr uint32_t kReadOnly = 4;
constexpr int32_t kOkButton = 1;
constexpr int32_t kCancelButton = 5;
constexpr uint32_t kAlertStrategyType = 0x1000c;
constexpr uint32_t kScoreKeeper = 1;
// The states the display's filter offers: all but reports.
constexpr int32_t kViewStates = 247;
// The period chooser offers the rows with a single graph.
constexpr int32_t kChooserRows = 7;

constexpr const char* kViewQuery =
    ".$[noOfCols, defaultAsAlertList] > ViewEntry[entry, label, position, viewType, "
    "nodeClasses, condensed, showGraph, showXAxis, showYAxis, showTopDetails]";
constexpr const char* kSelectionQuery =
    ".$[treeLabel, longLabel, alertStrategy, acknowledgeAlerts, lastAcknowledge] > Node* > "
    "CheckGroup* > (Check { acknowledgeAlerts = true } | CheckAccumulation { "
    "acknowledgeAlerts = true })";

void addMenuItem(content* widget) {
    if (theLogo != nullptr) theLogo->addMenuItem(widget, false);
}

content* helpText(const std::string& page, const std::string& text) {
    pagepath help("1.99", pagepath());
    help.setParameter("cn", "ViewSideBar");
    help.setParameter("pn", page);
    return new HelpLink(help, new textfield(text, kSmallText));
}

content* viewAsBox(const pagepath& path, bool alertList) {
    auto* table = new tabular(false, "100%");
    table->newLine();
    table->add(viewModeLink(path, "view_mode", "alertlist", "Alert list", alertList));
    table->add(helpText("alertList", "Alert list"));
    table->newLine();
    table->add(viewModeLink(path, "view_mode", "normal", "Boxes", !alertList));
    table->add(new textfield("Boxes", kSmallText));
    return leftBox(new textfield("View as", 0), table);
}

bool flagSet(const tqlquery::Object& object, const char* name) {
    return object.has(name) && object.get_bool_opt(name, false);
}

bool buttonPressed(const std::string& name) {
    return hasFormValue(name) || hasFormValue(name + ".x") || hasFormValue(name + ".y");
}

int32_t periodRow(const pagepath& path) {
    int32_t row = 0;
    if (hasFormValue("PERIOD")) {
        row = parseInt(getFormValue("PERIOD"));
    } else if (path.hasParameter("period")) {
        row = parseInt(path.getParameter("period"));
    }
    return (row < 0 || row >= cgi::status::kGraphPeriodRows) ? 0 : row;
}

std::string periodName(int32_t row) {
    return period2str(cgi::status::graphPeriodTable()[static_cast<size_t>(row)][0]);
}

// The selection of one ticked box: class, object id, version, entry id.
struct Selected {
    std::string value;
    std::string id;
    std::string version;
    std::string entryId;
};

std::vector<Selected> postedSelection() {
    std::vector<Selected> selected;
    for (const std::string& value : getFormValues("sel")) {
        std::vector<std::string> tokens;
        size_t from = 0;
        for (size_t at = value.find(',');; at = value.find(',', from)) {
            tokens.push_back(value.substr(from, at == std::string::npos ? at : at - from));
            if (at == std::string::npos) break;
            from = at + 1;
        }
        if (tokens.size() != 4) {
            throw error::EFatal("Not four tokens in selection: \"" + value + "\"");
        }
        (void)tqlquery::idLiteral(tokens[1]);
        // A version is dotted digits, as an id is.
        if (tokens[2].empty() || tokens[2].find_first_not_of("0123456789.") != std::string::npos) {
            throw error::EParseError("Malformed object version: \"" + tokens[2] + "\"");
        }
        (void)tqlquery::idLiteral(tokens[3]);
        selected.push_back({value, tokens[1], tokens[2], tokens[3]});
    }
    return selected;
}

// The name of a selected box: its title, or the object's label when the
// box was removed since the page was shown.
content* selectionName(const Selected& selection, const tqlquery::Object& view,
                       const tqlquery::Object& tree) {
    std::vector<const tqlquery::Object*> ancestors;
    if (const tqlquery::Object* entry = findObjectWithPath(view, selection.entryId, ancestors)) {
        return viewBoxTitle(*entry, tree);
    }
    return new textfield(objectLabel(selection.id, tree, requestSession()->rootId()), 0);
}

content* acknowledgeConfirmation(const pagepath& path, const std::vector<Selected>& selection,
                                 const tqlquery::Select& answer, const tqlquery::Object& view,
                                 const tqlquery::Object& tree) {
    auto* box = new messagebox("Acknowledge alert", messagebox::warning);
    box->add(new textfield("Are you sure that you want to acknowledge " +
                               std::to_string(selection.size()) + " alerts?",
                           0));
    auto* table = new tabular(false, "");
    table->addLine((new tabheader())
                       ->add(new textfield("Name", 0))
                       ->add(new textfield("Last acknowledged", 0))
                       ->add(new textfield("at", 0)));
    auto* hidden = new joined();
    const int64_t now = requestTime();
    for (const Selected& s : selection) {
        const tqlquery::Object& object = answer.find_result(s.id);
        const std::string& cls = object.className();
        table->newLine();
        content* name = selectionName(s, view, tree);
        if (cls == "Node" || cls == "Domain") {
            name = (new joined())->add(name)->add(new textfield(" (recursive)", 0));
        }
        table->add(name);
        const bool check = cls == "Check" || cls == "CheckAccumulation";
        const bool hasLast = object.has("lastAcknowledge") && !object.is_null("lastAcknowledge");
        if (check && (!hasLast || !flagSet(object, "acknowledgeAlerts"))) {
            table->add(new textfield("Acknowledge not enabled", 0));
            table->add(new textfield("", 0));
            continue;
        }
        if (cls != "Domain") hidden->add(new GenericHidden("ids", s.id + "," + s.version));
        std::vector<const tqlquery::Object*> checks;
        for (const auto& child : object.children()) {
            cgi::status::collect_objects_of_class(checks, child.get(), "Check");
            cgi::status::collect_objects_of_class(checks, child.get(), "CheckAccumulation");
        }
        for (const tqlquery::Object* c : checks) {
            hidden->add(new GenericHidden("ids", c->id() + "," + c->version()));
        }
        if (cls != "Domain" && hasLast) {
            const int64_t last = object.get_time("lastAcknowledge");
            table->add(new textfield(timeAgo(now - last), 0));
            table->add(new textfield(time2str(last, displayZone()), 0));
        } else {
            table->add(new textfield("Never", 0));
            table->add(new textfield("", 0));
        }
    }
    box->add(table);
    box->add(hidden);
    box->setPrimaryButton(path.child(1), kOkButton);
    box->setSecondaryButton(path.prefix(1), kCancelButton);
    return box;
}

content* resetConfirmation(const pagepath& path, const std::vector<Selected>& selection,
                           const tqlquery::Select& answer, const tqlquery::Object& view,
                           const tqlquery::Object& tree) {
    auto* box = new messagebox("Reset scores", messagebox::warning);
    box->add(new textfield("Are you sure that you want to reset " +
                               std::to_string(selection.size()) + " ScoreKeeper scores?",
                           0));
    auto* table = new tabular(false, "");
    table->addLine((new tabheader())->add(new textfield("Name", 0))->add(new textfield("", 0)));
    auto* hidden = new joined();
    for (const Selected& s : selection) {
        const tqlquery::Object& object = answer.find_result(s.id);
        table->newLine();
        table->add(selectionName(s, view, tree));
        if (object.className() == "Domain") {
            table->add(new textfield("Not possible for entire domains", 0));
        } else if (object.has("alertStrategy") && !object.is_null("alertStrategy") &&
                   object.get_enum("alertStrategy", kAlertStrategyType) == kScoreKeeper) {
            hidden->add(new GenericHidden("ids", s.id + "," + s.version));
            table->add(new textfield("", 0));
        } else {
            table->add(new textfield("ScoreKeeper not enabled", 0));
        }
    }
    box->add(table);
    box->add(hidden);
    box->setPrimaryButton(path.child(2), kOkButton);
    box->setSecondaryButton(path.prefix(1), kCancelButton);
    return box;
}

content* selectionActions(const pagepath& path, const tqlquery::Object& view,
                          const tqlquery::Object& tree) {
    thePage.setRefresh(-1, "");
    const std::vector<Selected> selection = postedSelection();
    std::vector<std::string> ids;
    for (const Selected& s : selection) ids.push_back(s.id);
    tqlquery::Select& answer = keep_for_page(send_select(ids, kSelectionQuery));
    await_select(answer);
    if (buttonPressed("ack_sel"))
        return acknowledgeConfirmation(path, selection, answer, view, tree);
    if (buttonPressed("reset_sel")) return resetConfirmation(path, selection, answer, view, tree);
    if (buttonPressed("down_sel")) {
        pagepath downtime = path.child(3);
        downtime.setParameter("ids", join_escaped_list(ids, ' '));
        throw NewPage(downtime);
    }
    throw error::EFatal("No button pressed");
}

std::string statusQuery(const std::string& domainId, const tqlquery::Object& view) {
    std::string ids = tqlquery::idLiteral(domainId);
    for (const auto& entry : view.children()) {
        if (entry->className() != "ViewEntry" || entry->is_null("entry")) continue;
        ids += "," + tqlquery::idLiteral(entry->get_object("entry"));
    }
    return ".*[name, treeLabel, longLabel] > .$[treeLabel, longLabel, infoUrl, comment, name, "
           "label]{ id in {" +
           ids + "} } > (StatusInfo! | ScoreInfo! | CheckSummary! | ActionConnection)";
}

}  // namespace

content* boxViewDisplay(pagepath path) {
    const std::string viewId = path.getParameter("view");
    (void)tqlquery::idLiteral(viewId);
    tqlquery::Select& viewSelect = keep_for_page(send_select(viewId, kViewQuery));
    await_select(viewSelect);
    tqlquery::Object& view = viewSelect.find_result(viewId);

    // 1.3.4.2 is posted by the alert list's form only; the mode parameter
    // is no kept parameter and does not come along.
    const bool alertListPage = path.depth() >= 4 && path.element(3) == 2;
    const bool alertList = alertListPage || (path.hasParameter("view_mode")
                                                 ? path.getParameter("view_mode") == "alertlist"
                                                 : flagSet(view, "defaultAsAlertList"));
    addMenuItem(viewAsBox(path, alertList));
    if (alertList) return view_alert_list(path);

    auto* page = new joined();
    auto* master = new SelectionCheckBox("", "");
    const bool pda = style().pda();
    auto* filter = new RygChooser(path, kViewStates);
    auto* collapseRow = new tabular(false, "");
    collapseRow->setSpacing(0, 0);
    collapseRow->newLine();
    collapseRow->add(cgi::status::option_toggle(path, "collapse"));
    collapseRow->add(helpText("collapse", "Collapse view"));
    filter->add(collapseRow);
    addMenuItem(filter);
    const bool collapse = path.getParameter("collapse") == "yes";

    const std::string domainId = requestSession()->domainId();
    tqlquery::Select& statusSelect =
        keep_for_page(send_select(domainId, statusQuery(domainId, view)));
    await_select(statusSelect);
    const tqlquery::Object& tree = statusSelect.find_result(domainId);
    bool graphs = false;
    for (const auto& entry : view.children()) graphs = graphs || flagSet(*entry, "showGraph");

    if (path.depth() >= 4) {
        const uint32_t action = path.element(3);
        if (action == 20) return admin::check_actions_page(path, 4, true);
        if (action != 1) interface_error();
        if (path.depth() >= 5) {
            const uint32_t step = path.element(4);
            if (step < 1 || step > 3) interface_error();
            return cgi::status::ack_reset_downtime_page(path, 4);
        }
        return selectionActions(path, view, tree);
    }

    const tqlquery::Object* profile = current_user_profile();
    const struct {
        const char* parameter;
        const char* property;
    } defaults[] = {{"show_minmax", "graphShowMinMax"},
                    {"show_pktloss", "graphShowNoResponse"},
                    {"autoscale", "graphAutoScale"},
                    {"tableuptime", "graphTabularUptime"},
                    {"tableenum", "graphTabularEnum"}};
    for (const auto& d : defaults) {
        if (path.getParameter(d.parameter).empty() && profile != nullptr &&
            flagSet(*profile, d.property)) {
            path.setParameter(d.parameter, "yes");
        }
    }
    const int32_t row = periodRow(path);
    const int64_t end = requestTime();
    const int64_t start =
        end - period2time(cgi::status::graphPeriodTable()[static_cast<size_t>(row)][0]);

    const bool full = path.getParameter("viewdisabletop") == "yes";
    auto* top = new tabular(false, "100%");
    top->newLine();
    if (full) {
        top->cssClass = "overviewtoplinefullscreen";
        top->add(new image(images::logoSmall, "Kelvun"), kLeftTop, "127");
    }
    page->add(top);
    if (graphs) {
        path.setParameter("period", std::to_string(row));
        popdialog::Options options;
        for (int32_t r = 0; r < kChooserRows; ++r)
            options.emplace_back(periodName(r), std::to_string(r));
        auto* chooser = new popdialog("PERIOD", pda ? "" : "Period", options, periodName(row));
        chooser->setTarget(path);
        if (!pda && full) top->add(cgi::status::graph_options_box(path, true, false), kLeft);
        top->add(new align(chooser, 0), kLeft);
        if (pda) {
            page->add(new align(cgi::status::graph_options_box(path, true, true), 2));
        } else if (!full) {
            addMenuItem(cgi::status::graph_options_box(path, true, true));
        }
    }
    if (!pda) {
        pagepath toggle = path;
        content* button = nullptr;
        if (full) {
            toggle.removeParameter("viewdisabletop");
            button = new MouseOverLink(toggle, &images::fullscreenOff, "No fullscreen");
        } else {
            toggle.setParameter("viewdisabletop", "yes");
            button = new MouseOverLink(toggle, &images::fullscreenOn, "Fullscreen");
        }
        top->add(new ToolTip(button, std::string("Toggle fullscreen")), full ? kRight : kRightTop);
    }
    if (graphs && !full) {
        const TimeZone& zone = displayZone();
        top->addLine(
            (new fullline(new textfield("Graphs on this page will display the interval from " +
                                            date2str(start, 0, zone) + " to " +
                                            date2str(end, 0, zone) + " (" + periodName(row) + ")",
                                        0),
                          false))
                ->setAlignment(kLeft));
    }

    int32_t columns = 1;
    if (!pda && view.has("noOfCols") && !view.is_null("noOfCols")) {
        columns = std::max<int32_t>(1, static_cast<int32_t>(view.get_unsigned("noOfCols")));
    }
    ViewBoxGrid grid(columns, collapse);
    view.sort_children({"position", true});
    int32_t cell = 0;
    for (const auto& entry : view.children()) {
        if (entry->className() != "ViewEntry") continue;
        int32_t target = cell;
        if (!pda && !entry->is_null("position"))
            target = std::max(cell, entry->get_int("position"));
        for (; cell < target; ++cell) grid.add(nullptr);
        content* box = nullptr;
        if (!entry->is_null("entry")) {
            if (const tqlquery::Object* object = findObjectById(tree, entry->get_object("entry"))) {
                box = makeEntryBox(pagepath(path), *entry, *object, tree, master, start, end);
            }
        }
        grid.add(box);
        cell = target + 1;
    }
    tabular* table = boxGridTable(grid, RygChooser::enabledStates(path, 255) != 255);
    auto* inner = new joined();
    inner->add(table);

    if (!full) {
        auto* toolbar = new tabular(false, "100%");
        auto* edit = new tabular(false, "");
        edit->newLine();
        if ((viewSelect.find_result(viewId).flags() & kReadOnly) == 0) {
            edit->add((new MouseOverLink(pagepath("1.3.2", path), &images::editView, "Edit view"))
                          ->setPdaTextLink());
        }
        toolbar->newLine();
        toolbar->add(edit, kLeft, "100%");
        toolbar->add(new textfield("Select all:", 0));
        toolbar->add(master);
        if (pda) toolbar->newLine();
        if (content* actions = cgi::status::selection_action_box(master, false)) {
            toolbar->add(actions, 0, "0%", "selection");
        }
        table->addLine(new fullline(toolbar, false));
    }
    thePage.setRefreshTarget(path);
    page->add(new GenericForm(inner, path.child(1)));
    return page;
}

}  // namespace cgi::views
