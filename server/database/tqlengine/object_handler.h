// The object handler: the one face through which the query engine reaches
// an object of the database, stored or computed. A handler is reference
// counted; whoever receives one from a resolver, a parent or children
// query, subHandler or acquireAncestor holds one reference and gives it
// back with tqlRelease (TqlObjectHandlerRef does so by itself). What the
// last release does is the handler class's choice (releaseHook): computed
// handlers delete themselves, the object cache keeps its own.
//
// The virtual operations stand in a fixed order; derived classes keep it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "common/identifiers.h"
#include "common/property.h"
#include "common/select_tree.h"

namespace tqlengine {

class TqlIdResolver;
class TqlObjectHandler;
struct LeadEntry;
struct LeadNode;
struct ResultNode;

// Class numbers: 0 to 94 name the classes of the class-name table; 13 (".")
// is never an object's class and means "any class" in a pattern step;
// template handlers carry 95.
inline constexpr uint32_t kClassCount = 95;
inline constexpr uint32_t kAnyClass = 13;
inline constexpr uint32_t kTemplateClass = 95;

// Bits of tqlFlags.
inline constexpr uint32_t kComputedObject = 1;
inline constexpr uint32_t kTemplateObject = 2;

// The key under which a handler stands among its parent's children in a
// result, and the order of those children: kind first; kind 0 by the first
// word; kind 1 by the first word, then the second (signed); kind 2 by the
// identifier.
struct TqlInternalId {
    int32_t kind = 2;
    uint32_t first = 0;
    int32_t second = 0;
    tql::id_t id;

    // A computed object of which one stands under a parent per class.
    static TqlInternalId computed(uint32_t classNumber) { return {0, classNumber, 0, {}}; }
    // The index-th object of its class: template entries, numbered layouts.
    static TqlInternalId indexed(uint32_t classNumber, int32_t index) {
        return {1, classNumber, index, {}};
    }
    // A stored object.
    static TqlInternalId stored(const tql::id_t& id) { return {2, 0, 0, id}; }

    friend bool operator<(const TqlInternalId& a, const TqlInternalId& b);
    friend bool operator==(const TqlInternalId& a, const TqlInternalId& b) {
        return !(a < b) && !(b < a);
    }
};

// Holds one reference to a handler and gives it back when it goes. A copy
// takes a reference of its own.
class TqlObjectHandlerRef {
  public:
    TqlObjectHandlerRef() = default;
    TqlObjectHandlerRef(std::nullptr_t) {}  // NOLINT: "no handler" reads naturally as nullptr
    // Takes over a reference the caller holds already.
    explicit TqlObjectHandlerRef(TqlObjectHandler* handler) : handler_(handler) {}
    // Takes a new reference to the handler (none for null).
    static TqlObjectHandlerRef acquire(TqlObjectHandler* handler);

    TqlObjectHandlerRef(const TqlObjectHandlerRef& other);
    TqlObjectHandlerRef(TqlObjectHandlerRef&& other) noexcept : handler_(other.handler_) {
        other.handler_ = nullptr;
    }
    TqlObjectHandlerRef& operator=(TqlObjectHandlerRef other) noexcept {
        std::swap(handler_, other.handler_);
        return *this;
    }
    ~TqlObjectHandlerRef() { reset(); }

    TqlObjectHandler* get() const { return handler_; }
    TqlObjectHandler* operator->() const { return handler_; }
    TqlObjectHandler& operator*() const { return *handler_; }
    explicit operator bool() const { return handler_ != nullptr; }

    // Gives the reference back now.
    void reset();
    // Hands the reference over to the caller, who gives it back.
    [[nodiscard]] TqlObjectHandler* release() {
        TqlObjectHandler* h = handler_;
        handler_ = nullptr;
        return h;
    }

  private:
    TqlObjectHandler* handler_ = nullptr;
};

// Children handed out by tqlChildrenHandlres: one reference per entry.
using TqlObjectHandlerList = std::vector<TqlObjectHandlerRef>;

// A changed object's chain of ancestors, from the top of the tree down to
// the object, one reference each; a position names the objects below the
// handler being asked.
using AncestorPath = std::vector<TqlObjectHandlerRef>;
using PathPosition = AncestorPath::const_iterator;

// What propagateToChildren collects on its way down: the objects and
// properties whose values no longer pass their checks.
struct InheritanceContext {
    std::set<std::pair<tql::id_t, uint32_t>> failures;
};

class TqlObjectHandler {
  public:
    // A new handler holds its creator's reference (count 1), unwatched.
    explicit TqlObjectHandler(uint32_t classNumber) : class_(classNumber) {}
    TqlObjectHandler(const TqlObjectHandler&) = delete;
    TqlObjectHandler& operator=(const TqlObjectHandler&) = delete;

