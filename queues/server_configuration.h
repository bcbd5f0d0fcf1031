// The server configuration record: every server setting, filled once by the
// daemon and sent unchanged to every server program (SERVER_CONFIGURATION).
// Its fields, their order and their kinds come from server_configuration.def;
// codecs and printers walk them with forEachField.
#pragma once

#include <cstdint>
#include <ostream>
#include <set>
#include <string>

#include "common/utime.h"

namespace control {

// How a field travels on the event stream and prints.
enum class ConfigWire { TEXT, INT32, UINT32, UINT16, YESNO, TIME, TEXTSET };

namespace detail {
template <ConfigWire W>
struct ConfigWireType;
template <>
struct ConfigWireType<ConfigWire::TEXT> {
    using type = std::string;
};
template <>
struct ConfigWireType<ConfigWire::INT32> {
    using type = int32_t;
};
template <>
struct ConfigWireType<ConfigWire::UINT32> {
    using type = uint32_t;
};
template <>
struct ConfigWireType<ConfigWire::UINT16> {
    using type = uint16_t;
};
template <>
struct ConfigWireType<ConfigWire::YESNO> {
    using type = bool;
};
template <>
struct ConfigWireType<ConfigWire::TIME> {
    using type = utime;
};
template <>
struct ConfigWireType<ConfigWire::TEXTSET> {
    using type = std::set<std::string>;
};
}  // namespace detail

struct Server_Configuration_Fields {
#define KELVUN_CONFIG_FIELD(field, wire, ...) \
    detail::ConfigWireType<ConfigWire::wire>::type field{};
#include "queues/server_configuration.def"
};

// Calls visit(name, wire, member) for every field in stream order. Works on a
// const record too.
template <class Record, class Visitor>
void forEachField(Record& record, Visitor&& visit) {
#define KELVUN_CONFIG_FIELD(field, wire, ...) visit(#field, ConfigWire::wire, record.field);
#include "queues/server_configuration.def"
}

// The number of fields.
inline constexpr int kServerConfigurationFieldCount = 0
#define KELVUN_CONFIG_FIELD(...) +1
#include "queues/server_configuration.def"
    ;

// The debug print: one line per field, indented by two spaces per depth, the
// field name, ": " and its value; texts quoted and escaped, the set as a set
// dump one level deeper, the secrets of the table (common/secrets.h:
// modem_sim_pin, snmp_default_community) as their label alone.
void print(std::ostream& out, const Server_Configuration_Fields& record, unsigned depth);

}  // namespace control
