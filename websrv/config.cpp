/*
 * Collects options by name in one map, from the file or else the registry, and turns them into
 * typed settings with defaults. Lookups and the final check share that map: an entry no lookup has
 * marked used ends the read with an error, so a new setting needs its lookup before the check.
 */
#include "websrv/config.h"

#include "common/errors.h"
#include "common/options.h"
#include "platform/config_file.h"
#include "platform/registry_options.h"
#include "websrv/response.h"

namespace websrv {

config_t config;

namespace {

// Lets a file name be appended directly: "html" becomes "html/" and "html/" stays. Empty becomes
// "./", since a bare "/" would name the root directory.
std::string directory(const std::string& d) {
    if (d.empty()) return "./";
    return d.back() == '/' ? d : d + "/";
}

utime seconds(int32_t s) { return utime(s, 0); }

void checkUnknownOptions(const option_map_t& map) {
    for (const auto& [name, value] : map)
        if (!value.used) throw error::EParseError("Unknown configuration option: \"" + name + "\"");
}

}  // namespace

void readConfiguration(const std::string& fileName, config_t& into) {
    option_map_t map;
    bool fromFile = false;
    if (!fileName.empty()) {
        try {
            platform::read_config_file(fileName, map, false);
            fromFile = true;
        } catch (const error::Exception&) {
            // The registry stands in for a file that cannot be used.
        }
    }
    if (!fromFile) {
        try {
            read_registry_key(platform::RegistryRoot::CurrentUser, kRegistryKey, map, false);
        } catch (const error::Exception&) {
            read_registry_key(platform::RegistryRoot::LocalMachine, kRegistryKey, map, false);
        }
    }
    // Filled apart from the caller's record, which keeps its old values if a lookup or the check
    // below throws.
    config_t c;
    c.html_dir = configString(map, "html_dir", "html");
    c.cgi_dir = configString(map, "cgi_dir", "cgi");
    c.log_file = configString(map, "log_file", "error.log");
    c.port = static_cast<uint16_t>(get_integer_opt(map, "port", 1, 65535, 1234));
    c.server_string = configString(map, "server_string", http::defaultServerString());
    c.cgi_ext = configString(map, "cgi_ext", "cgi");
    c.index_file = configString(map, "index_file", "index.cgi");
    c.max_connections = static_cast<uint32_t>(get_integer_opt(map, "max_connections", 1, 1024, 32));
    c.time_out = seconds(get_integer_opt(map, "time_out", 1, 3600, 90));
    c.tick_time = seconds(get_integer_opt(map, "tick_time", 1, 86400, 1800));
    c.log_level = get_integer_opt(map, "log_level", 0, 16, 7);
    // The default is 7 days (7 * 86400). With 0 the connection loop still waits a second between
    // rotations.
    c.log_rotate_time = seconds(get_integer_opt(map, "log_rotate_time", 0, 2147483647, 604800));
    c.html_dir = directory(c.html_dir);
    c.cgi_dir = directory(c.cgi_dir);
    checkUnknownOptions(map);
    into = c;
}

}  // namespace websrv
