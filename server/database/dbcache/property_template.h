// The property schema template: every operation of a property schema for
// one stored value class (Stored, an mdb::Property class), one
// query-language value class (Tql) and the policy that converts between
// them (conversions.h). Almost every property of every class is an
// instance of it, of its bounded form, or of a kind derived from one.
//
// What a schema does with a property of an object (the state word of a
// value slot: bit 31 inherited, bit 30 "given value, marked inherited"):
//
//   loadValue   own entry (a stored value equal to the null value is null;
//               an explicit null stays null), else, when the property is
//               inheritable and the object has a parent, the parent's
//               entry (bit 31), else the default
//   fromTql     bit 31 alone: inherit request; else the top byte of the
//               request's flags and its converted value (or null)
//   afterUpdate in this order, the first failure only: the inherit
//               request is resolved from the parent; a const property of a
//               stored object must keep value and state; null needs
//               nullable; a unique value must differ from every sibling's
//               of the same class; a value must lie within its bounds,
//               unless the stored object already holds it
//   serialize   the value with bit 31 as its inherited mark; without one,
//               an explicit null where a parent or a default would
//               otherwise show through, else nothing
//   encode      the client value of a slot; a missing non-null value of a
//               stored object is the zero value, with a warning
//   encodeInto  the client value of a stored object, read as loadValue
//               reads it, the default standing in for a missing value
//
// The enumeration schemas (property_enum.h) share the core and differ in
// the client value and the texts of their refusals.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "common/errors.h"
#include "common/property.h"
#include "server/database/dbcache/conversions.h"
#include "server/database/dbcache/errors.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/object_handler.h"
#include "server/database/dbcache/pflag.h"
#include "server/database/dbcache/property_schema.h"
#include "server/database/dbcache/record_entries.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/format.h"
#include "server/database/mdb/property.h"
#include "server/database/mdb/serialization_cache.h"

namespace dbcache {

// --- the values of the stored classes ---------------------------------------

template <class Stored>
using held_type = std::remove_cvref_t<decltype(storedValue(std::declval<Stored&>()))>;

// The order of two stored values of one class: numbers by value (reals
// give 0 when either is not a number), node ids block first, texts, blobs
// and lists byte by byte or element by element, versions by their stamp.
template <class Stored>
int compareStored(const Stored& a, const Stored& b) {
    const auto& x = storedValue(a);
    const auto& y = storedValue(b);
    if constexpr (std::is_same_v<Stored, mdb::PropertyVersion>) {
        return tql::versionLess(x, y) ? -1 : tql::versionLess(y, x) ? 1 : 0;
    } else {
        return x < y ? -1 : y < x ? 1 : 0;
    }
}

// Exact equality: the same number (a real that is not a number equals
// nothing), node id, bytes or elements.
template <class Stored>
bool equalStored(const Stored& a, const Stored& b) {
    if constexpr (std::is_same_v<Stored, mdb::PropertyVersion>)
        return tql::versionEqual(a.value, b.value);
    else
        return storedValue(a) == storedValue(b);
}

template <class Stored>
inline constexpr bool isReferenceValue =
    std::is_same_v<Stored, mdb::PropertyNodeId> ||
    std::is_same_v<Stored, mdb::PropertyList<mdb::PropertyNodeId>>;

// --- what every kind shares ---------------------------------------------------

// Code 10 "Property <name> does not allow inheritance".
[[noreturn]] void refuseInheritance(const PropertySchema& schema);
// Code 10: what + <name> + " to be inherited".
[[noreturn]] void refuseInheritRequest(const PropertySchema& schema, const char* what);
// Code 10 "Null given for property <name>".
[[noreturn]] void refuseNull(const PropertySchema& schema);
// Code 8 "Cannot update const property <name>: <old> vs. <new>", the state
// words in lower-case hexadecimal.
[[noreturn]] void refuseConstChange(const PropertySchema& schema, uint32_t oldState,
                                    uint32_t newState);
// Code 10 "Value for <name> too low" / "too high".
[[noreturn]] void refuseTooLow(const PropertySchema& schema);
[[noreturn]] void refuseTooHigh(const PropertySchema& schema);
// Code 9 "Type mismatch for property <name> <given> is not <expected>".
[[noreturn]] void refuseType(const PropertySchema& schema, const tql::property_t& given,
                             const std::type_info& expected);
// Inside a catch of a conversion's error::Exception: the same error with
// ", while updating <name>" behind its text.
[[noreturn]] void rethrowWhileUpdating(const PropertySchema& schema);
// The warning for a stored object without a non-null property's value.
void warnUnloadable(const PropertySchema& schema, const InheritanceChain& chain);
// Whether a missing entry of the object is to be read from its parent: the
// property is inheritable, the object has a parent, and the property is
// not excluded from inheritance just now.
bool readsFromParent(const PropertySchema& schema, InheritanceChain& chain);
// The unique rule: calls holdsSame with the chain of every stored sibling
// of h's class under h's parent (not h itself); the first that answers
// true is refused, code 4 "EXISTS{<id>} Duplicate value given for property
// <name>". An object without a parent has no siblings.
void refuseDuplicateSibling(const PropertySchema& schema, ObjectHandler& h,
                            const std::function<bool(InheritanceChain&)>& holdsSame);

inline void addModifiers(tql::property_t& value, uint32_t bits) {
    value.modifiers = int32_t(uint32_t(value.modifiers) | bits);
}

// Leaves a property out of encodings for the objects it answers false for,
// given the object and the caller's context word.
using EncodeFilter = std::function<bool(InheritanceChain& chain, uint32_t context)>;

// The operations of every kind over one stored class. Client gives the
// client value: make (a null value with a flag word), set (the stored
// value's client value; may raise conversion_null_t) and zero (the value of
// a missing non-null property).
template <class Stored, class Client>
class StoredPropertySchema : public PropertySchema {
  public:
    using stored_type = Stored;
    using value_type = held_type<Stored>;
    using client_type = typename Client::value_type;

