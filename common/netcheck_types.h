// The network check types with their codes, and the lookup of a code by
// name. Names compare exactly ("PORTMAP", never "portmap").
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct netcheck_type_t {
    const char* name;
    int32_t code;
    const char* label;  // as texts print the type
};

// Indexed by code, 0 to 15.
inline constexpr netcheck_type_t netcheckTypes[] = {
#define KELVUN_NETCHECK(code, text, label) {text, code, label},
#include "common/netcheck_types.def"
#undef KELVUN_NETCHECK
};

// Every type under its name; an unknown name is absent.
inline const std::map<std::string, netcheck_type_t> netcheckTypeByName = [] {
    std::map<std::string, netcheck_type_t> byName;
    for (const netcheck_type_t& type : netcheckTypes) byName.emplace(type.name, type);
    return byName;
}();
