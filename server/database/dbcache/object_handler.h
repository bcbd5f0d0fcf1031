// The handler of one stored object of the object database. This header
// holds what the object cache keeps in every handler: the queue it stands
// on with its links there (so that a queue move never searches), the
// object's storage reference and its node id.
//
// A handler that has been entered in the cache belongs to it: only the
// cache's removal with the destroy flag deletes it, whatever the reference
// count says; the count only keeps the cache from evicting it.
#pragma once

#include <cstdint>

#include "server/database/mdb/object_ref.h"
#include "server/database/tqlengine/object_handler.h"

namespace dbcache {

class ObjectCache;

// The queues of the cache.
enum class CacheQueue : uint32_t { none = 0, a1in = 1, a1out = 2, am = 3 };

class ObjectHandler : public tqlengine::TqlObjectHandler {
  public:
    using tqlengine::TqlObjectHandler::TqlObjectHandler;

    // The 2Q move of a hit, in the process-wide cache.
    void touchCached();
    // Takes the handler out of the process-wide cache, by its reference.
    void dropFromCache(bool destroy);

    CacheQueue cacheQueue() const { return queue_; }
    // Towards the front (more recently queued) and the back of its queue.
    ObjectHandler* queuePrev() const { return prev_; }
    ObjectHandler* queueNext() const { return next_; }
    mdb::ObjectRef storageRef() const { return ref_; }
    void setStorageRef(mdb::ObjectRef ref) { ref_ = ref; }
    mdb::NodeId nodeId() const { return id_; }

  private:
    friend class ObjectCache;

    CacheQueue queue_ = CacheQueue::none;
    ObjectHandler* prev_ = nullptr;
    ObjectHandler* next_ = nullptr;
    mdb::ObjectRef ref_{};
    mdb::NodeId id_{};
};

}  // namespace dbcache