    StoredPropertySchema(uint32_t id, uint32_t flags) : PropertySchema(id, flags) {}
    StoredPropertySchema(uint32_t id, uint32_t flags, value_type defaultValue)
        : PropertySchema(id, flags, std::make_shared<const Stored>(id, std::move(defaultValue))) {}

    // Each gives the value a holder of its own.
    void setDefault(value_type v) { setDefaultValue(std::make_shared<const Stored>(id(), v)); }
    void setInitial(value_type v) { setInitialValue(std::make_shared<const Stored>(id(), v)); }
    // A stored value equal to it reads as null.
    void setNullValue(value_type v) { null_ = std::make_shared<const Stored>(id(), std::move(v)); }
    const Stored* nullValue() const { return null_.get(); }
    // For the few classes whose objects are made without some non-null
    // properties: a missing value passes the null check (and is written as
    // nothing); reading it gives the zero value with the warning.
    void setMissingAllowed(bool allowed) { missingAllowed_ = allowed; }
    bool missingAllowed() const { return missingAllowed_; }

    void initialValue(ValueSlot& out) const override {
        out.state = 0;
        out.value = copyOf(initialValueHolder());
    }

    void loadValue(InheritanceChain& chain, ValueSlot& out) const override {
        auto value = std::make_unique<Stored>(id());
        out.value.reset();
        bool nullInherited = false;
        const Own own = ownEntry(chain, nullInherited);
        if (own == Own::null) {
            out.state = nullInherited && !has(pflag::noInherit) ? pflag::inherited : 0;
            return;
        }
        if (own == Own::unknown) {
            try {
                loadStored(*value, chain);
                if (has(pflag::noInherit)) value->inherited = false;
                out.state = value->inherited ? pflag::inherited : 0;
                if (!isNullValue(*value)) out.value = std::move(value);
                return;
            } catch (const mdb::error_explicit_nullprop&) {
                out.state = value->inherited && !has(pflag::noInherit) ? pflag::inherited : 0;
                return;
            } catch (const mdb::error_implicit_nullprop&) {
            }
        }
        out.state = 0;
        if (readsFromParent(*this, chain)) {
            out.state = pflag::inherited;
            switch (loadParent(*value, chain)) {
                case Parent::found:
                    out.value = std::move(value);
                    return;
                case Parent::null:
                    return;
                case Parent::absent:
                    break;
                case Parent::unreachable:
                    out.state = 0;
                    break;
            }
        }
        out.value = copyOf(defaultValue());
    }

