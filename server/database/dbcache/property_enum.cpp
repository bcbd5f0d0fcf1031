#include "server/database/dbcache/property_enum.h"

namespace dbcache {

void refuseEnumConstChange(const PropertySchema& schema) {
    throw errors::tql(8, "Cannot update const property " + schema.name());
}

void refuseEnumValue(const PropertySchema& schema) {
    throw errors::tql(10, "Invalid value for property " + schema.name());
}

#define KELVUN_VALUE(value, text)
#define KELVUN_ENUMERATION(Type, code, name, ...) template class PropertyEnumSchema<Type>;
#define KELVUN_ENUMERATION_FROM(Type, code, name, function) KELVUN_ENUMERATION(Type, code, name)
#define KELVUN_PUBLISHED_ENUMERATION(code, name, ...)
#include "server/database/dbcache/enumerations.def"
#undef KELVUN_PUBLISHED_ENUMERATION
#undef KELVUN_ENUMERATION_FROM
#undef KELVUN_ENUMERATION
#undef KELVUN_VALUE

}  // namespace dbcache
