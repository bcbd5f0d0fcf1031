#include "server/main/server_configuration_fill.h"

#include <unistd.h>

#include <climits>

#include "common/errors.h"

namespace kelvund {

namespace {

enum class Fill {
    STRING,
    STRING_OPT,
    ESCAPED_OPT,
    INTEGER_OPT,
    ENUM_OPT,
    BOOL_OPT,
    SET_OPT,
    INTEGER_ELSE,
    STRING_AFTER,
    MILLISECONDS,
    BOOL_AS_NUMBER,
    POOL_SIZE,
    KEYLENGTH_SET,
    LOG_MASK,
    NONE,
};

template <Fill F>
using Tag = std::integral_constant<Fill, F>;

// The arguments of one row; each getter takes what it needs.
struct Row {
    option_map_t& map;
    const MachineFacts& env;
    std::string key;
    std::string key2;
    int64_t low;
    int64_t high;
};

int32_t integerOpt(const Row& row, int64_t def) {
    return get_integer_opt(row.map, row.key, static_cast<int32_t>(row.low),
                           static_cast<int32_t>(row.high), static_cast<int32_t>(def));
}

template <class T>
void fill(Tag<Fill::STRING>, const Row& row, T& out, const std::string&) {
    out = get_string(row.map, row.key);
}
template <class T>
void fill(Tag<Fill::STRING_OPT>, const Row& row, T& out, const std::string& def) {
    out = get_string_opt(row.map, row.key, def);
}
template <class T>
void fill(Tag<Fill::ESCAPED_OPT>, const Row& row, T& out, const std::string& def) {
    out = get_escaped_string_opt(row.map, row.key, def);
}
template <class T>
void fill(Tag<Fill::STRING_AFTER>, const Row& row, T& out, const std::string& def) {
    out = get_string_opt(row.map, row.key, get_string_opt(row.map, row.key2, def));
}
template <class T>
void fill(Tag<Fill::SET_OPT>, const Row& row, T& out, const std::string& def) {
    out = get_string_set_opt(row.map, row.key, def);
}
template <class T>
void fill(Tag<Fill::INTEGER_OPT>, const Row& row, T& out, int64_t def) {
    out = static_cast<T>(integerOpt(row, def));
}
template <class T>
void fill(Tag<Fill::INTEGER_ELSE>, const Row& row, T& out, int64_t def) {
    try {
        out = static_cast<T>(get_integer(row.map, row.key, static_cast<int32_t>(row.low),
                                         static_cast<int32_t>(row.high)));
    } catch (const error::Exception&) {
        out = static_cast<T>(get_integer_opt(row.map, row.key2, static_cast<int32_t>(row.low),
                                             static_cast<int32_t>(row.high),
                                             static_cast<int32_t>(def)));
    }
}
template <class T>
void fill(Tag<Fill::POOL_SIZE>, const Row& row, T& out, int64_t def) {
    out = static_cast<T>(integerOpt(row, def));
    if (out == 0) {
        out = static_cast<T>(row.env.processorCount & 0xFFFF);
        if (out == 0) out = 8;
    }
}
template <class T>
void fill(Tag<Fill::KEYLENGTH_SET>, const Row& row, T& out, int64_t def) {
    out = static_cast<T>(integerOpt(row, def));
    if (out != 128 && out != 192 && out != 256)
        throw error::EParseError(row.key + " must be 128, 192 or 256");
}
void fill(Tag<Fill::MILLISECONDS>, const Row& row, utime& out, int64_t def) {
    const int32_t ms = integerOpt(row, def);
    out = utime(ms / 1000, (ms % 1000) * 1000);
}
template <class T>
void fill(Tag<Fill::BOOL_OPT>, const Row& row, T& out, bool def) {
    out = get_bool_opt(row.map, row.key, def);
}
template <class T>
void fill(Tag<Fill::BOOL_AS_NUMBER>, const Row& row, T& out, bool def) {
    out = get_bool_opt(row.map, row.key, def) ? 1 : 0;
}
template <class T, class D>
void fill(Tag<Fill::NONE>, const Row&, T&, const D&) {}
template <class T, class D>
void fill(Tag<Fill::LOG_MASK>, const Row&, T&, const D&) {}

const std::vector<int32_t>& allowedValues(std::string_view field) {
    static const std::vector<int32_t> kNone;
#define KELVUN_CONFIG_ALLOWED(name, ...)                        \
    if (field == #name) {                                       \
        static const std::vector<int32_t> kValues{__VA_ARGS__}; \
        return kValues;                                         \
    }
#include "queues/server_configuration.def"
    return kNone;
}

template <Fill F, class T, class D>
void fillRow(Tag<F> tag, const Row& row, T& out, const D& def, std::string_view) {
    fill(tag, row, out, def);
}
template <class T, class D>
void fillRow(Tag<Fill::ENUM_OPT>, const Row& row, T& out, const D& def, std::string_view field) {
    out = static_cast<T>(
        get_enum_opt(row.map, row.key, allowedValues(field), static_cast<int32_t>(def)));
}

enum class FieldId {
#define KELVUN_CONFIG_FIELD(field, ...) field,
#include "queues/server_configuration.def"
};

void fillField(FieldId id, option_map_t& map, const MachineFacts& env,
               control::Server_Configuration_Fields& r) {
    switch (id) {
#define KELVUN_CONFIG_FIELD(field, wire, kind, key, key2, low, high, def)                      \
    case FieldId::field:                                                                       \
        fillRow(Tag<Fill::kind>{}, Row{map, env, key, key2, low, high}, r.field, def, #field); \
        break;
#include "queues/server_configuration.def"
    }
}

struct LogBit {
    uint32_t bit;
    const char* key;
    const char* key2;
    bool def;
};

constexpr LogBit kLogBits[] = {
#define KELVUN_CONFIG_LOG_BIT(bit, key, key2, def) {bit, key, key2, def},
#include "queues/server_configuration.def"
};

bool logSwitch(option_map_t& map, std::string_view key) {
    for (const LogBit& b : kLogBits) {
        if (key != b.key) continue;
        if (b.key2[0] == '\0') return get_bool_opt(map, b.key, b.def);
        try {
            return get_bool(map, b.key);
        } catch (const error::Exception&) {
            return get_bool_opt(map, b.key2, b.def);
        }
    }
    error::assertFail("unknown log switch");
}

uint32_t logBit(std::string_view key) {
    for (const LogBit& b : kLogBits)
        if (key == b.key) return b.bit;
    error::assertFail("unknown log switch");
}

struct ReadStep {
    bool log;
    FieldId field;
    const char* key;
};

constexpr ReadStep kReadOrder[] = {
#define KELVUN_CONFIG_READ(field) {false, FieldId::field, nullptr},
#define KELVUN_CONFIG_READ_LOG(key) {true, FieldId{}, key},
#include "queues/server_configuration.def"
};

}  // namespace

MachineFacts MachineFacts::current() {
    MachineFacts facts;
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) == 0) facts.hostName = name;
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    facts.processorCount = cpus > 0 ? static_cast<unsigned>(cpus) : 0;
    return facts;
}

