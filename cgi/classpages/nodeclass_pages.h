// The pages of one node class below the node-class list (1.2.6.x): the
// creation of a class in a domain, the bar of tabs above every page of an
// existing class, its edit and delete pages, its detection rules (list,
// edit, delete, create) and the basket that chooses the classes it
// inherits from. The node-class dispatcher calls them by the fourth path
// element and frames their content.
//
// Every id the pages read from the path goes into a query as an object id
// and is checked as one first: a forged value ends the page with the error
// page before anything is sent. All writing is the generic editor's (when
// the user saves or confirms) or the basket's (on OK), both of which need
// the run's form token.
#pragma once

#include "cgi/editor/property_handler.h"
#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

namespace cgi {
class TabbedBar;
}

// 1.2.6.1: the editor's creating form for a new class in the "domain"
// parameter's domain (the user's own when empty), inheriting from the last
// class of "class_path" when given.
cgi::joined* nodeclass_create(const cgi::pagepath& page);
// Its preset: "inheritsFrom", an object set of the last "class_path" id
// (empty without one). A path that does not start with its delimiter is
// error::EParseError.
PostedProperties nodeclass_create_presets(const cgi::pagepath& page);

// "Edit NodeClass", "Config", "Inheritance", "Detection Rules"; the tab of
// the path's fourth element selected.
cgi::TabbedBar* nodeclass_edit_tabs(const cgi::pagepath& page);

// 1.2.6.7: the detection rules of the "nodeclass" parameter's class with
// their edit and delete links and the link that adds one.
cgi::joined* nodeclass_rule_list(const cgi::pagepath& page);

// 1.2.6.2 and 1.2.6.3: the class's edit form or delete confirmation; both
// lead back to the node-class list (after a delete with "domain_name").
cgi::content* nodeclass_edit_or_delete(const cgi::pagepath& page, bool remove);

// 1.2.6.4 and 1.2.6.5: a rule's edit form or delete confirmation, found by
// "nodeclassrule"; both lead back to the rule list.
cgi::content* nodeclass_rule_edit_or_delete(const cgi::pagepath& page, bool remove);

// 1.2.6.6: the creating form of a new rule below the class.
cgi::content* nodeclass_ruls_create(const cgi::pagepath& page);

// 1.2.6.8: the basket of the classes the class inherits from, on the
// inheritance tree of the domain's classes without the class itself.
cgi::joined* nodeclass_inheritance(const cgi::pagepath& page);
