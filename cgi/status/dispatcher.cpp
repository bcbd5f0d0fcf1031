#include <string>

#include "cgi/index/road.h"
#include "cgi/query_parser.h"
#include "cgi/sitemap.h"
#include "cgi/status/action_pages.h"
#include "cgi/status/history.h"
#include "cgi/status/node_pages.h"
#include "cgi/status/node_requests.h"
#include "cgi/status/node_views.h"
#include "cgi/status/overview.h"
#include "cgi/status/status_section.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"

namespace cgi::status {

namespace {

constexpr const char* kNodeViewQuery =
    ".$[treeLabel] > (CheckGroup[siblingName] > CheckGroup*  > Check { active = true } | "
    "NodeInfoGroup | NodeView | CheckGroup[siblingName] { siblingName = \"agentchecks\"}   > "
    "CheckGroup[agentId] { agentId = \"action\" } > Check)";

StatusPages defaultPages() {
    StatusPages pages;
    pages.problemChecks = node_problem_checks;
    pages.netChecks = node_net_checks;
    pages.agentChecks = node_agent_checks;
    pages.snmpChecks = node_snmp_checks;
    pages.nodeViewStatus = nodeview_page;
    pages.incidentLog = [](const pagepath& current) { return incident_log_page(current, "node"); };
    pages.nodeInfo = node_info_page;
    pages.nodeActions = node_actions;
    pages.nodesByNodeclasses = page_not_built;
    pages.domainExportSummary = page_not_built;
    pages.domainExportIncidentLog = page_not_built;
    pages.reportPage = page_not_built;
    pages.commentPopup = [](const pagepath& current) -> content* { comment_popup(current); };
    pages.checkHistory = check_history_page;
    pages.ackResetDowntime = ack_reset_downtime_page;
    pages.resetAllScores = reset_all_scores_page;
    pages.checkActions = [](const pagepath& current, int, bool) { return page_not_built(current); };
    pages.executeAgentAction = execute_agent_action_page;
    pages.quickMultiCheck = page_not_built;
    pages.saveChecks = page_not_built;
    return pages;
}

// The list pages whose rows lead to the pages of their checks.
bool isListPage(uint32_t element) { return (element >= 1 && element <= 5) || element == 12; }

// A node frame's content and the width of the block around it.
struct FrameContent {
    content* widget = nullptr;
    const char* width = "6";
};

FrameContent checksOrNone(const NodeContent& page, const pagepath& current, const char* none) {
    if (content* checks = page(current)) return {checks, "6"};
    return {new textfield(none, 0), "4"};
}

}  // namespace

StatusPages& statusPages() {
    static StatusPages pages = defaultPages();
    return pages;
}

content* page_not_built(const pagepath& current) {
    std::string title = "Page";
    if (const sitemap_node* node = sitemap_lookup(current)) {
        title = node->title;
        if (const std::size_t at = title.find("%s"); at != std::string::npos) title.replace(at, 2, "");
    }
    auto* body = new joined();
    body->add(new headerfield(title, 1));
    body->add(new Paragraph("This page is not part of this build."));
    return body;
}

content* status_section(const pagepath& current) {
    if (current.depth() > 2) return single_node_view(current);
    return status_overview(current);
}

OwnedSelect select_node_for_view(const pagepath& current) {
    const std::string nodeId = current.getParameter("node");
    (void)tqlquery::idLiteral(nodeId);
    return send_select(nodeId, kNodeViewQuery);
}

content* single_node_view(const pagepath& current) {
    const StatusPages& pages = statusPages();
    const int depth = current.depth();
    const uint32_t kind = current.element(2);
    content* action = nullptr;

    if (depth >= 4) {
        if (isListPage(kind)) {
            switch (current.element(3)) {
                case 1:
                    return pages.checkHistory(current);
                case 2:
                    return pages.ackResetDowntime(current, 4);
                case 3:
                    return pages.resetAllScores(current);
                case 20:
                    action = pages.checkActions(current, 4, false);
                    // Deeper than the list of actions: the execution pages
                    // stand alone.
                    if (depth >= 5) return action;
                    break;
                default:
                    interface_error();
            }
        } else if (kind == 8) {
            return pages.reportPage(current);
        } else if (kind == 10) {
            return pages.executeAgentAction(current, 4);
        } else {
            interface_error();
        }
    } else {
        if (kind == 8) return pages.reportPage(current);
        if (kind == 9) return pages.commentPopup(current);
    }

    // Pages of another object than a node stand without its frame; they
    // need none of its node select either.
    if (action == nullptr) {
        if (kind == 11) return new WidthConstraint(pages.nodesByNodeclasses(current), "4");
        if (kind == 12) return pages.domainExportSummary(current);
        if (kind == 13) return pages.domainExportIncidentLog(current);
    }

    OwnedSelect nodeSelect = select_node_for_view(current);
    const InFlightSelects guard({&nodeSelect});

    FrameContent body;
    if (action != nullptr) {
        body = {action, "6"};
    } else {
        switch (kind) {
            case 1:
                body = {pages.problemChecks(current), "6"};
                break;
            case 2:
                body = checksOrNone(pages.netChecks, current, "No NetChecks configured");
                break;
            case 3:
                body = checksOrNone(pages.agentChecks, current, "No AgentChecks configured");
                break;
            case 4:
                body = checksOrNone(pages.snmpChecks, current, "No snmpChecks configured");
                break;
            case 5:
                body = {pages.nodeViewStatus(current), "6"};
                break;
            case 6:
                body = {pages.incidentLog(current), "4"};
                break;
            case 7:
                body = {pages.nodeInfo(current), "4"};
                break;
            case 10:
                body = {pages.nodeActions(current), "4"};
                break;
            default:
                consistency_error("In single_node_view(): case didn't match");
        }
    }

    std::string label;
    TabbedBar* bar = node_tabs(current, label, *nodeSelect);
    auto* view = new TabbedView(bar, new WidthConstraint(body.widget, body.width), "100%");
    view->setHeader(new fullline(new textfield("Node: " + label, 0), true));
    if (action == nullptr && kind == 7) view->setWidth("100%");

    auto* frame = new tabular(false, "");
    frame->setSpacing(0, 0);
    frame->add(view);
    return frame;
}

}  // namespace cgi::status
