// The server settings that defaults and initial values of the class
// tables come from. The server sets them from its configuration before it
// builds the class schemas; a class built later keeps what it read.
#pragma once

#include <cstdint>
#include <string>

namespace schemas {

struct SchemaSettings {
    uint32_t socketioBindPort = 3241;  // socketio_bind_port
    std::string snmpDefaultCommunity;  // snmp_default_community
    std::string hostName;              // host_name, the server's address
};

void setSchemaSettings(SchemaSettings settings);
const SchemaSettings& schemaSettings();
// Counts the settings set so far, from 1: what was looked up under older
// settings is looked up again.
uint64_t schemaSettingsGeneration();

}  // namespace schemas
