#include "server/database/tqlengine/lead_tree.h"

#include <string>
#include <utility>

#include "common/errors.h"
#include "server/database/tqlengine/result_node.h"
#include "server/database/tqlengine/select.h"

namespace tqlengine {

namespace {

// Climbs from one candidate towards the root, adding its chain to the
// entry; a chain that ends elsewhere is taken out again and remembered as
// leading nowhere.
void climb(LeadEntry& entry, const tql::id_t& root, TqlObjectHandlerRef candidate,
           std::set<tql::id_t>& nowhere) {
    std::vector<tql::id_t> created;
    TqlObjectHandlerRef current = std::move(candidate);
    LeadNode* previous = nullptr;
    for (;;) {
        tql::id_t id = current->id();
        auto [it, inserted] = entry.nodes.try_emplace(id);
        LeadNode& node = it->second;
        if (previous == nullptr)
            node.candidate = true;
        else
            node.children.push_back(previous);
        if (!inserted) return;  // joined a branch that is there already
        node.handler = std::move(current);
        if (id == root) {
            entry.root = &node;
            return;
        }
        TqlObjectHandlerRef parent = node.handler->tqlParentHandler();
        if (!parent || nowhere.count(parent->id()) != 0) {
            // The chain below this node leads nowhere; the node itself
            // stays, so that a later climb ends here.
            for (const tql::id_t& below : created) {
                entry.nodes.erase(below);
                nowhere.insert(below);
            }
            node.children.clear();
            return;
        }
        created.push_back(id);
        previous = &node;
        current = std::move(parent);
    }
}

// Whether a step of the pattern keeps its nodes out of the result.
bool excludesNodes(const tql::select_node_t& step) {
    if ((step.flags & kStepNotIncluded) != 0) return true;
    for (const tql::select_node_list* steps : {&step.next, &step.cond_next})
        for (const auto& n : *steps)
            if (excludesNodes(*n)) return true;
    return false;
}

}  // namespace

bool scanObviousMatches(TqlIdResolver& resolver, const tql::id_t& root,
                        const tql::select_node_t* given, deep_ptr<tql::select_node_t>& slot,
                        bool insideRecursive, PathStack& path, LeadList& leads,
                        RemovedSteps& removed) {
    if (given == nullptr) error::assertFail("orig_path is NULL in scanObviousMatches");
    if (!slot) error::assertFail("path is NULL in scanObviousMatches");
    path.push_back(given);
    size_t cut = 0;
    // An optional step keeps its cond_next steps only while it has next
    // steps; cutting them all would lose those, so its next steps stay.
    bool keepNext = (slot->flags & (kStepRecursive | kStepOptional)) == kStepOptional &&
                    !slot->cond_next.empty();
    for (size_t i = 0; !keepNext && i < given->next.size(); ++i) {
        tql::select_node_list& copyNext = slot->next;
        bool below = insideRecursive || (slot->flags & kStepRecursive) != 0;
        if (scanObviousMatches(resolver, root, given->next[i].get(), copyNext[i - cut], below, path,
                               leads, removed)) {
            if (copyNext[i - cut]) removed.push_back(std::move(copyNext[i - cut]));
            copyNext.erase(copyNext.begin() + static_cast<std::ptrdiff_t>(i - cut));
            ++cut;
        }
    }
    path.pop_back();
    if (slot->next.empty() && cut != 0 && (slot->flags & kStepOptional) == 0) return true;
    // A recursive step's next steps begin also at objects that do not match
    // the step itself (its first object, and children of matching ones),
    // which candidates of the step cannot name.
    if ((slot->flags & kStepRecursive) != 0 && !slot->next.empty()) return false;
    TqlObjectHandlerList candidates;
    if (!resolver.obviousMatches(candidates, root, *slot, !insideRecursive)) return false;
    if (candidates.empty()) return true;
    auto entry = std::make_unique<LeadEntry>();
    entry->path = path;
    entry->step = slot.get();
    std::set<tql::id_t> nowhere;
    for (TqlObjectHandlerRef& candidate : candidates) {
        if (!candidate) error::assertFail("obviousMatches supplied NULL on TqlObjectHandler list");
        climb(*entry, root, std::move(candidate), nowhere);
    }
    if (entry->root != nullptr) leads.push_back(std::move(entry));
    return true;
}

ResultSlot TqlObjectHandler::selectFromRoot(const tql::select_node_t& pattern) {
    deep_ptr<tql::select_node_t> copy(pattern.clone());
    RemovedSteps removed;
    LeadList leads;
    PathStack path;
    // Whether a node that is not included hands its children up depends on
    // whether another branch includes the same object; lead trees and the
    // ordinary walk are spliced only at the end and cannot settle that, so
    // such patterns are walked in the ordinary way alone.
    TqlIdResolver* resolver = excludesNodes(pattern) ? nullptr : obviousMatchResolver();
    if (resolver != nullptr) {
        if (scanObviousMatches(*resolver, id(), &pattern, copy, false, path, leads, removed) &&
            copy)
            removed.push_back(std::move(copy));
    }
    ResultSlot result;
    const tql::id_t own = id();
    for (const auto& entry : leads) {
        if (entry->root == nullptr) error::assertFail("No root of lead tree");
        const tql::id_t rootId = entry->root->handler->id();
        if (!(rootId == own))
            error::assertFail("Wrong root of lead tree, " + tql::id_t::toString(rootId) +
                              " should be " + tql::id_t::toString(own));
        splice(result, selectAlongLeadTree(*entry, *entry->root, 0));
    }
    if (copy) {
        splice(result, select(*this, *copy));
        copy = nullptr;
    }
    return result;
}

namespace {

// The step's node for the handler, completed: made when the first lead
// child yields.
void makeLeadNode(TqlObjectHandler& handler, const tql::select_node_t& step, ResultSlot& result) {
    result = makeNode(handler, step);
    if (step.tag != kNoTag) result->tags.insert(step.tag);
    handler.tqlEncode(step, result->properties);
    ++select_statistics.included;
}

// What a lead child's walk gave: hung below the result, and the step's
// cond_next steps evaluated on the handler's children. The first child that
// yields completes the step's own node (tag, properties), also when the
// result holds a node already from next steps that began at this object:
// the ordinary walk gives that node the step's tag and properties too.
void takeLeadResult(TqlObjectHandler& handler, const tql::select_node_t& step, ResultSlot& result,
                    bool& own, TqlObjectHandler& child, ResultSlot r) {
    if (!own) {
        ResultSlot node;
        makeLeadNode(handler, step, node);
        splice(result, std::move(node));
        own = true;
    }
    attachChild(result, child, std::move(r));
    for (const auto& m : step.cond_next) {
        TqlObjectHandlerList children;
        handler.tqlChildrenHandlres(children, *m);
        for (TqlObjectHandlerRef& c : children) attachChild(result, *c, select(*c, *m));
    }
}

struct LeadFrame {
    TqlObjectHandler* handler;
    const LeadNode* node;
    ResultSlot result;
    size_t nextChild = 0;
    // The step's own node is in the result.
    bool own = false;
};

}  // namespace

ResultSlot TqlObjectHandler::selectAlongLeadTree(const LeadEntry& entry, const LeadNode& node,
                                                 size_t position) {
    if (position == entry.path.size()) return node.candidate ? select(*this, *entry.step) : nullptr;
    ++select_statistics.considered;
    const tql::select_node_t& step = *entry.path[position];
    if ((step.flags & kStepRecursive) == 0) {
        if (objectMatches(*this, step) != 0) return nullptr;
        ResultSlot result;
        bool own = false;
        for (const LeadNode* c : node.children) {
            ResultSlot r = c->handler->selectAlongLeadTree(entry, *c, position + 1);
            if (r) takeLeadResult(*this, step, result, own, *c->handler, std::move(r));
        }
        return result;
    }
    // The recursive step consumes lead levels as deep as the candidates
    // lie; its descent runs on an explicit stack.
    std::vector<LeadFrame> stack;
    stack.push_back({this, &node, selectAlongLeadTree(entry, node, position + 1), 0, false});
    ResultSlot returned;
    bool haveReturn = false;
    while (!stack.empty()) {
        LeadFrame& f = stack.back();
        if (haveReturn) {
            haveReturn = false;
            const LeadNode* c = f.node->children[f.nextChild - 1];
            if (returned)
                takeLeadResult(*f.handler, step, f.result, f.own, *c->handler, std::move(returned));
        }
        if (f.nextChild < f.node->children.size()) {
            const LeadNode* c = f.node->children[f.nextChild++];
            if (objectMatches(*f.handler, step) != 0) continue;
            TqlObjectHandler& ch = *c->handler;
            ++select_statistics.considered;
            ResultSlot first = ch.selectAlongLeadTree(entry, *c, position + 1);
            stack.push_back({&ch, c, std::move(first), 0, false});
            continue;
        }
        returned = std::move(f.result);
        stack.pop_back();
        haveReturn = true;
    }
    return returned;
}

}  // namespace tqlengine
