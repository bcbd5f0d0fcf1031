/*
 * Turns the entries of a view into one query and hands the answer to the alert list resolver,
 * which renders the table. view_alert_list fetches the entries, gets the query text from
 * viewAlertListQuery, and runs it from the session's domain. The query joins a branch for objects
 * named by id with an alternative per usable node-class filter. An empty query is not sent, and
 * the resolver then gets a null top object.
 */
#include "cgi/views/view_alert_list.h"

#include "cgi/admin/alert_list.h"
#include "cgi/comquery.h"
#include "cgi/query_parser.h"
#include "cgi/runtime.h"
#include "cgi/web_constants.h"
#include "cgi/widgets/text.h"

namespace cgi::views {

namespace {

// Head and tail enclose the id list, and the braces opened here are closed by kIdTail. The
// literals 5 and 8 give "{id in { 5, 8} }".
const std::string kIdHead = std::string(
                                ".=1[name, label, nodeClasses, treeLabel, longLabel, infoUrl, "
                                "comment, ") +
                            kCheckKindProperties + "] {id in { ";
constexpr const char* kIdTail =
    "} } > (ScoreInfo[status] | CheckSummary[result] | NodeSummary[badChecks, lastCheckin]| "
    "StatusInfo[countAlert, countWarn, worst, checkin, system, network])";
constexpr const char* kClassNodeProperties =
    "=1[name, label, treeLabel, infoUrl, nodeClasses, comment]";
constexpr const char* kClassNodeTail =
    " > (NodeSummary[badChecks, lastCheckin] | StatusInfo[countAlert, countWarn, worst, checkin])";

// Must pass before nodes_in_classes_query is called with the same ids. One unknown class rejects
// the whole set; an empty set would pass, but the caller has dealt with that case already.
bool knowsAll(const NodeClassHierarchy& hierarchy, const std::set<std::string>& classIds) {
    for (const std::string& id : classIds) {
        if (hierarchy.classes.count(id) == 0) return false;
    }
    return true;
}

}  // namespace

std::string viewAlertListQuery(const ViewEntryMap& entries, const NodeClassHierarchy& hierarchy) {
    std::string ids;
    std::string classes;
    for (const auto& [viewId, record] : entries) {
        if (record.nodeClasses.empty()) {
            // Without node classes, an entry whose type is above 2 adds nothing to the query.
            if (record.viewType > 2) continue;
            if (!ids.empty()) ids += ", ";
            ids += tqlquery::idLiteral(record.entryId);
            continue;
        }
        // A class deleted since the filter was set matches no node; asking
        // the hierarchy for it would end the page instead.
        if (!knowsAll(hierarchy, record.nodeClasses)) continue;
        if (!classes.empty()) classes += "|";
        // The class alternatives are joined by "|" and end in the same tail, so the nodes arrive
        // with the children that the tail names.
        classes +=
            nodes_in_classes_query(record.nodeClasses, hierarchy, "", kClassNodeProperties).second +
            kClassNodeTail;
    }
    // Nothing to select (only nested views without objects, or filters on
    // deleted classes): an empty alternative is no query at all.
    if (ids.empty() && classes.empty()) return "";
    std::string query = "Domain*[name, label, treeLabel, nodeClasses, comment, infoUrl] > (";
    if (!ids.empty()) {
        query += " .*[name, label, treeLabel, nodeClasses, comment, infoUrl] > " + kIdHead + ids +
                 kIdTail;
    }
    if (!classes.empty()) {
        // The bar is written when both parts exist, because an alternative may not be empty. Ids
        // alone or classes alone stand in the parentheses without one.
        if (!ids.empty()) query += " | ";
        query += classes;
    }
    return query + ")";
}

content* view_alert_list(const pagepath& path) {
    const std::string viewId = path.getParameter("view");
    ViewEntryMap entries;
    fetchViewEntries(entries, viewId, "ViewEntry");
    if (entries.empty()) return new textfield("No objects in view", 0);

    const NodeClassHierarchy& hierarchy = admin::root_nodeclass_hierarchy();
    const std::string domainId = requestSession()->domainId();
    const std::string query = viewAlertListQuery(entries, hierarchy);
    const tqlquery::Object* top = nullptr;
    if (!query.empty()) {
        tqlquery::Select& select = keep_for_page(send_select(domainId, query));
        await_select(select);
        top = select.find_only_result_opt();
    }
    admin::AlertListResolver resolver(path, admin::alertFilterFlags(path), top, hierarchy);
    return resolver.render(path, 3);
}

}  // namespace cgi::views
