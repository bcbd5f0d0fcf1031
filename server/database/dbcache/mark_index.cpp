#include "server/database/dbcache/mark_index.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/logging.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/nodetype_schema.h"
#include "server/database/dbcache/object_cache.h"
#include "server/database/dbcache/prop_update.h"
#include "server/database/dbcache/record_entries.h"
#include "server/database/dbcache/request_state.h"
#include "server/database/dbcache/server_kinds.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/index.h"
#include "server/database/mdb/object.h"
#include "server/database/mdb/storage.h"

namespace dbcache {

namespace {

using mdb::NodeId;
using mdb::PropertyMarkIndex;

bool isNull(NodeId id) { return id == mdb::kNullNodeId; }
std::string text(NodeId id) { return mdb::toString(id); }

[[noreturn]] void damaged(const std::string& message) { throw mdb::error_need_repair(message); }

std::optional<PropertyMarkIndex> markOf(const mdb::ObjectBuffer& record, uint32_t m) {
    PropertyMarkIndex mark(m);
    if (!loadOptional(mark, record)) return std::nullopt;
    return mark;
}

// One object of a list as the link and unlink steps see it.
struct Member {
    tqlengine::TqlObjectHandlerRef held;
    ObjectHandler* handler = nullptr;
    std::optional<PropertyMarkIndex> mark;

