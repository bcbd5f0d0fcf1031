// The handler of one stored object of the object database: what the query
// engine reaches the object through. It keeps no property values: every
// operation that needs them builds a value vector from the record. What it
// does keep: the object cache's fields (the queue it stands on with its
// links there, so that a queue move never searches, the storage reference
// and the node id), the parent, the two versions, the node type with its
// class schema and the subtype that selects the schema's entries, the
// recovery switch and its place in the sibling-name index.
//
// A handler that has been entered in the cache belongs to it: only the
// cache's removal with the destroy flag deletes it, whatever the reference
// count says; the count only keeps the cache from evicting it.
//
// Creation and encoding (object_create.cpp), the update with its moves
// (object_update.cpp), and deletion, accounting and data series
// (object_delete.cpp) live apart from the rest: identity, parent, origin,
// groups, children, series handles, the record rewrite and the reload
// after an abort.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "queues/data_interval.h"
#include "server/database/dbcache/nodetype_schema.h"
#include "server/database/dbcache/property_schema.h"
#include "server/database/dbcache/tsdb_callback.h"
#include "server/database/mdb/object.h"
#include "server/database/mdb/object_ref.h"
#include "server/database/tqlengine/object_handler.h"

namespace dbcache {

class InheritanceChain;
class ObjectCache;

// The queues of the cache.
enum class CacheQueue : uint32_t { none = 0, a1in = 1, a1out = 2, am = 3 };

// The key of the sibling-name index: the names of a parent's children of
// one class are unique.
struct SiblingKey {
    mdb::NodeId parent;
    uint32_t tqlClass = 0;
    std::string name;
    friend auto operator<=>(const SiblingKey&, const SiblingKey&) = default;
};
// Null for a name held twice: it then names no object.
using SiblingIndex = std::map<SiblingKey, class ObjectHandler*>;

// Property numbers the handlers read.
inline constexpr uint32_t kIdProperty = 0;
inline constexpr uint32_t kVersionProperty = 1;
inline constexpr uint32_t kParentIdProperty = 2;
inline constexpr uint32_t kNodeTypeProperty = 3;
inline constexpr uint32_t kSiblingNameProperty = 52;
inline constexpr uint32_t kTsdbIndexProperty = 2600;
inline constexpr uint32_t kMountPointProperty = 63;
inline constexpr uint32_t kMasterIdProperty = 3800;
inline constexpr uint32_t kCopyVersionProperty = 3801;
inline constexpr uint32_t kMasterVersionProperty = 3802;

class ObjectHandler : public tqlengine::TqlObjectHandler {
  public:
    // A new object, not stored yet. A node type without a class schema
    // raises ENoSchema.
    ObjectHandler(mdb::NodeId id, mdb::NodeId parent, node_type_t nodeType);
    // A stored object from its record: id, parent, versions and node type
    // read, the subtype computed, the sibling name entered. ENoSchema as
    // above.
    explicit ObjectHandler(const mdb::ObjectBuffer& record);
    ~ObjectHandler() override;

