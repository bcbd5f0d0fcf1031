/*
 * Registers the properties shared by the check classes, supplies fresh forecast schemas for each
 * subtype key, and computes hasInherits by trying to load the object's own stored inherits.
 */
#include "server/database/dbcache/check_schema.h"

#include <utility>

#include "server/database/dbcache/object_handler.h"
#include "server/database/dbcache/pflag.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/object_ref.h"

namespace dbcache {

namespace {

constexpr uint32_t kInherits = 59;
constexpr uint32_t kHasInherits = 60;
// The "!" mark of a select step: every property.
constexpr int32_t kAllProperties = 2;

}  // namespace

CheckSchema::CheckSchema(node_type_t nodeType, uint32_t tqlClass, int32_t originCode,
                         CheckBaseProperties properties)
    : NodetypeSchema(nodeType, tqlClass, originCode), forecast_(std::move(properties.forecast)) {
    for (std::unique_ptr<PropertySchema>& schema : properties.common)
        addProperty(std::move(schema), kAllSubtypes, false);
    addChildClass(kActionConnectionClass, kActionConnectionNodetype);
}

void CheckSchema::encodeComputed(ObjectHandler& handler, InheritanceChain& chain,
                                 const tql::select_node_t& selection, tql::property_map& result) {
    if ((selection.flags & kAllProperties) == 0 &&
        selection.wanted_properties.count(kHasInherits) == 0)
        return;
    result[kHasInherits] = tql::property_boolean_t::create(
        kHasInherits, ownInheritsSet(*this, handler, chain), pflag::computed);
}

void CheckSchema::addCheckProperties(int32_t subtype) {
    if (!forecast_) return;
    // Each schema is moved into the class, so the factory has to run again on every call; a set
    // kept from an earlier call would hold only null pointers.
    for (std::unique_ptr<PropertySchema>& schema : forecast_())
        addProperty(std::move(schema), subtype, false);
}

// The loaded value itself is dropped: what counts is whether loadStored raises error_nullprop. The
// entry is looked up under the handler's own subtype, and other exceptions pass through to the
// caller.
bool ownInheritsSet(NodetypeSchema& schema, ObjectHandler& handler, InheritanceChain& chain) {
    const PropertyEntry& entry =
        schema.properties()[schema.findProperty(kInherits, handler.subtype())];
    mdb::PropertyNodeId own(kInherits);
    try {
        entry.schema->loadStored(own, chain);
    } catch (const mdb::error_nullprop&) {
        return false;
    }
    return true;
}

}  // namespace dbcache
