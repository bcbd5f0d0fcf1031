/*
 * Evaluates a pattern down one fixed chain of objects instead of over whole subtrees.
 * selectChangedObject builds the chain from the top of the tree to the changed object and starts
 * selectAlongPath at a root found on it. That method consumes the pattern step by step while the
 * position moves towards the end, where the ordinary selection takes over. Nodes above the changed
 * object are made only once something below them has yielded a result.
 */
#include "server/database/tqlengine/patch_select.h"

#include <map>
#include <utility>
#include <vector>

#include "server/database/tqlengine/id_resolver.h"
#include "server/database/tqlengine/select.h"
#include "server/database/tqlengine/update_watcher.h"

namespace tqlengine {

namespace {

// A node on the path: always included, tagged -1.
ResultSlot makePathNode(TqlObjectHandler& handler) {
    auto node = std::make_unique<ResultNode>(handler.tqlOrigin());
    node->classNumber = handler.classNumber();
    node->id = handler.id();
    node->version = handler.tqlVersion();
    node->flags = handler.tqlFlags();
    node->tags.insert(kNoTag);
    return node;
}

void finishPathNode(TqlObjectHandler& handler, const tql::select_node_t& step, ResultNode& node) {
    // The step's tag joins the one the node already has, so a step with tag 4 leaves both -1 and
    // 4.
    if (step.tag != kNoTag) node.tags.insert(step.tag);
    handler.tqlEncode(step, node.properties);
}

// The step's cond_next steps evaluated in the ordinary way on the
// handler's children.
void condNextOnChildren(TqlObjectHandler& handler, const tql::select_node_t& step,
                        ResultSlot& node) {
    for (const auto& m : step.cond_next) {
        TqlObjectHandlerList children;
        handler.tqlChildrenHandlres(children, *m);
        for (TqlObjectHandlerRef& c : children) attachChild(node, *c, select(*c, *m));
    }
}

ResultSlot atChangedObject(TqlObjectHandler& handler, const tql::select_node_t& step) {
    ResultSlot r = handler.selectFromRoot(step);
    if (r) r->tags.insert(kNoTag);
    return r;
}

// One object passed on the way down by a recursive step. The handler pointer holds no reference,
// so the caller's path must outlive the evaluation.
struct PathLevel {
    TqlObjectHandler* handler;
    PathPosition position;
    ResultSlot result;
};

}  // namespace

ResultSlot TqlObjectHandler::selectAlongPath(const tql::select_node_t& step, PathPosition position,
                                             PathPosition end) {
    // The position names the next object below this one, so an equal end means that this handler
    // is the changed object itself.
    if (position == end) return atChangedObject(*this, step);
    std::vector<const tql::select_node_t*> continuation;
    for (const auto& n : step.next) continuation.push_back(n.get());
    for (const auto& m : step.cond_next) continuation.push_back(m.get());

    if ((step.flags & kStepRecursive) == 0) {
        if (objectMatches(*this, step) != kMatches) return nullptr;
        // Without next steps the pattern would stop here, above the changed object, so this branch
        // yields nothing even if cond_next steps exist.
        if (step.next.empty()) return nullptr;
        TqlObjectHandler& nextHandler = **position;
        ResultSlot node;
        for (const tql::select_node_t* c : continuation) {
            ResultSlot r = nextHandler.selectAlongPath(*c, position + 1, end);
            if (!r) continue;
            if (!node) node = makePathNode(*this);
            // Results of several continuation steps meet in the same child slot, since they all
            // describe the same next object.
            splice(childSlot(*node, nextHandler.tqlInternalId()), std::move(r));
        }
        if (!node) return nullptr;
        condNextOnChildren(*this, step, node);
        finishPathNode(*this, step, *node);
        return node;
    }

    // Down the path while the recursive step matches, then back up,
    // building each level's node around what the level below yielded.
    std::vector<PathLevel> levels;
    TqlObjectHandler* h = this;
    PathPosition p = position;
    ResultSlot r;
    for (;;) {
        if (p == end) {
            r = atChangedObject(*h, step);
            break;
        }
        ResultSlot result;
        // The continuation is tried on h itself with the same p, not one object further down, so
        // the steps after the recursion get their chance at each level above the changed object.
        for (const tql::select_node_t* c : continuation)
            splice(result, h->selectAlongPath(*c, p, end));
        if (objectMatches(*h, step) != kMatches) {
            r = std::move(result);
            break;
        }
        // With a path A, B, C where A and B match and C changed, A and B are pushed and C ends the
        // loop. The way back then wraps C in B and that in A.
        levels.push_back({h, p, std::move(result)});
        h = p->get();
        ++p;
    }
    while (!levels.empty()) {
        PathLevel& level = levels.back();
        TqlObjectHandler& nextHandler = **level.position;
        ResultSlot node;
        if (r) {
            node = makePathNode(*level.handler);
            splice(childSlot(*node, nextHandler.tqlInternalId()), std::move(r));
        }
        if (!node) {
            // Nothing came up from below. What the continuation found from this level survives
            // only if the step has next steps and is not optional.
            if (step.next.empty() || (step.flags & kStepOptional) != 0)
                r = nullptr;
            else
                r = std::move(level.result);
            levels.pop_back();
            continue;
        }
        finishPathNode(*level.handler, step, *node);
        splice(level.result, std::move(node));
        condNextOnChildren(*level.handler, step, level.result);
        r = std::move(level.result);
        levels.pop_back();
    }
    return r;
}

ResultSlot selectChangedObject(const tql::id_t& objectId, const std::set<tql::id_t>& roots,
                               const tql::select_node_t& pattern) {
    TqlObjectHandlerRef object = resolveId(objectId);
    if (!object) return nullptr;
    // The patch walk leaves the counters of the last select as they were.
    struct KeepStatistics {
        // The destructor restores the counters on each way out from here on, including an
        // exception.
        select_statistics_t saved = select_statistics;
        ~KeepStatistics() { select_statistics = saved; }
    } keep;
    AncestorPath path;
    std::map<tql::id_t, size_t> positions;
    buildAncestorPath(*object, path, positions);
    ResultSlot result;
    for (const tql::id_t& root : roots) {
        auto at = positions.find(root);
        if (at == positions.end()) continue;
        // The walk needs the object after the root. In a path of 4 objects, a root at index 1
        // gives index 2, while a root at index 3 gives the end, which means the root itself
        // changed.
        PathPosition after = path.begin() + static_cast<std::ptrdiff_t>(at->second) + 1;
        result = path[at->second]->selectAlongPath(pattern, after, path.end());
        if (result) break;
    }
    return result;
}

}  // namespace tqlengine
