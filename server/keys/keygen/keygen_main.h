// The program kelvun-keygen: started by the daemon when a sibling asks for
// it (REQUEST_SPAWN_PROCESS with queue 11), it fills the key pool, gives the
// local station its key pairs when they are missing, and ends in order. It
// serves no requests; what arrives meanwhile is discarded.
#pragma once

namespace keygen {

// Queue 11 ("keyg"). The exit code: 0 after the orderly end, 1 after an
// error ("Caught: " and its text on standard error).
int keygen_main();

}  // namespace keygen
