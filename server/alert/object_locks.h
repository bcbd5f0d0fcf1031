// Locks on shared objects of the database. Several alert servers work on
// the same jobs and path usages: a lock is the object's own unsigned
// property (workerNode: 0 free, 1 held), changed only by updates that carry
// the version the worker last saw, so that taking it is a compare-and-set
// that the database decides. The process remembers the locks it holds,
// since the database cannot tell its own lock from another worker's.
#pragma once

#include <cstdint>
#include <set>
#include <utility>

#include "common/identifiers.h"
#include "common/select_tree.h"
#include "queues/tqlutil.h"

namespace alert {

// The log category of the lock operations.
inline constexpr uint32_t kLockTrace = 4;

using HeldLock = std::pair<tql::id_t, uint32_t>;
// The locks this process holds: (object, lock property).
std::set<HeldLock>& heldLocks();

// Takes the lock by a versioned update of the copy, whose version follows
// the database's on success. False for a lock this process holds already
// (no request) and for a lost race.
bool tryLock(tql::select_result_t& object, uint32_t property, tqlutil::dbms_link& link);
// Forgets a held lock without a request, for a caller that writes 0 itself.
void forgetLock(const tql::id_t& id, uint32_t property);
// Releases a lock known only by reference, at the object's current version.
void releaseLock(const tql::id_t& id, uint32_t class_id, uint32_t property,
                 tqlutil::dbms_link& link);

class Lock {
  public:
    Lock(uint32_t property, tqlutil::dbms_link& link) : property_(property), link_(link) {}

    // tryLock; on success the lock refers to the copy, which must outlive
    // the lock's use.
    bool lock(tql::select_result_t& object);
    // Writes 0; a refused update is ignored. The lock still refers to the
    // object afterwards.
    void unlock();
    // Releases by deleting the object; a lost race is logged, other errors
    // reach the caller and leave the lock held.
    void unlockAndDelete();
    // Releases in the same update that writes the caller's values.
    void unlockAndUpdate(tql::property_vector& properties);

    // Takes over a lock taken through another Lock on another copy of the
    // object; the copy carries the version the lock was taken with.
    void adopt(tql::select_result_t& object) { object_ = &object; }

    tql::select_result_t* object() const { return object_; }

  private:
    uint32_t property_;
    tqlutil::dbms_link& link_;
    tql::select_result_t* object_ = nullptr;
};

}  // namespace alert
