// The search page (1.7): the nodes, domains and node classes below the
// session's domain whose treeLabel holds a term, case-insensitively, in
// three tables. Node and domain rows are the overview's rows, so a found
// object looks and links as it does in its domain's overview.
#pragma once

#include <string>
#include <vector>

#include "cgi/nodeclass/hierarchy.h"
#include "cgi/pagepath.h"
#include "cgi/result_object.h"
#include "cgi/widgets/content.h"

namespace admin {

struct SearchMatch {
    const tqlquery::Object* object = nullptr;
    // The domain that holds the object directly; empty for the walk's root.
    std::string parentId;
    // treeLabels of the domains between the session's domain and the
    // object, joined by "."; "." when there are none.
    std::string domainPath;
};

using SearchMatches = std::vector<SearchMatch>;

cgi::content* search_page(const cgi::pagepath& current);
// The table of the matches of the class ("Node" or "Domain"); null when
// none has it.
cgi::content* search_result_table(const cgi::pagepath& current, const std::string& className,
                                  const SearchMatches& matches,
                                  const NodeClassHierarchy& hierarchy);
void collect_search_matches(SearchMatches& matches, const tqlquery::Object& object,
                            const std::string& domainPath, const std::string& parentId);
// Lower-cased labels in natural order, then the labels as they are.
bool search_match_less(const SearchMatch& a, const SearchMatch& b);

}  // namespace admin
