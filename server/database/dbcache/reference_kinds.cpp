/*
 * Settles reference values while an object is being written and throws when one points where it
 * may not. The checking kinds first let their base treat the slot, then hand the resulting id, or
 * each element of a set, to a ReferenceCheck. That check collects the referring object's domains
 * once, at construction, so one instance serves a whole set. The edge kind goes on to walk the
 * stored records behind its new elements in search of a cycle. Targets are looked up through
 * resolveTarget, so an object queued for deletion counts as absent throughout.
 */
#include "server/database/dbcache/reference_kinds.h"

#include <vector>

#include "common/class_names.h"
#include "common/errors.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/request_state.h"
#include "server/database/mdb/errors.h"
#include "server/database/tqlengine/id_resolver.h"
#include "server/database/tqlengine/parent_walk.h"

namespace dbcache {

namespace {

// Never returns, so the code after a call may rely on the tested condition: check dereferences
// domain right after refusing a null one.
[[noreturn]] void refuse(std::string text) { throw errors::tql(10, std::move(text)); }

mdb::NodeId nodeIdOf(tqlengine::TqlObjectHandler& h) { return mdb::toNodeId(h.id(), true); }

// The handler of a stored object, or none when it is gone or waits for the
// cascading delete.
tqlengine::TqlObjectHandlerRef resolveTarget(mdb::NodeId id) {
    tqlengine::TqlObjectHandlerRef h = tqlengine::resolveId(mdb::toId(id));
    DbcacheIdResolver* resolver = DbcacheIdResolver::instance();
    // awaitingDeletion is asked only while the resolver exists and its work stack holds something;
    // otherwise the handler is returned as found.
    if (h && resolver != nullptr && !resolver->workStack().empty() &&
        resolver->awaitingDeletion(*h))
        return nullptr;
    return h;
}

// 0.2 and 0.3: the special alert groups, which no object stands behind.
bool isSpecialId(mdb::NodeId id) { return id.first == 0 && (id.second == 2 || id.second == 3); }

// Whether the stored object holds the id under the property already.
bool storedAs(ObjectHandler& handler, uint32_t propertyId, mdb::NodeId id) {
    // An object that is not stored has no earlier value to keep, so afterUpdate refuses it a
    // special id that is not exempt.
    if (!handler.stored()) return false;
    // The slot already holds the new id, so the earlier one is read from the object's own record,
    // level 0; a value inherited from elsewhere does not count.
    InheritanceChain own(handler.storageRef());
    mdb::PropertyNodeId stored(propertyId);
    try {
        stored.load(own.level(0));
    } catch (const mdb::error_nullprop&) {
        return false;
    }
    return stored.value == id;
}

}  // namespace

ReferenceCheck::ReferenceCheck(const std::set<uint32_t>& allowedClasses, bool domainRule,
                               tqlengine::TqlObjectHandler& referring, uint32_t propertyId)
    : classes_(allowedClasses), domainRule_(domainRule), property_(propertyId) {
    // Without the rule the walk up the parents is saved; check returns before it would look at the
    // empty set.
    if (!domainRule_) return;
    // The walk does not stop at the first Domain: an object in Domain B, itself below Domain A,
    // collects both ids.
    for (tqlengine::ParentWalk walk(referring); walk.up();)
        if (walk.current().classNumber() == classid::Domain)
            domains_.insert(nodeIdOf(walk.current()));
}

void ReferenceCheck::check(mdb::NodeId id) const {
    const std::string name = tql::propertyName(property_);
    if (id == mdb::kNullNodeId) refuse(name + " given illegal value");
    tqlengine::TqlObjectHandlerRef target = resolveTarget(id);
    if (!target) return;
    // An empty class set accepts every class, so the domain rule can also stand alone.
    if (!classes_.empty() && classes_.count(target->classNumber()) == 0) {
        std::string allowed;
        for (uint32_t c : classes_) {
            if (!allowed.empty()) allowed += ", ";
            allowed += tql::className(c);
        }
        refuse(name + " points at the wrong class (" + tql::className(target->classNumber()) +
               " given, should be one of " + allowed + ")");
    }
    if (!domainRule_) return;
    // One Domain of the target is looked up and has to be among those collected: with A and B
    // collected, a target whose Domain is B passes and one whose Domain is C is refused.
    tqlengine::TqlObjectHandlerRef domain = target->acquireAncestor(classid::Domain);
    if (!domain) refuse("Could not find domain containing " + tql::id_t::toString(target->id()));
    if (domains_.count(nodeIdOf(*domain)) == 0)
        refuse(name + " points at object in illegal domain");
}

void PropertyNodeIdSchema::afterUpdate(ObjectHandler& handler, InheritanceChain& chain,
                                       ValueSlot& slot) const {
    // The base runs first so that the tests below see the slot as it leaves it.
    NodeRefKind::afterUpdate(handler, chain, slot);
    // A kind with neither allowed classes nor the domain rule stops here, so null and special ids
    // are not tested for it either.
    if (!slot.value || !restricts()) return;
    mdb::NodeId id = static_cast<const mdb::PropertyNodeId&>(*slot.value).value;
    // Must come before the special-id test: a kind that exempts 0.2 accepts it here, while 0.3
    // passes only if the record holds it already.
    if (exempt_.count(id) != 0) return;
    if (isSpecialId(id)) {
        // The special alert groups ("as the node", "as the domain") name no
        // object, so the check below would let them pass; a kind takes only
        // those it exempts. One stored before stays until it is changed.
        if (!storedAs(handler, this->id(), id)) refuse(name() + " given illegal value");
        return;
    }
    makeCheck(handler, this->id()).check(id);
}

void PropertyLastUpdatedByUserIdSchema::afterUpdate(ObjectHandler& handler, InheritanceChain& chain,
                                                    ValueSlot& slot) const {
    NodeRefKind::afterUpdate(handler, chain, slot);
    mdb::NodeId user = currentUserId();
    if (user == mdb::kNullNodeId) return;
    // id() is the property number the new value is made for, not an object id; the user goes in on
    // the next line. Both follow the base call, so the user replaces whatever the request sent.
    if (!slot.value) slot.value = std::make_unique<mdb::PropertyNodeId>(id());
    static_cast<mdb::PropertyNodeId&>(*slot.value).value = user;
}

void PropertyUserIdSchema::afterUpdateChecked(ObjectHandler& handler, InheritanceChain& chain,
                                              ValueSlot& slot) const {
    afterUpdate(handler, chain, slot);
    if (!slot.value) return;
    // There is no restricts() test here, so a null id is refused even when the kind has no classes
    // and no domain rule.
    makeCheck(handler, id()).check(static_cast<const mdb::PropertyNodeId&>(*slot.value).value);
}

void PropertyNodeIdSetSchema::afterUpdate(ObjectHandler& handler, InheritanceChain& chain,
                                          ValueSlot& slot) const {
    ObjectSetKind::afterUpdate(handler, chain, slot);
    if (!slot.value) return;
    // Made once for all elements, which spares a walk up the parents for each; an empty set passes
    // without a single check.
    ReferenceCheck check = makeCheck(handler, id());
    for (mdb::NodeId element : static_cast<const StoredNodeIdSet&>(*slot.value).elements)
        check.check(element);
}

void PropertyDACEdgeSchema::afterUpdate(ObjectHandler& handler, InheritanceChain& chain,
                                        ValueSlot& slot) const {
    // The elements are checked before the walk, so a null id or a wrong class is refused with its
    // own message and not followed.
    PropertyNodeIdSetSchema::afterUpdate(handler, chain, slot);
    if (!slot.value) return;
    const auto& start = static_cast<const StoredNodeIdSet&>(*slot.value).elements;
    // Walked with a stack of its own: a long chain never runs the call
    // stack out.
    std::set<mdb::NodeId> visited;
    // Pushed in reverse because pop_back takes from the end: elements 8, 9 are stored as 9, 8, and
    // 8 is visited first.
    std::vector<mdb::NodeId> pending(start.rbegin(), start.rend());
    while (!pending.empty()) {
        mdb::NodeId next = pending.back();
        pending.pop_back();
        // An id seen before is not expanded again, so the walk ends even if the stored records
        // already contain a loop.
        if (!visited.insert(next).second) continue;
        tqlengine::TqlObjectHandlerRef target = resolveTarget(next);
        auto* stored = asObjectHandler(target.get());
        // Nothing can be followed from here, but the id remains in visited and still counts for
        // the test at the end.
        if (stored == nullptr || !stored->stored()) continue;
        InheritanceChain own(stored->storageRef());
        StoredNodeIdSet edges(id());
        edges.load(own.level(0));
        pending.insert(pending.end(), edges.elements.rbegin(), edges.elements.rend());
    }
    // Example: object 7 is set to {8} and the record of 8 holds {7}; visited becomes {8, 7} and
    // the write is refused. Setting 7 to {7} is refused the same way.
    if (visited.count(handler.nodeId()) != 0)
        refuse("Inheritance cycle through property " + name());
}

}  // namespace dbcache
