// kelvun-icmp: the child of the remote checker and the network scanner that
// sends their pings over one raw socket, many in flight at once.
#include "server/icmp/icmp.h"

int main() { return icmp::icmp_main(); }
