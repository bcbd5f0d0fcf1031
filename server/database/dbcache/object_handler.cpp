/*
 * Holds one database object in memory: it reads identity, versions and class from a stored record,
 * loads property slots, writes a new record when they change and puts things right after an
 * aborted transaction. A change runs loadValues, edits the slots, calls rewriteRecord and then
 * cacheInsert, because rewriteRecord takes a stored handler off the cache under its old ref.
 * Handlers also share an index of sibling names that holds plain pointers, entered on load and
 * left at the latest in the destructor. Process-wide counters follow how many handlers exist and
 * how many are referenced.
 */
#include "server/database/dbcache/object_handler.h"

#include <optional>
#include <utility>

#include "common/errors.h"
#include "common/logging.h"
#include "server/database/dbcache/abort_hook.h"
#include "server/database/dbcache/errors.h"
#include "server/database/dbcache/group_handler.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/metrics.h"
#include "server/database/dbcache/object_cache.h"
#include "server/database/dbcache/record_entries.h"
#include "server/database/dbcache/request_state.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/index.h"
#include "server/database/mdb/storage.h"

namespace dbcache {

namespace {

constexpr uint32_t kActiveMark = 65;
constexpr uint32_t kInheritsMark = 66;

uint64_t referenced = 0;

// The unsigned number a series property holds.
bool unsignedOf(const mdb::Property& p, uint32_t& out) {
    if (auto* a = dynamic_cast<const mdb::PropertySomething32<unsigned int, 9>*>(&p)) {
        out = a->value;
    } else if (auto* b = dynamic_cast<const mdb::PropertySomething32<unsigned int, 1>*>(&p)) {
        out = b->value;
    } else if (auto* c = dynamic_cast<const mdb::PropertySomething32<common::count_t, 8>*>(&p)) {
        out = c->value;
    } else {
        return false;
    }
    return true;
}

// Whether the class has an entry of number for the subtype.
bool hasEntry(const NodetypeSchema& schema, uint32_t number, int32_t subtype) {
    for (const PropertyEntry& e : schema.properties())
        if (e.number == number && (e.subtype == kAllSubtypes || e.subtype == subtype)) return true;
    return false;
}

}  // namespace

ObjectHandler::ObjectHandler(uint32_t classNumber) : TqlObjectHandler(classNumber) {
    numCacheObjects().value += 1;
}

ObjectHandler::ObjectHandler(mdb::NodeId id, mdb::NodeId parent, node_type_t nodeType)
    : TqlObjectHandler(tqlengine::kTemplateClass),
      id_(id),
      parent_(parent),
      nodeType_(nodeType),
      recoveryOnly_(recoveryOnlyLoading()) {
    attachSchema();
}

// The order matters: the node type gives the schema, the schema gives the class number and
// subtype, and the sibling entry needs the parent and class number already set. A node type
// without a schema throws.
ObjectHandler::ObjectHandler(const mdb::ObjectBuffer& record)
    : TqlObjectHandler(tqlengine::kTemplateClass),
      ref_(record.ref),
      recoveryOnly_(recoveryOnlyLoading()) {
    mdb::PropertyNodeId id(kIdProperty);
    id.load(record);
    id_ = id.value;
    mdb::PropertyNodeId parent(kParentIdProperty);
    if (loadOptional(parent, record)) parent_ = parent.value;
    mdb::PropertyVersion version(kVersionProperty);
    try {
        if (valueEntry(record, kVersionProperty) != nullptr) {
            version.loadCompat(record);
            storedVersion_ = version.value;
        }
    } catch (const mdb::error_nullprop&) {
    }
    // A copy version, where the record has one, replaces the reported version only; storedVersion_
    // stays the one that rewriteRecord writes.
    reported_ = storedVersion_;
    mdb::PropertyVersion copy(kCopyVersionProperty);
    if (loadOptional(copy, record)) reported_ = copy.value;
    mdb::PropertyEnum<node_type_t> type(kNodeTypeProperty);
    if (loadOptional(type, record)) nodeType_ = type.value;
    schema_ = nodetypeSchema(nodeType_);
    if (schema_ == nullptr) throw ENoSchema(nodeType_);
    setClassNumber(schema_->tqlClass());
    InheritanceChain chain(record, recoveryOnly_);
    subtype_ = schema_->storedSubtypeOf(chain);
    enterSiblingIndex(siblingName(chain));
    // Raised last, because the destructor that would lower the count again does not run for a
    // constructor that throws.
    numCacheObjects().value += 1;
    ++referenced;
}

void ObjectHandler::attachSchema() {
    schema_ = nodetypeSchema(nodeType_);
    if (schema_ == nullptr) throw ENoSchema(nodeType_);
    setClassNumber(schema_->tqlClass());
    numCacheObjects().value += 1;
    ++referenced;
}

ObjectHandler::~ObjectHandler() {
    leaveSiblingIndex();
    numCacheObjects().value -= 1;
}

tql::id_t ObjectHandler::id() const { return mdb::toId(id_); }

// The group handler holds a reference to this object, which keeps it alive as long as the group is
// used. Null means that there is no schema or that the class has no such component.
tqlengine::TqlObjectHandlerRef ObjectHandler::subHandler(uint32_t component, uint32_t) {
    if (schema_ == nullptr) return nullptr;
    auto g = schema_->groups().find(int32_t(component));
    if (g == schema_->groups().end()) return nullptr;
    return tqlengine::TqlObjectHandlerRef(
        new GroupHandler(tqlengine::TqlObjectHandlerRef::acquire(this), g->first, g->second));
}

// When the parent's class files this node type in a group, the group handler is returned rather
// than the parent object; accountParent therefore has to step from the group to its owner.
tqlengine::TqlObjectHandlerRef ObjectHandler::tqlParentHandler() {
    if (parent_ == mdb::kNullNodeId) return nullptr;
    tqlengine::TqlObjectHandlerRef parent = idResolver().getHandler(parent_);
    ObjectHandler* owner = asObjectHandler(parent.get());
    if (owner != nullptr && owner->schema_ != nullptr) {
        const auto& groups = owner->schema_->groupOfNodetype();
        auto g = groups.find(nodeType_);
        if (g != groups.end()) return owner->subHandler(uint32_t(g->second), 0);
    }
    return parent;
}

tql::origin_t ObjectHandler::tqlOrigin() { return schema_->tqlOrigin(tql::origin_t{}, *this); }

void ObjectHandler::propagateToChildren(tqlengine::InheritanceContext& context) {
    if (schema_ == nullptr) {
        TqlObjectHandler::propagateToChildren(context);
        return;
    }
    InheritanceChain chain(ref_, recoveryOnly_);
    ValueVector values;
    loadValues(values, chain);
    revalidate(context, chain, values);
    for (size_t i = 0; i < values.size(); ++i)
        schema_->properties()[i].schema->releaseValue(values[i]);
}

// Returns the series number a property holds. Only the number of kTsdbIndexProperty is remembered,
// in tsdbIndex_, until forgetTsdbIndex drops it; other properties are loaded anew on each request.
uint32_t ObjectHandler::tsdbProperty(uint32_t propertyId) {
    if (schema_ == nullptr) return TqlObjectHandler::tsdbProperty(propertyId);
    if (propertyId == kTsdbIndexProperty && tsdbIndex_ != kNotCached) return tsdbIndex_;
    const PropertyEntry& entry = schema_->properties()[schema_->findProperty(propertyId, subtype_)];
    InheritanceChain chain(ref_, recoveryOnly_);
    ValueSlot slot;
    entry.schema->loadValue(chain, slot);
    uint32_t handle = 0;
    bool found = slot.value && unsignedOf(*slot.value, handle);
    entry.schema->releaseValue(slot);
    if (!found)
        throw errors::tql(7, "Request of null tsdb property " + tql::propertyName(propertyId));
    if (propertyId == kTsdbIndexProperty) tsdbIndex_ = handle;
    return handle;
}

uint32_t ObjectHandler::tsdbGetDataType(uint32_t propertyId) {
    if (schema_ == nullptr) return TqlObjectHandler::tsdbGetDataType(propertyId);
    return uint32_t(schema_->tsdbGetDataType(*this, propertyId));
}

tqlengine::TqlIdResolver* ObjectHandler::obviousMatchResolver() {
    return DbcacheIdResolver::instance();
}

void ObjectHandler::tqlAddRef() { ++referenced; }

// Lowers the count and clears a leftover watch mark. The delete must stay the last statement,
// since no member may be touched after it; it serves a creation that forgetAbortedCreation gave up
// while references were still held.
void ObjectHandler::releaseHook() {
    --referenced;
    if (watched()) {
        log_message("Warning: unreferenced ObjectHandler still marked as watched", 0);
        setWatched(false);
    }
    // Nobody else owns a forgotten handler.
    if (forgotten_ && queue_ == CacheQueue::none) delete this;
}

// values ends up with one slot per schema entry in the same order, so one index serves both lists,
// and entries of other subtypes keep an empty slot. A stored chain supplies the record's values;
// otherwise the applicable slots start at their initial values.
void ObjectHandler::loadValues(ValueVector& values, InheritanceChain& chain) {
    if (chain.stored()) {
        loadStoredValues(*schema_, subtype_, values, chain);
        return;
    }
    const std::vector<PropertyEntry>& entries = schema_->properties();
    values.clear();
    values.resize(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        if (appliesToSubtype(entries[i])) entries[i].schema->initialValue(values[i]);
}

void ObjectHandler::loadStoredValues(const NodetypeSchema& schema, int32_t subtype,
                                     ValueVector& values, InheritanceChain& chain) {
    const std::vector<PropertyEntry>& entries = schema.properties();
    values.clear();
    values.resize(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].subtype == kAllSubtypes || entries[i].subtype == subtype)
            entries[i].schema->loadValue(chain, values[i]);
}

// Builds the new record in the engine's shared serialization cache, so nothing else may fill that
// cache between the reset and storeSerialized. A stored handler is off the object cache
// afterwards, and the caller must put it back with cacheInsert and the returned ref.
mdb::ObjectRef ObjectHandler::rewriteRecord(ValueVector& values, InheritanceChain& chain) {
    const std::vector<PropertyEntry>& entries = schema_->properties();
    mdb::SerializationCache& cache = mdb::engine().serializationCache;
    cache.reset();
    cache.add(mdb::PropertyNodeId(kIdProperty, id_));
    cache.add(mdb::PropertyNodeId(kParentIdProperty, parent_));
    cache.add(mdb::PropertyVersion(kVersionProperty, storedVersion_));
    cache.add(mdb::PropertyEnum<node_type_t>(kNodeTypeProperty, nodeType_));
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!appliesToSubtype(entries[i]) || entries[i].number == kParentIdProperty) continue;
        entries[i].schema->serialize(cache, chain, values[i]);
    }
    if (stored()) {
        // A mark entry stays with an object whose class has no slot for
        // it: it may hold the object's stretch of a mark list as an
        // ancestor of marked objects. It is read from the record as the
        // journal holds it: the lists may have been relinked earlier in
        // this transaction.
        std::optional<mdb::ObjectBuffer> old;
        for (uint32_t mark : {kActiveMark, kInheritsMark}) {
            // A mark that was just serialized, or that has a slot the object left empty, is not
            // taken over: copying the old entry would double it or bring back a cleared value.
            if (cache.has(mark) || hasEntry(*schema_, mark, subtype_)) continue;
            if (!old) old = mdb::ObjectBuffer::load(ref_);
            mdb::forEachEntry(old->record(), ref_, [&](const uint8_t* e, uint32_t) {
                if (mdb::format::get32(e + mdb::entry::kNumberAt) != mark) return true;
                cache.addRaw(e);
                return false;
            });
        }
        cacheRemove(ref_, false);
    }
    ref_ = mdb::storeSerialized(ref_);
    forgotten_ = false;
    return ref_;
}

