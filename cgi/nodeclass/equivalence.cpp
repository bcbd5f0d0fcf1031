/*
 * Orders check sets and class checks, and gathers ids from object trees. The two comparisons only
 * read their arguments. The two walks recurse over an object's children and only add to the
 * caller's containers, so repeated calls can gather several trees into one result.
 */
#include "cgi/nodeclass/equivalence.h"

#include "common/numbers.h"
#include "tql/property_compare.h"

namespace {

std::string labelOf(const EquivSet& set) {
    const tqlquery::Object* source = !set.checks.empty() ? set.checks.front() : set.classCheck;
    return source == nullptr ? std::string() : source->get_string_opt("treeLabel", "");
}

}  // namespace

bool equivSetLabelLess(const EquivSet& a, const EquivSet& b) {
    return natural_compare(labelOf(a), labelOf(b)) < 0;
}

int compareClassCheckToCheck(const tqlquery::Object& classCheck, const tqlquery::Object& check) {
    const std::string derived = "NodeClass" + check.className() + "Config";
    // A check of class Ping is compared as NodeClassPingConfig. Differing names settle the order
    // at once, so tag and siblingName are required only when the names match.
    if (classCheck.className() < derived) return -1;
    if (classCheck.className() > derived) return 1;
    if (!classCheck.has("tag") || !check.has("siblingName"))
        throw error::EFatal("Missing property");
    const protocol::Property& tag = classCheck.property("tag");
    const protocol::Property& sibling = check.property("siblingName");
    if (tql::compare(tag, tql::kEqual, sibling)) return 0;
    if (tql::compare(tag, tql::kLess, sibling)) return -1;
    return 1;
}

void mapClassChecksToClasses(std::map<std::string, std::string>& definingClass,
                             std::set<std::string>& finalClassChecks,
                             const tqlquery::Object& object, const std::string& classId) {
    // The first class recorded for an id stays.
    if (!classId.empty()) definingClass.emplace(object.id(), classId);
    if (object.has("final") && object.get_bool("final")) finalClassChecks.insert(object.id());
    // A NodeClass met in the tree owns what lies below it, but is itself mapped to the classId
    // passed in.
    const std::string& below = object.className() == "NodeClass" ? object.id() : classId;
    for (const auto& child : object.children()) {
        mapClassChecksToClasses(definingClass, finalClassChecks, *child, below);
    }
}

void collectInheritedIds(std::set<std::string>& out, const tqlquery::Object& object) {
    for (const auto& child : object.children()) collectInheritedIds(out, *child);
    if (object.has("inherits") && !object.is_null("inherits")) {
        out.insert(object.get_object("inherits"));
    }
}
