// The edit pages of one configured check or accumulation of a node: a title
// line, the tab bar "Edit Check", "Dependencies", "Actions" and the content
// of the chosen tab. The first tab is the generic property form, under the
// notes on the object's node-class origin. The frame serves the node-class
// mass configuration too, which passes its own base path and a callback.
#pragma once

#include <functional>
#include <list>

#include "cgi/pagepath.h"
#include "cgi/result_object.h"
#include "cgi/widgets/content.h"
#include "common/bind.h"

namespace cgi {
class TabbedBar;
class tabular;
}  // namespace cgi

// 1.2.2.4.2 (parameter "check") and 1.2.2.4.8 (parameter "checkacc").
cgi::content* check_edit_page(const cgi::pagepath& page);
cgi::content* accumulation_edit_page(const cgi::pagepath& page);

// What the "Actions" tab shows for the edited object (a check, an
// accumulation or a node class's check configuration) at the page path;
// the pages of the action connections come from a library above this one,
// which index.cgi's entry installs. Until then the tab says so.
using CheckActionsTab =
    std::function<cgi::content*(const tqlquery::Object& object, const cgi::pagepath& page)>;
void setCheckActionsTab(CheckActionsTab tab);
// What the "Dependencies" tab shows, the basket of the object's
// dependencies from the node pages' library, installed the same way.
void setCheckDependenciesTab(CheckActionsTab tab);

// The callback runs before the "Actions" tab is drawn. A tab number other
// than 1 to 3 is the interface error.
cgi::tabular* check_config_page(tqlquery::Object& object, const cgi::pagepath& page,
                                const cgi::pagepath& base, BindBase<void>* callback);
cgi::TabbedBar* check_edit_tabs(const cgi::pagepath& page);
// What the edit form of an active check that holds values says above its
// fields.
inline constexpr char kActiveWarning[] =
    "Clearing \"Active\" deletes the values this check has stored: its history is lost.";

// The notes (when a node holds the object), the warning above for an active
// check that holds values, and the generic edit form, which returns to the
// page above the base.
cgi::content* check_edit_form(tqlquery::Object& object, const cgi::pagepath& page,
                              const cgi::pagepath& base);
// What saving the form sets besides the posted values: a node-class
// configuration object records that it has a configuration (and one
// without it yet opens with "active" set, in the object itself); with the
// page parameter "activate" an object that has "active" turns active.
std::list<protocol::Property> check_edit_presets(tqlquery::Object& object,
                                                 const cgi::pagepath& page);
