#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/query_parser.h"
#include "cgi/runtime.h"
#include "cgi/status/node_pages.h"
#include "cgi/status/node_requests.h"
#include "cgi/style.h"
#include "cgi/web_constants.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"

namespace cgi::status {

InFlightSelects::~InFlightSelects() {
    comquery::Session* session = requestSession();
    if (session == nullptr) return;
    for (OwnedSelect* select : selects_) {
        if (*select && session->holds(**select)) session->forget(**select);
    }
}

std::vector<const tqlquery::Object*> node_plans(const std::vector<std::string>& way,
                                                OwnedSelect& plans) {
    plans = send_select(way, std::string(".$ > ") + kPlanEventsQuery);
    const InFlightSelects guard({&plans});
    await_select(*plans);
    std::vector<const tqlquery::Object*> stack;
    for (const auto& [id, object] : plans->results()) {
        if (!object->children().empty()) stack.push_back(object->children().front().get());
    }
    return stack;
}

namespace {

const std::string kPlanSelector = kPlanEventsQuery;

// The three kinds of check page differ in their queries, their update
// block and how they take a missing check group.
enum class Kind { agent, net, snmp };

std::string summaryQuery(Kind kind, const std::string& node) {
    const std::string head = "Domain* > Node{id=" + node + "} > NodeSummary";
    switch (kind) {
        case Kind::agent:
            return head + "[lastCheckin, nextCheckin]";
        case Kind::net:
            return head + "[lastService, lastServiceRef, nextService, nextServiceRef]";
        case Kind::snmp:
            return head + "[lastSnmp,lastSnmpRef,nextSnmp,nextSnmpRef]";
    }
    return head;
}

std::string treeQuery(Kind kind) {
    static const std::string A =
        "CheckGroup*[longLabel, treeLabel] > (CheckGroup[longLabel, treeLabel] { "
        "agentId!=\"action\" } > Check$[treeLabel, infoUrl, comment, acknowledgeAlerts]       { "
        "active = true }     > (CheckSummary[explanation, result] | ScoreInfo[status]        | "
        "ActionConnection { active = true }        | ";
    static const std::string N =
        "CheckGroup*[longLabel, treeLabel]  > (Check$[treeLabel, infoUrl, comment, "
        "acknowledgeAlerts]       { active = true }     > (CheckSummary[explanation, result] | "
        "ScoreInfo[status]        | ActionConnection { active = true }        | ";
    static const std::string M =
        "CheckGroup*[longLabel, treeLabel]  > (Check$[treeLabel, infoUrl, comment, "
        "acknowledgeAlerts]       { active = true }     > (CheckSummary[explanation, result] | "
        "ScoreInfo[status]        | ";
    static const std::string B =
        "        | CheckAccumulation$[treeLabel, longLabel, infoUrl, comment, acknowledgeAlerts]  "
        "        > (CheckSummary[explanation, result] | ScoreInfo[status]             | ";
    static const std::string R =
        "        | ActionConnection { active = true }       | CheckAccumulation$[treeLabel, "
        "longLabel, infoUrl, comment, acknowledgeAlerts]          > (CheckSummary[explanation, "
        "result] | ScoreInfo[status]             | ";
    static const std::string C =
        " | ActionConnection { active = true }))    | MultiCheck[treeLabel, infoUrl, comment]{ "
        "active = true })";
    const std::string& P = kPlanSelector;
    switch (kind) {
        case Kind::agent:
            return A + P + B + P + C;
        case Kind::net:
            return N + P + B + P + C;
        case Kind::snmp:
            return M + P + R + P + C;
    }
    return "";
}

const char* historyText(Kind kind) {
    switch (kind) {
        case Kind::agent:
            return "1.1.3.1";
        case Kind::net:
            return "1.1.2.1";
        case Kind::snmp:
            return "1.1.4.1";
    }
    return "";
}

tablinebase* updateRow(Kind kind, const tqlquery::Object& summary) {
    switch (kind) {
        case Kind::agent:
            return agent_update_row(summary);
        case Kind::net:
            return net_update_row(summary);
        case Kind::snmp:
            return snmp_update_row(summary);
    }
    return nullptr;
}

// Column 1..4 of a check row.
void addResultCells(tabular& table, const tqlquery::Object& object, bool treeLabel,
                    const pagepath& current, const std::string& history,
                    const std::vector<const tqlquery::Object*>& plans) {
    pagepath graph(history, current);
    graph.setParameter("check", object.id());
    tabular* explanation = nullptr;
    tabular* result = nullptr;
    check_result_tables(object, graph, plans, explanation, result);
    table.newLine();
    table.add(check_name_table(object, treeLabel, current), 6, "", "lb");
    table.add(explanation, 6, "", "lb");
    table.add(result, 6, "", "lb");
}

GenericCheckBox* rowBox(const tqlquery::Object& object, SelectionCheckBox* group) {
    auto* box = new GenericCheckBox("ids", object.id());
    if (group) group->addMember(box, true);
    return box;
}

SelectionCheckBox* newGroupBox(SelectionCheckBox* master) {
    auto* box = new SelectionCheckBox("", "");
    if (master) master->addMember(box, true);
    return box;
}

tabline* spacerRow() {
    auto* row = new tabline();
    row->add(new NewLine, 3, 0, 0, "", "");
    row->add(new NewLine, 1, 0, 0, "", "s");
    return row;
}

}  // namespace

tabline* check_table_spacer() { return spacerRow(); }

void add_check_rows(tabular& table, tqlquery::Object& object, const pagepath& current,
                    const std::string& history, std::vector<const tqlquery::Object*>& plans,
                    bool tree, SelectionCheckBox*& group, SelectionCheckBox* master) {
    object.sort_children({"longLabel", true}, {"treeLabel", true});
    bool headerPending = true;
    for (const auto& owned : object.children()) {
        tqlquery::Object& child = *owned;
        const tqlquery::Object* plan = nullptr;
        for (const auto& grandchild : child.children()) {
            if (grandchild->className() == "Plan") {
                plan = grandchild.get();
                break;
            }
        }
        // The object's own plan governs its rows and those of its
        // accumulations, and no further.
        if (plan) plans.push_back(plan);
        const std::string& cls = child.className();
        if (cls == "CheckAccumulation") {
            addResultCells(table, child, tree, current, history, plans);
            table.add(rowBox(child, group), 5, "", "s");
        } else if (cls == "Check" || cls == "MultiCheck") {
            if (headerPending && tree) {
                headerPending = false;
                table.newLine();
                table.addLine(spacerRow());
                table.addLine(
                    (new fullline(new textfield(object.get_text("longLabel"), 0), false))
                        ->setClass("shaded"));
                auto* header = new tabline();
                for (const char* title : {"Name", "Comment", "Status"}) {
                    header->add(new textfield(title, 0), 1, 1, 0, "", "undershaded");
                }
                group = newGroupBox(master);
                header->add(group, 1, 1, 0, "", "undershaded");
                table.addLine(header);
            }
            addResultCells(table, child, tree, current, history, plans);
            if (cls == "Check") {
                if (!group) group = newGroupBox(master);
                table.add(rowBox(child, group), 5, "", "s");
            } else {
                table.add(new nbsp, 5, "", "s");
            }
            add_check_rows(table, child, current, history, plans, tree, group, master);
        }
        if (plan) plans.pop_back();
    }
    for (const auto& owned : object.children()) {
        if (owned->className() == "CheckGroup") {
            add_check_rows(table, *owned, current, history, plans, tree, group, master);
        }
    }
}

namespace {

// S1 and S2 go out together; the plans are fetched while the check tree
// is still on its way.
content* node_checks(const pagepath& current, Kind kind) {
    comquery::Session* found = requestSession();
    if (found == nullptr) error::assertFail("the pages of a node need the request's session");
    comquery::Session& session = *found;
    const std::string nodeId = current.getParameter("node");
    const std::string groupId = current.getParameter("checkgroup");
    // Both ids are checked before anything is sent.
    const std::string nodeLiteral = tqlquery::idLiteral(nodeId);
    (void)tqlquery::idLiteral(groupId);

    OwnedSelect summarySelect = send_select(session.rootId(), summaryQuery(kind, nodeLiteral));
    OwnedSelect treeSelect = send_select(groupId, treeQuery(kind));
    const InFlightSelects guard({&summarySelect, &treeSelect});

    await_select(*summarySelect);
    std::vector<std::string> way;
    const tqlquery::Object* at = &summarySelect->find_result(session.rootId());
    const tqlquery::Object* summary = nullptr;
    while (!summary) {
        if (at->className() == "NodeSummary") {
            summary = at;
            break;
        }
        if (at->children().empty()) throw error::EFatal("No node summary found");
        way.push_back(at->id());
        at = at->children().front().get();
    }

    OwnedSelect planSelect;
    std::vector<const tqlquery::Object*> plans = node_plans(way, planSelect);

    auto* status = new tabular(true, "100%");
    status->cssClass = "stattable";
    status->addLine(updateRow(kind, *summary));
    bool down = false;
    status->addLine(downtime_row(down, plans));

    await_select(*treeSelect);
    tqlquery::Object* checkGroup = nullptr;
    if (kind == Kind::net) {
        checkGroup = &treeSelect->find_result(groupId);
    } else {
        checkGroup = treeSelect->find_result_opt(groupId);
    }
    auto* body = new joined();
    body->add(status);
    if (!checkGroup) {
        if (kind == Kind::agent) return nullptr;
        return new GenericForm(body, current.child(2));
    }

    auto* checks = new tabular(false, "100%");
    checks->cssClass = "checklisting";
    checks->setSpacing(0, 4);
    SelectionCheckBox* master = nullptr;
    if (kind != Kind::net) {
        master = new SelectionCheckBox("", "");
        auto* all = new tabline();
        all->add(new textfield("Select all:", 0), 3, 3, 0, "", "");
        all->add(master, 1, 1, 0, "", "s");
        checks->addLine(all);
    }
    SelectionCheckBox* group = nullptr;
    add_check_rows(*checks, *checkGroup, current, historyText(kind), plans, true, group, master);
    SelectionCheckBox* selection = kind == Kind::net ? group : master;

    body->add(checks);
    if (style().pda()) {
        if (joined* buttons = selection_buttons_joined(selection, true)) body->add(buttons);
    } else if (MultiSelectionActionBox* box = selection_action_box(selection, true)) {
        box->setTopRow(false);
        auto* row = new tabline();
        if (kind == Kind::net) row->id = "buttonline";
        row->add(new nbsp, 1, 11, 0, "", "zeropad");
        row->add(box, 3, 11, 0, "", "zeropad s");
        checks->addLine(row);
    }
    return new GenericForm(body, current.child(2));
}

}  // namespace

content* node_agent_checks(const pagepath& current) { return node_checks(current, Kind::agent); }
content* node_net_checks(const pagepath& current) { return node_checks(current, Kind::net); }
content* node_snmp_checks(const pagepath& current) { return node_checks(current, Kind::snmp); }

}  // namespace cgi::status
