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
// "create_fails": the creations refused because their first update failed.
meter::IntegerCounter& failedCreations();
// "num_cache_objs": the stored-object handlers alive, one up per handler
// built and one down per handler destroyed.
meter::IntegerGauge& numCacheObjects();
// The child listings of stored objects: "with_sibling" lookups of a
// sibling name, "with_sibling_found" the lookups that found a loaded
// child, "children" the listings, "children_count" the stored children
// listed.
meter::IntegerCounter& siblingLookups();
meter::IntegerCounter& siblingHits();
meter::IntegerCounter& childrenListings();
meter::IntegerCounter& childrenListed();
// "time" / "encode": the property encodings of stored objects.
meter::MicroSecondTiming& encodeTime();
// "domain_statusinfo", "root_domain_statusinfo": the computations of a
// domain's status information, and of the root domain's.
meter::MicroSecondTiming& domainStatusInfoTime();
meter::MicroSecondTiming& rootDomainStatusInfoTime();

}  // namespace dbcache
