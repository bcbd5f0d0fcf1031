// Pieces of a node's status pages: the tab bar of the node's views, the
// buttons that act on the checks ticked in a list, and the node's
// information page.
#pragma once

#include <string>
#include <vector>

#include "cgi/nodeclass/hierarchy.h"
#include "cgi/pagepath.h"
#include "cgi/query_requests.h"
#include "cgi/widgets/boxes.h"
#include "cgi/widgets/content.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/table.h"

namespace cgi::status {

// Awaits the node select, copies the node's treeLabel into label and gives
// the tab bar: Summary, the check kinds and agent actions the node has,
// Incident log and Node info, the tab of the current page highlighted.
TabbedBar* node_tabs(const pagepath& current, std::string& label, tqlquery::Select& nodeSelect);

// Appends Acknowledge, Reset scores and Downtime when the user may manage
// checks or acknowledge, then Show Graphs when asked for; all disabled,
// enabled by the page's script while a box of the selection is ticked.
void add_selection_buttons(SelectionCheckBox* selection, std::vector<content*>& buttons,
                           bool showGraphs);
// The buttons in one row inside an action box with its top row on; null
// when no button is offered.
MultiSelectionActionBox* selection_action_box(SelectionCheckBox* selection, bool showGraphs);
// The buttons one after another, for the handheld style; null when none.
joined* selection_buttons_joined(SelectionCheckBox* selection, bool showGraphs);

// The one-row table of an object's name: its icon (or the leading widgets),
// its label (the treeLabel when label is empty; a link when target is
// given), and the comment, information and actions icons it has, then the
// trailing widgets. Sends nothing.
tabular* name_table(const tqlquery::Object& object, const pagepath& current,
                    const NodeClassHierarchy& hierarchy, const std::string& label,
                    const pagepath* target, const std::vector<content*>* leading,
                    const std::vector<content*>* trailing);
// The name of a row of a check table: a status lamp (or the multi-check
// icon, an accumulation's arrow beside its lamp) before the label.
content* check_name_table(const tqlquery::Object& object, bool treeLabel, const pagepath& current);
// The latest result of a check row: the explanation table (or when the
// plans have it down, until when and why) and the result table with its
// graph links.
void check_result_tables(const tqlquery::Object& object, const pagepath& graph,
                         const std::vector<const tqlquery::Object*>& plans,
                         tabular*& explanation, tabular*& result);

// The status table's blocks of a node: when it last and next reported for
// agent, network and SNMP checks, from its NodeSummary. A query-language or
// missing-property error inside a block gives one "TQL exception: " row in
// its place.
tablinebase* agent_update_row(const tqlquery::Object& summary);
tablinebase* net_update_row(const tqlquery::Object& summary);
tablinebase* snmp_update_row(const tqlquery::Object& summary);
// The "Downtime" block while the plans have the node down (down set to
// whether they do); null otherwise.
headerline* downtime_row(bool& down, const std::vector<const tqlquery::Object*>& plans);

// Rows for the object's checks, multi-checks and accumulations, then its
// subgroups', each level sorted by long label, then tree label. With tree
// set every group with checks gets a spacer, its title and a column header
// holding a new group box; the row boxes join the group box in the slot
// (made on the first check when empty), group boxes join the master box
// when there is one. A check's own plan governs its rows and its
// accumulations'; plans is as it was on return.
void add_check_rows(tabular& table, tqlquery::Object& object, const pagepath& current,
                    const std::string& history, std::vector<const tqlquery::Object*>& plans,
                    bool tree, SelectionCheckBox*& group, SelectionCheckBox* master);
// The spacer row of a check table: line breaks under the three text
// columns and the selection column.
tabline* check_table_spacer();

// Pages 1.1.3, 1.1.2 and 1.1.4: the node's update block, its downtime and
// its checks of one kind with tick boxes and the buttons that act on them,
// in a form posting to the page's child 2. The agent page gives null when
// the node has no such group; the network page then fails with the
// select's error; the SNMP page shows the status table alone.
content* node_agent_checks(const pagepath& current);
content* node_net_checks(const pagepath& current);
content* node_snmp_checks(const pagepath& current);

// Page 1.1.1: the node's update blocks and downtime, then its checks whose
// status is unknown or not good, or one sentence when there are none, in a
// form posting to the page's child 2.
content* node_problem_checks(const pagepath& current);

// Page 1.1.6 and the incident logs of other objects: fifty entries of the
// object named by the parameter, with links a page down, up and back to
// the latest entries.
content* incident_log_page(const pagepath& current, const std::string& parameter);

// Page 1.1.7: the node's information groups, its node classes as a tree and
// its comment, each a collapsible section.
content* node_info_page(const pagepath& current);
// Unlabelled information groups give their children to their parent; the
// children are then sorted by order.
void flatten_node_info_groups(tqlquery::Object& object);

}  // namespace cgi::status
