// The special body of users: a user is the owner in the origin of what
// lies below it.
#include "server/database/mdb/object_ref.h"
#include "server/database/schemas/hooks.h"

namespace schemas {

namespace {

constexpr int32_t kUserKind = 5;

}  // namespace

tql::origin_t userOrigin(dbcache::ObjectHandler& handler) {
    tql::origin_t origin;
    if (handler.parentId() != mdb::kNullNodeId) origin.domain_id = mdb::toId(handler.parentId());
    origin.user_id = handler.id();
    origin.type = kUserKind;
    return origin;
}

}  // namespace schemas
