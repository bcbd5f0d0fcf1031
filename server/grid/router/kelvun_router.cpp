// kelvun-router: the grid router of a station (queue 16).
#include "server/grid/router/router_main.h"

int main() { return router::router_main(); }