    void serialize(mdb::SerializationCache& target, InheritanceChain& chain,
                   ValueSlot& slot) const override {
        bool inherited = slot.inherited();
        if (slot.value) {
            slot.value->inherited = inherited;
            slot.value->serialize(target);
            return;
        }
        if ((!has(pflag::noInherit) && chain.hasInheritanceParent()) || defaultValue()) {
            Stored null(id());
            null.inherited = inherited;
            target.addNull(null);
        }
    }

    void releaseValue(ValueSlot& slot) const override { slot.value.reset(); }

    int compare(const mdb::Property& a, const mdb::Property& b) const override {
        return compareStored(static_cast<const Stored&>(a), static_cast<const Stored&>(b));
    }

    std::unique_ptr<tql::property_t> encode(const ValueSlot& slot, InheritanceChain& chain,
                                            uint32_t context) const override {
        if (filter_ && !filter_(chain, context)) return nullptr;
        auto out = Client::make(id(), flags());
        if (slot.value) {
            addModifiers(*out, slot.state & pflag::inherited);
            convertInto(*out, static_cast<const Stored&>(*slot.value));
        } else if (!has(pflag::nullable) && chain.stored()) {
            zeroInto(*out);
            warnUnloadable(*this, chain);
        }
        return out;
    }

    void encodeInto(InheritanceChain& chain, tql::property_map& map,
                    uint32_t context) const override {
        if (filter_ && !filter_(chain, context)) return;
        auto out = Client::make(id(), flags());
        Stored value(id());
        bool nullInherited = false;
        const Own own = ownEntry(chain, nullInherited);
        if (own == Own::null) {
            if (nullInherited && !has(pflag::noInherit)) addModifiers(*out, pflag::inherited);
            put(map, std::move(out));
            return;
        }
        if (own == Own::unknown) {
            try {
                loadStored(value, chain);
                if (value.inherited && !has(pflag::noInherit)) addModifiers(*out, pflag::inherited);
                if (!isNullValue(value)) convertInto(*out, value);
                put(map, std::move(out));
                return;
            } catch (const mdb::error_explicit_nullprop&) {
                if (value.inherited && !has(pflag::noInherit)) addModifiers(*out, pflag::inherited);
                put(map, std::move(out));
                return;
            } catch (const mdb::error_implicit_nullprop&) {
            }
        }
        if (readsFromParent(*this, chain)) {
            addModifiers(*out, pflag::inherited);
            switch (loadParent(value, chain)) {
                case Parent::found:
                    convertInto(*out, value);
                    put(map, std::move(out));
                    return;
                case Parent::null:
                    put(map, std::move(out));
                    return;
                case Parent::absent:
                    break;
                case Parent::unreachable:
                    out->modifiers = int32_t(uint32_t(out->modifiers) & ~pflag::inherited);
                    break;
            }
        }
        if (!has(pflag::nullable)) {
            if (defaultValue()) {
                convertInto(*out, static_cast<const Stored&>(*defaultValue()));
            } else if (chain.stored()) {
                zeroInto(*out);
                warnUnloadable(*this, chain);
            }
        }
        put(map, std::move(out));
    }

    void loadStored(mdb::Property& out, InheritanceChain& chain) const override {
        const mdb::ObjectBuffer& own = chain.level(0);
        if (!own.loaded()) {
            out.inherited = false;
            throw mdb::error_implicit_nullprop("The object has no record");
        }
        out.load(own);
    }

