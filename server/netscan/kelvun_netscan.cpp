// kelvun-netscan: the server program that discovers the hosts and services
// of address ranges and creates nodes for them.
#include "server/netscan/netscan_main.h"

int main() { return netscan::netscan_main(); }
