// The pieces of a node class's configuration tab (1.2.6.9) that the tab's
// pages call: the rows of the check names found on the class's nodes with
// their completeness and the class's own configuration of each, the rows
// of template checks that can still be configured, the switch between
// "Show all" and "Show active", the rebuilding of a class check from the
// checks it stands for before its form is shown, the tree labels of a
// fetched class configuration, and the basket that sets the dependencies
// of selected class checks.
//
// The ids these pieces put into queries come from the path or the form:
// each is checked as an object id before anything is sent, and the tags
// of class checks enter only as quoted literals. Sets without checks, a
// configuration tree of another shape than asked for, or an unknown kind
// of row come from requests a page does not make: the page ends with its
// error page and the text, the process goes on.
#pragma once

#include <list>
#include <set>
#include <string>
#include <vector>

#include "cgi/nodeclass/equivalence.h"
#include "cgi/nodeclass/nodeclass_tag.h"
#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"
#include "cgi/widgets/option_tree.h"

namespace cgi {
class SelectionCheckBox;
class tabular;
}  // namespace cgi

// One row per equivalence set of the kind (code "C", "A", "M" or "T"), in
// the sets' label order, and for checks of an array group the "All
// entries" row. parentTags are the tags of the rows' parent path; they are
// as given again on return.
void show_all_checks(cgi::optiontree& tree, const cgi::pagepath& page, const EquivSetMap& sets,
                     const std::string& code, std::vector<nodeclass_tag_t>& parentTags,
                     cgi::SelectionCheckBox* selectAll, const tqlquery::Object* forAllObject,
                     const ClassCheckContext& context);

void add_class_check_row(const cgi::pagepath& page, cgi::optiontree& tree,
                         cgi::SelectionCheckBox* selectAll, const std::string& selection,
                         const std::string& rowKey, const tqlquery::Object* classCheck,
                         const std::set<std::string>& labels,
                         const tqlquery::Object& representative, bool foreign, bool complete,
                         bool overridden, const std::string& baseClass,
                         const NodeClassHierarchy& hierarchy);

// "Show all" and "Show active": the page's "tree" parameter "no" alone
// presses the second.
cgi::tabular* show_all_active_switch(const cgi::pagepath& page);

// One row per set of template checks, linking to the tab's "Create" page
// with the template's tag ("C0disk").
void template_equiv_rows(cgi::optiontree& tree, const cgi::pagepath& page, const EquivSetMap& sets,
                         const std::string& code, const cgi::optiontree::Options& options,
                         const ClassCheckContext& context);

// Rebuilds the class check's properties from the checks it stands for (the
// first check that carries a property decides it); with replace set the
// checks' values may win and no property keeps the inherited mark.
void update_class_config_from_actual_checks(tqlquery::Object& classCheck,
                                            const std::list<const tqlquery::Object*>& checks,
                                            bool replace);

// Gives every configuration object below the class that holds no tree
// label the label of a matching check on the class's nodes ("All entries"
// for the objects of all checks of a level). path runs from the class
// object down to the object the page shows.
void fill_treelabels(const std::vector<tqlquery::Object*>& path,
                     const std::vector<std::string>& rootIds, tqlquery::Object& classObject);
void fill_treelabels(tqlquery::Object& object, const std::vector<const tqlquery::Object*>& peers);

// 1.2.6.9.4: the basket of "dependsOn" of the selected class checks, with
// the class's labelled configuration tree below the main tree.
cgi::tabular* set_dependencies_on_selected_class_checks(const cgi::pagepath& page,
                                                        const std::vector<std::string>& rootIds,
                                                        const std::vector<std::string>& selected);
