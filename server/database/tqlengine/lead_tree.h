// Obvious matches and lead trees. Before a pattern is walked child by
// child, the root's resolver may name, from its indexes, every object that
// can match a step (obviousMatches). Such a step is cut out of a working
// copy of the pattern and recorded as a lead entry: the candidates and the
// chains of their ancestors up to the root. selectFromRoot walks the lead
// trees along the pattern's path to each covered step and the ordinary
// walk evaluates what is left of the copy; both results are spliced.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "common/deep_ptr.h"
#include "common/identifiers.h"
#include "common/select_tree.h"
#include "server/database/tqlengine/id_resolver.h"
#include "server/database/tqlengine/object_handler.h"

namespace tqlengine {

struct LeadNode {
    // One reference, held for the entry's life.
    TqlObjectHandlerRef handler;
    // The resolver named this object.
    bool candidate = false;
    // One level further down, in attach order; nodes of the same entry.
    std::vector<LeadNode*> children;
};

struct LeadEntry {
    // Every object of the lead tree, once each; destroying the entry
    // releases their handlers.
    std::map<tql::id_t, LeadNode> nodes;
    // The root object's node; null until a climb reaches the root.
    LeadNode* root = nullptr;
    // The given pattern's steps from the top step down to the covered
    // step's parent.
    std::vector<const tql::select_node_t*> path;
    // The covered step of the working copy.
    const tql::select_node_t* step = nullptr;
};

using LeadList = std::vector<std::unique_ptr<LeadEntry>>;
using PathStack = std::vector<const tql::select_node_t*>;
// Steps cut out of the working copy, kept until the evaluation ends since
// lead entries point at them.
using RemovedSteps = std::vector<deep_ptr<tql::select_node_t>>;

// Scans given (and, depth first, its next steps) for steps the resolver
// covers below root, cutting them out of the working copy in slot. True
// when given and everything below it is covered (the caller cuts it).
bool scanObviousMatches(TqlIdResolver& resolver, const tql::id_t& root,
                        const tql::select_node_t* given, deep_ptr<tql::select_node_t>& slot,
                        bool insideRecursive, PathStack& path, LeadList& leads,
                        RemovedSteps& removed);

}  // namespace tqlengine
