/*
 * Builds a pending property change and commits it to the object's record. The cache entry goes out
 * before the write and comes back on either path: under the new reference after a store, under the
 * old one after a failure.
 */
#include "server/database/dbcache/prop_update.h"

#include "common/errors.h"
#include "server/database/dbcache/abort_hook.h"
#include "server/database/dbcache/object_cache.h"
#include "server/database/mdb/object.h"
#include "server/database/mdb/storage.h"

namespace dbcache {

PropUpdate PropUpdate::put(std::unique_ptr<mdb::Property> value) {
    PropUpdate u;
    // Read before the move empties the pointer; value must not be null.
    u.number_ = value->number;
    u.value_ = std::move(value);
    return u;
}

PropUpdate PropUpdate::remove(uint32_t number) {
    PropUpdate u;
    u.number_ = number;
    u.removal_ = true;
    return u;
}

const mdb::Property& PropUpdate::operator*() const {
    // A removal holds no value either and asserts here, so test removes() first.
    if (!value_) error::assertFail("dereferencing empty PropUpdate");
    return *value_;
}

void PropUpdate::commit(ObjectHandler& handler) const {
    if (empty()) error::assertFail("dereferencing empty PropUpdate");
    mdb::ObjectRef ref = handler.storageRef();
    mdb::NodeId id = handler.nodeId();
    cacheRemove(ref, false);
    mdb::ObjectRef stored;
    try {
        mdb::ObjectBuffer record = mdb::Object::beginUpdate(ref);
        if (removal_)
            record.removeProperty(number_, true);
        else
            record.setProperty(*value_, true);
        stored = mdb::storeObject(record);
    } catch (...) {
        // The record is as it was: so is the cache.
        cacheInsert(id, ref, &handler);
        throw;
    }
    // Reached only once the store has succeeded, so a failed write notes no change.
    noteChanged(changedObjectId(id));
    cacheInsert(id, stored, &handler);
}

}  // namespace dbcache
