// kelvun-tsdb: the server program that owns the time-series file and
// answers the other programs' requests for series and their data.
#include "server/tsdb/tsdb_main.h"

int main() { return tsdb::tsdb_main(); }
