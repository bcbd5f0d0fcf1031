// kelvun-dbms-fixture: the database server as the benchmarks start it, with
// the classes of fixture_classes.h; never installed.
#include "server/database/dbms/dbms_main.h"
#include "tests/server/database/dbms/fixture_classes.h"

int main() { return dbms::dbms_main(dbmstest::fixtureServerClasses()); }
