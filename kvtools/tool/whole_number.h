// The decimal numbers of kelvun-tool's arguments and CSV fields, read over
// the whole text (white space around, one sign, digits; never empty), in
// full: a number beyond the range its
// target can hold is reported rather than cut to the range's end or
// wrapped, so that no value given is ever stored as another.
#pragma once

#include <cstdint>
#include <string_view>

namespace kvtool {

// The number in value and true when it lies in [low, high]; false when it
// lies outside (also when it is beyond 64 bits). A text that is not a
// number, the empty text among them, raises error::EParseError
// "Error parsing: " with the quoted text.
bool readWholeNumber(std::string_view text, int64_t low, int64_t high, int64_t& value);

}  // namespace kvtool
