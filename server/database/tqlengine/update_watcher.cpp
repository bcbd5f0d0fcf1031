/*
 * Finds the subscriptions that a write to an object concerns and queues work for them. A
 * TqlUpdateWatcher runs noteChange, which builds the object's chain of ancestors once and tests it
 * against the watched selects through affects and the recursive pathMatches. The outcome collects
 * in process-wide sets of patches and re-evaluation marks. Detecting at both ends of an update
 * catches an object that leaves a select as well as one that enters it.
 */
#include "server/database/tqlengine/update_watcher.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/logging.h"
#include "server/database/tqlengine/fired_checks.h"
#include "server/database/tqlengine/id_resolver.h"
#include "server/database/tqlengine/parent_walk.h"
#include "server/database/tqlengine/result_node.h"
#include "server/database/tqlengine/select.h"

namespace tqlengine {

namespace {

constexpr uint32_t kLogDbmsDebug = 2;
constexpr int32_t kIdNotFound = 1;

struct Hooks {
    ObjectHook created;
    ObjectHook updated;
    ObjectHook deleted;
};

Hooks& hooks() {
    static Hooks h;
    return h;
}

void callHook(const ObjectHook& hook, TqlObjectHandler& handler) {
    if (hook) hook(handler);
}

[[noreturn]] void notFound(const tql::id_t& id) {
    throw errors::tql(kIdNotFound, "Id " + tql::id_t::toString(id) + " not found");
}

// Patches go to the nearest object on the path that is stored, not
// computed.
void queuePatch(int32_t subscriptionId, const AncestorPath& path) {
    // Used when every object on the path is computed. The path must not be empty, which
    // buildAncestorPath ensures by pushing the object before it climbs.
    const TqlObjectHandler* target = path.front().get();
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        if (((*it)->tqlFlags() & kComputedObject) == 0) {
            target = it->get();
            break;
        }
    }
    tql::id_t id = target->id();
    if ((logMask() & kLogDbmsDebug) != 0)
        log_message("Queueing a patch to " + tql::id_t::toString(id), kLogDbmsDebug);
    pending_patches().emplace(subscriptionId, id);
}

// Whether a change on the path may concern the select. A pattern that
// cannot be evaluated here counts as concerned: a needless re-evaluation
// reports the error to its subscriber, a missed change would not.
bool affects(const WatchedSelect& ws, const AncestorPath& path,
             const std::map<tql::id_t, size_t>& positions) {
    // A root that is not on the object's chain cannot reach it. For a chain A, B, C and root B, B
    // tests itself against the pattern and the path handed on starts at C.
    for (const tql::id_t& root : ws.roots) {
        auto at = positions.find(root);
        if (at == positions.end()) continue;
        PathPosition after = path.begin() + static_cast<std::ptrdiff_t>(at->second) + 1;
        try {
            if (path[at->second]->pathMatches(*ws.pattern, after, path.end())) return true;
        } catch (const error::Exception&) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::map<int32_t, WatchedSelect>& watched_selects() {
    static std::map<int32_t, WatchedSelect> selects;
    return selects;
}

std::set<int32_t>& reevaluation_requests() {
    static std::set<int32_t> requests;
    return requests;
}

std::set<std::pair<int32_t, tql::id_t>>& pending_patches() {
    static std::set<std::pair<int32_t, tql::id_t>> patches;
    return patches;
}

void installWatchHooks(ObjectHook created, ObjectHook updated, ObjectHook deleted) {
    hooks() = Hooks{std::move(created), std::move(updated), std::move(deleted)};
}

TqlUpdateWatcher::TqlUpdateWatcher(TqlObjectHandler* handler, bool created)
    : handler_(handler), created_(created) {
    if (handler_->watched())
        error::assertFail("Object " + tql::id_t::toString(handler_->id()) + " watched twice");
    handler_->setWatched(true);
    if (!created_) {
        try {
            noteChange(*this);
        } catch (...) {
            // The destructor does not run after a throwing constructor, so the mark must be
            // cleared here; otherwise the next watch of this handler would fail the assertion.
            handler_->setWatched(false);
            throw;
        }
    }
}

TqlUpdateWatcher::~TqlUpdateWatcher() {
    if (handler_ == nullptr) return;
    // The change has happened; what fails now is logged, not raised.
    try {
        callHook(created_ ? hooks().created : hooks().updated, *handler_);
        noteChange(*this);
    } catch (const error::Exception& e) {
        log_message("Exception in TqlUpdateWatcher: " + e.text(), 0);
    }
    // Cleared before afterUpdate, so that afterUpdate can start a watch on the same object.
    handler_->setWatched(false);
    handler_->afterUpdate();
}

void TqlUpdateWatcher::forget() {
    if (handler_ == nullptr) error::assertFail("forget on nothing in TqlUpdateWatcher");
    handler_->setWatched(false);
    handler_ = nullptr;
}

void buildAncestorPath(TqlObjectHandler& object, AncestorPath& path,
                       std::map<tql::id_t, size_t>& positions) {
    path.clear();
    positions.clear();
    ParentWalk walk(object);
    do {
        path.push_back(walk.ref());
    } while (walk.up());
    std::reverse(path.begin(), path.end());
    // After the reversal index 0 is the top of the tree. Should an identifier occur twice,
    // try_emplace keeps the position nearest the top.
    for (size_t i = 0; i < path.size(); ++i) positions.try_emplace(path[i]->id(), i);
}

void noteChange(const TqlUpdateWatcher& watcher) {
    AncestorPath path;
    std::map<tql::id_t, size_t> positions;
    buildAncestorPath(*watcher.handler(), path, positions);
    firedChecks().changed(path);
    auto& selects = watched_selects();
    for (auto it = selects.begin(); it != selects.end();) {
        const WatchedSelect& ws = it->second;
        if (!affects(ws, path, positions)) {
            ++it;
        } else if (ws.patch) {
            queuePatch(ws.subscriptionId, path);
            ++it;
        } else {
            // Marked before the erase, since ws refers into the erased entry. Once erased, the
            // select costs further changes nothing until an evaluation registers it again.
            reevaluation_requests().insert(ws.subscriptionId);
            it = selects.erase(it);
        }
    }
}

bool TqlObjectHandler::pathMatches(const tql::select_node_t& step, PathPosition position,
                                   PathPosition end) {
    if ((step.flags & kStepRecursive) == 0) {
        // An ordinary step must match this object. Without next steps, only a change of this very
        // object counts, not one below it; with next steps, a path that ends here also counts,
        // because the changed object is then an inner match.
        if (objectMatches(*this, step) != kMatches) return false;
        if (step.next.empty()) return position == end;
        for (const tql::select_node_list* steps : {&step.next, &step.cond_next})
            for (const auto& n : *steps)
                if (position == end || (*position)->pathMatches(*n, position + 1, end)) return true;
        return false;
    }
    // The recursive step follows the path downwards in a loop.
    TqlObjectHandler* h = this;
    for (;;) {
        bool continued = false;
        for (const tql::select_node_list* steps : {&step.next, &step.cond_next}) {
            for (const auto& n : *steps) {
                // The next steps are tried on h itself, with position unchanged, so they can match
                // even where h does not match the recursive step.
                if (h->pathMatches(*n, position, end)) {
                    continued = true;
                    break;
                }
            }
            if (continued) break;
        }
        if (objectMatches(*h, step) != kMatches) return continued;
        // With A, B, C all matching the recursive step and no next step matching, h moves from A
        // to C, position reaches end and the answer is true. The test for end also guards the
        // dereference below.
        if (position == end || continued) return true;
        h = position->get();
        ++position;
    }
}

void registerWatchedSelect(int32_t subscriptionId, const std::set<tql::id_t>& roots,
                           const tql::select_node_t& pattern, bool patch) {
    auto& selects = watched_selects();
    if (selects.count(subscriptionId) != 0) return;
    selects.emplace(subscriptionId, WatchedSelect{subscriptionId, roots, pattern.clone(), patch});
}

void forgetWatchedSelect(int32_t subscriptionId) { watched_selects().erase(subscriptionId); }

void awaitFullEvaluation(int32_t subscriptionId) {
    auto at = watched_selects().find(subscriptionId);
    // With patch off, the next noteChange that hits the select erases the entry, which lets
    // registerWatchedSelect enter it afresh.
    if (at != watched_selects().end()) at->second.patch = false;
    auto& patches = pending_patches();
    // Pairs sort by subscription first: for id 7 the range runs from the first pair of 7 up to,
    // but not including, the first pair of 8.
    patches.erase(patches.lower_bound({subscriptionId, tql::id_t{}}),
                  patches.lower_bound({subscriptionId + 1, tql::id_t{}}));
}

int32_t takeReevaluationRequest() {
    auto& requests = reevaluation_requests();
    if (requests.empty()) return 0;
    int32_t id = *requests.begin();
    requests.erase(requests.begin());
    // 0 is the answer for an empty set, so a marked 0 would read as the end of the work.
    if (id == 0) error::assertFail("Someone put 0 in list of subscribers req_id's");
    return id;
}

int32_t createUnder(const tql::id_t& parentId, const tql::id_t& newId, uint32_t classNumber,
                    const tql::version_t& version, const tql::property_vector& values,
                    int32_t flags) {
    TqlObjectHandlerRef parent = resolveId(parentId);
    if (!parent) notFound(parentId);
    return parent->tqlCreate(newId, classNumber, version, values, flags);
}

int32_t updateById(const tql::id_t& id, const tql::version_t& expected,
                   const tql::version_t& version, const tql::property_vector& updates,
                   int32_t flags) {
    TqlObjectHandlerRef handler = resolveId(id);
    if (!handler) notFound(id);
    // Declared after handler, so it is destroyed first and the reference outlasts the closing
    // detection, which also runs when tqlUpdate throws.
    TqlUpdateWatcher watch(handler.get(), false);
    return handler->tqlUpdate(expected, version, updates, flags);
}

void deleteById(const tql::id_t& id, const tql::version_t& expected, const tql::version_t& version,
                int32_t flags) {
    TqlIdResolver* resolver = nullptr;
    TqlObjectHandlerRef handler = resolveId(id, resolver);
    if (!handler) notFound(id);
    TqlObjectHandler* object = handler.get();
    {
        TqlUpdateWatcher watch(object, false);
        // Called before the write, while the object can still be read.
        callHook(hooks().deleted, *object);
        try {
            object->tqlDelete(expected, version, flags);
        } catch (const errors::tql_dont_delete&) {
            // Refused, but it may have changed: the watch ends as an update.
            return;
        }
        // Without this the destructor would report an update and walk up from a deleted object.
        watch.forget();
    }
    handler.reset();
    resolver->erase(object, version);
}

}  // namespace tqlengine
