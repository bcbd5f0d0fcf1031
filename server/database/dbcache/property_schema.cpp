/*
 * Supplies the behaviour a property kind gets when it overrides nothing, and the comparison of an
 * object's effective value with a given one.
 */
#include "server/database/dbcache/property_schema.h"

namespace dbcache {

PropertySchema::~PropertySchema() = default;

void PropertySchema::undoUpdate(ValueSlot& slot, ValueSlot& saved) const {
    slot.value = std::move(saved.value);
    slot.state = saved.state;
    saved.state = 0;
}

bool PropertySchema::isTsdbProperty() const { return false; }

bool PropertySchema::appliesTo(InheritanceChain&) const { return true; }

std::string PropertySchema::name() const { return tql::propertyName(id_); }

bool PropertySchema::valueDiffers(InheritanceChain& chain, const mdb::Property* value) const {
    ValueSlot mine;
    loadValue(chain, mine);
    // compare runs only with two values: one missing side already differs, and two missing sides
    // stop at mine.value.
    bool differs =
        bool(mine.value) != (value != nullptr) || (mine.value && compare(*mine.value, *value) != 0);
    releaseValue(mine);
    return differs;
}

ReferenceTargets::~ReferenceTargets() = default;

}  // namespace dbcache
