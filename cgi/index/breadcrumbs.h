// The breadcrumb trail of a page: the titles of the pages from the section
// down to the current one, each a link to its page, joined by " -> ". The
// titles name the objects the pages show, found through one chain of
// objects (the session's domain down to one object) that all levels of a
// trail share: deeper levels are titled first and take their objects off
// the chain's back, so each shallower level finds its own object there.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "cgi/pagepath.h"
#include "cgi/query_requests.h"
#include "cgi/sitemap.h"
#include "cgi/widgets/content.h"

namespace cgi {

// Outermost first; the objects belong to selects kept to the process end.
using object_chain = std::vector<const tqlquery::Object*>;
using crumb_trail = std::list<content*>;

// The trail as one joined widget, or the text "Login" for the login page.
content* build_breadcrumbs(const pagepath& current);

void walk_sitemap_titles(const sitemap_node& node, const pagepath& current, int level,
                         const std::string& pathText, object_chain& chain, crumb_trail& trail);

// Fills the chain with the objects from the session's domain down to the
// object; null (chain unchanged) for an empty id.
const tqlquery::Select* flatten_tree(const std::string& objectId, object_chain& chain);
// The same for the group's child with the sibling name; the select finding
// nothing is errors::selecterror.
const tqlquery::Select* flatten_tree_sibling(const std::string& groupId,
                                             const std::string& siblingName, object_chain& chain);

// "header" for 0, "footer" for 1; other numbers are error::EFatal.
std::string report_text_type_name(uint32_t type);

// The breadcrumb path of the page being built, as build_breadcrumbs stored it.
const pagepath& breadcrumb_path();

}  // namespace cgi