void fillServerConfiguration(option_map_t& map, const MachineFacts& env,
                             control::Server_Configuration_Fields& record) {
    control::Server_Configuration_Fields r;
    uint32_t mask = 0;
    for (const ReadStep& step : kReadOrder) {
        if (step.log) {
            if (logSwitch(map, step.key)) mask |= logBit(step.key);
        } else {
            fillField(step.field, map, env, r);
        }
    }
    r.log_mask = static_cast<int32_t>(mask);
    record = std::move(r);
}

SettingsSource readServerConfiguration(const std::optional<std::string>& configFile,
                                       control::Server_Configuration_Fields& record,
                                       const MachineFacts& env) {
    option_map_t map;
    SettingsSource source = loadSettings(configFile, map);
    fillServerConfiguration(map, env, record);
    return source;
}

std::vector<std::string> settingsWarnings(const SettingsSource& source,
                                          const control::Server_Configuration_Fields& record) {
    std::vector<std::string> warnings;
    if (auto w = settingsPermissionWarning(source)) warnings.push_back(*w);
    if (record.snmp_default_community == "public")
        warnings.push_back(
            "snmp_default_community is the well-known default \"public\": set a community of "
            "your own");
    return warnings;
}

std::optional<std::string> privilegeWarning(uid_t effectiveUser) {
    if (effectiveUser != 0) return std::nullopt;
    return "kelvund runs as root: run the server as a user of its own";
}

}  // namespace kelvund
