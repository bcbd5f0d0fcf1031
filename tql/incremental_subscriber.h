// A local copy of a subscribed selection, kept equal to the latest select
// result. The owner sends one TQL select with subscription and registers the
// subscriber under the request's serial; the database then answers with the
// full result and afterwards with patches (a chain from the root down to a
// changed object, carrying that object's new subtree) and deletions. Each is
// applied in place, touching only the chain and the changed subtree, and the
// subclass hears through its hooks of every object made, changed or removed.
//
// Sibling order is not the database's: when a child leaves its parent (a
// deletion or a move), the last sibling takes its place, so that removal is
// constant time; every object's index stays its node's place in the parent
// node's children.
//
// Ownership: each Object owns its node. A node's children vector lists the
// child objects' nodes, which those child objects own; an Object never frees
// its node's children. Single-threaded: the program's event loop only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>

#include "common/identifiers.h"
#include "common/select_tree.h"
#include "queues/event.h"
#include "queues/tql_payloads.h"

namespace tql {

class IncrementalSubscriber {
  public:
    class Object {
      public:
        Object(Object* parent_, std::unique_ptr<select_result_t> node_);
        Object(const Object&) = delete;
        Object& operator=(const Object&) = delete;
        // Frees the node only, never the nodes of the children.
        virtual ~Object();

        // A new child record for node; its parent must be this object and its
        // node the given node.
        virtual std::unique_ptr<Object> createChild(std::unique_ptr<select_result_t> node);
        // This object's node was replaced: direct when the object itself was
        // the target of the full result or of a patch.
        virtual void onUpdate(bool /*direct*/) {}
        // After a child was made and filed; byPatch only for the object a
        // patch inserts.
        virtual void childAdded(Object* /*child*/, bool /*byPatch*/) {}
        // Before a child is released; byPatch for a child deleted or moved
        // away by a patch.
        virtual void childRemoved(Object* /*child*/, bool /*byPatch*/) {}

        Object* parent;
        // This node's place in the parent node's children; -1 when not placed.
        int64_t index = -1;
        std::unique_ptr<select_result_t> node;
        std::map<id_t, Object*> children;
    };

    IncrementalSubscriber();
    IncrementalSubscriber(const IncrementalSubscriber&) = delete;
    IncrementalSubscriber& operator=(const IncrementalSubscriber&) = delete;
    // Frees the tree without calling hooks and leaves the process-wide map,
    // so that no serial is left pointing at a destroyed subscriber and no
    // object outlives it.
    virtual ~IncrementalSubscriber();

    // Releases the tree and registers for the replies to the request of
    // that serial; 0 unregisters.
    void setInResponse(int32_t serial);
    int32_t inResponse() const { return inresponse_; }

    // Hands a reply event to the subscriber registered under its inresponse
    // value; false when there is none.
    static bool dispatch(queues::event& ev);
    // Applies one reply event; false for a type other than the select
    // result, patch and delete patch. A result or patch in which one node
    // has two children of the same id raises error::MessageException
    // "Duplicate child id <id>" and leaves the subscriber as it was. An
    // exception from createChild passes through after the part of the new
    // subtree built so far was freed and unfiled.
    bool handleEvent(queues::event& ev);

    // The object filed under that key, or null; by hash, since a copy of
    // every check of a server is looked up once per result.
    Object* find(const id_t& id) const;
    Object* root() const { return root_; }
    const std::map<id_t, Object*>& objects() const { return objects_; }

    // The key an object is filed under: its id, or 0, 0, class_ when empty.
    static id_t objectKey(const select_result_t& node);

  protected:
    // The root's record; the base makes a plain Object with no parent.
    virtual std::unique_ptr<Object> createChild(std::unique_ptr<select_result_t> node);
    virtual void onSelect(dbms::Return_Tql_Select_Data& /*payload*/) {}
    virtual void onPatch(dbms::Return_Tql_Select_Patch_Data& /*payload*/) {}
    virtual void onDeletePatch(dbms::Return_Tql_Select_Delete_Patch_Data& /*payload*/) {}
    virtual void afterSelect() {}
    virtual void afterPatch() {}
    virtual void afterDeletePatch() {}

  private:
    void fullResult(std::unique_ptr<select_result_t> node);
    void replace(Object* object, std::unique_ptr<select_result_t> node);
    void release(Object* object);
    void patch(const id_t& id, std::unique_ptr<select_result_t> tree);
    void insert(std::unique_ptr<select_result_t> tree, const id_t& id);
    void remove(const id_t& id);
    Object* build(Object* parent, std::unique_ptr<select_result_t> node);
    // Takes object's node out of its parent node's children, the last
    // sibling filling the gap.
    void unplace(Object* object, const char* range_text, const char* index_text,
                 const char* sibling_text);
    static void freeTree(Object* object);
    // Takes a subtree out of the map of objects.
    void forget(Object* object);
    // Files and unfiles an object under its key, in the ordered map and in
    // the index by hash alike.
    void file(const id_t& key, Object* object);
    void unfile(Object* object);

    std::map<id_t, Object*> objects_;
    std::unordered_map<id_t, Object*, IdHash> byHash_;
    Object* root_ = nullptr;
    int32_t inresponse_ = 0;
};

}  // namespace tql
