// Settings read from a registry key into an option map, and settings written
// back to one.
#pragma once

#include <map>
#include <string>

#include "common/options.h"
#include "platform/registry.h"

// Adds every non-empty value of the key (verbatim, line = enumeration index
// minus one), enumerated from the last value down to the first; names already
// in the map keep their value. With create the key's parent is opened and the
// key created below it when it is missing. Failures raise error::syserror;
// values added before the failure stay in the map.
void read_registry_options(platform::RegistryRoot root, const std::string& path, option_map_t& map,
                           bool create);
inline void read_registry_key(platform::RegistryRoot root, const std::string& path,
                              option_map_t& map, bool create) {
    read_registry_options(root, path, map, create);
}

// Writes every pair as a string value of the key, creating the key below its
// parent when it is missing; values of the key that are not in the map are
// left as they are. Failures raise error::syserror.
void write_registry_key(platform::RegistryRoot root, const std::string& path,
                        const std::map<std::string, std::string>& values);
