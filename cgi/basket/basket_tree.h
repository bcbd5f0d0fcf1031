// The drawing of the basket selector: the tree of candidate objects on the
// left, the basket of chosen ones on the right, the Add and Remove buttons
// between them and Back and Next below, all in the form "gb_form"; or, for
// a single choice, the tree alone with a "[Select]" link per pickable row.
//
// The tree is the containment tree from the configuration's root down to
// the selected node ("gb_sel") with that node's children, or, when the
// configuration names an alternative parent property, the graph that the
// property spans (node-class inheritance: a class below each class it
// inherits from, the second time as "(duplicate)"), whose expanded classes
// travel in "gb_sel" as a space-delimited list.
//
// The tree query and the basket's label query are sent together and the
// labels awaited only when the first basket entry is named. A result whose
// shape a correct page never meets (a chain object without exactly one
// child) comes from a forged or stale "gb_sel": the page ends with its
// error page, the process goes on.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "cgi/basket/basket_conf.h"
#include "cgi/basket/basket_names.h"
#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

namespace cgi {
class GenericButton;
class GenericForm;
class tabular;
}  // namespace cgi

// The whole selector for the restored state; nextButton null gives the
// selector's own "Next".
cgi::content* generic_basket(const cgi::pagepath& page, const basket_conf_t& conf,
                             const cgi::pagepath& next, cgi::GenericButton* nextButton,
                             const cgi::pagepath& back, cgi::joined* hidden,
                             const std::set<std::string>& inAll,
                             const std::set<std::string>& inSome, bool autoexpand);

// Headers, tree, buttons and basket arranged in the form "gb_form" that
// posts to the page path; extra is placed beside the buttons (the hidden
// fields).
cgi::GenericForm* basket_layout(cgi::content* leftHeader, cgi::content* tree,
                                cgi::content* rightHeader, cgi::content* basket,
                                cgi::content* extra, const cgi::pagepath& page,
                                cgi::GenericButton* nextButton);

// The clickable label of a tree row: in a basket a link that posts the
// form with the value in "gb_formlink" (":autoexpand" appended when asked),
// for a single choice a plain link with "gb_sel" (and "autoexpand").
cgi::content* basket_node_link(const cgi::pagepath& page, const basket_conf_t& conf,
                               const std::string& value, cgi::content* label, bool autoexpand);

// The pick widget of a tree row: the check box "gb_add_ids", or for a
// single choice the "[Select]" link to the next page.
cgi::content* basket_select_widget(const basket_conf_t& conf, const cgi::pagepath& next,
                                   const tqlquery::Object& object);

// The inheritance tree's pieces. The parents multimap maps a parent id to
// each object whose alternative parent property names it.
struct InheritanceLinks {
    std::multimap<std::string, tqlquery::Object*> parents;
    std::vector<tqlquery::Object*> roots;
};

// The alternative-parent query for the configuration.
std::string inheritance_query(const basket_conf_t& conf);

void collect_inheritance_links(tqlquery::Object& object, const basket_conf_t& conf,
                               InheritanceLinks& links);

struct InheritanceRendering {
    cgi::tabular* table;
    std::vector<bool> depthFlags;
    std::set<std::string> expanded;
    std::set<std::string> rendered;
    const InheritanceLinks* links;
    const std::set<std::string>* inAll;
    const NodeClassHierarchy* hierarchy;
    const basket_conf_t* conf;
    cgi::pagepath page;
    cgi::pagepath next;
};

void render_inheritance_row(tqlquery::Object& object, InheritanceRendering& rendering);

// The expanded ids of an inheritance tree's "gb_sel": each must be an
// object id, else error::EFatal "Malformed basket".
std::set<std::string> expanded_inheritance_ids(const std::string& text);
