// The database server's identifier resolver: turns node ids and query
// identifiers into the handlers of stored objects (from the object cache,
// or built from the record the id index names), treats the objects waiting
// below the deletion queue as absent, names the obvious candidates of a
// select from the indexes and the mark indexes, hands out the node ids of
// new objects, and deletes the subtrees of deleted objects in the
// background, one object per idle step, leaves first.
//
// Exactly one exists while the server runs; the handlers reach it through
// instance().
//
// The cascading delete keeps a stack of node ids: a path from the deletion
// queue 0.5 down into the subtree being deleted. A step either pushes the
// first child of the top or deletes the top (it has no children left) and
// pops it. The object deleted itself (a child of 0.5) is kept below the
// deleted-objects area 0.3 instead when it has a mountPoint or while
// deletions are retained (from construction until the start-up resumes);
// its descendants are always deleted.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "server/database/dbcache/idle_task.h"
#include "server/database/dbcache/nodetype_schema.h"
#include "server/database/dbcache/object_handler.h"
#include "server/database/mdb/object_ref.h"
#include "server/database/tqlengine/id_resolver.h"

namespace dbcache {

// The fixed objects.
inline constexpr mdb::NodeId kRootId{0, 1};
inline constexpr mdb::NodeId kDeletedArea{0, 3};
inline constexpr mdb::NodeId kDeletionQueue{0, 5};

// Index numbers of the storage engine's index set.
inline constexpr uint32_t kIdIndex = 0;
inline constexpr uint32_t kParentIndex = 1;
inline constexpr uint32_t kActiveParentIndex = 2;
inline constexpr uint32_t kMasterIdIndex = 4;
inline constexpr uint32_t kAlertNotifyObjectIndex = 5;

class DbcacheIdResolver : public tqlengine::TqlIdResolver, public idle::IdleTask {
  public:
    // New ids are {word, counter}, the counter counting down. A second
    // resolver is an assertion.
    DbcacheIdResolver(uint32_t newIdWord, uint32_t newIdCounter);
    ~DbcacheIdResolver() override;
    DbcacheIdResolver(const DbcacheIdResolver&) = delete;
    DbcacheIdResolver& operator=(const DbcacheIdResolver&) = delete;

    // The first two components as a node id (fewer give none), then one
    // sub-object per further component.
    tqlengine::TqlObjectHandlerRef resolve(const tql::id_t& id) override;
    // The candidates of the step's conditions, in the order of the rules
    // (identifiers, alertNotifyObject, the mark indexes, masterId); false
    // when none applies.
    bool obviousMatches(tqlengine::TqlObjectHandlerList& out, const tql::id_t& root,
                        const tql::select_node_t& step, bool topLevel) override;
    // Starts the cascading delete when none runs and destroys the handler,
    // which must be a stored object's; the caller's reference (if it holds
    // one) goes with it, and nobody else may hold one.
    void erase(tqlengine::TqlObjectHandler* handler, const tql::version_t& version) override;

    bool hasWork() const override { return !stack_.empty(); }
    void doWork() override;

    // The handler of a stored object with one reference for the caller,
    // from the cache or built from its record; none for an unknown id or a
    // record without class schema.
    tqlengine::TqlObjectHandlerRef getHandler(mdb::NodeId id);
    tqlengine::TqlObjectHandlerRef getHandlerByRef(mdb::ObjectRef ref);
    // getHandler, but none for an object waiting for deletion while a
    // cascading delete runs.
    tqlengine::TqlObjectHandlerRef resolveNode(mdb::NodeId id);
    // Whether the object hangs below the deletion queue: its parents end
    // before the root. Walked only while a cascading delete runs.
    bool awaitingDeletion(tqlengine::TqlObjectHandler& handler);

    // The next free id: ids the id index holds are skipped.
    mdb::NodeId allocateId();

    // At the end of the start-up: deletions are no longer retained, and
    // an interrupted cascading delete goes on.
    void resumeCascadingDelete();
    // At shutdown: the objects stay below 0.5 for the next start.
    void pauseCascadingDelete();
    // Starts the cascading delete of what waits below 0.5, unless it runs.
    void startCascadingDelete();

    const std::vector<mdb::NodeId>& workStack() const { return stack_; }
    bool retainDeletions() const { return retain_; }

    // The one resolver; null while none exists.
    static DbcacheIdResolver* instance();

  private:
    tqlengine::TqlObjectHandlerRef loadHandler(const mdb::ObjectBuffer& record);
    // One step below a top without children.
    void deleteTop(mdb::NodeId top);
    void appendByIndex(tqlengine::TqlObjectHandlerList& out, uint32_t index, mdb::NodeId key);

    uint32_t newIdWord_;
    uint32_t newIdCounter_;
    bool retain_ = true;
    std::vector<mdb::NodeId> stack_;
};

// The resolver's handler of a stored object; an assertion without one.
DbcacheIdResolver& idResolver();

// The cast of a stored object's handler.
inline ObjectHandler* asObjectHandler(tqlengine::TqlObjectHandler* h) {
    return dynamic_cast<ObjectHandler*>(h);
}

// New minus old per key, the zero differences left out; a count that is
// negative as a signed number, or a difference that overflows, is damage
// of the stored counts or a count a client set: errors::db_anomaly
// "Overflow in get_use_diff" for that request.
void get_use_diff(DeltaMap& result, const ContributionMap& oldCounts,
                  const ContributionMap& newCounts);

}  // namespace dbcache
