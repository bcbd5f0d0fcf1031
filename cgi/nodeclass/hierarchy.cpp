/*
 * Fetches domains and node classes with selects, indexes the answers by id and computes on those
 * indexes. Data runs from a sent select through awaiting to extraction, which fills the maps and
 * writes each parentId; the domain searches read that property, so they work only on an extracted
 * hierarchy. The closures walk inheritsFrom upwards or the subclasses index downwards, and
 * promotion and the node queries build on them. Sending and awaiting go through the one session of
 * the request. Failures leave as exceptions, so most callers get either a full result or none.
 */
#include "cgi/nodeclass/hierarchy.h"

#include "cgi/comquery.h"
#include "cgi/query_parser.h"
#include "cgi/runtime.h"
#include "common/errors.h"
#include "tql/value_codec.h"

namespace {

constexpr uint32_t kObjectType = 7;

comquery::Session& pageSession() {
    comquery::Session* session = cgi::requestSession();
    if (session == nullptr) error::assertFail("a node-class select needs the request's session");
    return *session;
}

void writeParentId(tqlquery::Object& object, const std::string& parentId) {
    std::vector<protocol::Property> properties(1);
    tql::encode(properties.front(), "parentId", kObjectType, parentId);
    object.set_properties(properties);
}

std::list<std::string> parentsOf(const tqlquery::Object& nodeClass) {
    std::list<std::string> parents;
    nodeClass.get_objectset("inheritsFrom", parents);
    return parents;
}

// Null for an unknown id leaves the choice to the caller: the upward closure stops there, while
// the membership and domain searches throw.
const tqlquery::Object* findClass(const NodeClassHierarchy& hierarchy, const std::string& id) {
    const auto found = hierarchy.classes.find(id);
    return found == hierarchy.classes.end() ? nullptr : found->second;
}

// Whether walking up from domain `from` meets `target` before passing the
// root; every domain passed must be known.
bool domainLiesBelow(const std::string& from, const std::string& target,
                     const NodeClassHierarchy& hierarchy) {
    std::string current = from;
    // A parentId chain longer than the number of domains runs in a circle.
    for (std::size_t steps = 0; steps <= hierarchy.domains.size(); ++steps) {
        // The target is tested before the root, so a domain counts as lying below itself and the
        // root can be a target. With root R, A under R and B under A, going from B to A meets A
        // and gives true; going from A to B reaches R and gives false.
        if (current == target) return true;
        // Stopping here also keeps the walk from reading a parentId on the root, where extraction
        // writes none.
        if (current == hierarchy.rootDomainId) return false;
        const auto found = hierarchy.domains.find(current);
        if (found == hierarchy.domains.end()) {
            throw error::EFatal("Did not find domain in find_innermost_domain");
        }
        current = found->second->get_object("parentId");
    }
    throw error::EFatal("Did not find domain in find_innermost_domain");
}

// Turns one class into conditions that must all hold. A class that does not promote gives one set,
// itself with its subclasses. A promoting class gives no set of its own but the conditions of its
// parents: if C promotes and has the plain parents A and B, the result is A's set and B's set. A
// promoting class without parents adds no condition at all.
void membershipSets(MembershipConditions& conditions, const std::string& classId,
                    const NodeClassHierarchy& hierarchy, ClassIdSet& promotingPath) {
    const tqlquery::Object* nodeClass = findClass(hierarchy, classId);
    if (nodeClass == nullptr) throw error::EFatal("Nodeclass not found");
    if (!nodeClass->get_bool("autoPromote")) {
        ClassIdSet& below = conditions.emplace_back();
        collect_subclasses(below, classId, hierarchy);
        return;
    }
    // Promoting classes that inherit from each other in a circle would
    // recurse for ever; a class met again on its own path adds nothing.
    if (!promotingPath.insert(classId).second) return;
    for (const std::string& parent : parentsOf(*nodeClass)) {
        membershipSets(conditions, parent, hierarchy, promotingPath);
    }
    // The set holds just the current path, not every class visited. Without the erase, a promoting
    // class reached again through another parent would be taken for a circle.
    promotingPath.erase(classId);
}

// Keeps the order of the container, so a std::set comes out sorted. An empty range gives "{}", or
// an empty text when bare.
template <class Range>
std::string setLiteral(const Range& texts, bool bare) {
    std::string out = bare ? "" : "{";
    bool first = true;
    for (const std::string& text : texts) {
        if (!first) out += ",";
        first = false;
        out += bare ? text : tql_quote_literal(text);
    }
    if (!bare) out += "}";
    return out;
}

}  // namespace

