/*
 * Flattens the tree of the search answer into a list of the tagged objects and defines the order
 * in which that list is sorted.
 */
#include "cgi/admin/search_hits.h"

#include "cgi/comquery.h"
#include "cgi/runtime.h"
#include "common/numbers.h"
#include "common/text.h"

namespace admin {

namespace {
constexpr uint32_t kHitTag = 1;
}  // namespace

bool search_hit_t::operator<(const search_hit_t& other) const {
    const std::string a = object->get_text("treeLabel");
    const std::string b = other.object->get_text("treeLabel");
    const int folded = natural_compare(toLower(a), toLower(b));
    if (folded != 0) return folded < 0;
    return natural_compare(a, b) < 0;
}

void collect_search_hits(search_hits_t& hits, const tqlquery::Object& object,
                         const std::string& path, const std::string& parent) {
    if (object.numbers().count(kHitTag) != 0) {
        // The path is the one on entry, so a matching domain is listed at the place that holds it.
        // Its own label joins the path just for its children: below the session's domain, a hit in
        // B inside A gets "A.B".
        hits.push_back({&object, parent, path.empty() ? "." : path});
    }
    if (object.className() != "Domain") return;
    std::string inner = path;
    if (object.id() != cgi::requestSession()->domainId()) {
        if (!inner.empty()) inner += ".";
        inner += object.get_text("treeLabel");
    }
    for (const auto& child : object.children()) {
        collect_search_hits(hits, *child, inner, object.id());
    }
}

}  // namespace admin
