// kelvun-keynegot: computes key sets and final keys for the front end.
#include "server/keys/keynegot/keynegot_main.h"

int main() { return keynegot::keynegot_main(); }
