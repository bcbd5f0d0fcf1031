// The status section of the main view (page path 1.1 and below): the
// overview of a domain at 1.1, and below it the pages of one node inside
// its frame (tab bar, "Node: " title line, the chosen content) or the pages
// reached from a node's lists (history, acknowledge / reset / downtime,
// actions, report, comment pop-up, the node-class and export pages).
//
// The dispatcher leads to its pages through one table, statusPages(). Its
// entries start as the pages this library builds; pages of other parts of
// the web interface, and those not built yet, start as a placeholder that
// says so, and whoever links them in (index.cgi's entry, a test program)
// replaces the entry before the request runs.
#pragma once

#include <functional>

#include "cgi/nodeclass/hierarchy.h"
#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

namespace cgi::status {

using StatusPage = std::function<content*(const pagepath& current)>;
// The pages that are given the index of the path element that names their
// sub-page (4 below the node pages: 1.1.x.2.n, 1.1.10.1.n).
using IndexedStatusPage = std::function<content*(const pagepath& current, int elementIndex)>;
// A node frame's content: null when the node has nothing of the kind, which
// the frame words as "No NetChecks configured" and the like.
using NodeContent = std::function<content*(const pagepath& current)>;

struct StatusPages {
    // The node frame's contents, by the tab (path element 2) that shows them.
    NodeContent problemChecks;   // 1.1.1
    NodeContent netChecks;       // 1.1.2
    NodeContent agentChecks;     // 1.1.3
    NodeContent snmpChecks;      // 1.1.4
    NodeContent nodeViewStatus;  // 1.1.5
    NodeContent incidentLog;     // 1.1.6
    NodeContent nodeInfo;        // 1.1.7
    NodeContent nodeActions;     // 1.1.10
    // Pages that stand without the node frame.
    StatusPage nodesByNodeclasses;       // 1.1.11, inside a width block
    StatusPage domainExportSummary;      // 1.1.12
    StatusPage domainExportIncidentLog;  // 1.1.13
    StatusPage reportPage;               // 1.1.8 and below
    StatusPage commentPopup;             // 1.1.9: replaces the whole answer
    // The pages below a list page L (1.1.1 to 1.1.5, 1.1.12).
    StatusPage checkHistory;             // L.1
    IndexedStatusPage ackResetDowntime;  // L.2
    StatusPage resetAllScores;           // L.3
    // L.20: the actions of the object; the flag asks for a heading.
    std::function<content*(const pagepath& current, int elementIndex, bool heading)> checkActions;
    IndexedStatusPage executeAgentAction;  // 1.1.10.1
    // L.1.1: the checks of a node picked for one graph together.
    StatusPage quickMultiCheck;
    // L.1.2: the "checks" of the history page saved as a new MultiCheck.
    StatusPage saveChecks;
};

// The table as this library fills it; entries may be replaced at will.
StatusPages& statusPages();
// A page of the table that this build does not have: the line saying so.
content* page_not_built(const pagepath& current);

// The entry of section 1 of the main view: 1.1 is the overview, every
// longer path a page of single_node_view.
content* status_section(const pagepath& current);
// Paths 1.1.x[.y ...]. Unknown element combinations end the request with
// the interface error or with the consistency failure "In
// single_node_view(): case didn't match".
content* single_node_view(const pagepath& current);
// Sends, without awaiting, the select of the node named by the "node"
// parameter that the tab bar reads; a malformed id is error::EParseError
// before anything is sent.
[[nodiscard]] OwnedSelect select_node_for_view(const pagepath& current);

}  // namespace cgi::status
