// kelvun-dbms: the object database server.
#include "server/database/dbms/dbms_main.h"
#include "server/database/schemas/classes.h"

int main() { return dbms::dbms_main(schemas::classFactories()); }
