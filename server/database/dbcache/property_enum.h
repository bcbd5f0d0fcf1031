// The schema of an enumerated property: the value is one number of an
// enumeration (enumerations.h), stored as mdb::PropertyEnum<E> and sent as
// a tql::property_enum_t carrying the enumeration's type code. It loads,
// stores and encodes as the template does; it differs in what it refuses:
//
//   fromTql     a value of another class or type code is code 9 (the texts
//               of tql::property_t::getEnum); with the value table switched
//               on, a number the table does not list is code 10
//   afterUpdate no unique rule; a const property compares values only
//               (not the inherited mark), and its refusal names no states
//   encode      a missing non-null value of a stored object is the default
//               without a warning (0 with the warning when there is none);
//               a null keeps the inherited mark of its slot
#pragma once

#include <cstdint>
#include <memory>

#include "server/database/dbcache/enumerations.h"
#include "server/database/dbcache/property_template.h"

namespace dbcache {

// Code 8 "Cannot update const property <name>".
[[noreturn]] void refuseEnumConstChange(const PropertySchema& schema);
// Code 10 "Invalid value for property <name>".
[[noreturn]] void refuseEnumValue(const PropertySchema& schema);

template <class E>
struct EnumClient {
    using value_type = tql::property_enum_t;
    static std::unique_ptr<tql::property_enum_t> make(uint32_t id, uint32_t flags) {
        auto v =
            std::make_unique<tql::property_enum_t>(id, 0, EnumerationCode<E>::code, int32_t(flags));
        v->is_null = true;
        return v;
    }
    static void set(tql::property_enum_t& out, const mdb::PropertyEnum<E>& value) {
        out.value = uint32_t(value.value);
    }
    static void zero(tql::property_enum_t& out) { out.value = 0; }
};

template <class E>
class PropertyEnumSchema : public StoredPropertySchema<mdb::PropertyEnum<E>, EnumClient<E>> {
    using Core = StoredPropertySchema<mdb::PropertyEnum<E>, EnumClient<E>>;
    using Stored = mdb::PropertyEnum<E>;

  public:
    static constexpr uint32_t kTypeCode = EnumerationCode<E>::code;

    PropertyEnumSchema(uint32_t id, uint32_t flags) : Core(id, flags) {}
    PropertyEnumSchema(uint32_t id, uint32_t flags, uint32_t defaultValue)
        : Core(id, flags, E(defaultValue)) {}
    PropertyEnumSchema(const PropertyEnumSchema&) = default;

    // Refuses, on write, a number the enumeration's value table does not
    // list (an enumeration without a table refuses nothing).
    void checkValues(bool on) { table_ = on ? findEnumeration(kTypeCode) : nullptr; }

    void fromTql(const tql::property_t& value, ObjectHandler&, InheritanceChain&,
                 ValueSlot& slot) const override {
        if (!this->takeRequest(value, slot)) return;
        uint32_t number = 0;
        value.getEnum(number, kTypeCode);
        if (table_ != nullptr && !table_->values.empty() && !table_->lists(number))
            refuseEnumValue(*this);
        static_cast<Stored&>(*slot.value).value = E(number);
    }

    void afterUpdate(ObjectHandler&, InheritanceChain& chain, ValueSlot& slot) const override {
        if (slot.inheritRequest())
            this->takeInherited(chain, slot, "Enum afterUpdate Cannot set property ");
        uint32_t old = 0;
        if (this->has(pflag::const_) && chain.stored() &&
            this->constChanged(chain, slot, false, old))
            refuseEnumConstChange(*this);
        this->checkNull(slot);
    }

    std::unique_ptr<tql::property_t> encode(const ValueSlot& slot, InheritanceChain& chain,
                                            uint32_t) const override {
        auto out = EnumClient<E>::make(this->id(), this->flags());
        if (slot.value) {
            addModifiers(*out, slot.state & pflag::inherited);
            this->convertInto(*out, static_cast<const Stored&>(*slot.value));
        } else if (!this->has(pflag::nullable) && chain.stored()) {
            if (this->defaultValue()) {
                this->convertInto(*out, static_cast<const Stored&>(*this->defaultValue()));
            } else {
                this->zeroInto(*out);
                warnUnloadable(*this, chain);
            }
        } else {
            addModifiers(*out, slot.state & pflag::inherited);
        }
        return out;
    }

  private:
    const EnumerationInfo* table_ = nullptr;
};

#define KELVUN_STORED_ENUMERATION(Type, code) extern template class PropertyEnumSchema<Type>;
#include "server/database/dbcache/stored_enumerations.def"
#undef KELVUN_STORED_ENUMERATION

}  // namespace dbcache
