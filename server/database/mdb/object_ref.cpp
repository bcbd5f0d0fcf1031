/*
 * Converts between identifiers and node ids and prints both kinds of name as decimal text.
 */
#include "server/database/mdb/object_ref.h"

#include "common/errors.h"

namespace mdb {

NodeId toNodeId(const tql::id_t& id, bool allowLonger) {
    // With allowLonger, {7} gives the null id and {7, 8, 9} gives {7, 8}; without it both throw.
    if (allowLonger ? id.size() < 2 : id.empty()) return kNullNodeId;
    if (!allowLonger && id.size() != 2)
        throw errors::db_anomaly("toNodeId invoked on an id_t of size != 2");
    return NodeId{id.at(0), id.at(1)};
}

tql::id_t toId(NodeId k) {
    if (k == kNullNodeId) return {};
    return tql::id_t{k.first, k.second};
}

std::string toString(NodeId k) { return std::to_string(k.first) + "." + std::to_string(k.second); }

std::string toString(ObjectRef r) {
    return std::to_string(r.block) + ":" + std::to_string(r.offset);
}

}  // namespace mdb
