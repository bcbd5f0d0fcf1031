// The MultiCheck frame with its two tabs, the edit tab, the creation and
// deletion of a node's MultiCheck and the check pickers of the series
// pages.
#include "cgi/nodeclass/multicheck/multicheck_pages.h"

#include <list>
#include <string>

#include "cgi/checks/inherited_notes.h"
#include "cgi/comquery.h"
#include "cgi/editor/delete_page.h"
#include "cgi/editor/edit_page.h"
#include "cgi/index/main_view.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/multicheck/nodeclass_names.h"
#include "cgi/nodeclass/result_helpers.h"
#include "cgi/query_parser.h"
#include "cgi/query_requests.h"
#include "cgi/runtime.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"

namespace multicheck {

namespace {

tqlquery::Select& answered(OwnedSelect select) {
    await_select(*select);
    return keep_for_page(std::move(select));
}

std::string idParameter(const cgi::pagepath& path, const std::string& name) {
    std::string id = path.getParameter(name);
    (void)tqlquery::idLiteral(id);
    return id;
}

}  // namespace

bool multicheck_editable(const tqlquery::Object& multiCheck) {
    return !(multiCheck.className() == "MultiCheck" && multiCheck.has("hasInherits") &&
             !multiCheck.is_null("hasInherits") && multiCheck.get_bool("hasInherits"));
}

cgi::TabbedBar* multicheck_tabs(const cgi::pagepath& path, bool editable) {
    auto* bar = new cgi::TabbedBar(1);
    bar->setSelected(-1);
    cgi::pagepath base = path;
    while (base.depth() > 5) base = base.prefix(1);
    const cgi::pagepath edit = base.child(1);
    const cgi::pagepath series = base.child(2);
    if (editable) {
        bar->addTab(cgi::images::editCheckTab, "Edit MultiCheck", edit, 1, edit);
    } else {
        bar->addTab(cgi::images::editCheckTab, "Edit MultiCheck");
    }
    bar->addTab(cgi::images::seriesTab, "Series", series, 2, series);
    bar->setSelected(path.depth() < 6 ? 2 : static_cast<int32_t>(path.element(5)));
    return bar;
}

cgi::content* multicheck_page(const cgi::pagepath& path, const std::string& domainId,
                              const tqlquery::Object* display, const tqlquery::Object& multiCheck,
                              const BasketConfigure& configure) {
    const bool editable = multicheck_editable(multiCheck);
    cgi::content* content = nullptr;
    if (path.depth() < 6) {
        content = series_list(path.child(2), multiCheck, editable, configure);
    } else if (path.element(5) == 1) {
        content = multicheck_edit(path, multiCheck);
    } else if (path.element(5) == 2) {
        content = series_list(path, multiCheck, editable, configure);
    } else {
        cgi::interface_error();
    }
    auto* body = new cgi::joined;
    if (display != nullptr) {
        const std::string domain = domainId.empty() ? cgi::requestSession()->domainId() : domainId;
        if (cgi::content* note = inherited_check_notes(path, domain, *display, multiCheck)) {
            body->add(note);
        }
    }
    body->add(content);

    auto* table = new cgi::tabular(false, "");
    table->cssClass = "genericconfig";
    table->setSpacing(0, 0);
    table->addLine(
        (new cgi::fullline(new cgi::textfield("MultiCheck: " + multiCheck.get_text("treeLabel")),
                           true))
            ->setAlignment(2));
    auto* line = new cgi::tabline();
    line->add(new cgi::TabbedView(multicheck_tabs(path, editable), body, "100%"), 1, 0, 0, "100%",
              "");
    table->addLine(line);
    return table;
}

cgi::content* multicheck_node_page(const cgi::pagepath& path) {
    const std::string domain = path.getParameter("domain");
    if (!domain.empty()) (void)tqlquery::idLiteral(domain);
    const std::string check = idParameter(path, "check");
    OwnedSelect full = send_select(check, ".[treeLabel, hasInherits, inherits, anyOverridden]");
    OwnedSelect label = send_select(check, ".[treeLabel]");
    const tqlquery::Object& multiCheck = answered(std::move(full)).find_only_result();
    const tqlquery::Object& display = answered(std::move(label)).find_only_result();
    return multicheck_page(path, domain, &display, multiCheck, multicheck_node_basket);
}

cgi::content* nodeclass_multicheck_page(const cgi::pagepath& path,
                                        const tqlquery::Object& multiCheck,
                                        const nodeclass_basket_info_t& info) {
    return multicheck_page(path, "", nullptr, multiCheck,
                           [&info](BasketPicker& picker, const cgi::pagepath& page) {
                               multicheck_nodeclass_basket(info, picker, page);
                           });
}

cgi::content* multicheck_edit(const cgi::pagepath& path, const tqlquery::Object& multiCheck) {
    const tqlquery::Object& object =
        answered(send_select(multiCheck.id(), ".!")).find_result(multiCheck.id());
    return generic_object_edit_single(object, path, EditTarget(path.prefix(2)), defaultValidator(),
                                      {}, "");
}

cgi::content* multicheck_create(const cgi::pagepath& path) {
    const std::string group = idParameter(path, "chkgrp");
    const tqlquery::Object& holder =
        answered(send_select(group, ". > MultiCheck#!")).find_result(group);
    if (holder.children().size() != 1) {
        throw error::EFatal("Got " + std::to_string(holder.children().size()) +
                            " MultiCheck templates for group " + group);
    }
    EditTarget target(cgi::pagepath("1.2.2.4", path));
    target.setSuccessPage(cgi::pagepath("1.2.2.4.12", path), "check");
    return generic_object_edit_single(*holder.children().front(), path, target, defaultValidator(),
                                      {}, "");
}

cgi::content* multicheck_delete(const cgi::pagepath& path) {
    const std::string check = idParameter(path, "check");
    const tqlquery::Object& object =
        answered(send_select(check, ".[longLabel]")).find_result(check);
    EditTarget target(cgi::pagepath("1.2.2.4", path));
    return generic_object_delete_single(object, path, target, {}, false);
}

BasketPicker::BasketPicker() = default;
BasketPicker::~BasketPicker() = default;

void multicheck_node_basket(BasketPicker& picker, const cgi::pagepath& path) {
    basket_conf_t& conf = picker.conf;
    const bool single = path.getParameter("mctype") == "single";
    conf.root = idParameter(path, "node");
    conf.selectable_classes = {"Check", "CheckAccumulation"};
    conf.selectable_filter = single ? "{ active = true & supportsMultiCheck = true }"
                                    : "{ active = true & isContinuous = true }";
    conf.browsing_classes = {"Node", "CheckGroup", "Check"};
    conf.initial_selection = path.getParameter("chkgrp");
    if (!conf.initial_selection.empty()) (void)tqlquery::idLiteral(conf.initial_selection);
    conf.result_parameter = "chk";
    conf.single_choice = false;
}

void multicheck_nodeclass_basket(const nodeclass_basket_info_t& info, BasketPicker& picker,
                                 const cgi::pagepath& path) {
    basket_conf_t& conf = picker.conf;
    const bool single = path.getParameter("mctype") == "single";
    conf.root = info.nodeConfig->id();
    conf.root_caption = "NodeClass";
    conf.selectable_classes = {"NodeClassCheckConfig", "NodeClassCheckAccumulationConfig"};
    conf.selectable_filter = single ? "{ active = true & forAll = false }" : "{ active = true }";
    conf.browsing_classes = {"NodeClassNodeConfig", "NodeClassCheckGroupConfig",
                             "NodeClassCheckConfig"};
    if (single) {
        // A single series takes checks of groups that are not for all
        // entries, or of the groups on the way to the template.
        conf.browse_conditions.emplace("NodeClassCheckGroupConfig", "{ forAll = false }");
        tqlquery::Select& way = answered(
            send_select(info.nodeConfig->id(),
                        ".* > . { id = " + tql_quote_literal(info.multiCheck->id()) + " }"));
        std::list<std::string> groups;
        if (const tqlquery::Object* top = way.find_result_opt(info.nodeConfig->id())) {
            collect_ids_of_class(groups, top, "NodeClassCheckGroupConfig");
        }
        conf.browse_conditions.emplace("NodeClassCheckGroupConfig",
                                       "{ id in " + tqlSetLiteral(groups, false) + "}");
    }
    conf.result_parameter = "chk";
    conf.single_choice = false;
    picker.names =
        std::make_unique<NodeClassBasketNames>(*info.nodeClass, *info.hierarchy, !single);
    conf.tree_names = picker.names.get();
    conf.selected_names = picker.names.get();
}

void install_multicheck_pages() {
    cgi::setPageEntry("1.2.2.4.11", [](const cgi::pagepath& p) { return multicheck_create(p); });
    cgi::setPageEntry("1.2.2.4.12", [](const cgi::pagepath& p) { return multicheck_node_page(p); });
    cgi::setPageEntry("1.2.2.4.13", [](const cgi::pagepath& p) { return multicheck_delete(p); });
}

}  // namespace multicheck
