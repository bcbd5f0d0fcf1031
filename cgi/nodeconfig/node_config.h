// The way into a node's configuration (page path 1.2.2 and below): the
// dispatcher that the configuration section hands every such path to, the
// node page with its tab bar that frames most of them, and the node's
// check list under a check tab with its view switch, bulk-action buttons
// and rescan link.
#pragma once

#include <string>

#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

namespace nodeconfig {

// Any path 1.2.2.x; 1.2.2 alone and unknown elements are the interface
// error. The node-view and multi-check pages belong to other subsystems
// and are run as the page entries "1.2.2.6", "1.2.2.4.11" to "1.2.2.4.13".
cgi::content* node_config(const cgi::pagepath& page);
// The paths framed by the node page (fourth element 2, 4, 6, 8, 10), and
// the check pages 1.2.2.4.x that stand alone.
cgi::content* node_page(const cgi::pagepath& page);

// The check list of the group root (the node page's chosen group, maybe
// empty) with the notice above it; kind is the group's check-group kind.
// 1.2.2.4.10 and below are handed to the bulk actions unchanged.
cgi::content* node_check_list(cgi::pagepath page, const std::string& notice, int kind,
                              const std::string& root);

// Down from start through check groups that are the single child of their
// group; a group whose only child is empty stops at the group itself.
std::string collapse_single_groups(const std::string& start);

}  // namespace nodeconfig