OwnedSelect send_select(const std::string& rootId, const std::string& query) {
    // Owned before it is sent, so that an exception from send still releases the request.
    OwnedSelect select(new tqlquery::Select(rootId, query, 0u));
    pageSession().send(*select);
    return select;
}

OwnedSelect send_select(const std::vector<std::string>& rootIds, const std::string& query) {
    OwnedSelect select(new tqlquery::Select(rootIds, query, 0u));
    pageSession().send(*select);
    return select;
}

int32_t await_select(tqlquery::Select& select) {
    // An answered select needs no session, and awaiting it again just returns the same status.
    if (select.state() == comquery::Request::kAnswered) return select.status();
    return pageSession().await(select);
}

tqlquery::Select& keep_for_page(OwnedSelect select) {
    // The vector may move its owning pointers when it grows, but the selects themselves stay where
    // they are, so references returned earlier remain valid.
    static std::vector<OwnedSelect> kept;
    kept.push_back(std::move(select));
    return *kept.back();
}

namespace {

// An error answer ends the page with the server's text.
void awaitOrThrow(tqlquery::Select& select) {
    const int32_t status = await_select(select);
    if (status != 0) throw errors::tql(status, tql::errorText(status));
}

}  // namespace

OwnedSelect select_nodeclass_hierarchy(const std::string& domainId) {
    // One text for both uses keeps the property lists alike; extraction reads inheritsFrom from
    // each class.
    const std::string classStep = "NodeClass[longLabel, inheritsFrom, hasIcon]";
    const std::string query = "Domain* > (Domain${id=" + tqlquery::idLiteral(domainId) + "} > " +
                              classStep + " : " + classStep + ")";
    return send_select(pageSession().rootId(), query);
}

bool read_nodeclass_hierarchy(tqlquery::Select& select, NodeClassHierarchy& hierarchy) {
    awaitOrThrow(select);
    // Each result is handed over without a parent, so a Domain among them is treated as the root.
    // The return value is true whenever the function returns; failures are thrown.
    for (const auto& [id, object] : select.results()) {
        extract_nodeclass_hierarchy(hierarchy, *object, "");
    }
    return true;
}

// Recurses through domains only: a class is recorded but its children are not visited, and objects
// of other types are ignored. The maps point at the objects passed in, so these must stay alive.
void extract_nodeclass_hierarchy(NodeClassHierarchy& hierarchy, tqlquery::Object& object,
                                 const std::string& parentDomainId) {
    if (object.className() == "Domain") {
        if (!parentDomainId.empty()) {
            writeParentId(object, parentDomainId);
        } else if (hierarchy.rootDomainId.empty()) {
            hierarchy.rootDomainId = object.id();
        } else if (hierarchy.rootDomainId != object.id()) {
            // The pages hand over every result of a select; one rooted
            // elsewhere than the hierarchy's root is no picture a page
            // could draw. A later result that names the root again adds
            // what it holds to the one hierarchy.
            throw error::EFatal("More than one root domain in extract_nodeclass_hierarchy");
        }
        // A domain id met again keeps its first object here, yet the children of the later one are
        // still read.
        hierarchy.domains.emplace(object.id(), &object);
        for (const auto& child : object.children()) {
            extract_nodeclass_hierarchy(hierarchy, *child, object.id());
        }
    } else if (object.className() == "NodeClass") {
        hierarchy.classes.emplace(object.id(), &object);
        const std::list<std::string> parents = parentsOf(object);
        // A class with parents A and B is filed twice, once under each. A class that occurs in two
        // results is also filed again, which collect_subclasses absorbs because it goes by id.
        for (const std::string& parent : parents) hierarchy.subclasses.emplace(parent, &object);
        if (parents.empty()) hierarchy.subclasses.emplace("", &object);
        writeParentId(object, parentDomainId);
    }
}

