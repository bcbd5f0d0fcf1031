// Small pure functions on byte strings shared by messages, logs and dumps:
// the quoted form of a text, strict decimal parsing and ASCII case
// conversion. They know no character set: bytes from 128 up pass unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The text in double quotes with C escapes: \a \b \t \n \v \f \r for the
// bytes 7 to 13, \" \' \\, any other byte below 32 as a backslash and three
// octal digits; every other byte as it is. Never fails.
std::string quoteEscaped(std::string_view text);

// The text with its control bytes in the escapes of quoteEscaped (\a to \r
// for the bytes 7 to 13, three octal digits for the other bytes below 32),
// and DEL as \177; no quotes around it, and quotes and backslashes as they
// are. What a line of a log shows of a text from elsewhere: it can never
// break the line or move the cursor. Never fails.
std::string controlEscaped(std::string_view text);

// The whole text as a decimal number the way strtoul reads it on a 32-bit
// unsigned long: leading white space and a sign are accepted, a value out
// of range gives 4294967295, a minus negates modulo 2^32, and the empty text
// gives 0. Anything left over throws EParseError "Error parsing: " followed
// by the quoted text.
uint32_t parseUnsigned(std::string_view text);

// The text without the character (any character of the set) at either end;
// the empty text when nothing else is left.
std::string trim(std::string_view text, char c);
std::string trimAny(std::string_view text, std::string_view set);

// Copies with the ASCII letters changed; other bytes stay as they are.
std::string toUpper(std::string_view text);
std::string toLower(std::string_view text);

// An object identifier (SNMP, the MIB objects of the database) in dotted
// decimal: the components joined by "."; empty for the empty identifier.
std::string oidToString(const std::vector<uint32_t>& oid);
