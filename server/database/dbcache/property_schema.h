// The property schema: what a class schema knows of one of its properties
// (number, flag word, default and initial value) and the operations that
// move the property's value between the stored record, the working value
// slot and the query-language value a client sees. The property kinds
// derive from it; the class schema owns its property schemas.
//
// The operations stand in a fixed order; derived kinds keep it. Every one
// is const: a schema is complete when its class is registered and never
// changes afterwards, but for the noInherit bit that the start-up's
// finalisation may add.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/property.h"
#include "server/database/dbcache/pflag.h"
#include "server/database/mdb/property.h"
#include "server/database/mdb/serialization_cache.h"

namespace dbcache {

class InheritanceChain;
class ObjectHandler;

// The working form of one property of one object: an owned stored value (or
// none for null) and its state word. State bit 31 (pflag::inherited): the
// value is the inheritance parent's; with no value it is an inherit
// request. Bit 30 (pflag::explicitValue) came with bit 31 from a request;
// the rest of the top byte is carried from the request's flags unread.
struct ValueSlot {
    std::unique_ptr<mdb::Property> value;
    uint32_t state = 0;

    bool inherited() const { return (state & pflag::inherited) != 0; }
    // Bit 31 without bit 30: the value is to be taken from the parent.
    bool inheritRequest() const { return (state & pflag::markerBits) == pflag::inherited; }
};

// One slot per entry of a class schema's property table, in table order.
using ValueVector = std::vector<ValueSlot>;

// A stored value shared by the copies of a schema (default and initial
// value).
using SharedValue = std::shared_ptr<const mdb::Property>;

class PropertySchema {
  public:
    PropertySchema(uint32_t id, uint32_t flags) : id_(id), flags_(flags) {}
    // The default serves as the initial value too.
    PropertySchema(uint32_t id, uint32_t flags, SharedValue defaultValue)
        : id_(id), flags_(flags), default_(defaultValue), initial_(std::move(defaultValue)) {}
    PropertySchema& operator=(const PropertySchema&) = delete;

    virtual ~PropertySchema();
    // slot := a copy of the initial value, state 0 (none without one).
    virtual void initialValue(ValueSlot& out) const = 0;
    // The object's effective value: its own, the parent's or the default.
    virtual void loadValue(InheritanceChain& chain, ValueSlot& out) const = 0;
    // Sets the slot from a client's value.
    virtual void fromTql(const tql::property_t& value, ObjectHandler& handler,
                         InheritanceChain& chain, ValueSlot& slot) const = 0;
    // Resolves and checks the slot once every value of a request is in.
    virtual void afterUpdate(ObjectHandler& handler, InheritanceChain& chain,
                             ValueSlot& slot) const = 0;
    // Writes the slot into the record being serialized.
    virtual void serialize(mdb::SerializationCache& target, InheritanceChain& chain,
                           ValueSlot& slot) const = 0;
    virtual void releaseValue(ValueSlot& slot) const = 0;
    // -1 when a is less than b, 1 when b is less than a, else 0.
    virtual int compare(const mdb::Property& a, const mdb::Property& b) const = 0;
    // Whether the property takes time-series data.
    virtual bool isTsdbProperty() const;
    // Whether the property belongs to this object at all.
    virtual bool appliesTo(InheritanceChain& chain) const;
    // The client's value of a loaded slot, or none when it is left out.
    virtual std::unique_ptr<tql::property_t> encode(const ValueSlot& slot, InheritanceChain& chain,
                                                    uint32_t context) const = 0;
    // Adds the object's value to a result.
    virtual void encodeInto(InheritanceChain& chain, tql::property_map& map,
                            uint32_t context) const = 0;
    // Reads the stored value of level 0 into out (whose number is the
    // schema's); an absent entry raises mdb::error_implicit_nullprop, an
    // explicitly null one mdb::error_explicit_nullprop.
    virtual void loadStored(mdb::Property& out, InheritanceChain& chain) const = 0;
    // True when loadStored would find no value, known without the load
    // that unwinds: level 0 holds no entry with a value of the number, and
    // the kind reads no other entry in its place. False when unsure.
    virtual bool ownValueMissing(InheritanceChain&) const { return false; }
    // Takes back a change that failed to commit: the slot gets the value
    // and state saved before the update (saved is left empty).
    virtual void undoUpdate(ValueSlot& slot, ValueSlot& saved) const;

    uint32_t id() const { return id_; }
    uint32_t flags() const { return flags_; }
    bool has(uint32_t flag) const { return (flags_ & flag) != 0; }
    // The property's name from the property-name table.
    std::string name() const;
    const SharedValue& defaultValue() const { return default_; }
    const SharedValue& initialValueHolder() const { return initial_; }

    // Whether the object's value (read as loadValue reads it) differs from
    // value by compare: a value on one side only differs, none on either
    // side does not.
    bool valueDiffers(InheritanceChain& chain, const mdb::Property* value) const;

    // The start-up's finalisation: a class that cannot inherit has no
    // inheritable property.
    void addFlags(uint32_t flags) { flags_ |= flags; }

    // A secret (a password, a key): encoders leave it out of a select that
    // asks for every property and send it only where a select names it,
    // and a null request value keeps the value the object holds.
    bool secret() const { return secret_; }
    void setSecret(bool secret) { secret_ = secret; }

  protected:
    // Copies share the default and the initial value.
    PropertySchema(const PropertySchema&) = default;
    void setInitialValue(SharedValue value) { initial_ = std::move(value); }
    void setDefaultValue(SharedValue value) { default_ = std::move(value); }

  private:
    uint32_t id_;
    uint32_t flags_;
    SharedValue default_;
    SharedValue initial_;
    bool secret_ = false;
};

// The kind of count properties, which accounting rolls up to the ancestors;
// a class schema lists its count properties in registration order.
class PropertyCountSchema : public PropertySchema {
  public:
    using PropertySchema::PropertySchema;
};

// The classes a reference kind's value may point to. The start-up reads
// them from a class's `inherits` schema.
class ReferenceTargets {
  public:
    virtual ~ReferenceTargets();
    virtual const std::set<uint32_t>& allowedClasses() const = 0;
};

}  // namespace dbcache