void extract_nodeclass_hierarchy_root(NodeClassHierarchy& hierarchy, tqlquery::Object& object) {
    extract_nodeclass_hierarchy(hierarchy, object, "");
}

// The candidate starts at the root and only ever moves deeper along one branch. With B under A
// under the root, classes in A and B move it to A and then B; a class in a sibling of A then
// matches neither direction and gives the empty text.
std::string find_innermost_domain(const ClassIdSet& classIds, const NodeClassHierarchy& hierarchy) {
    std::string innermost = hierarchy.rootDomainId;
    for (const std::string& classId : classIds) {
        const tqlquery::Object* nodeClass = findClass(hierarchy, classId);
        if (nodeClass == nullptr) {
            throw error::EFatal("Did not find class in find_innermost_domain");
        }
        // This is the holding domain that extraction wrote, not a parent class.
        const std::string domain = nodeClass->get_object("parentId");
        if (domainLiesBelow(domain, innermost, hierarchy)) {
            innermost = domain;
        } else if (!domainLiesBelow(innermost, domain, hierarchy)) {
            // Sibling branches: no domain sees both classes.
            return "";
        }
        // A class of a shallower domain on the same branch: the deeper
        // candidate sees it as well and stays.
    }
    return innermost;
}

void collect_superclasses(ClassIdSet& out, const std::string& classId,
                          const NodeClassHierarchy& hierarchy) {
    // The output doubles as the visited mark, which ends circles and shared ancestors. An id
    // already in it is not followed, so the caller must not put one in without its superclasses.
    // An unknown id is kept, with nothing above it.
    if (!out.insert(classId).second) return;
    const tqlquery::Object* nodeClass = findClass(hierarchy, classId);
    if (nodeClass == nullptr) return;
    for (const std::string& parent : parentsOf(*nodeClass)) {
        collect_superclasses(out, parent, hierarchy);
    }
}

void collect_superclasses_of_set(ClassIdSet& out, const ClassIdSet& classIds,
                                 const NodeClassHierarchy& hierarchy) {
    for (const std::string& classId : classIds) collect_superclasses(out, classId, hierarchy);
}

void collect_subclasses(ClassIdSet& out, const std::string& classId,
                        const NodeClassHierarchy& hierarchy) {
    // As in the upward walk, ids already present are not followed further.
    if (!out.insert(classId).second) return;
    const auto [first, last] = hierarchy.subclasses.equal_range(classId);
    for (auto entry = first; entry != last; ++entry) {
        collect_subclasses(out, entry->second->id(), hierarchy);
    }
}

void effective_nodeclasses(ClassIdSet& out, const ClassIdSet& classIds,
                           const NodeClassHierarchy& hierarchy) {
    collect_superclasses_of_set(out, classIds, hierarchy);
    bool added = true;
    // A class added late can be the missing parent of one already passed, hence the repeated
    // passes. Say 1 promotes from 2, 2 promotes from 3, and the set holds 3: the first pass adds
    // 2, the second adds 1, the third adds nothing and ends the loop.
    while (added) {
        added = false;
        for (const auto& [id, nodeClass] : hierarchy.classes) {
            if (out.count(id) != 0 || !nodeClass->get_bool("autoPromote")) continue;
            // Stays true for a promoting class without parents, which therefore always joins.
            bool parentsIn = true;
            for (const std::string& parent : parentsOf(*nodeClass)) {
                if (out.count(parent) == 0) {
                    parentsIn = false;
                    break;
                }
            }
            if (!parentsIn) continue;
            out.insert(id);
            added = true;
        }
    }
}

