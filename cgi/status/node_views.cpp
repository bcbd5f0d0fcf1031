/*
 * Shows a node's views as a box of status lamps and, for a chosen view, the checks it names.
 * nodeview_box makes two requests, first for the views with their check ids, then for the status
 * of those checks, and gives a view the highest status found. nodeview_page puts that box on top,
 * finds the way from the root to the chosen view for the plans, and lists the checks by group. The
 * group boxes are members of one selection, on which the bulk actions at the end work.
 */
#include "cgi/status/node_views.h"

#include <map>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/query_parser.h"
#include "cgi/runtime.h"
#include "cgi/status/node_pages.h"
#include "cgi/status/node_requests.h"
#include "cgi/style.h"
#include "cgi/web_constants.h"
#include "cgi/widgets/boxes.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"

namespace cgi::status {

namespace {

constexpr uint32_t kStatusEnum = 0x10005;
constexpr int32_t kGreyText = 10;
constexpr int kViewsPerLine = 4;

// The view's checks as a set literal; every id passes the id check, since
// the text goes into a query.
std::string checkSet(const std::list<std::string>& ids) {
    // The opening brace is one character, so a size above 1 means that an id is already in and a
    // comma is due. An empty list would give {}, which nodeview_page avoids by testing the view's
    // checks first.
    std::string out = "{";
    for (const std::string& id : ids) {
        if (out.size() > 1) out += ",";
        out += tqlquery::idLiteral(id);
    }
    return out + "}";
}

comquery::Session& session() {
    comquery::Session* found = requestSession();
    if (found == nullptr) error::assertFail("the node view pages need the request's session");
    return *found;
}

std::string listingQuery(const std::string& set) {
    const std::string plan = kPlanEventsQuery;
    // The set goes in twice because a view can name two kinds of objects: checks directly under a
    // group, and accumulations below a check. For an accumulation, the part after the colon also
    // fetches the data of the check above it.
    return ".$ > CheckGroup[siblingName, longLabel] > CheckGroup*[longLabel, treeLabel]> ( "
           "Check$=1[longLabel, infoUrl, acknowledgeAlerts, comment]     { active = true & id in " +
           set + " }     > (CheckSummary[explanation,result] | ScoreInfo[status]        | " + plan +
           " | ActionConnection { active = true })  | Check[longLabel, infoUrl, "
           "acknowledgeAlerts, comment]{active=true}      > ( CheckAccumulation$=1[treeLabel, "
           "longLabel, infoUrl]          {id in " +
           set +
           " }          > (CheckSummary[explanation,result] | ScoreInfo[status]             | " +
           plan +
           " | ActionConnection { active = true })       : CheckSummary[explanation,result] | "
           "ScoreInfo[status]        | " +
           plan + "       | ActionConnection { active = true }))";
}

}  // namespace

tabular* nodeview_box(const pagepath& current) {
    const std::string nodeId = current.getParameter("node");
    (void)tqlquery::idLiteral(nodeId);
    // The node id is passed as the root of the select and not as part of the query text, so
    // idLiteral is called above for its check alone and its result is dropped.
    OwnedSelect views = send_select(nodeId, ".$ > NodeView[name, checks]");
    const InFlightSelects viewsGuard({&views});
    await_select(*views);
    const tqlquery::Object& node = views->find_result(nodeId);

    // Holds one entry per check id, even when several views name the same check, so that its
    // status is asked for once. The value 0 stands until a status is read.
    std::map<std::string, uint32_t> status;
    // Runs parallel to shown: checks[i] are the ids of the view shown[i], so both must grow
    // together in the loop below.
    std::vector<std::list<std::string>> checks;
    std::vector<const tqlquery::Object*> shown;
    for (const auto& child : node.children()) {
        if (child->className() != "NodeView") continue;
        shown.push_back(child.get());
        checks.emplace_back();
        child->get_objectset("checks", checks.back());
        for (const std::string& id : checks.back()) status.emplace(id, 0);
    }
    if (status.empty()) return nullptr;

    std::vector<std::string> roots;
    for (const auto& [id, value] : status) roots.push_back(id);
    OwnedSelect scores = send_select(roots, ". > ScoreInfo[status]");
    // Locals are destroyed in reverse order, so this guard ends before scores does and its
    // destructor still finds the select alive.
    const InFlightSelects scoresGuard({&scores});
    await_select(*scores);
    for (const auto& [id, root] : scores->results()) {
        const auto entry = status.find(id);
        // A check without a ScoreInfo has no status to read: it stays 0.
        if (entry == status.end() || root->children().empty()) continue;
        entry->second = root->children().front()->get_enum("status", kStatusEnum);
    }

    const Style& look = style();
    auto* table = new tabular(false, look.pda() ? std::to_string(look.contentWidth) : "100%");
    table->cssClass = "nodeviewtab";
    table->setSpacing(0, 4);
    table->addLine((new fullline(new textfield("NodeViews", 0), false))->setClass("shadedext"));
    const std::string chosen = current.getParameter("nodeview");
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (i % kViewsPerLine == 0) table->newLine();
        const tqlquery::Object& view = *shown[i];
        // The highest number wins: statuses 0, 3 and 2 light the lamp with 3, and a view without
        // checks keeps 0. The lookup with at() finds every id, since the map was filled from these
        // same lists.
        uint32_t worst = 0;
        for (const std::string& id : checks[i]) worst = std::max(worst, status.at(id));
        const std::string name = view.get_text("name");
        auto* cell = new tabular(false, "");
        cell->setSpacing(1, 0);
        cell->newLine();
        if (view.id() == chosen) {
            cell->add(new lamp(static_cast<int32_t>(worst), "", current, 1, false));
            cell->add(new textfield(name, kGreyText));
        } else {
            pagepath target("1.1.5", current);
            target.setParameter("nodeview", view.id());
            cell->add(new lamp(static_cast<int32_t>(worst), "", target, 1, true));
            cell->add(new link(target, new textfield(name, 0)));
        }
        table->add(cell);
    }
    // Fills the last line up to four cells: six views get two blanks, for i at 6 and 7, and eight
    // views get none.
    for (std::size_t i = shown.size(); i % kViewsPerLine != 0; ++i) table->add(new nbsp);
    return table;
}