// The abort may have undone the write behind ref_, so the record is looked up again by id. A
// failed lookup counts as a null ref, and that is fatal because the handler would stand for an
// object that does not exist.
void ObjectHandler::reloadAfterAbort() {
    cacheRemove(ref_, false);
    mdb::ObjectRef ref;
    try {
        ref = mdb::uniqueLookup(kIdIndex, id_);
    } catch (const mdb::error_generic&) {
        ref = mdb::ObjectRef{};
    }
    if (ref.isNull())
        throw error::EFatal("Object " + mdb::toString(id_) +
                            " no longer exists after transaction abort");
    cacheInsert(id_, ref, this);
}

// The decision is taken before dropFromCache, because with destroy true the handler must not be
// touched afterwards. With references left it stays as a forgotten handler with a null ref until
// releaseHook deletes it.
void ObjectHandler::forgetAbortedCreation() {
    leaveSiblingIndex();
    const bool destroy = refCount() == 0;
    dropFromCache(destroy);
    if (destroy) return;
    ref_ = mdb::ObjectRef{};
    forgotten_ = true;
}

// The name is a computed property, so a selection of that one property is encoded to get it.
// Missing, null and non-string results become an empty name, which enterSiblingIndex does not
// enter.
std::string ObjectHandler::siblingName(InheritanceChain& chain) {
    tql::select_node_t selection;
    selection.class_ = tqlengine::kAnyClass;
    selection.wanted_properties = {kSiblingNameProperty};
    tql::property_map computed;
    schema_->encodeComputed(*this, chain, selection, computed);
    auto found = computed.find(kSiblingNameProperty);
    if (found == computed.end() || !found->second || found->second->is_null) return {};
    auto* text = dynamic_cast<const tql::property_string_t*>(found->second.get());
    return text != nullptr ? text->value : std::string();
}

