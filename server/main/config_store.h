// Where the daemon's settings come from: a configuration file of
// "name = value" lines, or the registry key SOFTWARE\Kelvun\KVServer of the
// current user, else of the local machine.
#pragma once

#include <optional>
#include <string>

#include "common/options.h"
#include "platform/config_file.h"

namespace kelvund {

inline constexpr const char* kSettingsKey = "SOFTWARE\\Kelvun\\KVServer";

// The configuration-file reader (platform/config_file.h).
using platform::read_config_file;

// What the settings were read from, for the daemon's checks on it.
struct SettingsSource {
    bool fromRegistry = false;
    std::string file;  // the configuration file, or the hive file of the key
};

// Fills the map from the file when a path is given (the registry is not read);
// otherwise from the current user's settings key, or, when reading that raises,
// from the local machine's (values already read from the current user's key
// stay and win).
SettingsSource loadSettings(const std::optional<std::string>& configFile, option_map_t& map);

// A warning text when the source can be read by other users than its owner
// (it holds the modem's SIM PIN); nothing otherwise.
std::optional<std::string> settingsPermissionWarning(const SettingsSource& source);

}  // namespace kelvund
