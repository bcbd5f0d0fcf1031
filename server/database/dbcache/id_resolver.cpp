#include "server/database/dbcache/id_resolver.h"

#include <limits>
#include <string>

#include "common/errors.h"
#include "common/logging.h"
#include "server/database/dbcache/errors.h"
#include "server/database/dbcache/mark_index.h"
#include "server/database/dbcache/metrics.h"
#include "server/database/dbcache/object_cache.h"
#include "server/database/dbcache/record_entries.h"
#include "server/database/dbcache/server_port.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/index.h"
#include "server/database/mdb/object.h"
#include "server/database/mdb/storage.h"
#include "server/database/tqlengine/parent_walk.h"

namespace dbcache {

namespace {

constexpr uint32_t kDebug = 2;
constexpr uint32_t kMountPoint = 63;
constexpr uint32_t kActive = 502;
constexpr uint32_t kHasInherits = 60;
constexpr uint32_t kMasterId = 3800;
constexpr uint32_t kAlertNotifyObject = 3901;
constexpr uint32_t kNoSeries = 0xFFFFFFFF;
// Classes whose selects the mark indexes answer.
constexpr uint32_t kCheckClass = 1;
constexpr uint32_t kMultiCheckClass = 79;
constexpr uint32_t kTagRuleMatchClass = 92;

DbcacheIdResolver* theResolver = nullptr;

void debug(const std::string& text) {
    if (logEnabled(kDebug)) log_message(text, kDebug);
}

// The condition of the step on property with operator op, or null.
const tql::condition_t* conditionOn(const tql::select_node_t& step, uint32_t property, int32_t op) {
    for (const tql::condition_t& c : step.where)
        if (c.prop && c.prop->name == property && c.rel_op == op) return &c;
    return nullptr;
}

bool isNull(const tql::condition_t& c) { return !c.prop || c.prop->is_null; }

bool isTrue(const tql::condition_t& c) {
    auto* b = dynamic_cast<const tql::property_boolean_t*>(c.prop.get());
    return b != nullptr && !b->is_null && b->value;
}

// The object a condition's value names, when it is a stored object's id.
bool twoWordId(const tql::condition_t& c, mdb::NodeId& out) {
    auto* o = dynamic_cast<const tql::property_object_t*>(c.prop.get());
    if (o == nullptr || o->value.id.size() != 2) return false;
    out = mdb::NodeId{o->value.id[0], o->value.id[1]};
    return true;
}

// Ends a transaction of the cascade however the step ends.
class StepTransaction {
  public:
    StepTransaction() { mdb::beginTransaction(); }
    ~StepTransaction() {
        if (open_) mdb::abortTransaction();
    }
    StepTransaction(const StepTransaction&) = delete;
    StepTransaction& operator=(const StepTransaction&) = delete;
    void end(bool asynchronous) {
        open_ = false;
        mdb::endTransaction(asynchronous);
    }