content* nodeview_page(const pagepath& current) {
    auto* page = new tabular(false, "100%");
    page->cssClass = "nodeviewcontent";
    page->setSpacing(0, 0);
    auto* selection = new SelectionCheckBox("", "");
    auto* listing = new tabular(false, "100%");

    if (tabular* box = nodeview_box(current)) {
        page->add(box);
        page->newLine();
    }
    const std::string viewId = current.getParameter("nodeview");
    const bool pda = style().pda();
    if (viewId.empty()) return new GenericForm(page, current.child(2));

    // The way down from the root to the view, for the plans that govern
    // its checks.
    comquery::Session& s = session();
    // The query starts at the root because the domains above the node are needed for the plans.
    // The view id comes from the request and passes through idLiteral before it enters the text.
    OwnedSelect way = send_select(s.rootId(), "Domain* > Node > NodeView[name, checks]{id=" +
                                                  tqlquery::idLiteral(viewId) + "}");
    const InFlightSelects wayGuard({&way});
    await_select(*way);
    std::vector<std::string> ids;
    const tqlquery::Object* view = nullptr;
    // Goes down along the first children and collects the ids from the root to the view, both
    // included. Running out of children before a NodeView leaves view null.
    for (const tqlquery::Object* at = &way->find_result(s.rootId()); at != nullptr;) {
        ids.push_back(at->id());
        if (at->className() == "NodeView") {
            view = at;
            break;
        }
        at = at->children().empty() ? nullptr : at->children().front().get();
    }
    // A view that lies under no node of this root: the box alone.
    if (view == nullptr) return new GenericForm(page, current.child(2));

    // Has to stay alive while the rows are built, since plans points into its objects.
    OwnedSelect planSelect;
    std::vector<const tqlquery::Object*> plans = node_plans(ids, planSelect);

    std::list<std::string> viewChecks;
    view->get_objectset("checks", viewChecks);
    if (!viewChecks.empty()) {
        const std::string nodeId = current.getParameter("node");
        (void)tqlquery::idLiteral(nodeId);
        OwnedSelect listed = send_select(nodeId, listingQuery(checkSet(viewChecks)));
        const InFlightSelects listedGuard({&listed});
        await_select(*listed);
        tqlquery::Object& node = listed->find_result(nodeId);

        listing->cssClass = "checklisting";
        auto* all = new tabline();
        all->add(new textfield("Select all:", 0), 3, 3, 0, "", "");
        all->add(selection, 1, 1, 0, "", "s");
        listing->addLine(all);
        bool first = true;
        // The outer loop fixes the order of the groups as net, agent, snmp, whatever order the
        // children arrive in. A group without a siblingName matches none of the three and is not
        // listed.
        for (const char* kind : {"netchecks", "agentchecks", "snmpchecks"}) {
            for (const auto& child : node.children()) {
                if (child->className() != "CheckGroup" ||
                    child->get_string_opt("siblingName", "") != kind) {
                    continue;
                }
                if (!first) {
                    auto* spacer = new tabline();
                    spacer->add(new NewLine, 3, 0, 0, "", "");
                    spacer->add(new NewLine, 1, 0, 0, "", "s");
                    listing->addLine(spacer);
                }
                first = false;
                listing->addLine(
                    (new fullline(new textfield(child->get_text("longLabel"), 0), false))
                        ->setClass("shaded"));
                auto* header = new tabline();
                for (const char* title : {"Name", "Comment", "Status"}) {
                    header->add(new textfield(title, 0), 1, 1, 0, "", "undershaded");
                }
                // The header joins the table before the rows so that it stands above them. Its
                // fourth cell is added afterwards through the same pointer, because only
                // add_check_rows shows whether the group needs a box.
                listing->addLine(header);
                // Starts null for each group and is set by add_check_rows when there is something
                // to select. A box made this way becomes a member of the page's selection, so that
                // "Select all:" reaches its rows; otherwise an empty cell keeps the header at four
                // columns.
                SelectionCheckBox* group = nullptr;
                add_check_rows(*listing, *child, current, "1.1.5.1", plans, false, group, nullptr);
                if (group != nullptr) {
                    header->add(group, 1, 1, 0, "", "undershaded");
                    selection->addMember(group, true);
                } else {
                    header->add(new textfield("", 0), 1, 1, 0, "", "undershaded");
                }
            }
        }
        page->add(listing);
        page->newLine();
    }

    if (pda) {
        page->add(new nbsp, 0, "100%", "");
        if (joined* buttons = selection_buttons_joined(selection, false)) {
            page->add(buttons, 3, "0%", "");
        }
    } else if (MultiSelectionActionBox* box = selection_action_box(selection, false)) {
        box->setTopRow(false);
        auto* row = new tabline();
        row->add(new nbsp, 1, 11, 0, "", "zeropad");
        row->add(box, 3, 11, 0, "", "zeropad s");
        listing->addLine(row);
    }
    return new GenericForm(page, current.child(2));
}

}  // namespace cgi::status
