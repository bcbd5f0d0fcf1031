// The kinds whose values point at other objects of the database, and the
// check that such a value points where it may:
//
//   PropertyNodeIdSchema               an object reference with its allowed
//                                      target classes, the same-domain rule
//                                      and the ids exempt from the check
//   PropertyUserIdSchema               a reference to a user, read with the
//                                      user conversion; its check is an
//                                      operation of its own
//   PropertyLastUpdatedByUserIdSchema  an object reference that every
//                                      request made for a user overwrites
//                                      with that user
//   PropertyNodeIdSetSchema            a set of references, each element
//                                      checked in order
//   PropertyDACEdgeSchema              a set whose references form a graph
//                                      that may hold no cycle through the
//                                      object (inheritsFrom and the like)
//
// Every refusal is errors::tql code 10 and leaves the object as it was.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "server/database/dbcache/property_kinds.h"
#include "server/database/mdb/object_ref.h"
#include "server/database/tqlengine/object_handler.h"

namespace dbcache {

// The check of one reference value, made for the referring object. With
// the domain rule, the Domain objects above the referring object are the
// domains its references may reach.
class ReferenceCheck {
  public:
    ReferenceCheck(const std::set<uint32_t>& allowedClasses, bool domainRule,
                   tqlengine::TqlObjectHandler& referring, uint32_t propertyId);

    // The null id: "<name> given illegal value". An id that does not
    // resolve (gone, or waiting for the cascading delete) passes. A target
    // of a class not allowed: "<name> points at the wrong class (<class>
    // given, should be one of <A>, <B>)", the allowed classes by ascending
    // class id. With the domain rule, a target below no Domain: "Could not
    // find domain containing <target id>"; in a domain that is none of the
    // referring object's: "<name> points at object in illegal domain".
    void check(mdb::NodeId id) const;

    const std::set<mdb::NodeId>& allowedDomains() const { return domains_; }

  private:
    std::set<uint32_t> classes_;
    bool domainRule_;
    std::set<mdb::NodeId> domains_;
    uint32_t property_;
};

// The fields the reference kinds share: the allowed target classes (empty:
// any), which the class schema adds after construction, and the
// same-domain rule.
class ReferenceRules : public ReferenceTargets {
  public:
    const std::set<uint32_t>& allowedClasses() const override { return classes_; }
    void allowClass(uint32_t tqlClass) { classes_.insert(tqlClass); }
    bool sameDomain() const { return sameDomain_; }
    void setSameDomain(bool on) { sameDomain_ = on; }

  protected:
    ReferenceRules() = default;
    ReferenceRules(const ReferenceRules&) = default;
    // Whether the kind restricts its targets at all.
    bool restricts() const { return !classes_.empty() || sameDomain_; }
    ReferenceCheck makeCheck(ObjectHandler& handler, uint32_t propertyId) const {
        return ReferenceCheck(classes_, sameDomain_, handler, propertyId);
    }

  private:
    std::set<uint32_t> classes_;
    bool sameDomain_ = false;
};

class PropertyNodeIdSchema : public NodeRefKind, public ReferenceRules {
  public:
    using NodeRefKind::NodeRefKind;
    PropertyNodeIdSchema(const PropertyNodeIdSchema&) = default;

    // Passes without the check.
    void exempt(mdb::NodeId id) { exempt_.insert(id); }
    const std::set<mdb::NodeId>& exemptIds() const { return exempt_; }

    // The kind's afterUpdate; then, when the kind restricts its targets
    // and the slot holds an id that is not exempt, the reference check.
    void afterUpdate(ObjectHandler& handler, InheritanceChain& chain,
                     ValueSlot& slot) const override;

  private:
    std::set<mdb::NodeId> exempt_;
};

class PropertyLastUpdatedByUserIdSchema : public NodeRefKind {
  public:
    using NodeRefKind::NodeRefKind;
    // The kind's afterUpdate; then, while a request runs for a user
    // (currentUserId is not the null id), the slot holds that user.
    void afterUpdate(ObjectHandler& handler, InheritanceChain& chain,
                     ValueSlot& slot) const override;
};

class PropertyUserIdSchema : public UserRefKind, public ReferenceRules {
  public:
    using UserRefKind::UserRefKind;
    PropertyUserIdSchema(const PropertyUserIdSchema&) = default;

    // afterUpdate is the kind's own; this one adds the reference check of
    // the slot's id (a slot without value has none to check), whatever the
    // rules.
    virtual void afterUpdateChecked(ObjectHandler& handler, InheritanceChain& chain,
                                    ValueSlot& slot) const;
};

class PropertyNodeIdSetSchema : public ObjectSetKind, public ReferenceRules {
  public:
    using ObjectSetKind::ObjectSetKind;
    PropertyNodeIdSetSchema(const PropertyNodeIdSetSchema&) = default;

    // The kind's afterUpdate, then the reference check of every element in
    // order, the first refusal ending it.
    void afterUpdate(ObjectHandler& handler, InheritanceChain& chain,
                     ValueSlot& slot) const override;
};

class PropertyDACEdgeSchema : public PropertyNodeIdSetSchema {
  public:
    using PropertyNodeIdSetSchema::PropertyNodeIdSetSchema;

    // The set's afterUpdate; then the objects reachable from the new
    // elements along the same property, each read from its own record, may
    // not include the object: "Inheritance cycle through property <name>".
    // A reached object whose record lacks the property (or holds it as
    // null) ends the update with the storage engine's null-property error.
    void afterUpdate(ObjectHandler& handler, InheritanceChain& chain,
                     ValueSlot& slot) const override;
};

}  // namespace dbcache
