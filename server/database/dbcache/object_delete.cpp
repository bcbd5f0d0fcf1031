// The delete path of stored objects, the accounting of the counts that
// ancestors keep of what lies below them, and the data series of an
// object's series properties.
#include <limits>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/logging.h"
#include "queues/queue_names.h"
#include "server/database/dbcache/abort_hook.h"
#include "server/database/dbcache/check_states.h"
#include "server/database/dbcache/group_handler.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/mark_index.h"
#include "server/database/dbcache/object_cache.h"
#include "server/database/dbcache/object_handler.h"
#include "server/database/dbcache/pflag.h"
#include "server/database/dbcache/record_entries.h"
#include "server/database/dbcache/request_state.h"
#include "server/database/dbcache/server_kinds.h"
#include "server/database/dbcache/server_port.h"
#include "server/database/dbcache/transaction_lists.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/storage.h"

namespace dbcache {

namespace {

constexpr node_type_t kMountPointNodetype = 64;
constexpr uint32_t kMountPointClass = 74;
constexpr mdb::NodeId kDeletedParent{0, 5};
// The debug bit of the log mask.
constexpr uint32_t kDebugLog = 2;

using StoredCount = mdb::PropertySomething32<common::count_t, 8>;

// The slots of one object, released however its use ends.
class SlotsOf {
  public:
    explicit SlotsOf(const NodetypeSchema& schema) : entries_(schema.properties()) {}
    ~SlotsOf() {
        // The second size test covers a load that threw before the vector was filled: values may
        // then be shorter than the property list.
        for (size_t i = 0; i < entries_.size() && i < values.size(); ++i)
            entries_[i].schema->releaseValue(values[i]);
    }
    // A copy would release the same slots twice.
    SlotsOf(const SlotsOf&) = delete;
    SlotsOf& operator=(const SlotsOf&) = delete;

    ValueVector values;

