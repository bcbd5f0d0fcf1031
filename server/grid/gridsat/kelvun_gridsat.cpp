// kelvun-gridsat: the grid satellite synchronisation of a station (queue 19).
#include "server/grid/gridsat/gridsat_main.h"

int main() { return gridsat::gridsat_main(); }
