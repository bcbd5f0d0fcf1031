// The plain property kinds: the instances of the property schema template
// (property_template.h) by value type, named for the class schemas' tables.
#pragma once

#include <cstdint>

#include "server/database/dbcache/conversions.h"
#include "server/database/dbcache/property_template.h"
#include "server/database/mdb/property.h"

namespace dbcache {

using StoredSigned = mdb::PropertySomething32<int, 2>;
using StoredUnsigned = mdb::PropertySomething32<unsigned int, 1>;
using StoredCount = mdb::PropertySomething32<common::count_t, 8>;
using StoredDate = mdb::PropertySomething32<int64_t, 7>;
using StoredNodeIdSet = mdb::PropertyList<mdb::PropertyNodeId>;
using StoredStringList = mdb::PropertyList<mdb::PropertyString>;

// An entry of property_kinds.def becomes an alias plus an extern declaration, which leaves the
// instantiation to property_kinds.cpp. A change to the arguments here must be made there too, or
// the link ends with undefined symbols.
#define KELVUN_KIND(Name, Stored, Tql, Policy)                \
    using Name = PropertySchemaTemplate<Stored, Tql, Policy>; \
    extern template class PropertySchemaTemplate<Stored, Tql, Policy>;
// For kinds whose policy is Assign over the same two types, so that an entry needs to name them
// only once.
#define KELVUN_ASSIGN_KIND(Name, Stored, Tql)                              \
    using Name = PropertySchemaTemplate<Stored, Tql, Assign<Stored, Tql>>; \
    extern template class PropertySchemaTemplate<Stored, Tql, Assign<Stored, Tql>>;
// Takes the same entry as the assign kind but builds on the boundable template.
#define KELVUN_BOUNDED_KIND(Name, Stored, Tql)                                      \
    using Name = BoundablePropertySchemaTemplate<Stored, Tql, Assign<Stored, Tql>>; \
    extern template class BoundablePropertySchemaTemplate<Stored, Tql, Assign<Stored, Tql>>;
#include "server/database/dbcache/property_kinds.def"
#undef KELVUN_BOUNDED_KIND
#undef KELVUN_ASSIGN_KIND
#undef KELVUN_KIND

}  // namespace dbcache