    bool ownValueMissing(InheritanceChain& chain) const override {
        if (readsOtherEntries()) return false;
        const mdb::ObjectBuffer& own = chain.level(0);
        return !own.loaded() || valueEntry(own, id()) == nullptr;
    }

    // A copy shares the default and the initial value.
    StoredPropertySchema(const StoredPropertySchema&) = default;

  protected:
    // Whether loadStored, for a record without an entry of the property's
    // number, reads anything but nothing: true for a kind that then falls
    // back to another entry.
    virtual bool readsOtherEntries() const { return false; }
    // What the object's own record holds of the property, as far as it is
    // known without a load that unwinds: no entry of the number (and
    // nothing else that stands in for it), an explicit null of the kind's
    // type (with its inherited mark), or something only a load can tell.
    // Objects that inherit hold an explicit null for most of what they
    // leave to their parent.
    enum class Own { unknown, nothing, null };
    Own ownEntry(InheritanceChain& chain, bool& nullInherited) const {
        if (readsOtherEntries()) return Own::unknown;
        const mdb::ObjectBuffer& own = chain.level(0);
        if (!own.loaded()) return Own::nothing;
        const uint8_t* entry = storedEntry(own, id());
        if (entry == nullptr) return Own::nothing;
        const uint32_t type = mdb::format::get32(entry + mdb::entry::kTypeAt);
        // A null of another type is the load's to refuse.
        if ((type & mdb::entry::kNullBit) == 0 ||
            (type & mdb::entry::kCodeMask) != Stored(id()).typeCode())
            return Own::unknown;
        nullInherited = (type & mdb::entry::kInheritedBit) != 0;
        return Own::null;
    }

    // The first steps of fromTql: an inherit request (bit 31 without bit
    // 30; its value is ignored) and a null value leave the slot without a
    // value, but a null leaves a secret's slot as it is; otherwise the slot
    // takes the top byte of the request's flags and holds a stored value
    // for the conversion. False when the request is done with.
    bool takeRequest(const tql::property_t& value, ValueSlot& slot) const {
        uint32_t given = uint32_t(value.modifiers);
        if ((given & pflag::markerBits) == pflag::inherited) {
            slot.value.reset();
            slot.state = pflag::inherited;
            return false;
        }
        if (value.is_null && this->secret()) return false;
        slot.state = given & 0xff000000;
        if (value.is_null) {
            slot.value.reset();
            return false;
        }
        if (!slot.value) slot.value = std::make_unique<Stored>(id());
        return true;
    }

    enum class Parent { found, null, absent, unreachable };

    // Reads value from the parent's record (level 1). A null that the
    // parent itself only inherited is no setting of its own: a derived
    // node class's configuration holds one for every setting that neither
    // it nor its base gives, and such a parent leaves the value as open as
    // a parent without the entry does.
    Parent loadParent(Stored& value, InheritanceChain& chain) const {
        try {
            value.load(chain.level(1));
            return Parent::found;
        } catch (const mdb::error_explicit_nullprop&) {
            if (value.inherited) {
                value.inherited = false;
                return Parent::absent;
            }
            return Parent::null;
        } catch (const mdb::error_implicit_nullprop&) {
            return Parent::absent;
        } catch (const EInheritance&) {
            return Parent::unreachable;
        }
    }

    // The first step of afterUpdate for an inherit request: the parent's
    // value, null, or the default; a parent that cannot be reached is
    // refused with unreachable + name + " to be inherited". True when the
    // parent's value was taken.
    bool takeInherited(InheritanceChain& chain, ValueSlot& slot, const char* unreachable) const {
        if (has(pflag::noInherit)) refuseInheritance(*this);
        if (!slot.value) slot.value = std::make_unique<Stored>(id());
        switch (loadParent(static_cast<Stored&>(*slot.value), chain)) {
            case Parent::found:
                return true;
            case Parent::null:
                slot.value.reset();
                return false;
            case Parent::absent:
                slot.value = copyOf(defaultValue());
                return false;
            case Parent::unreachable:
                break;
        }
        refuseInheritRequest(*this, unreachable);
    }

