// What an aborted storage transaction leaves to the object model: the
// records it changed are back as they were, so every cached handler of
// such an object is re-keyed to the reference its id has now.
#pragma once

#include <cstdint>
#include <set>

#include "server/database/mdb/object_ref.h"

namespace dbcache {

// The number under which a change of an object is noted in the open
// transaction (mdb::noteChanged), and back.
inline uint64_t changedObjectId(mdb::NodeId id) { return (uint64_t(id.first) << 32) | id.second; }
inline mdb::NodeId changedNodeId(uint64_t id) { return {uint32_t(id >> 32), uint32_t(id)}; }

// The storage engine's abort hook: first the undo work the aborted
// transactions left (transaction_lists.h), then the handlers. An id without
// a cached handler is logged ("Should abort <id>, but not found") and
// skipped; an id the id index no longer holds raises error::EFatal, unless
// its object was created inside the aborted transactions (forgetOnAbort).
void transactionAborted(const std::set<uint64_t>& changed);

// The object id was created inside the open transaction: should that
// abort, its record goes with it, and so does its handler, which is not
// reloaded but forgotten.
void forgetOnAbort(mdb::NodeId id);

}  // namespace dbcache
