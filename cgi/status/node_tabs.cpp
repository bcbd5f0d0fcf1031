/*
 * Builds the tab bar of a node's pages and hands back the node's label through an out parameter.
 * node_tabs awaits a select that the caller has already sent, looks through the node's check
 * groups in it, and adds tabs for the kinds it finds between the fixed ones. The links are derived
 * from the current page path.
 */
#include "cgi/comquery.h"
#include "cgi/runtime.h"
#include "cgi/status/node_pages.h"
#include "cgi/widgets/images.h"
#include "common/errors.h"

namespace cgi::status {

TabbedBar* node_tabs(const pagepath& current, std::string& label, tqlquery::Select& nodeSelect) {
    auto* bar = new TabbedBar(1);
    const pagepath summary("1.1.1", current);
    bar->addTab(images::summaryTab, "Summary", summary, 0, summary);

    const std::string nodeId = current.getParameter("node");
    comquery::Session* session = requestSession();
    if (session == nullptr) error::assertFail("the node tabs need the request's session");
    session->await(nodeSelect);
    const tqlquery::Object& node = nodeSelect.find_result(nodeId);
    label = node.get_text("treeLabel");

    std::string network, agent, snmp;
    bool actions = false;
    for (const auto& child : node.children()) {
        if (child->className() != "CheckGroup") continue;
        // The first group of each sibling name wins.
        if (network.empty() && child->get_text("siblingName") == "netchecks") network = child->id();
        if (agent.empty() && child->get_text("siblingName") == "agentchecks") {
            agent = child->id();
            for (const auto& grandchild : child->children()) {
                // The order of the tests matters: get_text is reached only once agentId is known
                // to be present and not null.
                if (grandchild->has("agentId") && !grandchild->is_null("agentId") &&
                    grandchild->get_text("agentId") == "action") {
                    actions = true;
                }
            }
        }
        if (snmp.empty() && child->get_text("siblingName") == "snmpchecks") snmp = child->id();
    }
    const auto groupTab = [&](const ImageDescriptor& image, const char* title, const char* page,
                              const std::string& group, int32_t number) {
        if (group.empty()) return;
        // Each tab gets its own path object, so the checkgroup set here does not reach the other
        // tabs.
        pagepath target(page, current);
        target.setParameter("checkgroup", group);
        bar->addTab(image, title, target, number, target);
    };
    groupTab(images::netChecksTab, "NetChecks", "1.1.2", network, 1);
    groupTab(images::agentChecksTab, "AgentChecks", "1.1.3", agent, 2);
    groupTab(images::snmpChecksTab, "snmpChecks", "1.1.4", snmp, 3);
    if (actions) {
        const pagepath target("1.1.10", current);
        bar->addTab(images::agentActionsTab, "AgentActions", target, 9, target);
    }
    const pagepath incidents("1.1.6", current);
    bar->addTab(images::incidentLogTab, "Incident log", incidents, 5, incidents);
    const pagepath info("1.1.7", current);
    bar->addTab(images::nodeInfoTab, "Node info", info, 6, info);
    // A tab's number is one less than the third element of its page path: 1.1.3 carries 2 and
    // 1.1.10 carries 9. The selection is worked out from the current path by the same rule, so a
    // new tab has to keep to it. A path that is too short or has 0 there selects nothing.
    if (current.depth() > 2 && current.element(2) > 0) {
        bar->setSelected(static_cast<int32_t>(current.element(2)) - 1);
    }
    return bar;
}

}  // namespace cgi::status
