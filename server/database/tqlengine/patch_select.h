// Patch evaluation: the result of a subscription's pattern along the path
// from one of its roots down to a changed object, and below the object
// whatever the pattern selects from it. Every node on the path carries tag
// -1 so that the subscriber can tell it from the nodes the pattern tags.
// The select counters are left as they were.
#pragma once

#include <set>

#include "common/identifiers.h"
#include "common/select_tree.h"
#include "server/database/tqlengine/result_node.h"

namespace tqlengine {

// Null when the object is gone, below no root, or the pattern does not
// lead to it; with several roots on the path the first in identifier order
// that yields wins.
ResultSlot selectChangedObject(const tql::id_t& objectId, const std::set<tql::id_t>& roots,
                               const tql::select_node_t& pattern);

}  // namespace tqlengine
