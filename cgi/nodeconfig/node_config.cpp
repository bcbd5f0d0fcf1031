/*
 * Routes the node pages by their page path and builds the framed node page with its check list.
 * node_config picks a page by the fourth path element, and node_page puts tabs around the ones
 * that are not shown alone, passing the check root and group kind found by the tab bar on to
 * node_check_list. That method chooses between a flat list of active checks and a tree, loads the
 * matching query and falls back to a wider one when a linked object is gone. The parameters it
 * settles on are written into its copy of the page before the links are made from it.
 */
#include "cgi/nodeconfig/node_config.h"

#include <set>

#include "cgi/checks/agent_action.h"
#include "cgi/checks/check_add_delete.h"
#include "cgi/checks/check_edit.h"
#include "cgi/checks/check_list.h"
#include "cgi/checks/check_tree.h"
#include "cgi/comquery.h"
#include "cgi/index/main_view.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/class_checks.h"
#include "cgi/nodeclass/equivalence.h"
#include "cgi/nodeconfig/node_copy.h"
#include "cgi/nodeconfig/node_pages.h"
#include "cgi/nodeconfig/node_tab_bar.h"
#include "cgi/nodeconfig/page_support.h"
#include "cgi/nodeconfig/selection_action.h"
#include "cgi/query_parser.h"
#include "cgi/runtime.h"
#include "cgi/style.h"
#include "cgi/widgets/boxes.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/option_tree.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"

