// A property schema that also reads an older stored form of its property:
// another stored class under the same number, or the value under an older
// number. Reading converts on the fly and never rewrites the record; the
// next store of the object writes the new form (every operation but the
// read of the object's own record is NewSchema's).
//
// The object's own entry is read in this order:
//   1. the new form under the new number; an explicit null there is null,
//      even when an old form exists too;
//   2. when the new form is absent under a number that differs from the
//      old one, or its entry holds another stored class: the old form,
//      read by the old schema, converted, keeping the old entry's
//      inherited mark; an old form absent or null too is absent or null.
#pragma once

#include <utility>

#include "server/database/dbcache/property_template.h"

namespace dbcache {

template <class NewSchema, class OldSchema, class Conversion>
class PropertyConversionSchemaTemplate : public NewSchema {
  public:
    using new_stored = typename NewSchema::stored_type;
    using old_stored = typename OldSchema::stored_type;

    // The old schema (with the old number) and the new schema's arguments.
    template <class... Args>
    explicit PropertyConversionSchemaTemplate(OldSchema old, Args&&... args)
        : NewSchema(std::forward<Args>(args)...), old_(std::move(old)) {}
    PropertyConversionSchemaTemplate(const PropertyConversionSchemaTemplate&) = default;

    const OldSchema& oldSchema() const { return old_; }

    // An absent new entry falls back to the old one.
    bool readsOtherEntries() const override { return true; }

    void loadStored(mdb::Property& out, InheritanceChain& chain) const override {
        try {
            NewSchema::loadStored(out, chain);
            return;
        } catch (const mdb::error_explicit_nullprop&) {
            throw;
        } catch (const mdb::error_implicit_nullprop&) {
            if (old_.id() == this->id()) throw;
        } catch (const mdb::error_wrongtype&) {
        }
        old_stored old(old_.id());
        try {
            old_.loadStored(old, chain);
        } catch (const mdb::error_nullprop&) {
            out.inherited = old.inherited;
            throw;
        }
        Conversion::convert(old, static_cast<new_stored&>(out));
        out.inherited = old.inherited;
    }

  private:
    OldSchema old_;
};

}  // namespace dbcache
