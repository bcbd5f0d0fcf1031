// Configuration files of "name = value" lines, read into an option store
// (common/options.h) beside the registry reader (platform/registry_options.h).
#pragma once

#include <string>

#include "common/options.h"

namespace platform {

// Adds the settings of a configuration file: blank lines and "#" comment lines
// are skipped; every other line is a name, "=" and the rest of the line as its
// value (values keep trailing blanks and comments). A line longer than 10239
// characters ends the reading after its first 10239. A file that cannot be
// opened raises error::EFStreamError, unless tolerateMissing is set; a line
// whose name is followed by anything but "=" raises error::EParseError, and
// the lines before it stay in the map.
void read_config_file(const std::string& path, option_map_t& map, bool tolerateMissing);

}  // namespace platform
