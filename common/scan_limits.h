// How large a network scan may be. The database refuses a stored range
// above the bound and the scanner refuses to run one, so that a range of
// billions of addresses is never held in memory target by target.
#pragma once

#include <cstdint>

namespace netscan {

// The addresses of a scan's range, both ends included: a class-B network.
inline constexpr uint64_t kMaxScanRangeAddresses = 65536;

}  // namespace netscan
