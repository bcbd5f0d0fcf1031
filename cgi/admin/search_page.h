// The search page (1.7): the nodes, domains and node classes below the
// session's domain whose treeLabel holds a term, case-insensitively, in
// three tables. Node and domain rows are the overview's rows, so a found
// object looks and links as it does in its domain's overview.
#pragma once

#include <string>

#include "cgi/admin/search_hits.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/pagepath.h"
#include "cgi/result_object.h"
#include "cgi/widgets/content.h"

namespace admin {

cgi::content* search_page(const cgi::pagepath& current);
// The table of the matches of the class ("Node" or "Domain"); null when
// none has it.
cgi::content* search_result_table(const cgi::pagepath& current, const std::string& className,
                                  const search_hits_t& hits, const NodeClassHierarchy& hierarchy);

}  // namespace admin
