// Page 1.6, the alert listing of a domain: the resolver's three lists as the
// sections of one alert table in a form that posts the ticked rows to the
// acknowledge / reset / downtime page.
#include <map>
#include <memory>
#include <vector>

#include "cgi/admin/admin_pages.h"
#include "cgi/admin/alert_list.h"
#include "cgi/comquery.h"
#include "cgi/index/road.h"
#include "cgi/runtime.h"
#include "cgi/status/node_pages.h"
#include "cgi/status/status_section.h"
#include "cgi/style.h"
#include "cgi/widgets/boxes.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/image.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"

namespace admin {

namespace {

bool toggleOn(const cgi::pagepath& path, const char* name) {
    return path.getParameter(name) != "off";
}

void addLinkCell(cgi::AlertTable::Line& row, cgi::content* widget, const cgi::pagepath& target,
                 bool emptyAsNull) {
    if (widget != nullptr) {
        row.push_back(new cgi::link(target, widget));
    } else {
        row.push_back(emptyAsNull ? nullptr : new cgi::textfield("", 0));
    }
}

cgi::content* topLine(const cgi::pagepath& path) {
    auto* line = new cgi::tabular(false, "100%");
    if (path.getParameter("viewdisabletop") == "yes") {
        line->cssClass = "overviewtoplinefullscreen";
        line->setSpacing(0, 0);
        line->add(new cgi::image(cgi::images::logoSmall, "Kelvun"), 10, "127");
        cgi::pagepath back = path;
        back.removeParameter("viewdisabletop");
        line->add(new cgi::ToolTip(new cgi::MouseOverLink(back, &cgi::images::noFullscreenToggle,
                                                          "No fullscreen"),
                                   "Toggle fullscreen"),
                  3);
    } else {
        cgi::pagepath full = path;
        full.setParameter("viewdisabletop", "yes");
        line->add(new cgi::ToolTip(new cgi::MouseOverLink(full, &cgi::images::fullscreenToggle, "Fullscreen"),
                                   "Toggle fullscreen"),
                  3);
    }
    return line;
}

}  // namespace

uint32_t alertFilterFlags(const cgi::pagepath& path) {
    uint32_t flags = 0;
    if (toggleOn(path, "red")) flags |= kModeAlert;
    if (toggleOn(path, "yellow")) flags |= kModeWarning;
    if (toggleOn(path, "downtime")) flags |= kModeDowntime;
    return flags;
}

void addAlertTableHeader(cgi::AlertTable::Row& section, cgi::content* box) {
    cgi::AlertTable::Line& line = section.addLine();
    for (const char* text : {"Node/Export", "Check", "Status", "Domain"}) {
        section.addTextCell(line, text);
    }
    line.push_back(box != nullptr ? box : new cgi::textfield("", 0));
}

void addAlertTableRows(cgi::AlertTable::Row& section, const AlertList& list,
                       const cgi::pagepath& path, cgi::SelectionCheckBox* sectionBox) {
    std::string lastDomain;
    std::string lastNode;
    std::map<std::string, cgi::pagepath> domainTargets;
    cgi::pagepath checkBase("1.1.1.1", path);
    for (const AlertListEntry& e : list) {
        const bool isExport = !e.exportId.empty();
        cgi::content* nodeContent = nullptr;
        if (isExport) {
            nodeContent = e.exportWidget;
            lastNode = e.exportId;
        } else if (e.domainId == lastDomain && e.nodeId == lastNode) {
            nodeContent = nullptr;
        } else {
            nodeContent = e.nodeWidget != nullptr ? e.nodeWidget : new cgi::nbsp();
            lastNode = e.nodeId;
        }
        cgi::content* domainContent = nullptr;
        if (e.domainId != lastDomain) {
            domainContent = e.domainWidget;
            lastDomain = e.domainId;
        }
        // Rows of one domain share its page; made once, as the site map's
        // parameters are looked up for each new path.
        auto known = domainTargets.find(e.domainId);
        if (known == domainTargets.end()) {
            cgi::pagepath made("1.6", path);
            made.setParameter("domain", e.domainId);
            known = domainTargets.emplace(e.domainId, std::move(made)).first;
        }
        const cgi::pagepath& domainTarget = known->second;

        cgi::AlertTable::Line& row = section.addLine();
        if (isExport) {
            cgi::pagepath summary("1.1.12", path);
            summary.setParameter("domain", e.domainId);
            summary.setParameter("domexp", e.exportId);
            addLinkCell(row, nodeContent, summary, true);
            row.push_back(new cgi::textfield("", 0));
            if (!e.statusText.empty()) {
                row.push_back(new cgi::link(summary, new cgi::textfield(e.statusText, 0)));
            } else {
                row.push_back(new cgi::textfield("", 0));
            }
        } else {
            row.push_back(nodeContent != nullptr ? nodeContent : new cgi::textfield("", 0));
            cgi::pagepath checkPage = checkBase;
            checkPage.setParameter("domain", e.domainId);
            checkPage.setParameter("node", e.nodeId);
            checkPage.setParameter("check", e.checkId);
            addLinkCell(row, e.checkWidget, checkPage, false);
            cgi::pagepath target = domainTarget;
            if (!e.checkId.empty()) {
                target = checkPage;
            } else if (!e.nodeId.empty()) {
                target = cgi::pagepath("1.1.1", path);
                target.setParameter("domain", e.domainId);
                target.setParameter("node", e.nodeId);
            }
            if (!e.statusText.empty()) {
                auto* status = new cgi::tabular(false, "");
                status->cssClass = "nametable";
                status->setSpacing(0, 0);
                auto* line = new cgi::tabline();
                line->add(new cgi::link(target, new cgi::image(cgi::images::gotoGraph, "Goto Graph")),
                          6);
                line->add(new cgi::link(target, new cgi::textfield(e.statusText, 0)), 6);
                status->addLine(line);
                row.push_back(status);
            } else {
                row.push_back(new cgi::textfield("", 0));
            }
        }
        row.push_back(domainContent != nullptr ? new cgi::link(domainTarget, domainContent)
                                               : nullptr);
        if (isExport) {
            row.push_back(new cgi::textfield("", 0));
        } else {
            const std::string& value =
                !e.checkId.empty() ? e.checkId : (!e.nodeId.empty() ? e.nodeId : e.domainId);
            auto* box = new cgi::GenericCheckBox("ids", value);
            sectionBox->addMember(box, true);
            row.push_back(box);
        }
    }
}

cgi::content* AlertListResolver::render(const cgi::pagepath& path, int index) {
    if (path.depth() > index) {
        cgi::status::StatusPages& pages = cgi::status::statusPages();
        switch (path.element(index)) {
            // Show Graphs of the selection action page goes on to the
            // history of the ticked checks below the list.
            case 1:
                return pages.checkHistory(path);
            case 2:
                return pages.ackResetDowntime(path, index + 1);
            case 20:
                return pages.checkActions(path, index + 1, true);
            default:
                cgi::interface_error();
        }
    }
    int on = 0;
    for (const char* toggle : {"green", "yellow", "red", "downtime", "dependent"}) {
        on += toggleOn(path, toggle) ? 1 : 0;
    }
    if (on == 0) {
        return new cgi::textfield(
            "All types of node states has been filtered. Change filter settings in the left pane "
            "to get something on this page.",
            0);
    }
    resolve();
    const bool none =
        !toggleOn(path, "red") && !toggleOn(path, "yellow") && !toggleOn(path, "downtime");
    auto* table = new cgi::AlertTable(none);
    auto* selectAll = new cgi::SelectionCheckBox("", "");

    struct Section {
        const AlertList* list;
        const char* title;
        const char* id;
    };
    const Section sections[] = {{&alerts_, "Alert", "alert"},
                                {&warnings_, "Warning", "warn"},
                                {&downtime_, "Alerts/Warnings in Downtime", "downtime"}};
    std::size_t next = 0;
    for (const Section& s : sections) {
        const bool shown =
            s.list->size() >= 2 || (s.list->size() == 1 && !s.list->front().statusText.empty());
        if (!shown) continue;
        cgi::AlertTable::Row& section = table->row(next++);
        section.setState(new cgi::textfield(s.title, 0));
        section.setTitle(new cgi::textfield("", 0));
        section.id = s.id;
        auto* box = new cgi::SelectionCheckBox("", "");
        selectAll->addMember(box, true);
        addAlertTableHeader(section, box);
        addAlertTableRows(section, *s.list, path, box);
    }
    if (cgi::MultiSelectionActionBox* actions = cgi::status::selection_action_box(selectAll, true)) {
        table->setActions(actions, selectAll);
    }

    auto* out = new cgi::joined();
    const bool full = path.getParameter("viewdisabletop") == "yes";
    if (!cgi::style().pda()) {
        out->add(topLine(path));
        if (full) out->add(new cgi::nbsp());
    }
    out->add(new cgi::GenericForm(table, path.child(2)));
    return out;
}

const NodeClassHierarchy& root_nodeclass_hierarchy() {
    comquery::Session& session = *cgi::requestSession();
    OwnedSelect classes = send_select(
        session.rootId(), "Domain* > NodeClass[longLabel, inheritsFrom, autoPromote, hasIcon]");
    await_select(*classes);
    tqlquery::Select& kept = keep_for_page(std::move(classes));
    static std::vector<std::unique_ptr<NodeClassHierarchy>> hierarchies;
    hierarchies.push_back(std::make_unique<NodeClassHierarchy>());
    NodeClassHierarchy& hierarchy = *hierarchies.back();
    if (tqlquery::Object* root = kept.find_result_opt(session.rootId())) {
        extract_nodeclass_hierarchy_root(hierarchy, *root);
    }
    return hierarchy;
}

cgi::content* alert_list_page(const cgi::pagepath& path) {
    const NodeClassHierarchy& hierarchy = root_nodeclass_hierarchy();
    comquery::Session& session = *cgi::requestSession();
    const std::string domain =
        path.hasParameter("domain") && !path.getParameter("domain").empty()
            ? path.getParameter("domain")
            : session.domainId();
    AlertListResolver resolver(path, alertFilterFlags(path), domain, hierarchy);
    return resolver.render(path, 2);
}

}  // namespace admin