void ObjectHandler::enterSiblingIndex(const std::string& name) {
    leaveSiblingIndex();
    if (name.empty()) return;
    auto [at, entered] = siblingIndex().try_emplace(SiblingKey{parent_, classNumber(), name}, this);
    if (entered) {
        siblingEntry_ = at;
        return;
    }
    log_message("Duplicate insertion in sibling index, parent=" + mdb::toString(parent_) +
                    ", class=" + tql::className(classNumber()) + ", siblingName=" + name,
                0);
    // Neither holder of a name given twice is found by it.
    if (at->second != nullptr) {
        // The null pointer stays under the key as a mark: after A and B gave the same name, a
        // third holder C finds the entry taken and is not entered either, and findSibling returns
        // null for the name.
        at->second->siblingEntry_.reset();
        at->second = nullptr;
    }
}

// A handler whose entry was taken away by a duplicate has no siblingEntry_ left, so it erases
// nothing here.
void ObjectHandler::leaveSiblingIndex() {
    if (!siblingEntry_) return;
    siblingIndex().erase(*siblingEntry_);
    siblingEntry_.reset();
}

void ObjectHandler::assertWatched() const {
    if (!watched()) error::assertFail("TQL handler modified while not watched");
}

void ObjectHandler::assertNotRecoveryOnly(const char* operation) const {
    if (recoveryOnly_)
        error::assertFail(std::string("Attempted ") + operation + " on object only for recovery");
}

SiblingIndex& siblingIndex() {
    // Never destroyed: handlers that outlive the static destructors leave
    // it at their end.
    static SiblingIndex* index = new SiblingIndex;
    return *index;
}

ObjectHandler* findSibling(const SiblingKey& key) {
    auto at = siblingIndex().find(key);
    return at == siblingIndex().end() ? nullptr : at->second;
}

uint64_t liveHandlerCount() { return numCacheObjects().value; }
uint64_t referencedHandlerCount() { return referenced; }

bool compareOptionalIds(mdb::NodeId first, mdb::NodeId second,
                        const std::function<int(mdb::NodeId, mdb::NodeId)>& comparator) {
    // An unset id on either side passes without asking the comparator. With both set, only a
    // result above 0 passes, so a comparator that returns 0 for equal ids makes them fail.
    if (first == mdb::kNullNodeId || second == mdb::kNullNodeId) return true;
    return comparator(first, second) > 0;
}

}  // namespace dbcache
