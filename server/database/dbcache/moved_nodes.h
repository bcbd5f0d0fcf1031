// The nodes that moved to another parent: the check summaries send their
// states again once, and empty the set when they have.
#pragma once

#include <set>

#include "server/database/mdb/object_ref.h"

namespace dbcache {

void noteMovedNode(mdb::NodeId id);
// The set, in id order.
std::set<mdb::NodeId>& movedNodes();

}  // namespace dbcache
