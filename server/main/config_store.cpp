/*
 * Reads the daemon's settings into the option map and remembers which file they came from, so that
 * the permission check can later look at that same file.
 */
#include "server/main/config_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include "common/errors.h"
#include "platform/registry_options.h"

namespace kelvund {

SettingsSource loadSettings(const std::optional<std::string>& configFile, option_map_t& map) {
    SettingsSource source;
    if (configFile) {
        read_config_file(*configFile, map, false);
        source.file = *configFile;
        return source;
    }
    source.fromRegistry = true;
    platform::RegistryRoot root = platform::RegistryRoot::CurrentUser;
    try {
        read_registry_key(root, kSettingsKey, map, false);
    } catch (const error::Exception&) {
        // root is switched before the second read so that the lookup below names the hive that
        // served last. A failure of this read passes to the caller.
        root = platform::RegistryRoot::LocalMachine;
        read_registry_key(root, kSettingsKey, map, false);
    }
    platform::Registry::Key key;
    // When the key cannot be opened the file name stays empty, and settingsPermissionWarning then
    // returns nothing.
    if (platform::Registry::open(root, kSettingsKey, key).ok()) source.file = key.file();
    return source;
}

std::optional<std::string> settingsPermissionWarning(const SettingsSource& source) {
    struct stat st;
    if (source.file.empty() || ::stat(source.file.c_str(), &st) != 0) return std::nullopt;
    // Mode 600 has neither read bit and ends here; 640 and 644 go on to the ownership test.
    if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return std::nullopt;
    // Another user's file (root's, as installed) that only the service's own
    // group may read: no one the server does not run as reads it.
    if ((st.st_mode & S_IROTH) == 0 && st.st_uid != ::geteuid() && st.st_gid == ::getegid())
        return std::nullopt;
    return std::string(source.fromRegistry ? "Settings hive " : "Configuration file ") + "\"" +
           source.file +
           "\" is readable by other users; it holds modem_sim_pin: make it readable by its "
           "owner only (mode 600)";
}

}  // namespace kelvund
