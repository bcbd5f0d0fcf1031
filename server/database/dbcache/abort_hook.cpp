#include "server/database/dbcache/abort_hook.h"

#include "common/logging.h"
#include "server/database/dbcache/object_cache.h"
#include "server/database/dbcache/transaction_lists.h"
#include "server/database/mdb/storage.h"

namespace dbcache {

void transactionAborted(const std::set<uint64_t>& changed) {
    transactionAbortedTo(mdb::engine().transactions.depth());
    for (uint64_t number : changed) {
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
