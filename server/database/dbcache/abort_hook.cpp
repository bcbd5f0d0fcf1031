#include "server/database/dbcache/abort_hook.h"

#include "common/logging.h"
#include "server/database/dbcache/object_cache.h"
#include "server/database/dbcache/transaction_lists.h"
#include "server/database/mdb/storage.h"

namespace dbcache {

namespace {

// The ids whose handlers the running abort has forgotten.
std::set<uint64_t>& forgottenIds() {
    static std::set<uint64_t> ids;
    return ids;
}

}  // namespace

void forgetOnAbort(mdb::NodeId id) {
    onAbort([id] {
        forgottenIds().insert(changedObjectId(id));
        // Looked up without a cache move: an abort evicts nothing.
        if (ObjectHandler* handler = objectCache().peekById(id)) handler->forgetAbortedCreation();
    });
}

void transactionAborted(const std::set<uint64_t>& changed) {
    transactionAbortedTo(mdb::engine().transactions.depth());
    const std::set<uint64_t> forgotten = std::move(forgottenIds());
    forgottenIds().clear();
    for (uint64_t number : changed) {
        if (forgotten.count(number) != 0) continue;
        mdb::NodeId id = changedNodeId(number);
        ObjectHandler* handler = cacheFindById(id);
        // The cache may have evicted an unreferenced handler of a changed
        // object during a long transaction: nothing of it is left to reload.
        if (handler == nullptr) {
            log_message("Should abort " + mdb::toString(id) + ", but not found", 0);
            continue;
        }
        handler->reloadAfterAbort();
    }
}

}  // namespace dbcache
