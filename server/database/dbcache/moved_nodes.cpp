#include "server/database/dbcache/moved_nodes.h"

namespace dbcache {

void noteMovedNode(mdb::NodeId id) { movedNodes().insert(id); }

std::set<mdb::NodeId>& movedNodes() {
    static std::set<mdb::NodeId> nodes;
    return nodes;
}

}  // namespace dbcache
