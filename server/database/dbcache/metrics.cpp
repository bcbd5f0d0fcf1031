#include "server/database/dbcache/metrics.h"

namespace dbcache {

namespace {

// Static objects, so that they exist (and are published) before the first
// request, in their order of construction.
meter::Group group(nullptr, "dbcache");
meter::MicroSecondTiming primaryKey(&group, "primary_key_time", "us",
                                    "The time spent checking for duplicate primary keys");

}  // namespace

meter::Group& dbcacheMetrics() { return group; }
meter::MicroSecondTiming& primaryKeyTime() { return primaryKey; }

}  // namespace dbcache
