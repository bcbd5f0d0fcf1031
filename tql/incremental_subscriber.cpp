#include "tql/incremental_subscriber.h"

#include <set>
#include <utility>

#include "common/errors.h"
#include "common/logging.h"
#include "queues/messages.h"
#include "queues/queue_names.h"
#include "queues/tqlutil.h"

namespace tql {

namespace {

// The debug-log bit of the subscriber's optional lines.
constexpr uint32_t DEBUG_SUBSCRIBER = 2;

std::map<int32_t, IncrementalSubscriber*>& inresponseMap() {
    static std::map<int32_t, IncrementalSubscriber*> map;
    return map;
}

// The vector lists nodes that their objects own: empty it without freeing
// them.
void letGoOfChildren(select_result_t& node) {
    for (auto& child : node.children) child.release();
    node.children.clear();
}

// The node of a child object as its parent node lists it (not owned).
deep_ptr<select_result_t> listed(select_result_t* node) { return deep_ptr<select_result_t>(node); }

void check(bool ok, const char* text) {
    if (!ok) error::assertFail(text);
}

// Children are filed by id: a second child of the same id would leave the
// first one's node listed after its object is gone. Results come from
// another program, so such a tree is refused before any of it is applied.
void refuseDuplicateChildIds(const select_result_t& node) {
    std::set<id_t> seen;
    for (const auto& child : node.children) {
        if (!child) continue;
        if (!seen.insert(child->id).second)
            throw error::MessageException("Duplicate child id " + id_t::toString(child->id));
        refuseDuplicateChildIds(*child);
    }
}

const id_t& idOf(const IncrementalSubscriber::Object* object) {
    static const id_t empty;
    return object == nullptr ? empty : object->node->id;
}

}  // namespace

IncrementalSubscriber::Object::Object(Object* parent_, std::unique_ptr<select_result_t> node_)
    : parent(parent_), node(std::move(node_)) {}

IncrementalSubscriber::Object::~Object() {
    if (node) letGoOfChildren(*node);
}

std::unique_ptr<IncrementalSubscriber::Object> IncrementalSubscriber::Object::createChild(
    std::unique_ptr<select_result_t> node_) {
    return std::make_unique<Object>(this, std::move(node_));
}

IncrementalSubscriber::IncrementalSubscriber() = default;

// Unregisters and frees the tree, where a destroyed subscriber would
// otherwise leave its serial pointing at freed memory and its objects
// leaked (the owner's setInResponse(0) before the end is no longer needed).
IncrementalSubscriber::~IncrementalSubscriber() {
    if (inresponse_ != 0) {
        auto it = inresponseMap().find(inresponse_);
        if (it != inresponseMap().end() && it->second == this) inresponseMap().erase(it);
    }
    if (root_ != nullptr) freeTree(root_);
}

// The children map is emptied first, as release() does, so that a child's
// destructor never walks siblings that are already gone.
void IncrementalSubscriber::freeTree(Object* object) {
    std::map<id_t, Object*> children = std::move(object->children);
    object->children.clear();
    for (auto& [id, child] : children) freeTree(child);
    delete object;
}

std::unique_ptr<IncrementalSubscriber::Object> IncrementalSubscriber::createChild(
    std::unique_ptr<select_result_t> node) {
    return std::make_unique<Object>(nullptr, std::move(node));
}

id_t IncrementalSubscriber::objectKey(const select_result_t& node) {
    if (!node.id.empty()) return node.id;
    return id_t{0, 0, node.class_};
}

IncrementalSubscriber::Object* IncrementalSubscriber::find(const id_t& id) const {
    auto it = byHash_.find(id);
    return it == byHash_.end() ? nullptr : it->second;
}

// Only the first object under a key is filed, as emplace into the ordered
// map keeps the first; the index follows the map.
void IncrementalSubscriber::file(const id_t& key, Object* object) {
    if (objects_.emplace(key, object).second) byHash_.emplace(key, object);
}

void IncrementalSubscriber::unfile(Object* object) {
    auto it = objects_.find(objectKey(*object->node));
    if (it != objects_.end() && it->second == object) {
        byHash_.erase(it->first);
        objects_.erase(it);
    }
}

void IncrementalSubscriber::setInResponse(int32_t serial) {
    if (root_ != nullptr) {
        Object* old = root_;
        root_ = nullptr;
        release(old);
    }
    auto& map = inresponseMap();
    if (inresponse_ != 0) map.erase(inresponse_);
    inresponse_ = serial;
    if (serial != 0) {
        check(map.emplace(serial, this).second, "IncrementalSubscriber reusing inresponse");
    }
}

bool IncrementalSubscriber::dispatch(queues::event& ev) {
    auto& map = inresponseMap();
    auto it = map.find(ev.inresponse);
    if (it == map.end()) return false;
    return it->second->handleEvent(ev);
}

bool IncrementalSubscriber::handleEvent(queues::event& ev) {
    switch (ev.type) {
        case queues::RETURN_TQL_SELECT: {
            auto& payload = static_cast<queues::event_of<queues::RETURN_TQL_SELECT>&>(ev).payload;
            onSelect(payload);
            check(payload.res.size() <= 1, "More than one result");
            if (!payload.res.empty() && payload.res.front()) {
                fullResult(payload.res.front().take());
                payload.res.clear();
            } else if (root_ != nullptr) {
                Object* old = root_;
                root_ = nullptr;
                release(old);
            }
            afterSelect();
            return true;
        }
        case queues::RETURN_TQL_SELECT_PATCH: {
            auto& payload =
                static_cast<queues::event_of<queues::RETURN_TQL_SELECT_PATCH>&>(ev).payload;
            onPatch(payload);
            if (payload.patch) patch(payload.id, payload.patch.take());
            afterPatch();
            return true;
        }
        case queues::RETURN_TQL_SELECT_DELETE_PATCH: {
            auto& payload =
                static_cast<queues::event_of<queues::RETURN_TQL_SELECT_DELETE_PATCH>&>(ev).payload;
            onDeletePatch(payload);
            remove(payload.id);
            afterDeletePatch();
            return true;
        }
        default:
            if (logEnabled(DEBUG_SUBSCRIBER)) {
                log_message("IncrementalSubscriber alien event: " + queues::eventTypeName(ev.type) +
                                " with inresponse " + std::to_string(ev.inresponse),
                            DEBUG_SUBSCRIBER);
            }
            return false;
    }
}

void IncrementalSubscriber::fullResult(std::unique_ptr<select_result_t> node) {
    refuseDuplicateChildIds(*node);
    if (root_ != nullptr) {
        replace(root_, std::move(node));
        root_->onUpdate(true);
    } else {
        root_ = build(nullptr, std::move(node));
    }
}

void IncrementalSubscriber::replace(Object* object, std::unique_ptr<select_result_t> node) {
    std::map<id_t, Object*> vanished = object->children;
    letGoOfChildren(*object->node);
    object->node = std::move(node);
    select_result_t& fresh = *object->node;
    for (std::size_t i = 0; i < fresh.children.size(); ++i) {
        select_result_t* child_node = fresh.children[i].get();
        if (child_node == nullptr) continue;
        // From here on the vector only lists the node; its object owns it.
        std::unique_ptr<select_result_t> owned(fresh.children[i].release());
        fresh.children[i] = listed(child_node);
        auto it = object->children.find(child_node->id);
        if (it == object->children.end()) {
            Object* child = build(object, std::move(owned));
            child->index = static_cast<int64_t>(i);
            object->children.emplace(child_node->id, child);
            object->childAdded(child, false);
        } else {
            Object* child = it->second;
            child->index = static_cast<int64_t>(i);
            replace(child, std::move(owned));
            child->onUpdate(false);
            vanished.erase(child_node->id);
        }
    }
    for (auto& [id, child] : vanished) {
        object->childRemoved(child, false);
        object->children.erase(id);
        release(child);
    }
}

void IncrementalSubscriber::release(Object* object) {
    letGoOfChildren(*object->node);
    std::map<id_t, Object*> children = std::move(object->children);
    object->children.clear();
    for (auto& [id, child] : children) {
        object->childRemoved(child, false);
        release(child);
    }
    unfile(object);
    delete object;
}

IncrementalSubscriber::Object* IncrementalSubscriber::build(Object* parent,
                                                            std::unique_ptr<select_result_t> node) {
    select_result_t* given = node.get();
    std::unique_ptr<Object> made =
        parent != nullptr ? parent->createChild(std::move(node)) : createChild(std::move(node));
    check(made && made->parent == parent, "Parent is wrong after createChild");
    check(made->node.get() == given, "Object pointer is wrong createChild");
    Object* object = made.release();
    file(objectKey(*given), object);
    for (std::size_t i = 0; i < given->children.size(); ++i) {
        select_result_t* child_node = given->children[i].get();
        if (child_node == nullptr) continue;
        std::unique_ptr<select_result_t> owned(given->children[i].release());
        given->children[i] = listed(child_node);
        Object* child = nullptr;
        try {
            child = build(object, std::move(owned));
        } catch (...) {
            // A child the subclass refused: nothing of this subtree is filed
            // anywhere yet but in the map, so it goes without hooks.
            forget(object);
            freeTree(object);
            throw;
        }
        child->index = static_cast<int64_t>(i);
        object->children.emplace(child_node->id, child);
        object->childAdded(child, false);
    }
    return object;
}

void IncrementalSubscriber::forget(Object* object) {
    for (auto& [id, child] : object->children) forget(child);
    unfile(object);
}

void IncrementalSubscriber::unplace(Object* object, const char* range_text, const char* index_text,
                                    const char* sibling_text) {
    Object* parent = object->parent;
    auto& list = parent->node->children;
    check(object->index >= 0 && static_cast<std::size_t>(object->index) < list.size(), range_text);
    auto& slot = list[static_cast<std::size_t>(object->index)];
    check(slot.get() == object->node.get(), index_text);
    slot.release();
    if (&slot != &list.back()) {
        select_result_t* last = list.back().release();
        slot = listed(last);
        auto sibling = parent->children.find(last->id);
        check(sibling != parent->children.end(), sibling_text);
        sibling->second->index = object->index;
    }
    list.pop_back();
    object->index = -1;
}

void IncrementalSubscriber::patch(const id_t& id, std::unique_ptr<select_result_t> tree) {
    refuseDuplicateChildIds(*tree);
    auto found = objects_.find(id);
    if (found != objects_.end()) {
        Object* object = found->second;
        select_result_t* above = nullptr;
        select_result_t* match = tree.get();
        while (match->id != id) {
            check(match->children.size() == 1 && match->children.front(),
                  "Wrong number of children in patch");
            above = match;
            match = match->children.front().get();
        }
        if (idOf(object->parent) == (above == nullptr ? id_t{} : above->id)) {
            std::unique_ptr<select_result_t> level =
                above == nullptr ? std::move(tree) : above->children.front().take();
            tree.reset();
            if (object->parent != nullptr) {
                ++tqlutil::counters().replace;
                auto& list = object->parent->node->children;
                check(object->index >= 0 && static_cast<std::size_t>(object->index) < list.size(),
                      "Index out of range when replacing");
                auto& slot = list[static_cast<std::size_t>(object->index)];
                check(slot.get() == object->node.get(), "Wrong index when replacing");
                slot.release();
                slot = listed(level.get());
            }
            replace(object, std::move(level));
            object->onUpdate(true);
            return;
        }
        check(object->parent != nullptr && above != nullptr, "Relocation of the root object");
        ++tqlutil::counters().relocate;
        Object* parent = object->parent;
        unplace(object, "Index out of range when relocating", "Wrong index when relocating",
                "Did not find replacement sibling");
        parent->childRemoved(object, true);
        parent->children.erase(object->node->id);
        release(object);
    }
    insert(std::move(tree), id);
}

void IncrementalSubscriber::insert(std::unique_ptr<select_result_t> tree, const id_t& id) {
    if (root_ == nullptr) {
        root_ = build(nullptr, std::move(tree));
        return;
    }
    Object* q = root_;
    select_result_t* level = tree.get();
    for (;;) {
        check(level->id == q->node->id, "Patch does not match");
        check(level->id != id, "Algorithm error");
        check(level->children.size() == 1 && level->children.front(),
              "Wrong number of children in patch");
        select_result_t* c = level->children.front().get();
        auto it = q->children.find(c->id);
        if (it != q->children.end()) {
            q = it->second;
            level = c;
            continue;
        }
        std::unique_ptr<select_result_t> owned = level->children.front().take();
        tree.reset();
        Object* child = build(q, std::move(owned));
        child->index = static_cast<int64_t>(q->node->children.size());
        q->node->children.push_back(listed(c));
        q->children.emplace(c->id, child);
        q->childAdded(child, true);
        return;
    }
}

void IncrementalSubscriber::remove(const id_t& id) {
    auto found = objects_.find(id);
    if (found == objects_.end()) {
        if (logEnabled(DEBUG_SUBSCRIBER)) {
            log_message("patchDelete got unknown id " + id_t::toString(id), DEBUG_SUBSCRIBER);
        }
        return;
    }
    Object* object = found->second;
    if (Object* parent = object->parent) {
        check(parent->children.count(object->node->id) == 1,
              "Object not in parents list of children");
        ++tqlutil::counters().delete_;
        unplace(object, "Index out of range when deleting", "Wrong index when deleting",
                "Did not find replacement sibling when deleting");
        parent->childRemoved(object, true);
        parent->children.erase(object->node->id);
    }
    if (object == root_) root_ = nullptr;
    release(object);
}

}  // namespace tql
