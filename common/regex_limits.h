// The bounds on regular expressions that clients store: the server compiles
// every such expression when it is stored, and the C library's compiler
// spends time and memory that grow with the repetition bounds and with how
// deeply bounded repetitions nest ("(a{255}){255}" alone is a large
// automaton). An expression is refused before it reaches regcomp when
//
//   - it is longer than kMaxRegexLength bytes,
//   - any bound of a repetition ({m}, {m,}, {,n}, {m,n}) is above
//     kMaxRegexBound, or
//   - bounded repetitions nest more than kMaxBoundNesting deep, counting a
//     bound on a group that holds bounded repetitions, and a bound that
//     follows another bound ("a{2}{3}"), one level deeper; "+" counts as
//     the bound "{1,}" it stands for, or
//   - written out without bounds it would hold more than kMaxRegexExpansion
//     atoms: each atom counts as often as the bounds around it repeat it
//     (the larger number of a bound, the lower one plus one for "{m,}"),
//     every alternative counts. Nesting alone does not bound the cost:
//     "(a{1,255}){1,255}" is 65025 atoms and takes regcomp over 150 MB.
//
// The expression is read as a POSIX extended expression: escapes, bracket
// expressions (with their [:class:], [=equiv=] and [.coll.] forms) and
// groups are recognised; a brace that does not open a valid bound is an
// ordinary character, as regcomp takes it.
#pragma once

#include <cstddef>
#include <string_view>

inline constexpr std::size_t kMaxRegexLength = 4096;
inline constexpr unsigned kMaxRegexBound = 255;
inline constexpr unsigned kMaxBoundNesting = 2;
// As many atoms as the longest expression without bounds has.
inline constexpr unsigned long kMaxRegexExpansion = kMaxRegexLength;

// Whether the expression exceeds any of the bounds above.
bool regexTooComplex(std::string_view pattern);
