/*
 * Defines the metric objects of the "dbcache" group once for the whole process and hands them out
 * by reference. The objects have internal linkage, so other code reaches them through the
 * accessors at the end, and callers of one accessor all update the same object. Nothing is
 * measured here; the callers do the timing and counting.
 */
#include "server/database/dbcache/metrics.h"

namespace dbcache {

namespace {

// Static objects, so that they exist (and are published) before the first
// request, in their order of construction.
meter::Group group(nullptr, "dbcache");
meter::MicroSecondTiming primaryKey(&group, "primary_key_time", "us",
                                    "The time spent checking for duplicate primary keys");
meter::IntegerCounter loadInside(&group, "load_inside_tx", "", "Loads inside transaction context");
meter::IntegerCounter loadOutside(&group, "load_outside_tx", "",
                                  "Loads outside transaction context");
meter::IntegerCounter createFails(
    &group, "create_fails", "",
    "Number of times creation of an object fails because of constraints");
// A gauge rather than a counter, because the number falls again when a handler is destroyed.
meter::IntegerGauge cacheObjects(&group, "num_cache_objs", "", "Number of objects cached in ram");
meter::IntegerCounter withSibling(&group, "with_sibling", "", "");
meter::IntegerCounter withSiblingFound(&group, "with_sibling_found", "", "");
meter::IntegerCounter children(&group, "children", "", "");
meter::IntegerCounter childrenCount(&group, "children_count", "", "");
// Must stay after group and before encoding: statics of one file are constructed top to bottom,
// and each constructor here is given its parent's address. Moved below encoding, it would be
// passed on before it was constructed.
meter::Group timeGroup(&group, "time");
meter::MicroSecondTiming encoding(&timeGroup, "encode", "us", "Time spent encoding TQL properties");
meter::MicroSecondTiming domainStatusInfo(&group, "domain_statusinfo", "us",
                                          "Calculations of status icon colors");
meter::MicroSecondTiming rootDomainStatusInfo(&group, "root_domain_statusinfo", "us",
                                              "Calculations of status icon colors for root domain");

}  // namespace

// The accessors create nothing on demand. C++ leaves the order of static construction across files
// open, so a static initializer elsewhere must not rely on these objects being constructed yet.
meter::Group& dbcacheMetrics() { return group; }
meter::MicroSecondTiming& primaryKeyTime() { return primaryKey; }
meter::IntegerCounter& loadInsideTransaction() { return loadInside; }
meter::IntegerCounter& loadOutsideTransaction() { return loadOutside; }
meter::IntegerCounter& failedCreations() { return createFails; }
meter::IntegerGauge& numCacheObjects() { return cacheObjects; }
meter::IntegerCounter& siblingLookups() { return withSibling; }
meter::IntegerCounter& siblingHits() { return withSiblingFound; }
meter::IntegerCounter& childrenListings() { return children; }
meter::IntegerCounter& childrenListed() { return childrenCount; }
meter::MicroSecondTiming& encodeTime() { return encoding; }
meter::MicroSecondTiming& domainStatusInfoTime() { return domainStatusInfo; }
meter::MicroSecondTiming& rootDomainStatusInfoTime() { return rootDomainStatusInfo; }

}  // namespace dbcache
