/*
 * Keeps each handler in two maps and on one of three queues, and evicts by queue order. An entry
 * in either map stores the other map's key packed into 64 bits, so a handler found by reference
 * leads to its id entry as well. The queues are linked through fields of the handlers themselves,
 * so moving one allocates nothing. Insertion and hits end in a reclaim step, which may delete
 * other handlers through remove(). The free functions at the end pass their calls to the
 * process-wide cache.
 */
#include "server/database/dbcache/object_cache.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "common/errors.h"
#include "common/utime.h"
#include "platform/log_files.h"

namespace dbcache {

namespace {

// The high word is widened before the shift, or its bits would be lost: block 2, offset 16 becomes
// 0x0000000200000010, which refOf splits again.
uint64_t pack(mdb::ObjectRef ref) { return (uint64_t(ref.block) << 32) | ref.offset; }
uint64_t pack(mdb::NodeId id) { return (uint64_t(id.first) << 32) | id.second; }
mdb::ObjectRef refOf(uint64_t v) { return {uint32_t(v >> 32), uint32_t(v)}; }
mdb::NodeId idOf(uint64_t v) { return {uint32_t(v >> 32), uint32_t(v)}; }

}  // namespace

ObjectCache::ObjectCache() = default;

ObjectCache::~ObjectCache() {
    if (traceFd_ >= 0) ::close(traceFd_);
    // Collected first, so that the walk over the map has ended before any destructor runs.
    // Reference counts are not consulted here.
    std::vector<ObjectHandler*> cached;
    refs_.forEachLive([&](const RefMap::Bucket& b) { cached.push_back(b.handler); });
    for (ObjectHandler* h : cached) delete h;
}

void ObjectCache::insert(mdb::NodeId id, mdb::ObjectRef ref, ObjectHandler* handler) {
    auto [ip, newId] = ids_.insert(id, pack(ref), handler);
    if (!newId)
        error::assertFail("Double id insertion into object cache ex (" +
                          mdb::toString(refOf(ids_.at(ip).value)) + ", " + mdb::toString(id) +
                          ") new " + mdb::toString(ref));
    auto [rp, newRef] = refs_.insert(ref, pack(id), handler);
    if (!newRef)
        error::assertFail("Double handle insertion into object cache, ex (" + mdb::toString(ref) +
                          ", " + mdb::toString(idOf(refs_.at(rp).value)) + ") new " +
                          mdb::toString(id));
    handler->id_ = id;
    handler->ref_ = ref;
    pushFront(CacheQueue::a1in, handler);
    // The new handler is passed as current so that it survives its own insertion: with all limits
    // 0 it moves straight to A1out, and the trim there skips it.
    reclaim(handler);
}

void ObjectCache::remove(mdb::ObjectRef ref, bool destroy) {
    RefMap::Position rp = refs_.find(ref);
    if (rp == refs_.end()) return;
    ObjectHandler* h = refs_.at(rp).handler;
    IdMap::Position ip = ids_.find(idOf(refs_.at(rp).value));
    if (ip == ids_.end()) error::assertFail("Object cache map inconsistency");
    unlinkFromQueue(h);
    // Only deletion requires a zero count. Without destroy the handler lives on, off every queue,
    // and the caller still has it to delete.
    if (destroy && h->refCount() != 0)
        error::assertFail("Attempt to handle-delete referenced object");
    // Out of both maps before the destructor runs, so that nothing it does
    // can find the handler half gone.
    refs_.erase(rp);
    ids_.erase(ip);
    if (destroy) delete h;
}

void ObjectCache::moveToFrontOfAm(ObjectHandler* h) {
    if (h->queue_ == CacheQueue::am && queue(CacheQueue::am).front == h) return;
    unlinkFromQueue(h);
    pushFront(CacheQueue::am, h);
}

void ObjectCache::setLimits(uint32_t a1in, uint32_t a1out, uint32_t am) {
    // Nothing is evicted here. A lowered limit takes effect through later reclaim steps, and A1in
    // then shrinks by one handler per step.
    a1inLimit_ = a1in;
    a1outLimit_ = a1out;
    amLimit_ = am;
}

std::optional<std::string> ObjectCache::openTrace(const std::string& path) {
    if (traceFd_ >= 0) ::close(traceFd_);
    traceGood_ = false;
    std::string why;
    traceFd_ = platform::openTraceFile(path, why);
    if (traceFd_ < 0) return "Failed to open trace file \"" + path + "\": " + why;
    traceGood_ = true;
    return std::nullopt;
}

void ObjectCache::assertNotCached(mdb::ObjectRef ref) {
    if (findByRef(ref) != nullptr)
        error::assertFail("Object at " + mdb::toString(ref) + " in cache before destroy_object");
}

// The handler must be on no queue: its links are overwritten without mending its old neighbours.
void ObjectCache::pushFront(CacheQueue q, ObjectHandler* h) {
    Queue& l = queue(q);
    h->queue_ = q;
    h->prev_ = nullptr;
    h->next_ = l.front;
    if (l.front != nullptr) l.front->prev_ = h;
    l.front = h;
    if (l.back == nullptr) l.back = h;
    ++l.length;
}

void ObjectCache::unlinkFromQueue(ObjectHandler* h) {
    // CacheQueue::none has no slot in queues_, so it must not reach queue().
    if (h->queue_ == CacheQueue::none) return;
    Queue& l = queue(h->queue_);
    if (h->prev_ != nullptr)
        h->prev_->next_ = h->next_;
    else
        l.front = h->next_;
    if (h->next_ != nullptr)
        h->next_->prev_ = h->prev_;
    else
        l.back = h->prev_;
    h->prev_ = h->next_ = nullptr;
    h->queue_ = CacheQueue::none;
    --l.length;
}

void ObjectCache::moveBackOfA1in(ObjectHandler* current) {
    ObjectHandler* h = queue(CacheQueue::a1in).back;
    if (h->queue_ != CacheQueue::a1in)
        error::assertFail("Object " + std::to_string(uint32_t(reinterpret_cast<uintptr_t>(h))) +
                          " in A1in misplaced (in " + std::to_string(uint32_t(h->queue_)) + ")");
    unlinkFromQueue(h);
    pushFront(CacheQueue::a1out, h);
    if (queue(CacheQueue::a1out).length > a1outLimit_)
        trim(CacheQueue::a1out, a1outLimit_, current);
}

void ObjectCache::trim(CacheQueue q, uint32_t limit, ObjectHandler* current) {
    Queue& l = queue(q);
    if (l.length <= limit) return;
    // Computed once, because remove() lowers l.length during the walk. With limit 100, length 103
    // and the two rearmost handlers referenced, the walk passes those two and evicts the next
    // three.
    uint64_t excess = l.length - limit;
    ObjectHandler* h = l.back;
    for (uint32_t examined = 0; h != nullptr && excess > 0 && examined < kTrimExamined;
         ++examined) {
        // Read before remove(), which deletes h and its links with it.
        ObjectHandler* towardsFront = h->prev_;
        if (h->refCount() == 0 && h != current) {
            remove(h->ref_, true);
            --excess;
        }
        h = towardsFront;
    }
}

void ObjectCache::trace(mdb::NodeId id) {
    if (!traceGood_) return;
    const utime now = utime_now();
    const std::string line = std::to_string(now.sec) + ' ' + std::to_string(now.usec) + ' ' +
                             mdb::toString(id) + " ACC\n";
    size_t done = 0;
    // write may accept only part of the line, so the rest is sent again; an interrupted call is
    // retried, and any other failure ends the tracing.
    while (done < line.size()) {
        const ssize_t n = ::write(traceFd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            traceGood_ = false;
            return;
        }
        done += size_t(n);
    }
}

ObjectCache& objectCache() {
    // Never destroyed: handlers may outlive every static destructor.
    static ObjectCache* cache = new ObjectCache;
    return *cache;
}

ObjectHandler* cacheFindById(mdb::NodeId id) { return objectCache().findById(id); }

ObjectHandler* cacheFindByRef(mdb::ObjectRef ref) { return objectCache().findByRef(ref); }

void cacheInsert(mdb::NodeId id, mdb::ObjectRef ref, ObjectHandler* handler) {
    objectCache().insert(id, ref, handler);
}

void cacheRemove(mdb::ObjectRef ref, bool destroy) { objectCache().remove(ref, destroy); }

void setCacheLimits(uint32_t a1in, uint32_t a1out, uint32_t am) {
    objectCache().setLimits(a1in, a1out, am);
}

std::optional<std::string> openCacheTrace(const std::string& path) {
    return objectCache().openTrace(path);
}

// The flag is ignored: both kinds of call get the same check.
void assertNotCached(mdb::ObjectRef ref, bool) { objectCache().assertNotCached(ref); }

// Makes the queue move of a hit without counting one.
void ObjectHandler::touchCached() { objectCache().touch(this); }

// With destroy this deletes the handler it is called on, so the caller must not use it afterwards.
void ObjectHandler::dropFromCache(bool destroy) { objectCache().remove(ref_, destroy); }

}  // namespace dbcache
