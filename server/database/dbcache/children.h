// The children of a stored object or a group as the query engine lists
// them: the templates of the child classes the step asks templates of, then
// the stored children from the children index of the parent (every child,
// or only the active ones for a step that asks for `active` true), or the
// one child a `siblingName` condition names, found in the sibling-name
// index without a scan. A stored child whose node type the parent neither
// lists nor allows is left out and logged once; nothing is erased here.
#pragma once

#include <map>
#include <set>

#include "common/select_tree.h"
#include "server/database/dbcache/nodetype_schema.h"
#include "server/database/tqlengine/object_handler.h"

namespace dbcache {

class ObjectHandler;

// parent: the object whose children are listed; templateOwner: the
// parent of the templates (the object itself, or its group).
void loadChildren(tqlengine::TqlObjectHandlerList& out, const tql::select_node_t& step,
                  ObjectHandler& parent, tqlengine::TqlObjectHandler& templateOwner,
                  const std::map<uint32_t, node_type_t>& childMap,
                  const std::set<node_type_t>& listed, const std::set<node_type_t>& allowed);

}  // namespace dbcache
