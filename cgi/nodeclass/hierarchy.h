// The node classes visible from a domain, as one request sees them: the
// domains above it, the classes each holds and how the classes inherit from
// one another; the selects that fill that picture, the set operations the
// pages run on it (closures, automatic promotion, the most specific classes,
// the innermost domain that sees a set of classes), the node query of a set
// of classes and the node-class conflicts of a node.
//
// The hierarchy borrows the result objects of the select that filled it:
// that select must outlive every use. Extraction writes "parentId" (an
// object id, type 7) into the objects themselves: the holding domain of a
// class, the enclosing domain of every domain but the root.
//
// A class or domain id that the hierarchy lacks may come from a request or
// from objects changed between two selects: the operations raise
// error::EFatal with their message then ("Did not find class in
// find_innermost_domain", "Nodeclass not found"), so that the page ends with
// its error page. A result that names the root domain again joins the one
// hierarchy; a second parentless domain of another id is error::EFatal.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cgi/query_requests.h"
#include "cgi/result_object.h"

// A request the page owns: dropping it gives back the page's reference.
struct RequestReleaser {
    void operator()(comquery::Request* request) const {
        if (request != nullptr) request->release();
    }
};
using OwnedSelect = std::unique_ptr<tqlquery::Select, RequestReleaser>;

struct NodeClassHierarchy {
    std::string rootDomainId;
    // Keys ordered as byte strings: promotion and the innermost-domain walk
    // rely on the ascending id order. The first object of an id stays.
    std::map<std::string, tqlquery::Object*> domains;
    std::map<std::string, tqlquery::Object*> classes;
    // (parent id, class) per inheritsFrom entry; "" for parentless classes.
    std::multimap<std::string, tqlquery::Object*> subclasses;
};

using ClassIdSet = std::set<std::string>;
// A node satisfies the list when its nodeClasses meets every set.
using MembershipConditions = std::list<ClassIdSet>;

// Sent from the session's root: the domains down to domainId with their
// classes (longLabel, inheritsFrom, hasIcon). A malformed id is
// error::EParseError before anything is sent.
[[nodiscard]] OwnedSelect select_nodeclass_hierarchy(const std::string& domainId);
// Awaits the select and extracts every result object.
bool read_nodeclass_hierarchy(tqlquery::Select& select, NodeClassHierarchy& hierarchy);
void extract_nodeclass_hierarchy(NodeClassHierarchy& hierarchy, tqlquery::Object& object,
                                 const std::string& parentDomainId);
void extract_nodeclass_hierarchy_root(NodeClassHierarchy& hierarchy, tqlquery::Object& object);

// The deepest domain that sees every class of the set; "" when two of them
// lie on sibling branches. The empty set gives the root domain.
std::string find_innermost_domain(const ClassIdSet& classIds, const NodeClassHierarchy& hierarchy);

void collect_superclasses(ClassIdSet& out, const std::string& classId,
                          const NodeClassHierarchy& hierarchy);
void collect_superclasses_of_set(ClassIdSet& out, const ClassIdSet& classIds,
                                 const NodeClassHierarchy& hierarchy);
void collect_subclasses(ClassIdSet& out, const std::string& classId,
                        const NodeClassHierarchy& hierarchy);
// The superclass closure with the classes that promote automatically.
void effective_nodeclasses(ClassIdSet& out, const ClassIdSet& classIds,
                           const NodeClassHierarchy& hierarchy);
// The members that are no superclass of another member.
void most_specific_nodeclasses(ClassIdSet& out, const ClassIdSet& classIds,
                               const NodeClassHierarchy& hierarchy);
void class_membership_sets(MembershipConditions& conditions, const std::string& classId,
                           const NodeClassHierarchy& hierarchy);
// "Node" + after + "{nodeClasses intersects {...} and ... and extra}".
std::string node_query_by_class_sets(const MembershipConditions& conditions,
                                     const std::string& extraCondition,
                                     const std::string& afterClassName);
// (domain to run from, query text).
std::pair<std::string, std::string> nodes_in_classes_query(const ClassIdSet& classIds,
                                                           const NodeClassHierarchy& hierarchy,
                                                           const std::string& extraCondition,
                                                           const std::string& afterClassName);
std::pair<std::string, std::string> nodes_in_class_query(const std::string& classId,
                                                         const NodeClassHierarchy& hierarchy,
                                                         const std::string& extraCondition,
                                                         const std::string& afterClassName);

// "{\"a\",\"b\"}" (each text a quoted literal of the query language), or
// with bare "a,b" for a URL parameter.
std::string tqlSetLiteral(const std::set<std::string>& texts, bool bare);
std::string tqlSetLiteral(const std::vector<std::string>& texts, bool bare);
std::string tqlSetLiteral(const std::list<std::string>& texts, bool bare);

// The conflicts of a node, narrowed to one of its objects unless objectId
// is empty; sent from rootDomainId.
[[nodiscard]] OwnedSelect select_nodeclass_conflicts(const std::string& rootDomainId,
                                                     const std::string& nodeId,
                                                     const std::string& objectId);
// The objects the conflicts name, into out; false when the root is missing.
bool read_nodeclass_conflicts(tqlquery::Select& select, const std::string& rootDomainId,
                              std::set<std::string>& out);

// Sends a select on the request's session; the page owns it.
[[nodiscard]] OwnedSelect send_select(const std::string& rootId, const std::string& query);
[[nodiscard]] OwnedSelect send_select(const std::vector<std::string>& rootIds,
                                      const std::string& query);
// Awaits a select on the request's session and returns its status.
int32_t await_select(tqlquery::Select& select);
// Keeps the select to the end of the run, for pages whose widgets point
// into its result objects.
tqlquery::Select& keep_for_page(OwnedSelect select);
