// The secrets that no printer shows, in one table: the values of some
// properties, and some fields of the records between programs and of the
// server's settings. Every printer of values and records asks here (the
// value text beside others, the record dumps, the settings print, the
// one-line text of a select tree): a secret prints as its label alone where
// its own form says so, else as "***". Secrets still travel and are stored
// as they are; only their printed forms leave them out.
#pragma once

#include <cstdint>
#include <string_view>

namespace secrets {

// What a printer writes in place of a secret value.
inline constexpr std::string_view kMask = "***";

struct Property {
    uint32_t id;
    // Its name in the property-name table (a test holds the two together).
    std::string_view name;
};

inline constexpr Property kProperties[] = {
    // The community and password strings of SNMP and of the service checks.
    {213, "snmpCommunity"},
    {214, "snmpPassword"},
    {535, "checkPassword"},
    // An agent's key agreement: modulus, generator, the agreed key, the
    // hallmark and its expiry.
    {220, "keyPrime"},
    {221, "keyGenerator"},
    {222, "keySecret"},
    {223, "keySession"},
    {224, "sessionKeyExpire"},
    // A user's password digest.
    {901, "password"},
    // The station's private exponents.
    {3412, "signKeyPrivate_d"},
    {3417, "cryptKeyPrivate_d"},
};

struct Field {
    // The record's qualified name, as its definition names it.
    std::string_view record;
    std::string_view field;
};

inline constexpr Field kFields[] = {
    {"alert::Pager_Page_Data", "modem_sim_pin"},
    {"snmp::Snmp_Oid_Probe_Data", "community"},
    {"snmp::Snmp_Oid_Probe_Data", "password"},
    // The secret exponent of a key agreement and the shared key.
    {"socketio::SharedKeyReply_Data", "y"},
    {"socketio::ReqFinalKeyGen_Data", "y"},
    {"socketio::FinalKeyReply_Data", "k"},
    {"skiogrid::endpoint_secret_t", "key"},
    {"control::Server_Configuration_Fields", "modem_sim_pin"},
    {"control::Server_Configuration_Fields", "snmp_default_community"},
};

constexpr bool isSecretProperty(uint32_t id) {
    for (const Property& p : kProperties)
        if (p.id == id) return true;
    return false;
}

constexpr bool isSecretField(std::string_view record, std::string_view field) {
    for (const Field& f : kFields)
        if (f.record == record && f.field == field) return true;
    return false;
}

}  // namespace secrets
