// The domain pages below 1.2.1: the domain frame with its three tabs, and
// adding, editing and deleting a domain through the generic editor.
#include "cgi/comquery.h"
#include "cgi/config/config_pages.h"
#include "cgi/config/object_ids.h"
#include "cgi/editor/delete_page.h"
#include "cgi/editor/edit_page.h"
#include "cgi/index/main_view.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_parser.h"
#include "cgi/query_requests.h"
#include "cgi/runtime.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"

namespace config {

namespace {

tqlquery::Select& answered(OwnedSelect select) {
    await_select(*select);
    return keep_for_page(std::move(select));
}

cgi::content* framed(const std::string& title, const cgi::pagepath& path, cgi::content* page) {
    auto* frame = new cgi::tabular(false, "");
    frame->cssClass = "genericconfig";
    frame->setSpacing(0, 0);
    frame->addLine(new cgi::fullline(new cgi::align(new cgi::textfield(title), 2), true));
    frame->newLine();
    frame->add(new cgi::TabbedView(domain_tab_bar(path), page, "100%"), 0, "", "");
    return frame;
}

}  // namespace

DomainRoute domain_route(const cgi::pagepath& path) {
    if (path.depth() <= 3) return {DomainPage::quickLinks, true};
    switch (path.element(3)) {
        case 1:
            return {DomainPage::create, false};
        case 2:
            return {DomainPage::edit, true};
        case 3:
            return {DomainPage::remove, false};
        case 4:
            return {DomainPage::quickLinks, !(path.depth() > 4 && path.element(4) == 3)};
        case 5:
            return {DomainPage::reportTexts, true};
        default:
            return {DomainPage::interfaceError, false};
    }
}

cgi::content* parse_domain_config(const cgi::pagepath& path) {
    if (path.depth() <= 2) {
        cgi::consistency_error("parse_domain_config called with mypath.depth <= 2");
    }
    std::string title;
    const std::string configured = page_id(path, "cfgdomain");
    if (!configured.empty()) {
        title = "Domain: " + answered(send_select(configured, ".[longLabel]"))
                                 .find_result(configured)
                                 .get_text("longLabel");
    }
    const DomainRoute route = domain_route(path);
    // The quick links and report texts of a domain above the login's own are
    // the domain's settings, which this login may not change.
    if ((route.page == DomainPage::quickLinks || route.page == DomainPage::reportTexts) &&
        !cgi::changeable(domain_or_session(path, "cfgdomain")))
        cgi::not_found_error();
    cgi::content* page = nullptr;
    switch (route.page) {
        case DomainPage::interfaceError:
            cgi::interface_error();
        case DomainPage::quickLinks:
            page = quick_link_list(path);
            break;
        case DomainPage::create:
            page = domain_create(path);
            break;
        case DomainPage::edit:
            page = domain_edit(path, false);
            break;
        case DomainPage::remove:
            page = domain_edit(path, true);
            break;
        case DomainPage::reportTexts:
            page = cgi::runPageEntry("1.2.1.5", path);
            break;
    }
    page = new cgi::WidthConstraint(page, "4");
    return route.framed ? framed(title, path, page) : page;
}

cgi::TabbedBar* domain_tab_bar(const cgi::pagepath& path) {
    auto* bar = new cgi::TabbedBar(1);
    bar->setSelected(-1);
    const cgi::pagepath edit("1.2.1.2", path);
    const cgi::pagepath links("1.2.1.4", path);
    const cgi::pagepath reports("1.2.1.5", path);
    bar->addTab(cgi::images::editDomainTab, "Edit Domain", edit, 0, edit);
    bar->addTab(cgi::images::quickLinksTab, "Quick links", links, 1, links);
    bar->addTab(cgi::images::reportsTab, "Reports", reports, 2, reports);
    // The bare 1.2.1 shows the quick links, so their tab is the one lit.
    if (path.depth() == 3) {
        bar->setSelected(1);
    } else if (path.element(3) == 2) {
        bar->setSelected(0);
    } else if (path.element(3) == 4) {
        bar->setSelected(1);
    } else if (path.element(3) == 5) {
        bar->setSelected(2);
    }
    return bar;
}

cgi::content* domain_create(const cgi::pagepath& path) {
    const std::string parent = domain_or_session(path, "domain");
    if (!cgi::changeable(parent)) cgi::not_found_error();
    const tqlquery::Object& holder =
        answered(send_select(parent, ". > Domain#!")).find_result(parent);
    if (holder.children().size() != 1) {
        cgi::consistency_error("Wrong number of childrento domain object in domain_create");
    }
    EditTarget target(cgi::pagepath("1.2", path));
    target.setDomainArg("domain");
    return generic_object_edit_single(*holder.children().front(), path, target, defaultValidator(),
                                      {}, "");
}

cgi::content* domain_edit(const cgi::pagepath& path, bool remove) {
    const std::string domain = page_id(path, "cfgdomain");
    if (!cgi::changeable(domain)) cgi::not_found_error();
    const tqlquery::Object& object = answered(send_select(domain, ".!")).find_result(domain);
    EditTarget target(cgi::pagepath(remove ? "1.2" : "1.2.1.4", path));
    target.setDomainArg("domain");
    if (remove) return generic_object_delete_single(object, path, target, {}, false);
    return generic_object_edit_single(object, path, target, defaultValidator(), {}, "");
}

}  // namespace config
