// kelvun-scantcp: the child of the network scanner that tells whether TCP
// ports accept connections, one request after the other.
#include "server/scantcp/scantcp.h"

int main() { return scan::scantcp_main(); }
