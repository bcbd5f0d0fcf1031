// A list of texts in one text, for page parameters and check-box values:
// every element is written with a backslash before each backslash and full
// stop, and ends with a full stop ("a", "b.c" -> "a.b\.c."). Reading drops
// what follows the last full stop.
#pragma once

#include <list>
#include <string>
#include <string_view>

std::string encode_list(const std::list<std::string>& values);
// Clears out first. A backslash as the last character raises
// error::EParseError "Backslash in end of string in decode_list()", with
// out left empty.
void decode_list(std::string_view text, std::list<std::string>& out);
