/*
 * Builds the status box of a view entry from the entry's settings and the status tree.
 * makeEntryBox chooses a builder by the object's class; the domain, node and check builders here
 * look the object up in the tree, read its status and return null when the state filter hides it.
 * Otherwise they create the box through statusBox, add the side column if selection is wanted, and
 * fill the body with counts, a graph or a check summary. The path supplies the filter and display
 * switches and is the base of the links. Building a box also changes the page, since statusBox
 * registers a startup script.
 */
#include "cgi/views/status_boxes.h"

#include <ctime>
#include <list>
#include <set>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/runtime.h"
#include "cgi/status/history.h"
#include "cgi/status/overview.h"
#include "cgi/view_lookups.h"
#include "cgi/views/box_titles.h"
#include "cgi/views/view_box.h"
#include "cgi/views/view_entries.h"
#include "cgi/widgets/image.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "common/numbers.h"
#include "common/time_zone.h"

namespace cgi::views {

namespace {

constexpr int32_t kCenter = 1;
constexpr int32_t kLeft = 2;
constexpr int32_t kRight = 3;
constexpr int32_t kSmallGraph = 0;

// One row of a count table. The label is a widget and not a string, so that a row can carry a
// link, as the warning and alert rows of domains do.
struct Count {
    content* label;
    uint32_t value;
};

// The parameter is a reference to an array of exactly three rows, so the compiler refuses a table
// with any other number of counts.
content* countTable(const Count (&counts)[3]) {
    auto* table = new tabular(false, "100%");
    table->setSpacing(0, 0);
    for (const Count& count : counts) {
        table->newLine();
        table->add(count.label, kLeft);
        table->add(new textfield(uint2str(count.value), 0), kRight);
    }
    return table;
}

// An entry without the flag, or with a null one, gets the long labels.
bool condensed(const tqlquery::Object& entry) {
    return entry.has("condensed") && entry.get_bool_opt("condensed", false);
}

// A true flag of the entry, absent or null counting as the default.
bool flagOr(const tqlquery::Object& entry, const char* name, bool fallback) {
    return entry.has(name) ? entry.get_bool_opt(name, fallback) : fallback;
}

bool fullScreen(const pagepath& path) { return path.getParameter("viewdisabletop") == "yes"; }

// The labels of the domain boxes: the warning and alert lines lead to the
// domain's overview filtered to that state when they count anything.
content* stateLink(const pagepath& path, const std::string& domainId, const char* text,
                   uint32_t count, bool alert) {
    // With a count of zero the label stays plain text, since the filtered overview would have
    // nothing to list.
    if (count == 0) return new textfield(text, 0);
    pagepath target("1.1", path);
    target.setParameter("domain", domainId);
    target.setParameter("green", "off");
    // One state stays on in the target. For the alert line the parameters are green off, yellow
    // off, red on; for the warning line yellow and red change places.
    target.setParameter("yellow", alert ? "off" : "on");
    target.setParameter("red", alert ? "on" : "off");
    return new link(target, new textfield(text, 0));
}

content* domainCounts(const tqlquery::Object& entry, const pagepath& path,
                      const std::string& domainId, uint32_t ok, uint32_t warning, uint32_t alert) {
    const bool small = condensed(entry);
    const Count counts[3] = {
        {new textfield(small ? "OK:" : "Nodes OK:", 0), ok},
        {stateLink(path, domainId, small ? "Warn:" : "Nodes in warning state:", warning, false),
         warning},
        {stateLink(path, domainId, small ? "Alert:" : "Nodes in alert state:", alert, true), alert},
    };
    return countTable(counts);
}

// Creates the box and queues its alert script on the page. Keep the order: the alert id is on the
// box by the time the script is made from it. Because of this effect on the page, the builders ask
// the state filter first and call this for boxes that will be shown.
ViewBox* statusBox(int32_t status, content* title, const std::string& alertId) {
    auto* box = new ViewBox(status, title, nullptr);
    box->setAlertId(alertId);
    thePage.addStartupScript(box->alertStateScript());
    return box;
}

content* titleLink(const pagepath& target, const tqlquery::Object& entry,
                   const tqlquery::Object& tree) {
    return new link(target, viewBoxTitle(entry, tree), "", "viewbox");
}

// Reads a status enum from the object's child of the given class. Domains and nodes keep theirs in
// StatusInfo as "worst", checks in ScoreInfo as "status".
int32_t statusOf(const tqlquery::Object& object, const char* childClass, const char* property) {
    return static_cast<int32_t>(childOfClass(object, childClass).get_enum(property, kStatusType));
}

// Finds the entry's object in the status tree and fills ancestors with the objects on the way to
// it, outermost first; nodeViewBox and checkViewBox read that list afterwards. The tree must
// contain the object: a miss is an assertion failure, not a hidden box.
const tqlquery::Object& shownObject(const tqlquery::Object& entry, const tqlquery::Object& tree,
                                    std::vector<const tqlquery::Object*>& ancestors) {
    const tqlquery::Object* object = findObjectWithPath(tree, entry.get_object("entry"), ancestors);
    if (object == nullptr) error::assertFail("entry object not in the status tree");
    return *object;
}

std::vector<std::string> classIdsOf(const tqlquery::Object& entry) {
    std::list<std::string> ids;
    if (entry.has("nodeClasses") && !entry.is_null("nodeClasses")) {
        entry.get_objectset("nodeClasses", ids);
    }
    // The set drops duplicates and fixes the order, so the same filter gives the same list however
    // the ids were stored. The order is that of text: "10" comes before "9".
    const std::set<std::string> sorted(ids.begin(), ids.end());
    return std::vector<std::string>(sorted.begin(), sorted.end());
}

}  // namespace

std::string calendarTime(int64_t t) {
    std::tm parts{};
    localtime_tz(displayZone(), parts, t);
    char text[64];
    // strftime returns 0 when the text does not fit the buffer, and the buffer's contents are then
    // undefined, so a bare line feed is returned instead. %e pads the day with a space, which
    // keeps the width fixed: "Dec  8" is as long as "Dec 28".
    if (std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y\n", &parts) == 0) return "\n";
    return text;
}

// Dispatches on the exact class name. The time range goes to check boxes alone, as they may draw a
// graph, and the boxes of views get no master, so they cannot join the selection here. An unknown
// class gives a visible box that names it, so one odd entry does not end the whole page.
content* makeEntryBox(const pagepath& path, const tqlquery::Object& entry,
                      const tqlquery::Object& object, const tqlquery::Object& tree,
                      SelectionCheckBox* master, int64_t start, int64_t end) {
    const std::string& cls = object.className();
    if (cls == "Domain") {
        // A domain entry with node classes shows counts for the matching nodes instead of the
        // domain's stored totals.
        if (!classIdsOf(entry).empty()) return filteredDomainViewBox(entry, tree, path, master);
        return domainViewBox(entry, tree, path, master);
    }
    if (cls == "Node") return nodeViewBox(entry, tree, path, master);
    if (cls == "Check" || cls == "CheckAccumulation") {
        return checkViewBox(entry, tree, path, start, end, master);
    }
    if (cls == "View") return viewViewBox(entry, tree, path);
    if (cls == "GraphicalView") return graphicalViewViewBox(entry, tree, path);
    auto* box = new ViewBox(new textfield("(unknown object)", 0), nullptr);
    box->add(new textfield("Unknown objecttype (" + cls + ") found in view.", 0));
    return box;
}

content* domainViewBox(const tqlquery::Object& entry, const tqlquery::Object& tree,
                       const pagepath& path, SelectionCheckBox* master) {
    std::vector<const tqlquery::Object*> ancestors;
    const tqlquery::Object& domain = shownObject(entry, tree, ancestors);
    if (domain.className() != "Domain") error::assertFail("obj not domain in domainViewBox");
    const int32_t status = statusOf(domain, "StatusInfo", "worst");
    // The filter is asked before statusBox, so that a hidden box leaves no startup script behind
    // on the page. The other builders keep the same order.
    if (!shouldDisplayBox(path, status)) return nullptr;
    pagepath target("1.1", path);
    target.setParameter("domain", domain.id());
    ViewBox* box = statusBox(status, titleLink(target, entry, tree), "domain:" + domain.id());
    if (!fullScreen(path) && master != nullptr) {
        // The path argument is empty because addViewBoxExtras uses it for nodes alone.
        addViewBoxExtras(entry, domain, box, path, master, "");
    }
    const tqlquery::Object& info = childOfClass(domain, "StatusInfo");
    box->add(domainCounts(entry, path, domain.id(), info.get_unsigned("countOK"),
                          info.get_unsigned("countWarn"), info.get_unsigned("countAlert")));
    return box;
}

content* filteredDomainViewBox(const tqlquery::Object& entry, const tqlquery::Object& tree,
                               const pagepath& path, SelectionCheckBox* master) {
    std::vector<const tqlquery::Object*> ancestors;
    const tqlquery::Object& domain = shownObject(entry, tree, ancestors);
    if (domain.className() != "Domain") error::assertFail("obj not domain in domainViewBox");
    const std::vector<std::string> classIds = classIdsOf(entry);
    std::string alertId = "domainnodeclass:";
    std::string listed;
    for (const std::string& id : classIds) {
        alertId += id;
        if (!listed.empty()) listed += ",";
        // Comma-separated ids for the link's "nodeclasses" parameter: the classes 4 and 7 become
        // "4,7".
        listed += id;
    }
    const tqlquery::Object* nodes = filteredDomainStatusSelect(
        domain.id(), std::set<std::string>(classIds.begin(), classIds.end()));
    // A null answer means that no node matches the filter. The box then gets status 0, a title
    // without a link and no side column, and it skips shouldDisplayBox.
    if (nodes == nullptr) {
        // Nothing to filter by state: the box says so even where "No
        // checks" boxes are hidden.
        ViewBox* box = statusBox(0, viewBoxTitle(entry, tree), alertId);
        auto* table = new tabular(false, "100%");
        table->setSpacing(0, 0);
        // The casts give the list one element type, without which the loop would not compile. The
        // blank third line makes the table as tall as the three rows of a count table.
        for (content* line : {static_cast<content*>(new textfield("No nodes matching", 0)),
                              static_cast<content*>(new textfield("NodeClass filter", 0)),
                              static_cast<content*>(new nbsp())}) {
            table->newLine();
            table->add(line, kLeft);
        }
        box->add(table);
        return box;
    }
    int32_t worst = 0;
    int32_t ok = 0;
    int32_t warning = 0;
    int32_t alert = 0;
    // Fills all four numbers from the selected nodes. The domain's own StatusInfo is not used
    // here, as it takes no account of the entry's filter.
    countFilteredDomainStatuses(*nodes, worst, ok, warning, alert);
    if (!shouldDisplayBox(path, worst)) return nullptr;
    pagepath target("1.1.11", path);
    target.setParameter("nodeclasses", listed);
    target.setParameter("filtermode", "all");
    ViewBox* box = statusBox(worst, titleLink(target, entry, tree), alertId);
    if (!fullScreen(path) && master != nullptr) {
        addViewBoxExtras(entry, domain, box, path, master, "");
    }
    box->add(domainCounts(entry, path, domain.id(), static_cast<uint32_t>(ok),
                          static_cast<uint32_t>(warning), static_cast<uint32_t>(alert)));
    return box;
}

content* nodeViewBox(const tqlquery::Object& entry, const tqlquery::Object& tree,
                     const pagepath& path, SelectionCheckBox* master) {
    std::vector<const tqlquery::Object*> ancestors;
    const tqlquery::Object& node = shownObject(entry, tree, ancestors);
    if (node.className() != "Node") error::assertFail("entry not node in nodeViewBox");
    const int32_t status = statusOf(node, "StatusInfo", "worst");
    if (!shouldDisplayBox(path, status)) return nullptr;
    pagepath target("1.1.1", path);
    target.setParameter("node", node.id());
    ViewBox* box = statusBox(status, titleLink(target, entry, tree), "node:" + node.id());
    if (!fullScreen(path) && master != nullptr) {
        std::string domainPath;
        const std::string& sessionDomain = requestSession()->domainId();
        for (const tqlquery::Object* ancestor : ancestors) {
            // The session's domain is left out, so the path is relative to it. With ancestors
            // Root, A and B and a session in Root, the result is "A.B"; a node directly under Root
            // gets an empty path.
            if (ancestor->id() == sessionDomain) continue;
            if (!domainPath.empty()) domainPath += ".";
            domainPath += ancestor->get_text("name");
        }
        addViewBoxExtras(entry, node, box, path, master, domainPath);
    }
    const tqlquery::Object& info = childOfClass(node, "StatusInfo");
    const bool small = condensed(entry);
    // Same layout as the domain counts, but the numbers are checks of this node and the labels
    // carry no links.
    const Count counts[3] = {
        {new textfield(small ? "OK:" : "Checks OK:", 0), info.get_unsigned("countOK")},
        {new textfield(small ? "Warn:" : "Checks in warning state:", 0),
         info.get_unsigned("countWarn")},
        {new textfield(small ? "Alert:" : "Checks in alert state:", 0),
         info.get_unsigned("countAlert")},
    };
    box->add(countTable(counts));
    return box;
}

content* checkViewBox(const tqlquery::Object& entry, const tqlquery::Object& tree,
                      const pagepath& path, int64_t start, int64_t end, SelectionCheckBox* master) {
    std::vector<const tqlquery::Object*> ancestors;
    const tqlquery::Object& check = shownObject(entry, tree, ancestors);
    if (check.className() != "Check" && check.className() != "CheckAccumulation") {
        error::assertFail("entry not check in checkViewBox");
    }
    const int32_t status = statusOf(check, "ScoreInfo", "status");
    if (!shouldDisplayBox(path, status)) return nullptr;
    pagepath target("1.1.1.1", path);
    target.setParameter("check", check.id());
    // Walks from the innermost ancestor outwards to the nearest node. The test runs before the
    // decrement, so the unsigned index does not wrap and an empty list gives no pass. For
    // ancestors D (domain), N (node), C (accumulation), i is 2 at C, then 1 at N: "node" becomes N
    // and "domain" becomes D.
    for (size_t i = ancestors.size(); i-- > 0;) {
        if (ancestors[i]->className() != "Node") continue;
        target.setParameter("node", ancestors[i]->id());
        // A node that heads the list has no ancestor before it, so the index must be checked
        // before stepping back.
        if (i > 0) target.setParameter("domain", ancestors[i - 1]->id());
        break;
    }
    ViewBox* box = statusBox(status, titleLink(target, entry, tree), "check:" + check.id());
    if (!fullScreen(path) && master != nullptr) {
        addViewBoxExtras(entry, check, box, path, master, "");
    }
    // An entry that asks for a graph gets it as its whole body, and the function returns before
    // the text summary. Without the flag the summary is shown.
    if (flagOr(entry, "showGraph", false)) {
        cgi::status::GraphFlags flags;
        // These switches come from the path and so apply to the graphs of the whole page. The axis
        // and detail flags below come from the entry, and are on unless the entry turns them off.
        flags.minMax = path.getParameter("show_minmax") == "yes";
        flags.noResponse = path.getParameter("show_pktloss") == "yes";
        flags.autoScale = path.getParameter("autoscale") == "yes";
        flags.tableStyle =
            path.getParameter("tableuptime") == "yes" || path.getParameter("tableenum") == "yes";
        flags.xTicks = flagOr(entry, "showXAxis", true);
        flags.yTicks = flagOr(entry, "showYAxis", true);
        flags.topDetails = flagOr(entry, "showTopDetails", true);
        box->add(new link(target, cgi::status::history_graph_image(check.id(), {}, kSmallGraph,
                                                                   start, end, flags, false)));
        return box;
    }
    const tqlquery::Object& summary = childOfClass(check, "CheckSummary");
    auto* table = new tabular(false, "100%");
    table->setSpacing(0, 0);
    table->newLine();
    table->add(new textfield(textPropertyOr(summary, "explanation", "unknown"), 0), kCenter);
    table->newLine();
    table->add(new textfield(textPropertyOr(summary, "result", "unknown"), 0), kCenter);
    table->newLine();
    table->add(new textfield("Checked:", 0), kLeft);
    // An absent or null time counts as 0, so the row is still printed and get_time is not called
    // without a value.
    const int64_t lastCheck = (summary.has("lastCheck") && !summary.is_null("lastCheck"))
                                  ? summary.get_time("lastCheck")
                                  : 0;
    table->add(new textfield(calendarTime(lastCheck), 0), kRight);
    box->add(table);
    return box;
}

void addViewBoxExtras(const tqlquery::Object& entry, const tqlquery::Object& object, ViewBox* box,
                      const pagepath& path, SelectionCheckBox* master,
                      const std::string& domainPath) {
    // The value packs what a form handler needs to know about a ticked box: class, id and version
    // of the object, then the id of the view entry. Node 12 at version 3 in entry 40 gives
    // "Node,12,3,40". The order of the parts must stay as it is for whoever splits the value.
    auto* select = new GenericCheckBox(
        "sel", object.className() + "," + object.id() + "," + object.version() + "," + entry.id());
    master->addMember(select, true);
    box->addSideItem(select);

    // The order of the tests matters: the text is read once the property is known to be present
    // and not null. An empty comment gets no icon.
    if (object.has("comment") && !object.is_null("comment") &&
        !object.get_text("comment").empty()) {
        pagepath popup("1.1.9", path);
        popup.setParameter("obj", object.id());
        auto* opener = new newlink(popup, new image(images::noteSmall, "Comment"), 1);
        opener->setWindowSize(340, 480);
        // The comment is shown in the tooltip, while a click on the icon opens the comment page in
        // a window of its own.
        box->addSideItem(new ToolTip(opener, new KVMLText(object.get_text("comment"))));
    }
    if (object.has("infoUrl") && !object.is_null("infoUrl") &&
        !object.get_text("infoUrl").empty()) {
        box->addSideItem(new OtherLink(object.get_text("infoUrl"),
                                       new image(images::infoLinkSmall, "Link"), "_blank"));
    }
    // One action connection is enough for the icon, and the break keeps it single however many of
    // them the object has.
    for (const auto& child : object.children()) {
        if (child->className() != "ActionConnection") continue;
        pagepath actions = path.child(20);
        actions.setParameter("check", object.id());
        box->addSideItem(
            new ToolTip(new link(actions, new image(images::actionsSmallBox, "Actions")),
                        std::string("Actions")));
        break;
    }
    // The tool link needs the node's name and label and the path built by nodeViewBox, so objects
    // of other classes get none.
    if (object.className() == "Node" && cgi::status::use_java_enabled()) {
        pagepath tools("1.25", path);
        tools.setParameter("la_node", object.get_text("name"));
        tools.setParameter("la_label", object.get_text("label"));
        tools.setParameter("la_domain", domainPath);
        const tqlquery::Object* user = current_user();
        // Without a current user the name is passed as empty, so the parameter is present either
        // way.
        tools.setParameter("la_username", user != nullptr ? user->get_text("name") : "");
        auto* icon = new MouseOverImage(&images::toolAppletSmall, "Launch");
        icon->cssClass = "tals";
        box->addSideItem(new ToolLink(
            tools, new ToolTip(icon, std::string("Launch tool applet used for performing work on "
                                                 "the node from this browser host."))));
    }
}

}  // namespace cgi::views