  private:
    const std::vector<PropertyEntry>& entries_;
};

// The unsigned number a count or series slot holds.
bool numberOf(const mdb::Property* p, uint32_t& out) {
    // A null pointer matches none of the casts and gives false. out is then left as it was, so
    // callers preset it: accountParent to 0, putDataSeries to kNoSeries.
    if (auto* c = dynamic_cast<const StoredCount*>(p)) {
        out = c->value;
    } else if (auto* s = dynamic_cast<const StoredSeries*>(p)) {
        out = s->value;
    } else if (auto* u = dynamic_cast<const mdb::PropertySomething32<unsigned int, 1>*>(p)) {
        out = u->value;
    } else {
        return false;
    }
    return true;
}

// A number already of a known type is changed in place and keeps that type; an empty slot, or one
// of another type, gets a new StoredCount. Clearing the inherited flag makes the value the
// object's own.
void setNumber(ValueSlot& slot, uint32_t number, uint32_t value) {
    if (auto* c = dynamic_cast<StoredCount*>(slot.value.get())) {
        c->value = value;
    } else if (auto* u =
                   dynamic_cast<mdb::PropertySomething32<unsigned int, 1>*>(slot.value.get())) {
        u->value = value;
    } else {
        slot.value = std::make_unique<StoredCount>(number, value);
    }
    slot.state &= ~pflag::inherited;
}

// A count that would wrap is damage of the stored counts or a count a
// client set: the request fails, the process goes on.
[[noreturn]] void overflow() { throw errors::db_anomaly("Overflow"); }

}  // namespace

// Adds two sources into one map: what the schema's accountingContributions puts there, and the
// object's count properties that fit the subtype. Both are keyed by property number, so a count of
// 4 on top of a contribution of 3 under the same number makes 7.
void ObjectHandler::addContributions(ContributionMap& contributions, const ValueVector& values,
                                     int32_t subtype) {
    schema_->accountingContributions(contributions, *this, values);
    const std::vector<PropertyEntry>& entries = schema_->properties();
    for (size_t i = 0; i < entries.size() && i < values.size(); ++i) {
        const PropertyEntry& e = entries[i];
        if (e.subtype != kAllSubtypes && e.subtype != subtype) continue;
        if (dynamic_cast<const PropertyCountSchema*>(e.schema) == nullptr) continue;
        uint32_t count = 0;
        if (!numberOf(values[i].value.get(), count)) continue;
        uint32_t& sum = contributions[e.number];
        // Tested before adding, because an unsigned sum wraps silently: with count 10, a sum above
        // 4294967285 is refused.
        if (sum > std::numeric_limits<uint32_t>::max() - count) overflow();
        sum += count;
    }
}

void ObjectHandler::ownContributions(ContributionMap& contributions) {
    InheritanceChain chain(ref_, recoveryOnly_);
    SlotsOf slots(*schema_);
    loadValues(slots.values, chain);
    addContributions(contributions, slots.values);
}

// Carries count changes to the ancestors and, on success, leaves a transaction open for the caller
// to end or abort. Each level runs checkAccounting and then calls itself for the next one up, so
// those checks are over before the transaction starts at the top; the records are then rewritten
// from the top down as the calls return. The climb stops below a mount point or at an object
// without a parent.
void ObjectHandler::accountParent(const DeltaMap& deltas) {
    assertNotRecoveryOnly("accountParent");
    if (nodeType_ == kMountPointNodetype || parent_ == mdb::kNullNodeId) {
        mdb::beginTransaction();
        return;
    }
    tqlengine::TqlObjectHandlerRef held = tqlParentHandler();
    if (auto* group = dynamic_cast<GroupHandler*>(held.get()))
        held = tqlengine::TqlObjectHandlerRef::acquire(&group->owner());
    if (!held)
        throw errors::db_anomaly("Parent " + mdb::toString(parent_) + " of " + mdb::toString(id_) +
                                 " not found in accountParent");
    ObjectHandler* parent = asObjectHandler(held.get());
    if (parent == nullptr || parent->schema_ == nullptr)
        error::assertFail("Unknown parent class " + tql::className(held->classNumber()) +
                          " in accountParent");
    // Nothing is written to the mount point itself, but the caller still expects an open
    // transaction.
    if (parent->nodeType_ == kMountPointNodetype) {
        mdb::beginTransaction();
        return;
    }
    InheritanceChain chain(parent->ref_, recoveryOnly_);
    SlotsOf slots(*parent->schema_);
    ValueVector& values = slots.values;
    parent->loadValues(values, chain);
    const int32_t subtype = parent->schema_->subtypeOf(values, *parent);
    // The copy that checkAccounting is given goes further up, while this level applies the deltas
    // it received.
    DeltaMap passed = deltas;
    std::string message;
    if (!parent->schema_->checkAccounting(*parent, values, passed, message))
        throw errors::tql(15, message);
    parent->accountParent(passed);
    const std::vector<PropertyEntry>& entries = parent->schema_->properties();
    const std::string className = tql::className(parent->schema_->tqlClass());
    for (const auto& [number, delta] : deltas) {
        size_t i = 0;
        try {
            i = parent->schema_->findProperty(number, subtype);
        } catch (const errors::tql&) {
            throw errors::tql(7, "Attempted accounting update of unknown property " +
                                     tql::propertyName(number) + " in class " + className);
        }
        if (dynamic_cast<const PropertyCountSchema*>(entries[i].schema) == nullptr)
            throw errors::tql(7, "Attempted accounting update of property \"" +
                                     tql::propertyName(number) + "\" of wrong type");
        uint32_t old = 0;
        numberOf(values[i].value.get(), old);
        const uint32_t now = old + uint32_t(delta);
        // The sum is taken modulo 2^32, so a wrap shows against the direction of the change: old 3
        // with delta -1 gives 2 and passes, but old 3 with delta -5 gives 4294967294, which is not
        // below 3 and is refused. A delta of 0 passes.
        if (delta < 0 ? now >= old : now < old) overflow();
        setNumber(values[i], number, now);
    }
    mdb::ObjectRef ref = parent->rewriteRecord(values, chain);
    ::noteChanged(changedObjectId(parent->id_));
    cacheInsert(parent->id_, ref, parent);
}

// Replaces the object's record by a tombstone that holds its id, the new version, node type 0 and
// kDeletedParent as parent, but none of the class's ordinary properties. The checks come first,
// then the ancestors' counts, then the record in the same transaction; the sibling index and the
// time series follow once that has ended.
void ObjectHandler::tqlDelete(const tql::version_t& expected, const tql::version_t& version,
                              int32_t flags) {
    // The root domain holds the whole tree: without it nothing can be
    // created again.
    if (nodeId() == kRootId) throw errors::tql(13, "Cannot delete this object");
    // The comparison is with the reported version, which can differ from the stored one when the
    // record carries a copy version.
    if (!tql::versionEqual(reported_, expected)) throw errors::tql(3, "");
    if (schema_ == nullptr) error::assertFail("No schema in tqlDelete");
    schema_->checkDelete(*this, version, flags);
    ContributionMap own;
    ownContributions(own);
    DeltaMap deltas;
    get_use_diff(deltas, own, {});
    // Noted before either branch below opens a transaction, so that the catch block aborts down to
    // this depth and leaves transactions the caller had open alone.
    const size_t level = mdb::engine().transactions.depth();
    // accountParent opens the transaction itself; without deltas it is not called, and one is
    // opened here.
    if (deltas.empty())
        mdb::beginTransaction();
    else
        accountParent(deltas);
    std::vector<uint32_t> series;
    const tql::version_t oldStored = storedVersion_;
    const tql::version_t oldReported = reported_;
    const mdb::ObjectRef oldRef = ref_;
    try {
        removeMarkOnDelete(parent_, *this);
        mdb::ObjectBuffer record = mdb::ObjectBuffer::load(ref_);
        // Where a grid copy came from, for the grid to find it again.
        mdb::PropertyNodeId masterId(kMasterIdProperty);
        mdb::PropertyVersion masterVersion(kMasterVersionProperty);
        mdb::NodeId mountPoint = mdb::kNullNodeId;
        // Both master properties are needed: with only one of them the object does not count as a
        // grid copy, and the tombstone carries neither.
        const bool gridCopy = loadOptional(masterId, record) && loadOptional(masterVersion, record);
        if (gridCopy) {
            tqlengine::TqlObjectHandlerRef mount = acquireAncestor(kMountPointClass);
            if (ObjectHandler* m = asObjectHandler(mount.get())) mountPoint = m->nodeId();
        }
        for (const PropertyEntry& e : schema_->properties()) {
            if (!e.schema->isTsdbProperty()) continue;
            StoredSeries block(e.number);
            if (loadOptional(block, record) && block.value != kNoSeries)
                series.push_back(block.value);
        }
        storedVersion_ = version;
        reported_ = version;
        mdb::SerializationCache& cache = mdb::engine().serializationCache;
        cache.reset();
        cache.add(mdb::PropertyNodeId(kIdProperty, id_));
        cache.add(mdb::PropertyNodeId(kParentIdProperty, kDeletedParent));
        cache.add(mdb::PropertyVersion(kVersionProperty, version));
        cache.add(mdb::PropertyEnum<node_type_t>(kNodeTypeProperty, 0));
        if (mountPoint != mdb::kNullNodeId) {
            cache.add(masterId);
            cache.add(masterVersion);
            cache.add(mdb::PropertyNodeId(kMountPointProperty, mountPoint));
        }
        // Has to come before the next line, which overwrites the ref the handler is cached under.
        cacheRemove(ref_, false);
        ref_ = mdb::storeSerialized(ref_);
        // The handle map keeps no tombstone; the resolver erases the
        // handler next.
        ::noteChanged(changedObjectId(id_));
        mdb::endTransaction(
            !(mdb::engine().transactions.depth() == 1 && pendingAfterCommit() != 0));
    } catch (...) {
        storedVersion_ = oldStored;
        reported_ = oldReported;
        // Being on no queue means the failure came after cacheRemove, so the old ref is restored
        // and the handler inserted again; otherwise it is still cached as before.
        if (cacheQueue() == CacheQueue::none) {
            ref_ = oldRef;
            cacheInsert(id_, oldRef, this);
        }
        while (mdb::engine().transactions.depth() > level) mdb::abortTransaction();
        throw;
    }
    // Reached only after the transaction has ended, so a failed delete keeps the handler findable
    // by its sibling name.
    leaveSiblingIndex();
    for (uint32_t block : series) serverPort().deleteTimeseries(block);
}

// Writes the data through the server port first, which returns the number of the block that now
// holds it, and then stores that number in the object's record under a transaction of its own or
// nested in an open one.
void ObjectHandler::putDataSeries(uint32_t propertyId, const tsdb::interval_vector& data,
                                  uint32_t dataType, AsyncTsdbCallback* callback) {
    assertNotRecoveryOnly("putDataSeries");
    if (logEnabled(kDebugLog))
        log_message("Entering putDataSeries index_prop is " + tql::propertyName(propertyId) +
                        " id is " + mdb::toString(id_) + " data_type is " +
                        std::to_string(dataType),
                    kDebugLog);
    try {
        InheritanceChain chain(ref_, recoveryOnly_);
        SlotsOf slots(*schema_);
        ValueVector& values = slots.values;
        loadValues(values, chain);
        const size_t i = schema_->findProperty(propertyId, subtype_);
        if (!schema_->properties()[i].schema->isTsdbProperty())
            throw errors::tql(9, "Put_Data called with property of wrong type");
        uint32_t old = kNoSeries;
        numberOf(values[i].value.get(), old);
        AsyncTsdbCallback* report = callback;
        if (report == nullptr)
            report = new PutDataRecord(
                putFailurePrefix(int32_t(dataType), propertyId, mdb::toString(id_)));
        // The reference held across putData keeps report alive even if its other users finish
        // during the call. Whoever drops the last reference deletes it, on the failure path as
        // well.
        report->incRefCount();
        uint32_t block = kNoSeries;
        try {
            block = serverPort().putData(old, dataType, data, *report);
        } catch (...) {
            if (report->decRefCount()) delete report;
            throw;
        }
        if (report->decRefCount()) delete report;
        values[i].value = std::make_unique<StoredSeries>(propertyId, block);
        values[i].state &= ~pflag::inherited;
        // Inside an open transaction the write commits into it, and the
        // old series goes once the whole of it has committed.
        const bool nested = mdb::inTransaction();
        mdb::beginTransaction();
        mdb::ObjectRef ref;
        try {
            ref = rewriteRecord(values, chain);
            cacheInsert(id_, ref, this);
            ::noteChanged(changedObjectId(id_));
            // A write that stays in the same block must not delete it: old 7 and block 7 do
            // nothing, while old 7 and block 9 delete series 7 after the commit.
            if (old != kNoSeries && old != block)
                afterCommit([old] { serverPort().deleteTimeseries(old); });
            mdb::endTransaction(nested);
        } catch (...) {
            mdb::abortTransaction();
            throw;
        }
        ::noteChanged(changedObjectId(id_));
        assertWatched();
        // tsdbProperty would otherwise go on returning the remembered number of the replaced
        // block.
        forgetTsdbIndex();
    } catch (const errors::tql& e) {
        log_message("Error in putDataSeries: " + e.text(), 0);
        throw;
    } catch (const errors::db_anomaly& e) {
        // An anomaly of the stored data reaches the caller as a request error with code 14, while
        // tql errors keep their own code.
        log_message("Error in putDataSeries: " + e.text(), 0);
        throw errors::tql(14, e.text());
    }
}

// Sends one record to the series the property already points to; the object's own record is not
// rewritten here.
void putTsdbRecord(tqlengine::TqlObjectHandler& handler, uint32_t propertyId,
                   const tsdb::data_interval_t& record, uint32_t dataType) {
    serverPort().putRecord(handler.tsdbProperty(propertyId), dataType, record);
}

void putTsdbRecordWithStatus(tqlengine::TqlObjectHandler& handler, uint32_t propertyId,
                             const tsdb::data_interval_t& record, uint32_t dataType, int32_t status,
                             const std::string& result) {
    // Comes first, so that a record that cannot be stored leaves the check's status and result
    // untouched.
    putTsdbRecord(handler, propertyId, record, dataType);
    const tql::id_t id = handler.id();
    put_check_stat(id, status, true);
    if (!result.empty()) set_check_result(id, result);
}

}  // namespace dbcache
