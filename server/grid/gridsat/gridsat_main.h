// The process of kelvun-gridsat (queue 19): start-up under the daemon, the
// event loop with its timed callbacks, and the orderly end.
#pragma once

namespace gridsat {

// Exit code 0 after an orderly end, 1 when an exception ended it.
int gridsat_main();

}  // namespace gridsat
