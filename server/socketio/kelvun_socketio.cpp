// kelvun-socketio: the front end that agents, the web interface, the tools
// and other stations connect to.
#include "server/socketio/frame.h"

int main() { return socketio::socketio_main(); }
