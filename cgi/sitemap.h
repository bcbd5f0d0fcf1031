// The site map: the fixed tree of every page of the web interface. It names
// the pages' titles and how their breadcrumbs are made, which classes the
// object ids in their URL parameters must name, and it decides which URL
// parameters a link carries from the current page to another one (the
// kept-parameter filter, installed as the page paths' hook).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cgi/pagepath.h"

namespace cgi {

// How the breadcrumb of a page is made from its node.
enum class title_rule : int32_t {
    object,  // the title with the object parameter's label (also when none is given)
    domains,
    nodeview,
    fixed,
    none,
    object_restart,
    report_text,
    check_groups,
    template_,
    check_edit,
    multi_check,
    node_classes,
    network_scan,
    agent_action,
    actions,
    series,
};

// An object parameter and the classes of the objects it may name, as the
// server spells them ("Check", "Domain" ...). kAgentActionKind stands for the
// checks that run an action of their agent: they are of class Check and no
// class tells them from other checks. An owner names the parameter of the
// object below which the named one must lie when the link gives both (a
// check group of the node whose checks the page lists); "" for none.
struct parameter_classes {
    std::string parameter;
    std::vector<std::string> classes;
    std::string owner;
};
inline constexpr const char* kAgentActionKind = "AgentAction";

struct sitemap_node;
using sitemap_list = std::vector<sitemap_node>;

struct sitemap_node {
    uint32_t id = 0;
    std::string title;                    // at most one "%s"; "" gives no crumb of its own
    std::string object;                   // the parameter naming the page's object, or ""
    std::vector<std::string> keeps;       // parameters that links into this page carry over
    std::vector<std::size_t> keepHashes;  // std::hash of each of keeps, for the filter
    // The parameters this page types, for itself and every page below it
    // unless one of those types the parameter again.
    std::vector<parameter_classes> typed;
    title_rule rule = title_rule::object;
    const sitemap_list* children = nullptr;  // null for a leaf; lists may be shared
    // The pages that the page's dispatcher serves below it and the map does
    // not list (a popup, the step after a confirmation), or null. They carry
    // no title, keep nothing and may type parameters of their own.
    const sitemap_list* served = nullptr;

    // The child of that id, or null.
    const sitemap_node* child(uint32_t childId) const;
};

// The root (id 1, "Login"), whose children are the sections.
const sitemap_node& sitemap_root();

// The node a path names, or null when some element matches no child (also
// for a path that does not begin with 1, or runs past a leaf).
const sitemap_node* sitemap_lookup(const pagepath& path);

// The typed parameters of the page that the path names, each with the
// classes the deepest node along the path that types it gives, the pages
// served below the map's included. Elements past a leaf that serves nothing
// below it stay on the leaf's page; a path with an element that no child of
// a node with children has names no page and gets nothing.
std::vector<parameter_classes> sitemap_parameter_classes(const pagepath& path);

// Whether the path names a page that a dispatcher serves: one of the map or
// one that a page of it serves below itself. Element 0 is the road's (the
// frame dispatches by the elements after it); any other element that names
// no such page is a link to no page there is.
bool sitemap_serves(const pagepath& path);

// The dotted path of every page served, the map's and those its pages serve
// below themselves, a shared list's pages below each page that holds it.
std::vector<std::string> sitemap_served_pages();

// The page paths' hook: fills kept with those of current's parameters that a
// node along the new path keeps, the first copy of a name winning.
void sitemap_keep_parameters(const pagepath& newPath, pagepath::Parameters& kept,
                             const pagepath::Parameters& current);

}  // namespace cgi
