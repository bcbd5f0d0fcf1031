// Update watching: every change of an object is bracketed by a
// TqlUpdateWatcher. At the start of the watch and again at its end, change
// detection (noteChange) compares the object's chain of ancestors with every
// watched select: a subscription that takes patches gets one queued for the
// object, any other is marked for a full re-evaluation. The end of a watch
// also tells the simple subscriptions through the installed hooks.
//
// The three writes by identifier (createUnder, updateById, deleteById)
// bracket the handlers' writes accordingly.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "common/identifiers.h"
#include "common/property.h"
#include "common/select_tree.h"
#include "server/database/tqlengine/dont_delete.h"
#include "server/database/tqlengine/object_handler.h"

namespace tqlengine {

class TqlUpdateWatcher {
  public:
    // Starts the watch of handler, which the caller keeps referenced for
    // the watch's life; detection runs now unless the object is being
    // created. An object watched already is an assertion.
    TqlUpdateWatcher(TqlObjectHandler* handler, bool created);
    TqlUpdateWatcher(const TqlUpdateWatcher&) = delete;
    TqlUpdateWatcher& operator=(const TqlUpdateWatcher&) = delete;
    // Ends the watch: the creation or update notice, detection again, then
    // the handler's afterUpdate. Nothing after forget.
    ~TqlUpdateWatcher();

    // Ends the watch without notices; a second forget is an assertion.
    void forget();

    TqlObjectHandler* handler() const { return handler_; }
    bool created() const { return created_; }

  private:
    TqlObjectHandler* handler_;
    bool created_;
};

// A select under change detection, registered by each evaluation of a
// subscription.
struct WatchedSelect {
    int32_t subscriptionId = 0;
    std::set<tql::id_t> roots;
    std::unique_ptr<tql::select_node_t> pattern;
    // The subscriber takes single-object patches.
    bool patch = false;
};

// By subscription id.
std::map<int32_t, WatchedSelect>& watched_selects();
// Subscriptions marked for a full re-evaluation.
std::set<int32_t>& reevaluation_requests();
// (subscription id, changed object) pairs waiting to be sent as patches.
std::set<std::pair<int32_t, tql::id_t>>& pending_patches();

// Enters the select unless the id is registered already.
void registerWatchedSelect(int32_t subscriptionId, const std::set<tql::id_t>& roots,
                           const tql::select_node_t& pattern, bool patch);
// Removes the id's watched select, if any.
void forgetWatchedSelect(int32_t subscriptionId);
// After a refused answer, the subscriber has no tree that a patch could
// change: the id's next change re-evaluates it in full (which registers it
// anew, for patches again), and the patches waiting for it are dropped.
void awaitFullEvaluation(int32_t subscriptionId);
// The smallest marked id, removed; 0 when none is marked.
int32_t takeReevaluationRequest();

// Change detection for the watched object.
void noteChange(const TqlUpdateWatcher& watcher);

// What the simple subscriptions hear of a watch: the creation, update and
// deletion of an object. Unset hooks are skipped.
using ObjectHook = std::function<void(TqlObjectHandler&)>;
void installWatchHooks(ObjectHook created, ObjectHook updated, ObjectHook deleted);

// The chain from the top of the tree down to the object, one reference
// each, and the position of each identifier in it.
void buildAncestorPath(TqlObjectHandler& object, AncestorPath& path,
                       std::map<tql::id_t, size_t>& positions);

// Writes by identifier; an identifier nobody resolves is errors::tql code 1
// "Id <id> not found".
int32_t createUnder(const tql::id_t& parentId, const tql::id_t& newId, uint32_t classNumber,
                    const tql::version_t& version, const tql::property_vector& values,
                    int32_t flags);
int32_t updateById(const tql::id_t& id, const tql::version_t& expected,
                   const tql::version_t& version, const tql::property_vector& updates,
                   int32_t flags);
// A delete the object refuses (errors::tql_dont_delete) returns normally
// and counts as an update.
void deleteById(const tql::id_t& id, const tql::version_t& expected, const tql::version_t& version,
                int32_t flags);

}  // namespace tqlengine
