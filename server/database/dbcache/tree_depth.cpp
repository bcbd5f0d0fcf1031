#include "server/database/dbcache/tree_depth.h"

#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/object_handler.h"
#include "server/database/mdb/index.h"

namespace dbcache {

namespace {

// Far beyond any tree the levels allow: the walk up cannot loop for ever
// on a damaged parent chain.
constexpr int kMaxHops = 4096;

// The levels a child of nodeType adds below a parent of this schema.
int step(const NodetypeSchema* parentSchema, node_type_t nodeType) {
    if (parentSchema == nullptr) return 1;
    return parentSchema->groupOfNodetype().count(nodeType) != 0 ? 2 : 1;
}

// The stored children of o with their levels, o being at level.
std::vector<std::pair<mdb::NodeId, int>> children(const ObjectHandler& o, int level) {
    DbcacheIdResolver& resolver = idResolver();
    std::vector<mdb::ObjectRef> refs;
    for (mdb::IndexIterator it = mdb::findNonUnique(kParentIndex, o.nodeId()); it.onEntry(); ++it)
        refs.push_back(it.value());
    std::vector<std::pair<mdb::NodeId, int>> out;
    for (mdb::ObjectRef ref : refs) {
        tqlengine::TqlObjectHandlerRef held;
        try {
            held = resolver.getHandlerByRef(ref);
        } catch (const errors::db_anomaly&) {
            // A record the server cannot load is shown by no select: it
            // adds no level.
            continue;
        }
        ObjectHandler* child = asObjectHandler(held.get());
        if (child != nullptr)
            out.emplace_back(child->nodeId(), level + step(o.schema(), child->nodeType()));
    }
    return out;
}

}  // namespace

int levelBelow(mdb::NodeId parent, node_type_t nodeType) {
    DbcacheIdResolver& resolver = idResolver();
    int level = 0;
    for (int hops = 0; parent != mdb::kNullNodeId && hops < kMaxHops; ++hops) {
        tqlengine::TqlObjectHandlerRef h = resolver.getHandler(parent);
        ObjectHandler* p = asObjectHandler(h.get());
        if (p == nullptr) break;
        level += step(p->schema(), nodeType);
        nodeType = p->nodeType();
        parent = p->parentId();
    }
    return level;
}

int subtreeHeight(mdb::NodeId object, int limit) {
    DbcacheIdResolver& resolver = idResolver();
    int deepest = 0;
    // Objects still to look into, with their levels below object.
    std::vector<std::pair<mdb::NodeId, int>> pending{{object, 0}};
    while (!pending.empty()) {
        const auto [id, level] = pending.back();
        pending.pop_back();
        tqlengine::TqlObjectHandlerRef h = resolver.getHandler(id);
        ObjectHandler* o = asObjectHandler(h.get());
        if (o == nullptr) continue;
        for (const auto& [child, below] : children(*o, level)) {
            if (below > deepest) deepest = below;
            if (deepest > limit) return limit + 1;
            pending.emplace_back(child, below);
        }
    }
    return deepest;
}

std::vector<std::pair<mdb::NodeId, int>> branchesTooDeep(std::size_t most) {
    DbcacheIdResolver& resolver = idResolver();
    std::vector<std::pair<mdb::NodeId, int>> found;
    std::vector<std::pair<mdb::NodeId, int>> pending{{kRootId, 0}};
    while (!pending.empty() && found.size() < most) {
        const auto [id, level] = pending.back();
        pending.pop_back();
        tqlengine::TqlObjectHandlerRef h = resolver.getHandler(id);
        ObjectHandler* o = asObjectHandler(h.get());
        if (o == nullptr) continue;
        if (level > kMaxObjectLevel) {
            found.emplace_back(id, level);
            continue;
        }
        for (const auto& [child, below] : children(*o, level)) pending.emplace_back(child, below);
    }
    return found;
}

const char* tooDeepMessage() {
    static const std::string text = "Object would lie deeper than " +
                                    std::to_string(kMaxObjectLevel) + " levels below the root";
    return text.c_str();
}

}  // namespace dbcache
