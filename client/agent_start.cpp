/*
 * Turns the program's arguments into a command_line record, then that record into an agent_conf,
 * and picks the server list and host identifier from stored variables. Parsing only records what
 * was given: the port and level stay text until one of the two settings functions reads them.
 * settings_from_command_line builds a configuration from the switches alone and yields nothing
 * when they don't suffice; apply_overrides changes one that already exists.
 * choose_servers_and_identity works on the resulting server list and name, so it has to run after
 * these are final.
 */
#include "client/agent_start.h"

#include <cstdlib>
#include <cstring>

#include "client/agent_log.h"
#include "client/fatal_error.h"
#include "client/upgrade.h"
#include "common/banner.h"
#include "common/port_number.h"

namespace agent {

namespace {

// Text without leading digits gives 0, which callers can't tell from a real 0; trailing characters
// are ignored, so "3x" gives 3.
int32_t number(const std::string& text) {
    return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

// The -p switch's port, 0 for none that reads as a number; a number that is
// no port ends the agent rather than being cut to 16 bits, another port.
uint16_t port_switch(const std::string& text) {
    const long long read = std::strtoll(text.c_str(), nullptr, 10);
    // strtoll gives 0 both for "0" and for text such as "abc", so both mean no port here. A value
    // like 70000 goes on to portOf instead of being cut to 4464.
    if (read == 0) return 0;
    const std::optional<uint16_t> port = ports::portOf(read);
    if (!port) fatal_error("-p: %s", ports::notAPortText(read).c_str());
    return *port;
}

// A whole number with an optional sign and base prefix.
bool whole_number(const char* text, int64_t& value) {
    if (*text == 0) return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but doesn't clear it on success, so an older error would
    // otherwise make a good number fail the test below.
    errno = 0;
    // Base 0 lets the prefix decide: "16" and "0x10" both give 16, while "010" gives 8.
    value = std::strtoll(text, &end, 0);
    return *end == 0 && errno == 0;
}

}  // namespace

command_line parse_command_line(int argc, char** argv) {
    command_line line;
    int i = 1;
    while (i < argc) {
        // The loop advances i separately in each branch and not here, so parse_upgrade_option must
        // have moved i past what it took when it returns true.
        if (parse_upgrade_option(argc, argv, i)) continue;
        const std::string option = argv[i];
        struct value_option {
            const char* name;
            // A pointer to member lets a single loop store the value of whichever option matched.
            std::optional<std::string> command_line::*field;
        };
        static const value_option kValues[] = {
            {"-c", &command_line::name},     {"-s", &command_line::servers},
            {"-d", &command_line::domain},   {"-p", &command_line::port},
            {"-l", &command_line::level},    {"-t", &command_line::variables},
            {"-m", &command_line::log_file},
        };
        bool taken = false;
        for (const value_option& v : kValues) {
            if (option != v.name) continue;
            if (i + 1 >= argc) {
                line.what = command_line::action::usage;
                return line;
            }
            // The next argument is taken whatever it looks like: "-c -v" sets the name to "-v". A
            // repeated option overwrites the earlier value.
            line.*(v.field) = argv[i + 1];
            i += 2;
            taken = true;
            break;
        }
        if (taken) continue;
        if (option == "-f") {
            if (i + 1 >= argc) {
                line.what = command_line::action::usage;
                return line;
            }
            i += 2;
        } else if (option == "-v") {
            line.console = true;
            ++i;
        } else if (option == "-V") {
            line.what = command_line::action::version;
            return line;
        } else if (option == "--regression-test") {
            line.simulation.active = simulation_settings::mode::regression;
            ++i;
            // As many of the four numbers as follow.
            for (int n = 0; n < 4 && i < argc; ++n) {
                int64_t value = 0;
                // The argument that doesn't read as a number is left in place for the outer loop
                // to parse as an option. With "--regression-test 5 100 --quiet", fake_devices
                // becomes 5, first_time 100, and --quiet is handled next.
                if (!whole_number(argv[i], value)) break;
                switch (n) {
                    case 0:
                        line.simulation.fake_devices = static_cast<int32_t>(value);
                        break;
                    case 1:
                        line.simulation.first_time = value;
                        break;
                    case 2:
                        line.simulation.end_time = value;
                        break;
                    default:
                        line.simulation.repeat = static_cast<int32_t>(value);
                        break;
                }
                ++i;
            }
        } else if (option == "--fake-results") {
            line.simulation.active = simulation_settings::mode::fake_results;
            ++i;
        } else if (option == "--down") {
            line.down = true;
            line.console = true;
            line.down_minutes = 30;
            ++i;
        } else if (option.rfind("--down=", 0) == 0) {
            line.down = true;
            line.console = true;
            const int32_t minutes =
                static_cast<int32_t>(std::strtoll(option.c_str() + 7, nullptr, 10));
            // Zero, also from "--down=" or text that isn't a number, becomes one minute;
            // "--down=15" gives 15.
            line.down_minutes = minutes == 0 ? 1 : minutes;
            ++i;
        } else if (option == "--quiet") {
            line.quiet = true;
            ++i;
        } else {
            // Options parsed before this one stay set in the record, so a caller has to look at
            // what before using the other fields.
            line.what = command_line::action::usage;
            return line;
        }
    }
    return line;
}

std::string usage_text(const std::string& program) {
    return "Usage:  " + program +
           "  [-v][-V] [-f <config file>]\n"
           "                 [-c <name>] [-d <domain>]\n"
           "                 [-s <server name>] [-p <server port>]\n"
           "                 [-t <variables file>]\n"
           "                 [-l <log level>]\n"
           "                 [-m <log file>]\n"
           "                 [--down[=<minutes>]] --quiet\n";
}

std::string version_text() { return "\n Kelvun Agent : " + versionBanner() + "\n\n"; }

std::optional<agent_conf> settings_from_command_line(const command_line& line) {
    // Presence counts, not content: an empty -c passes here and then becomes no name below.
    if (!line.name || !line.servers || !line.domain || !line.variables || !line.log_file)
        return std::nullopt;
    agent_conf conf;
    conf.name = line.name->empty() ? std::nullopt : line.name;
    conf.server_list = *line.servers;
    conf.domain = *line.domain;
    conf.variable_file = *line.variables;
    conf.log_file = *line.log_file;
    const uint16_t port = line.port ? port_switch(*line.port) : 0;
    conf.port = port == 0 ? kDefaultServerPort : port;
    const int32_t level = line.level ? number(*line.level) : 0;
    conf.loglevel = level == 0 ? 1 : level;
    conf.log_days = 0;
    conf.max_log_files = 0;
    conf.max_data_retention_days = 0;
    conf.perf_cnt_level = 0;
    return conf;
}

// Only fields whose switch was given change; the rest of conf keeps its values.
void apply_overrides(const command_line& line, agent_conf& conf) {
    if (line.name) {
        conf.name = line.name->empty() ? std::nullopt : line.name;
        log(0, "Config: Using specified name \"%s\"", line.name->c_str());
    }
    if (line.servers) {
        conf.server_list = *line.servers;
        log(0, "Config: Using specified server-names \"%s\"", line.servers->c_str());
    }
    if (line.domain) {
        conf.domain = *line.domain;
        log(0, "Config: Using specified domain \"%s\"", line.domain->c_str());
    }
    if (line.variables) {
        conf.variable_file = *line.variables;
        log(0, "Config: Using specified variables file \"%s\"", line.variables->c_str());
    }
    if (line.port) {
        const uint16_t port = port_switch(*line.port);
        if (port == 0) {
            log(2, "Config: Couldn't parse server-port. Using default");
            conf.port = kDefaultServerPort;
        } else {
            conf.port = port;
            log(0, "Config: Using specified server-port %i", port);
        }
    }
    if (line.level) {
        // Zero is stored as it is, whereas settings_from_command_line turns it into 1.
        conf.loglevel = number(*line.level);
        log(0, "Config: Using specified loglevel: %i", conf.loglevel);
    }
}

error_text choose_servers_and_identity(agent_conf& conf, variable_store& vars) {
    const std::optional<std::string> configured = vars.get("server_list_conf");
    const std::optional<std::string> cluster = vars.get("server_list_cluster");
    std::string in_use = conf.server_list;
    // With "a" both stored and configured and "a,b" as the cluster list, "a,b" is used. If either
    // variable is absent, or the configured list differs, the configured list is used and stored.
    if (configured && cluster && *configured == conf.server_list) {
        in_use = *cluster;
    } else if (error_text e = vars.set("server_list_conf", conf.server_list)) {
        return e;
    }
    conf.servers = parse_server_list(in_use);

    // A missing name is compared and stored as an empty string, so an agent without a name still
    // matches its own earlier entry and can keep its host_id.
    const std::string name = conf.name.value_or(std::string());
    const std::optional<std::string> name_conf = vars.get("name_conf");
    // Cleared first, so that a changed name, or a failure to store it, leaves no identifier from
    // before in conf.
    conf.host_id.reset();
    if (name_conf && *name_conf == name) {
        conf.host_id = vars.get("host_id");
    } else if (error_text e = vars.set("name_conf", name)) {
        return e;
    }
    return std::nullopt;
}

bool down_answer_ok(std::string& answer) {
    // "OK " alone has three characters and so counts as too short; "OK 5" succeeds. A longer
    // answer that fails is left unchanged for the caller.
    if (answer.size() < 4) {
        answer = "Too short message from server received";
        return false;
    }
    return answer.rfind("OK ", 0) == 0;
}

}  // namespace agent