    // Whether a const property's new slot differs from what the stored
    // object holds now; old receives the stored state. With compareStates
    // the state words count too (but for bit 30).
    bool constChanged(InheritanceChain& chain, const ValueSlot& slot, bool compareStates,
                      uint32_t& old) const {
        ValueSlot current;
        loadValue(chain, current);
        old = current.state;
        if (compareStates && ((current.state ^ slot.state) & ~pflag::explicitValue) != 0)
            return true;
        if (bool(current.value) != bool(slot.value)) return true;
        return current.value && compare(*current.value, *slot.value) != 0;
    }

    bool isNullValue(const Stored& value) const {
        return null_ != nullptr && equalStored(value, *null_);
    }

    static std::unique_ptr<mdb::Property> copyOf(const SharedValue& holder) {
        if (!holder) return nullptr;
        return std::make_unique<Stored>(static_cast<const Stored&>(*holder));
    }

    // The client value of a stored value; a conversion that reads as null
    // leaves it null.
    static void convertInto(client_type& out, const Stored& value) {
        try {
            Client::set(out, value);
            out.is_null = false;
        } catch (const conversion_null_t&) {
            out.is_null = true;
        }
    }

    static void zeroInto(client_type& out) {
        Client::zero(out);
        out.is_null = false;
    }

    void put(tql::property_map& map, std::unique_ptr<client_type> value) const {
        map.insert_or_assign(map.end(), id(), tql::property_ptr(std::move(value)));
    }

    EncodeFilter filter_;

    // The null check of afterUpdate.
    void checkNull(const ValueSlot& slot) const {
        if (!slot.value && !has(pflag::nullable) && !missingAllowed_) refuseNull(*this);
    }