    NodeId parent() const { return handler->parentId(); }
    void store() const {
        PropUpdate::put(std::make_unique<PropertyMarkIndex>(*mark)).commit(*handler);
    }
    void drop() const { PropUpdate::remove(mark->number).commit(*handler); }
};

// The member x, loaded; none when no such object exists.
std::optional<Member> find(uint32_t m, NodeId x) {
    Member member;
    member.held = idResolver().getHandler(x);
    member.handler = asObjectHandler(member.held.get());
    if (member.handler == nullptr) return std::nullopt;
    member.mark = storedMark(*member.handler, m);
    return member;
}

Member need(uint32_t m, NodeId x, const std::string& missing) {
    std::optional<Member> member = find(m, x);
    if (!member) damaged(missing);
    return std::move(*member);
}

// The member x, which must carry the mark.
Member needMember(uint32_t m, NodeId x, const std::string& missing, const std::string& white) {
    Member member = need(m, x, missing);
    if (!member.mark) damaged(white);
    return member;
}

}  // namespace

std::optional<PropertyMarkIndex> storedMark(ObjectHandler& handler, uint32_t m) {
    if (!handler.stored()) return std::nullopt;
    // A copy of the block with the journal's entries laid over it: the
    // member may have been rewritten earlier in the same transaction, or by
    // a commit not yet applied to the cached block.
    return markOf(mdb::ObjectBuffer::load(handler.storageRef()), m);
}

NodeId index_next(uint32_t m, NodeId x) {
    std::optional<Member> member = find(m, x);
    if (!member) damaged("Did not find object " + text(x) + " in index_next");
    if (!member->mark)
        throw error::EFatal("Attempt to fetch next-pointer of white object " + text(x));
    return member->mark->next;
}

NodeId linkMark(uint32_t m, NodeId parent, NodeId first, NodeId last) {
    NodeId old;
    NodeId f = first;
    NodeId w = parent;
    while (!isNull(w)) {
        Member W = need(m, w, "Did not find object " + text(w) + " in link");
        if (W.mark) {
            old = W.mark->next;
            W.mark->next = f;
            bool grows = W.mark->last == w;
            if (grows) W.mark->last = last;
            W.store();
            // Every ancestor whose stretch ended at W now ends at last.
            for (NodeId a = W.parent(); grows && !isNull(a);) {
                Member A = need(m, a, "Did not find object " + text(a) + " in link");
                if (!A.mark || A.mark->last != w) break;
                A.mark->last = last;
                A.store();
                a = A.parent();
            }
            break;
        }
        W.mark.emplace(m);
        W.mark->flag = false;
        W.mark->prev = W.parent();
        W.mark->next = f;
        W.mark->last = last;
        W.store();
        f = w;
        w = W.parent();
    }
    if (!isNull(old)) {
        Member O = needMember(m, old, "Next points to white object in link",
                              "Next points to white object in link");
        O.mark->prev = last;
        O.store();
    }
    if (first != last) {
        Member L = needMember(m, last, "Could not locate last_id: " + text(last),
                              "Last points to white object");
        L.mark->next = old;
        L.store();
    }
    return old;
}

void unlinkMark(uint32_t m, NodeId parent, NodeId prev, NodeId last) {
    NodeId cur = parent;
    while (!isNull(cur)) {
        Member C = needMember(m, cur, "Did not find object " + text(cur) + " in unlink",
                              "Unlink invoked with white object");
        if (prev == cur && C.mark->last == last && !C.mark->flag) {
            // Nothing but the stretch lies below this ancestor-only member:
            // it leaves with it.
            prev = C.mark->prev;
            C.drop();
            cur = C.parent();
            continue;
        }
        NodeId next = index_next(m, last);
        Member P = needMember(m, prev, "Could not fetch prev: " + text(prev),
                              "Prev points to white object");
        P.mark->next = next;
        P.store();
        if (!isNull(next)) {
            Member N = needMember(m, next, "Next points to white object in unlink",
                                  "Next points to white object in unlink");
            N.mark->prev = prev;
            N.store();
        }
        for (NodeId a = cur; !isNull(a);) {
            Member A = needMember(m, a, "Did not find object " + text(a) + " in unlink",
                                  "Ancestor is white object");
            if (A.mark->last != last) break;
            A.mark->last = prev;
            A.store();
            a = A.parent();
        }
        return;
    }
    if (!isNull(prev)) damaged("prev is not nil on unlink");
}

void updateMark(uint32_t m, const MarkCallback& callback, NodeId newParent, NodeId oldParent,
                ObjectHandler& handler, std::optional<PropertyMarkIndex>& mark,
                const ValueVector& values) {
    const bool shouldMark = callback && callback(*handler.schema(), handler.subtype(), values);
    const bool isMarked = mark && mark->flag;
    const NodeId self = handler.nodeId();
    auto newMark = [&] {
        mark.emplace(m);
        mark->flag = true;
        mark->last = self;
    };
    if (newParent == oldParent) {
        if (isMarked == shouldMark) return;
        if (isMarked) {
            if (mark->last == self) {
                unlinkMark(m, oldParent, mark->prev, self);
                mark.reset();
            } else {
                mark->flag = false;
            }
        } else if (mark) {
            mark->flag = true;
        } else {
            newMark();
            NodeId old = linkMark(m, newParent, self, self);
            mark->prev = newParent;
            mark->next = old;
        }
        return;
    }
    if (mark) unlinkMark(m, oldParent, mark->prev, mark->last);
    if (!shouldMark) {
        if (!mark) return;
        if (mark->last == self) {
            mark.reset();
            return;
        }
        mark->flag = false;
    } else if (mark) {
        mark->flag = true;
    } else {
        newMark();
    }
    NodeId old = linkMark(m, newParent, self, mark->last);
    mark->prev = newParent;
    if (mark->last == self) mark->next = old;
}

void removeMarkOnDelete(NodeId parent, ObjectHandler& handler) {
    for (uint32_t m : {kActiveMarkProperty, kInheritsMarkProperty})
        if (std::optional<PropertyMarkIndex> mark = storedMark(handler, m))
            unlinkMark(m, parent, mark->prev, mark->last);
}

void markTraversal(tqlengine::TqlObjectHandlerList& result, uint32_t m, const tql::id_t& start) {
    NodeId s = mdb::toNodeId(start, true);
    if (isNull(s)) return;
    DbcacheIdResolver& resolver = idResolver();
    tqlengine::TqlObjectHandlerRef first = resolver.resolveNode(s);
    ObjectHandler* h = asObjectHandler(first.get());
    if (h == nullptr) return;
    std::optional<PropertyMarkIndex> mark = storedMark(*h, m);
    if (!mark) return;
    if (mark->flag) result.push_back(first);
    const NodeId last = mark->last;
    const std::string name = tql::propertyName(m);
    NodeId checkpoint = s;
    uint64_t steps = 0;
    uint64_t nextCheckpoint = 256;
    for (NodeId cur = mark->next; s != last;) {
        if (cur == checkpoint)
            damaged("Cycle detected in mark-index " + name + " object " + text(cur));
        if (++steps == nextCheckpoint) {
            checkpoint = cur;
            nextCheckpoint *= 2;
        }
        tqlengine::TqlObjectHandlerRef member = resolver.resolveNode(cur);
        ObjectHandler* o = asObjectHandler(member.get());
        if (o == nullptr)
            damaged("Did not find object " + text(cur) + " during mark-index traversal");
        std::optional<PropertyMarkIndex> value = storedMark(*o, m);
        if (!value) damaged("Attempt to fetch next-pointer of white object " + text(cur));
        if (value->flag) result.push_back(std::move(member));
        if (cur == last) break;
        cur = value->next;
    }
}

namespace {

constexpr node_type_t kAgentCheckNodeType = 11;
constexpr node_type_t kSnmpCheckNodeType = 14;
constexpr uint32_t kActiveProperty = 502;
// Rewrites per transaction while the build writes.
constexpr size_t kWritesPerTransaction = 512;

// The walk over the live tree: each member's value as its subtree leaves
// it (next still null), and the objects that carry a value but are no
// members.
class MarkBuild {
  public:
    explicit MarkBuild(uint32_t m) : m_(m) {}

