// The TCP port list of a network scan, read one way by the database when a
// scan is stored and by the scanner when it runs one, so that a list the
// scanner could not run is never stored.
#pragma once

#include <cstdint>
#include <set>
#include <string_view>

namespace netscan {

// The ports of the list: numbers separated by commas, each read as
// parseUnsigned reads it (blanks before a number are allowed), empty parts
// passed over. A part that is no number, or a number above 65535 (which
// would wrap onto another port), raises error::EParseError.
std::set<uint16_t> parseScanPorts(std::string_view text);

}  // namespace netscan
