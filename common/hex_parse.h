// Hexadecimal texts read into 32-bit numbers, and station GIDs written as four
// hexadecimal bytes ("0a:0b:0c:0d").
#pragma once

#include <cstdint>
#include <string_view>

// The text read as the C library's strtoul reads base 16 with a 32-bit long:
// leading white space, a sign and a 0x prefix are accepted, a minus sign
// negates modulo 2^32, the empty text gives 0. error::EParseError "Value \"" +
// text + "\" out of range" beyond 32 bits; "Unexpected character: " + the first
// byte left over, quoted, + " in hex string " + the text, quoted.
uint32_t hex2uint(std::string_view text);

// Four hexadecimal fields separated by ":" (empty fields dropped), most
// significant first; a field above ff adds into its neighbour. Errors:
// "Malformed GID: \"" + text + "\"" unless there are four fields, and
// "Malformed GID component: " + the field's error text.
uint32_t parse_gid(std::string_view text);
