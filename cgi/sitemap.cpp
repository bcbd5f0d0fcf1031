/*
 * Builds the tree of the application's pages from constant tables and answers what a path is,
 * which parameters a link carries and which classes its ids must have. The tree is made once, on
 * first use: the shared lists A to D first, then the main list that points to them, then the pages
 * that only dispatchers serve. Map pages hang in children and dispatcher pages in served, and the
 * queries differ in whether they follow the second. Each query walks down from the root one path
 * element at a time. A table that breaks the rules of the build ends in error::assertFail while
 * the tree is being made.
 */
#include "cgi/sitemap.h"

#include <deque>
#include <functional>
#include <map>
#include <string_view>

#include "common/errors.h"

namespace cgi {

namespace {

// One page of the map as written below: its dotted path inside its list,
// title, object parameter, kept parameters (blank-separated; null when the
// page keeps none), breadcrumb rule and the shared list of its children.
struct NodeRecord {
    const char* path;
    const char* title;
    // Empty, not null, for a page without one: unlike keeps, it is copied straight into the node.
    const char* object;
    // A parameter survives a link only if a page along the new path names it here, so a parameter
    // a new page depends on must be listed on that page or above it.
    const char* keeps;
    title_rule rule;
    // Looked up with at(), so a letter without a list throws. A page with a letter must have no
    // records of its own below it in the same table: build would append them to the shared list,
    // and they would show up below every page that uses that list.
    char children;  // 'A' to 'D', or 0
};

// The tree from the root.
constexpr NodeRecord kListT[] = {
    {"1", "Login", "", "PDA w h username tld", title_rule::object, 0},
    {"1.1", "Overview for %s", "domain", "green yellow red reports downtime dependent domain", title_rule::domains, 0},
    {"1.1.1", "Node summary for %s", "node", "node", title_rule::object, 'A'},
    {"1.1.2", "NetChecks on %s", "node", "node checkgroup", title_rule::object, 'A'},
    {"1.1.3", "AgentChecks on %s", "node", "node checkgroup", title_rule::object, 'A'},
    {"1.1.4", "snmpChecks on %s", "node", "node checkgroup", title_rule::object, 'A'},
    {"1.1.5", "NodeViews on %s", "", "node nodeview", title_rule::nodeview, 'A'},
    {"1.1.6", "Incident log for %s", "node", "node start stop", title_rule::object, 'A'},
    {"1.1.7", "Node Info for %s", "node", "node", title_rule::object, 'A'},
    {"1.1.8", "Report %s", "report", "report", title_rule::object, 0},
    {"1.1.8.1", "View generated report", "", "reportresult", title_rule::object, 0},
    {"1.1.8.2", "Delete generated report", "", "reportresult", title_rule::object, 0},
    {"1.1.8.3", "Generate report", "", nullptr, title_rule::object, 0},
    {"1.1.8.4", "Edit report", "", "reportresult", title_rule::object, 0},
    {"1.1.8.5", "Email report", "", "reportresult", title_rule::object, 0},
    {"1.1.8.6", "Changelog", "", "reportresult", title_rule::object, 0},
    {"1.1.10", "AgentActions on %s", "node", "node", title_rule::object, 0},
    {"1.1.10.1", "Execute action %s", "action", "action", title_rule::agent_action, 0},
    {"1.1.11", "Nodes by NodeClasses", "", "nodeclasses", title_rule::object, 0},
    {"1.1.12", "Summary for %s", "domexp", "domexp", title_rule::object, 0},
    {"1.1.12.1", "Export status", "", "check checkgroup periods period show_pktloss show_minmax autoscale tableuptime tableenum endtime sfc zinterval ztime zpos zstart zend checks", title_rule::fixed, 0},
    {"1.1.13", "Incident log for %s", "domexp", "domexp", title_rule::object, 0},
    {"1.2", "Configure in %s", "domain", "domain", title_rule::domains, 0},
    {"1.2.1", "", "", "cfgdomain", title_rule::none, 0},
    {"1.2.1.1", "Add domain", "", nullptr, title_rule::object, 0},
    {"1.2.1.2", "Edit domain %s", "cfgdomain", "cfgdomain", title_rule::object_restart, 0},
    {"1.2.1.3", "Delete domain %s", "cfgdomain", "cfgdomain", title_rule::object_restart, 0},
    {"1.2.1.4", "Quick links for domain %s", "cfgdomain", "cfgdomain", title_rule::object_restart, 0},
    {"1.2.1.4.1", "Add Quick link", "", nullptr, title_rule::object, 0},
    {"1.2.1.4.2", "Edit Quick link %s", "quicklink", "quicklink", title_rule::object, 0},
    {"1.2.1.4.3", "Delete Quick link %s", "quicklink", "quicklink", title_rule::object, 0},
    {"1.2.1.5", "Report header/footer for domain %s", "cfgdomain", "cfgdomain", title_rule::object_restart, 0},
    {"1.2.1.5.1", "Add Report %s", "", "type", title_rule::report_text, 0},
    {"1.2.1.5.2", "Edit Report %s", "reporttext", "type", title_rule::report_text, 0},
    {"1.2.1.5.3", "Delete Report %s", "reporttext", "type", title_rule::report_text, 0},
    {"1.2.2", "", "", nullptr, title_rule::none, 0},
    {"1.2.2.1", "Add node", "", nullptr, title_rule::object, 0},
    {"1.2.2.2", "Edit node %s", "node", "node", title_rule::object, 0},
    {"1.2.2.3", "Delete node %s", "node", "node", title_rule::object, 0},
    {"1.2.2.4", "Checks for %s", "", "node chkroot chkgrp tree inchk", title_rule::check_groups, 0},
    {"1.2.2.4.1", "Add check %s", "", "template", title_rule::template_, 0},
    {"1.2.2.4.2", "Edit %s", "check", "check", title_rule::check_edit, 'B'},
    {"1.2.2.4.3", "Delete %s", "check", "check", title_rule::check_edit, 0},
    {"1.2.2.4.4", "Scan AgentChecks", "", nullptr, title_rule::object, 0},
    {"1.2.2.4.5", "Scan snmpChecks", "", nullptr, title_rule::object, 0},
    {"1.2.2.4.6", "Execute AgentAction %s", "check", "check", title_rule::object, 0},
    {"1.2.2.4.7", "Add accumulation", "", "inchk", title_rule::object, 0},
    {"1.2.2.4.8", "Edit %s", "checkacc", "checkacc", title_rule::object, 'B'},
    {"1.2.2.4.9", "Delete %s", "checkacc", "checkacc", title_rule::object, 0},
    {"1.2.2.4.10", "", "", nullptr, title_rule::multi_check, 0},
    {"1.2.2.4.11", "Add MultiCheck %s", "", "template", title_rule::template_, 0},
    {"1.2.2.4.12", "MultiCheck %s", "check", "check", title_rule::object, 'C'},
    {"1.2.2.4.13", "Delete MultiCheck %s", "check", "check", title_rule::object, 0},
    {"1.2.2.5", "Copy node %s", "node", "node", title_rule::object, 0},
    {"1.2.2.6", "NodeViews for %s", "node", "node", title_rule::object, 0},
    {"1.2.2.6.1", "Add NodeView", "", nullptr, title_rule::object, 0},
    {"1.2.2.6.2", "Edit NodeView %s", "nodeview", "nodeview", title_rule::object, 0},
    {"1.2.2.6.3", "Delete NodeView %s", "nodeview", "nodeview", title_rule::object, 0},
    {"1.2.2.7", "QuickConfig for %s", "node", "node chkroot chkgrp", title_rule::object, 0},
    {"1.2.2.8", "Choose NodeClasses for node %s", "node", "node", title_rule::object, 0},
    {"1.2.2.9", "NodeClass conflicts for node %s", "node", "node", title_rule::object, 0},
    {"1.2.2.10", "Choose Dependencies for node %s", "node", "node", title_rule::object, 0},
    {"1.2.3", "", "", nullptr, title_rule::none, 0},
    {"1.2.3.1", "Add user", "", nullptr, title_rule::object, 0},
    {"1.2.3.2", "Edit User %s", "user", "user", title_rule::object, 0},
    {"1.2.3.2.1", "Paths", "", "user", title_rule::fixed, 0},
    {"1.2.3.2.1.1", "Add path", "", "template", title_rule::object, 0},
    {"1.2.3.2.1.2", "Edit path %s", "path_id", "path_id", title_rule::object, 0},
    {"1.2.3.2.1.3", "Delete path %s", "path_id", "path_id", title_rule::object, 0},
    {"1.2.3.2.1.4", "Test path %s", "path_id", "path_id", title_rule::object, 0},
    {"1.2.3.2.2", "Security settings", "", "user", title_rule::object, 0},
    {"1.2.3.2.3", "Preferences", "", "user", title_rule::object, 0},
    {"1.2.3.2.4", "Log", "", "user", title_rule::object, 0},
    {"1.2.3.3", "Delete user %s", "user", "user", title_rule::object, 0},
    {"1.2.4", "", "", nullptr, title_rule::none, 0},
    {"1.2.4.1", "Add group", "", nullptr, title_rule::object, 0},
    {"1.2.4.2", "Edit group %s", "group", "group", title_rule::object, 0},
    {"1.2.4.3", "Delete group %s", "group", "group", title_rule::object, 0},
    {"1.2.5", "", "", "report", title_rule::none, 0},
    {"1.2.5.1", "Add report", "", "class selection", title_rule::object, 'D'},
    {"1.2.5.2", "Edit report %s", "report", "selection", title_rule::object, 'D'},
    {"1.2.5.3", "Delete report %s", "report", nullptr, title_rule::object, 0},
    {"1.2.6", "NodeClasses", "", "class_path", title_rule::node_classes, 0},
    {"1.2.6.1", "Add NodeClass", "", nullptr, title_rule::object, 0},
    {"1.2.6.2", "Edit NodeClass %s", "nodeclass", "nodeclass", title_rule::object, 0},
    {"1.2.6.3", "Delete NodeClass %s", "nodeclass", "nodeclass", title_rule::object, 0},
    {"1.2.6.4", "NodeClass %s detection rules", "nodeclass", "nodeclass", title_rule::object, 0},
    {"1.2.6.5", "Delete %s detection rule", "nodeclass", "nodeclass", title_rule::object, 0},
    {"1.2.6.6", "Add NodeClass %s detection rule", "nodeclass", "nodeclass", title_rule::object, 0},
    {"1.2.6.7", "List NodeClass %s detection rules", "nodeclass", "nodeclass", title_rule::object, 0},
    {"1.2.6.8", "NodeClass %s inheritance", "nodeclass", "nodeclass", title_rule::object, 0},
    {"1.2.6.9", "Check configuration for NodeClass %s", "nodeclass", "nodeclass ssel tree", title_rule::object, 0},
    {"1.2.6.9.1", "Create", "", nullptr, title_rule::object, 0},
    {"1.2.6.9.2", "Edit", "", "csib", title_rule::fixed, 'B'},
    {"1.2.6.9.3", "Delete", "", nullptr, title_rule::object, 0},
    {"1.2.6.9.4", "Dependencies", "", "selection", title_rule::object, 0},
    {"1.2.6.9.5", "Edit", "", "csib", title_rule::fixed, 'C'},
    {"1.2.7", "", "", nullptr, title_rule::none, 0},
    {"1.2.7.1", "Auto-discovery: %s", "networkscan", "networkscan node", title_rule::network_scan, 0},
    {"1.2.7.2", "Abort auto-discovery", "", "nodeclass", title_rule::object, 0},
    {"1.2.7.3", "Assign nodeclass to %s", "node", "networkscan node", title_rule::object, 0},
    {"1.2.7.4", "Assign nodeclass to selected nodes", "", "networkscan node", title_rule::object, 0},
    {"1.2.8", "", "", nullptr, title_rule::none, 0},
    {"1.2.8.1", "Select destination for move", "", "selection selstore", title_rule::object, 0},
    {"1.2.8.2", "Delete selected", "", "selection selstore", title_rule::object, 0},
    {"1.2.8.3", "Assign NodeClasses to selected nodes", "", "selection selstore", title_rule::object, 0},
    {"1.2.8.4", "Assign dependencies to selected nodes", "", "selection selstore", title_rule::object, 0},
    {"1.2.9", "", "", nullptr, title_rule::none, 0},
    {"1.2.9.1", "Add mountpoint", "", nullptr, title_rule::object, 0},
    {"1.2.9.2", "Edit mountpoint %s", "mount", "mount", title_rule::object, 0},
    {"1.2.9.3", "Delete mountpoint %s", "mount", "mount", title_rule::object, 0},
    {"1.2.10", "", "", nullptr, title_rule::none, 0},
    {"1.2.10.1", "Add export", "", nullptr, title_rule::object, 0},
    {"1.2.10.2", "Edit export %s", "export", "export", title_rule::object, 0},
    {"1.2.10.3", "Delete export %s", "export", "export", title_rule::object, 0},
    {"1.2.11", "Candidate Nodes", "", nullptr, title_rule::fixed, 0},
    {"1.2.11.1", "Accept/decline candidate nodes", "", nullptr, title_rule::object, 0},
    {"1.2.11.2", "Accepted/declined candidate nodes", "", nullptr, title_rule::object, 0},
    {"1.3", "Views", "", nullptr, title_rule::object, 0},
    {"1.3.1", "Add view", "", "domain viewdisabletop", title_rule::object, 0},
    {"1.3.2", "Edit view %s", "view", "view viewdisabletop object", title_rule::object, 0},
    {"1.3.2.1", "Insert Domain/Node/Check status from %s", "object", "selobject position viewdisabletop", title_rule::domains, 0},
    {"1.3.2.2", "Remove viewbox", "", "entry viewdisabletop", title_rule::object, 0},
    {"1.3.2.3", "Configure view", "", nullptr, title_rule::object, 0},
    {"1.3.2.4", "Edit viewbox", "", "entry viewdisabletop", title_rule::object, 0},
    {"1.3.2.5", "Set NodeClass filter on viewbox", "", "entry viewdisabletop", title_rule::object, 0},
    {"1.3.2.6", "Insert NodeClass filter status", "", "position viewdisabletop", title_rule::object, 0},
    {"1.3.2.7", "View Changelog", "", nullptr, title_rule::object, 0},
    {"1.3.3", "Delete view %s", "view", "view viewdisabletop", title_rule::object, 0},
    {"1.3.4", "Displaying view %s", "view", "view period show_minmax show_pktloss viewdisabletop", title_rule::object, 'A'},
    {"1.3.5", "Take ownership of view %s", "view", "view viewdisabletop", title_rule::object, 0},
    {"1.3.11", "Add graphical view", "", "domain viewdisabletop", title_rule::object, 0},
    {"1.3.12", "Edit graphical view %s", "view", "view viewdisabletop object", title_rule::object, 0},
    {"1.3.12.1", "Insert Domain/Node/Check/View/Graphical View from %s", "object", "selobject position viewdisabletop", title_rule::domains, 0},
    {"1.3.12.2", "Remove graphical view", "", "entry viewdisabletop", title_rule::object, 0},
    {"1.3.12.3", "Configure graphical view", "", nullptr, title_rule::object, 0},
    {"1.3.12.4", "Edit graphical view", "", "entry viewdisabletop", title_rule::object, 0},
    {"1.3.12.5", "Set NodeClass filter on graphical view", "", "entry viewdisabletop", title_rule::object, 0},
    {"1.3.12.6", "Insert NodeClass filter status", "", "position viewdisabletop", title_rule::object, 0},
    {"1.3.12.7", "View Changelog", "", nullptr, title_rule::object, 0},
    {"1.3.12.11", "Move Items", "", nullptr, title_rule::object, 0},
    {"1.3.13", "Delete graphical view %s", "view", "view viewdisabletop", title_rule::object, 0},
    {"1.3.14", "Displaying graphical view %s", "view", "view period show_minmax show_pktloss viewdisabletop", title_rule::object, 'A'},
    {"1.3.15", "Take ownership of graphical view %s", "view", "view viewdisabletop", title_rule::object, 0},
    {"1.4", "Logout", "", nullptr, title_rule::object, 0},
    {"1.5", "System Setup", "", nullptr, title_rule::fixed, 0},
    {"1.5.1", "Custom Alerts", "", nullptr, title_rule::object, 0},
    {"1.5.1.1", "Add Custom Alert", "", "template", title_rule::object, 0},
    {"1.5.1.2", "Edit Custom Alert %s", "obj", "obj", title_rule::object, 0},
    {"1.5.1.3", "Delete Custom Alert %s", "obj", "obj", title_rule::object, 0},
    {"1.5.2", "This Station", "", nullptr, title_rule::object, 0},
    {"1.5.3", "Links", "", nullptr, title_rule::fixed, 0},
    {"1.5.3.1", "New link", "", "template", title_rule::object, 0},
    {"1.5.3.2", "Edit link %s", "obj", "obj", title_rule::object, 0},
    {"1.5.3.3", "Delete link %s", "obj", "obj", title_rule::object, 0},
    {"1.5.3.4", "Disable link %s", "obj", "obj", title_rule::object, 0},
    {"1.5.3.5", "Enable link %s", "obj", "obj", title_rule::object, 0},
    {"1.5.3.6", "View log for link %s", "obj", "obj", title_rule::object, 0},
    {"1.5.4", "Stations", "", nullptr, title_rule::fixed, 0},
    {"1.5.4.1", "New station", "", "template", title_rule::object, 0},
    {"1.5.4.2", "Edit station %s", "obj", "obj", title_rule::object, 0},
    {"1.5.4.3", "Delete station %s", "obj", "obj", title_rule::object, 0},
    {"1.5.4.6", "View log for station %s", "obj", "obj", title_rule::object, 0},
    {"1.6", "Alert listing for %s", "domain", "domain viewdisabletop", title_rule::domains, 'A'},
    {"1.7", "Search result", "", nullptr, title_rule::object, 0},
    {"1.25", "Tool browser", "", "toolidx la_node la_domain la_username la_label autodelete autolaunch", title_rule::object, 0},
    {"1.99", "Kelvun Help", "", "cn pn", title_rule::object, 0},
};
// List A.
constexpr NodeRecord kListA[] = {
    {"1", "History for %s", "check", "check checkgroup periods period show_pktloss show_minmax autoscale tableuptime tableenum endtime sfc zinterval ztime zpos zstart zend checks", title_rule::actions, 0},
    {"2", "Acknowledge / reset / downtime", "", "ack_id", title_rule::object, 0},
    {"3", "Reset all scores", "", nullptr, title_rule::object, 0},
    {"20", "Actions for %s", "check", "check", title_rule::actions, 0},
    {"20.1", "Execute action %s", "action", "action", title_rule::object_restart, 0},
};
// List B.
constexpr NodeRecord kListB[] = {
    {"1", "", "", nullptr, title_rule::none, 0},
    {"2", "Dependencies", "", nullptr, title_rule::fixed, 0},
    {"3", "Actions", "", nullptr, title_rule::fixed, 0},
    {"3.1", "Add action", "", nullptr, title_rule::fixed, 0},
    {"3.2", "Edit action", "", "actconn", title_rule::fixed, 0},
    {"3.3", "Delete action", "", "actconn", title_rule::fixed, 0},
    {"3.4", "Move action", "", "actconn", title_rule::fixed, 0},
    {"3.5", "Move action", "", "actconn", title_rule::fixed, 0},
};
// List C.
constexpr NodeRecord kListC[] = {
    {"1", "Edit", "", nullptr, title_rule::object, 0},
    {"2", "Series", "", "mctype", title_rule::fixed, 0},
    {"2.1", "Add %s series", "", nullptr, title_rule::series, 0},
    {"2.2", "Add %s series", "", nullptr, title_rule::series, 0},
    {"2.3", "Edit series %s", "series", nullptr, title_rule::object_restart, 0},
    {"2.4", "Delete series %s", "series", nullptr, title_rule::object_restart, 0},
};
// List D.
constexpr NodeRecord kListD[] = {
    {"2", "Selections", "", nullptr, title_rule::object, 0},
    {"2.1", "", "", nullptr, title_rule::none, 0},
    {"2.1.1", "Add selection", "", nullptr, title_rule::object, 0},
    {"2.1.2", "Delete selection", "", nullptr, title_rule::object, 0},
    {"2.2", "Edit selection", "", nullptr, title_rule::object, 0},
    {"2.3", "Edit selection", "", nullptr, title_rule::object, 0},
    {"2.4", "Edit selection", "", nullptr, title_rule::object, 0},
    {"2.5", "Edit selection, done", "", nullptr, title_rule::object, 0},
};

// The classes of the object parameters, per page of each list: the page's
// dotted path inside its list and "parameter=Class|Class ..." entries. A
// page's entry holds for the pages below it too, until one of them types
// the parameter again; the root's entries hold for every page. An id that
// names an object of no listed class is a link to no page there is. An
// entry ending in "<owner" names an object that must lie below the object
// of the parameter owner when the link gives that too: one of another
// object would be shown and changed as if it were the owner's.
struct TypingRecord {
    // Compared as text with the path of a page in the same list, so it must be written the same
    // way. Give a page one record only: build assigns the typings, and a second record would
    // replace the first.
    const char* path;
    const char* typed;
};

// The root types the names that mean the same nearly everywhere. Names whose class depends on the
// page, such as check, obj and entry, are typed further down: check is a Check on 1.2.2.4.2 but an
// AgentAction on 1.2.2.4.6. Lists B, C and D have no typings of their own and take those of the
// pages above them, as the selection pages of list D do from 1.2.5.1.
constexpr TypingRecord kTypingT[] = {
    {"1",
     "node=Node domain=Domain cfgdomain=Domain report=Report reportresult=ReportInstance "
     "reporttext=ReportText quicklink=QuickLink mount=MountPoint export=DomainExport "
     "domexp=DomainExport nodeview=NodeView<node networkscan=NetworkScan nodeclass=NodeClass "
     "nodeclassrule=NodeClassRegexRule user=User group=AlertGroup path_id=AlertPath<user "
     "checkgroup=CheckGroup chkroot=CheckGroup<node chkgrp=CheckGroup|Check|MultiCheck<node "
     "checkacc=CheckAccumulation actconn=ActionConnection series=Series "
     "action=AgentAction view=View|GraphicalView"},
    {"1.1.12.1", "check=Check|MultiCheck|CheckAccumulation"},
    // A check's accumulations open below the check, its group or its domain.
    {"1.2.2.4", "inchk=Check|MultiCheck|CheckGroup|Domain"},
    {"1.2.2.4.2", "check=Check<node"},
    {"1.2.2.4.3", "check=Check<node"},
    {"1.2.2.4.6", "check=AgentAction<node"},
    {"1.2.2.4.8", "check=Check|MultiCheck|CheckGroup|Domain"},
    {"1.2.2.4.9", "check=Check|MultiCheck|CheckGroup|Domain"},
    {"1.2.2.4.12", "check=MultiCheck<node"},
    {"1.2.2.4.13", "check=MultiCheck<node"},
    // A report's selections are edited and removed below the report.
    {"1.2.5.1", "selection=ReportSelection<report"},
    {"1.2.5.2", "selection=ReportSelection<report"},
    // The editors and displays are of one kind of view; the delete and
    // take-over pages serve both.
    {"1.3.2", "view=View entry=ViewEntry<view"},
    // The insert pages browse domains, nodes, groups and checks down to
    // the object a box shows (the object they add is theirs to refuse).
    {"1.3.2.1", "object=Domain|Node|CheckGroup|Check|MultiCheck|CheckAccumulation"},
    {"1.3.4", "view=View"},
    {"1.3.12", "view=GraphicalView entry=GraphicalViewNode<view"},
    {"1.3.12.1", "object=Domain|Node|CheckGroup|Check|MultiCheck|CheckAccumulation"},
    {"1.3.14", "view=GraphicalView"},
    {"1.5.1", "obj=CustomAlertPathConfig"},
    {"1.5.3", "obj=GridLinkConfig"},
    {"1.5.4", "obj=GridStationConfig"},
};
// The status pages below a node, a view and the alert listing.
constexpr TypingRecord kTypingA[] = {
    {"1", "check=Check|MultiCheck|CheckAccumulation"},
    {"20", "check=Check|MultiCheck|CheckAccumulation"},
};

// The pages that dispatchers serve below the pages of the map, per list: the
// dotted path inside the list (its parent a page of the map or another of
// these) and the typings of its parameters, as above. An element below a
// page that neither the map nor this names is the interface error.
struct ServedRecord {
    const char* path;
    // An empty text adds no typing; what the pages above say still holds.
    const char* typed;
};

// These pages have no title or kept parameters here. A link to one carries what the map pages
// above it keep, because sitemap_keep_parameters stops at the first element that is not in the
// map.
constexpr ServedRecord kServedT[] = {
    // The status pages: the comment popup of an object the overview, the
    // node pages and the views show, and the execution of an agent's action.
    {"1.1.9",
     "obj=Domain|Node|Check|MultiCheck|CheckAccumulation|Report|DomainExport|NetworkScan|"
     "ExpectedEvent|UnexpectedEvent"},
    {"1.1.10.1.1", ""},
    // The node configuration: an agent's action run, the check list's
    // selection actions, the copy of a node and the move of a selection.
    {"1.2.2.4.6.1", ""},
    {"1.2.2.4.10.1", ""},
    {"1.2.2.4.10.2", ""},
    {"1.2.2.4.10.3", ""},
    {"1.2.2.4.10.4", ""},
    {"1.2.2.5.1", ""},
    {"1.2.2.5.2", ""},
    {"1.2.8.1.1", ""},
    // The auto-discovery: a scan's progress and that of an assignment.
    {"1.2.7.1.2", ""},
    {"1.2.7.3.2", ""},
    {"1.2.7.4.2", ""},
    // The view editors: the insert done and the positions saved.
    {"1.3.2.1.1", ""},
    {"1.3.12.1.1", ""},
    {"1.3.12.11.1", ""},
    // The system setup: each list's objects disabled, enabled and their
    // log, the routing and a station's comment popup.
    {"1.5.1.4", ""},
    {"1.5.1.4.1", ""},
    {"1.5.1.5", ""},
    {"1.5.1.5.1", ""},
    {"1.5.1.6", ""},
    {"1.5.3.4.1", ""},
    {"1.5.3.5.1", ""},
    {"1.5.4.4", ""},
    {"1.5.4.4.1", ""},
    {"1.5.4.5", ""},
    {"1.5.4.5.1", ""},
    {"1.5.5", ""},
    {"1.5.9", "obj=GridStationConfig"},
    // The tools' window: a tool edited, confirmed or removed; the sound
    // applet's window.
    {"1.25.2", ""},
    {"1.25.3", ""},
    {"1.25.4", ""},
    {"1.26", ""},
};
// Below a check's history (a view's selection actions below a box view),
// its acknowledge, reset and downtime, its scores' reset and its actions.
constexpr ServedRecord kServedA[] = {
    {"1.1", ""}, {"1.1.1", ""}, {"1.1.2", ""}, {"1.2", ""}, {"1.3", ""},
    {"2.1", ""}, {"2.2", ""},   {"2.3", ""},   {"3.1", ""}, {"20.1.1", ""},
};
// The report's check step: the checks chosen.
constexpr ServedRecord kServedD[] = {
    {"2.4.1", ""},
};

// Reads digits and dots only and tests neither, which suits the constant tables. For "1.12" the
// dot pushes 1, the digits build 1 and then 12, and the end pushes 12. There is always at least
// one element, so callers may use back().
std::vector<uint32_t> elementsOf(std::string_view dotted) {
    std::vector<uint32_t> elements;
    uint32_t value = 0;
    for (const char c : dotted) {
        if (c == '.') {
            elements.push_back(value);
            value = 0;
        } else {
            value = value * 10u + static_cast<uint32_t>(c - '0');
        }
    }
    elements.push_back(value);
    return elements;
}

// Null gives no words, which is how a page that keeps nothing is written. Runs of blanks yield no
// empty words.
std::vector<std::string> words(const char* text) {
    std::vector<std::string> out;
    if (!text) return out;
    std::string word;
    for (const char* p = text;; ++p) {
        // The terminating zero is handled like a blank, so the last word is stored before the loop
        // ends.
        if (*p == ' ' || *p == '\0') {
            if (!word.empty()) out.push_back(word);
            word.clear();
            if (*p == '\0') break;
        } else {
            word += *p;
        }
    }
    return out;
}

// "parameter=Class|Class" entries, each perhaps ending in "<owner".
std::vector<parameter_classes> typed(const char* text) {
    std::vector<parameter_classes> out;
    // A copy of each word, since the owner is cut off it below.
    for (std::string entry : words(text)) {
        const std::size_t eq = entry.find('=');
        // Refuses a missing '=', an empty parameter name and an empty class list, so that a slip
        // in a table shows when the map is built and not when a link is checked.
        if (eq == std::string::npos || eq == 0 || eq + 1 == entry.size())
            error::assertFail("site map typing without its classes");
        parameter_classes typing{entry.substr(0, eq), {}, ""};
        // The owner must come off before the classes are split, or the last class would keep it.
        // "chkgrp=CheckGroup|Check<node" has '=' at 6 and '<' at 23: the owner becomes "node" and
        // the entry is cut to 23 characters, leaving "chkgrp=CheckGroup|Check".
        if (const std::size_t below = entry.find('<'); below != std::string::npos) {
            typing.owner = entry.substr(below + 1);
            entry.resize(below);
            if (typing.owner.empty() || below <= eq + 1)
                error::assertFail("site map typing without its owner or classes");
        }
        std::size_t start = eq + 1;
        for (;;) {
            const std::size_t bar = entry.find('|', start);
            // In that example the first class runs from 7 to the bar at 17. For the last one bar
            // is npos and the length comes out huge, which substr limits to the end of the text.
            typing.classes.push_back(entry.substr(start, bar - start));
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        out.push_back(std::move(typing));
    }
    return out;
}

// The child of that id among the map's children of the node and the pages
// it serves below itself, or null.
const sitemap_node* servedChild(const sitemap_node& node, uint32_t id);

// Owns every list of the tree and links them by plain pointers. The lists are changed only while
// the constructor runs; afterwards the map is handed out as const, so nodes and typings can be
// pointed to for as long as it lives.
class SiteMap {
  public:
    SiteMap() {
        // The shared lists come before the main one because build fetches them by letter while it
        // makes the pages that use them.
        shared_['A'] = build(kListA, std::size(kListA), kTypingA, std::size(kTypingA));
        shared_['B'] = build(kListB, std::size(kListB), nullptr, 0);
        shared_['C'] = build(kListC, std::size(kListC), nullptr, 0);
        shared_['D'] = build(kListD, std::size(kListD), nullptr, 0);
        top_ = build(kListT, std::size(kListT), kTypingT, std::size(kTypingT));
        // sitemap_root takes the first node of this list without a test, so the list must hold
        // exactly the page 1.
        if (top_->size() != 1 || (*top_)[0].id != 1) error::assertFail("site map without its root");
        // Runs after every map page is in place, so that a served page clashing with a map page is
        // noticed. Pages served in list A or D appear below each page that shares the list,
        // because the nodes themselves are shared.
        serve(shared_['A'], kServedA, std::size(kServedA));
        serve(shared_['D'], kServedD, std::size(kServedD));
        serve(top_, kServedT, std::size(kServedT));
    }

    const sitemap_list& top() const { return *top_; }

  private:
    // The records of one list, parents before their children, as a tree of
    // lists held by this map, with the typings of the list's pages.
    sitemap_list* build(const NodeRecord* records, std::size_t count, const TypingRecord* typings,
                        std::size_t typingCount) {
        // A deque keeps references to its elements valid when it grows at the end, so this pointer
        // holds while the lists of deeper pages are added.
        sitemap_list* list = &lists_.emplace_back();
        for (std::size_t r = 0; r < count; ++r) {
            const NodeRecord& record = records[r];
            const std::vector<uint32_t> elements = elementsOf(record.path);
            sitemap_list* into = list;
            // Descends through all elements but the last, which is the new page's own id. For
            // "1.2.2" it finds 1, then 2 among its children, and adds a page 2 there.
            for (std::size_t e = 0; e + 1 < elements.size(); ++e) {
                sitemap_node* parent = nullptr;
                for (sitemap_node& node : *into) {
                    if (node.id == elements[e]) parent = &node;
                }
                // Enforces the order of the tables: a page may stand only after the page it
                // belongs to.
                if (!parent) error::assertFail("site map entry before its parent");
                // Made when the first child arrives, so a page without children keeps a null
                // pointer. The queries take that as the end of the map.
                if (!parent->children) parent->children = &lists_.emplace_back();
                // Nodes show their children as const to the readers of the map. The list itself is
                // a non-const element of lists_, so writing to it through the cast is allowed.
                into = const_cast<sitemap_list*>(parent->children);
            }
            sitemap_node node;
            node.id = elements.back();
            node.title = record.title;
            node.object = record.object;
            node.keeps = words(record.keeps);
            // One hash per kept name, in the same order. sitemap_keep_parameters pairs them by
            // index and hashes the current names with the same function, so both places must
            // change together.
            for (const std::string& name : node.keeps) {
                node.keepHashes.push_back(std::hash<std::string>()(name));
            }
            for (std::size_t t = 0; t < typingCount; ++t) {
                if (std::string_view(typings[t].path) == record.path)
                    node.typed = typed(typings[t].typed);
            }
            node.rule = record.rule;
            // Points to the shared list instead of copying it. A node of such a list therefore
            // cannot tell which page it was reached from, and callers have to keep track of the
            // path.
            if (record.children) node.children = shared_.at(record.children);
            // Whether the id is already in the list is not tested here, so the tables must keep
            // ids unique among siblings; find would return only the first of two.
            into->push_back(std::move(node));
        }
        return list;
    }

    // The pages served below those of a list, each below its parent.
    void serve(const sitemap_list* list, const ServedRecord* records, std::size_t count) {
        for (std::size_t r = 0; r < count; ++r) {
            const std::vector<uint32_t> elements = elementsOf(records[r].path);
            const sitemap_node* parent = nullptr;
            // The first element is matched against the list itself, because a list has no node
            // above it from which servedChild could start.
            for (const sitemap_node& node : *list) {
                if (node.id == elements[0]) parent = &node;
            }
            for (std::size_t e = 1; parent != nullptr && e + 1 < elements.size(); ++e)
                parent = servedChild(*parent, elements[e]);
            // servedChild looks among the map's pages as well as the served ones, so either kind
            // of duplicate is refused.
            if (parent == nullptr || servedChild(*parent, elements.back()) != nullptr)
                error::assertFail("served page without its parent, or twice");
            auto* mutableParent = const_cast<sitemap_node*>(parent);
            // Kept apart from children so that sitemap_lookup and sitemap_keep_parameters, which
            // follow children only, do not see these pages.
            if (!mutableParent->served) mutableParent->served = &lists_.emplace_back();
            sitemap_node node;
            node.id = elements.back();
            node.typed = typed(records[r].typed);
            node.rule = title_rule::none;
            const_cast<sitemap_list*>(mutableParent->served)->push_back(std::move(node));
        }
    }

    std::deque<sitemap_list> lists_;  // stable addresses for the children pointers
    // Read only while the map is built; later the lists are reached through the nodes' children
    // pointers.
    std::map<char, const sitemap_list*> shared_;
    const sitemap_list* top_ = nullptr;
};

// Built by the first call, and the language has concurrent first calls wait for it. The pointers
// and references the queries return lead into this object, so callers need not copy or free them.
const SiteMap& siteMap() {
    static const SiteMap map;
    return map;
}

// Compares ids instead of using them as an index, since lists have gaps: in the map 1.1.8 is
// followed by 1.1.10, and 1.1.9 is a served page.
const sitemap_node* find(const sitemap_list& list, uint32_t id) {
    for (const sitemap_node& node : list) {
        if (node.id == id) return &node;
    }
    return nullptr;
}

// The map's page is tried first, though the order cannot change the result: serve refuses an id
// that is already among the children.
const sitemap_node* servedChild(const sitemap_node& node, uint32_t id) {
    if (node.children) {
        if (const sitemap_node* found = find(*node.children, id)) return found;
    }
    return node.served ? find(*node.served, id) : nullptr;
}

void collectServed(const sitemap_node& node, const std::string& path,
                   std::vector<std::string>& out) {
    out.push_back(path);
    for (const sitemap_list* list : {node.children, node.served}) {
        if (list == nullptr) continue;
        for (const sitemap_node& child : *list)
            collectServed(child, path + "." + std::to_string(child.id), out);
    }
}

}  // namespace

// Knows the map's pages only; a page that a dispatcher serves gives null here.
const sitemap_node* sitemap_node::child(uint32_t childId) const {
    return children ? find(*children, childId) : nullptr;
}

const sitemap_node& sitemap_root() { return siteMap().top()[0]; }

// Null for an empty path, for an element the map does not have and for a step below a page without
// children. A served page is null too: 1.1.9 has no entry here although sitemap_serves accepts it.
const sitemap_node* sitemap_lookup(const pagepath& path) {
    const sitemap_list* list = &siteMap().top();
    const sitemap_node* node = nullptr;
    for (const uint32_t element : path.elements()) {
        if (!list) return nullptr;
        node = find(*list, element);
        if (!node) return nullptr;
        list = node->children;
    }
    return node;
}

// Follows served pages as well as those of the map. Every element has to lead to a page, so one
// unknown step anywhere refuses the whole path.
bool sitemap_serves(const pagepath& path) {
    const std::vector<uint32_t>& elements = path.elements();
    if (elements.empty()) return false;
    const sitemap_node* node = &sitemap_root();
    for (std::size_t e = 1; e < elements.size(); ++e) {
        node = servedChild(*node, elements[e]);
        if (!node) return false;
    }
    return true;
}

// Lists the root too, and pages that only group others, such as 1.2.2 with its empty title.
std::vector<std::string> sitemap_served_pages() {
    std::vector<std::string> out;
    collectServed(sitemap_root(), "1", out);
    return out;
}

std::vector<parameter_classes> sitemap_parameter_classes(const pagepath& path) {
    // Keyed by parameter, so a typing met further down replaces the one from above. On 1.3.4 the
    // root's view=View|GraphicalView gives way to view=View, while its node=Node stays in force.
    std::map<std::string, const parameter_classes*> deepest;
    const sitemap_node* above = nullptr;
    for (const uint32_t element : path.elements()) {
        const sitemap_node* node = nullptr;
        // Only the first element has no node above it and is looked up in the top list.
        if (above == nullptr) {
            node = find(siteMap().top(), element);
        } else if (!above->children && !above->served) {
            // Below a page with neither kind of child the walk ends and the typings found so far
            // stand: 1.4.7 gets those of 1 and 1.4. Below a page that has some, an unknown element
            // such as 1.1.99 returns nothing at all.
            break;
        } else {
            node = servedChild(*above, element);
        }
        if (!node) return {};
        // Holds addresses inside the static map, so only the typings that remain at the end are
        // copied.
        for (const parameter_classes& typing : node->typed) deepest[typing.parameter] = &typing;
        above = node;
    }
    std::vector<parameter_classes> out;
    // The map's order makes the result ascend by parameter name, whatever the order of the tables.
    for (const auto& [parameter, typing] : deepest) out.push_back(*typing);
    return out;
}

void sitemap_keep_parameters(const pagepath& newPath, pagepath::Parameters& kept,
                             const pagepath::Parameters& current) {
    // kept and current must be two different objects: clearing the one would otherwise empty the
    // other before it is read.
    kept.clear();
    if (current.empty()) return;
    // Every link of a page goes through here: the names are compared by
    // their hashes first, the current ones hashed once.
    constexpr std::size_t kHashed = 32;
    // Arrays of fixed size on the stack, so that hashing the names allocates nothing. The entries
    // point into current, which must stay unchanged during the call.
    std::size_t hashes[kHashed];
    const pagepath::Parameters::value_type* entries[kHashed];
    std::size_t count = 0;
    for (const auto& entry : current) {
        if (count == kHashed) break;
        hashes[count] = std::hash<std::string>()(entry.first);
        entries[count++] = &entry;
    }
    // With up to 32 parameters every one is hashed. With 33 the loop above stops at 32, the counts
    // differ, and each kept name is looked up in current instead, so no parameter is missed.
    const bool allHashed = count == current.size();
    const sitemap_list* list = &siteMap().top();
    for (const uint32_t element : newPath.elements()) {
        const sitemap_node* node = find(*list, element);
        // An element outside the map ends the walk, but what the pages above it keep has been
        // entered already. A link to the served page 1.1.9 thus still carries domain, kept by 1.1.
        if (!node) return;
        for (std::size_t k = 0; k < node->keeps.size(); ++k) {
            if (allHashed) {
                for (std::size_t c = 0; c < count; ++c) {
                    // Different names can share a hash, so a match is confirmed by comparing the
                    // names themselves.
                    if (hashes[c] == node->keepHashes[k] && entries[c]->first == node->keeps[k]) {
                        kept.emplace(entries[c]->first, entries[c]->second);  // first copy wins
                    }
                }
            } else if (const auto found = current.find(node->keeps[k]); found != current.end()) {
                kept.emplace(found->first, found->second);
            }
        }
        // A page without children ends the walk, which also covers paths that go on below it.
        if (!node->children) return;
        list = node->children;
    }
}

}  // namespace cgi
