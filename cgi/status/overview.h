// The status overview of page 1.1: the chain of domains from the session's
// domain down to the selected one, then the selected domain's children
// (subdomains, nodes, domain exports, reports, network scans) as a tree with
// their status lamps, information links and, with the tool applet, tool
// links; a state filter in the page's parameters narrows what is listed,
// and an empty root domain shows how to get started instead.
#pragma once

#include <string>
#include <vector>

#include "cgi/nodeclass/hierarchy.h"
#include "cgi/pagepath.h"
#include "cgi/result_object.h"
#include "cgi/widgets/content.h"
#include "cgi/widgets/option_tree.h"

namespace cgi::status {

// The page content of 1.1.
content* status_overview(const pagepath& current);

// Whether the tool applet is offered: never in the handheld style or
// without a profile; else the profile's useJava, true when absent or null.
bool use_java_enabled();

// The headers of the option columns: Network, Checkin, Agent, Info and,
// with the tool applet, Tools; each label with its help text as tool tip.
std::vector<content*> overview_column_headers();

// The query text of the overview for the selected domain (a dotted id; any
// other text is error::EParseError) under the page's state filter.
std::string overview_query(const pagepath& current, const std::string& domainId);

// The cells of one row: icon, label, three lamps, information link and,
// with the tool applet, the tool link. Objects of other classes than the
// five the overview lists raise error::EFatal.
std::vector<content*> generate_overview_row(const tqlquery::Object& object,
                                            const pagepath& current,
                                            const NodeClassHierarchy& hierarchy,
                                            const std::string& domainPath, int width,
                                            bool linked);

// Adds a tree child per listed child of that class; true when none counted
// (the object 0.256 never counts).
bool add_overview_children(optiontree& tree, const tqlquery::Object& domain,
                           const std::string& className, const pagepath& current,
                           const NodeClassHierarchy& hierarchy, const std::string& domainPath,
                           int width);

}  // namespace cgi::status
