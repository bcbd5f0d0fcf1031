// The option store of every program with settings: option texts keyed by
// name, with where each came from, and the typed getters that read them with
// defaults, bounds and the fixed error texts an administrator sees.
//
// The store is filled from a configuration file (name = value lines, text
// values in double quotes) or from a registry key (values taken verbatim);
// the getters never know which, except through the verbatim flag. Every
// failure is error::EParseError.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct option_value_t {
    std::string value;
    // Quoted in error texts: the file's line number, or the registry reader's
    // enumeration index minus one.
    int32_t line = 0;
    // Registry values are taken as they stand; file values are quoted texts.
    bool verbatim = false;
    // Set by a getter once it has read the option successfully.
    bool used = false;
};

// Ordered by name (byte comparison, case-sensitive).
using option_map_t = std::map<std::string, option_value_t>;
using ConfigValue = option_value_t;

// Stores the option unless the name is present: the first source wins.
void addOption(option_map_t& map, const std::string& name, option_value_t value);

// The text of one option: a verbatim value unchanged; otherwise a double-quoted
// text whose backslashes protect the next character and stay in the result,
// followed by nothing but white space and an optional "#" comment.
std::string parse_string_value(const option_value_t& option);
inline std::string unquote_value(const option_value_t& option) {
    return parse_string_value(option);
}

// Resolves \" \\ \n \r \t; a backslash before any other character gives that
// character, a backslash at the end adds nothing.
std::string unescape(std::string_view text);

// Required text: "Missing option in configuration: " + name when absent,
// "Expected non-empty value in line N while looking for " + name when empty.
std::string get_string(option_map_t& map, const std::string& name);
// The default exactly as passed when absent; otherwise as get_string.
std::string get_string_opt(option_map_t& map, const std::string& name, const std::string& def);
inline std::string configString(option_map_t& map, const std::string& name,
                                const std::string& def) {
    return get_string_opt(map, name, def);
}
// get_string_opt, then unescape (the default too).
std::string get_escaped_string_opt(option_map_t& map, const std::string& name,
                                   const std::string& def);

// A signed decimal number over the whole text (parseInt), within [low, high]
// inclusive. Bounds that do not hold (low <= high, low <= def <= high) are the
// caller's programming error and end the process.
int32_t get_integer(option_map_t& map, const std::string& name, int32_t low, int32_t high);
int32_t get_integer_opt(option_map_t& map, const std::string& name, int32_t low, int32_t high,
                        int32_t def);
// A number that must be one of the allowed values; the default is not checked.
int32_t get_enum_opt(option_map_t& map, const std::string& name,
                     const std::vector<int32_t>& allowed, int32_t def);

// "true" or "false" in any letter case, nothing around it.
bool get_bool(option_map_t& map, const std::string& name);
bool get_bool_opt(option_map_t& map, const std::string& name, bool def);

// get_string_opt split at every comma; empty pieces dropped, none trimmed. The
// default is one comma-separated text, split the same way.
std::vector<std::string> get_list_opt(option_map_t& map, const std::string& name,
                                      const std::string& def);
std::set<std::string> get_string_set_opt(option_map_t& map, const std::string& name,
                                         const std::string& def);
