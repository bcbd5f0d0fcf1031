// The node-class pages of the configuration section (page path 1.2.6 and
// below): the dispatcher with the node-class frame, the list of the node
// classes of a domain, the "Show active" view of a class's check templates
// and the mass configuration of a class (1.2.6.9) with its tree page and
// template creation, and the creation of the class configuration objects
// that the checks on the class's nodes need.
//
// The pages that configure one class (create, edit, detection rules,
// inheritance; pages 1.2.6.1 to 1.2.6.8) are page entries of the page
// frame (cgi::setPageEntry) under their dotted path; the pieces of those
// pages that the mass configuration shows (the frame's tabs, the view
// switch, the rows of the checks and of the template entries, the filling
// of a template from the checks, the dependency and template-editing
// sub-pages) reach it through NodeClassPageHooks.
#pragma once

#include <functional>
#include <list>
#include <string>
#include <vector>

#include "cgi/nodeclass/equivalence.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/nodeclass/nodeclass_tag.h"
#include "cgi/pagepath.h"
#include "cgi/result_object.h"
#include "cgi/widgets/content.h"
#include "cgi/widgets/option_tree.h"

namespace cgi {
class SelectionCheckBox;
class TabbedBar;
}  // namespace cgi

namespace nodeclass_pages {

// ---- dispatcher ----

enum class ClassPage { list, create, framed, massConfig, interfaceError };
struct ClassRoute {
    ClassPage page;
    std::string key;  // the page entry of create and of the framed pages
};
ClassRoute nodeclass_route(const cgi::pagepath& path);
cgi::content* node_class_page_dispatcher(const cgi::pagepath& path);

// ---- list ----

cgi::content* nodeclass_list(const cgi::pagepath& path);

// ---- "Show active" ----

struct configured_check_t {
    const tqlquery::Object* object;
    std::string label;
    std::vector<std::string> path;
    std::string code;
    int32_t page;
};
void collect_configured_checks(const tqlquery::Object& object,
                               std::vector<configured_check_t>& rows,
                               const std::string& groupLabel,
                               const std::vector<std::string>& path);
cgi::content* show_active_checks(const cgi::pagepath& path);

// ---- mass configuration ----

// What the common steps of 1.2.6.9 gather for its sub-pages.
struct MassConfig {
    cgi::pagepath path;
    std::string classId;
    std::vector<std::string> codes;     // ssel's codes, csib appended
    std::vector<nodeclass_tag_t> items; // the codes parsed
    bool withEntry = false;             // csib was given
    std::list<std::string> nodes;       // node ids, children before parents
    std::vector<tqlquery::Object*> level;  // one node object per node at first
    tqlquery::Object* classObject = nullptr;
    ClassCheckContext context;
};

// "NodeClass$! > NodeClassNodeConfig$ ..." and "Node$[...] ..." of the
// selection path; error::EFatal for a letter outside G, C, A, M, T.
std::string class_config_query(const std::vector<nodeclass_tag_t>& items, bool withEntry);
std::string node_checks_query(const std::vector<nodeclass_tag_t>& items, bool withEntry);
// The level objects' children that the item selects.
std::vector<tqlquery::Object*> narrow_level(const std::vector<tqlquery::Object*>& level,
                                            const nodeclass_tag_t& item, bool* missing = nullptr);

cgi::content* nodeclass_mass_config(const cgi::pagepath& path, bool& framed);
cgi::content* mass_config_tree(MassConfig& config);
cgi::content* mass_config_create(MassConfig& config);

// ---- template editing and deletion ----

// The class configuration object the selection path names, followed down
// from the class's node configuration; the level objects keep the nodes'
// objects that still have the path. A configuration that does not match
// the path ends the request with the consistency-error page.
tqlquery::Object& walk_to_template(MassConfig& config);
// 1.2.6.9.2 (the template as a check, unframed), 1.2.6.9.3 (its deletion,
// framed) and 1.2.6.9.5 (a MultiCheck template's pages, unframed).
cgi::content* template_pages(MassConfig& config, bool& framed);

// ---- class configuration from node checks ----

void sync_log_forward_group(const std::string& classId, const std::list<std::string>& nodes);
void sync_group_checks(const std::string& classId, const std::list<std::string>& nodes,
                       const std::string& group);
// Objects the walk creates are kept in created until the page ends.
void merge_node_checks_into_class_config(tqlquery::Object& classSide,
                                         const std::vector<tqlquery::Object*>& nodeSide);

// ---- what the class pages lend ----

struct NodeClassPageHooks {
    std::function<cgi::TabbedBar*(const cgi::pagepath&)> tabs;
    std::function<cgi::content*(const cgi::pagepath&)> viewSwitch;
    // The rows of the actual entries of one kind: tree, page, entries, the
    // kind's letter, the selection path, the select-all box, the kind's
    // forAll template or null, the context.
    std::function<void(cgi::optiontree&, const cgi::pagepath&, EquivSetMap&, char,
                       std::list<std::string>&, cgi::SelectionCheckBox*,
                       const tqlquery::Object*, ClassCheckContext&)>
        allChecks;
    // One row per template entry of one kind.
    std::function<void(cgi::optiontree&, const cgi::pagepath&, EquivSetMap&, char,
                       const cgi::optiontree::Options&, ClassCheckContext&)>
        templateChecks;
    // Fills the template's values from the checks (copy flag).
    std::function<void(tqlquery::Object&, const std::vector<tqlquery::Object*>&, int)>
        updateFromChecks;
    // 1.2.6.9.4: page, hierarchy, node ids, selected template ids.
    std::function<cgi::content*(const cgi::pagepath&, const NodeClassHierarchy&,
                                const std::list<std::string>&, const std::vector<std::string>&)>
        dependencies;
    // 1.2.6.9.2, 1.2.6.9.3 and 1.2.6.9.5 after the common steps; clears
    // framed for a page that must stand alone.
    std::function<cgi::content*(MassConfig&, bool& framed)> templatePages;
};
NodeClassPageHooks& hooks();

// Installs the dispatcher as the page entry of 1.2.6, the pages of one
// class (1.2.6.1 to 1.2.6.8) as page entries and the class pages' pieces
// as the hooks.
void install_nodeclass_pages();

}  // namespace nodeclass_pages
