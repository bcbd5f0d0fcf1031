// One command line for a child program, and its split into the argument
// vector the way the Windows C run-time splits a command line.
//
// A child is described by a single line: the program in double quotes, then
// each argument after one blank, exactly as given. An argument that holds
// several words therefore reaches the child as several words, and quotes and
// backslashes in it follow the C run-time's rules. Building the line and
// splitting it again keeps that behaviour for programs started by exec.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// "\"" + program + "\"" followed by " " + argument for every argument.
std::string buildCommandLine(std::string_view program, const std::vector<std::string>& arguments);

// The text as one argument of a command line: in double quotes, a double
// quote as \" and the backslashes before a quote or the end doubled, so
// that splitCommandLine gives it back unchanged.
std::string quoteArgument(std::string_view text);

// The argument vector of a command line.
//
// The first word (the program) ends at the first blank or tab outside double
// quotes; its quotes are dropped and backslashes are plain characters.
// In every later word:
//   - blanks and tabs outside quotes separate words;
//   - 2n backslashes before a double quote give n backslashes, and the quote
//     opens or closes a quoted part;
//   - 2n+1 backslashes before a double quote give n backslashes and a
//     literal double quote;
//   - backslashes not followed by a double quote are plain characters;
//   - inside a quoted part, two double quotes give one literal double quote.
std::vector<std::string> splitCommandLine(std::string_view line);

}  // namespace platform
