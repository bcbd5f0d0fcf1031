/*
 * Builds the nodes of a result tree and joins them. makeNode fills a node from its handler,
 * attachChild hangs it below a parent, and splice merges it with a node already in the same slot.
 * Trees are handed over by moving the owning pointer, so whatever is passed in is consumed.
 * Pending nodes wait on heap-held lists, so the depth of a tree does not use up the call stack.
 */
#include "server/database/tqlengine/result_node.h"

#include <string>
#include <utility>

#include "common/errors.h"
#include "server/database/tqlengine/property_map.h"

namespace tqlengine {

select_statistics_t select_statistics;

namespace {

std::string spliceKey(const ResultNode& n) {
    return tql::className(n.classNumber) + ", " + tql::id_t::toString(n.id) + ", " +
           std::to_string(n.flags);
}

}  // namespace

ResultNode::~ResultNode() {
    // Children are taken apart one level at a time, so that no destructor
    // runs inside another.
    std::vector<ResultSlot> pending;
    for (auto& [key, child] : children)
        if (child) pending.push_back(std::move(child));
    children.clear();
    while (!pending.empty()) {
        ResultSlot node = std::move(pending.back());
        pending.pop_back();
        // The popped node gives up its children before it goes out of scope, so its own destructor
        // finds none. With A over B over C, destroying A frees B first and C after it.
        for (auto& [key, child] : node->children)
            if (child) pending.push_back(std::move(child));
        node->children.clear();
    }
}

ResultSlot makeNode(TqlObjectHandler& handler, const tql::select_node_t& step) {
    auto node = std::make_unique<ResultNode>(handler.tqlOrigin());
    node->classNumber = handler.classNumber();
    node->id = handler.id();
    node->version = handler.tqlVersion();
    node->flags = handler.tqlFlags();
    if ((step.flags & kStepNotIncluded) != 0) node->included = false;
    return node;
}

ResultSlot& childSlot(ResultNode& node, const TqlInternalId& internalId) {
    return node.children[internalId];
}

void deleteResult(ResultSlot& slot) { slot.reset(); }

void splice(ResultSlot& slot, ResultSlot r) {
    struct Work {
        ResultSlot* slot;
        ResultSlot node;
    };
    // Map entries stay where they are while the map grows, so the slots
    // on the list remain valid; children are pushed in reverse to be met
    // in key order.
    std::vector<Work> work;
    work.push_back({&slot, std::move(r)});
    while (!work.empty()) {
        Work w = std::move(work.back());
        work.pop_back();
        if (!w.node) continue;
        // An empty slot takes the whole subtree in one move; only subtrees that meet an existing
        // node are walked further.
        if (!*w.slot) {
            *w.slot = std::move(w.node);
            continue;
        }
        ++select_statistics.doublets;
        ResultNode& into = **w.slot;
        ResultNode& from = *w.node;
        if (into.classNumber != from.classNumber || into.flags != from.flags ||
            !(into.id == from.id))
            throw errors::db_anomaly("Mismatch in splice: (" + spliceKey(into) + ") != (" +
                                     spliceKey(from) + ")");
        into.tags.insert(from.tags.begin(), from.tags.end());
        into.version = from.version;
        tql::merge(into.properties, from.properties);
        into.included = into.included || from.included;
        for (auto it = from.children.rbegin(); it != from.children.rend(); ++it)
            if (it->second) work.push_back({&childSlot(into, it->first), std::move(it->second)});
        from.children.clear();
    }
}

void mergeChildren(ResultSlot& slot, ResultSlot r) {
    // An empty slot takes r itself, which keeps its included value of false. Otherwise only r's
    // children move over, and r's own tags and properties go away with it.
    if (!slot) {
        slot = std::move(r);
        return;
    }
    if (!r) return;
    for (auto& [key, child] : r->children) splice(childSlot(*slot, key), std::move(child));
    r->children.clear();
}

// When r is included, parent must already hold a node, because childSlot works on the node itself.
// A null r changes nothing.
void attachChild(ResultSlot& parent, TqlObjectHandler& child, ResultSlot r) {
    if (!r) return;
    if (r->included)
        splice(childSlot(*parent, child.tqlInternalId()), std::move(r));
    else
        mergeChildren(parent, std::move(r));
}

}  // namespace tqlengine
