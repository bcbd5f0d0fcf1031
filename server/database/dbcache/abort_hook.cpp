#include "server/database/dbcache/abort_hook.h"

#include "common/errors.h"
#include "common/logging.h"
#include "server/database/dbcache/object_cache.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/index.h"

namespace dbcache {

namespace {

constexpr uint32_t kIdIndex = 0;

// The handler's record is the one its id names after the abort.
void reloadAfterAbort(ObjectHandler& handler, mdb::NodeId id) {
    cacheRemove(handler.storageRef(), false);
    mdb::ObjectRef ref;
    try {
        ref = mdb::uniqueLookup(kIdIndex, id);
    } catch (const mdb::error_generic&) {
        throw error::EFatal("Object " + mdb::toString(id) +
                            " no longer exists after transaction abort");
    }
    cacheInsert(id, ref, &handler);
}

}  // namespace

void transactionAborted(const std::set<uint64_t>& changed) {
    for (uint64_t number : changed) {
        mdb::NodeId id = changedNodeId(number);
        ObjectHandler* handler = cacheFindById(id);
        // The cache may have evicted an unreferenced handler of a changed
        // object during a long transaction: nothing of it is left to reload.
        if (handler == nullptr) {
            log_message("Should abort " + mdb::toString(id) + ", but not found", 0);
            continue;
        }
        reloadAfterAbort(*handler, id);
    }
}

}  // namespace dbcache
