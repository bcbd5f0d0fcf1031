/*
 * Builds the tab bar of a node's pages from two selects, one for the node's conflicts and one for
 * its check groups. Tabs are added in a fixed order while a running number gives each its
 * position, and the fourth element of the page path decides which one is selected. When the
 * selected tab is a check group, the caller also receives that group's id and kind.
 */
#include "cgi/nodeconfig/node_tab_bar.h"

#include "cgi/nodeconfig/page_support.h"
#include "cgi/query_parser.h"
#include "cgi/runtime.h"
#include "cgi/widgets/images.h"

namespace nodeconfig {

int check_group_kind_of(const std::string& siblingName) {
    if (siblingName == "snmpchecks") return kSnmpGroup;
    if (siblingName == "agentchecks") return kAgentGroup;
    if (siblingName == "netchecks") return kNetworkGroup;
    return kNoGroup;
}

namespace {

// Decides whether the "Edit Node" and "NodeClasses" tabs appear; a user object without "capNodes"
// reads as false.
bool may_edit_nodes() {
    const tqlquery::Object* user = cgi::current_user();
    return user == nullptr || user->get_bool_opt("capNodes", false);
}

}  // namespace

cgi::TabbedBar* node_tab_bar(const cgi::pagepath& page, std::string& chkroot, int& kind) {
    const std::string shownRoot = page_id(page, "chkroot");
    const std::string node = page_id(page, "node");
    const std::string domain = page_domain(page);
    chkroot.clear();
    // Both outputs are reset first, so a page that shows no check group reports "" and kNoGroup.
    kind = kNoGroup;

    OwnedSelect conflicts =
        send_select(domain, ". > NodeClassConflict{node=" + tqlquery::idLiteral(node) + "I}");
    OwnedSelect groups = send_select(node, ". > CheckGroup$[siblingName]");
    tqlquery::Select& conflictAnswer = answered(std::move(conflicts));
    tqlquery::Select& groupAnswer = answered(std::move(groups));
    const bool hasConflicts = conflictAnswer.find_result_opt(domain) != nullptr;
    const tqlquery::Object& nodeObject = groupAnswer.find_result(node);

    auto* bar = new cgi::TabbedBar(0);
    bar->setSelected(-1);
    const cgi::pagepath root;
    const bool deep = page.depth() > 3;
    const auto fourthIs = [&](uint32_t n) { return deep && page.element(3) == n; };

    int32_t number = 0;
    if (may_edit_nodes()) {
        bar->addTab(cgi::images::editNodeTab, "Edit Node", cgi::pagepath("1.2.2.2", page), 0, root);
        if (fourthIs(2)) bar->setSelected(0);
        bar->addTab(cgi::images::nodeClassesTab, "NodeClasses", cgi::pagepath("1.2.2.8", page), 1,
                    root);
        if (fourthIs(8)) bar->setSelected(1);
        number = 2;
    }
    for (const auto& group : nodeObject.children()) {
        if (group->className() != "CheckGroup") continue;
        // The number is taken before the kind is known, so a group with an unknown sibling name
        // leaves a gap. With both edit tabs and three groups, the groups hold 2 to 4, the views 5
        // and the conflicts 6, even if one group gets no tab.
        const int32_t n = number++;
        const int groupKind = check_group_kind_of(group->get_string_opt("siblingName", ""));
        if (groupKind == kNoGroup) continue;
        cgi::pagepath target("1.2.2.4", page);
        target.setParameter("chkroot", group->id()).removeParameter("chkgrp");
        const cgi::ImageDescriptor* image = &cgi::images::netChecksTab;
        const char* title = "NetChecks";
        bool selected = fourthIs(4) && shownRoot == group->id();
        if (groupKind == kNetworkGroup) {
            // The network group is also the default: a check list opened without "chkroot" selects
            // it, while the other groups need their own id there.
            selected = fourthIs(4) && (shownRoot.empty() || shownRoot == group->id());
        } else if (groupKind == kAgentGroup) {
            image = &cgi::images::agentChecksTab;
            title = "AgentChecks";
        } else {
            image = &cgi::images::snmpChecksTab;
            title = "SnmpChecks";
        }
        bar->addTab(*image, title, target, n, root);
        if (selected) {
            bar->setSelected(n);
            kind = groupKind;
            chkroot = group->id();
        }
    }
    const int32_t views = number++;
    bar->addTab(cgi::images::nodeViewsTab, "NodeViews", cgi::pagepath("1.2.2.6", page), views,
                root);
    if (fourthIs(6)) bar->setSelected(views);
    if (hasConflicts) {
        const int32_t n = number++;
        bar->addTab(cgi::images::conflictsTab, "Conflicts", cgi::pagepath("1.2.2.9", page), n,
                    root);
        if (fourthIs(9)) bar->setSelected(n);
    }
    return bar;
}

}  // namespace nodeconfig
