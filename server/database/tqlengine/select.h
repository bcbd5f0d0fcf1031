// Select evaluation: a pattern of steps (tql::select_node_t) walked down the
// object tree through the objects' handlers, giving one result tree per
// root.
//
// Step flags: 1 recursive (the step applies to the object and again to
// each descendant; its next steps start at the same object), 2 adds
// parentId to each root's node, 4 keeps a matching object even when none of
// its next steps finds anything, 8 selects templates (only objects whose
// tqlFlags carry the template flag; without it only others), 16 keeps the
// step's nodes out of the result (their children hang under the enclosing
// node). cond_next steps are followed only from objects already in the
// result, and only when the step has next steps.
//
// The evaluator recurses only as deep as the pattern; a recursive step's
// descent through the object tree runs on an explicit stack.
#pragma once

#include <cstdint>
#include <set>

#include "common/identifiers.h"
#include "common/select_tree.h"
#include "server/database/tqlengine/object_handler.h"
#include "server/database/tqlengine/result_node.h"

namespace tqlengine {

// Appends one node per root that yields a result, roots in identifier
// order. A root whose class has a singleton is evaluated on the singleton;
// a root nobody resolves yields nothing. A subscription id other than 0
// first registers the select for change detection (an id registered
// already keeps its registration).
void selectRoots(ResultList& results, const std::set<tql::id_t>& roots,
                 const tql::select_node_t* pattern, int32_t subscriptionId, bool patch);

// The recursive evaluation of step at handler's object.
ResultSlot select(TqlObjectHandler& handler, const tql::select_node_t& step);

// Outcomes of objectMatches.
inline constexpr int kMatches = 0;
// A property value fails a condition; a change of it may make it match.
inline constexpr int kValueFails = 1;
// Wrong class or template flag, a missing property, an identifier
// condition, or a failing value that carries modifier 0x20000.
inline constexpr int kNeverMatches = 2;

// Whether the object matches the step itself (class, template flag,
// conditions). Identifier conditions take rel_op 1, 6 and 12; others are
// errors::tql_incomparable.
int objectMatches(TqlObjectHandler& handler, const tql::select_node_t& step);

}  // namespace tqlengine
