/*
 * Builds the body of a node's summary page: update and downtime rows, the checks whose status is
 * unknown or bad, then links and bulk actions. node_problem_checks loads the way from the
 * session's root to the node, gets the plans for it and reads two id lists from the NodeSummary. A
 * list with entries goes through add_problem_section, which sends its own query for those checks
 * and ties their tick boxes to a section box. The bulk actions work on the box that covers the
 * sections shown.
 */
#include <list>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/query_parser.h"
#include "cgi/runtime.h"
#include "cgi/status/action_pages.h"
#include "cgi/status/node_pages.h"
#include "cgi/status/node_requests.h"
#include "cgi/status/node_views.h"
#include "cgi/style.h"
#include "cgi/web_constants.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "common/time_text.h"

namespace cgi::status {

namespace {

constexpr int32_t kHeaderText = 1;

// The checks of the listed ids below the node, with their summaries,
// scores, plans and action connections.
std::string problemQuery(const std::list<std::string>& ids) {
    std::string list;
    for (const std::string& id : ids) {
        if (!list.empty()) list += ", ";
        list += tqlquery::idLiteral(id);
    }
    const std::string P = kPlanEventsQuery;
    // The part after the colon asks the checks above a listed one for the same four kinds of
    // children, which is why the plan text goes in twice.
    return ".$ > CheckGroup* > Check*[longLabel, infoUrl, comment, acknowledgeAlerts] > "
           "(.$[longLabel, treeLabel, infoUrl, comment, acknowledgeAlerts] { id in { " +
           list + " } } > (CheckSummary[explanation, result] | ScoreInfo[status] | " + P +
           " | ActionConnection { active = true }) : ActionConnection { active = true } | "
           "ScoreInfo[status] | CheckSummary[explanation, result] | " +
           P + ")";
}

void titleRow(tabular& table, const std::string& title) {
    auto* row = new tabline();
    row->add(new textfield(title, kHeaderText), 3, 0, 0, "", "statusheader");
    row->add(new nbsp, 1, 0, 0, "", "s");
    table.addLine(row);
    table.newLine();
}

// The section's column header, rows for the listed checks and
// accumulations, and the node's own row when its check-in is listed.
void add_problem_section(tabular& table, const pagepath& current,
                         const std::list<std::string>& ids, const tqlquery::Object& node,
                         const tqlquery::Object& summary,
                         std::vector<const tqlquery::Object*>& plans, SelectionCheckBox* box) {
    if (ids.empty()) return;
    bool nodeListed = false;
    // A list can hold the node's own id next to ids of checks. It is noted here because the query
    // below looks only under the node's check groups, so add_check_rows gets no object for it.
    for (const std::string& id : ids) {
        if (id == node.id()) nodeListed = true;
    }
    OwnedSelect checks = send_select(node.id(), problemQuery(ids));
    const InFlightSelects guard({&checks});
    await_select(*checks);
    tqlquery::Object& seen = checks->find_result(node.id());

    table.add(new textfield("Name", 0), 1, "", "shaded");
    table.add(new textfield("Comment", 0), 1, "", "leftbordered shaded");
    table.add(new textfield("Status", 0), 1, "", "leftbordered shaded");
    table.add(box, 1, "", "leftbordered shaded");
    table.newLine();

    // add_check_rows takes this variable by reference, and nodeview_page lets it fill in a null
    // one. A copy goes in here so that box still names the section's box for the node's row below.
    SelectionCheckBox* slot = box;
    add_check_rows(table, seen, current, "1.1.1.1", plans, false, slot, nullptr);

    if (nodeListed) {
        table.newLine();
        table.add(check_name_table(node, false, current), 6, "", "lb");
        table.add(new textfield("Agent is late", 0), 6, "", "lb");
        // A null lastCheckin must be ruled out before the time is read. The age is counted from
        // the request's time: a request at 1000 and a check-in at 400 give timeAgo 600.
        const std::string last =
            summary.is_null("lastCheckin")
                ? "Never checked in"
                : "Last checkin: " + timeAgo(requestTime() - summary.get_time("lastCheckin"));
        table.add(new textfield(last, 0), 6, "", "lb");
        auto* row = new GenericCheckBox("ids", node.id());
        box->addMember(row, true);
        table.add(row, 5, "", "s");
    }
}

}  // namespace

// The selects go out one after another, since the plan query needs the ids found by the first and
// the section queries need the lists in the summary. Throws EFatal when the way down ends before a
// node or the node lacks its two children. The form posts to the page's child 2, while the reset
// link leads to child 3.
content* node_problem_checks(const pagepath& current) {
    comquery::Session* found = requestSession();
    if (found == nullptr) error::assertFail("the pages of a node need the request's session");
    comquery::Session& session = *found;
    const std::string nodeId = current.getParameter("node");
    OwnedSelect nodeSelect = send_select(
        session.rootId(), "Domain* > Node[infoUrl, acknowledgeAlerts]{id=" +
                              tqlquery::idLiteral(nodeId) + "} > (NodeSummary! | ScoreInfo!)");
    const InFlightSelects guard({&nodeSelect});
    await_select(*nodeSelect);

    // Follows the first child from the root down and records each id, the node's included: root,
    // one domain and the node give three ids. The query asks for a single node id, so the first
    // child is the branch that leads to it, and a domain without children means that the node was
    // not found.
    std::vector<std::string> way;
    const tqlquery::Object* node = &nodeSelect->find_result(session.rootId());
    for (;;) {
        way.push_back(node->id());
        if (node->className() == "Node") break;
        if (node->children().empty()) throw error::EFatal("Node object not found");
        node = node->children().front().get();
    }
    if (node->children().size() != 2) {
        throw error::EFatal("Wrong number of child objects to a node");
    }
    // The two children may come in either order, so the class name decides which one is the
    // summary.
    const tqlquery::Object& summary = node->children()[0]->className() == "NodeSummary"
                                          ? *node->children()[0]
                                          : *node->children()[1];

    // Owns the objects that plans points to, so it has to outlive the last row built from plans.
    OwnedSelect planSelect;
    std::vector<const tqlquery::Object*> plans = node_plans(way, planSelect);

    const bool pda = style().pda();
    auto* status =
        new tabular(true, pda ? std::to_string(style().contentWidth) : std::string("100%"));
    status->cssClass = "stattable";
    auto* page = new joined();
    if (tabular* views = nodeview_box(current)) page->add(views);
    status->addLine(net_update_row(summary));
    status->addLine(agent_update_row(summary));
    status->addLine(snmp_update_row(summary));
    // downtime_row sets this from the plans while it builds its row. The text shown when no check
    // is listed depends on it.
    bool down = false;
    status->addLine(downtime_row(down, plans));

    std::list<std::string> unknown;
    std::list<std::string> bad;
    summary.get_objectset("unknownChecks", unknown);
    summary.get_objectset("badChecks", bad);

    auto* checks = new tabular(false, "100%");
    checks->cssClass = "checklisting";
    checks->setSpacing(0, 4);
    // With both lists filled, master covers both section boxes. With one list filled, that
    // section's box stands alone, and with none all three stay null, so selection below is null
    // too.
    SelectionCheckBox* unknownBox = nullptr;
    SelectionCheckBox* badBox = nullptr;
    SelectionCheckBox* master = nullptr;
    if (!unknown.empty()) {
        unknownBox = new SelectionCheckBox("", "");
        if (!bad.empty()) {
            badBox = new SelectionCheckBox("", "");
            master = new SelectionCheckBox("", "");
            master->addMember(unknownBox, true);
            master->addMember(badBox, true);
            auto* all = new tabline();
            all->add(new textfield("Select all:", 0), 3, 3, 0, "", "");
            all->add(master, 1, 1, 0, "", "s");
            checks->addLine(all);
            checks->addLine(check_table_spacer());
        }
        titleRow(*checks, "Status unknown for:");
        add_problem_section(*checks, current, unknown, *node, summary, plans, unknownBox);
    }
    if (!bad.empty()) {
        // With both lists filled the box already exists as a member of master. A new one here
        // would cut this section off from "Select all:".
        if (!badBox) badBox = new SelectionCheckBox("", "");
        if (!unknown.empty()) checks->addLine(check_table_spacer());
        checks->addLine(check_table_spacer());
        titleRow(*checks, "Status not good for:");
        add_problem_section(*checks, current, bad, *node, summary, plans, badBox);
    }
    SelectionCheckBox* selection = master ? master : unknownBox ? unknownBox : badBox;

    page->add(status);
    if (!unknown.empty() || !bad.empty()) {
        page->add(checks);
    } else {
        page->add(new NewLine);
        page->add(new textfield(down ? "Status: Node is down for maintenance"
                                     : "Status: Everything is fine",
                                kHeaderText));
    }

    if (!pda) {
        auto* links = new tabular(false, "0%");
        if (may_reset_node_scores(nodeId)) {
            links->add((new MouseOverLink(current.child(3), &images::resetAllScoresLink,
                                          "Reset all scores"))
                           ->setPdaTextLink(),
                       11, "", "zeropad");
        }
        auto* outer = new tabular(false, "100%");
        outer->setSpacing(0, 0);
        outer->add(links, 11, "0%", "");
        outer->add(new textfield("", 0), 11, "100%", "");
        auto* row = new tabline();
        row->add(outer, 1, 11, 0, "", "zeropad");
        if (selection) {
            if (MultiSelectionActionBox* box = selection_action_box(selection, true)) {
                box->setTopRow(false);
                row->add(box, 3, 11, 0, "", "zeropad s");
            }
        }
        checks->addLine(row);
    } else if (selection) {
        if (joined* buttons = selection_buttons_joined(selection, true)) page->add(buttons);
    }
    return new GenericForm(page, current.child(2));
}

}  // namespace cgi::status
