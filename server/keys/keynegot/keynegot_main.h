// The program kelvun-keynegot: started by the daemon when a sibling first
// sends to queue 14, it answers key-set and final-key requests one at a
// time in arrival order and ends in order after 30 seconds without a
// message.
#pragma once

#include "common/utime.h"

namespace keynegot {

// The idle period: 30 s, or the milliseconds in $KELVUN_KEYNEGOT_IDLE_MS
// (for tests, which cannot wait that long), read once at start-up.
utime idleTimeout();

// Queue 14 ("kngt"). The exit code: 0 after the orderly end, 1 after an
// error ("Caught: " and its text on standard error).
int keynegot_main();

}  // namespace keynegot
