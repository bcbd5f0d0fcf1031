// The report template wizard (1.2.5.1 to 1.2.5.3 and the selection pages
// below them): the properties step, the deletion of a template, the list of
// its selections with their steps (domains and nodes, node classes,
// checks), adding and deleting a selection, and the closing page.
//
// B below is the selection list 1.2.5.x.2 (x = 1 below "Add report", 2
// below "Edit report"); every page keeps "report", and the selection pages
// "selection". Ids from the request pass tqlquery::idLiteral before they
// root a select or enter a query text.
#pragma once

#include <set>
#include <string>

#include "cgi/pagepath.h"
#include "cgi/result_object.h"
#include "cgi/widgets/content.h"

namespace cgi {

// 1.2.5.1: the create form of a template; below it the selection pages.
content* report_add(const pagepath& path);
// 1.2.5.2 (remove false: plans upgraded, the properties form) and 1.2.5.3
// (remove true: the delete confirmation); below them the selection pages.
content* report_edit(const pagepath& path, bool remove);
// B and below.
content* report_selection_steps(const pagepath& path);
// B.5: the closing box.
content* report_selection_done(const pagepath& path);
// B.1.2: the delete confirmation of the selection.
content* report_delete_selection(const pagepath& path);
// B.1.1: a new selection, taking over the template's own old contents.
content* report_add_selection(const pagepath& path);

// B.2 and B.3: the basket selectors of a selection's domains and nodes and
// of its node classes.
content* report_select_domains_nodes(const pagepath& path);
content* report_select_nodeclasses(const pagepath& path);

// B.4 (the tree of checks and the basket) and B.4.1 (its form's actions).
content* report_select_checks(const pagepath& path);
// Adds the id of the object and of every object below it whose class is
// Node.
void collect_node_ids(const tqlquery::Object& object, std::set<std::string>& ids);

// Installs the wizard's entries in the configuration section.
void install_report_wizard();

}  // namespace cgi