    tql::id_t id() const override;
    tql::version_t tqlVersion() const override { return reported_; }
    void tqlChildrenHandlres(tqlengine::TqlObjectHandlerList& out,
                             const tql::select_node_t& step) override;
    // The group handler of a group of the class (the component is the
    // group number), or none.
    tqlengine::TqlObjectHandlerRef subHandler(uint32_t component, uint32_t word) override;
    // The parent's handler, or the parent's group that holds this node
    // type; none for an object without parent.
    tqlengine::TqlObjectHandlerRef tqlParentHandler() override;
    tql::origin_t tqlOrigin() override;
    void tqlEncode(const tql::select_node_t& step, tql::property_map& map) override;
    int32_t tqlCreate(const tql::id_t& newId, uint32_t classNumber, const tql::version_t& version,
                      const tql::property_vector& values, int32_t flags) override;
    int32_t tqlUpdate(const tql::version_t& expected, const tql::version_t& version,
                      const tql::property_vector& updates, int32_t flags) override;
    void tqlDelete(const tql::version_t& expected, const tql::version_t& version,
                   int32_t flags) override;
    // The object's counts for its ancestors under values: the class's own,
    // then the value of every count property of the subtype. A sum beyond
    // 32 bits is errors::db_anomaly "Overflow".
    void addContributions(ContributionMap& contributions, const ValueVector& values) {
        addContributions(contributions, values, subtype_);
    }
    // The same for the entries of another subtype.
    void addContributions(ContributionMap& contributions, const ValueVector& values,
                          int32_t subtype);
    // The same from the stored record.
    void ownContributions(ContributionMap& contributions);
    // Checks the deltas against every ancestor up to the first mount point
    // or the root, begins the transaction at the top and writes each
    // ancestor's new counts on the way back down: one more transaction
    // level is open afterwards. A refusal is errors::tql code 15 with the
    // class's message, before anything was written or begun.
    void accountParent(const DeltaMap& deltas);
    // Stores data in the series of a series property: the series' first
    // block (a new series for none) is kept in the record; a series the
    // object no longer names is deleted after the commit.
    void putDataSeries(uint32_t propertyId, const tsdb::interval_vector& data, uint32_t dataType,
                       AsyncTsdbCallback* callback);

    // Builds the value vector and revalidates; writes nothing.
    void propagateToChildren(tqlengine::InheritanceContext& context) override;
    // The unsigned value of a series property (2600 cached); a null value
    // is errors::tql code 7 "Request of null tsdb property <name>".
    uint32_t tsdbProperty(uint32_t propertyId) override;
    uint32_t tsdbGetDataType(uint32_t propertyId) override;
    tqlengine::TqlIdResolver* obviousMatchResolver() override;
    void tqlAddRef() override;
    // Unwatches a watched handler, with a warning; the cache keeps it.
    void releaseHook() override;

    // Downwards first (a node through its activeMark members, any other
    // object through its children), then every entry's afterUpdate; a
    // refusal joins the failure set.
    void revalidate(tqlengine::InheritanceContext& context, InheritanceChain& chain,
                    ValueVector& values);

    // One slot per entry of the schema: the initial values for an object
    // without record, else the stored values, for the entries of the
    // object's subtype (the other slots stay empty).
    void loadValues(ValueVector& values, InheritanceChain& chain);
    // The stored values of an object of the schema and subtype whose
    // record the chain holds, as loadValues gives them, without a handler.
    static void loadStoredValues(const NodetypeSchema& schema, int32_t subtype, ValueVector& values,
                                 InheritanceChain& chain);
    // Whether the entry applies to the object's subtype.
    bool appliesToSubtype(const PropertyEntry& entry) const {
        return entry.subtype == kAllSubtypes || entry.subtype == subtype_;
    }

    // The end of every change: the record serialized from id, parent,
    // stored version, node type and the slots (parentId aside), a stored
    // mark entry the class has no entry for kept; the handle dropped from
    // the cache; written in place or as a new record. The new reference is
    // remembered and returned; the caller registers it in the cache.
    mdb::ObjectRef rewriteRecord(ValueVector& values, InheritanceChain& chain);
    // After an abort: the record the id index names now, registered with
    // this handler. An id no longer there is error::EFatal "Object <id> no
    // longer exists after transaction abort".
    void reloadAfterAbort();
    // After the abort of the transaction that created the object: out of
    // the cache and the sibling-name index, not stored; destroyed now or,
    // while still referenced, at its last release.
    void forgetAbortedCreation();
    // The sibling name the class computes for the object ("" for none).
    std::string siblingName(InheritanceChain& chain);
    // Enters the handler in the sibling-name index under its parent,
    // class and name (nothing for the empty name). A name held already
    // logs "Duplicate insertion in sibling index, ..." and then names no
    // object.
    void enterSiblingIndex(const std::string& name);
    void leaveSiblingIndex();
    bool inSiblingIndex() const { return siblingEntry_.has_value(); }

