// The conditions of the log-check rules: a small language over extended
// regular expressions.
//
//   expression := term [ "or" expression ]
//   term       := factor [ "and" term ]
//   factor     := { "not" } ( '<regular expression>' | "(" expression ")" )
//
// "or" and "and" are right-associative; two single quotes inside a quoted
// expression stand for one. Bytes up to the space (32) separate tokens, and
// "#" starts a comment that runs to the end of its line. A keyword is known
// by its letters: a word that starts like one but goes on otherwise is an
// error. Errors read "line %u column %u: %s", lines counted from 0 and
// columns from 1.
//
// An expression matches when it is found anywhere in the entry; "and" and
// "or" look at their left operand first and stop once the result is known.
#pragma once

#include <regex.h>

#include <memory>
#include <string_view>

#include "agentwire/error_text.h"

namespace agent {

struct log_check_cond {
    enum kind_t { regex = 1, negation = 2, conjunction = 3, disjunction = 4 };
    kind_t kind = regex;
    regex_t expression{};
    bool compiled = false;
    std::unique_ptr<log_check_cond> left;   // the operand of a negation
    std::unique_ptr<log_check_cond> right;  // none for a negation

    log_check_cond() = default;
    log_check_cond(const log_check_cond&) = delete;
    log_check_cond& operator=(const log_check_cond&) = delete;
    ~log_check_cond();
};

// The tree of the text, or the error ("' expected", "Unterminated character
// string", "Expected condition", "')' expected", "or expected", "and
// expected", "not expected", "Extra input", the compiler's message of a bad
// expression cut to 80 bytes) with its place.
error_text parse_condition(std::string_view text, std::unique_ptr<log_check_cond>& tree);

// Whether the entry (any bytes) matches; a matching error logs "regexec
// returned error %d" at level 3 and counts as no match.
bool evaluate_condition(std::string_view entry, const log_check_cond* condition);

}  // namespace agent
