// The engine's result tree: one node per object a select matched, holding
// the wanted properties and the matched descendants keyed by their internal
// ids, so that children stand in internal-id order and two branches of a
// pattern that reach one object meet in one node (splice).
//
// Result trees can be as deep as the object tree; the destructor and
// splice therefore work through explicit lists instead of recursion.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "common/identifiers.h"
#include "common/property.h"
#include "common/select_tree.h"
#include "server/database/tqlengine/object_handler.h"

namespace tqlengine {

// Step flags of a pattern (bits of tql::select_node_t::flags).
inline constexpr int32_t kStepRecursive = 1;
inline constexpr int32_t kStepParentId = 2;
inline constexpr int32_t kStepOptional = 4;
inline constexpr int32_t kStepTemplates = 8;
inline constexpr int32_t kStepNotIncluded = 16;

// The tag of a step without one, and of every node on a patch's path.
inline constexpr int32_t kNoTag = -1;

struct ResultNode;
// A place that holds a node or nothing: a root of a result list, a child
// of a node.
using ResultSlot = std::unique_ptr<ResultNode>;
using ResultList = std::vector<ResultSlot>;

struct ResultNode {
    explicit ResultNode(const tql::origin_t& origin_) : origin(origin_) {}
    ResultNode(const ResultNode&) = delete;
    ResultNode& operator=(const ResultNode&) = delete;
    ~ResultNode();

    uint32_t classNumber = 0;
    // The object's tqlFlags.
    uint32_t flags = 0;
    std::set<int32_t> tags;
    tql::id_t id;
    tql::version_t version;
    tql::property_map properties;
    std::map<TqlInternalId, ResultSlot> children;
    tql::origin_t origin;
    // False when the step that made it does not stand in the result
    // itself; its children then hang under the enclosing node.
    bool included = true;
};

// The counters of the last evaluation, reset by the select request.
struct select_statistics_t {
    // Calls of select and of the lead-tree walk.
    uint64_t considered = 0;
    // Nodes completed.
    uint64_t included = 0;
    // Splices that merged two nodes.
    uint64_t doublets = 0;
    uint64_t object_matches = 0;
    // objectMatches calls that had to encode properties.
    uint64_t lengthy_matches = 0;

    void reset() { *this = select_statistics_t{}; }
};
extern select_statistics_t select_statistics;

// The handler's node for a step: origin, class, identifier, version and
// flags from the handler; not included when the step has flag 16.
ResultSlot makeNode(TqlObjectHandler& handler, const tql::select_node_t& step);
// The slot of a child in a node's children, created empty when missing.
ResultSlot& childSlot(ResultNode& node, const TqlInternalId& internalId);
// Deletes the node the slot holds, if any.
void deleteResult(ResultSlot& slot);
// Merges r into the slot: tags and properties united (r's values win),
// r's version, included when either is, children spliced by key. Two
// nodes of different objects are errors::db_anomaly "Mismatch in splice:
// (...) != (...)".
void splice(ResultSlot& slot, ResultSlot r);
// Moves the children of a not-included node into the slot's node (or the
// node into an empty slot).
void mergeChildren(ResultSlot& slot, ResultSlot r);
// Hangs r, the node of parent's child, below parent: under the child's
// internal id when r is included, else r's children directly.
void attachChild(ResultSlot& parent, TqlObjectHandler& child, ResultSlot r);

}  // namespace tqlengine