    // The parent index read once, in its order: a lookup per object would
    // descend the index again for each of them, most of which have no
    // children.
    void readChildren() {
        for (mdb::FullIndexIterator it = mdb::beginFullIndex(kParentIndex); !it.atEnd(); ++it)
            children_.push_back({it.key(), it.value()});
        // The visit searches by parent; the index gives its keys in order,
        // so this sort leaves them as they are.
        if (!std::is_sorted(children_.begin(), children_.end(), byParent))
            std::stable_sort(children_.begin(), children_.end(), byParent);
    }

    // The last member of the subtree at ref (null: none); previous is what
    // the object's value carries as prev.
    NodeId visit(mdb::ObjectRef ref, NodeId previous) {
        NodeId id;
        node_type_t nodeType = 0;
        bool carries = false;
        bool marked = false;
        {
            const mdb::ObjectBuffer record = mdb::ObjectBuffer::load(ref);
            mdb::PropertyNodeId idEntry(kIdProperty);
            if (!loadOptional(idEntry, record)) {
                // Nothing can name an object without an id: it is passed
                // over, as the resolver passes it over.
                log_message("Attempt to load object with no ID", 0);
                return NodeId{};
            }
            id = idEntry.value;
            mdb::PropertyEnum<node_type_t> type(kNodeTypeProperty);
            type.load(record);
            nodeType = type.value;
            // Records of no class (deleted-object records among them) are
            // no part of the live tree, nor is anything below them.
            NodetypeSchema* schema = nodetypeSchema(nodeType);
            if (schema == nullptr) return NodeId{};
            carries = hasStoredEntry(record, m_);
            marked = isMarked(id, nodeType, *schema, record);
        }
        NodeId last = marked ? id : NodeId{};
        NodeId prev = id;
        auto [from, to] =
            std::equal_range(children_.begin(), children_.end(), Child{id, {}}, byParent);
        for (auto child = from; child != to; ++child) {
            const NodeId below = visit(child->ref, prev);
            if (!isNull(below)) prev = last = below;
        }
        if (!isNull(last)) {
            PropertyMarkIndex value(m_);
            value.prev = previous;
            value.last = last;
            value.flag = marked;
            at_[id] = members_.size();
            members_.push_back({id, ref, value});
        } else if (carries) {
            stale_.push_back({id, ref});
        }
        return last;
    }

    // Links the members in tree order, each next the member that names it
    // as prev, and writes every value once; values of objects that are no
    // members go.
    void write() {
        for (const Member& member : members_)
            if (!isNull(member.value.prev))
                members_[at_.at(member.value.prev)].value.next = member.id;
        size_t writes = 0;
        auto step = [&writes] {
            if (++writes % kWritesPerTransaction != 0) return;
            mdb::endTransaction(true);
            mdb::checkpointIfNeeded();
            mdb::beginTransaction();
        };
        mdb::beginTransaction();
        try {
            for (const Member& member : members_) {
                rewrite(member.id, member.ref, &member.value);
                step();
            }
            for (const Stale& stale : stale_) {
                rewrite(stale.id, stale.ref, nullptr);
                step();
            }
        } catch (...) {
            mdb::abortTransaction();
            throw;
        }
        mdb::endTransaction(true);
        mdb::checkpointIfNeeded();
    }

  private:
    struct Child {
        NodeId parent;
        mdb::ObjectRef ref;
    };
    static bool byParent(const Child& a, const Child& b) { return a.parent < b.parent; }
    struct Member {
        NodeId id;
        mdb::ObjectRef ref;
        PropertyMarkIndex value;
    };
    struct Stale {
        NodeId id;
        mdb::ObjectRef ref;
    };

