// The frame's menu links to the status, alert and configuration sections
// lead to the page of that section that shows the same object as the
// current page (a check's history and its configuration, a node's summary
// and its check list), and the quick links that the frame shows for a
// domain. Every path is made from a dotted text and the current path, so
// it carries what the site map keeps along the new path. The functions
// that need the server send and await their own select on the request's
// session; missing parameters lead to the section's list page.
#pragma once

#include <list>
#include <string>

#include "cgi/pagepath.h"
#include "cgi/result_object.h"

namespace cgi {

pagepath status_counterpart_path(const pagepath& current);
pagepath alerts_counterpart_path(const pagepath& current);
pagepath config_counterpart_path(const pagepath& current);

// The status page of the check group that a check-configuration page shows
// (its chkroot).
pagepath status_path_of_check_group(const pagepath& current);
// The configuration page of the check named by the check parameter; the
// node's check list when the login may not change the check, the domain's
// configuration when no node is named.
pagepath config_path_of_check(const pagepath& current);
// The configuration of the check list, or of the named check, inside the
// node's top check group with that sibling name; its list when the login
// may not change the check, the domain's configuration without a node.
pagepath config_path_of_group_check(const std::string& siblingName, const pagepath& current);
pagepath config_path_of_node_classes(const pagepath& current);

// Finds the domain in the result tree and appends its own QuickLinks, then
// those of each ancestor that are visible in sub-domains, nearest first.
// False, and nothing appended, when the domain is not in the tree.
bool collect_quick_links(const tqlquery::Object& result, const std::string& domainId,
                         std::list<const tqlquery::Object*>& out);

}  // namespace cgi
