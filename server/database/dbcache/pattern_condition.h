// The checks of the regular expressions and pattern conditions that clients
// store in the object database. The database never evaluates them (the
// programs that read the properties do); it refuses, when such a value is
// stored, a text that is not well formed or holds an expression that does
// not compile as a POSIX extended regular expression, or that is too
// complex to compile at all (common/regex_limits.h).
//
// A pattern condition combines quoted regular expressions with the
// lower-case keywords `not`, `and` and `or` and parentheses; any byte of
// value 32 or less is white space, and no word boundary is needed after a
// keyword:
//
//   pattern     or-expr, then the end of the text
//   or-expr     and-expr [ "or" or-expr ]
//   and-expr    condition [ "and" and-expr ]
//   condition   quoted | "not" condition | "(" or-expr ")" | nothing
//   quoted      "'" bytes "'", a doubled quote standing for one quote
//
// The first failure decides, as a parser of that grammar reading from left
// to right meets it. Nesting (of parentheses, `not`, `and`, `or`) is walked
// without recursion, so no text of any length runs the stack out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dbcache {

// None when the expression compiles; else "Regular expression too complex"
// or the compiler's message, at most 79 characters.
std::optional<std::string> regexError(const std::string& expression);

// None for a well-formed condition whose expressions all compile; else the
// text that follows "Property <name>": ": Empty pattern", ": Extra input",
// ": Expected condition", ": Unbalanced quotes", ": Expected 'not'",
// ": Expected 'and'", ": Expected 'or'", ": Unbalanced parentheses" or ": "
// and the regexError of the expression.
std::optional<std::string> patternConditionError(std::string_view text);

}  // namespace dbcache
