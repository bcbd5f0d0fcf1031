/*
 * Loads a graphical view and the status of the objects on it, and turns a status into a colour, a
 * word and bubble content. selectGraphicalView comes first, since selectEntryStatusTree builds its
 * id set from that view's nodes; an object of the tree then goes to graphicalViewEntryStatus. Both
 * selects are kept for the page because callers receive references into their results. The colour
 * and word lookups read one table, indexed by status.
 */
#include "cgi/views/graphical_view_entries.h"

#include "cgi/comquery.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_parser.h"
#include "cgi/runtime.h"
#include "cgi/view_lookups.h"
#include "cgi/views/status_boxes.h"
#include "cgi/views/view_entries.h"
#include "cgi/widgets/content.h"
#include "common/errors.h"

namespace cgi::views {

namespace {

// Brings the view and its nodes in one select, so the pages can read flags, labels and coordinates
// straight from the result.
constexpr const char* kViewQuery = ".$! > GraphicalViewNode!";

// How each status shows on a graphical view. Only warning and alert stand
// out; the dependent warning and alert states read as downtime, since the
// object itself is not the cause.
struct StatusLook {
    const char* color;
    // Must stay free of blanks: it is a field of the blank-separated status lines and part of a
    // CSS class name.
    const char* word;
};
// The position in the table is the status number, so rows must not be reordered or left out.
constexpr StatusLook kStatusLooks[] = {
    {"grey", "Unknown"},    // 0 No checks
    {"green", "OK"},        // 1 OK
    {"green", "Downtime"},  // 2 Scheduled Downtime (OK)
    {"green", "OK"},        // 3 Dependent (OK)
    {"grey", "Downtime"},   // 4 Scheduled Downtime (Unknown)
    {"grey", "Unknown"},    // 5 Dependent (Unknown)
    {"grey", "Downtime"},   // 6 Scheduled Downtime (Warning)
    {"grey", "Downtime"},   // 7 Dependent (Warning)
    {"grey", "Downtime"},   // 8 Scheduled Downtime (Alert)
    {"grey", "Downtime"},   // 9 Dependent (Alert)
    {"grey", "Unknown"},    // 10 Yet unknown
    {"grey", "Unknown"},    // 11 Unknown
    {"yellow", "Warning"},  // 12 Warning
    {"red", "Alert"},       // 13 Alert
};
// Derived from the table, so the range checks below follow when a row is added.
constexpr int32_t kStatusCount = static_cast<int32_t>(sizeof kStatusLooks / sizeof kStatusLooks[0]);

// Reads from a status child of the object, which is there because the tree queries end by asking
// for these child classes.
int32_t statusProperty(const tqlquery::Object& object, const char* childClass,
                       const char* property) {
    return static_cast<int32_t>(childOfClass(object, childClass).get_enum(property, kStatusType));
}

}  // namespace

std::string graphicalViewEntryId(int32_t n) { return "graphical-view-entry-" + std::to_string(n); }

// The result of idLiteral is dropped on purpose: the call is there to throw on a malformed id
// before a select is sent.
tqlquery::Object& selectGraphicalView(const std::string& viewId) {
    (void)tqlquery::idLiteral(viewId);
    tqlquery::Select& select = keep_for_page(send_select(viewId, kViewQuery));
    await_select(select);
    return select.find_result(viewId);
}

// Each further id brings its own leading comma, which works because the domain's id is always in
// front. Nodes without an entry add nothing.
std::string entryStatusTreeQuery(const std::string& domainId, const tqlquery::Object& view) {
    std::string text = ".*[treeLabel, longLabel] > .$[treeLabel, longLabel] { id in { " +
                       tqlquery::idLiteral(domainId);
    for (const auto& node : view.children()) {
        if (node->className() != "GraphicalViewNode" || node->is_null("entry")) continue;
        text += "," + tqlquery::idLiteral(node->get_object("entry"));
    }
    text += " } } > (StatusInfo! | ScoreInfo! | CheckSummary! | ActionConnection)";
    return text;
}

const tqlquery::Object& selectEntryStatusTree(const tqlquery::Object& view) {
    const std::string domainId = requestSession()->domainId();
    tqlquery::Select& select =
        keep_for_page(send_select(domainId, entryStatusTreeQuery(domainId, view)));
    await_select(select);
    return select.find_result(domainId);
}

// Nodes and domains carry their status in StatusInfo, checks and accumulations in ScoreInfo. A
// view has no such child here, so its status is worked out from its own entries. On false the
// caller has to supply a value, since status is not written.
bool graphicalViewEntryStatus(const tqlquery::Object& object, int32_t& status) {
    const std::string& cls = object.className();
    if (cls == "Node" || cls == "Domain") {
        status = statusProperty(object, "StatusInfo", "worst");
        return true;
    }
    if (cls == "Check" || cls == "CheckAccumulation") {
        status = statusProperty(object, "ScoreInfo", "status");
        return true;
    }
    if (cls == "View" || cls == "GraphicalView") {
        ViewEntryMap entries;
        // The two kinds of view keep their entries in different child classes. The entries must be
        // fetched first, because the statuses are looked up for them and viewStatus combines both.
        fetchViewEntries(entries, object.id(), cls == "View" ? "ViewEntry" : "GraphicalViewNode");
        EntryStatusMap statuses;
        fetchEntryStatuses(statuses, entries);
        status = viewStatus(object.id(), entries, statuses);
        return true;
    }
    return false;
}

const char* enum_status2color(int32_t status) {
    // Checked before the table is indexed: -1 and 14 both throw.
    if (status < 0 || status >= kStatusCount) throw error::EFatal("enum_status2color.");
    return kStatusLooks[status].color;
}

const char* enum_status2shortstatus(int32_t status) {
    if (status < 0 || status >= kStatusCount) throw error::EFatal("enum_status2shortstatus");
    return kStatusLooks[status].word;
}

div* graphicalViewBubbleContent(const std::string& elementId, const pagepath& path,
                                const tqlquery::Object& node, const tqlquery::Object& object,
                                const tqlquery::Object& tree, int32_t status, int64_t start,
                                int64_t end) {
    auto* inner = new joined();
    // Written as raw markup, which suits the fixed words of the table; text from a user would not
    // belong here.
    inner->add(new BodyRaw(std::string("<div class=\"shortstatus\" style=\"clear: none\">") +
                           enum_status2shortstatus(status) + "</div>\n"));
    inner->add(makeEntryBox(pagepath(path), node, object, tree, nullptr, start, end));
    auto* bubble = new div(inner);
    // The suffix keeps this id apart from the surrounding bubble's, which ends in "-bubble".
    bubble->id = elementId + "-bubble-content";
    return bubble;
}

GraphicalViewImage* makeGraphicalViewImage(const tqlquery::Object& view) {
    // The view's version is part of the address, so a changed view gets a new address and a
    // browser does not show its cached old picture.
    auto* image = new GraphicalViewImage("graphimage.cgi?large_image_id=" + view.id() +
                                             "&image_version=" + view.version() +
                                             image_link_parameters(false),
                                         "Image");
    image->id = "graphical-view-image";
    return image;
}

}  // namespace cgi::views
