// The process of kelvun-gridmaster (queue 18): start-up under the daemon,
// the event loop with the periodic pass over the synchronisation records,
// and the orderly end.
#pragma once

namespace gridmaster {

// Exit code 0 after an orderly end, 1 when an exception ended it.
int gridmaster_main();

}  // namespace gridmaster
