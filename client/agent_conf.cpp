#include "client/agent_conf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "client/agent_log.h"
#include "client/fatal_error.h"
#include "client/utilities.h"
#include "common/errors.h"
#include "common/port_number.h"
#include "common/text.h"

namespace agent {

namespace {

constexpr std::size_t kValueBuffer = 1024;
constexpr std::size_t kMaxServers = 255;

std::atomic<bool> foundInCurrentUser{false};
std::atomic<platform::RegistryRoot> variablesRoot{platform::RegistryRoot::LocalMachine};

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string trimmed(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && isSpace(text[begin])) ++begin;
    while (end > begin && isSpace(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

bool isTextType(platform::RegistryType type) {
    return type == platform::RegistryType::sz || type == platform::RegistryType::expand_sz ||
           type == platform::RegistryType::multi_sz;
}

// Which hives hold the agent's key, looked at once per reading of the
// settings: a missing key is said once, not for every setting, and the
// machine's not at all when the current user's holds the settings.
struct Hives {
    bool user = false;
    bool machine = false;
};

bool openKey(platform::RegistryRoot root, bool quiet) {
    platform::Registry::Key key;
    const platform::Registry::Status s = platform::Registry::open(root, kAgentKey, key);
    if (!s.ok() && !quiet)
        log(root == platform::RegistryRoot::CurrentUser ? -1 : 1, "Cannot open path \"%s\": %s",
            kAgentKey, s.text.c_str());
    return s.ok();
}

Hives findHives() {
    Hives h;
    h.user = openKey(platform::RegistryRoot::CurrentUser, false);
    h.machine = openKey(platform::RegistryRoot::LocalMachine, h.user);
    return h;
}

std::optional<std::string> read_setting(const Hives& hives, const char* name) {
    if (hives.user) {
        if (std::optional<std::string> value =
                read_registry_value(platform::RegistryRoot::CurrentUser, kAgentKey, name, false)) {
            if (!foundInCurrentUser.exchange(true))
                log(1, "Found key in current user's registry - will store variables there too");
            set_variables_root(platform::RegistryRoot::CurrentUser);
            return value;
        }
    }
    if (!hives.machine) return std::nullopt;
    return read_registry_value(platform::RegistryRoot::LocalMachine, kAgentKey, name, false);
}

int32_t number(const std::string& text) { return static_cast<int32_t>(parse_uint64(text)); }

bool flag(const std::string& text) { return toLower(text) == "true"; }

// Each returns false when the reading stops.
bool apply_number(agent_conf&, int32_t& field, const std::optional<std::string>& value) {
    if (value) field = number(*value);
    return true;
}

bool apply_flag(agent_conf&, bool& field, const std::optional<std::string>& value) {
    if (value) field = flag(*value);
    return true;
}

bool apply_text(agent_conf&, std::string& field, const std::optional<std::string>& value) {
    if (value) field = *value;
    return true;
}

bool apply_optional(agent_conf&, std::optional<std::string>& field,
                    const std::optional<std::string>& value) {
    field = value;
    return true;
}

bool apply_optional_nonempty(agent_conf&, std::optional<std::string>& field,
                             const std::optional<std::string>& value) {
    if (value && !value->empty())
        field = value;
    else
        field.reset();
    return true;
}

bool apply_required(agent_conf&, std::string& field, const std::optional<std::string>& value) {
    if (!value) return false;
    field = *value;
    return true;
}

bool apply_port(agent_conf&, uint16_t& field, const std::optional<std::string>& value) {
    if (value) {
        // Read whole, not through number()'s 32 bits: cut to 16 bits a port
        // past them would name another one.
        const uint64_t read = parse_uint64(*value);
        if (read == 0) {
            field = kDefaultServerPort;
        } else if (const std::optional<uint16_t> port =
                       ports::portOf(read > uint64_t(ports::kLastPort) ? -1 : int64_t(read))) {
            field = *port;
        } else {
            fatal_error("server_port: Port %s is not a port (1 to 65535)",
                        std::to_string(read).c_str());
        }
    }
    if (field == 0) field = kDefaultServerPort;
    return true;
}

bool apply_safte(agent_conf& conf, bool&, const std::optional<std::string>& value) {
    if (!value) return true;
    const std::string lower = toLower(*value);
    if (lower == "true") conf.safte_assume_active = true;
    if (lower == "false") conf.safte_assume_inactive = true;
    return true;
}

bool apply_counter_level(agent_conf&, uint32_t& field, const std::optional<std::string>& value) {
    if (!value) return true;
    static const struct {
        const char* name;
        uint32_t level;
    } kLevels[] = {{"novice", 100}, {"advanced", 200}, {"expert", 300}, {"wizard", 400}};
    const std::string lower = toLower(*value);
    for (const auto& level : kLevels) {
        if (lower == level.name) {
            field = level.level;
            return true;
        }
    }
    std::size_t end = 0;
    const uint64_t n = parse_uint64(lower, &end);
    const bool whole = !lower.empty() && end == lower.size() && lower[0] >= '0' && lower[0] <= '9';
    field = whole ? static_cast<uint32_t>(n) : 200;
    return true;
}

}  // namespace

std::string default_log_file() {
    return default_log_file(::geteuid() == 0, kRootLogDirectory, kServiceLogDirectory);
}

std::string default_log_file(bool as_root, const std::string& root_directory,
                             const std::string& service_directory) {
    if (as_root) return root_directory + "/agent.log";
    struct stat st;
    if (::stat(service_directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return service_directory + "/agent.log";
    return "var/log/agent.log";
}

std::optional<std::string> read_registry_value(platform::RegistryRoot root, const std::string& path,
                                               const std::string& name, bool quiet) {
    const int level = root == platform::RegistryRoot::CurrentUser ? -1 : 1;
    platform::Registry::Key key;
    if (platform::Registry::Status s = platform::Registry::open(root, path, key); !s.ok()) {
        if (!quiet) log(level, "Cannot open path \"%s\": %s", path.c_str(), s.text.c_str());
        return std::nullopt;
    }
    std::string data;
    platform::RegistryType type = platform::RegistryType::sz;
    platform::Registry::Status s = platform::Registry::query(key, name, kValueBuffer, data, &type);
    // A text needs room for its terminating zero as well.
    if (s.ok() && isTextType(type) && data.size() >= kValueBuffer)
        s = platform::Registry::Status{EOVERFLOW, error::systemErrorText(EOVERFLOW)};
    if (!s.ok()) {
        if (!quiet) log(level, "Cannot read key \"%s\": %s", name.c_str(), s.text.c_str());
        return std::nullopt;
    }
    if (data.empty()) return std::string();
    return trimmed(std::string_view(data.c_str()));
}

std::optional<agent_conf> read_agent_conf() {
    agent_conf conf;
    conf.log_file = default_log_file();
    conf.variable_file = conf.log_file;
    const Hives hives = findHives();
#define AGENT_SETTING(value, kind, field) \
    if (!apply_##kind(conf, conf.field, read_setting(hives, #value))) return std::nullopt;
#include "client/agent_settings.def"
#undef AGENT_SETTING
    conf.checkin_interval = 30;
    return conf;
}

std::vector<server_entry> parse_server_list(const std::string& text) {
    std::vector<server_entry> servers;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find_first_of(", ", at);
        const std::string piece = text.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (piece.empty()) continue;
        if (servers.size() >= kMaxServers) fatal_error("Too many servers in list");
        server_entry entry;
        const std::size_t colon = piece.find(':');
        entry.name = piece.substr(0, colon);
        if (colon != std::string::npos && colon + 1 < piece.size()) {
            const std::string port = piece.substr(colon + 1);
            char* stop = nullptr;
            const long value = std::strtol(port.c_str(), &stop, 0);
            // A port out of range must not wrap to another one; 0 stands for
            // the settings' port.
            const std::optional<uint16_t> given =
                value == 0 ? std::optional<uint16_t>(0) : ports::portOf(value);
            if (stop != port.c_str() + port.size() || !given)
                fatal_error("Could not parse port number");
            entry.port = *given;
        }
        servers.push_back(std::move(entry));
    }
    return servers;
}

platform::RegistryRoot variables_root() { return variablesRoot.load(); }

void set_variables_root(platform::RegistryRoot root) { variablesRoot.store(root); }

}  // namespace agent
