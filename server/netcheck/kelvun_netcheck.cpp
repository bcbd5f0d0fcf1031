// kelvun-netcheck: the child of the remote checker that runs network
// service dialogues for it, any number at once, over its standard streams.
#include "server/netcheck/net_check.h"

int main() { return netcheck::netcheck_main(); }
