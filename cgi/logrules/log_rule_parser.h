// The text language in which users write the rules of a log check, and the
// parser that reads such a text into rule items or into exactly one error.
//
//   text       := { blanks-and-comments rule } blanks-and-comments END
//   rule       := condition ":" action ";"
//   condition  := and-expr { "or" and-expr }
//   and-expr   := term { "and" term }
//   term       := { "not" } ( string | "(" condition ")" )
//   action     := ("ok" | "warn" | "alert") [ "log" | "quiet" ]
//               | ("moveto" | "copyto") string          (";" follows at once)
//   string     := "'" { any character, "''" for a quote } "'"
//
// Carriage returns are dropped wherever they stand and never counted;
// characters 0 to 32 are blanks; "#" starts a comment up to the line feed.
// A rule's condition is kept in one canonical spelling (the one stored in
// logCheckRegex), so that every stored condition reads back by this grammar:
// strings re-quoted, "not " before a term, " and " / " or " between terms,
// no other blanks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct LogRuleItem {
    std::string text;       // canonical condition, or a comment's text
    uint32_t status = 0;    // 0 ok, 1 warn, 2 alert
    uint32_t decision = 0;  // 0 log, 1 quiet, 2 moveto, 3 copyto
    std::string destination;
    bool isComment = false;

    bool operator==(const LogRuleItem&) const = default;
};

struct LogRuleError {
    std::string message;
    int position = 0;  // characters before it, carriage returns not counted
    int line = 0;
    int column = 0;
    std::string lineText;  // its whole line, without the line feed
};

namespace logrules {

inline constexpr uint32_t kDecisionLog = 0;
inline constexpr uint32_t kDecisionQuiet = 1;
inline constexpr uint32_t kDecisionMoveto = 2;
inline constexpr uint32_t kDecisionCopyto = 3;

// Deeper nesting of "(" and "not" than this is refused: each level is a
// frame of the reader's stack.
inline constexpr int kMaxConditionDepth = 64;

}  // namespace logrules

class LogRuleParser {
  public:
    // True when the whole text was read: rules then holds the items in text
    // order. False at the first error: rules is empty and one error has been
    // appended to errors.
    static bool parse(const std::string& text, std::vector<LogRuleItem>& rules,
                      std::vector<LogRuleError>& errors);
};

namespace logrules {

// A name written as a string of the language: quoted, inner quotes doubled.
std::string quoted(const std::string& value);

// One item as a line of rule text, line feed included: "#" and the text for
// a comment; condition ": " action ";" for a rule. A status or decision
// outside the language writes nothing in its place. destinationName stands
// for the destination (moveto, copyto) already written as it is to appear.
std::string ruleLine(const LogRuleItem& item, const std::string& destinationText);

}  // namespace logrules
