#include "server/database/dbcache/group_handler.h"

#include "common/errors.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/inheritance_chain.h"

namespace dbcache {

GroupHandler::GroupHandler(tqlengine::TqlObjectHandlerRef owner, int32_t group,
                           const GroupRecord& record)
    : TqlObjectHandler(record.tqlClass), owner_(std::move(owner)), group_(group), record_(record) {}

tql::id_t GroupHandler::id() const {
    tql::id_t id = owner_->id();
    id.push_back(uint32_t(group_));
    return id;
}

void GroupHandler::tqlEncode(const tql::select_node_t& step, tql::property_map& map) {
    ObjectHandler& o = owner();
    InheritanceChain chain(o.storageRef(), o.recoveryOnly());
    o.schema()->encodeGroup(o, group_, chain, step, map);
}

void GroupHandler::tqlDelete(const tql::version_t&, const tql::version_t&, int32_t) {
    throw errors::tql(13, "Cannot delete this object");
}

tqlengine::TqlIdResolver* GroupHandler::obviousMatchResolver() {
    return DbcacheIdResolver::instance();
}

}  // namespace dbcache