    virtual ~TqlObjectHandler();
    // The object's identifier; computed objects answer the empty one.
    virtual tql::id_t id() const = 0;
    virtual tql::version_t tqlVersion() const = 0;
    // kComputedObject, kTemplateObject or 0.
    virtual uint32_t tqlFlags() const;
    // Base: kind 2 with id().
    virtual TqlInternalId tqlInternalId() const;
    // Appends one referenced handler per child whose class the step can
    // reach; out is empty on entry. Base: none.
    virtual void tqlChildrenHandlres(TqlObjectHandlerList& out, const tql::select_node_t& step);
    // The sub-object named by a further identifier component. Base: none.
    virtual TqlObjectHandlerRef subHandler(uint32_t component, uint32_t word);
    // Null for an object without parent.
    virtual TqlObjectHandlerRef tqlParentHandler() = 0;
    virtual tql::origin_t tqlOrigin() = 0;
    // Inserts the properties the step wants into map.
    virtual void tqlEncode(const tql::select_node_t& step, tql::property_map& map) = 0;
    // Creates a child; the result code, 0 on success.
    virtual int32_t tqlCreate(const tql::id_t& newId, uint32_t classNumber,
                              const tql::version_t& version, const tql::property_vector& values,
                              int32_t flags) = 0;
    virtual int32_t tqlUpdate(const tql::version_t& expected, const tql::version_t& version,
                              const tql::property_vector& updates, int32_t flags) = 0;
    virtual void tqlDelete(const tql::version_t& expected, const tql::version_t& version,
                           int32_t flags) = 0;
    // Base: every child (a step of any class) propagates with the same
    // context.
    virtual void propagateToChildren(InheritanceContext& context);
    // Called when an update watch of the object ends; nothing.
    virtual void afterUpdate();
    // The series handle of a time-series property. Base: errors::tql code 7
    // "Request of tsdb property from " + class name.
    virtual uint32_t tsdbProperty(uint32_t propertyId);
    virtual uint32_t tsdbGetDataType(uint32_t propertyId);
    // The resolver that can list obvious matches below this object. Base:
    // none.
    virtual TqlIdResolver* obviousMatchResolver();
    // The count rose from 0 to 1.
    virtual void tqlAddRef() = 0;
    // The count fell to 0.
    virtual void releaseHook() = 0;
    // The handler's own verdict on a condition. Base: false, the engine
    // evaluates it.
    virtual bool evaluateCondition(int32_t& result, const tql::condition_t& condition);

    // Takes one reference (calling tqlAddRef when the count was 0).
    void takeReference();
    // Gives one back (calling releaseHook when it reaches 0); at 0 already
    // the process ends with an assertion.
    void tqlRelease();
    // The nearest of this handler and its ancestors of the class, with one
    // reference for the caller; null when there is none, every count as it
    // was.
    TqlObjectHandlerRef acquireAncestor(uint32_t classNumber);

    // Evaluation of a pattern from this object (select.cpp, lead_tree.cpp,
    // patch_select.cpp, update_watcher.cpp).

    // The whole pattern from this object: the obvious matches of the
    // object's resolver first, the ordinary walk for the rest. The pattern
    // is only read.
    std::unique_ptr<ResultNode> selectFromRoot(const tql::select_node_t& pattern);
    // The part of a lead entry's path from this object: node is this
    // object's lead node, position indexes the entry's path.
    std::unique_ptr<ResultNode> selectAlongLeadTree(const LeadEntry& entry, const LeadNode& node,
                                                    size_t position);
    // Whether step, applied here, can lead along the descending path
    // position .. end to its last object.
    bool pathMatches(const tql::select_node_t& step, PathPosition position, PathPosition end);
    // What step selects along the path position .. end and, at its last
    // object, below it; every node on the path carries tag -1.
    std::unique_ptr<ResultNode> selectAlongPath(const tql::select_node_t& step,
                                                PathPosition position, PathPosition end);

    uint32_t classNumber() const { return class_; }
    uint32_t refCount() const { return refCount_; }
    bool watched() const { return watched_; }
    void setWatched(bool watched) { watched_ = watched; }

  protected:
    // For a derived constructor that learns its class only after the base
    // is built; the class never changes afterwards.
    void setClassNumber(uint32_t classNumber) { class_ = classNumber; }

  private:
    bool watched_ = false;
    uint32_t refCount_ = 1;
    uint32_t class_;
};

// What the handler's tqlEncode gives for the properties of ids: one value
// per id the object has, none for the others. The step asks for the
// handler's own class and no marks.
tql::property_map encodeProperties(TqlObjectHandler& handler, std::set<uint32_t> ids);

// The children of the class below the handler, in the order its
// tqlChildrenHandlres gives them; children of other classes that a handler
// hands out beside them are left out.
TqlObjectHandlerList childrenOfClass(TqlObjectHandler& handler, uint32_t classNumber);

}  // namespace tqlengine
