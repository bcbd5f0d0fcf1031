// The entry of kelvun-netscan: start-up, the subscription on the scans of
// every domain, the main loop and the orderly end. A scan runs inside the
// handling of the subscription reply that claimed it; meanwhile the scan's
// loop reads the parent queue and puts every message other than metric
// requests aside until the scan has ended.
#pragma once

namespace netscan {

int netscan_main();

}  // namespace netscan