    // Puts the whole value (none: removes the entry) into the record the
    // walk found at ref; what the record held before is not read. The
    // walk wrote nothing, and a rewrite moves no record but its own, so
    // ref is still the object's. Only an object whose handler is cached
    // goes through it, which keeps the cache and an abort in step; for the
    // others there is nothing to keep, and no handler is loaded.
    void rewrite(NodeId id, mdb::ObjectRef ref, const PropertyMarkIndex* value) const {
        if (ObjectHandler* cached = cacheFindById(id)) {
            const tqlengine::TqlObjectHandlerRef held =
                tqlengine::TqlObjectHandlerRef::acquire(cached);
            (value != nullptr ? PropUpdate::put(std::make_unique<PropertyMarkIndex>(*value))
                              : PropUpdate::remove(m_))
                .commit(*cached);
            return;
        }
        mdb::ObjectBuffer record = mdb::Object::beginUpdate(ref);
        if (value != nullptr)
            record.setProperty(*value, true);
        else
            record.removeProperty(m_, true);
        mdb::storeObject(record);
    }

    // The class's own verdict, as an update of the object would give it,
    // asked on the stored record: no handler is made for it.
    bool isMarked(NodeId id, node_type_t nodeType, NodetypeSchema& schema,
                  const mdb::ObjectBuffer& record) {
        if (m_ == kActiveMarkProperty &&
            (nodeType == kAgentCheckNodeType || nodeType == kSnmpCheckNodeType) &&
            valueEntry(record, kActiveProperty) == nullptr) {
            log_message("Object " + text(id) + " of type " + std::to_string(nodeType), 0);
            return false;
        }
        if (!hasMarkCallback(schema)) return false;
        InheritanceChain chain(record, recoveryOnlyLoading());
        const int32_t subtype = schema.storedSubtypeOf(chain);
        const size_t at = schema.findProperty(m_, subtype);
        if (at >= schema.properties().size()) return false;
        auto* marks = dynamic_cast<const PropertyMarkIndexSchema*>(schema.properties()[at].schema);
        if (marks == nullptr || !marks->markPredicate()) return false;
        ValueVector values;
        ObjectHandler::loadStoredValues(schema, subtype, values, chain);
        return marks->markPredicate()(schema, subtype, values);
    }

    // Whether any entry of the class for the mark has a callback; asked
    // once per class.
    bool hasMarkCallback(const NodetypeSchema& schema) {
        auto [known, fresh] = withCallback_.try_emplace(&schema, false);
        if (!fresh) return known->second;
        for (const PropertyEntry& e : schema.properties()) {
            if (e.number != m_) continue;
            auto* marks = dynamic_cast<const PropertyMarkIndexSchema*>(e.schema);
            if (marks != nullptr && marks->markPredicate()) known->second = true;
        }
        return known->second;
    }

