/*
 * Gives handlers their common ground: the order of result keys, the counted references, the
 * defaults of the optional operations and two helpers that query a handler through a step built on
 * the spot. A reference object calls takeReference and tqlRelease on its handler, which pass on to
 * the virtual tqlAddRef and releaseHook only when the count leaves or reaches 0. The search for an
 * ancestor goes through ParentWalk, so it also ends where parents form a cycle.
 */
#include "server/database/tqlengine/object_handler.h"

#include <utility>

#include "common/errors.h"
#include "server/database/tqlengine/parent_walk.h"

namespace tqlengine {

// Equality is derived from this order, so words that a kind does not compare cannot tell two keys
// apart. For example, computed(16) stands before computed(18), and both stand before indexed(12,
// 0), because kind 0 precedes kind 1.
bool operator<(const TqlInternalId& a, const TqlInternalId& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    switch (a.kind) {
        case 0:
            return a.first < b.first;
        case 1:
            if (a.first != b.first) return a.first < b.first;
            return a.second < b.second;
        case 2:
            return a.id < b.id;
        default:
            if (a.first != b.first) return a.first < b.first;
            if (a.second != b.second) return a.second < b.second;
            return a.id < b.id;
    }
}

TqlObjectHandlerRef TqlObjectHandlerRef::acquire(TqlObjectHandler* handler) {
    if (handler != nullptr) handler->takeReference();
    return TqlObjectHandlerRef(handler);
}

TqlObjectHandlerRef::TqlObjectHandlerRef(const TqlObjectHandlerRef& other)
    : handler_(other.handler_) {
    if (handler_ != nullptr) handler_->takeReference();
}

void TqlObjectHandlerRef::reset() {
    // The member is cleared before the release, because the release can run a hook that deletes
    // the handler.
    TqlObjectHandler* h = handler_;
    handler_ = nullptr;
    if (h != nullptr) h->tqlRelease();
}

TqlObjectHandler::~TqlObjectHandler() = default;

uint32_t TqlObjectHandler::tqlFlags() const { return 0; }

TqlInternalId TqlObjectHandler::tqlInternalId() const { return TqlInternalId::stored(id()); }

void TqlObjectHandler::tqlChildrenHandlres(TqlObjectHandlerList&, const tql::select_node_t&) {}

TqlObjectHandlerRef TqlObjectHandler::subHandler(uint32_t, uint32_t) { return nullptr; }

void TqlObjectHandler::propagateToChildren(InheritanceContext& context) {
    tql::select_node_t anyClass;
    anyClass.class_ = kAnyClass;
    TqlObjectHandlerList children;
    tqlChildrenHandlres(children, anyClass);
    for (TqlObjectHandlerRef& child : children) child->propagateToChildren(context);
}

void TqlObjectHandler::afterUpdate() {}

uint32_t TqlObjectHandler::tsdbProperty(uint32_t) {
    throw errors::tql(7, "Request of tsdb property from " + tql::className(class_));
}

uint32_t TqlObjectHandler::tsdbGetDataType(uint32_t) {
    throw errors::tql(7, "Request of tsdb property from " + tql::className(class_));
}

TqlIdResolver* TqlObjectHandler::obviousMatchResolver() { return nullptr; }

bool TqlObjectHandler::evaluateCondition(int32_t&, const tql::condition_t&) { return false; }

void TqlObjectHandler::takeReference() {
    // A new handler starts at 1, so tqlAddRef runs only for a handler whose count had fallen to 0
    // and that lived on. The count is already 1 when it runs.
    if (refCount_++ == 0) tqlAddRef();
}

void TqlObjectHandler::tqlRelease() {
    if (refCount_ == 0) error::assertFail("tqlRelease called on unreferenced TqlObjectHandler");
    // The hook may delete this handler, so no member may be touched after it.
    if (--refCount_ == 0) releaseHook();
}

TqlObjectHandlerRef TqlObjectHandler::acquireAncestor(uint32_t classNumber) {
    ParentWalk walk(*this);
    while (walk.current().classNumber() != classNumber)
        if (!walk.up()) return nullptr;
    return walk.ref();
}

tql::property_map encodeProperties(TqlObjectHandler& handler, std::set<uint32_t> ids) {
    tql::select_node_t step;
    step.class_ = handler.classNumber();
    step.wanted_properties = std::move(ids);
    tql::property_map map;
    handler.tqlEncode(step, map);
    return map;
}

TqlObjectHandlerList childrenOfClass(TqlObjectHandler& handler, uint32_t classNumber) {
    tql::select_node_t step;
    step.class_ = classNumber;
    TqlObjectHandlerList all;
    handler.tqlChildrenHandlres(all, step);
    TqlObjectHandlerList out;
    // Matching references move to the result; the others are given back when the full list goes.
    for (TqlObjectHandlerRef& child : all)
        if (child->classNumber() == classNumber) out.push_back(std::move(child));
    return out;
}

}  // namespace tqlengine
