// The depth of the object tree. A select from the root returns the tree
// one result level per object and per group between an object and its
// children; the readers of such a result bound its nesting (the queues'
// codec, the client protocol's reader), and a tree they cannot read makes
// every select of it fail. So no create or move may put an object deeper
// than kMaxObjectLevel, which leaves the readers a level to spare for the
// templates a select may show below the deepest object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "server/database/dbcache/nodetype_schema.h"
#include "server/database/mdb/object_ref.h"

namespace dbcache {

// The root is level 0; a child one below its parent, two when the
// parent's class shows it inside a group.
inline constexpr int kMaxObjectLevel = 26;

// The level that an object of nodeType would have as a child of parent
// (level 1 for a child of the root). The walk up ends at an object without
// a parent, or at one that cannot be loaded.
int levelBelow(mdb::NodeId parent, node_type_t nodeType);

// How many levels the deepest descendant of object lies below it (0 for a
// leaf); the walk stops as soon as more than limit are found, and then
// gives limit + 1.
int subtreeHeight(mdb::NodeId object, int limit);

// The tops of the branches that lie deeper than kMaxObjectLevel (written
// before the bound, or imported), with their levels, at most most of them,
// in the order of a walk from the root; nothing below such a top is
// listed.
std::vector<std::pair<mdb::NodeId, int>> branchesTooDeep(std::size_t most);

// The text of the refusal of a create or move past kMaxObjectLevel.
const char* tooDeepMessage();

}  // namespace dbcache
