/*
 * Looks options up by name and turns their raw text into strings, numbers, flags and lists. Each
 * getter goes through find, or through require when the option must exist, and then hands the
 * entry to a checking step that throws with the line number or marks the entry as used. The
 * optional getters return the default when the name is absent, but an option that is present and
 * malformed still throws and never falls back to the default. List, set and escaped forms are
 * built on get_string_opt.
 */
#include "common/options.h"

#include <cctype>

#include "common/errors.h"
#include "common/numbers.h"
#include "common/text.h"
#include "common/text_parse.h"

namespace {

std::string lineText(const option_value_t& option) { return int2str(option.line); }

// The emptiness test looks at the raw text, so a file value of two quotes with nothing between
// them passes and yields an empty string.
std::string nonEmptyValue(option_value_t& option, const std::string& name) {
    if (option.value.empty())
        throw error::EParseError("Expected non-empty value in line " + lineText(option) +
                                 " while looking for " + name);
    option.used = true;
    return parse_string_value(option);
}

// Both bounds are inclusive. The used flag is set last, so a value that is refused leaves the
// option unmarked.
int32_t checkedInteger(option_value_t& option, const std::string& name, int32_t low, int32_t high) {
    if (option.value.empty())
        throw error::EParseError("Expected an integer in line " + lineText(option) +
                                 " while looking for " + name);
    const int32_t value = parseInt(option.value);
    if (value < low)
        throw error::EParseError("Integer value too low in line " + lineText(option) +
                                 ", minimum is " + int2str(low) + " while looking for " + name);
    if (value > high)
        throw error::EParseError("Integer value too high in line " + lineText(option) +
                                 ", maximum is " + int2str(high) + " while looking for " + name);
    option.used = true;
    return value;
}

bool checkedBool(option_value_t& option, const std::string& name) {
    // The upper-case copy is also what the error text quotes, so yes is reported as YES. An empty
    // value fails here too.
    const std::string upper = toUpper(option.value);
    if (upper != "TRUE" && upper != "FALSE")
        throw error::EParseError("Expected either \"true\" or \"false\" value in line " +
                                 lineText(option) + " (" + upper + ") while looking for " + name);
    option.used = true;
    return upper == "TRUE";
}

// The pointer refers to the entry inside the map, so setting used through it changes the stored
// option. Map nodes do not move, so it survives later insertions.
option_value_t* find(option_map_t& map, const std::string& name) {
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

option_value_t& require(option_map_t& map, const std::string& name) {
    option_value_t* option = find(map, name);
    if (option == nullptr) throw error::EParseError("Missing option in configuration: " + name);
    return *option;
}

}  // namespace

void addOption(option_map_t& map, const std::string& name, option_value_t value) {
    // emplace leaves an existing entry untouched; assigning through the index operator would let a
    // later source overwrite an earlier one.
    map.emplace(name, std::move(value));
}

std::string parse_string_value(const option_value_t& option) {
    if (option.verbatim) return option.value;
    const std::string& v = option.value;
    if (v.empty() || v[0] != '"')
        throw error::EParseError("Expected string value in line " + lineText(option));
    size_t i = 1;
    while (i < v.size() && v[i] != '"') i += v[i] == '\\' ? 2 : 1;
    // After the scan i is the index of the closing quote. A backslash as the last character steps
    // two places and lands one past the size, which is why the test is not for equality.
    if (i >= v.size())
        throw error::EParseError("End \" delimiter not found in line " + lineText(option));
    std::string text = v.substr(1, i - 1);
    // The cast matters because isspace is undefined for negative char values, which non-ASCII
    // bytes can be.
    for (++i; i < v.size() && std::isspace(static_cast<unsigned char>(v[i])); ++i) {
    }
    if (i < v.size() && v[i] != '#')
        throw error::EParseError("Unexpected characters after string in line " + lineText(option) +
                                 ". The offending character is \"" + v[i] + "\"");
    return text;
}

std::string unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // Steps onto the protected character, so the loop does not see it as a new backslash: the
        // four characters a, \, \, n become a, \, n and not a line feed.
        if (++i == text.size()) break;
        switch (text[i]) {
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            default:
                out += text[i];
                break;
        }
    }
    return out;
}

std::string get_string(option_map_t& map, const std::string& name) {
    return nonEmptyValue(require(map, name), name);
}

std::string get_string_opt(option_map_t& map, const std::string& name, const std::string& def) {
    option_value_t* option = find(map, name);
    // The default bypasses both the emptiness check and the unquoting, so it may be empty and is
    // written without quotes.
    return option == nullptr ? def : nonEmptyValue(*option, name);
}

std::string get_escaped_string_opt(option_map_t& map, const std::string& name,
                                   const std::string& def) {
    return unescape(get_string_opt(map, name, def));
}

int32_t get_integer(option_map_t& map, const std::string& name, int32_t low, int32_t high) {
    // Tested before the lookup, so wrong bounds show up even when the option is missing.
    if (!(low <= high)) error::assertFail("get_integer expects low <= high");
    return checkedInteger(require(map, name), name, low, high);
}

int32_t get_integer_opt(option_map_t& map, const std::string& name, int32_t low, int32_t high,
                        int32_t def) {
    if (!(low <= def && def <= high))
        error::assertFail("get_integer_opt expects low <= def <= high");
    option_value_t* option = find(map, name);
    return option == nullptr ? def : checkedInteger(*option, name, low, high);
}

int32_t get_enum_opt(option_map_t& map, const std::string& name,
                     const std::vector<int32_t>& allowed, int32_t def) {
    option_value_t* option = find(map, name);
    // Since the default is returned unchecked, a caller can pass a value outside the allowed ones
    // to recognise an absent option.
    if (option == nullptr) return def;
    if (option->value.empty())
        throw error::EParseError("Expected an integer in line " + lineText(*option) +
                                 " while looking for " + name);
    const int32_t value = parseInt(option->value);
    for (int32_t a : allowed) {
        if (a == value) {
            option->used = true;
            return value;
        }
    }
    std::string list;
    for (int32_t a : allowed) {
        if (!list.empty()) list += ", ";
        list += int2str(a);
    }
    throw error::EParseError("Integer value invalid in line " + lineText(*option) +
                             ", expected one of " + list);
}

bool get_bool(option_map_t& map, const std::string& name) {
    return checkedBool(require(map, name), name);
}

bool get_bool_opt(option_map_t& map, const std::string& name, bool def) {
    option_value_t* option = find(map, name);
    return option == nullptr ? def : checkedBool(*option, name);
}

std::vector<std::string> get_list_opt(option_map_t& map, const std::string& name,
                                      const std::string& def) {
    return splitToList(get_string_opt(map, name, def), ",", false);
}

std::set<std::string> get_string_set_opt(option_map_t& map, const std::string& name,
                                         const std::string& def) {
    const auto pieces = get_list_opt(map, name, def);
    // The set drops duplicates and sorts by bytes: b,a,b gives a and b.
    return std::set<std::string>(pieces.begin(), pieces.end());
}