    // Modifications end with it: the process ends unless the handler is
    // watched.
    void assertWatched() const;
    // For the operations a recovery handler refuses: "Attempted <operation>
    // on object only for recovery" ends the process.
    void assertNotRecoveryOnly(const char* operation) const;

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
    bool stored() const { return !ref_.isNull(); }
    mdb::NodeId nodeId() const { return id_; }
    mdb::NodeId parentId() const { return parent_; }
    void setParentId(mdb::NodeId parent) { parent_ = parent; }
    const tql::version_t& storedVersion() const { return storedVersion_; }
    void setStoredVersion(const tql::version_t& v) { storedVersion_ = v; }
    const tql::version_t& reportedVersion() const { return reported_; }
    void setReportedVersion(const tql::version_t& v) { reported_ = v; }
    node_type_t nodeType() const { return nodeType_; }
    NodetypeSchema* schema() const { return schema_; }
    int32_t subtype() const { return subtype_; }
    void setSubtype(int32_t subtype) { subtype_ = subtype; }
    bool recoveryOnly() const { return recoveryOnly_; }
    // The cached series handle of 2600 is read again at the next request.
    void forgetTsdbIndex() { tsdbIndex_ = kNotCached; }

  protected:
    // A handler without class schema, for the test and measurement
    // handlers derived from it that answer every operation themselves.
    explicit ObjectHandler(uint32_t classNumber);

  private:
    friend class ObjectCache;
    static constexpr uint32_t kNotCached = 0xFFFFFFFF;

    void attachSchema();
    // Refuses (code 10) a creation, or a move to newParent, that would put
    // the object or its subtree deeper than the tree's readers carry.
    void checkDepth(const std::optional<mdb::NodeId>& newParent) const;

    CacheQueue queue_ = CacheQueue::none;
    ObjectHandler* prev_ = nullptr;
    ObjectHandler* next_ = nullptr;
    mdb::ObjectRef ref_{};
    mdb::NodeId id_{};
    mdb::NodeId parent_{};
    tql::version_t storedVersion_{};
    tql::version_t reported_{};
    node_type_t nodeType_ = 0;
    uint32_t tsdbIndex_ = kNotCached;
    int32_t subtype_ = -1;
    NodetypeSchema* schema_ = nullptr;
    bool recoveryOnly_ = false;
    // Forgotten after an aborted creation while referenced: the last
    // release destroys it, unless it has been stored again meanwhile.
    bool forgotten_ = false;
    std::optional<SiblingIndex::iterator> siblingEntry_;
};

// Creates the object id (node type, below parent) with its first update;
// any failure deletes the half-made handler and passes on. The result is
// the update's.
int32_t createObject(mdb::NodeId parent, mdb::NodeId id, node_type_t nodeType,
                     const tql::version_t& version, const tql::property_vector& values,
                     int32_t flags);

// Single measurements of a series property, sent to the series' first
// block without waiting for an answer.
void putTsdbRecord(tqlengine::TqlObjectHandler& handler, uint32_t propertyId,
                   const tsdb::data_interval_t& record, uint32_t dataType);
// The same, then the object's check state (a change notified) and, when
// the text is not empty, its encoded result.
void putTsdbRecordWithStatus(tqlengine::TqlObjectHandler& handler, uint32_t propertyId,
                             const tsdb::data_interval_t& record, uint32_t dataType, int32_t status,
                             const std::string& result);

// The server's copy mode: updates keep an object's copy version.
bool copyMode();
void setCopyMode(bool on);

// The process-wide sibling-name index.
SiblingIndex& siblingIndex();
// The handler that holds the name, or null.
ObjectHandler* findSibling(const SiblingKey& key);

// Stored-object handlers alive, and those that hold at least one
// reference.
uint64_t liveHandlerCount();
uint64_t referencedHandlerCount();

// Node ids by their first word, then their second.
inline bool lessNodeId(mdb::NodeId a, mdb::NodeId b) { return a < b; }
// True when either id is null, else whether the comparator's answer for
// (first, second) is above 0.
bool compareOptionalIds(mdb::NodeId first, mdb::NodeId second,
                        const std::function<int(mdb::NodeId, mdb::NodeId)>& comparator);

}  // namespace dbcache
