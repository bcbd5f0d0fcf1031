// kelvun-dbms: the object database server.
#include "server/database/dbms/dbms_main.h"

int main() { return dbms::dbms_main(); }
