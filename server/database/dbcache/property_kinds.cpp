/*
 * Instantiates the schema templates that property_kinds.h declares extern, by reading
 * property_kinds.def again under other macro definitions; the template arguments must match on
 * both sides.
 */
#include "server/database/dbcache/property_kinds.h"

namespace dbcache {

#define KELVUN_KIND(Name, Stored, Tql, Policy) \
    template class PropertySchemaTemplate<Stored, Tql, Policy>;
#define KELVUN_ASSIGN_KIND(Name, Stored, Tql) \
    template class PropertySchemaTemplate<Stored, Tql, Assign<Stored, Tql>>;
#define KELVUN_BOUNDED_KIND(Name, Stored, Tql) \
    template class BoundablePropertySchemaTemplate<Stored, Tql, Assign<Stored, Tql>>;
#include "server/database/dbcache/property_kinds.def"
#undef KELVUN_BOUNDED_KIND
#undef KELVUN_ASSIGN_KIND
#undef KELVUN_KIND

}  // namespace dbcache
