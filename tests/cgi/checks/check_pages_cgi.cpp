// index.cgi with a test entry of the configuration section that shows the
// check pages of a node, for the served tests of those pages; never
// installed. Page 1.2.2.4 stands in for the node page's check list: it
// selects the node's check groups with the checks, accumulations and
// templates the views read, the node classes of the session's domain, the
// class checks the node's checks inherit from and the node's conflicts,
// then draws the list ("tree" not "yes") or the state tree of the group
// "chkgrp" (one of the node's own groups). Its children are the check
// pages themselves.
#include <set>
#include <string>

#include "cgi/checks/agent_action.h"
#include "cgi/checks/check_add_delete.h"
#include "cgi/checks/check_edit.h"
#include "cgi/checks/check_list.h"
#include "cgi/checks/check_tree.h"
#include "cgi/checks/page_ids.h"
#include "cgi/comquery.h"
#include "cgi/index/main_view.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/class_checks.h"
#include "cgi/nodeclass/equivalence.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/runtime.h"
#include "cgi/widgets/boxes.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/option_tree.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"

namespace {

const char* const kCheckProperties =
    "longLabel, treeLabel, frequency, inherits, anyOverridden, dependsOn, active, fire, "
    "mibObject, siblingName, snmpType, remoteType, checkType, isSpecialArrayEntry";
const char* const kAccumulationProperties = "treeLabel, inherits, anyOverridden, dependsOn";

std::string checksBelow() {
    // A step with successors matches only objects that have them: the
    // checks come once with their accumulations and once without.
    const std::string check = std::string("Check[") + kCheckProperties + "]";
    return "(" + check + " > (CheckAccumulation[" + kAccumulationProperties +
           "] | CheckAccumulation#[treeLabel]) | " + check + " | Check#[" + kCheckProperties +
           "] | MultiCheck[" + kCheckProperties + "] | MultiCheck#[" + kCheckProperties + "])";
}

cgi::content* nodeCheckList(const cgi::pagepath& page) {
    comquery::Session& session = *cgi::requestSession();
    const std::string node = page_object_id(page, "node");
    const bool tree = page.getParameter("tree") == "yes";
    std::string shown = page.getParameter("chkgrp");
    std::string query = ".[treeLabel] > CheckGroup[treeLabel]";
    if (tree) {
        (void)tqlquery::idLiteral(shown);
        query += "{id = " + tqlquery::idLiteral(shown) + "I}";
    }
    query += " > " + checksBelow();
    OwnedSelect checks = send_select(node, query);
    OwnedSelect classes = select_nodeclass_hierarchy(session.domainId());
    OwnedSelect conflicts = select_nodeclass_conflicts(session.domainId(), node, "");
    await_select(*checks);
    tqlquery::Object& root = keep_for_page(std::move(checks)).find_result(node);

    std::set<std::string> inherited;
    collectInheritedIds(inherited, root);
    OwnedSelect configs = select_class_check_configs(session.rootId(), inherited);
    static NodeClassHierarchy hierarchy;
    read_nodeclass_hierarchy(*classes, hierarchy);
    keep_for_page(std::move(classes));
    static std::set<std::string> conflicting;
    read_nodeclass_conflicts(*conflicts, session.domainId(), conflicting);
    static ClassCheckMap classChecks;
    read_class_check_configs(*configs, classChecks);
    keep_for_page(std::move(configs));

    check_selection_t selection;
    selection.master = new cgi::SelectionCheckBox("selall", "1");
    selection.groups = new cgi::SelectionCheckBox("selgroups", "1");
    selection.checks = new cgi::SelectionCheckBox("selchecks", "1");
    selection.widget = selection.checks;
    const check_marks_context_t marks{hierarchy, classChecks, conflicting};
    auto* box = new cgi::MultiSelectionActionBox(new cgi::textfield("Delete selected", 0));
    if (tree) {
        if (shown.empty()) shown = root.id();
        return check_tree(page, root, shown, marks, selection, nullptr, box);
    }
    return check_list_table(page, root, marks, selection, new cgi::nbsp, box);
}

cgi::content* configurationSection(const cgi::pagepath& page) {
    const std::vector<uint32_t>& e = page.elements();
    const bool checkPages = e.size() >= 4 && e[0] == 1 && e[1] == 2 && e[2] == 2 && e[3] == 4;
    if (!checkPages) return new cgi::textfield("Not a check page of this test program.", 0);
    if (e.size() == 4) return nodeCheckList(page);
    switch (e[4]) {
        case 1:
            return check_add_page(page);
        case 2:
            return check_edit_page(page);
        case 3:
            return check_delete_page(page);
        case 6:
            return agent_action_execute_page(page);
        case 7:
            return accumulation_add_page(page);
        case 8:
            return accumulation_edit_page(page);
        case 9:
            return accumulation_delete_page(page);
        default:
            cgi::interface_error();
    }
}

}  // namespace

int main(int argc, char** argv) {
    cgi::setSectionEntry(cgi::Section::configuration, configurationSection);
    return cgi::index_main(argc, argv);
}
