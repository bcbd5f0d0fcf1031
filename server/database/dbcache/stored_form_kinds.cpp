/*
 * Changes how three property kinds read a value and leaves the rest to their base kinds: dotted
 * text becomes an OID on input, a second entry stands in for a missing one, and a companion
 * boolean can hide a loaded number.
 */
#include "server/database/dbcache/stored_form_kinds.h"

#include <string>
#include <vector>

#include "common/text_parse.h"

namespace dbcache {

void PropertySnmpOidSchema::fromTql(const tql::property_t& value, ObjectHandler& handler,
                                    InheritanceChain& chain, ValueSlot& slot) const {
    const auto* text = dynamic_cast<const tql::property_string_t*>(&value);
    if (text == nullptr) {
        OidKind::fromTql(value, handler, chain, slot);
        return;
    }
    // Name, modifiers and null mark are carried over, so the base kind handles inherit and null
    // requests as for a real OID. The text "1.3.6" becomes 1, 3, 6.
    tql::property_oid_t oid;
    oid.name = text->name;
    oid.modifiers = text->modifiers;
    oid.is_null = text->is_null;
    if (!text->is_null) {
        for (const std::string& piece : splitToList(text->value, '.', true))
            oid.value.push_back(uint32_t(parseInt(piece)));
    }
    OidKind::fromTql(oid, handler, chain, slot);
}

void PropertyStateColorsSchema::loadStored(mdb::Property& out, InheritanceChain& chain) const {
    try {
        StringKind::loadStored(out, chain);
        return;
    } catch (const mdb::error_implicit_nullprop&) {
        // An object that is not stored has no older entry to consult, so its null stands.
        if (!chain.stored()) throw;
    }
    mdb::PropertyString unit(kUnitProperty);
    try {
        unit.load(chain.level(0));
    } catch (const mdb::error_wrongtype&) {
        out.inherited = false;
        throw mdb::error_explicit_nullprop("Colours of " + name() + " held as a unit");
    } catch (const mdb::error_nullprop&) {
        // The null of `unit` becomes this property's own, so its mark must be copied before the
        // exception goes on.
        out.inherited = unit.inherited;
        throw;
    }
    static_cast<mdb::PropertyString&>(out).value = std::move(unit.value);
    out.inherited = unit.inherited;
}

void PropertyUI32WithActiveSchema::loadStored(mdb::Property& out, InheritanceChain& chain) const {
    // A null of the property itself is raised here, before the companion is looked at.
    BoundedUnsignedKind::loadStored(out, chain);
    mdb::PropertyBool active(companion_);
    active.load(chain.level(0));
    if (!active.value)
        throw mdb::error_explicit_nullprop("Property " + std::to_string(id()) +
                                           " reads null while " + std::to_string(companion_) +
                                           " is false");
}

}  // namespace dbcache
