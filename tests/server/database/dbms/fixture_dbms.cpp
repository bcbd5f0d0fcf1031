// kelvun-dbms-fixture: the database server with the fixture classes of the
// tests in place of the classes it does not have yet; never installed.
#include "server/database/dbms/dbms_main.h"
#include "tests/server/database/dbms/fixture_classes.h"

int main() { return dbms::dbms_main(dbmstest::fixtureServerClasses()); }
