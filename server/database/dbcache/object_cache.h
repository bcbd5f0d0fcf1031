// The object cache: the registry of the handlers of stored objects that the
// database server holds in memory, one per object, found by node id or by
// storage reference, and the 2Q policy that bounds their number.
//
// Every cached handler stands on one of three queues, front the most
// recently queued: A1in (entered once), A1out (fell off the back of A1in)
// and Am (hit again after leaving A1in). An insertion puts the handler at
// the front of A1in; a hit in A1out or Am moves it to the front of Am, a hit
// in A1in moves nothing. After each, one reclaim step: either the back of
// an over-full A1in moves to A1out (and A1out is trimmed), or an over-full
// Am is trimmed. A trim walks from the back, examines at most 50 entries
// and evicts (destroys) only handlers that nobody references and that are
// not the one being accessed, so a queue of referenced handlers stays over
// its limit until they are released. Nothing is written back on eviction:
// handlers are views of their stored records.
//
// The free functions work on the process-wide cache; an ObjectCache of its
// own serves tests and measurements.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/database/dbcache/object_handler.h"
#include "server/database/mdb/cache_map.h"
#include "server/database/mdb/object_ref.h"

namespace dbcache {

// Home buckets: the id's second word shifted left by 2 in 32 bits, and the
// reference as the 64-bit number block:offset, each modulo the bucket count.
struct NodeIdHome {
    uint64_t operator()(mdb::NodeId id) const { return uint32_t(id.second << 2); }
};
struct ObjectRefHome {
    uint64_t operator()(mdb::ObjectRef ref) const {
        return (uint64_t(ref.block) << 32) | ref.offset;
    }
};

// Node id -> storage reference; storage reference -> node id; both with the
// handler.
using IdMap = mdb::CacheMap<mdb::NodeId, NodeIdHome, ObjectHandler>;
using RefMap = mdb::CacheMap<mdb::ObjectRef, ObjectRefHome, ObjectHandler>;

class ObjectCache {
  public:
    // At most this many entries are examined by one trim.
    static constexpr uint32_t kTrimExamined = 50;

    ObjectCache();
    ObjectCache(const ObjectCache&) = delete;
    ObjectCache& operator=(const ObjectCache&) = delete;
    // Destroys every handler still cached.
    ~ObjectCache();

    // Lookups count a hit (and make the 2Q move) or a miss; the reference
    // count is left alone. Only a lookup by id is traced.
    ObjectHandler* findById(mdb::NodeId id) {
        if (traceFd_ >= 0) trace(id);
        return lookup(ids_, id);
    }
    ObjectHandler* findByRef(mdb::ObjectRef ref) { return lookup(refs_, ref); }
    // The handler of an id, neither counted nor moved on its queue.
    ObjectHandler* peekById(mdb::NodeId id) {
        IdMap::Position p = ids_.find(id);
        return p == ids_.end() ? nullptr : ids_.at(p).handler;
    }
    // Enters a handler that is not cached yet; a cached id or reference is
    // an assertion.
    void insert(mdb::NodeId id, mdb::ObjectRef ref, ObjectHandler* handler);
    // Takes the object at ref out of the cache (nothing when it is not
    // cached), with destroy also deleting its handler, which must be
    // unreferenced.
    void remove(mdb::ObjectRef ref, bool destroy);
    // The 2Q move of a hit and the reclaim step after it.
    void touch(ObjectHandler* handler) {
        if (handler->queue_ == CacheQueue::a1out || handler->queue_ == CacheQueue::am)
            moveToFrontOfAm(handler);
        reclaim(handler);
    }
    void setLimits(uint32_t a1in, uint32_t a1out, uint32_t am);
    // Creates or truncates the trace file as platform::openTraceFile
    // allows; the error text, naming the file, when it cannot.
    std::optional<std::string> openTrace(const std::string& path);
    // The object at ref must not be cached (a lookup that normally misses).
    void assertNotCached(mdb::ObjectRef ref);

    uint64_t length(CacheQueue q) const { return queue(q).length; }
    // The most recently queued handler of a queue; walk on with queueNext.
    ObjectHandler* front(CacheQueue q) const { return queue(q).front; }
    ObjectHandler* back(CacheQueue q) const { return queue(q).back; }
    uint32_t hits() const { return hits_; }
    uint32_t misses() const { return misses_; }
    const IdMap& idMap() const { return ids_; }
    const RefMap& refMap() const { return refs_; }

  private:
    struct Queue {
        ObjectHandler* front = nullptr;
        ObjectHandler* back = nullptr;
        uint64_t length = 0;
    };
    Queue& queue(CacheQueue q) { return queues_[uint32_t(q) - 1]; }
    const Queue& queue(CacheQueue q) const { return queues_[uint32_t(q) - 1]; }

    template <class Map, class Key>
    ObjectHandler* lookup(Map& map, const Key& key) {
        typename Map::Position p = map.find(key);
        if (p == map.end()) {
            ++misses_;
            return nullptr;
        }
        ObjectHandler* h = map.at(p).handler;
        ++hits_;
        touch(h);
        return h;
    }
    void pushFront(CacheQueue q, ObjectHandler* h);
    void unlinkFromQueue(ObjectHandler* h);
    void moveToFrontOfAm(ObjectHandler* h);
    // One of two things: the back of an over-full A1in moves to A1out
    // (which is then trimmed), or an over-full Am is trimmed.
    void reclaim(ObjectHandler* current) {
        if (queue(CacheQueue::a1in).length > a1inLimit_)
            moveBackOfA1in(current);
        else if (queue(CacheQueue::am).length > amLimit_)
            trim(CacheQueue::am, amLimit_, current);
    }
    void moveBackOfA1in(ObjectHandler* current);
    void trim(CacheQueue q, uint32_t limit, ObjectHandler* current);
    void trace(mdb::NodeId id);

    IdMap ids_;
    RefMap refs_;
    Queue queues_[3];
    uint32_t a1inLimit_ = 0;
    uint32_t a1outLimit_ = 0;
    uint32_t amLimit_ = 0;
    uint32_t hits_ = 0;
    uint32_t misses_ = 0;
    // The access trace; once a write fails, no more lines are written.
    int traceFd_ = -1;
    bool traceGood_ = false;
};

// The process-wide cache, made on first use and never destroyed.
ObjectCache& objectCache();

ObjectHandler* cacheFindById(mdb::NodeId id);
ObjectHandler* cacheFindByRef(mdb::ObjectRef ref);
void cacheInsert(mdb::NodeId id, mdb::ObjectRef ref, ObjectHandler* handler);
void cacheRemove(mdb::ObjectRef ref, bool destroy);
void setCacheLimits(uint32_t a1in, uint32_t a1out, uint32_t am);
// None on success, else "Failed to open trace file" and the file in double
// quotes with the reason ("Failed to open trace file \"/x\": a symbolic
// link").
std::optional<std::string> openCacheTrace(const std::string& path);
// The storage engine's object hook: called with a record's reference before
// the record is rewritten or deleted.
void assertNotCached(mdb::ObjectRef ref, bool asynchronous);

}  // namespace dbcache
