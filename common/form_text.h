// Texts that travel in URLs and form fields: URL decoding of form data, and
// the escaped list, several texts in one field. The web interface carries
// id lists in form fields this way, the web server decodes request paths,
// and the servers keep some lists of names as escaped lists.
//
// An escaped list puts the delimiter before every element and a backslash
// before every delimiter and backslash inside an element:
//   {"a", "b,c", ""} with ","  gives  ",a,b\,c,"
// Byte strings throughout; no character set is assumed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Form decoding: "+" gives a blank; "%" and the two characters after it give
// the low byte of those two read by hex2uint (its errors pass through); any
// other byte is copied. "%" with fewer than two characters after it raises
// error::EParseError "Unable to parse hexhex at \"" + the rest from the "%"
// + "\"".
std::string urlDecode(std::string_view text);

// The escaped-list text of the elements; the empty list gives the empty text
// and a list of one empty element the delimiter alone. The delimiter is never
// the backslash.
std::string join_escaped_list(const std::vector<std::string>& elements, char delimiter);

// Appends the elements of an escaped-list text to list (which keeps what it
// held): every delimiter that no backslash protects starts an element, empty
// ones too; a backslash takes the next byte into the element and is dropped,
// and a backslash at the very end is dropped. The empty text adds nothing. A
// text that does not begin with the delimiter raises error::EParseError
// "String does not contain delimiter as first character" before anything is
// appended. split_escaped_list(join_escaped_list(l, d), d, out) appends l.
void split_escaped_list(std::string_view text, char delimiter, std::vector<std::string>& list);
