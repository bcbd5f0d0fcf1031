/*
 * Defines the two refusals of enumerated properties and instantiates PropertyEnumSchema for the
 * entries of stored_enumerations.def, matching the header's extern template declarations.
 */
#include "server/database/dbcache/property_enum.h"

namespace dbcache {

void refuseEnumConstChange(const PropertySchema& schema) {
    throw errors::tql(8, "Cannot update const property " + schema.name());
}

void refuseEnumValue(const PropertySchema& schema) {
    throw errors::tql(10, "Invalid value for property " + schema.name());
}

#define KELVUN_STORED_ENUMERATION(Type, code) template class PropertyEnumSchema<Type>;
#include "server/database/dbcache/stored_enumerations.def"
#undef KELVUN_STORED_ENUMERATION

}  // namespace dbcache
