// The agent's settings: string values of the registry key
// SOFTWARE\Kelvun\KVAgent, each looked up under the current user first and
// then under the local machine, so that a per-user installation overrides
// the machine's. They are read once at start into agent_conf; the command
// line may override some of them and the server later replaces the check-in
// interval and the server list.
//
// A value is read into a buffer of 1024 bytes (a longer one fails to read);
// an empty value stays empty, any other loses its leading and trailing white
// space; its registry type is not looked at. Numbers are read as decimal
// digits up to the first other character (text gives 0); a flag is set when
// the value, in lower case, is exactly "true".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace agent {

constexpr const char* kAgentKey = "SOFTWARE\\Kelvun\\KVAgent";
constexpr uint16_t kDefaultServerPort = 3241;

struct server_entry {
    std::string name;
    uint16_t port = 0;  // 0: the settings' port
};

struct agent_conf {
    std::optional<std::string> name;  // none also for an empty value
    std::string domain;
    std::optional<std::string> host_id;  // the variable host_id, set at start
    std::string server_list;             // the text
    std::vector<server_entry> servers;   // parsed from a server list text
    uint16_t port = kDefaultServerPort;
    std::string log_file;
    std::string variable_file;  // only named in messages
    std::optional<std::string> custom_chk_conf;
    std::optional<std::string> actions_conf;
    std::optional<std::string> log_chk_conf;
    int32_t loglevel = 1;
    int32_t log_days = 7;
    int32_t max_log_files = 5;
    int32_t max_data_retention_days = 7;
    bool use_psapi = false;
    uint32_t perf_cnt_level = 200;
    std::optional<std::string> skip_event_source;
    bool allow_autoupgrade = false;
    bool disable_smart = false;
    bool safte_assume_active = false;
    bool safte_assume_inactive = false;
    std::optional<std::string> disable_checks;  // none also for an empty value
    int32_t checkin_interval = 30;              // seconds

    int32_t server_count() const { return static_cast<int32_t>(servers.size()); }
};

// The directory of an agent's default log when it runs as root: its own,
// root's. The service's log directory belongs to the service's account,
// which could put there, in the place of root's log, another name of a file
// of root's to be written, or a FIFO or a file of its own to silence it.
constexpr const char* kRootLogDirectory = "/var/log/kelvun-agent";
// The service's log directory of a system installation.
constexpr const char* kServiceLogDirectory = "/var/log/kelvun";

// The default of logfile and variable_file: for an agent running as root
// "/var/log/kelvun-agent/agent.log"; for another "/var/log/kelvun/agent.log"
// when that directory exists (a system installation), else
// "var/log/agent.log" below the working directory (the installation's state
// directory). Nothing is made here: the log's opening makes root's directory.
std::string default_log_file();
// The same for the given user and directories, for tests.
std::string default_log_file(bool as_root, const std::string& root_directory,
                             const std::string& service_directory);

// One value of the key path under root, or none. Failures are logged at level
// -1 for the current user and 1 for the local machine, unless quiet: "Cannot
// open path \"%s\": %s" (key path, the system's text) when the key cannot be
// opened, "Cannot read key \"%s\": %s" (value name) when the value cannot be
// read.
std::optional<std::string> read_registry_value(platform::RegistryRoot root, const std::string& path,
                                               const std::string& name, bool quiet);

// The settings, read in this order: max_data_retention_days, name,
// server_list, server_port, domain, logfile, variable_file, custom_chk_conf,
// actions_conf, log_chk_conf, log_days, max_log_files, loglevel,
// allow_autoupgrade, use_psapi, disable_smart, safte_assume_active,
// perf_cnt_level, skip_event_source, disable_checks. None when server_list
// (the reading stops before server_port) or domain (before logfile) is
// missing. The first value found under the current user logs, once per
// process, at level 1 "Found key in current user's registry - will store
// variables there too" and sends the variables there.
std::optional<agent_conf> read_agent_conf();

// The pieces of the text between commas and spaces, each a host name or
// address with an optional ":" and port (a "0x" prefix reads hexadecimal, a
// leading 0 octal); a piece without port, or with an empty one, gets port 0.
// A port that does not fill the rest of its piece, or lies outside 0 to
// 65535, is the fatal error "Could not parse port number"; a 256th piece the
// fatal error "Too many servers in list".
std::vector<server_entry> parse_server_list(const std::string& text);

// Where the variables are stored: the current user once a setting was found
// there, else the local machine.
platform::RegistryRoot variables_root();
void set_variables_root(platform::RegistryRoot root);

}  // namespace agent
