// The program kelvun-dbms: the object database server's start-up, main
// loop and orderly end.
#pragma once

#include <span>

#include "server/database/dbcache/schema_init.h"

namespace dbms {

// The server with the class schemas the factories build (the program's
// are schemas::classFactories()).
int dbms_main(std::span<const dbcache::ClassFactory> classes);

}  // namespace dbms
