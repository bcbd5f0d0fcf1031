// The daemon's filling of the server configuration record from its settings.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/options.h"
#include "queues/server_configuration.h"
#include "server/main/config_store.h"

namespace kelvund {

// What some defaults are made of.
struct MachineFacts {
    std::string hostName;         // webinterface_url, mail_server, cluster_members
    unsigned processorCount = 0;  // netcheck_process_pool_size 0
    // The local machine's host name and processor count.
    static MachineFacts current();
};

// Reads every setting of the record from the map, in the daemon's reading
// order; the first failing key raises its error::EParseError and stops.
void fillServerConfiguration(option_map_t& map, const MachineFacts& env,
                             control::Server_Configuration_Fields& record);

// Loads the settings (loadSettings) and fills the record from them. The record
// is only changed when the whole filling succeeds.
SettingsSource readServerConfiguration(const std::optional<std::string>& configFile,
                                       control::Server_Configuration_Fields& record,
                                       const MachineFacts& env = MachineFacts::current());

// The warnings the daemon logs at start about its settings: a source that
// others can read, an SNMP community left at its well-known default.
std::vector<std::string> settingsWarnings(const SettingsSource& source,
                                          const control::Server_Configuration_Fields& record);

// The warning the daemon logs at start when it runs with the effective user
// root; none for any other user.
std::optional<std::string> privilegeWarning(uid_t effectiveUser);

}  // namespace kelvund
