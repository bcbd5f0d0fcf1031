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
meter::IntegerCounter withSibling(&group, "with_sibling", "", "");
meter::IntegerCounter withSiblingFound(&group, "with_sibling_found", "", "");
meter::IntegerCounter children(&group, "children", "", "");
meter::IntegerCounter childrenCount(&group, "children_count", "", "");
meter::MicroSecondTiming encoding(&group, "encode_time", "us",
                                  "The time spent encoding stored objects");
meter::IntegerCounter failedCreates(&group, "failed_creations", "",
                                    "Creations whose first update failed");

}  // namespace

meter::Group& dbcacheMetrics() { return group; }
meter::MicroSecondTiming& primaryKeyTime() { return primaryKey; }
meter::IntegerCounter& loadInsideTransaction() { return loadInside; }
meter::IntegerCounter& loadOutsideTransaction() { return loadOutside; }
meter::IntegerCounter& siblingLookups() { return withSibling; }
meter::IntegerCounter& siblingHits() { return withSiblingFound; }
meter::IntegerCounter& childrenListings() { return children; }
meter::IntegerCounter& childrenListed() { return childrenCount; }
meter::MicroSecondTiming& encodeTime() { return encoding; }
meter::IntegerCounter& failedCreations() { return failedCreates; }

}  // namespace dbcache