namespace nodeconfig {

namespace {

constexpr int32_t kLeft = 2;
constexpr int32_t kRight = 3;
constexpr int32_t kCentre = 1;

// The overriding log-check rules and plan events below a check or an
// accumulation: what a node changed of what its class gave it.
const std::string& overridingRules() {
    // The same text discard_selector gives for an empty mark. Keep the two alike, otherwise the
    // list shows other overrides than discarding undoes.
    static const std::string text =
        std::string(" LogCheckRule") + "{hasInherits = false} | LogCheckRuleComment" +
        "{hasInherits = false} | Plan > .* > (Event" +
        "{anyOverridden = true}                | Event" +
        "{hasInherits = false}                | ExpectedEvent" + "{anyOverridden = true})";
    return text;
}

// Shared by listQuery and groupBody, so that the flat list and the tree ask for the same
// properties of a check.
const char* const kCheckProperties =
    "[treeLabel, longLabel, active, frequency, snmpType, stateAction1, checkType, fire, "
    "remoteType, mibObject, inherits, anyOverridden, dependsOn]";
const char* const kAccumulationProperties = "[treeLabel, inherits, anyOverridden, dependsOn]";
const char* const kMultiCheckProperties =
    "[treeLabel, longLabel, active, siblingName, inherits, anyOverridden, dependsOn]";

// An id in a query text; the empty id (a node page that found no check
// group) stays an empty literal, which matches nothing.
std::string literal(const std::string& id) {
    return id.empty() ? std::string("\"\"") : tqlquery::idLiteral(id);
}

// The flat view: active checks in the groups under the root. Like the three other query builders
// it leaves its first parenthesis open, because node_check_list appends a NodeAgentStatus branch
// and the closing one. A change to the nesting has to keep exactly one open.
std::string listQuery(const std::string& root) {
    const std::string K = kCheckTypeProperties;
    const std::string& L = overridingRules();
    return ".[agentRescan] > (CheckGroup$[treeLabel, " + K + "] { id = " + literal(root) +
           " } > (CheckGroup*[treeLabel, " + K + "]> (Check$" + kCheckProperties +
           "{active = true} > (CheckAccumulation$" + kAccumulationProperties + " > ( " + L +
           " )  | CheckAccumulation#[treeLabel] | " + L + " ) | MultiCheck" +
           kMultiCheckProperties + ")" +
           " | MultiCheck#[longLabel, siblingName] | Check#[siblingName,treeLabel, useSsl])";
}

// Used when a link names a single check: it loads that check with its accumulations and overriding
// rules, without its neighbours.
std::string accumulationsQuery(const std::string& check) {
    const std::string K = kCheckTypeProperties;
    const std::string& L = overridingRules();
    return ".[agentRescan] > ( CheckGroup*[treeLabel, " + K + "] > Check[treeLabel,inherits," + K +
           "] { id = " + literal(check) + " } > ( CheckAccumulation$" + kAccumulationProperties +
           " > " + L + " | " + L + " )";
}

// What the tree shows inside one group, shared by the inner and the root query. There is no active
// filter, so inactive checks appear too. It also leaves a parenthesis open, which the two callers
// close after adding their own branches.
std::string groupBody() {
    const std::string K = kCheckTypeProperties;
    const std::string& L = overridingRules();
    return std::string(" > (Check$") + kCheckProperties +
           " > (CheckAccumulation#[treeLabel] | CheckAccumulation$" + kAccumulationProperties +
           " > (" + L + ") | " + L + " ) | CheckGroup[treeLabel, " + K + "]";
}

// Both ids are part of the path, so a group is found only if it lies below the given root; a group
// id from another root gives no result.
std::string innerGroupQuery(const std::string& root, const std::string& group) {
    const std::string K = kCheckTypeProperties;
    return ".[agentRescan] > ( CheckGroup[treeLabel, " + K + "] { id = " + literal(root) +
           " } > CheckGroup*[treeLabel, " + K + "] >  CheckGroup$[treeLabel, " + K +
           "] { id = " + literal(group) + " }" + groupBody() + " | Check#[treeLabel, " + K +
           ", siblingName, useSsl] | MultiCheck" + kMultiCheckProperties +
           " | MultiCheck#[treeLabel, siblingName])";
}

// The root group is itself the group to show, so no path of groups leads down to it as in
// innerGroupQuery.
std::string rootGroupQuery(const std::string& root) {
    const std::string K = kCheckTypeProperties;
    return ".[agentRescan] > ( CheckGroup$[treeLabel, " + K + "] { id = " + literal(root) + " }" +
           groupBody() + " | MultiCheck" + kMultiCheckProperties +
           " | MultiCheck#[treeLabel, siblingName] | Check#[treeLabel, " + K +
           ", siblingName, useSsl])";
}

// Removes an empty parameter instead of setting it, so that later links do not carry a name
// without a value.
void setOrRemove(cgi::pagepath& page, const std::string& name, const std::string& value) {
    if (value.empty()) {
        page.removeParameter(name);
    } else {
        page.setParameter(name, value);
    }
}

cgi::GenericButton* actionButton(const char* name, const cgi::ImageDescriptor& image,
                                 const char* label, cgi::SelectionCheckBox* box) {
    auto* button = new cgi::GenericButton(name, &image, label);
    // The button starts disabled, as nothing is selected yet, and is registered with the box whose
    // selection it depends on.
    button->setOkButton();
    button->setDisabled(true);
    box->addDependentButton(button, true);
    return button;
}

// Both links lead back to the check list with an explicit tree parameter, which also spares
// node_check_list its query for active checks. The link of the view already shown is made static.
cgi::tabular* viewSwitch(const cgi::pagepath& page, bool tree) {
    auto* table = new cgi::tabular(false, "0%");
    table->setSpacing(0, 4);
    table->newLine();
    cgi::pagepath all("1.2.2.4", page);
    all.setParameter("tree", "yes");
    cgi::pagepath active("1.2.2.4", page);
    active.setParameter("tree", "no");
    table->add((new cgi::MouseOverLink(all, &cgi::images::showAllSwitch, "Show all"))
                   ->setPdaTextLink()
                   ->setStatic(tree),
               kLeft);
    table->add((new cgi::MouseOverLink(active, &cgi::images::showActiveSwitch, "Show active"))
                   ->setPdaTextLink()
                   ->setStatic(!tree),
               kRight);
    return table;
}

const tqlquery::Object* lastChild(const tqlquery::Object& object, const std::string& className) {
    const tqlquery::Object* found = nullptr;
    for (const auto& child : object.children()) {
        // No early exit: of several children of the class the last one counts, and null means
        // there is none.
        if (child->className() == className) found = child.get();
    }
    return found;
}

// The check pages below the check list that stand alone, without the node
// page around them; null for the ones the node page frames.
cgi::content* checkPage(const cgi::pagepath& page) {
    // Number 10, the action on selected checks, has no case here. It gets null, is framed by
    // node_page and is then handled at the start of node_check_list.
    switch (page.element(4)) {
        case 1:
            return check_add_page(page);
        case 2:
            return check_edit_page(page);
        case 3:
            return check_delete_page(page);
        case 4:
            // The flag separates the two rescans: false for the agent, true for SNMP, matching the
            // links made at the end of node_check_list.
            return node_rescan(page, false);
        case 5:
            return node_rescan(page, true);
        case 6:
            return agent_action_execute_page(page);
        case 7:
            return accumulation_add_page(page);
        case 8:
            return accumulation_edit_page(page);
        case 9:
            return accumulation_delete_page(page);
        case 11:
            return cgi::runPageEntry("1.2.2.4.11", page);
        case 12:
            return cgi::runPageEntry("1.2.2.4.12", page);
        case 13:
            return cgi::runPageEntry("1.2.2.4.13", page);
        default:
            return nullptr;
    }
}

}  // namespace

cgi::content* node_config(const cgi::pagepath& page) {
    // The fourth element is read next, here and again in node_page, which relies on this check.
    if (page.depth() < 4) cgi::interface_error();
    switch (page.element(3)) {
        case 1:
            return node_create(page);
        case 2:
        case 4:
        case 6:
        case 8:
        case 10:
            return node_page(page);
        case 3:
            return node_edit_page(page, true);
        case 5:
            return node_copy(page);
        case 7: {
            // Only a node this login may change has its quick configuration.
            const std::string node = page_id(page, "node");
            (void)select_now(node, ".!").find_result(node);
            return new cgi::textfield("XXX", 0);
        }
        case 9:
            return node_conflicts(page);
        default:
            cgi::interface_error();
    }
}

cgi::content* node_page(const cgi::pagepath& page) {
    const uint32_t fourth = page.element(3);
    // Pages below a tab that stand alone return here, before the node is loaded and any frame is
    // built. A break means the page goes on to be framed.
    if (page.depth() > 4) {
        switch (fourth) {
            case 2:
                return node_edit_page(page, false);
            case 8:
            case 10:
                break;
            case 4:
                if (cgi::content* alone = checkPage(page)) return alone;
                break;
            case 6:
                return cgi::runPageEntry("1.2.2.6", page);
            default:
                cgi::interface_error();
        }
    }

    // One query loads the label for the title and the two status objects for the notice. Either
    // status object may be absent, which lastChild reports as null.
    const std::string node = page_id(page, "node");
    const tqlquery::Object& nodeObject =
        select_now(node, ".$[treeLabel] > (NodeAgentStatus[agentRescan] | SnmpScan[done])")
            .find_result(node);
    const tqlquery::Object* agentStatus = lastChild(nodeObject, "NodeAgentStatus");
    const tqlquery::Object* snmpScan = lastChild(nodeObject, "SnmpScan");

    auto* table = new cgi::tabular(false, "");
    table->cssClass = "genericconfig";
    table->setSpacing(0, 0);
    table->addLine((new cgi::fullline(
                        new cgi::textfield("Node: " + nodeObject.get_text("treeLabel"), 0), true))
                       ->setAlignment(kLeft));

    // The tab bar has to be made first: it supplies the root group and its kind, which the notice
    // and the check list below need.
    std::string chkroot;
    int kind = kNoGroup;
    cgi::TabbedBar* bar = node_tab_bar(page, chkroot, kind);

    std::string notice;
    if (kind == kAgentGroup) {
        // A missing status object or a missing flag counts as a rescan still to come.
        if (agentStatus == nullptr || agentStatus->get_bool_opt("agentRescan", true)) {
            notice = "The list will be updated when the Agent checks in.";
        }
    } else if (kind == kSnmpGroup) {
        if (snmpScan == nullptr) {
            notice = "No SNMP-scan has been performed on this node.";
        } else if (!snmpScan->get_bool_opt("done", true)) {
            // Here a missing flag counts as done, so the notice appears only for a scan that is
            // explicitly unfinished.
            notice = "SNMP-scan is currently in progress";
        }
    }

    cgi::content* content = nullptr;
    switch (fourth) {
        case 2:
            content = node_edit_page(page, false);
            break;
        case 4:
            content = node_check_list(page, notice, kind, chkroot);
            break;
        case 6:
            content = cgi::runPageEntry("1.2.2.6", page);
            break;
        case 8:
            content = node_classes_tab(page);
            break;
        default:
            cgi::interface_error();
    }
    auto* view = new cgi::TabbedView(bar, content, "");
    view->setWidth("100%");
    table->addLine((new cgi::tabline)->add(view, 1, 0, 0, "100%", ""));
    return table;
}

// Follows groups that hold nothing but one further group, so the user need not click through them.
// With A holding only B, and B only C, which has two checks, a start at A gives C. A group whose
// single child is a check is not skipped. Each step costs one query.
std::string collapse_single_groups(const std::string& start) {
    std::string current = start;
    std::string previous = start;
    for (;;) {
        const tqlquery::Object* object =
            select_now(current, ". > (CheckGroup | Check)").find_result_opt(current);
        // A group that cannot be loaded yields the one before it. If that is already the start,
        // the start comes back unchanged, so callers do not learn from this that it is missing.
        if (object == nullptr) return previous;
        if (object->children().size() != 1 ||
            object->children().front()->className() != "CheckGroup") {
            return current;
        }
        previous = current;
        current = object->children().front()->id();
    }
}

// The page is taken by value because the root, the view and the surviving group or check are
// written into it; the links, the view switch and the form below are all made from this copy.
cgi::content* node_check_list(cgi::pagepath page, const std::string& notice, int kind,
                              const std::string& root) {
    cgi::thePage.setRefresh(-1, "");
    if (page.depth() > 4 && page.element(4) == 10) return node_check_selection_action(page);

    std::string chkgrp = page_id(page, "chkgrp");
    if (page.getParameter("autoexpand") == "yes" && !chkgrp.empty()) {
        const std::string inner = collapse_single_groups(chkgrp);
        // Redirects only to a different group. The target still carries autoexpand, but there the
        // collapse ends at the group itself, so the redirect does not repeat.
        if (!inner.empty() && inner != chkgrp) {
            cgi::pagepath target = page;
            target.setParameter("chkgrp", inner);
            throw cgi::NewPage(target);
        }
    }

    const std::string domain = page_domain(page);
    const std::string node = page_id(page, "node");
    if (!root.empty()) (void)tqlquery::idLiteral(root);
    page.setParameter("chkroot", root);
    if (node.empty()) throw error::EFatal("No node in node_check_list");

    bool tree = false;
    // An explicit choice wins. Otherwise the flat list is used if the root has at least one active
    // check, and the tree if not, as the flat list would be empty. The decision is stored in the
    // page, so the links made from it keep the view.
    if (page.hasParameter("tree")) {
        tree = page.getParameter("tree") == "yes";
    } else {
        const tqlquery::Select& active =
            select_now(root, ". > CheckGroup* > Check { active=true }");
        tree = active.find_result_opt(root) == nullptr;
        page.setParameter("tree", tree ? "yes" : "no");
    }

    std::string inchk = page_id(page, "inchk");
    bool retry = true;
    tqlquery::Object* nodeObject = nullptr;
    std::string query;
    // Runs at most three times. With both a check and a group named and both gone, the first turn
    // drops the check, the second drops the group and bars further retries, and the third shows
    // the group found from the root or ends in the not-found page.
    for (;;) {
        // Runs again after the named group was dropped, so the fallback also skips groups with a
        // single subgroup.
        if (tree && chkgrp.empty()) chkgrp = collapse_single_groups(root);
        bool narrowed = false;
        // The flat list is not narrowed to a linked object, so there is nothing wider to try if it
        // finds no node.
        if (!tree) {
            query = listQuery(root);
        } else if (!inchk.empty()) {
            query = accumulationsQuery(inchk);
            narrowed = true;
        } else if (!chkgrp.empty() && chkgrp != root) {
            query = innerGroupQuery(root, chkgrp);
            narrowed = true;
        } else {
            query = rootGroupQuery(root);
        }
        // Closes the parenthesis the query builders left open and adds the agent status, which the
        // rescan link below looks at.
        query += " | NodeAgentStatus)";
        nodeObject = select_now(node, query).find_result_opt(node);
        if (nodeObject != nullptr) break;
        // The group the page lists is not there, or not for this login:
        // the link names no object it may see.
        if (!retry || !narrowed) cgi::not_found_error();
        // The check or group the links named is gone: show the group, then
        // the root, instead.
        if (inchk.empty()) {
            chkgrp.clear();
            retry = false;
        } else {
            inchk.clear();
        }
    }
    // Written back only now, so that links do not name a check or group that turned out to be
    // gone.
    setOrRemove(page, "chkgrp", chkgrp);
    setOrRemove(page, "inchk", inchk);
    // A named check goes before its group as the object to open in the tree.
    const std::string shown = inchk.empty() ? chkgrp : inchk;

    if (nodeObject->children().empty()) {
        throw error::EFatal("No children to node in node_devices_list" + query);
    }

    // The ids the node's checks inherit from are collected first because they limit the class
    // query below.
    std::set<std::string> inherited;
    collectInheritedIds(inherited, *nodeObject);
    comquery::Session& s = session();
    // All three queries are set up before the first is read, so they need not wait for each other.
    // After reading, each select is handed to keep_for_page instead of being freed when this
    // method returns.
    OwnedSelect configSelect = select_class_check_configs(s.rootId(), inherited);
    OwnedSelect classSelect = select_nodeclass_hierarchy(domain);
    OwnedSelect conflictSelect = select_nodeclass_conflicts(domain, node, "");
    ClassCheckMap classChecks;
    read_class_check_configs(*configSelect, classChecks);
    keep_for_page(std::move(configSelect));
    NodeClassHierarchy hierarchy;
    read_nodeclass_hierarchy(*classSelect, hierarchy);
    keep_for_page(std::move(classSelect));
    std::set<std::string> conflicts;
    read_nodeclass_conflicts(*conflictSelect, domain, conflicts);
    keep_for_page(std::move(conflictSelect));

    tqlquery::Object* group = nullptr;
    // The last CheckGroup child is taken. If there is none the pointer stays null, which is
    // checked before the list or tree is built.
    for (const auto& child : nodeObject->mutable_children()) {
        if (child->className() == "CheckGroup") group = child.get();
    }
    const tqlquery::Object* agentStatus = lastChild(*nodeObject, "NodeAgentStatus");

    auto* table = new cgi::tabular(false, "100%");
    table->setSpacing(0, 0);

    // A visible master box controls two invisible ones, one for groups and one for checks. They
    // are kept apart so that a button can depend on just the kind of object it works on.
    check_selection_t selection;
    selection.master = new cgi::SelectionCheckBox("", "");
    selection.groups = new cgi::SelectionCheckBox("selgroups", "");
    selection.groups->setClass("invisible");
    selection.master->addMember(selection.groups, true);
    selection.checks = new cgi::SelectionCheckBox("selchecks", "");
    selection.checks->setClass("invisible");
    selection.master->addMember(selection.checks, true);
    auto* boxes = new cgi::joined;
    boxes->add(selection.master);
    boxes->add(selection.groups);
    boxes->add(selection.checks);
    selection.widget = boxes;

    const bool pda = cgi::style().pda();
    cgi::content* buttons[] = {
        actionButton("to_class", cgi::images::toNodeClassButton, "To NodeClass", selection.checks),
        actionButton("dis_ovr", cgi::images::discardOverrideButton, "Discard override",
                     selection.checks),
        actionButton("depend", cgi::images::dependenciesSelectedButton, "Dependencies",
                     selection.checks),
        actionButton("tags", cgi::images::tagsButton, "Tags",
                     pda ? selection.checks : selection.groups),
        actionButton("del_sel", cgi::images::deleteButton, "Delete", selection.checks),
    };
    cgi::content* buttonBlock = nullptr;
    // The PDA page gets the buttons simply one after the other, the normal page a table row with
    // spacing.
    if (pda) {
        auto* row = new cgi::joined;
        for (cgi::content* button : buttons) row->add(button);
        buttonBlock = row;
    } else {
        auto* row = new cgi::tabular(false, "0%");
        row->setSpacing(0, 4);
        row->newLine();
        for (cgi::content* button : buttons) row->add(button);
        buttonBlock = row;
    }
    auto* actionBox = new cgi::MultiSelectionActionBox(buttonBlock);
    cgi::tabular* views = viewSwitch(page, tree);

    if (!notice.empty()) {
        table->newLine();
        table->add(new cgi::textcolor(new cgi::textfield(notice, 0), 0), 0, "",
                   "notice shadedmidext");
        table->newLine();
    }

    const check_marks_context_t marks{hierarchy, classChecks, conflicts};
    if (group == nullptr) throw error::EFatal("No result in node_devices_list " + query);
    table->newLine();
    if (tree) {
        // With no check or group left to show, the tree opens at the root.
        table->add(check_tree(page, *group, shown.empty() ? root : shown, marks, selection, views,
                              actionBox));
    } else {
        table->add(check_list_table(page, *group, marks, selection, views, actionBox));
    }
    table->newLine();

    // A rescan changes the node's scan state: a login that may not change
    // the node would have it refused.
    const bool mayRescan = cgi::may_change_class("Node");
    cgi::MouseOverLink* rescan = nullptr;
    // The link depends on the kind of the root group. For an agent group there must also be an
    // agent status or an agentRescan property, since without either there is no sign of an agent
    // to ask; an SNMP group gets the link even if no scan was ever made.
    if (mayRescan && kind == kSnmpGroup) {
        rescan = new cgi::MouseOverLink(cgi::pagepath("1.2.2.4.5", page),
                                        &cgi::images::rescanButton, "Rescan snmpChecks");
    } else if (mayRescan && kind == kAgentGroup &&
               (agentStatus != nullptr || nodeObject->has("agentRescan"))) {
        rescan = new cgi::MouseOverLink(cgi::pagepath("1.2.2.4.4", page),
                                        &cgi::images::rescanButton, "Rescan AgentChecks");
    }
    if (rescan != nullptr) {
        rescan->setPdaTextLink();
        table->add(rescan, kCentre);
    }
    // The form comes back as page 1.2.2.4.10 with the parameters settled above. It passes
    // node_config and node_page again and ends in node_check_selection_action.
    return new cgi::GenericForm(table, cgi::pagepath("1.2.2.4.10", page));
}

}  // namespace nodeconfig