void most_specific_nodeclasses(ClassIdSet& out, const ClassIdSet& classIds,
                               const NodeClassHierarchy& hierarchy) {
    ClassIdSet above;
    for (const std::string& classId : classIds) {
        // A fresh closure per class is needed because the class itself is erased from it; in a
        // shared set that would also remove an id another member had put there. For A and its
        // subclass B, only A ends up above, so B remains. Members that inherit from each other in
        // a circle all drop out.
        ClassIdSet closure;
        collect_superclasses(closure, classId, hierarchy);
        closure.erase(classId);
        above.insert(closure.begin(), closure.end());
    }
    for (const std::string& classId : classIds) {
        if (above.count(classId) == 0) out.insert(classId);
    }
}

void class_membership_sets(MembershipConditions& conditions, const std::string& classId,
                           const NodeClassHierarchy& hierarchy) {
    ClassIdSet promotingPath;
    membershipSets(conditions, classId, hierarchy, promotingPath);
}

// The sets {1,2} and {3} with the extra condition x give Node{nodeClasses intersects {"1","2"} and
// nodeClasses intersects {"3"} and x}. The extra condition is inserted as it stands, without
// brackets. With no condition at all the braces are left out too.
std::string node_query_by_class_sets(const MembershipConditions& conditions,
                                     const std::string& extraCondition,
                                     const std::string& afterClassName) {
    std::string condition;
    for (const ClassIdSet& set : conditions) {
        if (!condition.empty()) condition += " and ";
        condition += "nodeClasses intersects " + tqlSetLiteral(set, false);
    }
    if (!extraCondition.empty()) {
        if (!condition.empty()) condition += " and ";
        condition += extraCondition;
    }
    std::string query = "Node" + afterClassName;
    if (!condition.empty()) query += "{" + condition + "}";
    return query;
}

std::pair<std::string, std::string> nodes_in_classes_query(const ClassIdSet& classIds,
                                                           const NodeClassHierarchy& hierarchy,
                                                           const std::string& extraCondition,
                                                           const std::string& afterClassName) {
    MembershipConditions conditions;
    // The conditions of all classes go into one list, so a node must satisfy every class, not just
    // one of them. An unknown id throws here, before the domain search.
    for (const std::string& classId : classIds) {
        class_membership_sets(conditions, classId, hierarchy);
    }
    std::string query = node_query_by_class_sets(conditions, extraCondition, afterClassName);
    // The domain is empty when the classes lie on sibling branches; the query text is still built,
    // so callers have to check the first member.
    return {find_innermost_domain(classIds, hierarchy), std::move(query)};
}

std::pair<std::string, std::string> nodes_in_class_query(const std::string& classId,
                                                         const NodeClassHierarchy& hierarchy,
                                                         const std::string& extraCondition,
                                                         const std::string& afterClassName) {
    return nodes_in_classes_query(ClassIdSet{classId}, hierarchy, extraCondition, afterClassName);
}

std::string tqlSetLiteral(const std::set<std::string>& texts, bool bare) {
    return setLiteral(texts, bare);
}

std::string tqlSetLiteral(const std::vector<std::string>& texts, bool bare) {
    return setLiteral(texts, bare);
}

std::string tqlSetLiteral(const std::list<std::string>& texts, bool bare) {
    return setLiteral(texts, bare);
}

OwnedSelect select_nodeclass_conflicts(const std::string& rootDomainId, const std::string& nodeId,
                                       const std::string& objectId) {
    std::string tail;
    if (!objectId.empty()) tail = " & object =" + tqlquery::idLiteral(objectId) + "I";
    const std::string query =
        "Domain > NodeClassConflict[object]{node=" + tqlquery::idLiteral(nodeId) + "I " + tail +
        "}";
    return send_select(rootDomainId, query);
}

bool read_nodeclass_conflicts(tqlquery::Select& select, const std::string& rootDomainId,
                              std::set<std::string>& out) {
    awaitOrThrow(select);
    // The answer is looked up under the id the select was sent from, so the caller must pass that
    // same id. If it is missing, the output stays untouched.
    const tqlquery::Object* root = select.find_result_opt(rootDomainId);
    if (root == nullptr) return false;
    // Only direct children are read. Objects are added to what the set already holds, and one
    // named by several conflicts appears once.
    for (const auto& conflict : root->children()) {
        if (conflict->has("object") && !conflict->is_null("object")) {
            out.insert(conflict->get_object("object"));
        }
    }
    return true;
}
