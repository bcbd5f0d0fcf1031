// The metric group "dbcache" of the database server: the object model's
// measurements, members in the order of the server's metric tree.
#pragma once

#include "common/meter.h"

namespace dbcache {

meter::Group& dbcacheMetrics();
// "primary_key_time": the primary-key checks of the class schemas.
meter::MicroSecondTiming& primaryKeyTime();
// "load_inside_tx", "load_outside_tx": records loaded after a cache miss,
// with and without an open transaction.
meter::IntegerCounter& loadInsideTransaction();
meter::IntegerCounter& loadOutsideTransaction();
// The child listings of stored objects: "with_sibling" lookups of a
// sibling name, "with_sibling_found" the lookups that found a loaded
// child, "children" the listings, "children_count" the stored children
// listed.
meter::IntegerCounter& siblingLookups();
meter::IntegerCounter& siblingHits();
meter::IntegerCounter& childrenListings();
meter::IntegerCounter& childrenListed();
// "encode_time": the encodings of stored objects; "failed_creations": the
// creations whose first update failed.
meter::MicroSecondTiming& encodeTime();
meter::IntegerCounter& failedCreations();

}  // namespace dbcache
