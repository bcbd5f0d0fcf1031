/*
 * Builds the status overview, a tree of domains, nodes, exports, reports and network scans with
 * status columns. status_overview makes the query texts, loads the objects and the node classes,
 * walks from the session's domain to the chosen one, and then adds the chosen domain's children
 * class by class. The page's filter parameters shape the query itself, so the rows are made from
 * what it returns without a second status test. At the root without a filter, an empty tree can be
 * followed by a hint on how to start monitoring.
 */
#include "cgi/status/overview.h"

#include <memory>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/query_parser.h"
#include "cgi/query_requests.h"
#include "cgi/runtime.h"
#include "cgi/style.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"

namespace cgi::status {

namespace {

comquery::Session& theSession() {
    comquery::Session* session = requestSession();
    if (session == nullptr) error::assertFail("the status overview needs the request's session");
    return *session;
}

// Sent and awaited; the page keeps it until the page is written, for the
// rows hold pointers into its objects.
tqlquery::Select* runSelect(const std::string& root, const std::string& query) {
    static std::vector<OwnedSelect> kept;
    kept.emplace_back(new tqlquery::Select(root, query, 0u));
    // The vector may move its handles when it grows, but the Select objects stay where they are,
    // so pointers returned by earlier calls remain usable.
    tqlquery::Select* select = kept.back().get();
    theSession().send(*select);
    theSession().await(*select);
    return select;
}

bool off(const pagepath& current, const char* name) { return current.getParameter(name) == "off"; }

// Every excluded state must be ruled out, hence the "&": property worst with ES_NA and ES_GOOD
// gives {worst != ES_NA & worst != ES_GOOD}.
std::string condition(const std::vector<std::string>& excluded, const char* property) {
    std::string text = "{";
    for (std::size_t i = 0; i < excluded.size(); ++i) {
        if (i > 0) text += " & ";
        text += std::string(property) + " != " + excluded[i];
    }
    return text + "}";
}

// The "reports" parameter is not in the list, since it merely drops a branch of the query and puts
// no condition on a status.
bool filtered(const pagepath& current) {
    for (const char* name : {"green", "yellow", "red", "downtime", "dependent"}) {
        if (off(current, name)) return true;
    }
    return false;
}

// Skips the cells before from. Callers pass 2, because the first two cells of a row are not
// columns: six cells leave four options.
optiontree::Options asOptions(const std::vector<content*>& cells, std::size_t from, int32_t number) {
    optiontree::Options options;
    for (std::size_t i = from; i < cells.size(); ++i) options.push_back({cells[i], "", "", number});
    return options;
}

content* tipped(const std::string& label, content* tip) {
    return new ToolTip(new textfield(label, 0), tip);
}

}  // namespace

// A missing profile means no tools, while a profile that lacks useJava counts as enabled.
bool use_java_enabled() {
    if (style().pda()) return false;
    const tqlquery::Object* profile = current_user_profile();
    return profile && profile->get_bool_opt("useJava", true);
}

// The headers stand in the order of the row cells from index 2 on, so a column added or moved here
// needs the same change in the rows. Tools comes last, so the other four keep their places when it
// is left out.
std::vector<content*> overview_column_headers() {
    const bool pda = style().pda();
    std::vector<content*> headers;
    headers.push_back(tipped(pda ? "Net" : "Network",
                             new textfield("This column shows the status of the worst NetCheck.")));
    auto* checkin = new joined();
    checkin->add(new textfield(
        "This column indicates, if the Kelvun Agent has checked in when it should."));
    checkin->add(new LineBreak);
    checkin->add(new textfield("If the box is empty, you have not set the frequency with which the "
                               "Agent should check in, go to Configure -> Edit node."));
    headers.push_back(tipped(pda ? "Chk" : "Checkin", checkin));
    headers.push_back(tipped(pda ? "Agt" : "Agent",
                             new textfield("This column shows the status of the worst Check "
                                           "reported from the Kelvun Agent or an SNMP Agent.")));
    headers.push_back(tipped(
        "Info", new textfield("This column shows link as provided by the \"Information URL\" when "
                              "editing the node/domains. Set this by going to Configure -> Edit "
                              "Node/Domain")));
    if (use_java_enabled()) {
        headers.push_back(tipped(
            "Tools", new textfield("This column shows links to the tool window. Clicking on a tool "
                                   "icon will pop up a small tool window from where it is possible "
                                   "to handle the node from the browsing host.")));
    }
    return headers;
}

// The chosen domain gets its children from the inner part of the query. The part after the colon
// gives each domain above it a StatusInfo next to the Domain that leads on, and status_overview
// relies on this when it demands exactly two children there.
std::string overview_query(const pagepath& current, const std::string& domainId) {
    const std::string id = tqlquery::idLiteral(domainId);
    const std::string reports = off(current, "reports") ? "" : " | Report[treeLabel]";
    const std::string scans = " | NetworkScan[treeLabel]";
    const std::string head = "Domain*[treeLabel, infoUrl, comment, name] > (Domain$[treeLabel, "
                             "infoUrl, comment, name] { id = " +
                             id + " }    > (";
    if (!filtered(current)) {
        return head +
               "Domain[treeLabel, comment, infoUrl] > StatusInfo!       | Node[treeLabel, infoUrl, "
               "comment, name, label, nodeClasses] > StatusInfo!       | DomainExport[treeLabel, "
               "comment, infoUrl] > ScoreInfo!       | NetworkScan#" +
               reports + scans + "       | StatusInfo!)     : StatusInfo!)";
    }
    // Never-checked and not yet known states are always left out.
    std::vector<std::string> excluded = {"ES_NA", "ES_UNINITIALIZED"};
    if (off(current, "green")) excluded.push_back("ES_GOOD");
    // Yellow covers two states, so switching it off hides ES_UNKNOWN along with ES_WARN.
    if (off(current, "yellow")) excluded.insert(excluded.end(), {"ES_WARN", "ES_UNKNOWN"});
    if (off(current, "red")) excluded.push_back("ES_ALERT");
    if (off(current, "downtime")) {
        excluded.insert(excluded.end(),
                        {"ES_DOWN_GOOD", "ES_DOWN_UNKNOWN", "ES_DOWN_WARN", "ES_DOWN_ALERT"});
    }
    if (off(current, "dependent")) {
        excluded.insert(excluded.end(), {"ES_DEPEND_GOOD", "ES_DEPEND_UNKNOWN", "ES_DEPEND_WARN",
                                         "ES_DEPEND_ALERT"});
    }
    // The same exclusions are written out twice because a StatusInfo is compared by worst and a
    // ScoreInfo by status.
    const std::string worst = condition(excluded, "worst");
    const std::string status = condition(excluded, "status");
    // A child domain is matched through the nodes below it, so one that has no node left after the
    // filter does not appear.
    return head + "Domain[treeLabel, comment, infoUrl] > Domain* > Node > StatusInfo" + worst +
           "       | Node[treeLabel, comment, infoUrl, name, label, nodeClasses]         > "
           "StatusInfo!" +
           worst + reports + scans +
           "       | DomainExport[treeLabel, comment, infoUrl]         > ScoreInfo!" + status +
           "       | StatusInfo!)     : StatusInfo!)";
}

// Adds a row for each child of the given class and returns true when none of them counts. Children
// with the 2 bit set in their flags are passed over; status_overview looks for such NetworkScan
// objects itself. The object with id 0.256 gets a row but does not count, so a tree that holds
// nothing else is still taken as empty.
bool add_overview_children(optiontree& tree, const tqlquery::Object& domain,
                           const std::string& className, const pagepath& current,
                           const NodeClassHierarchy& hierarchy, const std::string& domainPath,
                           int width) {
    bool none = true;
    for (const auto& child : domain.children()) {
        if (child->className() != className || (child->flags() & 2u) != 0) continue;
        const std::vector<content*> cells =
            generate_overview_row(*child, current, hierarchy, domainPath, width, true);
        tree.add_child(cells[1], asOptions(cells, 2, 1), cells[0]);
        if (child->id() != "0.256") none = false;
    }
    return none;
}

content* status_overview(const pagepath& current) {
    comquery::Session& session = theSession();
    const std::vector<content*> headers = overview_column_headers();
    optiontree::Options columns;
    for (content* header : headers) columns.push_back({header, "", "", 0});
    auto* tree = new optiontree(new textfield("Node/Domain", 0), columns);

    std::string domainId = current.getParameter("domain");
    if (domainId.empty()) domainId = session.domainId();
    const bool filter = filtered(current);
    // An empty tree under a filter does not mean that nothing is set up, so the hint at the end is
    // tied to the unfiltered root.
    const bool atRoot = domainId == session.rootId() && !filter;

    // Both query texts are made before anything is sent: a forged domain
    // fails the request here.
    const std::string query = overview_query(current, domainId);
    const std::string classes =
        "Domain* > (Domain${id=" + tqlquery::idLiteral(domainId) +
        "} > NodeClass[longLabel, inheritsFrom, autoPromote, hasIcon] : NodeClass[longLabel, "
        "inheritsFrom, autoPromote, hasIcon])";
    tqlquery::Select* overview = runSelect(session.domainId(), query);
    // Starts at the root and not at the session's domain, so that node classes defined in domains
    // further up are part of the hierarchy too.
    tqlquery::Select* classSelect = runSelect(session.rootId(), classes);
    NodeClassHierarchy hierarchy;
    for (const auto& [id, object] : classSelect->results()) {
        extract_nodeclass_hierarchy_root(hierarchy, *object);
    }

    // Goes down from the session's domain to the chosen one and adds one open folder per level.
    // width starts at 22 and loses 3 with each step, so a domain two levels down gets 16, and its
    // children are added with that same value.
    tqlquery::Object* at = &overview->find_result(session.domainId());
    int width = 22;
    std::string domainPath;
    for (;;) {
        // The session's own domain stays out of the path. Names below it are added with a dot in
        // front, so a and then b give .a.b, and the leading dot is cut after the loop for the
        // children's rows.
        if (at->id() != session.domainId()) domainPath += "." + at->get_text("name");
        const std::vector<content*> cells = generate_overview_row(
            *at, current, hierarchy, domainPath, width, at->id() != domainId);
        tree->add_image_node(cells[1], asOptions(cells, 2, 1), images::treeFolderOpen, "Domain", "");
        if (at->id() == domainId) break;
        width -= 3;
        if (at->children().size() != 2) throw error::EFatal("Not two children in parent domain");
        tqlquery::Object* next = nullptr;
        for (const auto& child : at->children()) {
            if (child->className() == "Domain") next = child.get();
        }
        if (!next) throw error::EFatal("No children of class Domain found");
        at = next;
    }
    if (domainPath.size() > 1) domainPath.erase(0, 1);
    // One sort is enough, since each class pass below takes its children in the order they stand
    // here.
    at->sort_children({"treeLabel", true});

    bool empty = true;
    for (const char* className : {"Domain", "Node", "DomainExport", "Report", "NetworkScan"}) {
        if (!add_overview_children(*tree, *at, className, current, hierarchy, domainPath, width)) {
            empty = false;
        }
    }

    auto* table = new tabular(false, "");
    table->add(tree);
    if (atRoot && empty) {
        tqlquery::Select* candidates = runSelect(session.domainId(), "Domain* > CandidateNode");
        const tqlquery::Object* user = current_user();
        // Having no user object counts as permission, while a user without capNodes counts as not
        // permitted and falls through to the other branch.
        const bool mayManage = user ? user->get_bool_opt("capNodes", false) : true;
        if (candidates->find_result_opt(session.domainId()) && mayManage) {
            auto* hint = new joined();
            hint->add(new textfield("A Kelvun agent has contacted this Kelvun server!"));
            hint->add(new LineBreak);
            hint->add(new textfield("In order to start monitoring the new agent, please click "));
            hint->add(new link(pagepath("1.2", current), new textfield("[Configure]")));
            hint->add(new textfield(" in the main menu to the left, and afterwards click [Setup "
                                    "nodes] which will appear below the search field in the left "
                                    "pane."));
            table->newLine();
            table->add(hint);
        } else {
            for (const auto& child : at->children()) {
                // Looks for the scans that add_overview_children passed over, those with the 2 bit
                // set. The break keeps it to one button however many there are.
                if (child->className() != "NetworkScan" || (child->flags() & 2u) == 0) continue;
                table->newLine();
                table->add(new textfield("In order to quickly begin monitoring your servers and "
                                         "network, please click the button below."));
                table->newLine();
                auto* button =
                    new MouseOverLink(pagepath("1.2.7.1", current), &images::autoDiscovery,
                                      "Auto-discovery");
                button->setPdaTextLink();
                table->add(button, 1);
                break;
            }
        }
    }
    return table;
}

}  // namespace cgi::status