  private:
    std::shared_ptr<const Stored> null_;
    bool missingAllowed_ = false;
};

// The client value of the template: Tql, converted by Policy.
template <class Stored, class Tql, class Policy>
struct PolicyClient {
    using value_type = Tql;
    static std::unique_ptr<Tql> make(uint32_t id, uint32_t flags) {
        auto v = std::make_unique<Tql>();
        v->name = id;
        v->modifiers = int32_t(flags);
        v->is_null = true;
        return v;
    }
    static void set(Tql& out, const Stored& value) { Policy::toTql(value, out); }
    static void zero(Tql& out) {
        out.value = {};
        // The empty reference keeps the origin its parent gives.
        if constexpr (std::is_same_v<Tql, tql::property_object_t>)
            out.value.origin.type = tql::DEFAULT_ORIGIN_TYPE;
    }
};

// --- the template -------------------------------------------------------------

template <class Stored, class Tql, class Policy>
class PropertySchemaTemplate
    : public StoredPropertySchema<Stored, PolicyClient<Stored, Tql, Policy>> {
    using Core = StoredPropertySchema<Stored, PolicyClient<Stored, Tql, Policy>>;

  public:
    using tql_type = Tql;
    using policy_type = Policy;
    using Core::Core;

    void setEncodeFilter(EncodeFilter filter) { this->filter_ = std::move(filter); }
    void setUnique(bool unique) { unique_ = unique; }
    bool unique() const { return unique_; }
    // Whether an inherited reference is translated into the inheriting
    // object's context (reference values only).
    void setTranslateInherited(bool translate) { translate_ = translate; }
    bool translateInherited() const { return translate_; }

    void fromTql(const tql::property_t& value, ObjectHandler&, InheritanceChain&,
                 ValueSlot& slot) const override {
        if (!this->takeRequest(value, slot)) return;
        if (typeid(value) != typeid(Tql)) refuseType(*this, value, typeid(Tql));
        try {
            Policy::toStored(static_cast<const Tql&>(value), static_cast<Stored&>(*slot.value));
        } catch (const conversion_null_t&) {
            slot.value.reset();
        } catch (const error::Exception&) {
            rethrowWhileUpdating(*this);
        }
    }

    void afterUpdate(ObjectHandler& handler, InheritanceChain& chain,
                     ValueSlot& slot) const override {
        if (slot.inheritRequest()) {
            bool taken = this->takeInherited(chain, slot, "afterUpdate cannot set property ");
            if constexpr (isReferenceValue<Stored>)
                if (taken && translate_)
                    translate(static_cast<Stored&>(*slot.value), handler, chain);
        }
        uint32_t old = 0;
        if (this->has(pflag::const_) && chain.stored() &&
            this->constChanged(chain, slot, true, old))
            refuseConstChange(*this, old, slot.state);
        this->checkNull(slot);
        if (unique_ && slot.value) {
            const Stored& mine = static_cast<const Stored&>(*slot.value);
            refuseDuplicateSibling(*this, handler, [&](InheritanceChain& sibling) {
                ValueSlot theirs;
                this->loadValue(sibling, theirs);
                return theirs.value && equalStored(static_cast<const Stored&>(*theirs.value), mine);
            });
        }
        if (slot.value) {
            try {
                checkBounds(static_cast<const Stored&>(*slot.value));
            } catch (const errors::tql&) {
                // A value stored before its bound was set (by an older
                // server) stays while an update leaves it, so that the
                // object's other values can still change: only a value the
                // update changes is held to the bound.
                if (!holdsAsStored(chain, slot)) throw;
            }
        }
    }

    PropertySchemaTemplate(const PropertySchemaTemplate&) = default;

  protected:
    // The last check of afterUpdate. A date is held in 32 bits.
    virtual void checkBounds(const Stored& value) const {
        if constexpr (std::is_same_v<Stored, mdb::PropertySomething32<int64_t, 7>>) {
            if (value.value < 0) refuseTooLow(*this);
            if (value.value > int64_t(UINT32_MAX)) refuseTooHigh(*this);
        }
    }

  private:
    // Whether the slot holds the value the stored object has.
    bool holdsAsStored(InheritanceChain& chain, const ValueSlot& slot) const {
        if (!chain.stored()) return false;
        ValueSlot before;
        this->loadValue(chain, before);
        return before.value && equalStored(static_cast<const Stored&>(*before.value),
                                           static_cast<const Stored&>(*slot.value));
    }

    static void translate(Stored& value, ObjectHandler& handler, InheritanceChain& chain) {
        if constexpr (std::is_same_v<Stored, mdb::PropertyNodeId>)
            chain.translateNodeIdProperty(value, handler);
        else if constexpr (std::is_same_v<Stored, mdb::PropertyList<mdb::PropertyNodeId>>)
            chain.translateNodeIdSetProperty(value, handler);
    }

    bool unique_ = false;
    bool translate_ = true;
};

// An instance with an optional lower and upper bound, both inclusive,
// compared in the value's own type (a real that is not a number passes).
template <class Stored, class Tql, class Policy>
class BoundablePropertySchemaTemplate : public PropertySchemaTemplate<Stored, Tql, Policy> {
    using Base = PropertySchemaTemplate<Stored, Tql, Policy>;

  public:
    using value_type = typename Base::value_type;
    using Base::Base;
    BoundablePropertySchemaTemplate(const BoundablePropertySchemaTemplate&) = default;

    void setLowerBound(value_type v) { lower_ = v; }
    void setUpperBound(value_type v) { upper_ = v; }
    const std::optional<value_type>& lowerBound() const { return lower_; }
    const std::optional<value_type>& upperBound() const { return upper_; }

  protected:
    void checkBounds(const Stored& value) const override {
        Base::checkBounds(value);
        if (lower_ && value.value < *lower_) refuseTooLow(*this);
        if (upper_ && *upper_ < value.value) refuseTooHigh(*this);
    }

  private:
    std::optional<value_type> lower_;
    std::optional<value_type> upper_;
};

}  // namespace dbcache
