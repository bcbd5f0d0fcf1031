// kelvun-nodeclass: the server program that applies node classes to nodes.
#include "server/nodeclass/frame.h"

int main() { return nodeclass::nodeclass_main(); }
