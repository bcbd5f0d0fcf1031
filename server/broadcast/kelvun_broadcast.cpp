// kelvun-broadcast: the server program that answers the scan datagrams of
// configuration programs looking for servers on the network.
#include "server/broadcast/broadcaster.h"

int main() { return broadcast::broadcast_main(); }
