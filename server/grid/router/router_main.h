// The process of kelvun-router (queue 16): start-up under the daemon, the
// grid configuration's subscription, the event loop with its timed
// callbacks, and the orderly shutdown (the subscription forgotten, the
// grid shut down at kelvun-socketio, then the messenger's handshake).
#pragma once

namespace router {

// Exit code 0 after an orderly shutdown, 1 when an exception ended it.
int router_main();

}  // namespace router