    uint32_t m_;
    std::vector<Child> children_;
    std::vector<Member> members_;
    std::map<NodeId, size_t> at_;
    std::vector<Stale> stale_;
    std::map<const NodetypeSchema*, bool> withCallback_;
};

}  // namespace

void buildMarkIndex(uint32_t m) {
    if (m != kActiveMarkProperty && m != kInheritsMarkProperty)
        throw error::EFatal("Unknown mark index: " + tql::propertyName(m));
    MarkBuild build(m);
    build.readChildren();
    build.visit(mdb::uniqueLookup(kIdIndex, kRootId), NodeId{});
    build.write();
}

namespace {

// The record of an id through the id index, or none.
std::optional<mdb::ObjectBuffer> lookUp(NodeId id) {
    mdb::ObjectRef ref;
    try {
        ref = mdb::uniqueLookup(kIdIndex, id);
    } catch (const mdb::error_nomatch&) {
        return std::nullopt;
    }
    if (ref.isNull()) return std::nullopt;
    return mdb::ObjectBuffer::load(ref);
}

NodeId parentOf(const mdb::ObjectBuffer& record) {
    mdb::PropertyNodeId parent(kParentIdProperty);
    try {
        parent.load(record);
    } catch (const mdb::error_nullprop&) {
    }
    return parent.value;
}

// Whether the parentId chain of id reaches the root.
bool reachesRoot(NodeId id) {
    std::set<NodeId> seen;
    while (id != kRootId) {
        if (isNull(id) || !seen.insert(id).second) return false;
        std::optional<mdb::ObjectBuffer> record = lookUp(id);
        if (!record) return false;
        id = parentOf(*record);
    }
    return true;
}

// The head of the chain of prev pointers through a member the lists do
// not reach.
NodeId strayHead(const std::set<NodeId>& visited, NodeId id, uint32_t m) {
    std::set<NodeId> walked{id};
    for (;;) {
        std::optional<mdb::ObjectBuffer> record = lookUp(id);
        std::optional<PropertyMarkIndex> mark = record ? markOf(*record, m) : std::nullopt;
        if (!mark || isNull(mark->prev)) return id;
        NodeId prev = mark->prev;
        if (visited.count(prev) != 0 || !walked.insert(prev).second)
            throw error::EFatal("Object " + text(id) + " refers to already linked object " +
                                text(prev));
        std::optional<mdb::ObjectBuffer> before = lookUp(prev);
        if (!before)
            throw error::EFatal("Object " + text(id) + " refers to nonexistant object " +
                                text(prev));
        if (!markOf(*before, m))
            throw error::EFatal("Object " + text(id) + " refers to white object " + text(prev));
        id = prev;
    }
}

}  // namespace

void verifyMarkList(std::set<NodeId>& visited, NodeId head, uint32_t m) {
    const std::string name = tql::propertyName(m);
    std::vector<std::pair<NodeId, NodeId>> open;  // member, its last
    NodeId previous;
    auto popChecked = [&] {
        if (open.back().second != previous)
            throw error::EFatal("Object " + text(open.back().first) +
                                " does not have correct last pointer");
        open.pop_back();
    };
    for (NodeId cur = head; !isNull(cur);) {
        std::optional<mdb::ObjectBuffer> record = lookUp(cur);
        if (!record)
            throw error::EFatal("Object " + text(previous) + " refers to nonexistant object " +
                                text(cur));
        NodeId parent = parentOf(*record);
        std::optional<PropertyMarkIndex> mark = markOf(*record, m);
        if (!mark) {
            if (cur == head && isNull(previous)) return;
            throw error::EFatal("Object " + text(cur) + " does not have " + name + " even though " +
                                text(previous) + " points to it");
        }
        visited.insert(cur);
        if (mark->prev != previous)
            throw error::EFatal("Object " + text(cur) + " does not point back at " +
                                text(previous));
        if (!open.empty()) {
            while (!open.empty() && open.back().first != parent) popChecked();
            if (open.empty())
                throw error::EFatal("Object " + text(cur) + " has invalid next pointer");
        }
        open.emplace_back(cur, mark->last);
        previous = cur;
        cur = mark->next;
    }
    while (!open.empty()) popChecked();
}

void verifyMarkIndexes() {
    const uint32_t marks[2] = {kActiveMarkProperty, kInheritsMarkProperty};
    std::set<NodeId> visited[2];
    size_t fromRoot[2];
    for (int k = 0; k < 2; ++k) {
        verifyMarkList(visited[k], kRootId, marks[k]);
        fromRoot[k] = visited[k].size();
    }
    const bool queued = mdb::findNonUnique(kParentIndex, kDeletionQueue).onEntry();
    std::vector<mdb::ObjectRef> active;
    for (mdb::FullIndexIterator it = mdb::beginFullIndex(kActiveParentIndex); !it.atEnd(); ++it)
        active.push_back(it.value());
    for (mdb::ObjectRef ref : active) {
        mdb::ObjectBuffer record = mdb::ObjectBuffer::load(ref);
        mdb::PropertyNodeId id(kIdProperty);
        id.load(record);
        for (int k = 0; k < 2; ++k) {
            if (!markOf(record, marks[k]) || visited[k].count(id.value) != 0) continue;
            // Below the deletion queue a stray chain may lie in a detached
            // subtree that the cascading delete has not reached yet.
            if (queued && !reachesRoot(id.value)) continue;
            verifyMarkList(visited[k], strayHead(visited[k], id.value, marks[k]), marks[k]);
        }
    }
    log_message("kelvun-dbms: activeMark " + std::to_string(fromRoot[0]) + "+" +
                    std::to_string(visited[0].size() - fromRoot[0]) + ", inheritsMark " +
                    std::to_string(fromRoot[1]) + "+" +
                    std::to_string(visited[1].size() - fromRoot[1]),
                0);
}

}  // namespace dbcache
