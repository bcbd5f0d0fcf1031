// kelvun-gridmaster: the grid master synchronisation of a station (queue 18).
#include "server/grid/gridmaster/gridmaster_main.h"

int main() { return gridmaster::gridmaster_main(); }
