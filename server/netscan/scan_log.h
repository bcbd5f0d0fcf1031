// The log category of the scanner's debug lines: a line is composed and
// sent only when this bit of the server's log mask is set.
#pragma once

#include <cstdint>

namespace netscan {

inline constexpr int32_t kScanDebug = 0x10000;

}  // namespace netscan
