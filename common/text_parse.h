// Strict signed decimal parsing that names the bad text, and splitting at a
// set of separator bytes (the quoted form, case conversion and the unsigned
// parser are in common/text.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The whole text as a decimal number, as the C library's strtol reads it with
// a 32-bit long: leading white space and a sign are accepted, the empty text
// gives 0, a value beyond the 32-bit range gives the range's end. Anything
// left over (trailing blanks too) raises error::EParseError "Error parsing: "
// + quoteEscaped(text).
int32_t parseInt(std::string_view text);

// Splits at every byte that occurs in separators. Empty parts are kept only
// with keepEmpty (then n separators always give n + 1 parts, and the empty
// text gives one empty part).
std::vector<std::string> splitToList(std::string_view text, std::string_view separators,
                                     bool keepEmpty);
std::vector<std::string> splitToList(std::string_view text, char separator, bool keepEmpty);

// The same into target, which loses what it held before.
void splitToVector(std::vector<std::string>& target, std::string_view text, char separator,
                   bool keepEmpty);
void splitToVectorBySet(std::vector<std::string>& target, std::string_view text,
                        std::string_view separators, bool keepEmpty);
