// The hits of the search page's answer: every object the query tagged 1,
// with the domain path it lies at and the domain that holds it, in the
// order the page lists them.
#pragma once

#include <list>
#include <string>

#include "cgi/result_object.h"

namespace admin {

struct search_hit_t {
    // Borrowed from the select's answer, which outlives the list.
    const tqlquery::Object* object = nullptr;
    // The Domain in whose child list the hit lies; empty for the object the
    // walk starts at.
    std::string parentDomainId;
    // treeLabels of the domains between the session's domain (left out)
    // and the hit, outermost first, joined by "."; "." when there are none.
    std::string domainPath;

    // Natural order of the lower-cased treeLabels, then of the treeLabels
    // as they stand: Node9, node9, node10.
    bool operator<(const search_hit_t& other) const;
};

using search_hits_t = std::list<search_hit_t>;

// Appends the hits of the object's subtree in pre-order. Only domains are
// walked into: whatever lies below another object is never a hit.
void collect_search_hits(search_hits_t& hits, const tqlquery::Object& object,
                         const std::string& path, const std::string& parent);

}  // namespace admin
