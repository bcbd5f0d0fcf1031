// The front end's tree of domain names, and the two subscriptions that keep
// it and the station's grid configuration up to date.
//
// Agents and clients name their domain by a dotted path; stations mount the
// domains of other stations under names of their own. The tree maps every
// such name, upper-cased, to the Domain's id, so a path becomes an id
// without a question to the database. The database sends the whole
// hierarchy again whenever it changes (a subscribing select), and the tree
// is then rebuilt whole: a lookup always sees the last complete tree.
//
// Names are upper-cased byte by byte (ASCII letters only). Two siblings
// whose names differ only in letter case map to one key: the first stays,
// the second is logged ("Domain/MountPoint names not unique <id>, <id>")
// and left out with its sub-tree.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/identifiers.h"
#include "common/select_tree.h"
#include "queues/childqueue.h"
#include "queues/tql_payloads.h"
#include "tql/hierarchy_manager.h"

namespace socketio {

struct HierarchyNode {
    // The Domain's id; no components until built.
    tql::id_t id;
    // Upper-cased name to the child.
    std::map<std::string, std::unique_ptr<HierarchyNode>> children;
};

// The process's tree, empty until the first hierarchy result.
HierarchyNode& hierarchyRoot();
// The process's ancestor table over the same results (access control).
tql::HierarchyManager& hierarchyManager();
// The node of "not found": its id has no components.
const HierarchyNode& emptyHierarchyNode();

// Gives a tree and an ancestor table that no result has built yet the root
// domain alone, whose id is fixed: the logins and agents of the root domain
// are served, and the access checks ask the database for the parents below
// it, until a whole tree comes. What a result built stays as it is.
void enterRootAlone(HierarchyNode& root, tql::HierarchyManager& ancestors);

// Empties the root's children and builds it from the result (a Domain).
void rebuildHierarchy(HierarchyNode& root, const tql::select_result_t& result);
void rebuildHierarchy(const tql::select_result_t& result);

// Gives node the result's id and enters the result's Domain children and
// the Domains mounted by its MountPoints, recursively. A MountPoint whose
// chain to its mounted Domain does not run through single children is
// logged ("Got N children to MountPoint / mounted Domain <id>") and left
// out.
void buildHierarchy(HierarchyNode& node, const tql::select_result_t& result);

// The deepest node that the leading components of a path name, and the
// components that were not matched, joined by "." in their own case.
struct HierarchyMatch {
    const HierarchyNode* node;
    std::string rest;
};

// Splits the path at every "." (empty fields dropped) and looks the
// components up from root.
HierarchyMatch lookupDomainPath(const HierarchyNode& root, std::string_view path);
// A node without id is a programming error ("Null ID in hierarchy").
HierarchyMatch findHierarchyNode(const HierarchyNode& node,
                                 std::span<const std::string> components);
// The node that the whole path names, else the empty node.
const HierarchyNode& resolveDomainPath(const HierarchyNode& root, std::string_view path);

// The two subscribing selects, from the root 0.1: every Domain with its
// Users, Reports, DomainExports and MountPoints (and the mounted Domains),
// re-sent on every change; and the root's GridConfig, at most every 30.
dbms::Tql_Select_Data hierarchySelect();
dbms::Tql_Select_Data gridConfigurationSelect();
// Send the select to the database under the queue's next serial; the
// serial.
int32_t subscribeHierarchy(queues::childqueue& q);
int32_t subscribeGridConfiguration(queues::childqueue& q);

// The station's grid configuration object (a GridConfig result node), or
// null.
std::unique_ptr<tql::select_result_t>& gridConfiguration();
// Its gid, 0 without object or gid.
uint32_t localStationGid();

}  // namespace socketio
