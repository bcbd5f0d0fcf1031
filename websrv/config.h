// The web server's settings: one record, filled once at start from a
// configuration file named on the command line or else from the registry
// key SOFTWARE\Kelvun\webserver (the current user's, then the local
// machine's), and read-only afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "common/utime.h"

namespace websrv {

inline constexpr const char* kRegistryKey = "SOFTWARE\\Kelvun\\webserver";

struct config_t {
    std::string html_dir;  // ends with "/"
    std::string cgi_dir;   // ends with "/"
    std::string log_file;
    uint16_t port = 0;
    std::string server_string;
    std::string cgi_ext;
    std::string index_file;
    uint32_t max_connections = 0;
    utime time_out;
    utime tick_time;
    int32_t log_level = 0;
    utime log_rotate_time;
};

// The settings of the running server.
extern config_t config;

// Fills the record. A file that cannot be read or has a syntax error is
// given up silently for the registry (what it gave before the error keeps
// precedence). Raises error::EParseError for an invalid setting or one that
// no setting reads ("Unknown configuration option: " + the name in double
// quotes), and the registry reader's error when neither key exists.
void readConfiguration(const std::string& fileName, config_t& into = config);

}  // namespace websrv
