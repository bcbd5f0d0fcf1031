// Small helpers of the agent's plain functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace agent {

// Skips leading white space, then reads decimal digits up to the first other
// character: no sign, no overflow check (the value wraps modulo 2^64). 0 when
// no digit follows. end, when asked, is the offset of the first character
// not used (after the white space when there was no digit).
uint64_t parse_uint64(std::string_view text, std::size_t* end = nullptr);

}  // namespace agent
