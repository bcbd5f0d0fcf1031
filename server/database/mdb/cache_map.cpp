/*
 * Lets the header's table template report failure without including the error header.
 */
#include "server/database/mdb/cache_map.h"

#include "common/errors.h"

namespace mdb {

void cacheMapAccountingFailure() { error::assertFail("accounting failure"); }

}  // namespace mdb
