// The program kelvun-dbms: the object database server's start-up, main
// loop and orderly end.
#pragma once

namespace dbms {

int dbms_main();

}  // namespace dbms
