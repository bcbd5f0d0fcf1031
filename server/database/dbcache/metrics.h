// The metric group "dbcache" of the database server: the object model's
// measurements, members in the order of the server's metric tree.
#pragma once

#include "common/meter.h"

namespace dbcache {

meter::Group& dbcacheMetrics();
// "primary_key_time": the primary-key checks of the class schemas.
meter::MicroSecondTiming& primaryKeyTime();

}  // namespace dbcache
