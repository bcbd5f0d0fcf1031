/*
 * Hands out the server's own class factories, unchanged, as the fixture's classes.
 */
#include "tests/server/database/dbms/fixture_classes.h"

#include "server/database/schemas/classes.h"

namespace dbmstest {

std::span<const dbcache::ClassFactory> fixtureServerClasses() { return schemas::classFactories(); }

}  // namespace dbmstest