  private:
    bool open_ = true;
};

}  // namespace

DbcacheIdResolver::DbcacheIdResolver(uint32_t newIdWord, uint32_t newIdCounter)
    : newIdWord_(newIdWord), newIdCounter_(newIdCounter) {
    if (theResolver != nullptr) error::assertFail("Constructing more than one DbcacheIdResolver");
    theResolver = this;
}

DbcacheIdResolver::~DbcacheIdResolver() {
    if (theResolver == this) theResolver = nullptr;
}

DbcacheIdResolver* DbcacheIdResolver::instance() { return theResolver; }

DbcacheIdResolver& idResolver() {
    if (theResolver == nullptr) error::assertFail("No DbcacheIdResolver constructed");
    return *theResolver;
}

tqlengine::TqlObjectHandlerRef DbcacheIdResolver::loadHandler(const mdb::ObjectBuffer& record) {
    if (mdb::inTransaction())
        ++loadInsideTransaction();
    else
        ++loadOutsideTransaction();
    try {
        auto* h = new ObjectHandler(record);
        tqlengine::TqlObjectHandlerRef held(h);
        cacheInsert(h->nodeId(), record.ref, h);
        return held;
    } catch (const ENoSchema& e) {
        debug("Warning: " + e.message());
        return nullptr;
    } catch (const mdb::error_nullprop& e) {
        // A record without a value its class reads at load fails the
        // request that met it; the server goes on.
        mdb::PropertyNodeId id(kIdProperty);
        const std::string which =
            loadOptional(id, record) ? mdb::toString(id.value) : mdb::toString(record.ref);
        throw errors::db_anomaly("Cannot load object " + which + ": " + e.message());
    }
}

tqlengine::TqlObjectHandlerRef DbcacheIdResolver::getHandler(mdb::NodeId id) {
    if (ObjectHandler* cached = cacheFindById(id))
        return tqlengine::TqlObjectHandlerRef::acquire(cached);
    mdb::ObjectRef ref;
    try {
        ref = mdb::uniqueLookup(kIdIndex, id);
    } catch (const mdb::error_nomatch&) {
        return nullptr;
    }
    if (ref.isNull()) return nullptr;
    return loadHandler(mdb::ObjectBuffer::load(ref));
}

tqlengine::TqlObjectHandlerRef DbcacheIdResolver::getHandlerByRef(mdb::ObjectRef ref) {
    if (ObjectHandler* cached = cacheFindByRef(ref))
        return tqlengine::TqlObjectHandlerRef::acquire(cached);
    if (ref.isNull()) return nullptr;
    mdb::ObjectBuffer record = mdb::ObjectBuffer::load(ref);
    mdb::PropertyNodeId id(kIdProperty);
    if (!loadOptional(id, record)) {
        log_message("Attempt to load object with no ID", 0);
        return nullptr;
    }
    return loadHandler(record);
}

bool DbcacheIdResolver::awaitingDeletion(tqlengine::TqlObjectHandler& handler) {
    const tql::id_t root = mdb::toId(kRootId);
    tqlengine::ParentWalk walk(handler);
    while (walk.current().id() != root)
        if (!walk.up()) return true;
    return false;
}

tqlengine::TqlObjectHandlerRef DbcacheIdResolver::resolveNode(mdb::NodeId id) {
    tqlengine::TqlObjectHandlerRef h = getHandler(id);
    if (h && !stack_.empty() && awaitingDeletion(*h)) return nullptr;
    return h;
}

tqlengine::TqlObjectHandlerRef DbcacheIdResolver::resolve(const tql::id_t& id) {
    mdb::NodeId node = mdb::toNodeId(id, true);
    if (node == mdb::kNullNodeId) return nullptr;
    tqlengine::TqlObjectHandlerRef h = resolveNode(node);
    for (size_t i = 2; h && i < id.size(); ++i) h = h->subHandler(id[i], 0);
    return h;
}

void DbcacheIdResolver::appendByIndex(tqlengine::TqlObjectHandlerList& out, uint32_t index,
                                      mdb::NodeId key) {
    std::vector<mdb::ObjectRef> refs;
    for (mdb::IndexIterator it = mdb::findNonUnique(index, key); it.onEntry(); ++it)
        refs.push_back(it.value());
    for (mdb::ObjectRef ref : refs)
        if (tqlengine::TqlObjectHandlerRef h = getHandlerByRef(ref)) out.push_back(std::move(h));
}

bool DbcacheIdResolver::obviousMatches(tqlengine::TqlObjectHandlerList& out, const tql::id_t& root,
                                       const tql::select_node_t& step, bool) {
    if (const tql::condition_t* c = conditionOn(step, kIdProperty, tql::REL_EQ)) {
        if (isNull(*c)) return true;
        if (auto* o = dynamic_cast<const tql::property_object_t*>(c->prop.get()))
            if (tqlengine::TqlObjectHandlerRef h = resolve(o->value.id))
                out.push_back(std::move(h));
        return true;
    }
    if (const tql::condition_t* c = conditionOn(step, kIdProperty, tql::REL_IN)) {
        if (isNull(*c)) return true;
        if (auto* s = dynamic_cast<const tql::property_object_set_t*>(c->prop.get()))
            for (const tql::object_ref_t& member : s->value)
                if (tqlengine::TqlObjectHandlerRef h = resolve(member.id))
                    out.push_back(std::move(h));
        return true;
    }
    if (const tql::condition_t* c = conditionOn(step, kAlertNotifyObject, tql::REL_EQ)) {
        if (isNull(*c)) return false;
        mdb::NodeId key;
        if (twoWordId(*c, key)) appendByIndex(out, kAlertNotifyObjectIndex, key);
        return true;
    }
    if (step.class_ == kTagRuleMatchClass) {
        markTraversal(out, kActiveMarkProperty, root);
        return true;
    }
    for (const tql::condition_t& c : step.where) {
        if (!c.prop || c.rel_op != tql::REL_EQ || !isTrue(c)) continue;
        if (c.prop->name == kActive &&
            (step.class_ == kCheckClass || step.class_ == kMultiCheckClass)) {
            markTraversal(out, kActiveMarkProperty, root);
            return true;
        }
        if (c.prop->name == kHasInherits) {
            markTraversal(out, kInheritsMarkProperty, root);
            return true;
        }
    }
    if (const tql::condition_t* c = conditionOn(step, kMasterId, tql::REL_EQ)) {
        if (!isNull(*c)) {
            mdb::NodeId key;
            if (twoWordId(*c, key)) appendByIndex(out, kMasterIdIndex, key);
            return true;
        }
    }
    return false;
}

void DbcacheIdResolver::erase(tqlengine::TqlObjectHandler* handler, const tql::version_t&) {
    startCascadingDelete();
    ObjectHandler* object = asObjectHandler(handler);
    if (object == nullptr)
        error::assertFail("DbcacheIdResolver::erase got something besides ObjectHandler");
    // The caller's reference goes with the handler; nobody else may hold one.
    if (object->refCount() != 0) object->tqlRelease();
    if (object->cacheQueue() != CacheQueue::none)
        object->dropFromCache(true);
    else
        delete object;
}

void DbcacheIdResolver::doWork() {
    if (stack_.empty()) error::assertFail("doWork() met empty stack");
    mdb::NodeId top = stack_.back();
    debug("DbcacheIdResolver::doWork() [" + std::to_string(stack_.size()) +
          "] top: " + mdb::toString(top));
    mdb::IndexIterator child = mdb::findNonUnique(kParentIndex, top);
    if (child.onEntry()) {
        mdb::ObjectBuffer record = mdb::ObjectBuffer::load(child.value());
        mdb::PropertyNodeId id(kIdProperty);
        id.load(record);
        debug("Pushing child " + mdb::toString(id.value));
        stack_.push_back(id.value);
        return;
    }
    if (top == kDeletionQueue)
        debug("Background cascading delete done");
    else
        deleteTop(top);
    stack_.pop_back();
}

void DbcacheIdResolver::deleteTop(mdb::NodeId top) {
    mdb::ObjectRef ref;
    try {
        ref = mdb::uniqueLookup(kIdIndex, top);
    } catch (const mdb::error_nomatch&) {
        ref = mdb::ObjectRef{};
    }
    if (ref.isNull()) {
        log_message(
            "Object " + mdb::toString(top) + " not found during background cascading delete", 0);
        return;
    }
    mdb::ObjectBuffer record = mdb::ObjectBuffer::load(ref);
    mdb::PropertyNodeId id(kIdProperty);
    id.load(record);
    debug("Deleting object " + mdb::toString(id.value));
    mdb::PropertyNodeId parent(kParentIdProperty);
    loadOptional(parent, record);
    mdb::PropertyEnum<node_type_t> nodeType(kNodeTypeProperty);
    loadOptional(nodeType, record);
    mdb::PropertyVersion version(kVersionProperty);
    try {
        version.loadCompat(record);
    } catch (const mdb::error_nullprop&) {
    }

    std::vector<uint32_t> series;
    if (NodetypeSchema* schema = nodetypeSchema(nodeType.value)) {
        for (const PropertyEntry& e : schema->properties()) {
            if (!e.schema->isTsdbProperty()) continue;
            const uint8_t* entry = valueEntry(record, e.number);
            if (entry == nullptr) continue;
            uint32_t handle = mdb::format::get32(entry + mdb::entry::kValueAt);
            if (handle != kNoSeries) series.push_back(handle);
        }
    } else {
        debug("Background cascadingDelete on type " + std::to_string(nodeType.value));
    }
    bool keep =
        parent.value == kDeletionQueue && (retain_ || valueEntry(record, kMountPoint) != nullptr);
    record.release();

    cacheRemove(ref, true);
    // The series go only once the deletion is durable: a synchronous end
    // when there are any.
    StepTransaction transaction;
    if (keep) {
        mdb::ObjectBuffer update = mdb::Object::beginUpdate(ref);
        update.setProperty(mdb::PropertyNodeId(kParentIdProperty, kDeletedArea), true);
        mdb::storeObject(update);
    } else {
        mdb::deleteObject(ref, true);
    }
    transaction.end(series.empty());
    for (uint32_t s : series) serverPort().sendDeleteTimeseries(s);
}

mdb::NodeId DbcacheIdResolver::allocateId() {
    for (;;) {
        mdb::ObjectRef held;
        try {
            held = mdb::uniqueLookup(kIdIndex, {newIdWord_, newIdCounter_});
        } catch (const mdb::error_nomatch&) {
            break;
        }
        if (held.isNull()) break;
        --newIdCounter_;
    }
    return {newIdWord_, newIdCounter_--};
}

void DbcacheIdResolver::resumeCascadingDelete() {
    retain_ = false;
    if (!stack_.empty() || !mdb::findNonUnique(kParentIndex, kDeletionQueue).onEntry()) return;
    debug("Incomplete cascading delete, resuming");
    stack_.push_back(kDeletionQueue);
}

void DbcacheIdResolver::startCascadingDelete() {
    if (!stack_.empty()) return;
    debug("Initiating background cascading delete");
    stack_.push_back(kDeletionQueue);
}

void DbcacheIdResolver::pauseCascadingDelete() {
    if (stack_.empty()) return;
    debug("Incomplete cascading delete, pausing");
    stack_.clear();
}

void get_use_diff(DeltaMap& result, const ContributionMap& oldCounts,
                  const ContributionMap& newCounts) {
    auto overflow = [] { throw errors::db_anomaly("Overflow in get_use_diff"); };
    auto signedCount = [&](uint32_t c) {
        if (int32_t(c) < 0) overflow();
        return int64_t(int32_t(c));
    };
    auto enter = [&](uint32_t key, int64_t d) {
        if (d > std::numeric_limits<int32_t>::max() || d < std::numeric_limits<int32_t>::min())
            overflow();
        if (d != 0) result[key] = int32_t(d);
    };
    auto o = oldCounts.begin();
    auto n = newCounts.begin();
    while (o != oldCounts.end() || n != newCounts.end()) {
        if (o == oldCounts.end() || (n != newCounts.end() && n->first < o->first)) {
            enter(n->first, signedCount(n->second));
            ++n;
        } else if (n == newCounts.end() || o->first < n->first) {
            enter(o->first, -signedCount(o->second));
            ++o;
        } else {
            enter(n->first, signedCount(n->second) - signedCount(o->second));
            ++o;
            ++n;
        }
    }
}

}  // namespace dbcache
