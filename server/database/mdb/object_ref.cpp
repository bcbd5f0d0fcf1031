#include "server/database/mdb/object_ref.h"

namespace mdb {

std::string toString(NodeId k) { return std::to_string(k.first) + "." + std::to_string(k.second); }

std::string toString(ObjectRef r) {
    return std::to_string(r.block) + ":" + std::to_string(r.offset);
}

}  // namespace mdb
