// The inheritance chain: the loaded records of an object (level 0) and of
// its inheritance ancestors, level k+1 being the object that level k's
// `inherits` (59) names. Property schemas read inherited values from it.
// Levels load on demand, in order, through the id index, and stay until the
// chain goes; a level is never loaded twice, and a chain that would meet an
// object it holds already ends there, so a cycle in stored data never loops.
//
// The chain also translates references when a value is inherited from a
// template inside a node class to an object below a node: a reference to
// another object of the same node class becomes its counterpart below the
// node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/database/mdb/object.h"
#include "server/database/mdb/object_ref.h"
#include "server/database/mdb/property.h"
#include "server/database/tqlengine/object_handler.h"

namespace dbcache {

// Handlers from the nearest enclosing Node (4) or NodeClassNodeConfig (68)
// down to an object, one reference each.
using HandlerChain = std::vector<tqlengine::TqlObjectHandlerRef>;

class InheritanceChain {
  public:
    // Loads level 0 from ref. For the null reference (an object that is not
    // stored) level 0 is a buffer without a record: its `inherits` reads as
    // null, and only an override gives it a parent.
    explicit InheritanceChain(mdb::ObjectRef ref, bool recoveryOnly = false);
    // Level 0 is a record loaded elsewhere, which must outlive the chain.
    explicit InheritanceChain(const mdb::ObjectBuffer& record, bool recoveryOnly = false);
    InheritanceChain(const InheritanceChain&) = delete;
    InheritanceChain& operator=(const InheritanceChain&) = delete;

    // The record of level a, loading the levels up to it; an unreachable
    // parent raises EInheritance.
    const mdb::ObjectBuffer& level(size_t a);
    // Makes id level 1 in place of what level 0's `inherits` names: every
    // level above 0 goes, and level 1 is loaded at once unless id is null
    // (then there is no parent).
    void setInheritsOverride(mdb::NodeId id);

    // Whether the object has an inheritance parent: the override's id when
    // one is set, else level 0's `inherits` (59), is not the null node id.
    // A level 0 without a record has none. Asked once, then kept.
    bool hasInheritanceParent();

    // Level 0's reference; null for an object that is not stored.
    mdb::ObjectRef ref() const { return ref_; }
    bool stored() const { return !ref_.isNull(); }
    size_t loadedLevels() const { return 1 + upper_.size(); }
    bool recoveryOnly() const { return recoveryOnly_; }

    // The chain to the node or node class of a handler, node first; a
    // missing handler on the way raises ENotInNodeOrNodeClass.
    static HandlerChain chainToNode(tqlengine::TqlObjectHandler* handler);
    // Appends the children of container that correspond to the template.
    static void findCorresponding(tqlengine::TqlObjectHandlerList& result,
                                  tqlengine::TqlObjectHandler& container,
                                  tqlengine::TqlObjectHandler& templateHandler);
    // Appends the ids a reference y translates to, given the chains to the
    // node of the inheriting object and of its template. A reference
    // outside node classes translates to itself; one into another node
    // class is errors::tql code 10.
    static void translateReference(std::vector<mdb::NodeId>& result, mdb::NodeId y,
                                   const HandlerChain& inheriting,
                                   const HandlerChain& templateChain);
    // An inherited reference of the object of this chain (handler h), whose
    // template is level 1, becomes its single counterpart.
    void translateNodeIdProperty(mdb::PropertyNodeId& value, tqlengine::TqlObjectHandler& h);
    // The same for a set, which takes every counterpart of every member.
    void translateNodeIdSetProperty(mdb::PropertyList<mdb::PropertyNodeId>& value,
                                    tqlengine::TqlObjectHandler& h);

  private:
    void loadNext();
    // The chains of an inheriting handler and of its template (level 1),
    // after the trace of what is translated; false when either lies
    // outside nodes and node classes.
    bool translationChains(tqlengine::TqlObjectHandler& h, const std::string& what,
                           HandlerChain& inheriting, HandlerChain& templates);
    [[noreturn]] void noParent(const std::string& text);

    mdb::ObjectRef ref_;
    bool recoveryOnly_;
    bool overrideSet_ = false;
    mdb::NodeId override_;
    std::optional<bool> hasParent_;
    // Level 0 (the chain's own copy, or a record loaded elsewhere) with the
    // id it holds (null for none), then the levels above it, each loaded by
    // the chain; their buffers stay where they are while the chain grows.
    struct Level {
        std::unique_ptr<mdb::ObjectBuffer> record;
        mdb::NodeId id;
    };
    mdb::ObjectBuffer own_;
    const mdb::ObjectBuffer* level0_ = nullptr;
    mdb::NodeId id0_;
    std::vector<Level> upper_;
};

// The class an object inside a node class maps to below a node: 69 -> 22,
// 70 -> 1, 71 -> 57, every other class to itself.
uint32_t correspondingClass(uint32_t tqlClass);

}  // namespace dbcache
